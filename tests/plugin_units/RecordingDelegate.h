#pragma once
// An owner of devices that records the notices they send up and keeps no
// storage, for the device-layer unit tests.

#include <vector>

#include "../support/PlugInStandIns.h"

class RecordingDelegate : public standins::QuietDelegate {
 public:
  using QuietDelegate::NotifyPropertyChanges;
  struct Notice {
    AudioObjectID objectID;
    std::vector<AudioObjectPropertyAddress> addresses;
  };
  std::vector<Notice> notices;

  void NotifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                             UInt32 count) override {
    notices.push_back({objectID, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count)});
  }

  // Whether any notice carried the selector.
  bool has(const char (&selector)[5]) const {
    for (const Notice& n : notices)
      for (const auto& a : n.addresses)
        if (a.mSelector == FourCC(selector)) return true;
    return false;
  }
};
