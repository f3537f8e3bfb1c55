#pragma once
// Stand-ins for the plug-in object as the audio system and the units see
// it: a delegate that keeps nothing (tests derive from it to record what
// they look at), one that records the notices on one object, an owner that
// also makes itself the current owner of devices and accepts every unit
// without tables of its own, and the unit list the host's storage holds.

#include <cstddef>
#include <string>
#include <vector>

#include "ZelnarDeviceOwner.h"
#include "ZelnarPlugInDelegate.h"
#include "cf/FourCharCode.h"

namespace standins {

// Swallows every notice, stores nothing and reads nothing back.
class QuietDelegate : public ZelnarPlugInDelegate {
 public:
  using ZelnarPlugInDelegate::NotifyPropertyChanges;
  void DeviceIsOnlineNotification(AudioObjectID, UInt32) override {}
  void DeviceIsOfflineNotification(AudioObjectID) override {}
  void NotifyPropertyChanges(AudioObjectID, const AudioObjectPropertyAddress*, UInt32) override {}
  OSStatus CopyFromStorage(CFStringRef, CFPropertyListRef* out) override {
    *out = nullptr;
    return 0;
  }
  OSStatus WriteToStorage(CFStringRef, CFPropertyListRef) override { return 0; }
  OSStatus DeleteFromStorage(CFStringRef) override { return 0; }
  void RequestDeviceConfigurationChange(AudioObjectID, UInt64, void*) override {}
};

// Records the change notices on one object, in order.
class NoticeRecorder : public QuietDelegate {
 public:
  using QuietDelegate::NotifyPropertyChanges;
  explicit NoticeRecorder(AudioObjectID object) : object_(object) {}

  std::vector<AudioObjectPropertyAddress> notices;

  void NotifyPropertyChanges(AudioObjectID id, const AudioObjectPropertyAddress* a, UInt32 n) override {
    if (id == object_) notices.insert(notices.end(), a, a + n);
  }

  std::size_t count(const char (&selector)[5]) const {
    std::size_t n = 0;
    for (const auto& a : notices) n += a.mSelector == FourCC(selector) ? 1 : 0;
    return n;
  }
  std::size_t count(const char (&selector)[5], AudioObjectPropertyScope scope, UInt32 element) const {
    std::size_t n = 0;
    for (const auto& a : notices)
      n += a.mSelector == FourCC(selector) && a.mScope == scope && a.mElement == element ? 1 : 0;
    return n;
  }
  // Whether a notice for the selector and element arrived, in any scope.
  bool has(const char (&selector)[5], UInt32 element) const {
    for (const auto& a : notices)
      if (a.mSelector == FourCC(selector) && a.mElement == element) return true;
    return false;
  }
  // The selectors noticed, in order, as text.
  std::vector<std::string> selectors() const {
    std::vector<std::string> out;
    for (const auto& a : notices) {
      const char code[5] = {char(a.mSelector >> 24), char(a.mSelector >> 16), char(a.mSelector >> 8),
                            char(a.mSelector), 0};
      out.emplace_back(code);
    }
    return out;
  }

 private:
  AudioObjectID object_;
};

// What the host's storage holds under "Devices Persistent Properties"
// for `count` units with nothing stored yet: null when there are none.
// The caller releases it.
inline CFPropertyListRef CopyStoredUnitList(CFStringRef key, int count) {
  if (count <= 0 || CFStringCompare(key, CFSTR("Devices Persistent Properties"), 0) != kCFCompareEqualTo)
    return nullptr;
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (int i = 0; i < count; ++i) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFArrayAppendValue(array, d);
    CFRelease(d);
  }
  return array;
}

// The current owner of devices while it lives; the audio system it hands
// out is the derived class's.
class QuietOwner : public ZelnarDeviceOwner, public QuietDelegate {
 public:
  QuietOwner() { ZelnarDeviceOwner::SetCurrent(this); }
  ~QuietOwner() override { ZelnarDeviceOwner::SetCurrent(nullptr); }
  void _requestObjectIDAndRegister(ZelnarAudioDevice*) override {}
  void _swapDevice(ZelnarAudioDevice*, ZelnarAudioDevice*) override {}
  void _callMatchingHandlerForExistingDevice(ZelnarAudioDevice*) override {}
  bool _addAndActivate(ZelnarAudioDevice*) override { return true; }
};

}  // namespace standins
