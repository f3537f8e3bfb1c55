#pragma once
// One interface unit attached over Thunderbolt, or a placeholder for a
// stored unit that is offline. It owns the unit's command set, its clock
// source list, its two module slots with their channel objects, and it
// goes from probe through activation and configuration to a built unit
// that the audio system places in its unit list.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kesto2DeviceChannel.h"
#include "Kesto2TClockSourceManager.h"
#include "Kesto2TCommand.h"
#include "Kesto2TFirmwareUpdate.h"
#include "Kesto2TUnitMetering.h"
#include "dispatch/Locks.h"
#include "Kesto2TMixerMatrix.h"
#include "ZelnarIORoutingManager.h"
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
  _IOModuleType moduleType(_IOModuleIndex slot) const { return slot < 2 ? moduleTypes_[slot].load() : kIOModuleTypeUnknown; }
  UInt32 optionCardType() const { return optionCardType_; }
  // The channel lists as they are now (the unit keeps owning the channels;
  // a caller that keeps the pointers past a module change holds StateLock).
  std::vector<Kesto2DeviceChannel*> inputChannels() const;
  std::vector<Kesto2DeviceChannel*> outputChannels() const;

  // The unit's slots, channel objects and mixers change only under this
  // guard, and whoever reads them holds it: packets that rebuild a slot or
  // the mixers arrive on the main loop, the removal of an offline unit runs
  // on the multi-unit queue, while clients read channel and mixer
  // properties on their own threads. In an audio system the guard is the
  // system's HAL lock, which the system already holds when it calls into a
  // unit and which a unit's reader may need again (names, routing): one
  // lock for every unit, so that units calling each other through the
  // system never take two in opposite orders. A unit outside a system (a
  // test's) uses a lock of its own. Recursive: a reader may call back into
  // the unit.
  class StateLock {
   public:
    explicit StateLock(const Kesto2TAudioDevice* unit);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

   private:
    std::recursive_mutex* lock_ = nullptr;
  };
  UInt32 numberOfPrecedingChannelsMatchingDirectionAndType(const Kesto2DeviceChannel* channel) const;
  UInt32 numberOfPrecedingDigitalChannelsMatchingDirection(const Kesto2DeviceChannel* channel) const;

  // --- Life cycle ----------------------------------------------------------
  bool probe(bool* outInNormalMode, void* plugIn) override;
  void activate() override;
  void deactivate() override;
  void startConfigurationProcess() override;
  void requestUnitConfigurationInfo();
  bool configurationFullyIdentified() const;
  // False (nothing built) for a unit whose service has ended.
  bool constructConfiguration();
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
  // Its service ended, the end's notice handled or not yet (the registry
  // tells first).
  bool serviceGone();
  // Placed, but its first full report has not ended: hidden until it does,
  // when it shows itself (not hidden by its power switch or an update).
  bool takingFirstReport() const { return configurationBuilt_ && !settingsReported_ && !firmwareUpdateMode_; }
  // Found in its bootloader when it arrived (an update that was cut short):
  // it reads no configuration and holds none of its settings until it
  // comes back running its firmware. It is the same unit all the while:
  // its stored record is what it keeps (see keepStoredSettings).
  bool arrivedInBootloader() const {
    const UInt32 status = probeStatus_;
    return status != 0 && status != kBootloaderStatusRunningApplication;
  }
  bool isSlot0Reported() const { return slot0Reported_; }
  UInt32 getKextVersion() const { return kextVersion_; }

  // --- Meter task (Kesto2TAudioDeviceMetering.cpp) --------------------------
  // Starting is refused until the configuration is built; stopping waits
  // until the task has left its loop.
  bool _startMeterUpdate(bool start);
  bool isMeterTaskRunning() const;
  // Sets the record layout from the channel lists (after slot 1 is added).
  void SetupMeterDescription();
  OSStatus addDeviceClient(const AudioServerPlugInClientInfo* clientInfo) override;
  OSStatus removeDeviceClient(const AudioServerPlugInClientInfo* clientInfo) override;
  // Process ID 0 deletes every client's queue.
  void deleteMeteringQueues(pid_t pid);
  static void MarkMeterDataConsumed(_ZelnarMeterData* record);
  void DrainMeterPool();
  // The meter property: the front record of the client's queue in a new
  // envelope, marked consumed and left in the queue; 'what' without one.
  OSStatus copyMeterDataForClient(pid_t pid, CFPropertyListRef* outEnvelope);
  size_t meterRecordCount(pid_t pid) const;

  // --- Firmware update and version check (Kesto2TAudioDeviceFirmware.cpp) ---
  // The firmware-update property: a status read at element 2, 3, 4, 8 or
  // 10 (part + 1), and a write (element 0 begins or ends the update; a part
  // element carries the part's data).
  OSStatus _getFirmwareUpdateStatus(UInt32 element, UInt32* outStatus) const;
  OSStatus _setFirmwareUpdate(UInt32 element, CFPropertyListRef envelope);
  bool _updateFirmware(UInt32 type, const UInt8* bytes, UInt32 length);
  UInt32 firmwareUpdateStatus() const { return firmware_.status; }
  UInt32 firmwareUpdatePart() const { return firmware_.currentPart; }
  // Reports of the unit, from the packet decoder.
  void _firmwareUpdateCompleteReported(UInt8 result);
  void _versionInfoReported(UInt32 index, const UInt8* data, UInt32 length);
  void _uidReported(UInt32 index, UInt64 uid);
  // Asks the unit for its versions and identifier (after its power switch
  // changed) or for a slot's module versions and identifier.
  void requestUnitVersions();
  void requestModuleVersions(UInt32 slot);
  // Versions by firmware index (11 and 12: {0, 0, module type}); UIDs by
  // the index they are reported under.
  _ZelnarVersionInfo versionInfo(UInt32 index) const;
  UInt64 reportedUID(UInt32 index) const;
  virtual bool firmwareMatchesInstalledSoftware() const;
  bool doesOptionCardMatchExpectedVersion() const;
  bool doesIOModuleMatchExpectedVersion(UInt32 slot) const;
  // Packed versions of the catalogue (major | minor << 8 | build << 16).
  UInt32 _versionMainInUpdatePlistFile(UInt32 part, bool* found) const;
  UInt32 _versionOptionInUpdatePlistFile(UInt32 part, bool* found) const;
  UInt32 _versionIOModuleInUpdatePlistFile(bool* found, UInt32 moduleType) const;
  // The catalogue, read anew on every call; created for the caller.
  CFDictionaryRef _dictFromUpdatePlistFile() const;
  static UInt32 _versionDictToVersionInfo(CFDictionaryRef version);
  // The unit's version description; created for the caller.
  CFDictionaryRef _versionInfo() override;
  // The version-information property's value: XML of [description].
  CFDataRef copyVersionInfoData();
  virtual CFDictionaryRef unitSpecificVersionInfo();
  CFDictionaryRef createIOModuleVersionInfo(UInt32 slot) const;

  // --- Settings of the stored dictionary (Kesto2TAudioDeviceStore.cpp) -------
  // What is stored for the unit: while it is away, the dictionary it keeps
  // (below), every key as it was; otherwise its settings as they are.
  CFDictionaryRef storeCreate() override;
  // The unit's settings as it holds them now, in the stored form.
  CFDictionaryRef createSettingsDictionary();
  void recall(CFDictionaryRef settings, _eChangeContext context) override;
  // Whether a client changed a setting of the unit since its record was
  // last stored: what it holds is then newer than its record.
  bool holdsUnstoredChanges() const { return unstoredChanges_; }
  // A read of all its settings is not answered in full yet: what it holds
  // of them is what it was built with, not its own.
  bool reportOwed() const { return reportOwed_; }
  // A snapshot recalled while the unit was still reporting waits to be
  // given to it in full (see applySettings).
  bool holdsOwedSnapshot() const;
  // The record storeCreate made was written to the store. Only a store
  // says so: a snapshot made of the same record stores nothing.
  void recordStored() { unstoredChanges_ = false; }
  // The one end of every change answered 0 that touches the unit's record,
  // there or away: a client's set of one of its settings, its part of a
  // snapshot recall (kept, while it is away, as owed to it), the chain's
  // own settings its record carries. The record is marked older than what
  // the unit holds, and the write-behind's countdown starts.
  void settingTaken();
  // A unit that is away (a placeholder for a stored unit, or a unit whose
  // service ended) is shown and stored with the settings it was stored
  // with until it comes back, as a new unit that recalls them. A
  // placeholder takes its stored dictionary: it shows its settings (the
  // chain's own settings, which the dictionary also holds, stay the
  // system's) and keeps the dictionary for every store. A unit that leaves
  // keeps what it holds as it leaves (keepCurrentSettings, under StateLock,
  // after which its packets and clients' sets change nothing). Recalls and
  // clients' changes leave such a unit as it is; a snapshot recalled
  // meanwhile is kept for it (keepSnapshot). Its record carries the chain's
  // settings as they are. A unit that arrived in its bootloader keeps its
  // stored dictionary in the same way (none of it reaches the unit, which
  // holds no configuration to take it), also when it leaves again.
  void keepStoredSettings(CFDictionaryRef stored);
  void keepCurrentSettings();
  // Shows the dictionary it keeps (a unit away that arrived in its
  // bootloader, which took it without showing it).
  void showKeptSettings();
  // A snapshot recalled while the unit is away: its entry (with the unit's
  // own Device UID) becomes the kept record, marked as owed to the unit,
  // which takes all of it when it is there again.
  void keepSnapshot(CFDictionaryRef entry);
  // The chain's own settings (talkback, remote, playback names) from a
  // unit's record or snapshot entry, taken by the system; from the record
  // of a master that is away they are not in force (a unit there gives
  // them when it comes).
  static void recallChainSettings(Quorinth2AudioSystem* system, CFDictionaryRef settings, bool inForce = true);
  // The chain's own settings as the system holds them now, into a record.
  static void storeChainSettings(CFMutableDictionaryRef record, Quorinth2AudioSystem* system);
  // The stored record kept for the unit while it has not reported (or not
  // taken its record) carries the unit's own mark when the unit holds what
  // the record lacks (talkback's dim, changes it never received): back
  // after a start, it is given its record in full, as a unit stored with
  // its own settings would be.
  void markKeptRecord(CFMutableDictionaryRef record);
  // A snapshot's entry made the record of a unit that is away and let go
  // of: with the unit's own Device UID, and marked as owed to the unit,
  // which takes all of it when it is there again.
  static CFDictionaryRef createOwedSnapshotRecord(CFDictionaryRef entry, CFTypeRef deviceUID);
  // The unit took the place of its placeholder, which showed the stored
  // settings: clients hear of every setting that may read differently now.
  void announceSettings();
  // Its system goes: no packet of the unit is handed to it from now on
  // (one under way finishes first), and its timers and configuration
  // requests stop.
  void endIO();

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
  bool isHPChannel(UInt32 channel) override;
  CFStringRef configAppBundleID() override;
  CFStringRef firmwareUpdaterBundleID() override;
  CFStringRef createModelName() override;
  CFStringRef routingModelUID() override;
  // The main output mode (0-7); 8 stands for a mode the unit does not know.
  UInt32 getMainOutMode() override {
    const UInt32 mode = mainOutMode_;
    return mode > 7 ? 8 : mode;
  }
  void setMainOutMode(UInt32 mode, _eChangeContext context) { _setMainOutputMode(mode, context); }
  // How many main output modes the unit offers (its list holds 0 to one
  // less): as many as its analog outputs carry; "Line" alone after the
  // master of a chain.
  UInt32 mainOutputModeCount();

  bool startHardware(UInt32 value) override { return command_.startHardware(value); }
  bool stopHardware() override { return command_.stopHardware(); }
  bool setSampleRate(UInt32 rateIndex, bool force) override;
  io_registry_entry_t getThunderboltSwitchObject() override;
  ZelnarTBTCommand* getCommand() override { return &command_; }
  Kesto2TCommand& command() { return command_; }

  OSStatus packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) override;

  // --- Custom properties (Kesto2TAudioDeviceProperties.cpp) ------------------
  static bool isChannelBasedProperty(AudioObjectPropertySelector selector);
  static bool isMixerProperty(AudioObjectPropertySelector selector);
  Boolean _customPropertyHasProperty(AudioObjectID objectID, pid_t clientPID,
                                     const AudioObjectPropertyAddress* address) override;
  OSStatus _customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                          void* outData) override;
  OSStatus _customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, const void* data) override;
  // Whether the slot's S/PDIF replace choice covers the input channel.
  bool inputIsSPDIFReplaced(const Kesto2DeviceChannel* channel) const;
  bool isFirstOpticalInputOfSlot(const Kesto2DeviceChannel* channel) const;
  // The name of an output source ID for the routing menus; created for the
  // caller; null (with *outStatus 0) when there is none.
  CFStringRef createOutputSourceName(UInt32 source, OSStatus* outStatus);

  // --- Reports of the unit (Kesto2TAudioDeviceDecoder.cpp) ---------------------
  // The functional test's counters, flags and temperature reading.
  struct FunctionalTestState {
    UInt8 counters[4] = {0, 0, 0, 0};
    bool flags[13] = {};
    UInt32 temperature = 0;
    bool temperatureValid = false;
    UInt32 mode = 0;
  };
  const FunctionalTestState& functionalTest() const { return functionalTest_; }
  // Converter delays by side (0 output, 1 input) and rate index.
  UInt8 converterDelay(bool input, UInt32 rateIndex) const {
    return rateIndex < 6 ? converterDelays_[input ? 1 : 0][rateIndex].load() : UInt8{0};
  }
  // The converter delay the unit reported for a side at a rate index, and
  // the largest delay of the system told to the unit (one byte).
  UInt8 getUnitConverterDelay(bool input, UInt32 rateIndex) const { return converterDelay(input, rateIndex); }
  bool setMaxDelayInSystem(bool input, UInt32 rateIndex, UInt32 delay) {
    return command_.setMaxDelayInSystem(input, rateIndex, static_cast<UInt8>(delay > 255 ? 255 : delay));
  }
  // The unit left (message type 5): meters stop and the slots are torn down.
  bool decodeUnitGone(const _Quorinth2DriverCommandPacket* packet);
  // The reports the settings do not cover: rate, routing reset, functional
  // test and converter delays.
  void decodeUnitReport(const _Quorinth2DriverCommandPacket* packet);

  OSStatus _deviceGetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                  void* outData) override;
  OSStatus _deviceSetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                  const void* data) override;
  void _initializeZelnarTBTAudioDevice() override;

  // --- Hardware mixers ------------------------------------------------------
  // The unit's five mixers; null until the configuration is built.
  Kesto2TMixerMatrix* mixers() const { return mixers_.get(); }
  UInt32 getSoftwareReturnIDForMixer(UInt32 mixer) override;

  // --- Monitor outputs and main output mode ---------------------------------
  // Monitor outputs: 1 the main (speaker) output, 0 the headphone output.
  // Setters answer false for any other output and for a value out of range
  // (nothing is stored or sent then).
  static constexpr UInt32 kMonitorHeadphone = 0;
  static constexpr UInt32 kMonitorMain = 1;
  static constexpr UInt32 kMaximumAttenuation = 64;  // fully attenuated
  bool _setOutputAttenuation(UInt32 output, UInt32 value, int client, _eChangeContext context);
  bool _setOutputMute(UInt32 output, bool on, int client, _eChangeContext context);
  bool _setOutputDim(UInt32 output, bool on, int client, _eChangeContext context);
  bool _setOutputSumToMono(UInt32 output, bool on, int client, _eChangeContext context);
  // Muted: the mute flag on or the attenuation at 64. False for another
  // output.
  bool _getOutputMuteState(UInt32 output, bool* outMuted) const;
  void dimForTalkback(bool on) override;
  // A master put back while talkback is on: its user's main dim is the one
  // kept while it was away (the unit's own reports that dim as talkback
  // left it), and talkback dims it.
  void dimForTalkbackOnReturn(bool keptMainDim);
  // Talkback ended while this master is away: it shows the user's own main
  // dim again, and the unit, which still holds talkback's dim, is owed its
  // record when it is back. Nothing when talkback did not dim it; true when
  // it did (a unit away tells no client itself: the system tells them).
  bool endTalkbackDimWhileAway();
  bool _setKeyboardVolumeControl(UInt32 output, _eChangeContext context);
  OSStatus getCoreAudioVolumeDecibel(Float32* outDecibels) override;
  OSStatus getCoreAudioMute(UInt32* outMute) override;
  OSStatus setCoreAudioVolumeDecibel(Float32 decibels) override;
  OSStatus setCoreAudioMute(UInt32 mute) override;
  // Modes 0-7 (Line, Speaker, 2 and 3 Speaker Sets, 5.1, 7.1, 9.1, 11.1).
  bool _setMainOutputMode(UInt32 mode, _eChangeContext context);
  // Waits (with no lock held) for the unit to switch its outputs to a new
  // main output mode, then tells the clients of the routing.
  void settleMainOutputMode();
  // Speaker sets 1, 2 or 4.
  bool _setActiveSpeakerSet(UInt32 set, int client, _eChangeContext context);
  UInt32 getOutputAttenuation(UInt32 output) const { return output < 2 ? attenuation_[output].load() : 0; }
  bool getOutputMute(UInt32 output) const { return output < 2 && mute_[output]; }
  bool getOutputDim(UInt32 output) const { return output < 2 && dim_[output]; }
  bool getOutputSumToMono(UInt32 output) const { return output < 2 && sumToMono_[output]; }
  bool isDimmedForTalkback() const { return dimmedForTalkback_; }
  // The mutes a snapshot recall holds on the outputs while they settle
  // taken off before a stop: the unit gets its kept mutes (it would keep
  // the recall's, and report them at the next start as the user's).
  // True when they did not reach the unit: its state is then owed to it.
  bool liftRecallMutes();
  UInt32 getKeyboardVolumeOutput() const { return keyboardVolumeOutput_; }
  UInt32 getActiveSpeakerSet() const { return activeSpeakerSet_; }

  // --- Output routing -------------------------------------------------------
  // Destinations: 1 Main, 2 Aux, 3 HP1, 4 HP2, 5 MainAlt, 16 + k hardware
  // output pair k. Source IDs: kind in bits 28-31 (0 playback pair, 1
  // mixer, 2 hardware input pair, 4 follow main), number in the low bits.
  static constexpr UInt32 kRouteMain = 1;
  static constexpr UInt32 kRouteAux = 2;
  static constexpr UInt32 kRouteHP1 = 3;
  static constexpr UInt32 kRouteHP2 = 4;
  static constexpr UInt32 kRouteMainAlt = 5;
  static constexpr UInt32 kRouteFirstPair = 16;
  static constexpr UInt32 kOutputSourceFollowMain = 0x40000000;
  // "Main", "HP1", "HWOut1_2" ... for the log.
  static std::string nameForDest(UInt32 destination);
  bool _setOutputSourceID(UInt32 destination, UInt32 source, int client, _eChangeContext context, bool fromClient);
  bool setMainUsesAlternateRouteSource(UInt32 output, bool on, int client, _eChangeContext context);
  bool setHeadphoneFollowMain(bool on, int client, _eChangeContext context);
  // Routes pair k to source first + k and HP1 to first; answers the source
  // that follows this unit's last pair.
  UInt32 resetOutputRouting(UInt32 first);
  void _resetRouting(bool inputs, int client, bool fromHardware) override;
  void setInputRouting(UInt32 sourcePair, UInt32 destinationPair, int client, bool notify, bool force);
  void setOutputRouting(outputRouteSource source, UInt32 pair, int client, bool noSend, bool force);
  void setOutputRoutingForReset(outputRouteSource source, UInt32 pair) { setOutputRouting(source, pair, 0, false, false); }
  bool _findRoutingSourceGivenDestination(bool input, UInt32 channel, UInt32* outSource);
  UInt32 getModelSpecificInputRouteSourcePairForIndex(UInt32 index) const { return index / 2; }
  // The routing source of a unit output channel (0-based, either of its
  // pair): {mixer x 2, 1} for a master fader, {channel, 2} for a hardware
  // input, else {playback channel, 0}.
  static outputRouteSource getOutputRoutingSourceForIndex(UInt32 index);
  void notifyOutputSourceNamesChanged();
  void _notifyMonitorRoutingChannels();
  void notifyAllInserts();
  UInt32 getMainSource() const { return mainSource_; }
  UInt32 getAlternateMainSource() const { return alternateMainSource_; }
  UInt32 getHeadphoneSource() const { return headphoneSource_; }
  bool mainUsesAlternateSource() const { return mainUsesAlternate_; }
  bool headphoneFollowsMain() const { return headphoneFollowsMain_; }
  UInt32 outputPairCount() const;
  // The sources a client is offered for output destination E ('AErI'): 0,
  // or the status that destination answers when it has no list.
  OSStatus offeredOutputSources(UInt32 destination, std::vector<UInt32>* out);
  // The source of hardware pair k; 0 beyond the pairs.
  UInt32 getOutputSourceID(UInt32 pair) const;

  // --- S/PDIF, optical, labels ------------------------------------------------
  bool _setSPDIFReplaces(UInt32 slot, UInt32 choice, _eChangeContext context);
  bool _setSPDIFMirrors(UInt32 slot, UInt32 choice, _eChangeContext context);
  bool setIOBoardSPDIFReplacesLabel(UInt32 slot, CFStringRef label, _eChangeContext context);
  bool _setOpticalFormat(UInt32 slot, UInt32 format, int client, _eChangeContext context);
  // Insert 1-8; 'what' for another insert.
  OSStatus _setInsertLabel(CFStringRef text, UInt32 insert, _eChangeContext context);
  // What the unit is sent of an insert label: the text trimmed of white
  // space, at most 23 bytes of UTF-8, cut between characters.
  static std::string insertLabelPacketText(CFStringRef text);
  // The label of insert id + 1, or "Insert %d"; created for the caller.
  CFStringRef createInsertLabel(UInt32 id) const;
  void clearCustomLabels() override;
  bool setCustomPlaybackLabel(UInt32 index, CFStringRef label, _eChangeContext context) override;
  UInt32 getSPDIFReplaces(UInt32 slot) const { return slot < 2 ? spdifReplaces_[slot].load() : 0; }
  UInt32 getSPDIFMirrors(UInt32 slot) const { return slot < 2 ? spdifMirrors_[slot].load() : 0; }
  UInt32 getOpticalFormat(UInt32 slot) const { return slot < 2 ? opticalFormat_[slot].load() : 0; }
  // Not retained for the caller; null beyond the slots or inserts.
  CFStringRef getSPDIFReplacesLabel(UInt32 slot) const { return slot < 2 ? spdifReplaceLabels_[slot] : nullptr; }
  CFStringRef getInsertLabel(UInt32 insert) const { return insert >= 1 && insert <= 8 ? insertLabels_[insert - 1] : nullptr; }

  // --- Clock, meter holds, gain -------------------------------------------------
  bool _setClockSource(const _MarivaneIO2DeviceClockSource& source, int client, _eChangeContext context);
  bool clockIsLocked() override;
  void _setExternalClockLock(bool locked);
  bool isExternalClockLocked() const { return externalClockLocked_; }
  bool gateMetering();
  void resetClockSettleCountdown();
  bool _setMeterPeakHold(_CommonMeterHold mode, _eChangeContext context);
  bool _setMeterOverHold(_CommonMeterHold mode, _eChangeContext context);
  bool setMeterPeakHold(_CommonMeterHold mode, int client, bool toSystem) override;
  bool setMeterOverHold(_CommonMeterHold mode, int client, bool toSystem) override;
  // A client's hold mode for the whole chain, given to this unit by the
  // system: a change of its record like a client's set of its own.
  void meterHoldTaken(bool peak, _CommonMeterHold mode);
  void _setClearMeters(int client, bool fromHardware);
  OSStatus setMicGainForInput(int input, UInt32 gain, _eGainChangeSource source);
  OSStatus setInstrumentGainForInput(int input, UInt32 gain, _eGainChangeSource source);
  OSStatus setCurrentGainForInput(int input, UInt32 gain, _eGainChangeSource source);
  void setGrouping(bool on, int input, _eChangeContext context);
  bool inputCanBeGrouped(int input) const;
  _MarivaneIO2Group currentGroup(int input) const;
  static constexpr int kClockSettleCount = 30;

  // How long activation and wake wait for the unit's microcontroller.
  static constexpr std::uint64_t kBootloaderWaitLimitNanos = 5'000'000'000ull;
  static constexpr std::uint64_t kBootloaderPollNanos = 100'000'000ull;

 protected:
  // Hands a stereo route of a unit output pair (1-based first channel) to
  // the routing of the audio system.
  virtual bool routeHardwareOutputStereo(UInt32 destinationChannel, const _ZelnarRoutingInfo& source);

 private:
  struct ConfigLoop {
    std::mutex mutex;
    bool stop = false;
    // Woken by a stop and by slot 0's report: the loop's pauses end early.
    dispatch::ConditionVariable changed;
  };

  void commonInit();
  void sortChannelsAndIndex();
  // One meter hold in a change context: stored and told to the host when it
  // changes, sent for an application or a snapshot, then the dirty rule.
  bool _setMeterHold(_CommonMeterHold* held, _CommonMeterHold mode, _eChangeContext context, MeterHoldSender send,
                     FourCharCode selector);
  // Dim or sum-to-mono of a monitor output (`flags` is dim_ or
  // sumToMono_): stored, sent unless the unit reported it, and told.
  using OutputFlagSender = bool (Kesto2TCommand::*)(UInt32, bool);
  bool _setOutputFlag(std::atomic<bool> (&flags)[2], UInt32 output, bool on, _eChangeContext context, OutputFlagSender send,
                      FourCharCode selector);
  bool waitForBootloaderStatus(UInt32* outStatus, const char* what);
  void unmapRegions();
  void stopConfigurationLoop();
  void wakeConfigurationLoop();
  static Quorinth2AudioSystem* system();

  Kesto2TCommand command_;
  Kesto2TClockSourceManager clockSources_;
  // Fields without a lock of their own are atomic: the main loop writes
  // them from the unit's packets, the clients' threads from settings, and
  // the metering and configuration queues and the clients' threads read
  // them.
  std::atomic<_IOModuleType> moduleTypes_[2]{kIOModuleTypeUnknown, kIOModuleTypeUnknown};
  std::atomic<UInt32> optionCardType_{255};  // written by the decoder, read by property getters
  // The type entries of the version list (firmware indexes 11 and 12): the
  // type a slot was given, 0 while it has none.
  std::atomic<UInt8> moduleTypeEntries_[2]{0, 0};
  // Owned; changed and read under StateLock (stateLock_ is its lock
  // outside an audio system).
  mutable std::recursive_mutex stateLock_;
  std::vector<std::unique_ptr<Kesto2DeviceChannel>> inputChannels_;
  std::vector<std::unique_ptr<Kesto2DeviceChannel>> outputChannels_;
  std::vector<UInt32> outputSourceIDs_;
  std::atomic<bool> slot0Reported_{false};
  std::atomic<bool> configurationBuilt_{false};
  std::atomic<bool> restartMetersOnModule_{false};
  std::atomic<bool> powerSwitchOn_{false};
  std::atomic<bool> addToPendingWhenBuilt_{false};
  // The unit's service has ended (set by setDisconnected; a placeholder
  // never had one): its packets change nothing any more.
  std::atomic<bool> serviceEnded_{false};
  std::atomic<bool> active_{false};
  // In firmware-update mode: found in its bootloader at activation, or an
  // update runs (begun, not ended); set on a client's thread.
  std::atomic<bool> firmwareUpdateMode_{false};
  std::atomic<UInt32> probeStatus_{0};
  std::atomic<UInt32> currentAIM_{0};
  std::atomic<UInt32> kextVersion_{0};
  std::atomic<UInt32> mainOutMode_{1};
  // The dictionary a unit that is away keeps (keepStoredSettings); owned,
  // under StateLock.
  CFDictionaryRef keptSettings_ = nullptr;
  // A client's change was taken but never reached the unit (it was gone
  // before the plug-in heard): its stored dictionary says so, and the unit,
  // back, is given that dictionary in full once (unsentChangesTaken_), by
  // the first recall after it reported all its settings (settingsReported_),
  // which would otherwise overwrite what it is given.
  std::atomic<bool> changesNotSent_{false};
  std::atomic<bool> unsentChangesTaken_{false};
  // A dictionary owed to the unit in full (changes it never received, or
  // a snapshot recalled while it was away), recalled before the unit
  // reported its own state: it is stored as the unit's record until the
  // unit has taken it, so that a store meanwhile does not put the unit's
  // own state over it.
  CFDictionaryRef owedRecord_ = nullptr;
  // The owed record is being given: it was shown before the unit reported
  // (see showRecordUntilReported), so a value that looks unchanged may still
  // be one the unit lacks; every value it gives is sent.
  std::atomic<bool> sendUnchanged_{false};
  std::atomic<bool> settingsReported_{false};
  // A read of all its settings was sent to the unit and not yet answered
  // in full: a client's set is refused meanwhile.
  std::atomic<bool> reportOwed_{false};
  // An answer to that read that brings a setting the unit holds (a monitor
  // output's level or flags, an insert label, a mixer's value) has arrived.
  std::atomic<bool> reportBegun_{false};
  // The unit's routing came from its record before it reported its own
  // state: its report of the main output mode it holds then is no change
  // of mode and lays out no routing over the record's.
  std::atomic<bool> routingRecalled_{false};
  // Applies a stored dictionary; `away`: to a unit that is away, which
  // takes its own settings from it and none of the chain's;
  // `owedSnapshot`: everything a snapshot sets, to a unit that was away
  // when the snapshot was recalled.
  void applySettings(CFDictionaryRef settings, _eChangeContext context, bool away, bool owedSnapshot = false);
  // Shows what the record holds of the settings the unit reports itself,
  // as if the unit had reported them: nothing of it is sent.
  void showRecordUntilReported(CFDictionaryRef settings);
  // This unit took the snapshot its record owed it.
  std::atomic<bool> owedSnapshotTaken_{false};
  std::atomic<bool> unstoredChanges_{false};
  // The gate every client's setting passes, under StateLock: why it is
  // refused now (away, or owed its record), or 0.
  OSStatus settingRefused();
  // A change answered 0 that reached the unit's settings (a client's set,
  // its part of a snapshot recall): settingTaken() below, and, when its
  // packets did not reach the unit (undelivered since `undeliveredBefore`),
  // owed to the unit. Under StateLock.
  void settingTaken(std::uint32_t undeliveredBefore);
  mach_vm_address_t regions_[4] = {0, 0, 0, 0};
  mach_vm_size_t regionSizes_[4] = {0, 0, 0, 0};
  std::recursive_mutex deviceLock_;
  dispatch_queue_t configQueue_ = nullptr;
  // Set on the plug-in's queue, read from packets and removal: under its
  // own lock.
  std::mutex configLoopMutex_;
  std::shared_ptr<ConfigLoop> configLoop_;
  std::shared_ptr<ConfigLoop> configLoop();

  FunctionalTestState functionalTest_;
  // Written from the unit's reports on the main loop; read by the system's
  // latency on whichever thread asks.
  std::atomic<UInt8> converterDelays_[2][6] = {};

  // Names of the unit's channels as the system routes them, and the unit's
  // share of the device latency.
 public:
  CFStringRef createChannelName(bool input, UInt32 index) override;
  CFStringRef createStereoPlaybackStringForChannel(int channel) override;
  UInt32 _getUnitSpecificLatencyOffset(bool input, double sampleRate) override;
  // Registration records: the unit's own, and one per module slot that
  // holds a module (the option card gives none). The caller releases them.
  CFDictionaryRef createRegistrationInfo();
  CFArrayRef createSubBoardRegistrationArray();

 private:
  // The debug property: the BAR0 register words last read on request.
  static constexpr int kDebugRegisterCount = 33;
  std::mutex debugLock_;
  UInt32 debugRegisters_[kDebugRegisterCount] = {};
  CFDataRef copyDebugInfoData();

  // Meter task.
  void _updateMeters();
  bool hasMeterClients() const;
  // Rests while no client has a queue; false when the task was stopped.
  bool restUntilMeterClient();
  void fillMeterRecord(_ZelnarMeterData* record, const UInt16* words);
  Kesto2TMeteringState metering_;

  // Firmware update.
  struct PSoCRow {
    UInt8 array = 0;
    UInt16 row = 0;
    UInt8 checksum = 0;
    bool sizeMatches = false;
    std::vector<UInt8> data;
  };
  void _beginFirmwareUpdate();
  void _endFirmwareUpdate();
  bool _updatePSOCFirmware(const UInt8* bytes, UInt32 length);
  bool _updateResourceData(const UInt8* bytes, UInt32 length);
  bool _updateFPGAFirmware(const UInt8* bytes, UInt32 length);
  bool _updateLegacyIOBoardFPGA(UInt32 type, const UInt8* bytes, UInt32 length);
  bool _updateStreamedFirmware(UInt32 type, const UInt8* bytes, UInt32 length);
  bool _parsePSOCFirmwareRowData(const char* text, size_t count, PSoCRow* out);
  bool _validatePSOCFirmwareRow(UInt8 array, UInt16 row);
  bool _programPSOCFirmwareRow(UInt8 array, UInt16 row, const UInt8* data, UInt32 length);
  bool _verifyPSOCFirmwareRow(UInt8 array, UInt16 row, UInt8 expected);
  // One bootloader command and, when responseLength is not 0, its response.
  bool bootloaderExchange(UInt8 command, const UInt8* data, UInt32 length, UInt8* response, UInt32 responseLength);
  bool mainFirmwareMatches(bool detailedLog) const;
  Kesto2TFirmwareState firmware_;
  CFStringRef routingModelUID_ = nullptr;

  // Mixers, monitor outputs, routing, S/PDIF, optical and labels.
  std::unique_ptr<Kesto2TMixerMatrix> mixers_;  // replaced under StateLock
  // The settings below are atomic (see moduleTypes_).
  std::atomic<UInt32> attenuation_[2]{40, 20};  // by monitor output: headphone, main
  std::atomic<bool> mute_[2]{true, true};
  // A snapshot recall holds both outputs muted (see recall).
  std::atomic<bool> outputsHeldMuted_{false};
  std::atomic<bool> dim_[2]{false, false};
  std::atomic<bool> sumToMono_[2]{false, false};
  std::atomic<bool> dimmedForTalkback_{false};
  // Talkback's dim ended while a full report was owed: that report may have
  // been made while talkback dimmed the unit, and its main dim is talkback's
  // (until the report is complete).
  std::atomic<bool> talkbackDimInOwedReport_{false};
  std::atomic<UInt32> keyboardVolumeOutput_{kMonitorMain};
  std::atomic<UInt32> activeSpeakerSet_{1};
  std::atomic<UInt32> mainSource_{0};
  std::atomic<UInt32> alternateMainSource_{1};
  std::atomic<UInt32> headphoneSource_{0};
  std::atomic<bool> mainUsesAlternate_{false};
  std::atomic<bool> headphoneFollowsMain_{false};
  std::atomic<UInt32> opticalFormat_[2]{2, 2};
  std::atomic<UInt32> spdifMirrors_[2]{8, 8};
  std::atomic<UInt32> spdifReplaces_[2]{0, 0};
  CFStringRef spdifReplaceLabels_[2] = {nullptr, nullptr};  // owned
  CFStringRef insertLabels_[8] = {};                         // owned
  std::atomic<bool> externalClockLocked_{true};
  // Reset from a client's thread, stepped on the metering queue.
  mutable std::mutex settleMutex_;
  int settleCountdown_ = kClockSettleCount;

  void initUnitSettings();
  void releaseUnitSettings();
  // The routing end point of a source ID; false for an unknown kind.
  bool endpointForSource(UInt32 source, _ZelnarRoutingInfo* out);
  void routeHardwarePair(UInt32 pair, UInt32 source, const _ZelnarRoutingInfo& endpoint, bool* changed);
  UInt32 speakerSetPairs() const;
  void notifyMonitor(FourCharCode selector, UInt32 output, bool withBit22);
  void notifyGlobal(FourCharCode selector, UInt32 element);
  void notifyScoped(FourCharCode selector, AudioObjectPropertyScope scope, UInt32 element);
  void notifySPDIFReplaceInputs(UInt32 slot, UInt32 choice);
  // The unit's packets for its channels and mixers: true when one of them
  // took the packet (*outResult is its answer).
  bool handOnChannelOrMixerPacket(const _Quorinth2DriverCommandPacket* packet, OSStatus* outResult);
  // The unit's packets for its monitor, routing, S/PDIF, optical, label,
  // clock, meter-hold and gain settings, applied in context Hardware.
  void applySettingsPacket(const _Quorinth2DriverCommandPacket* packet);
};
