#pragma once
// The one audio device the plug-in presents: every attached unit is a
// sub-device of it. The system keeps the ordered unit list (position 0 is
// the master), creates placeholders for stored units that are absent,
// keeps the list consistent as units come, go, hide and move on the
// Thunderbolt chain, shows and hides itself, and re-issues the units'
// change notices where the clients listen.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "DAWMixersController.h"
#include "dispatch/Locks.h"
#include "Quorinth2AudioSystemState.h"
#include "Quorinth2AudioSystemStorage.h"
#include "Quorinth2AudioSystemCustomState.h"
#include "Quorinth2UnitLifetimes.h"
#include "ZelnarAudioDevice.h"
#include "ZelnarAudioProcessingInfoManager.h"
#include "ZelnarIORoutingManager.h"
#include "ZelnarPlugInDelegate.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "iokit/IOKitLib.h"

class Kesto2TAudioDevice;
namespace zelnar_io {
struct CyclePlan;
}
class ZelnarDeviceOwner;
class ZelnarTBTAudioDevice;

class Quorinth2AudioSystem : public ZelnarAudioDevice, public ZelnarPlugInDelegate {
 public:
  // The number of object IDs the system needs.
  static constexpr UInt32 kNumberOfObjectIDs = 726;
  // The pause that lets the host stop IO on the hidden device before the
  // unit list changes.
  static constexpr std::uint64_t kReconfigurationPauseNanos = 2'000'000'000ull;

  explicit Quorinth2AudioSystem(ZelnarPlugInDelegate* delegate);
  ~Quorinth2AudioSystem() override;

  using ZelnarAudioDevice::_notifyPropertyChange;

