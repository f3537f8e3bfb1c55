// The remote's LEDs: the status report, the programmable buttons' LEDs, the
// error flash, and the dark display while the computer sleeps.

#include <algorithm>

#include "RemoteControlManager.h"
#include "dispatch/dispatch.h"
#include "ui/NSNotificationCenter.h"
#include "ui/NSWorkspace.h"

namespace {

// LED codes.
constexpr UInt8 ledDim = 0x02;
constexpr UInt8 ledPhantomOn = 0x14;
constexpr UInt8 ledProgrammableOn = 0x50;
constexpr UInt8 ledFocused = 0x7F;
constexpr UInt8 ledMuted = 0x84;
constexpr UInt8 ledFocusedMuted = 0xFE;

// Report bytes.
constexpr std::size_t inputChannelLEDs = 13;
constexpr std::size_t micTypeLED = 21;
constexpr std::size_t phantomPowerLED = 22;
constexpr std::size_t lineTypeLED = 23;
constexpr std::size_t instrumentTypeLED = 24;
constexpr std::size_t headphone1LED = 25;
constexpr std::size_t headphone2LED = 26;
constexpr std::size_t mainOutputLED = 27;
constexpr std::size_t programmableLEDBytes = 28;
constexpr std::size_t lastLED = 35;

constexpr std::uint64_t kFlashStepNanos = 50'000'000ull;
constexpr std::uint64_t kFlashEndNanos = 100'000'000ull;

// A switch of a monitor output that is present and not 0.
bool IsOn(const std::shared_ptr<CoreAudioValueProperty<UInt32>>& wrapper) {
  auto v = wrapper ? wrapper->value() : std::nullopt;
  return v && *v != 0;
}

bool Muted(const std::shared_ptr<MonitorControl>& output) { return output && IsOn(output->_Mute()); }

bool PhantomOn(AudioInputChannel& input) {
  auto phantom = input.phantomPower();
  return phantom && phantom->value() == true;
}

// An input's type and whether its phantom power is on; none for an absent type.
struct InputType {
  AnalogInputType type;
  bool phantom;
};
std::optional<InputType> TypeOf(AudioInputChannel& input) {
  auto type = input.analogInputType();
  if (!type) return std::nullopt;
  return InputType{*type, *type == AnalogInputType::isMic && PhantomOn(input)};
}

// The type byte and the code it lights for the selected (focused == false)
// or the focused input.
std::pair<std::size_t, UInt8> TypeLED(const InputType& t, bool focused) {
  switch (t.type) {
    case AnalogInputType::isMic:
      if (t.phantom) return {phantomPowerLED, focused ? ledPhantomOn : ledDim};
      return {micTypeLED, focused ? ledFocused : ledDim};
    case AnalogInputType::isLine: return {lineTypeLED, focused ? ledFocused : ledDim};
    case AnalogInputType::isInstrument: return {instrumentTypeLED, focused ? ledFocused : ledDim};
  }
  return {micTypeLED, 0};
}

// The flash: every input, type (but phantom power) and output LED lit.
std::vector<UInt8> FlashReport() {
  std::vector<UInt8> report(kRemoteOutputReportLength, 0);
  for (std::size_t i = inputChannelLEDs; i <= mainOutputLED; ++i)
    if (i != phantomPowerLED) report[i] = ledDim;
  return report;
}

}  // namespace

void RemoteControlManager::sendMessage(const std::vector<UInt8>& bytes) {
  if (hidManager) hidManager->sendReport(hidManager->hidDevices, bytes);
}

std::vector<UInt8> RemoteControlManager::ledStatusReport() {
  std::vector<UInt8> report(kRemoteOutputReportLength, 0);
  fillLEDStatus(report.data());
  return report;
}

