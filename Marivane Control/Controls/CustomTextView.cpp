/*
 * Text entry and mouse handling for one-line fields, and for the value read-out that works
 * together with a knob. Typed text passes a loose check while it is incomplete and a stricter
 * conversion once it is read as a number. A drag on the read-out goes to the knob, whose listener
 * hears the new value; the text changes only when a string is set again.
 */
#include "CustomTextView.h"

#include "CustomNSView.h"
#include "CustomSlider.h"
#include "NumberText.h"

OnlyNumberFormatter::OnlyNumberFormatter() = default;

bool OnlyNumberFormatter::isPartialStringValid(const std::string& partialString, std::string*, std::string*) const {
  return controls::IsPartialNumberText(partialString);
}

std::optional<double> OnlyNumberFormatter::numberFromString(const std::string& string) const {
  return controls::NumberFromText(string);
}

// ---------------------------------------------------------------------------

CustomTextView::CustomTextView(const NSRect& frame) : NSTextField(frame) {
  setDrawsBackground(false);
  setBordered(false);
  setBezeled(false);
  setWantsLayer(true);
  setFocusRingType(NSFocusRingTypeNone);
  setAlignment(NSTextAlignmentCenter);
  if (NSCell* c = cell()) {
    c->setUsesSingleLineMode(true);
    c->setWraps(false);
    c->setScrollable(false);
    c->setTruncatesLastVisibleLine(true);
    c->setLineBreakMode(NSLineBreakByTruncatingMiddle);
    c->setSendsActionOnEndEditing(true);
  }
}

void CustomTextView::mouseUp(NSEvent* event) {
  // An Option-click callback may drop the last outside reference to this field, and isEditing() is
  // still called on it afterwards.
  auto keep = retainObject(this);
  RunOptionClickAction(*event, optionClickAction, optionCommandClickAction);
  if (isEditing()) NSTextField::mouseUp(event);
}

bool CustomTextView::performKeyEquivalent(NSEvent* event) {
  if (event->type() == NSEventTypeKeyDown && (event->modifierFlags() & NSEventModifierFlagCommand)) {
    static const std::pair<const char*, const char*> kEditKeys[] = {
        {"x", "cut:"}, {"c", "copy:"}, {"v", "paste:"}, {"a", "selectAll:"}};
    const std::string& key = event->charactersIgnoringModifiers();
    // The null target leaves the choice of receiver to the responder chain. If nobody takes the
    // action, the key falls through to the base class.
    for (const auto& [letter, action] : kEditKeys)
      if (key == letter && NSApp && NSApp->sendAction(action, nullptr, this)) return true;
  }
  return NSTextField::performKeyEquivalent(event);
}

// ---------------------------------------------------------------------------

CustomTextView_Gain::CustomTextView_Gain(const NSRect& frame, CustomSlider* _gainKnob)
    : CustomTextView(frame), gainKnob(_gainKnob), myNumberFormatter_(std::make_shared<OnlyNumberFormatter>()) {
  setControlSize(NSControlSizeSmall);
  myNumberFormatter_->setNumberStyle(NSNumberFormatterDecimalStyle);
  myNumberFormatter_->setMaximumFractionDigits(1);
  setFormatter(myNumberFormatter_);
  setEditable(false);
}

bool CustomTextView_Gain::acceptsFirstResponder() { return isEditable() && CustomTextView::acceptsFirstResponder(); }

void CustomTextView_Gain::mouseDown(NSEvent* event) {
  if (!isEditable()) return;
  CustomTextView::mouseDown(event);
}

// The callbacks run first, so a change they make to dcEditable already counts for this click.
// setEditable(true) must precede selectText, since acceptsFirstResponder refuses focus until then.
void CustomTextView_Gain::mouseUp(NSEvent* event) {
  auto keep = retainObject(this);
  CustomTextView::mouseUp(event);
  if (!dcEditable || event->clickCount() != 2) return;
  setEditable(true);
  // Editing starts now, also for a read-out still first responder after
  // an edit ended with Return.
  if (window() && !isEditing()) selectText(this);
}

// The knob is held because its listener may release it during the call. For a plain knob at 0.5, a
// deltaY of -10 gives 0.5 + 0.05 = 0.55.
void CustomTextView_Gain::mouseDragged(NSEvent* event) {
  if (CustomSlider* knob = gainKnob.get()) {
    auto keep = retainObject(knob);
    knob->mouseDragged(event);
  }
}
