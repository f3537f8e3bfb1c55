#pragma once
// One interface unit attached over Thunderbolt, or a placeholder for a
// stored unit that is offline. It owns the unit's command set, its clock
// source list, its two module slots with their channel objects, and it
// goes from probe through activation and configuration to a built unit
// that the audio system places in its unit list.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Kesto2DeviceChannel.h"
#include "Kesto2TClockSourceManager.h"
#include "Kesto2TCommand.h"
#include "ZelnarTBTAudioDevice.h"

class Quorinth2AudioSystem;

using _IOModuleIndex = UInt32;
using _IOModuleType = UInt32;
inline constexpr _IOModuleType kIOModuleTypeEmpty = 0;
inline constexpr _IOModuleType kIOModuleTypeUnknown = 255;
inline constexpr _IOModuleType kIOModuleTypeMicPre = 5;

class Kesto2TAudioDevice : public ZelnarTBTAudioDevice {
 public:
  // A unit on a kernel-driver service.
  Kesto2TAudioDevice(ZelnarPlugInDelegate* delegate, io_service_t service, bool addToPendingWhenBuilt,
                     const UnitRoleDescription& role);
  // A placeholder for a stored unit: no service, the stored module types.
  Kesto2TAudioDevice(ZelnarPlugInDelegate* delegate, const UnitRoleDescription& role, CFStringRef module1Name,
                     CFStringRef module2Name);
  ~Kesto2TAudioDevice() override;

  // --- Module types --------------------------------------------------------
  // The name of a module type, or null for 0, 255 and unknown types.
  static CFStringRef moduleTypeName(_IOModuleType type);
  // The type a name stands for; 0 for a name that matches none.
  static _IOModuleType moduleTypeForName(CFStringRef name);
  // The log form of a device property; false for an unnamed one.
  static bool propertyName(unsigned id, char* buffer, size_t size);
  static const char* NameForChangeContext(_eChangeContext context);

  bool addIOModule(_IOModuleIndex slot, _IOModuleType type);
  void tearDownIOModule(_IOModuleIndex slot);
  // The test override of the bundle's information file.
  _IOModuleType getFakedOrRealModuleType(_IOModuleType type, _IOModuleIndex slot);
  UInt32 numberOfAnalogOnIOModules(bool inputs) const;
  _IOModuleType moduleType(_IOModuleIndex slot) const { return slot < 2 ? moduleTypes_[slot] : kIOModuleTypeUnknown; }
  UInt32 optionCardType() const { return optionCardType_; }
  const std::vector<Kesto2DeviceChannel*>& inputChannels() const { return inputChannels_; }
  const std::vector<Kesto2DeviceChannel*>& outputChannels() const { return outputChannels_; }
  UInt32 numberOfPrecedingChannelsMatchingDirectionAndType(const Kesto2DeviceChannel* channel) const;
  UInt32 numberOfPrecedingDigitalChannelsMatchingDirection(const Kesto2DeviceChannel* channel) const;

  // --- Life cycle ----------------------------------------------------------
  bool probe(bool* outInNormalMode, void* plugIn) override;
  void activate() override;
  void deactivate() override;
  void startConfigurationProcess() override;
  void requestUnitConfigurationInfo();
  bool configurationFullyIdentified() const;
  void constructConfiguration();
  bool setHidden(bool hidden) override;
  void SystemWake() override;
  void setDisconnected() override;
  void prepareForDeletingOfflineDevice() override;
  void reconfigureRole(const UnitRoleDescription* role) override;
  void _configureMasterSlaveSpecificSettings() override;
  bool isConfigurationMatch(CFDictionaryRef settings) override;
  bool needsRecall() override { return true; }
  bool isActive() const { return active_; }
  bool isInFirmwareUpdateMode() const { return firmwareUpdateMode_; }
  bool isConfigurationBuilt() const { return configurationBuilt_; }
  bool isSlot0Reported() const { return slot0Reported_; }
  UInt32 getKextVersion() const { return kextVersion_; }

  // --- Settings of the stored dictionary -----------------------------------
  CFDictionaryRef storeCreate() override;

