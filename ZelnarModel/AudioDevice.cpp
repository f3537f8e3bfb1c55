/*
 * Models an audio unit, or a system whose units are listed in subDevices, on top of HAL
 * properties. Property wrappers, channel lists and monitor outputs are built at first use and then
 * kept in member slots; system-wide settings belong to the device that systemSettingsDevice
 * returns. The channel lists in turn feed the metering, the setters that act on many channels and
 * the control focus ring. Several builders call shared_from_this, so the object has to be owned by
 * a shared_ptr, as create arranges.
 */
#include "AudioDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "AudioChannel.h"
#include "AudioHALObjects.h"
#include "MonitorControl.h"
#include "ZelnarModelSelectors.h"
#include "ZelnarSharedConstants.h"
#include "hal/AudioHardware.h"

namespace {
using namespace ModelSelectors;

// The end of a unit name whose second slot holds the eight-channel
// microphone-preamplifier module, as the plug-in names that module.
constexpr char kMicPreModuleName[] = "MicPre8";

// Answers of the channel-kind probe.
constexpr UInt32 kProbeDigital = 0;
constexpr UInt32 kProbeAnalog = 1;
constexpr UInt32 kProbePlayBack = 3;

constexpr UInt32 kRemoteButtonCount = 9;

// One row of arguments for a monitor output. MakeMonitor passes the fields to
// MonitorControl::create in this order, while mainOut adds two more values between dest and name.
struct MonitorParameters {
  UInt32 el;
  UInt32 dest;
  const char* name;
  MonitorControlType type;
  int index;
};
constexpr MonitorParameters kMainOut{1, 1, "Main", MonitorControlType::Main, 0};
constexpr UInt32 kMainOutAltDest = 5;
constexpr UInt32 kMainOutAltSelect = 7;
constexpr MonitorParameters kHP1{2, 3, "HP", MonitorControlType::Headphones, 0};
constexpr MonitorParameters kHP2{3, 4, "HP2", MonitorControlType::Headphones, 1};

std::shared_ptr<MonitorControl> MakeMonitor(const std::shared_ptr<AudioObject>& owner, const MonitorParameters& p) {
  return MonitorControl::create(owner, p.el, p.dest, p.name, p.type, p.index);
}

// A missing wrapper gives an empty mode, which equals none of the modes a meter compares it with.
std::optional<meterMode> ModeOf(const std::shared_ptr<CoreAudioHoldProperty>& hold) {
  if (!hold) return std::nullopt;
  return hold->mode();
}

// The focus value the plug-in starts with: no focus chosen yet.
constexpr UInt32 kNoFocus = 0xFFFFFFFFu;

// --- reading the version information (a property-list array) -------------

CFDictionaryRef AsDictionary(const void* value) {
  // The entries of a property list can be of different types, so the type ID is checked before the
  // cast. Null is tested first because CFGetTypeID must not be given null. Null in gives null out,
  // so lookups can be chained without a test between them.
  auto ref = static_cast<CFTypeRef>(value);
  return ref && CFGetTypeID(ref) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(ref) : nullptr;
}

CFArrayRef AsArray(const void* value) {
  auto ref = static_cast<CFTypeRef>(value);
  return ref && CFGetTypeID(ref) == CFArrayGetTypeID() ? static_cast<CFArrayRef>(ref) : nullptr;
}

// Follows the Core Foundation get rule: the value is borrowed, not retained, and lives only as
// long as its dictionary does.
const void* Entry(CFDictionaryRef dictionary, CFStringRef key) {
  return dictionary ? CFDictionaryGetValue(dictionary, key) : nullptr;
}

// The string under `key`, absent when missing or not a string.
std::optional<std::string> StringEntry(CFDictionaryRef dictionary, CFStringRef key) {
  auto ref = static_cast<CFTypeRef>(Entry(dictionary, key));
  if (!ref || CFGetTypeID(ref) != CFStringGetTypeID()) return std::nullopt;
  return cf::ToStdString(static_cast<CFStringRef>(ref));
}

// When the entry is missing or not a string, `field` keeps what it held, so records show their
// defaults for unknown values.
void CopyString(CFDictionaryRef dictionary, CFStringRef key, std::string& field) {
  if (auto text = StringEntry(dictionary, key)) field = *text;
}

// The "Children" of the array's first entry; null when the array is empty
// or its first entry is not a dictionary with children.
CFArrayRef TopLevelChildren(const std::optional<CFArrayPtr>& versions) {
  // The result is borrowed from `versions`; the caller has to keep that array alive while it walks
  // the children. The count is checked first because reading index 0 of an empty array is out of
  // range.
  if (!versions || !versions->get() || CFArrayGetCount(versions->get()) < 1) return nullptr;
  auto first = AsDictionary(CFArrayGetValueAtIndex(versions->get(), 0));
  return AsArray(Entry(first, CFSTR("Children")));
}

// A module without an "info" dictionary still gives a record, with just the name filled in.
iomoduleVersionStrings ModuleRecord(CFDictionaryRef module) {
  iomoduleVersionStrings record;
  CopyString(module, CFSTR("name"), record.name);
  auto info = AsDictionary(Entry(module, CFSTR("info")));
  CopyString(info, CFSTR("Firmware version"), record.firmware);
  CopyString(info, CFSTR("UID"), record.uid);
  return record;
}

// Brings a position into a ring of n entries (n > 0).
std::int64_t IntoRing(std::int64_t p, std::int64_t n) {
  // With n = 5, 7 becomes 2, -1 becomes (5 - 1) % 5 = 4 and -5 becomes (5 + 0) % 5 = 0. The C++
  // remainder takes the sign of p, hence the added n; the outer remainder brings exact negative
  // multiples back to 0 instead of n.
  if (p >= n) return p % n;
  if (p < 0) return (n + (p % n)) % n;
  return p;
}

// Writes `theID` as the choice's current ID when the choice offers it.
void SelectIfOffered(const std::shared_ptr<CoreAudioTripletProperty>& choice, UInt32 theID) {
  if (!choice) return;
  // An unread list counts as not offering the ID. One ID can therefore be sent to a mix of
  // channels, and those that don't list it keep their setting.
  auto ids = choice->IDs();
  if (!ids || std::find(ids->begin(), ids->end(), theID) == ids->end()) return;
  if (auto current = choice->currentIDWrapper()) current->setValue(theID);
}

// Analog, digital and blank inputs: every input but playback and the master.
template <typename Visit>
void ForEachHardwareInput(const std::vector<std::shared_ptr<AudioInputChannel>>& inputs, Visit visit) {
  for (const auto& input : inputs)
    if (input && input->hardwareType != HardwareChannelType::isPlayBack &&
        input->hardwareType != HardwareChannelType::isMaster)
      visit(*input);
}

bool IsMixerInput(AudioInputChannel& input) {
  // The master counts without a look at its enabled flag, so a caller that must leave it out has
  // to test for it first, as soloAll does.
  if (input.hardwareType == HardwareChannelType::isMaster) return true;
  auto visible = input.enabled();
  // A flag that has not been read passes the input over.
  return visible && visible->value() == true;
}

// A mixer index past the channel's list (a caller's mistake) writes nothing
// instead of reading past the list's end.
template <typename List>
auto EntryAt(const List& list, int index) -> typename List::value_type {
  // The null given for a bad index has to be tested by the caller; the mixer setters do so in the
  // condition of their if.
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<std::size_t>(index)];
}
}  // namespace

