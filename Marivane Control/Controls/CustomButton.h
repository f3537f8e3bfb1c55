#pragma once
// The control application's button: a custom-drawn push button or two-state
// toggle with a text label, an optional picture label and a hover
// highlight. A completed click (press, then release inside) reports to the
// button's listeners; views mirror model state into it without reporting
// (setWithoutNotification), so a listener's buttonClicked always means the
// user acted on the button.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class CustomButton;

// What a view implements to hear its buttons.
class CustomButtonListener {
 public:
  virtual ~CustomButtonListener() = default;
  virtual void buttonClicked(CustomButton* sender) = 0;
};

// A path around the rectangle whose corners are rounded by `radius` where
// asked (corners named with y growing upwards): from the bottom-left
// corner counter-clockwise, closed by a line back to the start.
std::shared_ptr<NSBezierPath> roundedRectangle(const NSRect& rect, bool topleft, bool topright, bool bottomright,
                                               bool bottomleft, CGFloat radius);

class CustomButton : public CustomNSView {
 public:
  // A given colour becomes buttonColorOn. The hover area is the bounds as
  // they are now; it does not follow later changes of size.
  CustomButton(const NSRect& frame, const std::string& text, std::optional<NSColor> buttonColor = std::nullopt);

  // Time stamp of the previous release (image buttons' double clicks).
  double clickTime = 0;
  bool triggeredDoubleClick = false;
  // The release the button handled last; listeners read its modifiers.
  std::shared_ptr<NSEvent> lastEvent;
  // While true, presses and releases do nothing.
  bool disableMouseEvents = false;
  // A choice index for subclasses and views (a three-state button's state).
  NSInteger selectedIndex = 0;
  bool initialized = false;
  // Called in order by every report; the button does not keep them alive.
  std::vector<ws::WeakRef<CustomButtonListener>> listeners;
  NSColor buttonColorOn = NSColor::rgb255(123, 123, 137);
  NSColor buttonColorOff = NSColor::rgb255(62, 62, 66);
  NSColor buttonColorHover = NSColor::rgb255(166, 168, 171);
  // The pointer is inside the button's hover area.
  bool hover = false;
  // From an accepted press to the next release.
  bool buttonPressed = false;
  // A release inside flips toggleState.
  bool canToggle = false;
  bool canHover = false;
  // The on/off state. Setting it alone neither redraws nor reports.
  bool toggleState = false;
  // Tells the button apart within its view.
  NSInteger index = 0;
  NSColor textColor = NSColor::rgb255(123, 123, 137);
  NSColor textColorToggled = NSColor::rgb255(56, 56, 59);
  NSColor textColorHover = NSColor::rgb255(166, 168, 171);
  // Null draws in "Helvetica" 16.
  std::shared_ptr<NSFont> font;
  CGFloat radius = 0;
  // Null draws nothing.
  std::shared_ptr<NSImage> labelImage;
  // Lower-left corner of the picture label; an x of exactly -999 means
  // there is none.
  NSPoint labelImageOffset = NSPoint(-999, 0);
  // Moves the label down by this many points.
  double textOffsetY = 0;
  // While true, writing notify calls no listener.
  bool preventNotification = false;

  const std::string& buttonText() const { return buttonText_; }
  // Redraws.
  void setButtonText(const std::string& text);

  bool notify() const { return notify_; }
  // Any write redraws and, unless preventNotification, calls buttonClicked
  // on every listener that is still there, in order, over the list as it
  // stood when the report began.
  void setNotify(bool value);

  // toggleState := value, then a report, then a redraw.
  void setWithNotification(bool value);
  // toggleState := value and a redraw, with no report.
  void setWithoutNotification(bool value);

  // Greyed out (half opacity) and deaf to clicks, or back to normal.
  void deactivateButton(bool value);
  bool deactivateButton() const { return deactivateButton_; }

  void setCustomFont(std::shared_ptr<NSFont> value) { font = std::move(value); }
  // The application image of that name (null when it has none) as the
  // picture label at `offset`; redraws.
  void setupLabelImage(const std::string& name, NSPoint offset);

  void drawRect(const NSRect& dirtyRect) override;
  void mouseDown(NSEvent* event) override;
  // Replaces the base view's Option-click handling: a release inside
  // reports whatever modifiers are held.
  void mouseUp(NSEvent* event) override;
  void mouseEntered(NSEvent* event) override;
  void mouseExited(NSEvent* event) override;
  void rightMouseDown(NSEvent*) override {}
  void rightMouseUp(NSEvent*) override {}
  bool acceptsFirstMouse(NSEvent*) override { return true; }
  bool mouseDownCanMoveWindow() const override { return false; }

 protected:
  // Whether a release lands on the button.
  bool releaseIsInside(NSEvent* event) const;
  // The label in `color`, centred, from the top moved down by textOffsetY.
  void drawButtonText(const NSColor& color, std::optional<NSLineBreakMode> lineBreakMode) const;
  void drawLabelImage() const;
  // The font the label draws in.
  std::shared_ptr<NSFont> labelFont() const;

 private:
  std::string buttonText_;
  bool notify_ = true;
  bool deactivateButton_ = false;
};

namespace controls {
// A strong reference to an event the button keeps (a copy when the event
// is not shared).
std::shared_ptr<NSEvent> KeepEvent(NSEvent* event);
}  // namespace controls
