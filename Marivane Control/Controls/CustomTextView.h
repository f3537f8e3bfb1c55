#pragma once
// The control application's text fields: borderless one-line fields with
// the base view's Option-click callbacks and the Command-key editing
// shortcuts, and the value read-out under a knob, which turns the knob when
// dragged and becomes editable on a double-click.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/WindowSystem.h"

class CustomSlider;

// A number formatter for value fields: decimal, at most one fraction digit,
// "." and "-", no grouping, no trailing zeros, negative zero as "0". While
// typing it lets stand only an empty text, a lone "-" or a text the
// single-precision conversion reads whole; numberFromString gives the
// finite (single-precision) decimal number of a whole text, or nothing.
class OnlyNumberFormatter : public NSNumberFormatter {
 public:
  OnlyNumberFormatter();
  // Never offers a replacement or an error description.
  bool isPartialStringValid(const std::string& partialString, std::string* newString,
                            std::string* error) const override;
  std::optional<double> numberFromString(const std::string& string) const override;
};

// A borderless, backgroundless, centred one-line text field that truncates
// in the middle and sends its action when editing ends.
class CustomTextView : public NSTextField {
 public:
  explicit CustomTextView(const NSRect& frame);

  std::function<void()> optionClickAction;
  std::function<void()> optionCommandClickAction;
  // Modifier masks; nothing reads them.
  NSEventModifierFlags commandKey = NSEventModifierFlagCommand;
  NSEventModifierFlags commandShiftKey = NSEventModifierFlagCommand | NSEventModifierFlagShift;

  // Option-click runs optionClickAction, Option+Command-click
  // optionCommandClickAction. While the field is edited the release also
  // reaches the field editor, which had the press.
  void mouseUp(NSEvent* event) override;
  // Command+X, C, V and A send "cut:", "copy:", "paste:" and "selectAll:"
  // to the first responder (true when someone took it); anything else is
  // the text field's.
  bool performKeyEquivalent(NSEvent* event) override;
};

// The value read-out under a knob. It shows the knob's text, is not
// editable (nor takes the keyboard focus) until a double-click, and hands
// drags to its knob.
class CustomTextView_Gain : public CustomTextView {
 public:
  // The knob may be null (a read-out that turns nothing); it is not kept
  // alive.
  CustomTextView_Gain(const NSRect& frame, CustomSlider* _gainKnob);

  // Kept for the owners; nothing here reads them.
  bool triggeredDoubleClick = false;
  NSInteger currentIndex = 0;
  bool isEssentials = false;
  ws::WeakRef<CustomSlider> gainKnob;
  // Whether a double-click makes the field editable.
  bool dcEditable = true;

  const std::shared_ptr<OnlyNumberFormatter>& myNumberFormatter() const { return myNumberFormatter_; }

  // A press starts nothing while the field is not editable.
  void mouseDown(NSEvent* event) override;
  // The Option-clicks, then: a double-click (click count exactly 2) makes
  // the field editable and its window's first responder, when dcEditable.
  void mouseUp(NSEvent* event) override;
  // Turns the knob, by its own law, exactly as a drag on the knob would.
  void mouseDragged(NSEvent* event) override;
  // Only while editable: a shown value never holds the keyboard focus.
  bool acceptsFirstResponder() override;

 private:
  std::shared_ptr<OnlyNumberFormatter> myNumberFormatter_;
};