// ---------------------------------------------------------------------------
// Life cycle.

AudioDevice::AudioDevice(UInt32 objectID) : AudioObject(objectID) {
  // The queue comes with one reference, which the destructor gives back.
  meteringQueue = dispatch_queue_create("meteringQueue", DISPATCH_QUEUE_SERIAL);
  std::printf("AudioDevice (%p) init\n", static_cast<void*>(this));
  std::fflush(stdout);
}

AudioDevice::~AudioDevice() {
  std::printf("AudioDevice (%p) deninit\n", static_cast<void*>(this));
  std::fflush(stdout);
  // Clearing the list need not destroy a unit, since another shared_ptr may hold it; the explicit
  // call reaches it either way. It comes before the list is emptied and before the queue is
  // released.
  for (const auto& unit : subDevices)
    if (unit) unit->stopMetering();
  subDevices.clear();
  if (meteringQueue) dispatch_release(meteringQueue);
}

// Ownership by a shared_ptr is what makes shared_from_this work; on an object made in another way
// it throws std::bad_weak_ptr, and the channel and monitor builders would fail.
std::shared_ptr<AudioDevice> AudioDevice::create(UInt32 objectID) { return std::make_shared<AudioDevice>(objectID); }

// ---------------------------------------------------------------------------
// Per-unit settings.

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::spdifReplaceModule1() {
  // Like the other per-unit settings below, this hands its own member slot and a property selector
  // to wrapperOnFirstUse. Where an accessor gives no element or scope, the defaults behind that
  // call apply.
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_spdifReplaceModule1, kZelnarCustomProperty_SPDIFReplaceID);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::spdifReplaceModule2() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_spdifReplaceModule2, kZelnarCustomProperty_SPDIFReplace2ID);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::spdifMirrorsModule1() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_spdifMirrorsModule1, kZelnarCustomProperty_SPDIFMirrorID);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::spdifMirrorsModule2() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_spdifMirrorsModule2, kZelnarCustomProperty_SPDIFMirror2ID);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::mainOutMode() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_mainOutMode, kZelnarCustomProperty_OutputSettingID, 1u);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::auxOutSource() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_auxOutSource, kZelnarCustomProperty_OutputSourceID, 2u,
                                                     kAudioObjectPropertyScopeOutput);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::auxRefLevel() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_auxRefLevel, kZelnarCustomProperty_AnalogIOTypeID, 3u,
                                                     kAudioObjectPropertyScopeOutput);
}

std::shared_ptr<CoreAudioSpeakerSetProperty> AudioDevice::speakerSet() {
  // The wrapper's own address: 'AEDs', element 3, scope 'glob'.
  return wrapperOnFirstUse<CoreAudioSpeakerSetProperty>(_speakerSet);
}

std::shared_ptr<CoreAudioBoolProperty> AudioDevice::offline() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_offline, kZelnarCustomProperty_UnitOffline);
}

std::shared_ptr<CoreAudioBoolProperty> AudioDevice::identify() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_identify, kZelnarCustomProperty_Identify);
}

std::shared_ptr<CoreAudioBoolProperty> AudioDevice::analogToOpticalOut() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_analogToOpticalOut, kZelnarCustomProperty_AnalogInToOpticalOut);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioDevice::transportType() {
  return wrapperOnFirstUse<CoreAudioValueProperty<UInt32>>(_transportType, kAudioDevicePropertyTransportType);
}

std::shared_ptr<CoreAudioStringProperty> AudioDevice::deviceUID() {
  return wrapperOnFirstUse<CoreAudioStringProperty>(_deviceUID, kAudioDevicePropertyDeviceUID);
}

std::shared_ptr<CoreAudioStringProperty> AudioDevice::manufName() {
  return wrapperOnFirstUse<CoreAudioStringProperty>(_manufName, kAudioObjectPropertyManufacturer);
}

std::shared_ptr<CoreAudioDictionaryProperty> AudioDevice::talkBackConfiguration() {
  return wrapperOnFirstUse<CoreAudioDictionaryProperty>(_talkBackConfigurationSlot,
                                                        kZelnarCustomProperty_TalkbackConfiguration);
}

std::shared_ptr<CoreAudioBoolProperty> AudioDevice::popupEnabled() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_popupEnabledSlot, kZelnarCustomProperty_PopupEnabled);
}

