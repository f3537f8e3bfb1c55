#pragma once
// ZelnarTBTAudioPlugIn: the plug-in object of the Thunderbolt interface, a
// single instance created on first use. It owns the one audio system and
// turns the kernel driver's unit services into units through it.

#include "ZelnarAudioPlugIn.h"
#include "ZelnarDeviceOwner.h"

class Quorinth2AudioSystem;

class ZelnarTBTAudioPlugIn : public ZelnarAudioPlugIn, public ZelnarDeviceOwner {
 public:
  // The single instance, created on the first call.
  static ZelnarTBTAudioPlugIn* Instance();

  ~ZelnarTBTAudioPlugIn() override;

  // Stores the host, registers the custom properties and creates the audio
  // system.
  void Initialize(AudioServerPlugInHostRef host) override;
  OSStatus AddDeviceClient(AudioObjectID deviceObjectID, const AudioServerPlugInClientInfo* clientInfo) override;
  OSStatus RemoveDeviceClient(AudioObjectID deviceObjectID, const AudioServerPlugInClientInfo* clientInfo) override;
  CFStringRef configAppBundleID() override;
  IOReturn _installRemovalHandler(ZelnarAudioDevice* device) override;
  bool _addDevice(ZelnarAudioDevice* device) override;
  bool _removeDevice(ZelnarAudioDevice* device) override;
  const char* _getAudioDriverBaseClassName() override;
  ZelnarAudioDevice* _createAudioDevice(AudioServerPlugInHostRef host, io_service_t service) override;

  // --- Owner of the audio system and the units --------------------------------
  Quorinth2AudioSystem* getAudioSystem() override { return m_audioSystem; }
  void _requestObjectIDAndRegister(ZelnarAudioDevice* device) override {
    ZelnarAudioPlugIn::_requestObjectIDAndRegister(device);
  }
  void _swapDevice(ZelnarAudioDevice* oldDevice, ZelnarAudioDevice* newDevice) override {
    ZelnarAudioPlugIn::_swapDevice(oldDevice, newDevice);
  }
  void _callMatchingHandlerForExistingDevice(ZelnarAudioDevice* device) override {
    ZelnarAudioPlugIn::_callMatchingHandlerForExistingDevice(device);
  }
  void _afterMatching(std::function<void()> block) override { ZelnarAudioPlugIn::_afterMatching(std::move(block)); }
  bool _addAndActivate(ZelnarAudioDevice* device) override { return ZelnarAudioPlugIn::_addAndActivate(device); }
  void _forgetDevice(ZelnarAudioDevice* device, bool currentIDUnused) override {
    ZelnarAudioPlugIn::_forgetDevice(device, currentIDUnused);
  }
  UnitRef _referenceDevice(ZelnarAudioDevice* device) override;

  // The registry class every unit service of the kernel driver conforms to.
  static constexpr const char* kAudioDriverBaseClassName = "ZelnarThunderboltAudioDevice";

 private:
  ZelnarTBTAudioPlugIn();

  // Registers every custom selector of the registration sequence, in three
  // passes.
  void _registerCustomProperties();
  void _initializeQuorinthThunderboltAudioSystem();
  void _uninitializeQuorinthThunderboltAudioSystem();

  Quorinth2AudioSystem* m_audioSystem = nullptr;
  static ZelnarTBTAudioPlugIn* m_spInstance;
};
