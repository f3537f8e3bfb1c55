#pragma once
// Stand-ins for the plug-in object as the audio system and the units see
// it: a delegate that keeps nothing (tests derive from it to record what
// they look at), and an owner that also makes itself the current owner of
// devices and accepts every unit without tables of its own.

#include "ZelnarDeviceOwner.h"
#include "ZelnarPlugInDelegate.h"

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
