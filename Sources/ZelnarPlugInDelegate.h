#pragma once
// The interface through which a device object talks to its owner: the
// plug-in object owns the audio system, the audio system owns every unit.

#include "cf/CoreFoundation.h"
#include "hal/AudioHardwareBase.h"

class ZelnarAudioDevice;

class ZelnarPlugInDelegate {
 public:
  virtual ~ZelnarPlugInDelegate() = default;

  virtual void DeviceIsOnlineNotification(AudioObjectID objectID, UInt32 flags) = 0;
  virtual void DeviceIsOfflineNotification(AudioObjectID objectID) = 0;
  virtual void NotifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                                     UInt32 count) = 0;
  virtual void NotifyPropertyChanges(const AudioObjectPropertyAddress* addresses, UInt32 count) {}
  virtual void _notifyStandardInputControlChange(UInt32 kind, UInt32 channel, UInt32 selector) {}
  // The caller owns *outValue.
  virtual OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) = 0;
  virtual OSStatus WriteToStorage(CFStringRef key, CFPropertyListRef value) = 0;
  virtual OSStatus DeleteFromStorage(CFStringRef key) = 0;
  virtual void RequestDeviceConfigurationChange(AudioObjectID deviceID, UInt64 action, void* changeInfo) = 0;
  virtual bool setGangedTalkbackMic(bool on, SInt32 channel, ZelnarAudioDevice* device) { return false; }
  virtual void updateRoutingForSpeakerModeChange() {}
  virtual UInt32 indexOfUnit(AudioObjectID objectID) { return 0; }
};
