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

// The type byte of an input and the code it lights for the selected
// (focused == false) or focused input; nothing for an absent type.
std::optional<std::pair<std::size_t, UInt8>> TypeLED(AudioInputChannel& input, bool focused) {
  auto type = input.analogInputType();
  if (!type) return std::nullopt;
  switch (*type) {
    case AnalogInputType::isMic:
      if (PhantomOn(input)) return std::make_pair(phantomPowerLED, focused ? ledPhantomOn : ledDim);
      return std::make_pair(micTypeLED, focused ? ledFocused : ledDim);
    case AnalogInputType::isLine: return std::make_pair(lineTypeLED, focused ? ledFocused : ledDim);
    case AnalogInputType::isInstrument: return std::make_pair(instrumentTypeLED, focused ? ledFocused : ledDim);
  }
  return std::nullopt;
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
  if (audioDeviceList.empty()) return noDeviceReport();
  std::vector<UInt8> report(kRemoteOutputReportLength, 0);
  const Int a = activeDevice;
  auto device = unit(a);
  if (!device || a >= 2) return report;  // an active unit outside the list shows nothing
  const std::size_t ua = static_cast<std::size_t>(a);
  static const InputList kNone;
  const InputList& inputs = ua < micPreChannels.size() ? micPreChannels[ua] : kNone;

  // Inputs: one byte each from byte 13 on (a unit with more than eight
  // writes on into the bytes the later steps rewrite; never past byte 35).
  for (std::size_t i = 0; i < inputs.size() && inputChannelLEDs + i <= lastLED; ++i)
    report[inputChannelLEDs + i] = inputs[i] && inputs[i]->isMicPreChannel() ? ledDim : 0;

  auto hp1 = device->hp1Monitor();
  auto hp2 = device->hp2Monitor();
  auto main = device->mainOut();
  const bool twoHeadphones = headphoneChannelCount[ua] > 1;
  report[headphone1LED] = Muted(hp1) ? ledMuted : ledDim;
  if (twoHeadphones) report[headphone2LED] = Muted(hp2) ? ledMuted : ledDim;
  if (main && main->_Mute()->value()) report[mainOutputLED] = Muted(main) ? ledMuted : ledDim;
  report[micTypeLED] = report[lineTypeLED] = report[instrumentTypeLED] = report[phantomPowerLED] = 0;

  // The selected input's type.
  if (auto selected = micPreInput(a, analogInputSelection[ua]); selected && selected->isMicPreChannel())
    if (auto led = TypeLED(*selected, false)) report[led->first] = led->second;

  // The focused input's type, over the selected one's.
  const Int L = channelSelection[ua];
  const Int M = micPreChannelCount[ua];
  if (L < M)
    if (auto focused = micPreInput(a, L))
      if (auto led = TypeLED(*focused, true)) report[led->first] = led->second;

  // The focus.
  if (L < M) {
    if (L >= 0) report[inputChannelLEDs + static_cast<std::size_t>(L % 8)] = ledFocused;
  } else if (L == M) {
    report[headphone1LED] = Muted(hp1) ? ledFocusedMuted : ledFocused;
  } else if (L == M + 1 && headphoneChannelCount[ua] >= 2) {
    report[headphone2LED] = Muted(hp2) ? ledFocusedMuted : ledFocused;
  } else {
    report[mainOutputLED] = Muted(main) ? ledFocusedMuted : ledFocused;
  }

  for (std::size_t i = 0; i < programmableLEDs.size(); ++i)
    report[programmableLEDBytes + i] = programmableLEDs[i] ? ledProgrammableOn : 0;
  return report;
}

void RemoteControlManager::updateLEDStatus() {
  if (stopped_) return;
  sendMessage(ledStatusReport());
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
  auto first = audioDeviceList.front();
  const Int u = activeDevice;
  const bool inRange = u >= 0 && u < 2;
  const Int f = inRange ? channelSelection[static_cast<std::size_t>(u)] : -1;
  const Int s = inRange ? analogInputSelection[static_cast<std::size_t>(u)] : -1;
  const bool onAnalogInput = inRange && f == s;
  auto focused = onAnalogInput ? micPreInput(u, s) : nullptr;

  // A value of the first unit's Main: absent leaves the LED unlit.
  auto firstUnitFlag = [&](Switch which) {
    auto main = first->mainOut();
    return main && IsOn(SwitchWrapper(*main, which));
  };
  // Lit unless some present value of the outputs is off.
  auto allOutputs = [&](Switch which, bool withMain) { return allOn(which, withMain); };
  auto focusedFlag = [&](const std::shared_ptr<BoolPropertyProtocol>& flag) {
    return flag && flag->value() == true;
  };
  auto speakerSet = [&]() -> std::optional<UInt32> {
    auto set = first->speakerSet();
    auto raw = set ? set->speakerSetSelections() : nullptr;
    auto v = raw ? raw->value() : std::nullopt;
    if (!v || *v == 0 || *v > 7) return std::nullopt;
    return v;
  };
  auto talkback = [&] {
    auto t = first->talkBackOn();
    return t && t->value() == true;
  };

  for (std::size_t k = 0; k < programmableLEDs.size(); ++k) {
    bool lit = false;
    const Int id = programmableButtons[k];
    switch (id) {
      case 1: lit = activeDevice == 1; break;
      case 2:
      case 5: lit = allOutputs(Switch::Mute, true); break;
      case 3:
      case 6: lit = firstUnitFlag(Switch::Mute); break;
      case 4: lit = allOutputs(Switch::Mute, false); break;
      case 7: lit = firstUnitFlag(Switch::Dim); break;
      case 8: lit = allOutputs(Switch::Dim, false); break;
      case 9: lit = allOutputs(Switch::Dim, true); break;
      case 10: lit = firstUnitFlag(Switch::Sum); break;
      case 11: lit = allOutputs(Switch::Sum, false); break;
      case 12: lit = allOutputs(Switch::Sum, true); break;
      case 13: {
        auto v = speakerSet();
        lit = v && *v >= 2;
        break;
      }
      case 14: {
        // Equal raw attenuations; an absent level or reference leaves it unlit.
        auto main = first->mainOut();
        auto level = main ? main->_Level()->value() : std::nullopt;
        auto reference = first->remoteReferenceLevel();
        auto r = reference ? reference->value() : std::nullopt;
        lit = level && r && *level == *r;
        break;
      }
      case 16:
      case 17: lit = talkback(); break;  // absent: unlit
      case 19: lit = focused && focusedFlag(focused->phantomPower()); break;
      case 20: lit = focused && focusedFlag(focused->phaseInvert()); break;
      case 21: lit = focused && focusedFlag(focused->group()); break;
      case 22: lit = focused && focused->softLimitEnable() == true; break;
      case 23: case 24: case 25: case 26: case 27: case 28: case 29: case 30:
        lit = onAnalogInput && s == id - 23;
        break;
      case 35: {
        auto main = first->mainOut();
        auto alt = main ? main->useAltSource() : nullptr;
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
