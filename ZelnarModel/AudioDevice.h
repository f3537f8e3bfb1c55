#pragma once
// The model of one audio-server device (in practice the audio system device
// through which all units are addressed) and of one unit of it. A unit
// addresses every property on its parent device's object, with its own
// number in the top byte of the element, and hands the system-wide settings
// on to its parent, so all units of a system share one set of those
// wrappers.
//
// Every wrapper, channel list and monitor control is made on its first read
// with the object it was read on as owner, and kept for that object's life.
// Everything here runs on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioDeviceMetering.h"
#include "AudioObject.h"
#include "CoreAudioMixPreFaderBool.h"
#include "CoreAudioSelectionProperties.h"
#include "CoreAudioStringProperty.h"
#include "CoreAudioTripletProperty.h"
#include "CoreAudioValueProperty.h"
#include "ZelnarMixerMuteControl.h"
#include "ZelnarModelTypes.h"
#include "Focusable.h"
#include "dispatch/dispatch.h"

class AudioSubDevice;
class AudioStream;
class AudioChannel;
class AudioInputChannel;
class AudioOutputChannel;
class MonitorControl;
class MonitorControlWithAltSource;

// The versions of one I/O module of a unit; empty strings when not listed.
struct iomoduleVersionStrings {
  std::string name;
  std::string uid;
  std::string firmware;
};

// The versions of one unit, as the plug-in's version information lists
// them; empty strings and no modules when not listed.
struct firmwareVersionStrings {
  std::string hardwareRev;
  std::string mainFirmware;
  std::string fpgaFirmware;
  std::string uid;
  std::string name;
  // At most two, one per I/O module slot.
  std::vector<iomoduleVersionStrings> iomodules;
};