  // --- Clock sources -------------------------------------------------------
  OSStatus getNumberOfClockSources(UInt32* outCount) override;
  OSStatus getCurrentClockSourceID(UInt32* outID) override;
  OSStatus fillInClockSourceIDs(UInt32* ids, UInt32 count) override;
  OSStatus setClockSourceID(UInt32 id, _eChangeContext context) override;
  OSStatus getClockSourceNameForID(UInt32 id, CFStringRef* outName) override;
  Kesto2TClockSourceManager& clockSources() { return clockSources_; }

  // --- Fixed answers ---------------------------------------------------------
  UInt32 getNumberOfInputChannels(UInt32 channelContext) override;
  UInt32 getNumberOfOutputChannels(UInt32 channelContext) override;
  UInt32 getNumberOfMixers() override { return 5; }
  UInt32 getModelSpecificSWReturnDMABufferChannelIndex(UInt32 mixer) override { return mixer < 5 ? mixer + 17 : 0; }
  UInt32 getModelSpecificMutedSource() override { return 18; }
  UInt32 MaximumSoftwareOutputChannelForTalkback() override { return 0x7FFFFFFF; }
  UInt32 TBTDeviceType() override { return 1; }
  bool supportsCoreAudioVolume() override { return true; }
  bool supportsCoreAudioMute() override { return true; }
  bool isHPChannel(UInt32 channel) override { return channel == outputChannels_.size() / 2; }
  CFStringRef configAppBundleID() override;
  CFStringRef firmwareUpdaterBundleID() override;
  CFStringRef createModelName() override;
  CFStringRef routingModelUID() override;
  UInt32 getMainOutMode() override { return mainOutMode_; }
  void setMainOutMode(UInt32 mode, _eChangeContext context);

  bool startHardware(UInt32 value) override { return command_.startHardware(value); }
  bool stopHardware() override { return command_.stopHardware(); }
  bool setSampleRate(UInt32 rateIndex, bool force) override;
  io_registry_entry_t getThunderboltSwitchObject() override;
  ZelnarTBTCommand* getCommand() override { return &command_; }
  Kesto2TCommand& command() { return command_; }

  OSStatus packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) override;

  OSStatus _deviceGetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                  void* outData) override;
  OSStatus _deviceSetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                  const void* data) override;
  void _initializeZelnarTBTAudioDevice() override;

  // How long activation and wake wait for the unit's microcontroller.
  static constexpr std::uint64_t kBootloaderWaitLimitNanos = 5'000'000'000ull;
  static constexpr std::uint64_t kBootloaderPollNanos = 100'000'000ull;

 private:
  struct ConfigLoop {
    std::mutex mutex;
    bool stop = false;
  };

  void commonInit();
  void sortChannelsAndIndex();
  bool waitForBootloaderStatus(UInt32* outStatus, const char* what);
  void unmapRegions();
  void stopConfigurationLoop();
  static Quorinth2AudioSystem* system();

  Kesto2TCommand command_;
  Kesto2TClockSourceManager clockSources_;
  _IOModuleType moduleTypes_[2] = {kIOModuleTypeUnknown, kIOModuleTypeUnknown};
  UInt32 optionCardType_ = 255;
  std::vector<Kesto2DeviceChannel*> inputChannels_;
  std::vector<Kesto2DeviceChannel*> outputChannels_;
  std::vector<UInt32> outputSourceIDs_;
  std::atomic<bool> packetSeen_{false};
  std::atomic<bool> slot0Reported_{false};
  std::atomic<bool> configurationBuilt_{false};
  bool restartMetersOnModule_ = false;
  std::atomic<bool> powerSwitchOn_{false};
  std::atomic<bool> addToPendingWhenBuilt_{false};
  std::atomic<bool> active_{false};
  bool firmwareUpdateMode_ = false;
  UInt32 probeStatus_ = 0;
  UInt32 currentAIM_ = 0;
  UInt32 kextVersion_ = 0;
  UInt32 mainOutMode_ = 1;
  mach_vm_address_t regions_[4] = {0, 0, 0, 0};
  mach_vm_size_t regionSizes_[4] = {0, 0, 0, 0};
  std::recursive_mutex deviceLock_;
  dispatch_queue_t configQueue_ = nullptr;
  std::shared_ptr<ConfigLoop> configLoop_;
  CFStringRef routingModelUID_ = nullptr;
};