void RemoteControlManager::fillLEDStatus(UInt8* report) {
  std::fill(report, report + kRemoteOutputReportLength, 0);
  if (audioDeviceList.empty()) {
    std::copy(noDeviceReport().begin(), noDeviceReport().end(), report);
    return;
  }
  const Int a = activeDevice;
  // An active unit outside the list shows nothing.
  if (a < 0 || a >= 2 || static_cast<std::size_t>(a) >= audioDeviceList.size()) return;
  const std::size_t ua = static_cast<std::size_t>(a);
  AudioDevice& device = *audioDeviceList[ua];
  static const InputList kNone;
  const InputList& inputs = ua < micPreChannels.size() ? micPreChannels[ua] : kNone;

  // Inputs: one byte each from byte 13 on (a unit with more than eight
  // writes on into the bytes the later steps rewrite; never past byte 35).
  for (std::size_t i = 0; i < inputs.size() && inputChannelLEDs + i <= lastLED; ++i)
    report[inputChannelLEDs + i] = inputs[i] && inputs[i]->isMicPreChannel() ? ledDim : 0;

  const bool twoHeadphones = headphoneChannelCount[ua] > 1;
  const bool hp1Muted = Muted(device.hp1Monitor());
  const bool hp2Muted = twoHeadphones && Muted(device.hp2Monitor());
  const auto mainMute = device.mainOut()->_Mute()->value();
  const bool mainMuted = mainMute && *mainMute != 0;
  report[headphone1LED] = hp1Muted ? ledMuted : ledDim;
  if (twoHeadphones) report[headphone2LED] = hp2Muted ? ledMuted : ledDim;
  if (mainMute) report[mainOutputLED] = mainMuted ? ledMuted : ledDim;
  report[micTypeLED] = report[lineTypeLED] = report[instrumentTypeLED] = report[phantomPowerLED] = 0;

  // The selected input's type, then the focused input's over it (one look
  // when they are the same input).
  const Int L = channelSelection[ua];
  const Int M = micPreChannelCount[ua];
  auto inputAt = [&](Int n) -> AudioInputChannel* {
    return n >= 0 && static_cast<std::size_t>(n) < inputs.size() ? inputs[static_cast<std::size_t>(n)].get() : nullptr;
  };
  AudioInputChannel* selected = inputAt(analogInputSelection[ua]);
  AudioInputChannel* focused = L < M ? inputAt(L) : nullptr;
  std::optional<InputType> selectedType;
  if (selected && selected->isMicPreChannel()) {
    selectedType = TypeOf(*selected);
    if (selectedType) {
      auto [byte, code] = TypeLED(*selectedType, false);
      report[byte] = code;
    }
  }
  if (focused) {
    const auto focusedType = focused == selected && selectedType ? selectedType : TypeOf(*focused);
    if (focusedType) {
      auto [byte, code] = TypeLED(*focusedType, true);
      report[byte] = code;
    }
  }

  // The focus.
  if (L < M) {
    if (L >= 0) report[inputChannelLEDs + static_cast<std::size_t>(L % 8)] = ledFocused;
  } else if (L == M) {
    report[headphone1LED] = hp1Muted ? ledFocusedMuted : ledFocused;
  } else if (L == M + 1 && twoHeadphones) {
    report[headphone2LED] = hp2Muted ? ledFocusedMuted : ledFocused;
  } else {
    report[mainOutputLED] = mainMuted ? ledFocusedMuted : ledFocused;
  }

  for (std::size_t i = 0; i < programmableLEDs.size(); ++i)
    report[programmableLEDBytes + i] = programmableLEDs[i] ? ledProgrammableOn : 0;
}

void RemoteControlManager::updateLEDStatus() {
  if (stopped_ || !hidManager) return;
  UInt8 report[kRemoteOutputReportLength];
  fillLEDStatus(report);
  hidManager->sendReport(hidManager->hidDevices, report, sizeof report);
}

void RemoteControlManager::errorState() {
  if (stopped_ || inErrorState.exchange(true)) return;
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                 [self = shared_from_this()] { self->flash(); });
}

void RemoteControlManager::flash() {
  static const std::vector<UInt8> lit = FlashReport();
  // Each send goes to a copy of the list taken under the transport's lock;
  // a remote removed meanwhile answers that send with kIOReturnNoDevice.
  auto send = [this](const std::vector<UInt8>& report) {
    if (hidManager) hidManager->sendReport(hidManager->devicesSnapshot(), report);
  };
  for (int i = 0; i < 3; ++i) {
    send(lit);
    dispatch::SleepFor(kFlashStepNanos);
    send(allOffReport());
    dispatch::SleepFor(kFlashStepNanos);
  }
  dispatch::SleepFor(kFlashEndNanos);
  // The display comes back on the main thread, which then ends the flash.
  dispatch_async(dispatch_get_main_queue(), [self = shared_from_this()] {
    self->updateLEDStatus();
    self->inErrorState = false;
  });
}

