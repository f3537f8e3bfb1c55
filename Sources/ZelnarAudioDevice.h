#pragma once
// The base of every device object of the plug-in: the audio system and,
// through the Thunderbolt unit base, every unit. It holds what every device
// has (object IDs, owner, kernel-driver service, visibility, role,
// registry of controller objects) and the virtual operations through which
// the plug-in object and the audio system drive a device.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "MarivaneIO2DeviceProperty.h"
#include "ZelnarIORoutingManager.h"
#include "ZelnarPlugInDelegate.h"
#include "cf/CoreFoundation.h"
#include "dispatch/dispatch.h"
#include "hal/AudioServerPlugIn.h"

// The role of a unit in the audio system.
struct UnitRoleDescription {
  UInt8 multiUnit = 0;
  UInt8 disconnected = 0;  // set for placeholders
  UInt8 master = 0;
  UInt32 unitIndex = 0;
  UInt8 indexKnown = 0;
};

// Kinds of the audio system's standard controls.
enum _ZelnarAudioControllerObjectType : UInt32 {
  kZelnarControllerNone = 0,
  ClockSource = 1,
  OutLev = 2,
  OutMute = 3,
  InGain = 4,
  In48V = 5,
  InPhase = 6,
  InHPF = 7,
  InType = 8,
};

struct _eElementAndObjectType {
  UInt32 element;
  _ZelnarAudioControllerObjectType kind;
};

class ZelnarAudioDevice {
 public:
  // The service is the kernel driver's registry object (0 for the audio
  // system); the two further numbers are kept for derived classes.
  ZelnarAudioDevice(ZelnarPlugInDelegate* delegate, UInt32 service, UInt32 inputStreamChannels,
                    UInt32 outputStreamChannels, const UnitRoleDescription& role, bool isSystem);
  virtual ~ZelnarAudioDevice();
  ZelnarAudioDevice(const ZelnarAudioDevice&) = delete;
  ZelnarAudioDevice& operator=(const ZelnarAudioDevice&) = delete;

  // Settings.
  virtual CFDictionaryRef storeCreate() { return nullptr; }
  virtual void recall(CFDictionaryRef settings, _eChangeContext context) {}
  virtual bool needsRecall() { return false; }
  virtual bool needsResetHostRouting() { return false; }
  virtual void* getDAWMixerMatrixInterface() { return nullptr; }
  virtual void prepareForDeletingOfflineDevice() {}

  // Life cycle.
  virtual bool initialize(const std::vector<AudioObjectID>& ids, AudioObjectID ownerID);
  virtual bool uninitialize();
  virtual bool isInitialized() { return initialized_; }
  virtual void startConfigurationProcess() {}
  virtual bool probe(bool* outInNormalMode, void* plugIn) { return false; }
  virtual void activate() {}
  virtual void deactivate() {}
  virtual bool setHidden(bool hidden);
  virtual bool isHidden(bool ignoreExposure);
  virtual void setDisconnected();
  // Read by clients' property calls while the matching queue marks a unit
  // that left, so the flag is read and written atomically.
  virtual bool isDisconnected() { return std::atomic_ref<UInt8>(role_.disconnected).load() != 0; }
  virtual bool isConfigurationMatch(CFDictionaryRef settings) { return true; }
  virtual bool unitIsMaster() { return role_.master != 0; }
  virtual bool isMultiUnit() { return role_.multiUnit != 0; }
  virtual std::vector<AudioObjectID> getRelatedAudioObjectIDList() {
    std::lock_guard<std::mutex> lock(relatedIDsLock_);
    return relatedIDs_;
  }
  // The IDs the device was initialized with (handed out to it), until it is
  // uninitialized: a unit that takes over another's ID (setAudioObjectID)
  // answers to its own no more, and the plug-in gives them back when it
  // unregisters it.
  std::vector<AudioObjectID> getRegisteredAudioObjectIDList() {
    std::lock_guard<std::mutex> lock(relatedIDsLock_);
    return registeredIDs_;
  }