class AudioDevice : public AudioObject,
                    public meterModeProtocol,
                    public MixerControlDevice,
                    public AudioDeviceMeteringTarget {
 public:
  using MeterDataList = std::vector<std::shared_ptr<AudioChannelMeterData>>;

  // init(withObjectID:): reads nothing from the server and cannot fail.
  explicit AudioDevice(UInt32 objectID);
  ~AudioDevice() override;
  static std::shared_ptr<AudioDevice> create(UInt32 objectID);

  // --- per-unit settings (never handed on) ---------------------------------
  std::shared_ptr<CoreAudioTripletProperty> spdifReplaceModule1();
  std::shared_ptr<CoreAudioTripletProperty> spdifReplaceModule2();
  std::shared_ptr<CoreAudioTripletProperty> spdifMirrorsModule1();
  std::shared_ptr<CoreAudioTripletProperty> spdifMirrorsModule2();
  std::shared_ptr<CoreAudioTripletProperty> mainOutMode();
  std::shared_ptr<CoreAudioTripletProperty> auxOutSource();
  // The reference level of analog output 3 ('AErl', output scope, element 3).
  std::shared_ptr<CoreAudioTripletProperty> auxRefLevel();
  std::shared_ptr<CoreAudioSpeakerSetProperty> speakerSet();
  std::shared_ptr<CoreAudioBoolProperty> offline();
  std::shared_ptr<CoreAudioBoolProperty> identify();
  std::shared_ptr<CoreAudioBoolProperty> analogToOpticalOut();
  // Read by the helper only.
  std::shared_ptr<CoreAudioValueProperty<UInt32>> transportType();
  std::shared_ptr<CoreAudioStringProperty> deviceUID();
  std::shared_ptr<CoreAudioStringProperty> manufName();
  std::shared_ptr<CoreAudioDictionaryProperty> talkBackConfiguration();
  std::shared_ptr<CoreAudioDictionaryProperty> _talkBackConfiguration() { return talkBackConfiguration(); }
  std::shared_ptr<CoreAudioBoolProperty> popupEnabled();
  std::shared_ptr<CoreAudioBoolProperty> _popupEnabled() { return popupEnabled(); }
  // A new list of the device's streams, in the order of its owned objects
  // (empty when that list cannot be read; an object whose class cannot be
  // read is left out).
  std::vector<std::shared_ptr<AudioStream>> createAudioStreams();
  // The list of the first createAudioStreams call, kept from then on even
  // when the device's streams change.
  const std::vector<std::shared_ptr<AudioStream>>& audioStreams();

  // The model identifier ('muid'), made on first use.
  virtual std::shared_ptr<CoreAudioStringProperty> modelUID();
  // The interface model named by the model identifier; absent for any
  // identifier that is not exactly one of the known ones.
  virtual std::optional<ZelnarModel> zelnarModel();
  // The plug-in's version from the system's version information; "" when
  // it is not listed.
  std::string getDriverVersionString();
  // This unit's entry of the system's version information; the empty
  // record for the system device or a unit the information does not list.
  firmwareVersionStrings getFirmwareVersion();
  // The plug-in's version (a unit asks its device; "" once that is gone).
  virtual std::string driverVersion();

  // --- system-wide settings: a unit answers with its device's ------------
  // A unit whose device is gone answers null (an empty list for the
  // assignments).
  std::shared_ptr<CoreAudioSampleRateProperty> sampleRate();
  std::shared_ptr<CoreAudioTripletProperty> clockSource();
  std::shared_ptr<CoreAudioTripletProperty> masterDevice();
  std::shared_ptr<CoreAudioStringProperty> systemStatusText();
  std::shared_ptr<CoreAudioHoldProperty> peakHoldMode();
  std::shared_ptr<CoreAudioHoldProperty> overHoldMode();
  std::shared_ptr<CoreAudioTripletProperty> keyboardVolumeControls();
  std::shared_ptr<CoreAudioValueProperty<UInt32>> autoLaunch();
  std::shared_ptr<CoreAudioDictionaryProperty> snapShot();
  std::shared_ptr<CoreAudioTripletProperty> remoteButtonFunction();
  std::vector<std::shared_ptr<CoreAudioValueProperty<UInt32>>> remoteButtonAssignment();
  std::shared_ptr<CoreAudioBoolProperty> snapShotDirty();
  std::shared_ptr<CoreAudioNSArrayProperty> versionInfo();
  std::shared_ptr<CoreAudioPeakClearProperty> clearPeakOverMeters();
  std::shared_ptr<CoreAudioBoolProperty> talkBackOn();
  std::shared_ptr<CoreAudioTripletProperty> talkBackDestination();
  std::shared_ptr<CoreAudioTripletProperty> talkBackSource();
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _controlFocus();
  std::shared_ptr<CoreAudioValueProperty<UInt32>> remoteReferenceLevel();
  // The second snapshot wrapper (element 1), only for the compatibility test:
  // it writes, and never reads the plug-in.
  std::shared_ptr<CoreAudioDictionaryProperty> _snapShotCheck();
  // Nine wrappers on 'AErb', elements 0 to 8 in list order.
  std::vector<std::shared_ptr<CoreAudioValueProperty<UInt32>>> createButtonAssignmentProperties();

  // --- computed members ---------------------------------------------------
  // More than one unit.
  virtual bool isMultiUnitSystem();
  // A unit whose name ends with the microphone-preamplifier module's name.
  virtual bool micPreInstalled();
  // This device is such a unit (false for a device that is no unit or
  // whose name is unread).
  bool isMicPreUnit();
  // The focus value widened to an integer, 0 while not read.
  virtual std::optional<std::int64_t> controlFocus();

  // Removes this unit from the system when it is offline: writes the
  // removal guard to 'Afln' on this object's own address.
  void deleteOfflineDevice();

  // --- meters and hold modes ----------------------------------------------
  std::optional<meterMode> peakMode() override;
  std::optional<meterMode> overMode() override;
  // Every meter this object holds (monitor and mixer pairs, every channel)
  // drops its peak to its level and puts its over indicator out.
  void clearMetersUI();

  // The other channel of a stereo pair (1-2, 3-4, ...) from the same list;
  // a blank channel is its own sibling; absent when the list has no partner.
  std::shared_ptr<AudioChannel> siblingChannel(const std::shared_ptr<AudioChannel>& channel);
  // Whether the plug-in accepts the snapshot for this system (a unit asks
  // its device).
  virtual bool snapShotIsCompatible(CFDictionaryRef snapshot);

  // --- control focus ring --------------------------------------------------
  // The ring of controls the hardware knob can act on: microphone inputs of
  // every unit, the headphone outputs (last unit first), the first unit's
  // main output. Built on first read and kept; a unit hands on to its
  // device, so a system has one ring.
  virtual std::vector<std::shared_ptr<Focusable>> focusChannels();
  // Builds and numbers the ring; chooses the main output when the plug-in
  // holds no focus yet.
  std::vector<std::shared_ptr<Focusable>> createFocusChannels();
  // A direct pick of the entry with that number (absent does nothing).
  void setControlFocus(std::optional<std::int64_t> focus);
  // Moves the focus to the first entry that can take it, from `index` on in
  // steps of `direction` (negative down the ring, positive up, 0 as +1),
  // wrapping at the ends; the focus stays where it is when no other entry
  // can take it.
  void setControlFocus(std::int64_t index, std::int64_t direction);

  // --- one setting on many channels of this object ------------------------
  // A unit walks its own channels and outputs; nothing is handed on. A
  // channel that does not offer the ID, whose value has not been read, or
  // (for the mixer operations) that has no such mixer is passed over.
  void setAllInAnalogReferences(UInt32 theID);
  void setAllOutAnalogReferences(UInt32 theID);
  void setAllInDigitalReferences(UInt32 theID);
  void setAllOutDigitalReferences(UInt32 theID);
  // 0 dB on the mixer's fader of the master and of every visible input.
  void defaultAllFaders(int mixer);
  // Centre pan in the mixer for the master and every visible input.
  void defaultAllPans(int mixer);
  // The solo of every visible input (never the master).
  void soloAll(soloState state);
  // The mute in mixer `muteChannel` of the master and every visible input.
  void muteAll(muteState state, int muteChannel);
  void defaultAllInputTrims();
  void defaultAllOutputTrims();
  // True mutes every monitor output whose mute is known; false does nothing.
  void setMasterMute(bool mute);

  // --- channels and monitor outputs --------------------------------------
  // Built once, on first read, and kept.
  const std::vector<std::shared_ptr<AudioInputChannel>>& inputChannels();
  const std::vector<std::shared_ptr<AudioOutputChannel>>& outputChannels();
  const std::vector<std::shared_ptr<MonitorControl>>& monitorControls();
  // Each builds a new list of new objects by probing the plug-in.
  virtual std::vector<std::shared_ptr<AudioOutputChannel>> createOutputChannels();
  virtual std::vector<std::shared_ptr<AudioInputChannel>> createInputChannels();
  // HP and HP2 when their level can be read, then Main.
  virtual std::vector<std::shared_ptr<MonitorControl>> createMonitorControls();
  std::shared_ptr<MonitorControlWithAltSource> mainOut();
  std::shared_ptr<MonitorControl> hp1Monitor();
  std::shared_ptr<MonitorControl> hp2Monitor();
  // The channel kind 'AEC3' reports for (scope, element); absent when the
  // probe fails or the answer names no kind.
  std::optional<HardwareChannelType> probeChannelKind(UInt32 scope, UInt32 element);

  // 0 without units, else the first unit's number of mixers.
  virtual int numberOfMixers();
  // One pre-fader flag per mixer ('AEMf', the mixer in element bits
  // 16-19), made on first use; empty when made while there are no mixers.
  const std::vector<std::shared_ptr<CoreAudioMixPreFaderBool>>& mixerPreFaders();

  // --- what the mixers' mute and solo controls read ----------------------
  std::vector<std::shared_ptr<MixerControlChannel>> mixerControlInputChannels() override;
  std::vector<std::shared_ptr<BoolPropertyProtocol>> mixerControlPreFaders() override;

  // --- what the unit's metering reads ------------------------------------
  std::vector<ChannelMeter> meteringInputChannels() override;
  MeterGroup meteringOutputChannels() override;
  std::optional<MeterGroup> meteringMainOut() override;
  std::optional<MeterGroup> meteringHeadphones1() override;
  std::optional<std::vector<MeterGroup>> meteringMixers() override;
  int meteringNumberOfMixers() override;
  bool meteringClearFlag() override;
  void setMeteringClearFlag(bool flag) override;
  std::function<void()> meteringRefreshBlock() override;
  // A device has no meters of its own; units stop theirs.
  virtual void stopMetering();
  // Absent for a device; a unit's position in its device's unit list.
  virtual std::optional<int> subDeviceIndex() const;

  // The device's units in the order of its unit list.
  std::vector<std::shared_ptr<AudioSubDevice>> subDevices;

  // Meter data of the monitor outputs and mixers; a unit fills them.
  std::optional<MeterDataList> _mainOutMetering = MeterDataList{};
  std::optional<MeterDataList> _altOutMetering;
  std::optional<std::vector<MeterDataList>> _mixerMetering;
  std::optional<MeterDataList> _hp1MonitorMetering = MeterDataList{};
  std::optional<MeterDataList> _hp2MonitorMetering;
  // Clear the meters on the next refresh.
  bool clearMeterFlag = false;
  // Set by the application; called on the main thread after every refresh.
  std::function<void()> uiMeterRefreshBlock;

 protected:
  // The device whose system-wide settings this object answers with: the
  // device itself, a unit's device (null once it is gone).
  virtual std::shared_ptr<AudioDevice> systemSettingsDevice();
  // A system-wide wrapper, kept in `slot` of that device and made there as
  // Wrapper::create(device, args...) on first use; null without a device.
  template <typename Wrapper, typename W, typename... Args>
  std::shared_ptr<W> systemWrapper(std::shared_ptr<W> AudioDevice::*slot, const Args&... args) {
    std::shared_ptr<AudioDevice> device = systemSettingsDevice();
    if (!device) return nullptr;
    return device->template wrapperOnFirstUse<Wrapper>((*device).*slot, args...);
  }

  dispatch_queue_t meteringQueue = nullptr;

 private:
  std::shared_ptr<CoreAudioTripletProperty> _spdifReplaceModule1;
  std::shared_ptr<CoreAudioTripletProperty> _spdifReplaceModule2;
  std::shared_ptr<CoreAudioTripletProperty> _spdifMirrorsModule1;
  std::shared_ptr<CoreAudioTripletProperty> _spdifMirrorsModule2;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _transportType;
  std::shared_ptr<CoreAudioStringProperty> _deviceUID;
  std::shared_ptr<CoreAudioStringProperty> _modelUID;
  std::shared_ptr<CoreAudioStringProperty> _manufName;
  std::shared_ptr<CoreAudioSampleRateProperty> _sampleRate;
  std::shared_ptr<CoreAudioTripletProperty> _clockSource;
  std::shared_ptr<CoreAudioTripletProperty> _masterDevice;
  std::shared_ptr<CoreAudioStringProperty> _systemStatusText;
  std::shared_ptr<CoreAudioHoldProperty> _peakHoldMode;
  std::shared_ptr<CoreAudioHoldProperty> _overHoldMode;
  std::shared_ptr<CoreAudioTripletProperty> _keyboardVolumeControls;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _autoLaunch;
  std::shared_ptr<CoreAudioDictionaryProperty> _snapShot;
  std::shared_ptr<CoreAudioDictionaryProperty> _talkBackConfigurationSlot;
  std::shared_ptr<CoreAudioTripletProperty> _remoteButtonFunction;
  std::optional<std::vector<std::shared_ptr<CoreAudioValueProperty<UInt32>>>> _remoteButtonAssignment;
  std::shared_ptr<CoreAudioDictionaryProperty> _snapShotCheckSlot;
  std::shared_ptr<CoreAudioBoolProperty> _snapShotDirty;
  std::shared_ptr<CoreAudioNSArrayProperty> _versionInfo;
  std::shared_ptr<CoreAudioBoolProperty> _popupEnabledSlot;
  std::optional<std::vector<std::shared_ptr<AudioStream>>> _audioStreams;
  std::shared_ptr<CoreAudioPeakClearProperty> _clearPeakOverMeters;
  std::shared_ptr<CoreAudioBoolProperty> _talkBackOn;
  std::shared_ptr<CoreAudioTripletProperty> _talkBackDestination;
  std::shared_ptr<CoreAudioTripletProperty> _talkBackSource;
  std::shared_ptr<MonitorControlWithAltSource> _mainOut;
  std::shared_ptr<CoreAudioTripletProperty> _mainOutMode;
  std::shared_ptr<CoreAudioTripletProperty> _auxOutSource;
  std::shared_ptr<CoreAudioTripletProperty> _auxRefLevel;
  std::shared_ptr<MonitorControl> _hp1Monitor;
  std::shared_ptr<MonitorControl> _hp2Monitor;
  std::shared_ptr<CoreAudioSpeakerSetProperty> _speakerSet;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _controlFocusSlot;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _remoteReferenceLevel;
  std::optional<std::vector<std::shared_ptr<AudioInputChannel>>> _inputChannels;
  std::optional<std::vector<std::shared_ptr<AudioOutputChannel>>> _outputChannels;
  std::optional<std::vector<std::shared_ptr<MonitorControl>>> _monitorControls;
  std::optional<std::vector<std::shared_ptr<CoreAudioMixPreFaderBool>>> _mixerPreFaders;
  std::optional<std::vector<std::shared_ptr<Focusable>>> _focusChannels;
  std::shared_ptr<CoreAudioBoolProperty> _offline;
  std::shared_ptr<CoreAudioBoolProperty> _identify;
  std::shared_ptr<CoreAudioBoolProperty> _analogToOpticalOut;
};

