#pragma once
// An owner of devices that records the notices they send up and keeps no
// storage, for the device-layer unit tests.

#include <vector>

#include "ZelnarPlugInDelegate.h"

class RecordingDelegate : public ZelnarPlugInDelegate {
 public:
  using ZelnarPlugInDelegate::NotifyPropertyChanges;
  struct Notice {
    AudioObjectID objectID;
    std::vector<AudioObjectPropertyAddress> addresses;
  };
  std::vector<Notice> notices;

  void DeviceIsOnlineNotification(AudioObjectID, UInt32) override {}
  void DeviceIsOfflineNotification(AudioObjectID) override {}
  void NotifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                             UInt32 count) override {
    notices.push_back({objectID, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count)});
  }
  OSStatus CopyFromStorage(CFStringRef, CFPropertyListRef* out) override {
    *out = nullptr;
    return 0;
  }
  OSStatus WriteToStorage(CFStringRef, CFPropertyListRef) override { return 0; }
  OSStatus DeleteFromStorage(CFStringRef) override { return 0; }
  void RequestDeviceConfigurationChange(AudioObjectID, UInt64, void*) override {}

  // Whether any notice carried the selector.
  bool has(const char (&selector)[5]) const {
    for (const Notice& n : notices)
      for (const auto& a : n.addresses)
        if (a.mSelector == FourCC(selector)) return true;
    return false;
  }
};
