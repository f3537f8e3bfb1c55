// Clear meters, mute all and talkback, and the keyboard of every window:
// focus ring, level steps with acceleration while a key is held, C,
// Shift-M and T held for talkback.
#include "Commands.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "MonitorControl.h"
#include "ViewController.h"
#include "dispatch/Clock.h"

namespace {

std::shared_ptr<AudioDevice> FirstDevice() { return audioDevices.empty() ? nullptr : audioDevices.front(); }

CustomButton* EssentialsTalkbackButton() {
  if (!viewController || !viewController->essentialsWindow) return nullptr;
  const auto& view = viewController->essentialsWindow->essentialsView;
  return view && view->controlsBlock ? view->controlsBlock->talkbackButton.get() : nullptr;
}

// The ring position a digit key picks (1 to 8), or -1.
int DigitPosition(unsigned short keyCode) {
  switch (keyCode) {
    case kVK_ANSI_1: return 0;
    case kVK_ANSI_2: return 1;
    case kVK_ANSI_3: return 2;
    case kVK_ANSI_4: return 3;
    case kVK_ANSI_5: return 4;
    case kVK_ANSI_6: return 5;
    case kVK_ANSI_7: return 6;
    case kVK_ANSI_8: return 7;
    default: return -1;
  }
}

// Steps the focused entry's level when the focus is an entry of the ring
// (the plug-in's "no focus" value is not).
void StepFocused(AudioDevice& device, std::int64_t focus, int steps) {
  const auto ring = device.focusChannels();
  if (focus < 0 || focus >= static_cast<std::int64_t>(ring.size())) return;
  if (const auto& entry = ring[static_cast<std::size_t>(focus)]) entry->increment(steps);
}

// The first monitor output of the ring: the ring ends with the monitor
// outputs, so it is the length less their number. -1 without one.
// Counting the ring's own monitor entries, not three per device, keeps H
// on a headphone output with two units or a headphone without a level.
std::int64_t FirstMonitorPosition(AudioDevice& device) {
  const auto ring = device.focusChannels();
  std::int64_t monitors = 0;
  for (const auto& entry : ring)
    if (std::dynamic_pointer_cast<MonitorControl>(entry)) ++monitors;
  if (monitors == 0) return -1;
  return static_cast<std::int64_t>(ring.size()) - monitors;
}

// Seconds between two times since 1970, to the microsecond: the
// difference of two such large numbers carries rounding noise far below
// that, which must not tip a key held exactly 0.5 s over the threshold.
double HeldSeconds(double now, double since) { return std::round((now - since) * 1e6) / 1e6; }

}  // namespace

bool ClearMeters() {
  const auto device = FirstDevice();
  if (!device) return false;
  const auto trigger = device->clearPeakOverMeters();
  if (!trigger) return false;
  const std::optional<bool> held = trigger->value();
  if (!held) return false;
  trigger->setValue(!*held);
  device->clearMetersUI();
  return true;
}

bool MuteAllOutputs() {
  bool any = false;
  for (const auto& device : audioDevices) {
    if (!device) continue;
    device->setMasterMute(true);
    any = true;
  }
  return any;
}

void SetTalkbackFromKey(bool on, bool latching) {
  const auto device = FirstDevice();
  if (!device) return;
  if (const auto talkback = device->talkBackOn()) talkback->setValue(on);
  if (!viewController) return;
  for (CustomButton* button : {static_cast<CustomButton*>(viewController->talkbackButton.get()),
                               EssentialsTalkbackButton()}) {
    if (!button) continue;
    if (latching) button->canToggle = true;
    SetSilently(button, on);
  }
}

// --- Keys ----------------------------------------------------------------------

void ViewController::keyDown(NSEvent* event) {
  const auto device = FirstDevice();
  if (!event || !device) return;

  const double now = dispatch::WallTimeSeconds();
  if (keypressedTime == 0) {
    keypressedTime = now;
  } else if (const double held = HeldSeconds(now, keypressedTime); held > 0.5) {
    const double steps = held * 4;
    increment = steps >= INT_MAX ? INT_MAX : static_cast<int>(steps);
  }

  const std::int64_t focus = device->controlFocus().value_or(0);
  const unsigned short key = event->keyCode();
  switch (key) {
    case kVK_UpArrow:
      StepFocused(*device, focus, increment);
      return;
    case kVK_DownArrow:
      StepFocused(*device, focus, -increment);
      return;
    case kVK_LeftArrow:
      device->setControlFocus(focus - 1, -1);
      return;
    case kVK_RightArrow:
      device->setControlFocus(focus + 1, 1);
      return;
    default:
      break;
  }
  if (const int position = DigitPosition(key); position >= 0) {
    device->setControlFocus(position, 0);
    return;
  }
  switch (key) {
    case kVK_ANSI_H:
      if (const std::int64_t first = FirstMonitorPosition(*device); first >= 0) device->setControlFocus(first, 0);
      break;
    case kVK_ANSI_M:
      if (event->modifierFlags() & NSEventModifierFlagShift) MuteAllOutputs();
      break;
    case kVK_ANSI_C:
      ClearMeters();
      break;
    case kVK_ANSI_T:
      SetTalkbackFromKey(true, true);
      break;
    default:
      break;
  }
}

void ViewController::keyUp(NSEvent* event) {
  keypressedTime = 0;
  increment = 1;
  if (!event || event->keyCode() != kVK_ANSI_T) return;
  SetTalkbackFromKey(false, false);
}