  // Clock sources.
  virtual OSStatus getNumberOfClockSources(UInt32* outCount) { return kAudioHardwareUnknownPropertyError; }
  virtual OSStatus getCurrentClockSourceID(UInt32* outID) { return kAudioHardwareUnknownPropertyError; }
  virtual OSStatus fillInClockSourceIDs(UInt32* ids, UInt32 count) { return kAudioHardwareUnknownPropertyError; }
  virtual OSStatus setClockSourceID(UInt32 id, _eChangeContext context) {
    return kAudioHardwareUnknownPropertyError;
  }
  // *outName is created for the caller.
  virtual OSStatus getClockSourceNameForID(UInt32 id, CFStringRef* outName) {
    return kAudioHardwareUnknownPropertyError;
  }

  virtual UInt32 getNumberOfAudioObjectIDsNecessary() { return 1; }
  virtual UInt32 getNumberOfControllers(UInt32 kind) { return 1; }
  virtual CFStringRef createChannelName(bool input, UInt32 channel) { return nullptr; }
  virtual UInt32 nextDefaultOutputRoutingHardwareIndex(UInt32 index) { return index + 1; }
  virtual bool setCustomPlaybackLabel(UInt32 channel, CFStringRef label, _eChangeContext context) { return true; }
  virtual void clearCustomLabels() {}
  virtual UInt32 getRingBufferSize() { return 0; }
  virtual CFStringRef createModelName() { return nullptr; }
  virtual UInt32 getNumberOfInputChannels(UInt32 channelContext) { return 0; }
  virtual UInt32 getNumberOfOutputChannels(UInt32 channelContext) { return 0; }
  virtual UInt32 getSoftwareReturnIDForMixer(UInt32 mixer) { return 0; }
  virtual UInt32 getNumberOfMixers() { return 0; }
  virtual UInt32 getModelSpecificSWReturnDMABufferChannelIndex(UInt32 mixer) { return 0; }
  virtual UInt32 getModelSpecificMutedSource() { return 0; }
  // A constant string (not owned by the caller), or null.
  virtual CFStringRef configAppBundleID() { return nullptr; }
  virtual OSStatus addDeviceClient(const AudioServerPlugInClientInfo* clientInfo) { return 0; }
  virtual OSStatus removeDeviceClient(const AudioServerPlugInClientInfo* clientInfo) { return 0; }
  virtual void SystemSleep() { asleep_ = true; }
  virtual void SystemWake() { asleep_ = false; }

