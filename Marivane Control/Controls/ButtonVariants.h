#pragma once
// Buttons with their own look: the mixer's mute and solo buttons (with the
// soft-muted and solo-safe states), the small dot toggle of the mixer's
// grids, and a toggle with a coloured strip under its label.

#include "CustomButton.h"

// A mute or solo button whose selectedIndex carries a third (and, for solo,
// a fourth) state:
//   mute style: 0 off, 1 muted, 2 soft-muted (another channel is soloed);
//   solo style: 0 off, 1 soloed, 2 solo-safe, 3 solo-safe and soloed.
// It is in solo style while buttonColorOn is the solo orange.
class TripleCustomButton : public CustomButton {
 public:
  using CustomButton::CustomButton;

  void styleSolo();
  void styleMute();
  bool isSoloStyle() const;
  // Sets the index and the matching toggleState, redraws, reports nothing.
  // An index outside 0-3 is kept as given.
  void setIndexWithoutNotification(NSInteger index);

  // A release inside: solo style flips the state (Control-click switches
  // solo-safe instead), mute style flips the state only; then it reports.
  void mouseUp(NSEvent* event) override;
  void drawRect(const NSRect& dirtyRect) override;
};

// A dot on a small dark rounded square, coloured by its state; no label.
class SquareCircleButton : public CustomButton {
 public:
  // The dot's off colour is always (26, 26, 28): the off colour given here
  // is not used.
  SquareCircleButton(const NSRect& frame, const NSColor& _buttonColorOff, const NSColor& _buttonColorOn);
  void drawRect(const NSRect& dirtyRect) override;
};

// A toggle with a coloured strip under its label, 80 x 74 (large) or
// 30 x 28 (small). It shows no pressed look; a release inside toggles it.
class DecoratedCustomButton : public CustomButton {
 public:
  DecoratedCustomButton(NSPoint position, bool isLargeButton, const std::string& text, const NSColor& buttonColor,
                        const NSColor& rectColor);

  // The strip's colour while on.
  NSColor rectangleColorOn;
  bool isLarge = false;

  void drawRect(const NSRect& dirtyRect) override;
  void mouseDown(NSEvent*) override {}
  void rightMouseDown(NSEvent*) override {}
  void rightMouseUp(NSEvent*) override {}
};
