// The control library's buttons, knobs with their read-outs, faders and
// pans, and a block under its offline cover.
#include "ButtonVariants.h"
#include "CustomImageButton.h"
#include "CustomSlider.h"
#include "CustomTextView.h"
#include "Screenshots.h"
#include "UIConstants.h"

using namespace screenshots;

namespace {

// Draws one 640 x 360 picture of the control library's widgets in fixed states. The scene object
// registers a file name and a function; the program calls the function later, and it builds a view
// tree on a backdrop and hands the root to Shoot, which grabs the image. Small builders give
// buttons and knobs their common settings, and the scene then sets the states by hand. Captions
// and controls share the root's coordinates, so a control that moves needs its caption moved too.
const NSColor kLabel = NSColor::rgb255(166, 168, 171);
const NSColor kTeal = NSColor::rgb255(0, 206, 195);

std::shared_ptr<CustomButton> TextButton(NSRect frame, const std::string& text) {
  auto b = std::make_shared<CustomButton>(frame, text);
  b->canToggle = true;
  b->radius = 3;
  b->font = HNFont11;
  b->textOffsetY = 5;
  b->textColor = kLabel;
  return b;
}

// The solo flag picks both the letter and the style, so the two cannot disagree; the index is
// passed on without a range check.
std::shared_ptr<TripleCustomButton> Triple(NSRect frame, bool solo, NSInteger index) {
  auto b = std::make_shared<TripleCustomButton>(frame, solo ? "S" : "M");
  b->canToggle = true;
  b->font = HNMFont10;
  b->textOffsetY = 3;
  if (solo)
    b->styleSolo();
  else
    b->styleMute();
  b->setIndexWithoutNotification(index);
  return b;
}

// Position and text are independent here: neither is derived from the other, so the caller must
// pass a matching pair.
std::shared_ptr<CustomSlider> Knob(NSRect frame, double value, const std::string& text) {
  auto k = std::make_shared<CustomSlider>(frame, "input-gain-knob", 57, nullptr);
  k->setUIValue(value);
  k->setStringValue(text);
  return k;
}

ScreenshotScene controls("controls.png", [] {
  auto root = Backdrop(NSSize(640, 360), "Buttons, knobs, faders and pans");
  root->addSubview(std::make_shared<Canvas>(NSRect(0, 0, 640, 360), [](Canvas*) {
    Caption("rest / on / deactivated", NSPoint(20, 70), 9, kLabel);
    Caption("solo, mute: on / index 2", NSPoint(228, 70), 9, kLabel);
    Caption("square", NSPoint(372, 70), 9, kLabel);
    Caption("decorated, large", NSPoint(440, 116), 9, kLabel);
    Caption("toolbar on / off", NSPoint(548, 116), 9, kLabel);
    Caption("knobs at 0, 0.5 (selected), 1 with read-outs", NSPoint(20, 240), 9, kLabel);
    Caption("fader", NSPoint(262, 330), 9, kLabel);
    Caption("pan", NSPoint(318, 186), 9, kLabel);
    Caption("offline block", NSPoint(440, 330), 9, kLabel);
    // The fader's and the pan's tracks, which their owners draw.
    NSColor::rgb255(49, 49, 53).setFill();
    // Each track repeats its control's frame origin plus backgroundRect: the fader gives 262 + 7 =
    // 269 across and 140 + 0 down, the pan 310 + 0 across and 160 + 6 = 166 down. Changing one
    // side alone pulls track and colour apart.
    NSRectFill(NSRect(269, 140, 8, 165));
    NSRectFill(NSRect(310, 166, 60, 4));
  }));

  // Text buttons: at rest, on, deactivated.
  root->addSubview(TextButton(NSRect(20, 40, 60, 24), "Rest"));
  auto on = TextButton(NSRect(88, 40, 60, 24), "On");
  on->setWithoutNotification(true);
  root->addSubview(on);
  auto off = TextButton(NSRect(156, 40, 60, 24), "Off");
  off->deactivateButton(true);
  root->addSubview(off);

  // Solo and mute: on, and at index 2 (solo-safe, soft-muted).
  CGFloat x = 228;
  for (bool solo : {true, false})
    for (NSInteger index : {1, 2}) {
      // x runs 228, 262, 296, 330: solo at 1 and 2, then mute at 1 and 2. The last ends at 360,
      // short of the square toggle at 372.
      root->addSubview(Triple(NSRect(x, 42, 30, 20), solo, index));
      x += 34;
    }

  // Square dot toggles, on and off.
  auto squareOn = std::make_shared<SquareCircleButton>(NSRect(372, 44, 16, 16), NSColor::rgb255(26, 26, 28), kTeal);
  squareOn->setWithoutNotification(true);
  root->addSubview(squareOn);
  root->addSubview(std::make_shared<SquareCircleButton>(NSRect(394, 44, 16, 16), NSColor::rgb255(26, 26, 28), kTeal));

  // A large decorated button, off.
  root->addSubview(std::make_shared<DecoratedCustomButton>(NSPoint(440, 36), true, "MIX", kTeal,
                                                           NSColor::rgb255(255, 130, 46)));

  // A toolbar picture button, on and off.
  for (int i = 0; i < 2; ++i) {
    auto b = std::make_shared<CustomImageButton>(NSRect(548 + i * 44, 40, 40, 34), NSColor::rgb255(37, 37, 40),
                                                 "icon-settings-on", "icon-settings-off-hover");
    b->radius = 4;
    b->setWithoutNotification(i == 0);
    root->addSubview(b);
  }

  // Knobs at 0, 0.5 and 1, the middle one selected.
  const double values[] = {0, 0.5, 1};
  // Paired with values by index, not computed from them: the midpoint of -60 and +12 would be -24,
  // yet the knob at 0.5 reads -12.0.
  const char* texts[] = {"-60.0", "-12.0", "+12.0"};
  for (int i = 0; i < 3; ++i) {
    auto k = Knob(NSRect(20 + i * 70, 150, 56, 57), values[i], texts[i]);
    k->selected = i == 1;
    root->addSubview(k);
    // Starting 6 to the left and 12 wider, the read-out is centred under its knob. The two are
    // handed each other's raw pointers, so both must stay alive until the picture is taken; both
    // go into root.
    auto readOut = std::make_shared<CustomTextView_Gain>(NSRect(14 + i * 70, 212, 68, 16), k.get());
    readOut->setFont(HNFont11);
    readOut->setTextColor(NSColor::rgb255(188, 190, 192));
    k->setLabel(readOut.get());
    root->addSubview(readOut);
  }

  // A fader with a teal track and a pan with a red one.
  auto fader = std::make_shared<FaderSlider>(NSRect(262, 140, 22, 165), "input-fader-cap-main", 49, nullptr);
  fader->faderRect = NSRect(0, 0, 22, 40);
  fader->backgroundRect = NSRect(7, 0, 8, 165);
  fader->backgroundColor = kTeal;
  fader->setUIValue(0.6);
  root->addSubview(fader);
  auto pan = std::make_shared<PanSlider>(NSRect(310, 160, 60, 16), "pan-cap-aux", 16, nullptr);
  pan->faderRect = NSRect(0, 0, 10, 16);
  pan->backgroundRect = NSRect(0, 6, 60, 4);
  pan->backgroundColor = NSColor::rgb255(237, 28, 36);
  pan->setUIValue(0.25);
  root->addSubview(pan);

  // A block of a unit that went offline, under its cover.
  auto block = std::make_shared<CustomNSView>(NSRect(440, 140, 160, 180));
  block->setWantsLayer(true);
  block->layer()->setBackgroundColor(NSColor::rgb255(37, 37, 40));
  // Placed in the block's own coordinates: 50 + 60 + 50 makes its width of 160, so the button is
  // centred, as is the knob with 52 + 56 + 52.
  auto blockButton = TextButton(NSRect(50, 20, 60, 24), "48V");
  blockButton->setWithoutNotification(true);
  block->addSubview(blockButton);
  block->addSubview(Knob(NSRect(52, 70, 56, 57), 0.7, "+3.0"));
  block->setOffline(true);
  root->addSubview(block);
  return Shoot(root);
});

}  // namespace