std::vector<std::shared_ptr<AudioStream>> AudioDevice::createAudioStreams() {
  std::vector<std::shared_ptr<AudioStream>> streams;
  // A failed read gives an empty list, not an error.
  auto owned = getArray<UInt32>(kAudioObjectPropertyOwnedObjects);
  if (!owned.newArray) return streams;
  // The owned objects can be of other kinds too; for those the cast gives null and they are left
  // out.
  for (UInt32 id : *owned.newArray)
    if (auto stream = std::dynamic_pointer_cast<AudioStream>(AudioObject::CreateAudioObject(id)))
      streams.push_back(std::move(stream));
  return streams;
}

const std::vector<std::shared_ptr<AudioStream>>& AudioDevice::audioStreams() {
  // The optional tells "not built yet" from "built and empty", so a device without streams is
  // asked just once. The other cached lists below work the same way.
  if (!_audioStreams) _audioStreams = createAudioStreams();
  return *_audioStreams;
}

std::shared_ptr<CoreAudioStringProperty> AudioDevice::modelUID() {
  return wrapperOnFirstUse<CoreAudioStringProperty>(_modelUID, kAudioDevicePropertyModelUID, 0u,
                                                    kAudioObjectPropertyScopeGlobal);
}

// The whole UID has to match one of the four known ones; an unread or unknown UID gives no model
// rather than a default one.
std::optional<ZelnarModel> AudioDevice::zelnarModel() {
  auto uid = modelUID()->value();
  if (!uid) return std::nullopt;
  if (*uid == kZelnarModelUID_Pravena10) return ZelnarModel::Pravena10;
  if (*uid == kZelnarModelUID_Pravena20) return ZelnarModel::Pravena20;
  if (*uid == kZelnarModelUID_Pravena30) return ZelnarModel::Pravena30;
  if (*uid == kZelnarModelUID_MarivaneIO2) return ZelnarModel::MarivaneIO2;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// System-wide settings.

std::shared_ptr<AudioDevice> AudioDevice::systemSettingsDevice() {
  // This definition answers with the object itself, yet callers such as snapShot test the result
  // for null, so keep those tests when adding a caller.
  return std::static_pointer_cast<AudioDevice>(shared_from_this());
}

std::shared_ptr<CoreAudioSampleRateProperty> AudioDevice::sampleRate() {
  // The slot is named by a pointer to member instead of a reference, so it can be applied to a
  // device other than this one. snapShot does the same by hand with the device from
  // systemSettingsDevice.
  return systemWrapper<CoreAudioSampleRateProperty>(&AudioDevice::_sampleRate);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::clockSource() {
  return systemWrapper<CoreAudioTripletProperty>(&AudioDevice::_clockSource, kAudioDevicePropertyClockSource);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::masterDevice() {
  return systemWrapper<CoreAudioTripletProperty>(&AudioDevice::_masterDevice, kZelnarCustomProperty_MasterDeviceID);
}

std::shared_ptr<CoreAudioStringProperty> AudioDevice::systemStatusText() {
  return systemWrapper<CoreAudioStringProperty>(&AudioDevice::_systemStatusText, kZelnarCustomProperty_ClockStatus);
}

std::shared_ptr<CoreAudioHoldProperty> AudioDevice::peakHoldMode() {
  return systemWrapper<CoreAudioHoldProperty>(&AudioDevice::_peakHoldMode, kZelnarCustomProperty_PeakHoldMode);
}

std::shared_ptr<CoreAudioHoldProperty> AudioDevice::overHoldMode() {
  return systemWrapper<CoreAudioHoldProperty>(&AudioDevice::_overHoldMode, kZelnarCustomProperty_OverHoldMode);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::keyboardVolumeControls() {
  return systemWrapper<CoreAudioTripletProperty>(&AudioDevice::_keyboardVolumeControls,
                                                 kZelnarCustomProperty_MonitorOutputID);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioDevice::autoLaunch() {
  return systemWrapper<CoreAudioValueProperty<UInt32>>(&AudioDevice::_autoLaunch,
                                                       kZelnarCustomProperty_AutoLaunchPravenaControl);
}

std::shared_ptr<CoreAudioDictionaryProperty> AudioDevice::snapShot() {
  std::shared_ptr<AudioDevice> device = systemSettingsDevice();
  if (!device) return nullptr;
  // Written out instead of using systemWrapper because the flag has to be set on the new wrapper
  // before it is stored and handed out.
  return device->firstUse(device->_snapShot, [](auto self) {
    auto wrapper = CoreAudioDictionaryProperty::create(self, kZelnarCustomProperty_Snapshot);
    wrapper->alwaysUpdateFromHardware = true;
    return wrapper;
  });
}

std::shared_ptr<CoreAudioDictionaryProperty> AudioDevice::_snapShotCheck() {
  // Only ever written: a read of the snapshot property, on any element, is a
  // capture after which the plug-in counts the units' changes as saved, so
  // this wrapper neither reads at creation nor listens (a notice would make
  // it read).
  return firstUse(_snapShotCheckSlot, [](auto self) {
    // Calls the constructor through make_shared, where the other wrappers go through create.
    // Element 1 is written by snapShotIsCompatible only, which keeps the check apart from the
    // wrapper that snapShot uses.
    auto wrapper = std::make_shared<CoreAudioDictionaryProperty>(self, kZelnarCustomProperty_Snapshot, 1u);
    wrapper->alwaysUpdateFromHardware = false;
    return wrapper;
  });
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::remoteButtonFunction() {
  return systemWrapper<CoreAudioTripletProperty>(&AudioDevice::_remoteButtonFunction,
                                                 kZelnarCustomProperty_RemoteButtonFunctionID);
}

std::vector<std::shared_ptr<CoreAudioValueProperty<UInt32>>> AudioDevice::remoteButtonAssignment() {
  std::shared_ptr<AudioDevice> device = systemSettingsDevice();
  if (!device) return {};
  // The list is built and kept on the settings device, so that device owns the wrappers, whichever
  // unit is asked. The caller gets a copy of the list, but the wrappers in it are shared.
  if (!device->_remoteButtonAssignment) device->_remoteButtonAssignment = device->createButtonAssignmentProperties();
  return *device->_remoteButtonAssignment;
}

std::vector<std::shared_ptr<CoreAudioValueProperty<UInt32>>> AudioDevice::createButtonAssignmentProperties() {
  std::vector<std::shared_ptr<CoreAudioValueProperty<UInt32>>> list;
  auto self = shared_from_this();
  // Elements 0 to 8, so a button's position in the list is also its element number.
  for (UInt32 element = 0; element < kRemoteButtonCount; ++element)
    list.push_back(CoreAudioValueProperty<UInt32>::create(self, kZelnarCustomProperty_RemoteButtonAssignment, element));
  return list;
}

std::shared_ptr<CoreAudioBoolProperty> AudioDevice::snapShotDirty() {
  return systemWrapper<CoreAudioBoolProperty>(&AudioDevice::_snapShotDirty, kZelnarCustomProperty_SnapshotDirty);
}

std::shared_ptr<CoreAudioNSArrayProperty> AudioDevice::versionInfo() {
  return systemWrapper<CoreAudioNSArrayProperty>(&AudioDevice::_versionInfo, kZelnarCustomProperty_VersionInfo);
}

std::shared_ptr<CoreAudioPeakClearProperty> AudioDevice::clearPeakOverMeters() {
  return systemWrapper<CoreAudioPeakClearProperty>(&AudioDevice::_clearPeakOverMeters,
                                                   kZelnarCustomProperty_PeakMeterClear);
}

std::shared_ptr<CoreAudioBoolProperty> AudioDevice::talkBackOn() {
  // Talkback, control focus and the remote reference level share one selector and differ only in
  // the element, so a wrong element here would address another setting.
  return systemWrapper<CoreAudioBoolProperty>(&AudioDevice::_talkBackOn, kZelnarCustomProperty_MiscDeviceSettings,
                                              kMiscDeviceSettingsTalkbackElement, kAudioObjectPropertyScopeGlobal);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::talkBackDestination() {
  return systemWrapper<CoreAudioTripletProperty>(&AudioDevice::_talkBackDestination,
                                                 kZelnarCustomProperty_TalkbackDestinationID);
}

std::shared_ptr<CoreAudioTripletProperty> AudioDevice::talkBackSource() {
  return systemWrapper<CoreAudioTripletProperty>(&AudioDevice::_talkBackSource, kZelnarCustomProperty_TalkbackSourceID);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioDevice::_controlFocus() {
  return systemWrapper<CoreAudioValueProperty<UInt32>>(&AudioDevice::_controlFocusSlot,
                                                       kZelnarCustomProperty_MiscDeviceSettings,
                                                       kMiscDeviceSettingsControlFocusElement,
                                                       kAudioObjectPropertyScopeGlobal);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioDevice::remoteReferenceLevel() {
  return systemWrapper<CoreAudioValueProperty<UInt32>>(&AudioDevice::_remoteReferenceLevel,
                                                       kZelnarCustomProperty_MiscDeviceSettings,
                                                       kMiscDeviceSettingsRemoteReferenceLevelElement,
                                                       kAudioObjectPropertyScopeGlobal);
}

// ---------------------------------------------------------------------------
// Computed members.

bool AudioDevice::isMultiUnitSystem() { return subDevices.size() > 1; }

// True for a sub-device whose name ends in the module name. The size test has to come first: the
// subtraction is unsigned and would wrap for a shorter name. For a name of 18 characters the
// comparison starts at 18 - 7 = 11. A name that can't be read gives false.
bool AudioDevice::isMicPreUnit() {
  if (!dynamic_cast<AudioSubDevice*>(this)) return false;
  const std::string suffix = kMicPreModuleName;
  auto wrapper = name();
  auto text = wrapper ? wrapper->value() : std::nullopt;
  return text && text->size() >= suffix.size() &&
         text->compare(text->size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool AudioDevice::micPreInstalled() {
  for (const auto& unit : subDevices)
    if (unit && unit->isMicPreUnit()) return true;
  return false;
}

std::optional<std::int64_t> AudioDevice::controlFocus() {
  auto wrapper = _controlFocus();
  // A value that can't be read counts as 0, the first place in the focus ring, so the returned
  // optional is always set.
  auto value = wrapper ? wrapper->value() : std::nullopt;
  // Widened, so 0xFFFFFFFF (no focus chosen yet) stays a large positive number.
  return static_cast<std::int64_t>(value.value_or(0));
}

// Acts only while the offline flag reads as nonzero; with a zero or unread flag nothing is
// written. The guard value goes to the inner integer property because the bool wrapper around it
// stands for just true or false.
void AudioDevice::deleteOfflineDevice() {
  auto flag = offline();
  if (!flag) return;
  auto inner = flag->inner();
  auto current = inner ? inner->value() : std::nullopt;
  if (!current || *current == 0) return;
  inner->setValue(static_cast<UInt32>(kZelnarUnitRemovalGuardValue));
}

std::optional<meterMode> AudioDevice::peakMode() { return ModeOf(peakHoldMode()); }

std::optional<meterMode> AudioDevice::overMode() { return ModeOf(overHoldMode()); }

// ---------------------------------------------------------------------------
// Channel lists.

std::optional<HardwareChannelType> AudioDevice::probeChannelKind(UInt32 scope, UInt32 element) {
  // Asks the plug-in what kind of channel sits at this element. The answer is a CF object holding
  // four bytes: 1 is analog, 0 digital and 3 playback. A failed read, a wrong size or another
  // number gives an empty result, which the list builders take as the end of the channels.
  AudioObjectPropertyAddress address = audioObjectPropertyAddress(kZelnarCustomProperty_IsAnalog, scope, element);
  CFTypeRef answer = nullptr;
  UInt32 size = sizeof(answer);
  OSStatus status = AudioObjectGetPropertyData(audioObjectID(), &address, 0, nullptr, &size, &answer);
  // Takes over the returned reference, so every way out below releases it. An answer that came
  // with an error or an unexpected size is not adopted, since the pointer can't be relied on then.
  cf::CFPtr<CFTypeRef> owned(status == 0 && size == sizeof(answer) ? answer : nullptr);
  if (!owned) return std::nullopt;
  auto data = static_cast<CFDataRef>(ModelEnvelope::EnvelopeValue(owned.get(), CFDataGetTypeID()));
  if (!data || CFDataGetLength(data) != 4) return std::nullopt;
  UInt32 kind = 0;
  // Copied bytewise because a CFData byte pointer carries no promise of UInt32 alignment.
  std::memcpy(&kind, CFDataGetBytePtr(data), sizeof(kind));
  switch (kind) {
    case kProbeAnalog:
      return HardwareChannelType::isAnalog;
    case kProbeDigital:
      return HardwareChannelType::isDigital;
    case kProbePlayBack:
      return HardwareChannelType::isPlayBack;
    default:
      return std::nullopt;
  }
}

const std::vector<std::shared_ptr<AudioInputChannel>>& AudioDevice::inputChannels() {
  // Building the inputs fills the output list too, since createInputChannels counts the analog
  // outputs.
  if (!_inputChannels) _inputChannels = createInputChannels();
  return *_inputChannels;
}

const std::vector<std::shared_ptr<AudioOutputChannel>>& AudioDevice::outputChannels() {
  if (!_outputChannels) _outputChannels = createOutputChannels();
  return *_outputChannels;
}

const std::vector<std::shared_ptr<MonitorControl>>& AudioDevice::monitorControls() {
  if (!_monitorControls) _monitorControls = createMonitorControls();
  return *_monitorControls;
}

std::vector<std::shared_ptr<AudioOutputChannel>> AudioDevice::createOutputChannels() {
  std::vector<std::shared_ptr<AudioOutputChannel>> list;
  auto self = shared_from_this();
  // A device that answers every probe would make the list grow without end.
  for (UInt32 n = 1; n < kMixerMasterElement; ++n) {
    auto kind = probeChannelKind(kAudioObjectPropertyScopeOutput, n);
    // The first element without a known kind ends the list, so channels have to be numbered from 1
    // without gaps; list position i then holds element i + 1.
    if (!kind) break;
    auto channel = AudioOutputChannel::create(self, n);
    channel->hardwareType = *kind;
    list.push_back(channel);
  }
  return list;
}

// Builds the list in four parts: analog inputs, blanks, the other inputs, the master. With analog
// inputs 1 to 4, digital inputs 5 and 6 and eight analog outputs, it holds elements 1 to 4, four
// blanks with element 0, then 5, 6 and the master. Because of the blanks, a list position can't be
// turned into an element number.
std::vector<std::shared_ptr<AudioInputChannel>> AudioDevice::createInputChannels() {
  std::vector<std::shared_ptr<AudioInputChannel>> list;
  auto self = shared_from_this();
  auto append = [&](UInt32 element, HardwareChannelType type) {
    auto channel = AudioInputChannel::create(self, element);
    channel->hardwareType = type;
    list.push_back(channel);
  };

  // Analog inputs, in element order.
  UInt32 n = 1;
  // Keeps the answer that ended the analog run. It is empty when the inputs ended there; otherwise
  // element n is the first input of another kind.
  std::optional<HardwareChannelType> stop;
  // A device that answers every probe would make the list grow without
  // end; stopping below the master's element also keeps elements unique.
  for (; n < kMixerMasterElement; ++n) {
    stop = probeChannelKind(kAudioObjectPropertyScopeInput, n);
    // An empty optional is unequal to any value, so a missing answer ends the run just as another
    // kind does.
    if (stop != HardwareChannelType::isAnalog) break;
    append(n, HardwareChannelType::isAnalog);
  }

  // Blank pads, so that input and output columns line up.
  std::size_t analogOutputs = 0;
  // The outputs are built from the output scope alone and never ask for the inputs, so this call
  // can't lead back here.
  for (const auto& output : outputChannels())
    if (output->hardwareType == HardwareChannelType::isAnalog) ++analogOutputs;
  while (list.size() < analogOutputs) append(0, HardwareChannelType::isBlank);

  // The remaining inputs, from the element that ended the analog run.
  if (stop) {
    // Element n is probed a second time and added with the kind it reports. If the run above
    // reached the master's element, n equals the limit and this loop does nothing.
    for (UInt32 m = n; m < kMixerMasterElement; ++m) {
      auto kind = probeChannelKind(kAudioObjectPropertyScopeInput, m);
      if (!kind) break;
      append(m, *kind);
    }
  }

  // The mixer's master input, always last.
  append(kMixerMasterElement, HardwareChannelType::isMaster);
  return list;
}

std::shared_ptr<MonitorControlWithAltSource> AudioDevice::mainOut() {
  // The single object is kept because state is tied to it: the focus ring numbers it, and the
  // monitor list and setMasterMute act on the same control.
  if (!_mainOut)
    _mainOut = MonitorControlWithAltSource::create(shared_from_this(), kMainOut.el, kMainOut.dest, kMainOutAltDest,
                                                   kMainOutAltSelect, kMainOut.name, kMainOut.type, kMainOut.index);
  return _mainOut;
}

std::shared_ptr<MonitorControl> AudioDevice::hp1Monitor() {
  if (!_hp1Monitor) _hp1Monitor = MakeMonitor(shared_from_this(), kHP1);
  return _hp1Monitor;
}

std::shared_ptr<MonitorControl> AudioDevice::hp2Monitor() {
  if (!_hp2Monitor) _hp2Monitor = MakeMonitor(shared_from_this(), kHP2);
  return _hp2Monitor;
}

// The headphones come first and the main output is always last. A headphone output is listed only
// when its level can be read. The test is for a value being present, so a level of 0 still counts.
std::vector<std::shared_ptr<MonitorControl>> AudioDevice::createMonitorControls() {
  std::vector<std::shared_ptr<MonitorControl>> list;
  for (const auto& headphones : {hp1Monitor(), hp2Monitor()})
    if (headphones->_Level()->value()) list.push_back(headphones);
  list.push_back(mainOut());
  return list;
}

int AudioDevice::numberOfMixers() {
  // The first unit speaks for the whole system. Without units the answer is 0, and the loops over
  // mixers then do nothing.
  if (subDevices.empty() || !subDevices.front()) return 0;
  return subDevices.front()->numberOfMixers();
}

const std::vector<std::shared_ptr<CoreAudioMixPreFaderBool>>& AudioDevice::mixerPreFaders() {
  if (!_mixerPreFaders) {
    // Set before the loop, so that a device with no mixers stores an empty list. The mixer number
    // goes into bits 16 to 19 of the element: mixer 2 gets 0x20000. The mask leaves room for
    // mixers 0 to 15.
    _mixerPreFaders.emplace();
    auto self = shared_from_this();
    for (int m = 0; m < numberOfMixers(); ++m)
      _mixerPreFaders->push_back(CoreAudioMixPreFaderBool::create(self, kZelnarCustomProperty_MixerIsPreFader,
                                                               (static_cast<UInt32>(m) & 0xFu) << 16));
  }
  return *_mixerPreFaders;
}

// ---------------------------------------------------------------------------
// What the mixer controls and the metering read.

std::vector<std::shared_ptr<MixerControlChannel>> AudioDevice::mixerControlInputChannels() {
  const auto& inputs = inputChannels();
  // The iterator pair builds a new vector whose entries are converted to the base pointer type.
  // The list is a copy, but the channels in it are shared with inputChannels.
  return {inputs.begin(), inputs.end()};
}

std::vector<std::shared_ptr<BoolPropertyProtocol>> AudioDevice::mixerControlPreFaders() {
  const auto& flags = mixerPreFaders();
  return {flags.begin(), flags.end()};
}

std::vector<AudioDeviceMeteringTarget::ChannelMeter> AudioDevice::meteringInputChannels() {
  std::vector<ChannelMeter> list;
  // Blanks and the master are passed on too, in list order; the hardware type beside each meter
  // lets the reader tell them apart.
  for (const auto& input : inputChannels()) list.push_back({input->hardwareType, input->_metering});
  return list;
}

AudioDeviceMeteringTarget::MeterGroup AudioDevice::meteringOutputChannels() {
  MeterGroup list;
  for (const auto& output : outputChannels()) list.push_back(output->_metering);
  return list;
}

std::optional<AudioDeviceMeteringTarget::MeterGroup> AudioDevice::meteringMainOut() { return _mainOutMetering; }

std::optional<AudioDeviceMeteringTarget::MeterGroup> AudioDevice::meteringHeadphones1() {
  return _hp1MonitorMetering;
}

std::optional<std::vector<AudioDeviceMeteringTarget::MeterGroup>> AudioDevice::meteringMixers() {
  return _mixerMetering;
}

int AudioDevice::meteringNumberOfMixers() { return numberOfMixers(); }

bool AudioDevice::meteringClearFlag() { return clearMeterFlag; }

void AudioDevice::setMeteringClearFlag(bool flag) { clearMeterFlag = flag; }

// Returns a copy, so the caller can go on using its block if the member is replaced in the
// meantime.
std::function<void()> AudioDevice::meteringRefreshBlock() { return uiMeterRefreshBlock; }

// Nothing to stop at this level; the call matters for the units, on which the destructor makes it.
void AudioDevice::stopMetering() {}

// This definition has no place among the units, and without an index getFirmwareVersion can't pick
// a unit from the version array.
std::optional<int> AudioDevice::subDeviceIndex() const { return std::nullopt; }

// ---------------------------------------------------------------------------
// Identity and versions.

std::string AudioDevice::getDriverVersionString() {
  auto wrapper = versionInfo();
  if (!wrapper) return {};
  // This local has to stay in scope to the end: the arrays, dictionaries and strings read below
  // are borrowed from it.
  const auto versions = wrapper->value();
  CFArrayRef children = TopLevelChildren(versions);
  if (!children) return {};
  for (CFIndex i = 0; i < CFArrayGetCount(children); ++i) {
    auto child = AsDictionary(CFArrayGetValueAtIndex(children, i));
    // A child without a name gives an empty optional, which is unequal to the text and so is
    // passed over. A child with the right name but no version doesn't end the search either.
    if (StringEntry(child, CFSTR("name")) != "Audio Server Plug-In") continue;
    auto info = AsDictionary(Entry(child, CFSTR("info")));
    if (auto version = StringEntry(info, CFSTR("version"))) return *version;
  }
  return {};
}

firmwareVersionStrings AudioDevice::getFirmwareVersion() {
  firmwareVersionStrings record;
  auto wrapper = versionInfo();
  if (!wrapper) return record;
  const auto versions = wrapper->value();
  CFArrayRef children = TopLevelChildren(versions);
  if (!children) return record;
  for (CFIndex i = 0; i < CFArrayGetCount(children); ++i) {
    // Only a child that has children of its own can hold the units; the others are skipped.
    auto units = AsArray(Entry(AsDictionary(CFArrayGetValueAtIndex(children, i)), CFSTR("Children")));
    if (!units) continue;
    auto index = subDeviceIndex();
    // The unit is found by position, not by name or UID, so subDeviceIndex has to follow the order
    // of the version array. Without an index, or with one outside the array, the record goes back
    // as it stands.
    if (!index || *index < 0 || *index >= CFArrayGetCount(units)) return record;
    auto unit = AsDictionary(CFArrayGetValueAtIndex(units, *index));
    if (!unit) continue;
    auto info = AsDictionary(Entry(unit, CFSTR("info")));
    CopyString(info, CFSTR("Main Firmware version"), record.mainFirmware);
    CopyString(info, CFSTR("UID"), record.uid);
    CopyString(info, CFSTR("Hardware Rev"), record.hardwareRev);
    CopyString(info, CFSTR("FPGA Firmware version"), record.fpgaFirmware);
    CopyString(unit, CFSTR("name"), record.name);
    if (auto modules = AsArray(Entry(unit, CFSTR("Children")))) {
      const CFIndex count = CFArrayGetCount(modules);
      // At most two modules are read. An entry that is not a dictionary is skipped, so iomodules
      // can hold fewer than two records.
      for (CFIndex m = 0; m < std::min<CFIndex>(count, 2); ++m)
        if (auto module = AsDictionary(CFArrayGetValueAtIndex(modules, m)))
          record.iomodules.push_back(ModuleRecord(module));
    }
  }
  return record;
}

std::string AudioDevice::driverVersion() { return getDriverVersionString(); }

// ---------------------------------------------------------------------------
// Meters, sibling channels and the snapshot check.

void AudioDevice::clearMetersUI() {
  // Tolerates a list that was never set, one that is too short and a null entry. A mixer's list is
  // converted to a temporary optional for the call; that copies the pointers only, so the same
  // meters are cleared.
  auto reset = [](const std::optional<MeterDataList>& list, std::size_t i) {
    if (list && i < list->size() && (*list)[i]) (*list)[i]->clearOversAndPeaks();
  };
  const int mixers = numberOfMixers();
  // Indexes 0 and 1 are the two sides of each stereo pair.
  for (std::size_t i = 0; i < 2; ++i) {
    reset(_mainOutMetering, i);
    reset(_altOutMetering, i);
    reset(_hp1MonitorMetering, i);
    reset(_hp2MonitorMetering, i);
    for (int m = 0; m < mixers; ++m)
      if (_mixerMetering && static_cast<std::size_t>(m) < _mixerMetering->size())
        reset((*_mixerMetering)[static_cast<std::size_t>(m)], i);
  }
  for (const auto& input : inputChannels())
    if (input && input->_metering) input->_metering->clearOversAndPeaks();
  for (const auto& output : outputChannels())
    if (output && output->_metering) output->_metering->clearOversAndPeaks();
}

std::shared_ptr<AudioChannel> AudioDevice::siblingChannel(const std::shared_ptr<AudioChannel>& channel) {
  if (!channel) return nullptr;
  // Blanks all have element 0 and so no partner; each is its own sibling. This has to come before
  // the test for element 0, which would give null for them.
  if (channel->hardwareType == HardwareChannelType::isBlank) return channel;
  const UInt32 e = channel->element;
  // Element 0 has no partner below it.
  if (e == 0) return nullptr;
  // Pairs are 1 and 2, 3 and 4, and so on: element 3 gives 4, and element 4 gives 3.
  const UInt32 partner = (e % 2 == 1) ? e + 1 : e - 1;
  // Inputs and outputs use the same element numbers, so the class of the channel decides which
  // list to search. A partner that isn't listed gives null.
  if (std::dynamic_pointer_cast<AudioInputChannel>(channel)) {
    for (const auto& input : inputChannels())
      if (input && input->element == partner) return input;
    return nullptr;
  }
  for (const auto& output : outputChannels())
    if (output && output->element == partner) return output;
  return nullptr;
}

bool AudioDevice::snapShotIsCompatible(CFDictionaryRef snapshot) {
  if (!snapshot) return false;
  auto check = _snapShotCheck();
  if (!check) return false;
  // The check is a real write of the snapshot, to element 1. retain adds a reference for the
  // wrapper, so the caller's own stays with the caller.
  check->setValue(CFDictionaryPtr::retain(snapshot));
  // The wrapper drops the value when the plug-in refuses the write.
  return check->value().has_value();
}

// ---------------------------------------------------------------------------
// Control focus ring.

std::vector<std::shared_ptr<Focusable>> AudioDevice::focusChannels() {
  if (!_focusChannels) _focusChannels = createFocusChannels();
  return *_focusChannels;
}

// Order of the ring: microphone inputs from the first unit to the last, headphones from the last
// unit to the first, then the first unit's main output. Two units with eight such inputs and two
// headphone outputs each give inputs at 0 to 15, the second unit's headphones at 16 and 17, the
// first unit's at 18 and 19 and the main output at 20.
std::vector<std::shared_ptr<Focusable>> AudioDevice::createFocusChannels() {
  std::vector<std::shared_ptr<Focusable>> ring;
  // A copy: reading a unit's members must not disturb the walk.
  const auto units = subDevices;
  for (const auto& unit : units) {
    if (!unit) continue;
    for (const auto& input : unit->inputChannels())
      if (input && input->hardwareType == HardwareChannelType::isAnalog && input->isMicPreChannel())
        ring.push_back(input);
  }
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    if (!*it) continue;
    // As in createMonitorControls, a headphone output whose level can't be read is left out, so
    // the numbers after it move down.
    for (const auto& headphones : {(*it)->hp1Monitor(), (*it)->hp2Monitor()})
      if (headphones && headphones->_Level()->value()) ring.push_back(headphones);
  }
  // Without units there is no main output: the ring stays empty.
  if (!units.empty() && units.front()) ring.push_back(units.front()->mainOut());

  // An entry's focus number has to equal its position: setControlFocus writes positions, while the
  // correction below writes a focus number to the same property.
  for (std::size_t i = 0; i < ring.size(); ++i) ring[i]->setFocusNumber(static_cast<int>(i));

  // No focus chosen yet, or one beyond this ring (left by a system of more
  // units, say after a unit was forgotten): the main output takes it, so a
  // control always shows the focus.
  auto focus = _controlFocus();
  // A focus that can't be read is left alone. With 21 entries and a stored 30, the code below
  // writes 20.
  const auto current = focus ? focus->value() : std::nullopt;
  if (current && !ring.empty() && (*current == kNoFocus || *current >= ring.size()))
    focus->setValue(static_cast<UInt32>(ring.back()->getFocusNumber()));
  return ring;
}

void AudioDevice::setControlFocus(std::optional<std::int64_t> focus) {
  // An empty focus changes nothing. Direction 0 makes the search run forward.
  if (focus) setControlFocus(*focus, 0);
}

// Moves the focus to `index`, or to the next entry in `direction` that can take it. With five
// entries, focus 1 and entry 2 not focusable, a call with index 2 and direction 1 writes 3. Index
// -1 with direction -1 starts at entry 4, so stepping past either end wraps around.
void AudioDevice::setControlFocus(std::int64_t index, std::int64_t direction) {
  // A step of 0 would look at the same entry again and again, so it is turned into one step
  // forward.
  const std::int64_t step = direction == 0 ? 1 : direction;
  // focusChannels returns a copy, which lives as long as this reference, so the walk doesn't
  // depend on the cached list.
  const auto& ring = focusChannels();
  const auto n = static_cast<std::int64_t>(ring.size());
  auto focus = _controlFocus();
  if (n == 0 || !focus) return;
  const std::optional<UInt32> current = focus->value();
  // Compares the index as given, before it is brought into the ring; asking for the present focus
  // writes nothing.
  if (current && index == static_cast<std::int64_t>(*current)) return;

  // At most one look at every entry: when no entry can take the focus and
  // the walk never meets the current focus (no focus chosen, or one beyond
  // the ring), the focus stays as it is.
  std::int64_t p = IntoRing(index, n);
  for (std::int64_t looked = 0; looked < n; ++looked) {
    const auto& entry = ring[static_cast<std::size_t>(p)];
    if (entry && entry->focusable()) {
      focus->setValue(static_cast<UInt32>(p));
      return;
    }
    // The step is taken within the ring first, so a huge one cannot overflow.
    p = IntoRing(p + step % n, n);
    // Back at the present focus, no other entry on the way could take it, so nothing is written.
    if (current && p == static_cast<std::int64_t>(*current)) return;
  }
}

// ---------------------------------------------------------------------------
// One setting on many channels.

void AudioDevice::setAllInAnalogReferences(UInt32 theID) {
  // Blank inputs are visited as well; one that offers no such choice is passed over by
  // SelectIfOffered.
  ForEachHardwareInput(inputChannels(), [&](AudioInputChannel& input) { SelectIfOffered(input.inputType(), theID); });
}

void AudioDevice::setAllOutAnalogReferences(UInt32 theID) {
  for (const auto& output : outputChannels())
    if (output) SelectIfOffered(output->outputType(), theID);
}

void AudioDevice::setAllInDigitalReferences(UInt32 theID) {
  ForEachHardwareInput(inputChannels(),
                       [&](AudioInputChannel& input) { SelectIfOffered(input.digitalRefLevel(), theID); });
}

void AudioDevice::setAllOutDigitalReferences(UInt32 theID) {
  for (const auto& output : outputChannels())
    if (output) SelectIfOffered(output->digitalRefLevel(), theID);
}

// Sets one mixer's fader to 0.0 on the master and on each enabled input. Inputs that are switched
// off, or whose flag hasn't been read, keep their faders.
void AudioDevice::defaultAllFaders(int mixer) {
  for (const auto& input : inputChannels())
    if (input && IsMixerInput(*input))
      if (auto fader = EntryAt(input->faders(), mixer)) fader->setValue(0.0);
}

void AudioDevice::defaultAllPans(int mixer) {
  for (const auto& input : inputChannels())
    if (input && IsMixerInput(*input))
      if (auto pan = EntryAt(input->pans(), mixer)) pan->setValue(0.0);
}

// The master is tested for first because IsMixerInput would let it in. Solo takes no mixer index:
// there is one per input, unlike faders, pans and mutes.
void AudioDevice::soloAll(soloState state) {
  for (const auto& input : inputChannels())
    if (input && input->hardwareType != HardwareChannelType::isMaster && IsMixerInput(*input))
      if (auto solo = input->solo()) solo->setValue(state);
}

// `muteChannel` is a position in each input's list of mutes, not a channel number. The master is
// muted or unmuted along with the inputs.
void AudioDevice::muteAll(muteState state, int muteChannel) {
  for (const auto& input : inputChannels())
    if (input && IsMixerInput(*input))
      if (auto mute = EntryAt(input->mutes(), muteChannel)) mute->setValue(state);
}

// Unlike the mixer setters, this doesn't ask for the enabled flag, so inputs hidden from the mixer
// are reset too.
void AudioDevice::defaultAllInputTrims() {
  ForEachHardwareInput(inputChannels(), [](AudioInputChannel& input) {
    if (auto trim = input.trim()) trim->setValue(0.0);
  });
}

void AudioDevice::defaultAllOutputTrims() {
  for (const auto& output : outputChannels())
    if (output)
      if (auto trim = output->trim()) trim->setValue(0.0);
}

// Only true acts: false returns at once and leaves the outputs muted or not, as they were.
void AudioDevice::setMasterMute(bool mute) {
  if (!mute) return;
  const std::shared_ptr<MonitorControl> outputs[] = {mainOut(), hp1Monitor(), hp2Monitor()};
  for (const auto& output : outputs) {
    // An output whose mute can't be read is passed over. The test is for a value being present, so
    // an output that is not muted at the moment still gets muted.
    if (!output || !output->_Mute() || !output->_Mute()->value()) continue;
    output->setMute(true);
    output->updateMute();
  }
}
