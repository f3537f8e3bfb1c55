#pragma once
// ZelnarTBTAudioPlugIn: the plug-in object of the Thunderbolt interface, a
// single instance created on first use.

#include "ZelnarAudioPlugIn.h"

class ZelnarTBTAudioPlugIn : public ZelnarAudioPlugIn {
 public:
  // The single instance, created on the first call.
  static ZelnarTBTAudioPlugIn* Instance();

  ~ZelnarTBTAudioPlugIn() override;

  // Stores the host and registers the custom properties.
  void Initialize(AudioServerPlugInHostRef host) override;
  OSStatus AddDeviceClient(AudioObjectID deviceObjectID, const AudioServerPlugInClientInfo* clientInfo) override;
  OSStatus RemoveDeviceClient(AudioObjectID deviceObjectID, const AudioServerPlugInClientInfo* clientInfo) override;
  CFStringRef configAppBundleID() override;

 private:
  ZelnarTBTAudioPlugIn() = default;

  // Registers every custom selector of the registration sequence, in three
  // passes.
  void _registerCustomProperties();

  static ZelnarTBTAudioPlugIn* m_spInstance;
};
