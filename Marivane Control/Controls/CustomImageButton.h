#pragma once
// Picture buttons: an off picture, an on picture for the pressed or latched
// state and, optionally, a hover picture, centred on a filled background
// whose corners can be rounded one by one (the toolbar buttons, close
// buttons and the like).

#include "CustomButton.h"

// A toggle (by default) or push button (canToggle false) with pictures. It
// reports once per release inside, and marks a release that follows the
// previous one within the system's double-click interval
// (triggeredDoubleClick).
class CustomImageButton : public CustomButton {
 public:
  // A missing image is null and draws nothing.
  CustomImageButton(const NSRect& frame, const NSColor& buttonColor, const std::string& onImageName,
                    const std::string& offImageName);

  std::shared_ptr<NSImage> buttonOnImage;
  // Its size is also the size the hover picture is drawn at.
  std::shared_ptr<NSImage> buttonOffImage;
  std::shared_ptr<NSImage> buttonHoverImage;
  // A toggle that is on keeps the off (or hover) fill: only its picture
  // shows the state.
  bool fakeToggle = false;
  // Kept for the views; no drawing uses the custom stroke.
  bool useCustomStroke = false;
  bool tlRounded = true;
  bool trRounded = true;
  bool blRounded = true;
  bool brRounded = true;
  NSColor buttonCustomStrokeHover = NSColor::clearColor();
  NSColor buttonCustomStrokeSelect = NSColor::clearColor();

  // No redraw.
  void setCustomButtonOnColor(const NSColor& color) { buttonColorOn = color; }

  void drawRect(const NSRect& dirtyRect) override;
  void mouseDown(NSEvent* event) override;
  void mouseUp(NSEvent* event) override;

 protected:
  // Draws the on picture, or else the hover or off picture, centred on the
  // button, each coordinate cut to a whole number toward zero; the hover
  // picture at the off picture's size.
  void drawPicture(bool on) const;
};

// Reports at the press (buttonPressed true) and at the release (false),
// wherever the release lands, and never toggles by itself: the momentary
// talkback button. It shows the on picture while pressed, or while
// canToggle and toggleState are both set.
class CustomImageMouseDownButton : public CustomImageButton {
 public:
  CustomImageMouseDownButton(const NSRect& frame, const NSColor& buttonColor, const std::string& onImageName,
                             const std::string& offImageName)
      : CustomImageButton(frame, buttonColor, onImageName, offImageName) {}

  // Recomputed by every drawing: whether the on picture and colour show.
  bool useOnImage = false;

  // The talkback rule of the report just made, and whether to talk now: a
  // plain press talks while held (momentary: canToggle and toggleState
  // off); a Command-press latches on, or off again when latched; a release
  // keeps a latched state and ends a momentary one.
  bool holdOrLatch();

  void drawRect(const NSRect& dirtyRect) override;
  void mouseDown(NSEvent* event) override;
  void mouseUp(NSEvent* event) override;

 private:
  // Notes the event and the pressed state, then reports.
  void report(NSEvent* event, bool pressed);
};

namespace controls {
// A floating panel's own close button at (0, 0), 40 x 30: the close
// pictures on a clear face, a push button that reports to `listener`.
std::shared_ptr<CustomImageButton> MakeCloseButton(CustomButtonListener* listener);
}  // namespace controls