class AudioSubDevice : public AudioDevice {
 public:
  // init(withObjectID:andParent:subDeviceIndex:): the unit's own object ID
  // (its number in bits 24-31), its device (held weakly) and its position.
  AudioSubDevice(UInt32 objectID, const std::shared_ptr<AudioDevice>& parent, int subDeviceIndex);
  ~AudioSubDevice() override;
  static std::shared_ptr<AudioSubDevice> create(UInt32 objectID, const std::shared_ptr<AudioDevice>& parent,
                                                int subDeviceIndex);

  // The parent's object ID (0 once the parent is gone): every property of a
  // unit lives on the system device.
  UInt32 audioObjectID() const override;
  // The unit's own name ('AUna'), not the object name.
  std::shared_ptr<CoreAudioStringProperty> name() override;
  std::shared_ptr<CoreAudioStringProperty> _subname();
  // Scope as given or 'glob'; element as given (0 when absent) with bits
  // 24-31 replaced by the unit's number.
  AudioObjectPropertyAddress audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope = std::nullopt,
                                                        OptionalUInt32 element = std::nullopt) override;
  std::optional<int> subDeviceIndex() const override;
  int numberOfMixers() override;

  // Handed on to the parent.
  bool isMultiUnitSystem() override;
  bool micPreInstalled() override;
  std::optional<std::int64_t> controlFocus() override;
  std::vector<std::shared_ptr<Focusable>> focusChannels() override;
  bool snapShotIsCompatible(CFDictionaryRef snapshot) override;
  std::string driverVersion() override;

  // Builds the unit's meter data; called once, right after creation.
  virtual void initMetering();
  // Stops the unit's meter poller; the meter data stays.
  void stopMetering() override;
  bool meteringInitialised() const { return _meteringInitialised; }

  // The unit's meter poller.
  std::shared_ptr<AudioDeviceMetering> meteringControl;
  std::weak_ptr<AudioDevice> parent;

 protected:
  // A new meter whose hold modes come from this unit.
  std::shared_ptr<AudioChannelMeterData> newMeterData();
  std::shared_ptr<AudioDevice> systemSettingsDevice() override;

  std::shared_ptr<CoreAudioStringProperty> _subnameSlot;
  const int _subDeviceIndex;
  bool _meteringInitialised = false;
};
