// The unit's remaining settings: S/PDIF and optical options of its module
// slots, insert labels, clock source and external clock lock, meter hold
// modes, the gain of grouped preamplifiers; the defaults of all unit
// settings; and the unit's packets for its channels, mixers and settings.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "Kesto2TAudioDevice.h"
#include "dispatch/Clock.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarPropertySelectors.h"

namespace {

using Ctx = _eChangeContext;
using Prop = _MarivaneIO2DeviceProperty;

constexpr AudioObjectPropertyScope kSettingsGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kSettingsInputScope = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kSettingsOutputScope = kAudioObjectPropertyScopeOutput;
// What an insert label packet carries: 23 bytes of UTF-8 text and a zero.
constexpr size_t kInsertLabelTextBytes = 23;

CFStringRef CreateEmptyString() { return CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingUTF8); }

// Replaces *field with a copy of text (the empty string for null); answers
// whether the text differed.
bool ReplaceText(CFStringRef* field, CFStringRef text) {
  CFStringRef copy = text != nullptr ? CFStringCreateCopy(kCFAllocatorDefault, text) : CreateEmptyString();
  const bool changed = *field == nullptr || !CFEqual(*field, copy);
  if (!changed) {
    CFRelease(copy);
    return false;
  }
  if (*field != nullptr) CFRelease(*field);
  *field = copy;
  return true;
}

bool IsOpticalModule(UInt32 type) { return type == 2 || type == 7 || type == 10 || type == 11; }
bool IsCompactModule(UInt32 type) { return type == 7 || type == 11; }

}  // namespace

std::string Kesto2TAudioDevice::insertLabelPacketText(CFStringRef text) {
  std::string utf8 = text != nullptr ? cf::ToStdString(text) : std::string();
  const char* space = " \t\r\n\v\f";
  const size_t first = utf8.find_first_not_of(space);
  if (first == std::string::npos) return {};
  utf8 = utf8.substr(first, utf8.find_last_not_of(space) - first + 1);
  if (utf8.size() > kInsertLabelTextBytes) {
    size_t cut = kInsertLabelTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0u) == 0x80u) --cut;
    utf8.resize(cut);
  }
  return utf8;
}

// ---------------------------------------------------------------------------
// Defaults

void Kesto2TAudioDevice::initUnitSettings() {
  activeSpeakerSet_ = 1;
  attenuation_[kMonitorMain] = 20;
  attenuation_[kMonitorHeadphone] = 40;
  mute_[0] = mute_[1] = true;
  dim_[0] = dim_[1] = false;
  sumToMono_[0] = sumToMono_[1] = false;
  dimmedForTalkback_ = false;
  talkbackDimInOwedReport_ = false;
  keyboardVolumeOutput_ = kMonitorMain;
  mainSource_ = 0;
  alternateMainSource_ = 1;
  headphoneSource_ = 0;
  mainUsesAlternate_ = false;
  headphoneFollowsMain_ = false;
  for (UInt32 slot = 0; slot < 2; ++slot) {
    spdifMirrors_[slot] = 8;
    spdifReplaces_[slot] = 0;
    opticalFormat_[slot] = 2;
    ReplaceText(&spdifReplaceLabels_[slot], nullptr);
  }
  for (CFStringRef& label : insertLabels_) ReplaceText(&label, nullptr);
  externalClockLocked_ = true;
  resetClockSettleCountdown();
}

