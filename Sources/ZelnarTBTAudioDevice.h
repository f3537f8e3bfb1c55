#pragma once
// The base of every interface unit reached over Thunderbolt: the memory
// regions mapped from the kernel driver (DMA rings, time stamps), the ring
// size, the sample-rate index, meter holds, identify and word-clock
// termination, the chain order by Thunderbolt position, the routing of the
// unit's property calls into device and custom-property handlers, and the
// rules that decide when a setter sends a packet and when a change marks
// the snapshot dirty. Every hardware send goes through the command set the
// concrete unit returns from getCommand.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "MarivaneIO2DeviceProperty.h"
#include "ZelnarAudioDevice.h"
#include "ZelnarTBTCommand.h"

// Sample-rate indexes: 44100, 48000, 88200, 96000, 176400, 192000 Hz;
// 7 = no rate known.
enum _SampleRateIndex : UInt32 {
  kSampleRate44100 = 0,
  kSampleRate48000 = 1,
  kSampleRate88200 = 2,
  kSampleRate96000 = 3,
  kSampleRate176400 = 4,
  kSampleRate192000 = 5,
  kSampleRateNone = 7,
};

// Meter hold modes as the unit numbers them.
using _CommonMeterHold = UInt32;

struct outputRouteSource {
  UInt32 sourceIndex;
  UInt32 sourceKind;
};

class Quorinth2AudioSystem;

class ZelnarTBTAudioDevice : public ZelnarAudioDevice, public ZelnarTBTPacketReceiver {
 public:
  ZelnarTBTAudioDevice(ZelnarPlugInDelegate* delegate, UInt32 service, UInt32 inputStreamChannels,
                       UInt32 outputStreamChannels, const UnitRoleDescription& role, bool unused);
  ~ZelnarTBTAudioDevice() override;