  // --- Device base ----------------------------------------------------------
  bool initialize(const std::vector<AudioObjectID>& ids, AudioObjectID ownerID) override;
  void activate() override {}
  void deactivate() override {}
  bool setHidden(bool hidden) override;
  UInt32 getNumberOfAudioObjectIDsNecessary() override { return kNumberOfObjectIDs; }
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>& ids) override;
  bool _notifyHierarchyChange(AudioObjectID objectID) override;
  CFStringRef configAppBundleID() override;
  OSStatus getNumberOfClockSources(UInt32* outCount) override;
  OSStatus getCurrentClockSourceID(UInt32* outID) override;
  OSStatus fillInClockSourceIDs(UInt32* ids, UInt32 count) override;
  OSStatus getClockSourceNameForID(UInt32 id, CFStringRef* outName) override;

  Boolean hasProperty(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address) override;
  UInt32 getPropertyDataSize(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                             UInt32 qualifierSize, const void* qualifier) override;
  OSStatus getPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                           void* outData) override;
  OSStatus setPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) override;

  // --- Device, stream and control properties ----------------------------------
  // (Quorinth2AudioSystemProperties.cpp)
  Boolean _deviceHasProperty(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address);
  UInt32 _deviceGetPropertyDataSize(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier);
  OSStatus _deviceGetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                  void* outData);
  OSStatus _deviceSetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data);
  Boolean _streamHasProperty(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address);
  UInt32 _streamGetPropertyDataSize(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier);
  OSStatus _streamGetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                  void* outData);
  OSStatus _streamSetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data);
  Boolean _controllerHasProperty(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address);
  UInt32 _controllerGetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                        const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                        const void* qualifier);
  OSStatus _controllerGetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                      void* outData);
  OSStatus _controllerSetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                      UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data);
  AudioObjectID inputStreamID() const;
  AudioObjectID outputStreamID() const;

  // --- Custom properties of the system device ---------------------------------
  // (Quorinth2AudioSystemCustomProperties.cpp)
  Boolean _customPropertyHasProperty(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address);
  OSStatus _customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, UInt32* outSize, void* outData);
  OSStatus _customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, const void* data);

  // Snapshots, version information and remote settings.
  CFDictionaryRef _createSnapShotDictionary();
  bool snapShotDictionaryIsCompatible(CFDictionaryRef snapshot, _eChangeContext context);
  void _recallSnapShotDictionary(CFDictionaryRef snapshot);
  CFStringRef _getDriverVersion();
  CFDataRef copyVersionInfoXML();
  CFDataRef _createRegistrationInfo();
  void setRemoteRemoteButtonAssignment(UInt32 button, UInt32 function);
  void setRemoteReferenceLevel(UInt32 level);
  void setRemoteDefaults(bool notify);
  UInt32 remoteButtonFunction(UInt32 button) const;
  void doDebugDeleteStorage();
  // Only the control application's clients get meter queues of the units.
  OSStatus addDeviceClient(const AudioServerPlugInClientInfo* clientInfo) override;
  OSStatus removeDeviceClient(const AudioServerPlugInClientInfo* clientInfo) override;

  // --- Delegate of the units -------------------------------------------------
  void DeviceIsOnlineNotification(AudioObjectID objectID, UInt32 flags) override;
  void DeviceIsOfflineNotification(AudioObjectID objectID) override;
  void NotifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                             UInt32 count) override;
  void NotifyPropertyChanges(const AudioObjectPropertyAddress* addresses, UInt32 count) override;
  void _notifyStandardInputControlChange(UInt32 kind, UInt32 channel, UInt32 selector) override;
  OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) override;
  OSStatus WriteToStorage(CFStringRef key, CFPropertyListRef value) override;
  OSStatus DeleteFromStorage(CFStringRef key) override;
  void RequestDeviceConfigurationChange(AudioObjectID deviceID, UInt64 action, void* changeInfo) override {}
  UInt32 indexOfUnit(AudioObjectID objectID) override;

  // --- Units -------------------------------------------------------------------
  ZelnarAudioDevice* createAudioDevice(AudioServerPlugInHostRef host, io_service_t service);
  bool addDevice(ZelnarAudioDevice* unit, bool flag);
  void addToPending(ZelnarAudioDevice* unit);
  bool removeFromPendingList(ZelnarAudioDevice* unit);
  bool removeDevice(ZelnarAudioDevice* unit, bool flag);
  // A unit's service ended. The system's own (inherited) setDisconnected()
  // stays callable beside it.
  void setDisconnected(ZelnarAudioDevice* unit);
  using ZelnarAudioDevice::setDisconnected;
  void deleteDevicesIfAllOffline();
  // A unit the system built whose service ended while it is in none of
  // the system's lists (still being built, or hidden and set aside): it is
  // deleted once the main queue has run what its port queued for it and no
  // call is in it. The plug-in object calls this when the unit is out of
  // its own tables.
  void deleteUnlistedDevice(ZelnarAudioDevice* unit);
  void deleteOfflineDevice(ZelnarAudioDevice* unit);
  bool ResetConfigurationIfDeviceDoesNoMatch(ZelnarAudioDevice* unit);
  bool _deviceMatchesPreviousConfiguration(CFStringRef uid, UInt32* outCount, bool* outMultiUnit, UInt32* outIndex);
  bool deviceDeepMatchPreviousConfiguration(ZelnarAudioDevice* unit);
  UnitRef getMasterDevice();
  // The unit the chain's own settings (talkback, remote, playback names,
  // meter holds) are taken from and read on: the master, or while the
  // master is away the first unit that is there; a unit that is away
  // never gives or takes them.
  UnitRef chainSettingsUnit();
  bool keepsChainSettings(ZelnarAudioDevice* unit);
  // Whether the chain's settings were taken from a unit's record or a
  // snapshot since the system began: from then on they are the chain's
  // own, and the newest change of them wins.
  bool chainSettingsInForce() const { return chainSettingsInForce_; }
  void setChainSettingsInForce() {
    chainSettingsInForce_ = true;
    ++chainSettingsTaken_;
  }
  // How many times the chain's settings were taken from a record or a
  // snapshot: a recall tells by it whether a unit took them.
  std::uint64_t chainSettingsTaken() const { return chainSettingsTaken_; }
  // Whether the system holds the chain's settings at all: in force, or
  // taken from the record of its master while every unit is away (a unit
  // there then gives them, as at a start).
  bool chainSettingsKnown() const { return chainSettingsInForce_ || chainSettingsFromAway_; }
  void setChainSettingsFromAway() { chainSettingsFromAway_ = true; }
  // A change of the chain's settings answered 0 (a client's set, or a
  // snapshot's part no unit took): once the system holds them (also from
  // an away master's record while every unit is away), the change is the
  // chain's newest, which a record recalled as its unit arrives does not
  // put back. Every unit listed, there or away, carries them in its record
  // and takes the change as any change of its record; with none listed,
  // the stored records take them at the store the countdown brings.
  void chainSettingTaken();
  // While every unit is away (none listed, or all of them away, none on
  // its way in) the storage task does not run, the system being hidden:
  // what its countdown would store (a change taken meanwhile, or taken
  // while a unit that left again was on its way in) is stored now, so
  // that a crash later loses none of it.
  void storeWhileEveryUnitIsAway();
  // Before a client changes or reads one of the chain's settings with no
  // unit of the chain listed (a start with every unit absent): the system takes
  // the others from its stored master's record first, as it would from
  // the master there, so that the change joins the chain's settings
  // instead of standing beside defaults the units' records would replace.
  void takeStoredChainSettingsBeforeAChange();
  bool selectNewMasterDevice(UInt32 index);
  void verifyDeviceOrdering();
  void sortSubAudioAndPendingDeviceVectors();
  // Whether the unit list holds a placeholder of this unit on its way in.
  bool placeholderIsListedFor(ZelnarAudioDevice* arriving);
  // A unit there that is hidden by its power switch or an update: a
  // client's forget takes it out of the lists, and it comes back once
  // built. One still taking its first report shows itself when it ends.
  static bool hiddenUntilRebuilt(ZelnarAudioDevice* unit);
  void _configureAllRoles();
  // The units there that are hidden leave the lists; of the units away
  // only the one a client forgot (`forgottenUID`, deleteOfflineDevice):
  // every other unit, there or away, stays in its order. clientForget: the
  // system shows the units again once they are laid out (nothing else
  // comes to), and the reset waits for one under way and follows it.
  void _resetConfiguration(bool newUnitComing, bool clientForget = false, CFStringRef forgottenUID = nullptr);
  void createAllDevicesOffline();
  void configureMasterSlaveSpecificSettings();

  // --- Change notices from units ---------------------------------------------
  void _notifySubdeviceStandardInputControlChange(UInt32 kind, AudioObjectID unitID, UInt32 unitChannel,
                                                  AudioObjectPropertySelector selector);
  void _notifySubDeviceElementNameChange(AudioObjectID unitID, AudioObjectPropertyScope scope, UInt32 unitChannel);
  void terminationSettingNotification(ZelnarAudioDevice* unit);

  // --- Settings --------------------------------------------------------------
  void setSnapshotDirty(bool dirty);
  bool isSnapshotDirty() const { return snapshotDirty_; }
  void checkStorageVersion();
  void storeAllSettings();
  // The write-behind of the stored settings (Quorinth2AudioSystemStorage.cpp).
  void startStorageTimerTask();
  void PersistentStorageTimerTask();
  void stopStorageTimerTask();
  void ResetPersistentStorageTimer();
  // Starts the countdown when none is running; one in progress keeps its
  // deadline. For what the records keep that is no user's change (talkback's
  // dim): it is stored soon, and never holds back the values the clients set.
  void StartPersistentStorageTimerUnlessPending();
  // Stores at once what the storage task still had to write (a countdown
  // in progress), also while the system is hidden for a unit on its way in;
  // nothing otherwise, and nothing while a reset rebuilds the lists.
  void storePendingSettings();
  // Talkback's dim taken off the master before a stop (talkback itself
  // stays as it is), and the mutes a snapshot recall holds on the units'
  // outputs. True when a record changed by it is to be stored again.
  bool liftTalkbackDim();
  // Stores everything now, unless a reset rebuilds the lists.
  void storeSettingsNow();
  SInt32 storageCountdown();
  bool isStorageTaskRunning() const;
  // Whether the stored settings are still owed: the host could not read
  // them when the system started, and has not since.
  bool storedSettingsOwed() const { return storageControls_.settingsUnread; }
  // Once the host can read the stored settings that it could not at the
  // start, the system and its units take them as at a start (before
  // anything is stored over them), but for what a client set since the
  // start; true when they were taken now. A chain the stored settings list
  // otherwise than the units were placed is placed again as stored
  // (placeUnitsAsStored).
  bool takeOwedStoredSettings();
  // Whether the host reads the stored settings (a read of them does not
  // answer kAudioHardwareNotReadyError).
  bool storedSettingsReadable();
  // Created for the caller: every unit's stored dictionary in list order.
  CFArrayRef createAllDevicesSettingsArray();
  void storeAllDevicesSettings();
  // A unit on its way in that is not listed yet (no unit of its own away
  // holds its place) keeps its stored record, where it was, in the records
  // about to be stored, and so does a listed unit that has not taken its
  // record yet (under the HAL lock).
  void keepRecordsOfArrivingUnits(CFMutableArrayRef array);
  // Stores one unit's record in place of its stored one (or after them),
  // leaving the other units' records as they are.
  void storeUnitRecord(ZelnarAudioDevice* unit);
  // Going down during a reset's pause: the records of the units there.
  void storeRecordsDuringReset();
  // Going down with forgets still queued: their records go now.
  void forgetOwedUnits();
  // A client forgets the unit that is away with this UID: its stored record
  // goes now, and no store writes it again while the unit is still listed
  // (until the reset that follows takes it out of the lists); every unit
  // there has its record stored as it is now, so that a rebuild gives it
  // back its own settings. Every other record stays. False when no unit
  // away is listed with the UID (a unit there is never forgotten); with no
  // unit listed at all, only the stored record goes.
  bool forgetUnitRecord(CFStringRef uid);
  // The stored records of the units with these UIDs go; the others stay.
  void forgetStoredRecords(const std::vector<CFStringRef>& uids);
  // The one write of the stored unit list: the records given, in order,
  // but for those of a unit a client forgot that is still listed; none
  // left deletes the list. Under the store lock.
  void writeStoredUnits(CFArrayRef records);
  bool forgotten(CFStringRef uid) const;
  // Takes `uid` off the units that left the lists hidden.
  void placedAgain(CFStringRef uid);
  // Notes `uid` (once) among the units that left the lists hidden and come
  // back: a store meanwhile keeps their records.
  void willReturn(CFStringRef uid);
  // Whether `uid` is among them (and so still to be placed).
  bool returning(CFStringRef uid);
  // Every unit of the chain is away and let go of, their records in the
  // stored file only: the records take the chain's settings as the system
  // holds them now, or a snapshot's entries (one a unit, in order), owed
  // to the units for when they are back.
  void storeChainIntoAwayRecords();
  // The stored unit list holds a record (of a unit away or not seen yet).
  bool holdsStoredRecords();
  bool keepSnapshotInAwayRecords(CFArrayRef entries);
  void storeSystemSettings();
  void recallSystemSettings();
  // The debug dictionary's "delete storage at device creation": every unit
  // creation deletes the stored units while the key is there.
  void doDebugDeleteStorageAtDeviceCreation();
  bool autoLaunch() const { return autoLaunch_; }
  // What a unit's stored dictionary carries of the system.
  UInt32 remoteReferenceLevel() const { return customState_.referenceLevel; }
  UInt32 playbackLabelCount() const { return softwareOutputCount_; }
  // Created for the caller: one custom playback label per software output
  // channel, the empty string where there is none.
  CFArrayRef copyCustomPlaybackLabels();
  // The DAW mixer slots; a departing client is handed to removeClient.
  DAWMixersController& dawMixers() { return dawMixers_; }
  void startRecallSettings(ZelnarAudioDevice* unit, _eChangeContext context);
  CFDictionaryRef GetDeviceSettingsFromStorage(ZelnarAudioDevice* unit);

  // --- State (for the plug-in object and tests) -------------------------------
  // The unit list now; its units live while the snapshot does.
  UnitList units();
  std::vector<ZelnarAudioDevice*> pendingUnits();
  // The unit with the object ID; a unit that leaves the system meanwhile
  // lives on until the reference goes.
  UnitRef unitForObjectID(AudioObjectID objectID);
  // A counted reference to a unit the caller found where the unit stays
  // until the system lets it go (the plug-in's service map, under the
  // plug-in's lock).
  UnitRef referenceUnit(ZelnarAudioDevice* unit) { return UnitRef(lifetimes_, unit); }
  bool isShown() const { return shown_; }
  // What the system holds for units now: whatever path units take in and
  // out, none of it grows with the number of arrivals.
  struct Holdings {
    size_t listed = 0;        // positions of the unit list
    size_t pending = 0;
    size_t mapped = 0;        // entries of the unit map
    size_t built = 0;         // units built for services, not let go
    size_t placeholders = 0;  // made for stored units, not let go
    size_t controlClients = 0;
    size_t unitsInCalls = 0;
    size_t retiredUnits = 0;  // let go, waiting for their last call
    size_t routingDevices = 0;
    size_t routingIndexes = 0;
    size_t routes = 0;
  };
  Holdings holdings();
  bool isMultiUnitSystem() const { return multiUnit_; }
  Float64 nominalSampleRate() const { return nominalRate_; }
  std::recursive_mutex& halLock() { return halLock_; }

  // --- Routing, channel names and talkback (Quorinth2AudioSystemRouting.cpp) ---
  UInt32 getNumberOfInputChannels(UInt32 channelContext) override;
  UInt32 getNumberOfOutputChannels(UInt32 channelContext) override;
  bool _findRoutingSourceGivenDestination(bool input, AudioObjectID destinationID, UInt32 channel,
                                          _ZelnarRoutingInfo* outSource);
  bool _updateRoutingfor(const _ZelnarRoutingInfo& destination, const _ZelnarRoutingInfo& source, bool input,
                         bool rebuildList, bool headphoneRule);
  void _resetRouting(bool input, int unused, bool notify);
  void resetRouting(ZelnarAudioDevice* unit);
  void _updateRouting();
  void _updateSystemDeviceIOCount();
  void updateRoutingForSpeakerModeChange() override;
  // The unit output pair starting at destination.channel from the source
  // pair starting at source.channel.
  OSStatus setHardwareOutputStereoRouting(const _ZelnarRoutingInfo& destination, const _ZelnarRoutingInfo& source);
  bool getHardwareOutputStereoRouting(const _ZelnarRoutingInfo& destination, _ZelnarRoutingInfo* outSource);
  // A client's stereo routing request ('AEsA' set).
  OSStatus setStereoRouting(AudioObjectPropertyScope scope, UInt32 element, const _ZelnarRoutingInfo& source);
  // Created for the caller; null when the channel has no name.
  CFStringRef _getRoutedChannelName(UInt32 channel, bool input);
  // Takes ownership of both strings; the answer is created for the caller.
  static CFStringRef createStereoPlaybackString(CFStringRef left, CFStringRef right);
  static CFStringRef createNumericalStringAtEndOfString(CFStringRef string);
  static CFIndex stringCommonPrefixLength(CFStringRef a, CFStringRef b);
  CFStringRef createPlaybackLabel(UInt32 channel);
  bool setCustomPlaybackLabel(UInt32 channel, CFStringRef label, _eChangeContext context) override;
  void clearAllCustomLabels();
  bool selectTalkbackSourceDevice();
  bool setDefaultTalkbackSourceDevice();
  void setTalkbackDestination(UInt32 id);
  bool setGangedTalkbackMic(bool on, SInt32 channel, ZelnarAudioDevice* unit) override;
  // The helper's devices array and the user's choice (copies are kept).
  void setTalkbackDevices(CFArrayRef devices);
  void setTalkbackUserSelectedDevice(CFDictionaryRef device);
  CFArrayRef copyTalkbackDevices();
  CFDictionaryRef copyTalkbackUserSelectedDevice();
  UInt32 talkbackSourceIndex() const { return talkback_.sourceIndex; }
  void setTalkbackSourceIndex(UInt32 index) { talkback_.sourceIndex = index; }
  UInt32 talkbackDestinationID() const { return talkback_.destinationID; }
  ZelnarIORoutingManager& routingManager() { return routingManager_; }
  ZelnarAudioProcessingInfoManager& processingInfoManager() { return processingInfo_; }

  // --- IO cycle (Quorinth2AudioSystemIO.cpp) ---------------------------------
  OSStatus startIO(UInt32 clientID) override;
  OSStatus stopIO(UInt32 clientID) override;
  OSStatus _startUnitsLocked();
  void _restartUnitsIfRunning();
  OSStatus getZeroTimeStamp(UInt32 clientID, Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) override;
  OSStatus willDoIOOperation(UInt32 clientID, UInt32 operationID, Boolean* outWillDo,
                             Boolean* outWillDoInPlace) override;
  OSStatus beginIOOperation(UInt32 clientID, UInt32 operationID, UInt32 frameSize,
                            const AudioServerPlugInIOCycleInfo* cycleInfo) override;
  OSStatus doIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operationID, UInt32 frameSize,
                         const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                         void* secondaryBuffer) override;
  OSStatus endIOOperations(UInt32 clientID, UInt32 operationID, const AudioServerPlugInIOCycleInfo* cycleInfo) override;
  void _readRecordingData(UInt32 frames, Float64 sampleTime, void* hostBuffer);
  void _writePlaybackData(UInt32 frames, Float64 sampleTime, const void* hostBuffer);
  void _preprocessAudioStreamingInfo(bool input, bool flag);
  void preprocessAudioStreamingInfoNeeded(bool input) { _preprocessAudioStreamingInfo(input, false); }
  void _clearDMABuffer();
  UInt32 getRingBufferSize() override;
  UInt32 _getLatencyOffset(bool input, Float64 rate);
  UInt32 _getSafetyOffset(bool input, Float64 rate);
  SInt32 getLatencyConstant(bool safety, bool input, Float64 rate);
  // The same constant from an information dictionary: the sample depth,
  // or (safety) the input or output safety offset of the single- or
  // multi-unit table, at the rate's place in the rates' order; 0 when the
  // dictionary has no number there.
  static SInt32 latencyConstantIn(CFDictionaryRef info, bool multiUnit, bool safety, bool input, Float64 rate);
  SInt32 _getSampleDepthGivenSampleRate(Float64 rate) { return getLatencyConstant(false, false, rate); }
  // Created for the caller; null when the information file has no such array.
  CFArrayRef createLatencyConstantsCFArray(bool safety, bool input);
  // The plug-in bundle's information dictionary, read anew wherever the
  // bundle is installed; null when there is no bundle or the file holds no
  // dictionary. The caller releases it.
  static CFDictionaryRef copyPlugInInfoDictionary();
  UInt32 ioClientCount();
  UInt32 ioSeed();
  std::mutex& ioLock() { return ioLock_; }

  // --- Sample rate, clock, sleep and sync (Quorinth2AudioSystemSampleRate.cpp) ---
  static UInt32 _SampleRateIndexForIntSampleRate(UInt64 rate);
  OSStatus _requestSampleRateChange(UInt64 rate);
  OSStatus performDeviceConfigurationChange(UInt64 action, void* changeInfo) override;
  OSStatus abortDeviceConfigurationChange(UInt64 action, void* changeInfo) override;
  OSStatus _performSampleRateChange(UInt64 rate);
  void _performDeviceListUpdate();
  bool isSampleRateSet() const { return rateSet_; }
  using ZelnarAudioDevice::setClockSourceID;
  OSStatus setClockSourceID(UInt32 id);
  // A hold mode for every unit that is there. `clientSet`: a client's set,
  // answered 0, which each unit takes as any change of its record (owed to
  // it when it never received it); otherwise a unit's report passed on.
  OSStatus setMeterPeakHold(UInt32 mode, bool clientSet = false);
  OSStatus getMeterPeakHold(UInt32* outMode);
  OSStatus setMeterOverHold(UInt32 mode, bool clientSet = false);
  OSStatus getMeterOverHold(UInt32* outMode);
  OSStatus setMeterHold(bool peak, UInt32 mode, bool clientSet);
  Float32 _minimumOutputVolume() override;
  void refreshIntraUnitDelays();
  void clearMultiUnitSyncParameters(bool lockHeld);
  void performSyncAdjustments(UInt32 frames);
  bool isMultiUnitSyncComplete() const { return sync_.complete; }
  // Sends one sync pause command to a unit (tests watch it).
  virtual bool _sendMultiUnitSyncPauses(ZelnarTBTAudioDevice* unit, UInt8 pauses);
  void SystemSleep() override;
  void SystemWake() override;

  // The kernel driver's class of a unit service.
  static constexpr const char* kUnitServiceClassName = "ZelnarMarivaneIO2ThunderboltDevice";

 private:
  // The unit and unit channel that feed a software input channel's control
  // (the unit lives while the forwarding does).
  struct ControllerForwarding {
    UnitRef unit;
    _ZelnarAudioControllerObjectType kind;
    UInt32 unitChannel;
  };
  bool isStreamObject(AudioObjectID objectID) const;
  bool isControllerObject(AudioObjectID objectID);
  UnitRef unitForElement(UInt32 element);
  std::vector<AudioObjectID> controllersOfScope(AudioObjectPropertyScope scope);
  UInt32 zeroTimeStampPeriod();
  AudioStreamBasicDescription streamFormat(bool input, Float64 rate);
  OSStatus askForSampleRate(Float64 rate);
  OSStatus getClockSourceProperty(AudioObjectPropertySelector selector, UInt32 dataSize, UInt32* outSize,
                                  void* outData);
  OSStatus switchClockSource(UInt32 id);
  bool inputControllerForwardingDescriptor(AudioObjectID controlID, ControllerForwarding* outForwarding);
  OSStatus forwardedGet(const ControllerForwarding& f, FourCharCode selector, CFPropertyListRef* outEnvelope,
                        CFPropertyListRef qualifier = nullptr);
  OSStatus forwardedGetData(const ControllerForwarding& f, FourCharCode selector, void* buffer, UInt32 capacity,
                            UInt32* outLength);
  OSStatus forwardedSetData(const ControllerForwarding& f, FourCharCode selector, const void* bytes, UInt32 length);
  OSStatus forwardedGainRange(const ControllerForwarding& f, Float64* outMin, Float64* outMax);
  bool findUnitChannelForSoftwareInput(UInt32 softwareChannel, AudioObjectID* outUnitID, UInt32* outUnitChannel);
  CFStringRef copyRoutedChannelName(bool input, UInt32 softwareChannel);
  UInt32 latencyFrames(bool input);
  UInt32 safetyOffsetFrames(bool input);
  UInt32 talkbackDestinationCount();
  std::atomic<bool> inputStreamActive_{true};
  std::atomic<bool> outputStreamActive_{true};
  Quorinth2SystemCustomState customState_;

  static void PowerCallback(void* refcon, io_service_t service, std::uint32_t messageType, void* argument);
  void relay(AudioObjectID objectID, const AudioObjectPropertyAddress& address);
  // Takes the unit out of the unit map, the routing and the IO cycle.
  void eraseUnit(ZelnarAudioDevice* unit);
  // The unit has left every list and table and goes: answers whether the
  // caller deletes it now (outside the HAL lock), or the last call still
  // in it does. It leaves the owner's tables first, and the unit IDs it
  // held that no other unit holds are given back.
  bool retireUnit(ZelnarAudioDevice* unit);
  void forgetUnit(ZelnarAudioDevice* unit);
  // Whether a unit other than `except` that the system knows has the
  // object ID (the one it was registered with, or the one it took over).
  bool unitObjectIDHeld(AudioObjectID id, const ZelnarAudioDevice* except);
  // The same for a unit that `leaving` lets go (see LeavingUnits).
  void retireUnit(ZelnarAudioDevice* unit, LeavingUnits* leaving);
  // At the system's end: the units it made whose service ended (an
  // unplugged unit kept for its return, a placeholder for a stored unit)
  // are held by the system's lists alone and go with it. A unit still
  // plugged in stays with its service.
  // At the end: no packet reaches a unit this system made any more, and
  // every such unit is let go of.
  void endUnitsIO();
  void letGoOfUnits();
  // removeDevice's work; the caller holds the IO lock and the HAL lock.
  // Whether the unit was on its way in (in the pending list).
  bool removeDeviceLocked(ZelnarAudioDevice* unit);
  bool allDisconnected();
  static UInt32 rateIndexForRate(Float64 rate);
  CFArrayRef copyStoredUnits();
  // Every live unit leaves the lists and its service is matched again, as
  // at a start with the stored settings read: the units take their stored
  // places, and the stored units that are not there their placeholders.
  // Runs on the multi-unit queue.
  void placeUnitsAsStored();
  // Whether a start with the stored settings would have placed the live
  // units as the stored chain (of more than one unit) that one of them is
  // in. Under the HAL lock.
  bool storedChainNamesLiveUnits();

  ZelnarDeviceOwner* owner_;
  std::vector<ZelnarAudioDevice*> unitList_;
  // The control applications' processes that read meters: a unit that
  // arrives later learns of them too.
  std::vector<pid_t> controlClients_;
  std::vector<ZelnarAudioDevice*> pending_;
  std::map<AudioObjectID, ZelnarAudioDevice*> unitMap_;
  // The calls in units, for units that leave while a call is in them.
  std::shared_ptr<Quorinth2UnitLifetimes> lifetimes_ = std::make_shared<Quorinth2UnitLifetimes>();
  // The units this system built for unit services and has not let go.
  std::unordered_set<ZelnarAudioDevice*> built_;
  // The placeholders it made for stored units and has not let go.
  std::unordered_set<ZelnarAudioDevice*> placeholders_;
  // Lock order: the IO lock before the HAL lock, the HAL lock before the
  // store lock; the rate lock and the countdown lock are taken alone. The
  // IO lock is never taken while the HAL lock is held: the IO cycle, IO
  // start and stop, and the removal of units take the IO lock first.
  std::mutex ioLock_;
  std::mutex rateLock_;
  std::recursive_mutex halLock_;
  std::recursive_mutex storeLock_;
  // One snapshot recall at a time, and a snapshot taken never in the middle
  // of one: a recall lets go of the HAL lock while a unit's outputs settle.
  // Taken before the HAL lock, never while it is held.
  std::mutex snapshotLock_;
  std::atomic<bool> multiUnit_{false};
  std::atomic<bool> storeAfterReset_{false};
  std::atomic<bool> resetInProgress_{false};
  // A reset's end (resetInProgress_ cleared under resetMutex_) is
  // signalled: a unit waiting to be added goes on as soon as it happens.
  std::mutex resetMutex_;
  dispatch::ConditionVariable resetEnded_;
  // Waits until no reset is in progress.
  void waitForResetToEnd();
  // A unit on its way in left while a reset was under way: the reset looks
  // at the end whether the system shows again. Guarded by resetMutex_.
  bool showOwedAfterReset_ = false;
  // Ends a reset; returns whether that look is owed.
  bool endReset();
  std::atomic<bool> shown_{false};
  std::atomic<bool> routingReset_{false};
  std::atomic<bool> snapshotDirty_{false};
  std::atomic<bool> chainSettingsInForce_{false};
  std::atomic<std::uint64_t> chainSettingsTaken_{0};
  std::atomic<bool> chainSettingsFromAway_{false};
  // Every unit of the chain was away and let go of: their records are in
  // the stored file only, and a store with no unit listed keeps them.
  std::atomic<bool> chainStoredAway_{false};
  // Units placed (also while others were still on their way in): each
  // takes its record once the chain is laid out (_configureAllRoles), which
  // may store first (the routing laid out anew after a reset). Until then it
  // holds only what it was built with, and a store keeps its stored record
  // (with the chain's settings as they are now) instead; one that leaves
  // meanwhile is kept with that record. Under the HAL lock.
  std::vector<ZelnarAudioDevice*> awaitingRecords_;
  bool awaitsRecord(ZelnarAudioDevice* unit) const {
    return std::find(awaitingRecords_.begin(), awaitingRecords_.end(), unit) != awaitingRecords_.end();
  }
  // Sets of a unit's main output mode waiting for the unit to switch its
  // outputs over: while one waits, the chain stays listed even with every
  // unit away, so the mode taken reads back on the unit it was set on.
  // Under halLock_.
  int modeSetsWaiting_ = 0;
  // Unit services being matched whose units are not built yet (the stored
  // chain's placeholders may be placed first, each waiting for a reset
  // under way): those units are on their way in, and the units listed stay
  // while they come, away or not. Under halLock_.
  int matchesUnderWay_ = 0;
  // UIDs of units a client forgot that are still listed (copies, owned):
  // no store writes their records. Under storeLock_.
  std::vector<CFStringRef> forgottenUIDs_;
  // UIDs of units a client forgot whose jobs have not run yet (copies,
  // owned). Under halLock_.
  std::vector<CFStringRef> owedForgets_;
  // UIDs of units not listed whose places wait for them (copies, owned):
  // units there but hidden (power switch off, a firmware update) that left
  // the lists in a reset, and the stored units whose placeholders are being
  // made. Until a unit with the UID is placed, or a client forgets it, a
  // store keeps its stored record. Under halLock_.
  std::vector<CFStringRef> returningUIDs_;
  // Routing, names, talkback, IO and sync.
  ZelnarIORoutingManager routingManager_{5};
  ZelnarAudioProcessingInfoManager processingInfo_{2};
  std::atomic<UInt32> softwareInputCount_{0};
  std::atomic<UInt32> softwareOutputCount_{0};
  Quorinth2PlaybackLabels playbackLabels_;
  Quorinth2TalkbackState talkback_;
  Quorinth2IOUnitView ioUnits_;
  Quorinth2MultiUnitSync sync_;
  std::atomic<UInt32> ioSeed_{0};
  std::atomic<bool> rateSet_{false};
  bool rateNoticePending_ = false;
  void _publishIOUnits();
  void _forgetIOUnit(ZelnarAudioDevice* unit);
  // One direction of an IO cycle on the IO thread.
  void _copyCycle(bool recording, UInt32 frames, Float64 sampleTime, void* hostBuffer);
  // Each direction's copy plan, kept from cycle to cycle under the IO lock
  // (playback, recording).
  std::unique_ptr<zelnar_io::CyclePlan> cyclePlans_[2];
  bool autoLaunch_ = false;
  // Changed under the IO lock; read without it where the HAL lock is held
  // (the IO lock never comes inside the HAL lock).
  std::atomic<UInt32> ioClientCount_{0};
  // Changed under the HAL lock, with the units' rates; read without it by
  // the IO start, the sync measurement and the host's property calls.
  std::atomic<Float64> nominalRate_{44100.0};
  io_connect_t rootPowerPort_ = 0;
  IONotificationPortRef powerNotifyPort_ = nullptr;
  io_object_t powerNotifier_ = 0;
  CFRunLoopSourceRef powerRunLoopSource_ = nullptr;
  dispatch_queue_t storageQueue_ = nullptr;
  Quorinth2StorageControls storageControls_;
  DAWMixersController dawMixers_;
  dispatch_queue_t multiUnitQueue_ = nullptr;
};