  virtual bool _notifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                                      UInt32 count);
  virtual bool _notifyHierarchyChange(AudioObjectID objectID);
  virtual bool _getAudioControllerObjectID(_ZelnarAudioControllerObjectType kind, UInt32 element,
                                           AudioObjectID* outObjectID);
  virtual CFDictionaryRef _versionInfo() { return nullptr; }

  // Property calls of the host.
  virtual Boolean hasProperty(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address) {
    return false;
  }
  virtual UInt32 getPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                     const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                     const void* qualifier) {
    return 0;
  }
  virtual OSStatus getPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                   void* outData) {
    return kAudioHardwareUnknownPropertyError;
  }
  virtual OSStatus setPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) {
    return kAudioHardwareUnknownPropertyError;
  }
  virtual OSStatus performDeviceConfigurationChange(UInt64 action, void* changeInfo) { return 0; }
  virtual OSStatus abortDeviceConfigurationChange(UInt64 action, void* changeInfo) { return 0; }

  // IO.
  virtual OSStatus startIO(UInt32 clientID) { return 0; }
  virtual OSStatus stopIO(UInt32 clientID) { return 0; }
  virtual OSStatus getZeroTimeStamp(UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
    return 0;
  }
  virtual OSStatus willDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                                     Boolean* outWillDoInPlace) {
    return 0;
  }
  virtual OSStatus beginIOOperation(UInt32 clientID, UInt32 operationID, UInt32 frameSize,
                                    const AudioServerPlugInIOCycleInfo* cycleInfo) {
    return 0;
  }
  virtual OSStatus doIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID, UInt32 frameSize,
                                 const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                                 void* secondaryBuffer) {
    return 0;
  }
  virtual OSStatus endIOOperations(UInt32 clientID, UInt32 operationID, const AudioServerPlugInIOCycleInfo* cycleInfo) {
    return 0;
  }
  virtual bool _assignAudioObjectIDList(const std::vector<AudioObjectID>& ids) = 0;
  virtual Float32 _minimumOutputVolume() { return -64.0f; }
  // A constant string (not owned by the caller).
  virtual CFStringRef routingModelUID();

  // Fields.
  AudioObjectID getAudioObjectID() const { return audioObjectID_; }
  UInt32 getIOObjectID() const { return service_; }
  CFStringRef getDeviceUID() const { return deviceUID_; }
  AudioObjectID getOwnerObjectID() const { return ownerObjectID_; }
  ZelnarPlugInDelegate* getDelegate() const { return delegate_; }
  bool isSystemDevice() const { return isSystem_; }
  bool isAsleep() const { return asleep_; }
  const UnitRoleDescription& getRole() const { return role_; }
  dispatch_queue_t getDeviceQueue() const { return deviceQueue_; }

  AudioObjectID setAudioObjectID(AudioObjectID id);
  // The device as the routing manager keeps it: its ID, its routing model
  // and its software channel counts in channel context 1.
  ZelnarAudioDeviceInfo getAudioDeviceInfo();
  void setOfflineDeviceUID(CFStringRef uid);
  void _notifyPropertyChange(AudioObjectID objectID, const AudioObjectPropertyAddress& address);

  // Registry of the standard controller objects.
  void _registerAudioControllerObjectInformation(AudioObjectID objectID, AudioObjectPropertyScope scope,
                                                 _ZelnarAudioControllerObjectType kind, UInt32 element);
  bool _getSpecificAudioControllerObjectInformation(AudioObjectID objectID, AudioObjectPropertyScope scope,
                                                    _ZelnarAudioControllerObjectType* outKind, UInt32* outElement);
  bool _getAudioControllerObjectInformation(AudioObjectID objectID, _ZelnarAudioControllerObjectType* outKind,
                                            UInt32* outElement);
  UInt32 _getNumberOfAllAudioControllerObjects() const { return static_cast<UInt32>(controllers_.size()); }
  static AudioObjectPropertyScope _getScopeOfAudioControllerObjectType(_ZelnarAudioControllerObjectType kind);
  bool _getAudioControllerObjectIDAt(UInt32 index, AudioObjectID* outObjectID, AudioObjectPropertyScope scope);

  // Volume law of the standard output volume.
  Float32 _volumeInScalar(Float32 decibels);
  Float32 _volumeInDecibel(Float32 scalar);

  void _notifyCoreAudioMasterVolumeChange();
  void _notifyCoreAudioMasterMuteChange();

 protected:
  ZelnarPlugInDelegate* delegate_;
  UInt32 service_;
  AudioObjectID audioObjectID_ = 0;
  AudioObjectID ownerObjectID_ = kAudioObjectPlugInObject;
  bool isSystem_;
  bool initialized_ = false;
  // Written on the main loop (the unit's packets, sleep and wake), read on
  // the server's client threads (device lists, properties).
  std::atomic<bool> hidden_{true};
  std::atomic<bool> exposedWhileHidden_{false};
  std::atomic<bool> asleep_{false};
  CFStringRef deviceUID_ = nullptr;
  UnitRoleDescription role_;
  dispatch_queue_t deviceQueue_ = nullptr;
  std::map<std::pair<AudioObjectID, AudioObjectPropertyScope>, _eElementAndObjectType> controllers_;
  // A unit's IDs change on the main loop (placed, replaced, let go) while
  // the end of its service tells its state from the plug-in's queue: read
  // and changed under their own lock, never held across a call out.
  mutable std::mutex relatedIDsLock_;
  std::vector<AudioObjectID> relatedIDs_;
  std::vector<AudioObjectID> registeredIDs_;
  std::vector<AudioValueRange> availableSampleRates_;
};