  // --- Overrides of the device base ---------------------------------------
  CFDictionaryRef storeCreate() override;
  void recall(CFDictionaryRef settings, _eChangeContext context) override {}
  UInt32 getRingBufferSize() override { return ringSize_; }
  bool _getAudioControllerObjectID(_ZelnarAudioControllerObjectType kind, UInt32 element,
                                   AudioObjectID* outObjectID) override;
  Boolean hasProperty(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address) override;
  UInt32 getPropertyDataSize(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                             UInt32 qualifierSize, const void* qualifier) override;
  OSStatus getPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                           void* outData) override;
  OSStatus setPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) override;
  OSStatus willDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                             Boolean* outWillDoInPlace) override;
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>& ids) override;
  Float32 _minimumOutputVolume() override { return -64.0f; }

  // --- Operations of every Thunderbolt unit -------------------------------
  virtual bool hasTalkbackMic() { return false; }
  virtual void _configureMasterSlaveSpecificSettings() {}
  virtual UInt32 TBTDeviceType() = 0;
  OSStatus packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) override;
  virtual UInt32 MaximumSoftwareOutputChannelForTalkback() { return 0; }
  virtual CFStringRef firmwareUpdaterBundleID() { return nullptr; }
  virtual bool isHPChannel(UInt32 channel) { return false; }
  virtual bool supportsCoreAudioVolume() { return false; }
  virtual bool supportsCoreAudioMute() { return false; }
  virtual OSStatus getCoreAudioVolumeDecibel(Float32* outDecibels) { return kAudioHardwareUnknownPropertyError; }
  virtual OSStatus getCoreAudioMute(UInt32* outMute) { return kAudioHardwareUnknownPropertyError; }
  virtual OSStatus setCoreAudioVolumeDecibel(Float32 decibels) { return kAudioHardwareUnknownPropertyError; }
  virtual OSStatus setCoreAudioMute(UInt32 mute) { return kAudioHardwareUnknownPropertyError; }
  virtual bool startHardware(UInt32 value) = 0;
  virtual bool stopHardware() = 0;
  virtual bool setSampleRate(UInt32 rateIndex, bool force);
  virtual void dimForTalkback(bool dim) {}
  virtual bool setMeterPeakHold(_CommonMeterHold mode, int unused, bool fromHardware);
  virtual bool setMeterOverHold(_CommonMeterHold mode, int unused, bool fromHardware);
  virtual UInt32 getMainOutMode() { return 1; }
  // Whether the unit's playback routing stays as it is when its main output
  // mode changes (else the system routes the monitor pairs anew).
  virtual bool hasFixedPlaybackRouting() { return false; }
  virtual CFDictionaryRef createSubBoardRegistrationInfo() { return nullptr; }
  virtual io_registry_entry_t getThunderboltSwitchObject() = 0;
  virtual void reconfigureRole(const UnitRoleDescription* role);
  virtual bool _setWordClockInputTermination(bool on, int unused, _eChangeContext context);
  virtual CFStringRef createStereoPlaybackStringForChannel(int channel) { return nullptr; }
  virtual OSStatus _deviceSetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, const void* data) = 0;
  virtual Boolean _deviceHasProperty(AudioObjectID objectID, pid_t clientPID,
                                     const AudioObjectPropertyAddress* address) {
    return _customPropertyHasProperty(objectID, clientPID, address);
  }
  virtual UInt32 _deviceGetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                            const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                            const void* qualifier) {
    return 0;
  }
  virtual OSStatus _deviceGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, UInt32* outSize, void* outData);
  virtual Boolean _customPropertyHasProperty(AudioObjectID objectID, pid_t clientPID,
                                             const AudioObjectPropertyAddress* address) {
    return false;
  }
  virtual OSStatus _customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                  const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                                  void* outData) {
    return kAudioHardwareUnknownPropertyError;
  }
  virtual OSStatus _customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                  const void* qualifier, UInt32 dataSize, const void* data) {
    return kAudioHardwareUnknownPropertyError;
  }
  virtual void _initializeZelnarTBTAudioDevice();
  virtual void _uninitializeZelnarTBTAudioDevice() {}
  virtual bool clockIsLocked() { return true; }
  virtual UInt32 _getUnitSpecificLatencyOffset(bool input, double sampleRate) { return 0; }
  // Resets the unit's routing of inputs or outputs to its defaults.
  virtual void _resetRouting(bool inputs, int unused, bool send) {}
  // The unit's command set (null when it has none).
  virtual ZelnarTBTCommand* getCommand() = 0;

  // --- Access of the IO cycle and the audio system (no locking) ------------
  void* getInputAudioBuffer() const { return recordRing_; }
  void* getOutputAudioBuffer() const { return playbackRing_; }
  const volatile UInt64* getTimeStamp() const { return timeStamp_; }
  bool enableTimeStamp(bool on);
  void clearDMABuffer();
  static UInt32 getInputRoutingDestinationForIndex(UInt32 index) { return index / 2; }
  static UInt32 getOutputRoutingDestinationForIndex(UInt32 index) { return index / 2; }
  bool setMultiUnitSyncPauses(UInt8 pauses);
  UInt32 getSampleRate() const { return sampleRateIndex_; }
  _CommonMeterHold getMeterPeakHold() const { return peakHold_; }
  _CommonMeterHold getMeterOverHold() const { return overHold_; }
  bool getIdentify() const { return identify_; }
  bool getWordClockInputTermination() const { return wordClockTermination_; }
  bool isMapped() const { return mapped_; }
  UInt64 getThunderboltID() const { return thunderboltID_; }
  bool getPowerSwitchReport() const { return powerSwitchReport_; }
  static int liveInstances() { return sInstances.load(); }

  // --- Chain order ---------------------------------------------------------
  bool isFurtherFromMac(ZelnarTBTAudioDevice* other);
  static bool isCloserToMac(ZelnarTBTAudioDevice* a, ZelnarTBTAudioDevice* b);

  // --- Settings with a hardware side ---------------------------------------
  bool _setIdentify(bool on, int unused, bool fromHardware);

  // --- The send and dirty rules --------------------------------------------
  static bool needToSetHardware(_eChangeContext context, bool changed);
  void updateDirtyFlag(_eChangeContext context, bool changed);

  // --- The audio system ----------------------------------------------------
  static Quorinth2AudioSystem* getSystem();
  virtual void setSnapshotDirty(bool dirty);
  char _getPrefix();
  void _notifyStandardInputControlChange(UInt32 control, UInt32 channel, UInt32 value);

 protected:
  // The command that sets one of the meter holds on the unit.
  using MeterHoldSender = bool (ZelnarTBTCommand::*)(UInt32);
  // One meter hold (`held` is peakHold_ or overHold_): a new mode is stored,
  // sent unless it came from the unit, and told to the host as `selector`.
  bool setMeterHold(_CommonMeterHold* held, _CommonMeterHold mode, bool fromHardware, MeterHoldSender send,
                    AudioObjectPropertySelector selector);

  std::mutex stateMutex_;
  // Mapped and let go under the device lock (activation runs on the main
  // loop); read by the system from the plug-in's queue as it plans the
  // copies (a ring not yet mapped is left out) and by the server's
  // configuration of the IO (the ring's size).
  std::atomic<bool> mapped_{false};
  std::atomic<void*> recordRing_{nullptr};
  std::atomic<void*> playbackRing_{nullptr};
  UInt64 thunderboltID_ = 0;
  std::atomic<UInt32> ringSize_{8192};
  std::atomic<volatile UInt64*> timeStamp_{nullptr};
  // Written on the main loop from the unit's packets or on a client's
  // thread from a setting; read by the clients' threads and the queues.
  std::atomic<UInt32> sampleRateIndex_{kSampleRateNone};
  // Set when the unit reports its power switch (main thread), read by a
  // firmware update running on a client's call thread.
  std::atomic<bool> powerSwitchReport_{false};
  std::atomic<bool> popupEnabled_{true};
  std::atomic<bool> autoLaunch_{true};
  std::atomic<bool> identify_{false};
  _CommonMeterHold overHold_ = 1;
  _CommonMeterHold peakHold_ = 1;
  std::atomic<bool> wordClockTermination_{true};
  std::map<UInt32, UInt32> inputRouting_;
  std::map<UInt32, outputRouteSource> outputRouting_;

 private:
  static std::atomic<int> sInstances;
};