void Kesto2TAudioDevice::releaseUnitSettings() {
  for (CFStringRef& label : spdifReplaceLabels_) {
    if (label != nullptr) CFRelease(label);
    label = nullptr;
  }
  for (CFStringRef& label : insertLabels_) {
    if (label != nullptr) CFRelease(label);
    label = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Mixers

UInt32 Kesto2TAudioDevice::getSoftwareReturnIDForMixer(UInt32 mixer) {
  StateLock lock(this);
  Quorinth2AudioSystem* system = getSystem();
  if (mixer >= 5 || system == nullptr || mixers_ == nullptr) return 0;
  const UInt32 id = mixers_->getSoftwareReturnID(mixer);
  return id > system->getNumberOfOutputChannels(0) / 2 ? 0 : id;
}

// ---------------------------------------------------------------------------
// S/PDIF and optical

// Replace choices 8-11 and 16-19 name the slot's input pairs 0-3 and 4-7.
void Kesto2TAudioDevice::notifySPDIFReplaceInputs(UInt32 slot, UInt32 choice) {
  StateLock lock(this);
  int pair = -1;
  if (choice >= 8 && choice <= 11) pair = static_cast<int>(choice - 8);
  if (choice >= 16 && choice <= 19) pair = static_cast<int>(choice - 12);
  if (pair < 0) return;
  for (const auto& c : inputChannels_) {
    if (c->moduleSlot() != slot || c->moduleChannel() / 2 != pair) continue;
    notifyScoped(kZelnarCustomProperty_ElementName, kSettingsInputScope, static_cast<UInt32>(c->deviceChannelIndex() + 1));
  }
}

bool Kesto2TAudioDevice::_setSPDIFReplaces(UInt32 slot, UInt32 choice, _eChangeContext context) {
  if (slot > 1) return false;
  if (choice == 19 && IsCompactModule(moduleTypes_[slot])) {
    // The compact modules have no such pair: the unit is told at once.
    choice = 0;
    command_.setSPDIFReplaces(slot, 0);
  }
  const UInt32 old = spdifReplaces_[slot];
  const bool changed = choice != old;
  if (changed) {
    spdifReplaces_[slot] = choice;
    if (context != Ctx::Hardware) command_.setSPDIFReplaces(slot, choice);
    if (context != Ctx::AppSet) notifyGlobal(slot == 0 ? kZelnarCustomProperty_SPDIFReplaceID : kZelnarCustomProperty_SPDIFReplace2ID, 0);
    notifySPDIFReplaceInputs(slot, choice);
    if (old != 0) notifySPDIFReplaceInputs(slot, old);
  }
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::_setSPDIFMirrors(UInt32 slot, UInt32 choice, _eChangeContext context) {
  if (slot > 1) return false;
  const bool changed = choice != spdifMirrors_[slot];
  if (changed) {
    spdifMirrors_[slot] = choice;
    if (context != Ctx::Hardware) command_.setSPDIFMirrors(slot, choice);
    if (context != Ctx::AppSet) notifyGlobal(slot == 0 ? kZelnarCustomProperty_SPDIFMirrorID : kZelnarCustomProperty_SPDIFMirror2ID, 0);
  }
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::setIOBoardSPDIFReplacesLabel(UInt32 slot, CFStringRef label, _eChangeContext context) {
  if (slot > 1) return false;
  updateDirtyFlag(context, ReplaceText(&spdifReplaceLabels_[slot], label));
  return true;
}

bool Kesto2TAudioDevice::_setOpticalFormat(UInt32 slot, UInt32 format, int, _eChangeContext context) {
  StateLock lock(this);
  if (slot > 1 || !IsOpticalModule(moduleTypes_[slot])) return false;
  const bool changed = format != opticalFormat_[slot];
  if (changed) {
    opticalFormat_[slot] = format;
    if (context != Ctx::Hardware) command_.setOpticalPortFormat(slot, format);
    // 'AEof' lives on the slot's first optical input.
    const Kesto2DeviceChannel* first = nullptr;
    for (const auto& c : inputChannels_) {
      if (c->moduleSlot() == slot && c->deviceChannelType() == kChannelTypeOptical &&
          (first == nullptr || c->moduleChannel() < first->moduleChannel()))
        first = c.get();
    }
    if (first != nullptr) notifyScoped(kZelnarCustomProperty_OpticalFormat, kSettingsInputScope, static_cast<UInt32>(first->deviceChannelIndex() + 1));
  }
  for (const auto& c : inputChannels_) {
    if (c->moduleSlot() != slot) continue;
    if (auto* digital = dynamic_cast<Kesto2DeviceDigitalInputChannel*>(c.get())) digital->setOpticalFormat(format);
  }
  for (const auto& c : outputChannels_) {
    if (c->moduleSlot() != slot) continue;
    if (auto* digital = dynamic_cast<Kesto2DeviceDigitalOutputChannel*>(c.get())) digital->setOpticalFormat(format);
  }
  clockSources_.setOpticalIsSPDIF(slot, format == kOpticalFormatSPDIF);
  if (delegate_ != nullptr) {
    delegate_->_notifyStandardInputControlChange(ClockSource, 0, kAudioSelectorControlPropertyAvailableItems);
    delegate_->_notifyStandardInputControlChange(ClockSource, 0, kAudioSelectorControlPropertyItemName);
  }
  if (IsCompactModule(moduleTypes_[0]) || IsCompactModule(moduleTypes_[1])) notifyOutputSourceNamesChanged();
  updateDirtyFlag(context, changed);
  return true;
}

// ---------------------------------------------------------------------------
// Labels

OSStatus Kesto2TAudioDevice::_setInsertLabel(CFStringRef text, UInt32 insert, _eChangeContext context) {
  if (insert < 1 || insert > 8) return kAudioHardwareUnspecifiedError;
  const bool changed = ReplaceText(&insertLabels_[insert - 1], text);
  if (context != Ctx::Hardware) {
    // Sent also unchanged: the unit shows the label on its front panel.
    const std::string shown = insertLabelPacketText(insertLabels_[insert - 1]);
    command_.setInsertLabel(shown.c_str(), insert);
  }
  notifyScoped(kZelnarCustomProperty_InsertNameForID, kSettingsInputScope, 1);
  updateDirtyFlag(context, changed);
  return 0;
}

CFStringRef Kesto2TAudioDevice::createInsertLabel(UInt32 id) const {
  StateLock lock(this);
  if (id < 8 && insertLabels_[id] != nullptr && CFStringGetLength(insertLabels_[id]) > 0)
    return CFStringCreateCopy(kCFAllocatorDefault, insertLabels_[id]);
  const std::string name = "Insert " + std::to_string(id + 1);
  return CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
}

void Kesto2TAudioDevice::clearCustomLabels() {
  StateLock lock(this);
  setIOBoardSPDIFReplacesLabel(0, nullptr, Ctx::Hardware);
  setIOBoardSPDIFReplacesLabel(1, nullptr, Ctx::Hardware);
  for (const auto& c : inputChannels_) {
    if (auto* input = dynamic_cast<Kesto2DeviceInputChannel*>(c.get())) input->setCustomLabel(nullptr, Ctx::Hardware);
  }
}

bool Kesto2TAudioDevice::setCustomPlaybackLabel(UInt32 index, CFStringRef, _eChangeContext context) {
  StateLock lock(this);
  // The audio system keeps the label; the unit's names of it change.
  updateDirtyFlag(context, true);
  notifyScoped(kZelnarCustomProperty_ElementName, kSettingsInputScope, index + static_cast<UInt32>(inputChannels_.size()));
  notifyOutputSourceNamesChanged();
  return true;
}

// ---------------------------------------------------------------------------
// Clock

bool Kesto2TAudioDevice::_setClockSource(const _MarivaneIO2DeviceClockSource& source, int, _eChangeContext context) {
  // The manager takes any source its list offers; the host hears of a
  // reported one all the same.
  const _MarivaneIO2DeviceClockSource current = clockSources_.currentClockSource();
  const bool changed = current.kind != source.kind || current.port != source.port;
  if (!changed && context != Ctx::ConfigurationChange) return true;
  clockSources_.setClockSource(source);
  if (context != Ctx::Hardware) command_.setClockSource(source.kind, static_cast<UInt8>(source.port));
  // The standard clock-source property ('csrc'): a notice on any other
  // selector would reach none of its listeners.
  notifyGlobal(kAudioDevicePropertyClockSource, 0);
  if (delegate_ != nullptr) {
    const AudioObjectPropertyAddress status{kZelnarCustomProperty_ClockStatus, kSettingsGlobal, 0};
    delegate_->NotifyPropertyChanges(&status, 1);
  }
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::clockIsLocked() {
  return clockSources_.currentClockSource().kind == kClockSourceInternal || externalClockLocked_;
}

void Kesto2TAudioDevice::_setExternalClockLock(bool locked) {
  if (locked == externalClockLocked_) return;
  // With the lock back the units' rings are aligned afresh.
  if (locked) {
    if (Quorinth2AudioSystem* system = getSystem()) system->clearMultiUnitSyncParameters(false);
  }
  externalClockLocked_ = locked;
  if (delegate_ != nullptr) {
    const AudioObjectPropertyAddress status{kZelnarCustomProperty_ClockStatus, kSettingsGlobal, 0};
    delegate_->NotifyPropertyChanges(&status, 1);
  }
}

void Kesto2TAudioDevice::resetClockSettleCountdown() {
  std::lock_guard<std::mutex> lock(settleMutex_);
  settleCountdown_ = kClockSettleCount;
}

bool Kesto2TAudioDevice::gateMetering() {
  if (clockSources_.currentClockSource().kind == kClockSourceInternal) {
    std::lock_guard<std::mutex> lock(settleMutex_);
    if (settleCountdown_ > 0) {
      --settleCountdown_;
      return false;
    }
  }
  return clockIsLocked();
}

// ---------------------------------------------------------------------------
// Meter holds

bool Kesto2TAudioDevice::_setMeterHold(_CommonMeterHold* held, _CommonMeterHold mode, _eChangeContext context,
                                       MeterHoldSender send, FourCharCode selector) {
  const bool changed = mode != *held;
  if (changed) {
    *held = mode;
    if (context == Ctx::AppSet || context == Ctx::SnapshotFileRecall) (command_.*send)(mode);
    notifyGlobal(selector, 0);
  }
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::_setMeterPeakHold(_CommonMeterHold mode, _eChangeContext context) {
  return _setMeterHold(&peakHold_, mode, context, &ZelnarTBTCommand::setMeterPeakHold, kZelnarCustomProperty_PeakHoldMode);
}

bool Kesto2TAudioDevice::_setMeterOverHold(_CommonMeterHold mode, _eChangeContext context) {
  return _setMeterHold(&overHold_, mode, context, &ZelnarTBTCommand::setMeterOverHold, kZelnarCustomProperty_OverHoldMode);
}

// A mode for the whole system goes to every unit through the audio system.
bool Kesto2TAudioDevice::setMeterPeakHold(_CommonMeterHold mode, int, bool toSystem) {
  if (toSystem) {
    if (Quorinth2AudioSystem* system = getSystem()) return system->setMeterPeakHold(mode) == 0;
  }
  return _setMeterPeakHold(mode, Ctx::AppSet);
}

bool Kesto2TAudioDevice::setMeterOverHold(_CommonMeterHold mode, int, bool toSystem) {
  if (toSystem) {
    if (Quorinth2AudioSystem* system = getSystem()) return system->setMeterOverHold(mode) == 0;
  }
  return _setMeterOverHold(mode, Ctx::AppSet);
}

void Kesto2TAudioDevice::meterHoldTaken(bool peak, _CommonMeterHold mode) {
  // Not under StateLock: a unit's report passes its mode on to the other
  // units from under its own lock, and the marks are atomic.
  const std::uint32_t undelivered = command_.undeliveredPackets();
  if (peak) {
    _setMeterPeakHold(mode, Ctx::AppSet);
  } else {
    _setMeterOverHold(mode, Ctx::AppSet);
  }
  settingTaken(undelivered);
}

void Kesto2TAudioDevice::_setClearMeters(int, bool fromHardware) {
  if (!fromHardware) command_.clearMeters();
}

// ---------------------------------------------------------------------------
// Preamplifier gain and gain groups

OSStatus Kesto2TAudioDevice::setMicGainForInput(int input, UInt32 gain, _eGainChangeSource source) {
  StateLock lock(this);
  return Kesto2DeviceMicPreGroups::setMicGainForInput(this, input, gain, source);
}

OSStatus Kesto2TAudioDevice::setInstrumentGainForInput(int input, UInt32 gain, _eGainChangeSource source) {
  StateLock lock(this);
  return Kesto2DeviceMicPreGroups::setInstrumentGainForInput(this, input, gain, source);
}

OSStatus Kesto2TAudioDevice::setCurrentGainForInput(int input, UInt32 gain, _eGainChangeSource source) {
  StateLock lock(this);
  return Kesto2DeviceMicPreGroups::setCurrentGainForInput(this, input, gain, source);
}

void Kesto2TAudioDevice::setGrouping(bool on, int input, _eChangeContext context) {
  Kesto2DeviceMicPreGroups::setGrouping(this, on, input, context);
}

bool Kesto2TAudioDevice::inputCanBeGrouped(int input) const {
  return Kesto2DeviceMicPreGroups::inputCanBeGrouped(this, input);
}

_MarivaneIO2Group Kesto2TAudioDevice::currentGroup(int input) const {
  return Kesto2DeviceMicPreGroups::currentGroup(this, input);
}

// ---------------------------------------------------------------------------
// The unit's packets

bool Kesto2TAudioDevice::handOnChannelOrMixerPacket(const _Quorinth2DriverCommandPacket* packet, OSStatus* outResult) {
  const UInt8 id = packet->deviceProperty;
  if (Kesto2TMixerMatrix::isMixerDeviceProperty(id)) {
    StateLock lock(this);
    if (mixers_ == nullptr) return false;
    *outResult = mixers_->packetFromHardwareArrived(packet) ? 1 : 0;
    return true;
  }
  const std::vector<std::unique_ptr<Kesto2DeviceChannel>>* list = nullptr;
  switch (static_cast<Prop>(id)) {
    case Prop::AnalogInputType:
    case Prop::SoftLimit:
    case Prop::InputPhantomPower:
    case Prop::InputPolarityReverse:
    case Prop::InputGroup:
    case Prop::HighPassFilter:
    case Prop::InsertEnable:
    case Prop::AnalogInputTrim:
    case Prop::AnalogInputVariableTrim:
    case Prop::AnalogInputDigitalReferenceLevel:
    case Prop::InsertAssign:
    case Prop::PreviousSoftLimit:
      list = &inputChannels_;
      break;
    case Prop::AnalogOutputReferenceLevel:
    case Prop::AnalogOutputTrim:
    case Prop::AnalogOutputDigitalReferenceLevel:
      list = &outputChannels_;
      break;
    default:
      return false;
  }
  StateLock lock(this);
  if (packet->index1 >= list->size()) return false;
  *outResult = (*list)[packet->index1]->packetFromHardwareArrived(packet) ? 1 : 0;
  return true;
}

void Kesto2TAudioDevice::applySettingsPacket(const _Quorinth2DriverCommandPacket* packet) {
  const UInt32 length = std::min<UInt32>(packet->dataLength, sizeof packet->data);
  const UInt8 d0 = length > 0 ? packet->data[0] : 0;
  const UInt8 d1 = length > 1 ? packet->data[1] : 0;
  const UInt32 index = packet->index1;
  const Ctx hw = Ctx::Hardware;
  const Prop property = static_cast<Prop>(packet->deviceProperty);
  // The unit's report of a setting is written under the same lock as a
  // client's set of it (the system's calls hold it), so that neither reads
  // what the other is replacing. The routing reset and the clock lock take
  // the IO lock, which never comes inside this one: they lock their own
  // steps.
  std::optional<StateLock> lock;
  if (property != Prop::ResetRouting && property != Prop::ExternalClockLock) {
    lock.emplace(this);
    // A unit kept as it left takes no report any more.
    if (serviceEnded_) return;
  }
  switch (property) {
    case Prop::MicInputGain:
      setMicGainForInput(static_cast<int>(index), d0, kGainChangeFromHardware);
      break;
    case Prop::InstrumentInputGain:
      setInstrumentGainForInput(static_cast<int>(index), d0, kGainChangeFromHardware);
      break;
    case Prop::MainOutMode:
      _setMainOutputMode(d0, hw);
      break;
    case Prop::ActiveSpeakerSet:
      _setActiveSpeakerSet(d0, 0, hw);
      break;
    case Prop::OutputAttenuation:
      _setOutputAttenuation(index, d0, 0, hw);
      break;
    case Prop::OutputMute:
      _setOutputMute(index, d0 != 0, 0, hw);
      break;
    case Prop::OutputDim:
      // While talkback dims the main output, the unit's report of that dim
      // (at its return to the chain, or the echo of talkback's command) is
      // talkback's, not the user's: taken as the user's, it would stay lit
      // after talkback ends and be stored.
      // So is the dim in a full report made before talkback's end, which
      // may come after it.
      if (index == kMonitorMain && d0 != 0 && (dimmedForTalkback_ || talkbackDimInOwedReport_)) break;
      _setOutputDim(index, d0 != 0, 0, hw);
      break;
    case Prop::OutputSumToMono:
      _setOutputSumToMono(index, d0 != 0, 0, hw);
      break;
    case Prop::OpticalPortFormat:
      _setOpticalFormat(index, d0, 0, hw);
      break;
    case Prop::KeyboardVolumeControl:
      _setKeyboardVolumeControl(d0, hw);
      break;
    // The unit's hold mode holds for the whole system: this unit takes it
    // as reported (nothing goes back), the others through the system.
    case Prop::MeterPeakHold:
      _setMeterPeakHold(d0, hw);
      setMeterPeakHold(d0, 0, true);
      break;
    case Prop::MeterOverHold:
      _setMeterOverHold(d0, hw);
      setMeterOverHold(d0, 0, true);
      break;
    case Prop::ClearMeters:
      _setClearMeters(0, true);
      break;
    case Prop::ClockSource:
      if (length >= 2) _setClockSource(_MarivaneIO2DeviceClockSource{d0, d1, 0}, 0, hw);
      break;
    case Prop::WordClockInputTermination:
      _setWordClockInputTermination(d0 != 0, 0, hw);
      break;
    case Prop::ResetRouting: {
      // The unit put its routing and labels back to their defaults: in an
      // audio system, first the system's routing, talkback, remote and
      // labels, then the unit's own sources; the labels in any case.
      if (Quorinth2AudioSystem* system = getSystem()) {
        system->resetRouting(nullptr);
        system->setDefaultTalkbackSourceDevice();
        system->setTalkbackDestination(0);
        system->setRemoteDefaults(true);
        system->clearAllCustomLabels();
        system->configureMasterSlaveSpecificSettings();
        mainSource_ = 0;
        alternateMainSource_ = 1;
        headphoneSource_ = 0;
        mainUsesAlternate_ = false;
        std::vector<AudioObjectPropertyAddress> addresses;
        for (UInt32 e : {kRouteHP1, kRouteMainAlt, kRouteMain}) addresses.push_back({kZelnarCustomProperty_OutputSourceID, kSettingsOutputScope, e});
        for (UInt32 e = 16; e <= 31; ++e) addresses.push_back({kZelnarCustomProperty_OutputSourceID, kSettingsOutputScope, e});
        _notifyPropertyChanges(audioObjectID_, addresses.data(), static_cast<UInt32>(addresses.size()));
      }
      {
        StateLock lock(this);
        if (mixers_ != nullptr) mixers_->setDefaultInputLabels(hw);
        for (const auto& c : inputChannels_) {
          if (auto* input = dynamic_cast<Kesto2DeviceInputChannel*>(c.get())) input->setCustomLabel(nullptr, hw);
        }
      }
      StateLock labels(this);
      for (UInt32 insert = 1; insert <= 8; ++insert) _setInsertLabel(nullptr, insert, hw);
      break;
    }
    case Prop::ExternalClockLock:
      _setExternalClockLock(d0 != 0);
      break;
    case Prop::SPDIFMirrors:
      _setSPDIFMirrors(index, d0, hw);
      break;
    case Prop::SPDIFReplaces:
      _setSPDIFReplaces(index, d0, hw);
      break;
    case Prop::InsertLabel: {
      const char* text = reinterpret_cast<const char*>(packet->data);
      const std::string label(text, strnlen(text, length));
      CFStringRef string = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(label.data()),
                                                   static_cast<CFIndex>(label.size()), kCFStringEncodingUTF8, false);
      if (string != nullptr) {
        _setInsertLabel(string, index + 1, hw);
        CFRelease(string);
      }
      break;
    }
    default:
      break;
  }
}