void RemoteControlManager::sleepListener(const NSNotification& notification) {
  if (stopped_) return;
  if (notification.name() == NSWorkspaceWillSleepNotification) {
    sendMessage(allOffReport());
  } else if (notification.name() == NSWorkspaceDidWakeNotification) {
    devicesChanged();
  }
}

// --- the programmable buttons' LEDs ---------------------------------------------

void RemoteControlManager::updateProgrammableLEDsStatus() {
  if (audioDeviceList.empty()) return;
  AudioDevice& first = *audioDeviceList.front();
  const Int u = activeDevice;
  const bool inRange = u >= 0 && u < 2;
  const Int f = inRange ? channelSelection[static_cast<std::size_t>(u)] : -1;
  const Int s = inRange ? analogInputSelection[static_cast<std::size_t>(u)] : -1;
  const bool onAnalogInput = inRange && f == s;
  const auto focused = onAnalogInput ? micPreInput(u, s) : nullptr;

  // The first unit's members, each read once and only when a rule asks.
  std::shared_ptr<MonitorControlWithAltSource> main;
  auto firstMain = [&]() -> MonitorControlWithAltSource& {
    if (!main) main = first.mainOut();
    return *main;
  };
  std::optional<std::optional<UInt32>> speakerSetValue;
  auto speakerSet = [&]() -> std::optional<UInt32> {
    if (!speakerSetValue) {
      auto set = first.speakerSet();
      auto raw = set ? set->speakerSetSelections() : nullptr;
      auto v = raw ? raw->value() : std::nullopt;
      speakerSetValue = v && *v >= 1 && *v <= 7 ? v : std::nullopt;
    }
    return *speakerSetValue;
  };
  // A switch of the first unit's Main: absent leaves the LED unlit.
  auto firstUnitFlag = [&](Switch which) { return IsOn(SwitchWrapper(firstMain(), which)); };
  auto focusedFlag = [&](const std::shared_ptr<BoolPropertyProtocol>& flag) { return flag && flag->value() == true; };

  for (std::size_t k = 0; k < programmableLEDs.size(); ++k) {
    bool lit = false;
    const Int id = programmableButtons[k];
    switch (id) {
      case 1: lit = activeDevice == 1; break;
      // Lit unless some present value of the outputs is off.
      case 2:
      case 5: lit = allOn(Switch::Mute, true); break;
      case 3:
      case 6: lit = firstUnitFlag(Switch::Mute); break;
      case 4: lit = allOn(Switch::Mute, false); break;
      case 7: lit = firstUnitFlag(Switch::Dim); break;
      case 8: lit = allOn(Switch::Dim, false); break;
      case 9: lit = allOn(Switch::Dim, true); break;
      case 10: lit = firstUnitFlag(Switch::Sum); break;
      case 11: lit = allOn(Switch::Sum, false); break;
      case 12: lit = allOn(Switch::Sum, true); break;
      case 13: {
        auto v = speakerSet();
        lit = v && *v >= 2;
        break;
      }
      case 14: {
        // Equal raw attenuations; an absent level or reference leaves it unlit.
        auto level = firstMain()._Level()->value();
        auto reference = first.remoteReferenceLevel();
        auto r = reference ? reference->value() : std::nullopt;
        lit = level && r && *level == *r;
        break;
      }
      case 16:
      case 17: {
        auto talkback = first.talkBackOn();  // absent: unlit
        lit = talkback && talkback->value() == true;
        break;
      }
      case 19: lit = focused && focusedFlag(focused->phantomPower()); break;
      case 20: lit = focused && focusedFlag(focused->phaseInvert()); break;
      case 21: lit = focused && focusedFlag(focused->group()); break;
      case 22: lit = focused && focused->softLimitEnable() == true; break;
      case 23: case 24: case 25: case 26: case 27: case 28: case 29: case 30:
        lit = onAnalogInput && s == id - 23;
        break;
      case 35: {
        auto alt = firstMain().useAltSource();
        lit = alt && alt->value() == true;
        break;
      }
      case 36:
      case 37:
      case 38: {
        auto v = speakerSet();
        lit = v && *v == (id == 36 ? 1u : id == 37 ? 2u : 4u);
        break;
      }
      default: break;  // 0, 15, 18, 31-34 and every id above 38: never
    }
    programmableLEDs[k] = lit;
  }
}
