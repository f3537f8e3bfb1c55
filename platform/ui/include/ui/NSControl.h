/*
 * Splits a control into a view that handles events and actions and a cell that stores title,
 * image, state, flags and look. The control shares ownership of its cell, while the cell points
 * back to its view, and the control to its target, through weak references, so neither link keeps
 * its object alive. Drawing enters through the control's drawRect, and the cell's draw methods
 * receive the frame and view to draw in. Number setters on the control turn the value into text
 * and pass it to setStringValue, which makes that the main point to override.
 */
#pragma once
// Controls and their cells. A control holds a cell that keeps its value
// and look and draws it; the control sends its action to its target (or,
// with no target, along the responder chain) through NSApp->sendAction.

#include <memory>
#include <string>

#include "ui/NSFont.h"
#include "ui/NSGraphicsContext.h"
#include "ui/NSMenu.h"
#include "ui/NSView.h"

class NSControl;

// Numeric order is not size order: large is 3, after mini at 2, so sizes must not be compared with
// < or >.
enum NSControlSize : NSUInteger {
  NSControlSizeRegular = 0,
  NSControlSizeSmall = 1,
  NSControlSizeMini = 2,
  NSControlSizeLarge = 3,
};
inline constexpr NSControlSize NSRegularControlSize = NSControlSizeRegular;
inline constexpr NSControlSize NSSmallControlSize = NSControlSizeSmall;

enum NSCellImagePosition : NSUInteger {
  NSNoImage = 0,
  NSImageOnly = 1,
  NSImageLeft = 2,
  NSImageRight = 3,
  NSImageBelow = 4,
  NSImageAbove = 5,
  NSImageOverlaps = 6,
  NSImageLeading = 7,
  NSImageTrailing = 8,
};

// Which look shows the state / the pressed highlight (NSCellStyleMask).
enum : NSInteger {
  // Each value is a separate bit, so looks can be combined: push-in with change-grey is 2 | 4 = 6.
  NSNoCellMask = 0,
  NSContentsCellMask = 1,
  NSPushInCellMask = 2,
  NSChangeGrayCellMask = 4,
  NSChangeBackgroundCellMask = 8,
};

// The base setters only store their value; none of them asks the view to redraw. The virtual ones
// (title, image, state, bordered) are where a subclass can react to a change.
class NSCell : public NSObject {
 public:
  NSCell() = default;
  explicit NSCell(const std::string& title) : title_(title) {}

  const std::string& title() const { return title_; }
  virtual void setTitle(const std::string& title) { title_ = title; }
  const std::string& stringValue() const { return title_; }
  // The string value and the title are the same storage. Going through the virtual setTitle means
  // a subclass that overrides it sees both kinds of change.
  void setStringValue(const std::string& s) { setTitle(s); }
  const std::shared_ptr<NSImage>& image() const { return image_; }
  virtual void setImage(std::shared_ptr<NSImage> image) { image_ = std::move(image); }
  NSControlStateValue state() const { return state_; }
  virtual void setState(NSControlStateValue state) { state_ = state; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool h) { highlighted_ = h; }
  const std::shared_ptr<NSFont>& font() const { return font_; }
  void setFont(std::shared_ptr<NSFont> font) { font_ = std::move(font); }
  NSTextAlignment alignment() const { return alignment_; }
  void setAlignment(NSTextAlignment a) { alignment_ = a; }
  NSLineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setLineBreakMode(NSLineBreakMode m) { lineBreakMode_ = m; }
  bool wraps() const { return wraps_; }
  void setWraps(bool w) { wraps_ = w; }
  bool isScrollable() const { return scrollable_; }
  void setScrollable(bool s) { scrollable_ = s; }
  bool truncatesLastVisibleLine() const { return truncatesLastVisibleLine_; }
  void setTruncatesLastVisibleLine(bool t) { truncatesLastVisibleLine_ = t; }
  bool usesSingleLineMode() const { return singleLine_; }
  void setUsesSingleLineMode(bool s) { singleLine_ = s; }
  bool sendsActionOnEndEditing() const { return sendsActionOnEndEditing_; }
  void setSendsActionOnEndEditing(bool s) { sendsActionOnEndEditing_ = s; }
  bool isBordered() const { return bordered_; }
  virtual void setBordered(bool b) { bordered_ = b; }
  bool isBezeled() const { return bezeled_; }
  // Bordered and bezeled are independent flags: setting one leaves the other as it was.
  void setBezeled(bool b) { bezeled_ = b; }
  bool isEditable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool s) { selectable_ = s; }
  NSControlSize controlSize() const { return controlSize_; }
  void setControlSize(NSControlSize s) { controlSize_ = s; }
  NSInteger tag() const { return tag_; }
  void setTag(NSInteger t) { tag_ = t; }
  NSView* controlView() const { return controlView_.get(); }
  void setControlView(NSView* view) { controlView_.reset(view); }

  // The controlView parameter hides the accessor of the same name inside the body, so an
  // implementation that wants the stored view must write this->controlView().
  virtual void drawWithFrame(const NSRect& cellFrame, NSView* controlView);
  virtual void drawInteriorWithFrame(const NSRect& cellFrame, NSView* controlView);
  virtual NSSize cellSize() const;
  // The text attributes the cell draws its title with.
  NSStringAttributes titleAttributes(const NSColor& color) const;

 private:
  std::string title_;
  std::shared_ptr<NSImage> image_;
  NSControlStateValue state_ = NSControlStateValueOff;
  bool enabled_ = true;
  bool highlighted_ = false;
  // Null until setFont is called, so code that reads font() must cope with a cell that has no
  // font.
  std::shared_ptr<NSFont> font_;
  NSTextAlignment alignment_ = NSTextAlignmentNatural;
  // Kept apart from wraps_: a new cell has the word-wrapping mode with wraps_ false, and neither
  // setter updates the other.
  NSLineBreakMode lineBreakMode_ = NSLineBreakByWordWrapping;
  bool wraps_ = false;
  bool scrollable_ = false;
  bool truncatesLastVisibleLine_ = false;
  bool singleLine_ = false;
  bool sendsActionOnEndEditing_ = false;
  bool bordered_ = false;
  bool bezeled_ = false;
  bool editable_ = false;
  bool selectable_ = false;
  NSControlSize controlSize_ = NSControlSizeRegular;
  NSInteger tag_ = 0;
  ws::WeakRef<NSView> controlView_;
};

// Adds no state or behaviour to NSCell; target and action are kept by NSControl.
class NSActionCell : public NSCell {
 public:
  using NSCell::NSCell;
};

class NSControl : public NSView {
 public:
  explicit NSControl(const NSRect& frame = NSZeroRect);

  // Borrowed pointer, which may dangle once setCell replaces the cell. Use cellShared to keep the
  // cell alive across such a change.
  NSCell* cell() const { return cell_.get(); }
  std::shared_ptr<NSCell> cellShared() const { return cell_; }
  virtual void setCell(const std::shared_ptr<NSCell>& cell);

  NSObject* target() const { return target_.get(); }
  // The control does not own the target, so someone else must keep it alive for as long as it
  // should receive actions.
  void setTarget(NSObject* target) { target_.reset(target); }
  const SEL& action() const { return action_; }
  // Only stores the selector. sendAction takes the selector and receiver as arguments, so callers
  // pass action() and target() themselves.
  void setAction(const SEL& action) { action_ = action; }
  // Sends the action through NSApp->sendAction; false when nobody took it.
  virtual bool sendAction(const SEL& action, NSObject* to);
  bool isEnabled() const;
  virtual void setEnabled(bool enabled);
  NSInteger tag() const override;
  void setTag(NSInteger tag);
  std::shared_ptr<NSFont> font() const;
  virtual void setFont(std::shared_ptr<NSFont> font);
  NSTextAlignment alignment() const;
  void setAlignment(NSTextAlignment a);
  NSControlSize controlSize() const;
  void setControlSize(NSControlSize s);
  NSLineBreakMode lineBreakMode() const;
  void setLineBreakMode(NSLineBreakMode m);
  bool isContinuous() const { return continuous_; }
  void setContinuous(bool c) { continuous_ = c; }

  virtual std::string stringValue() const;
  virtual void setStringValue(const std::string& s);
  virtual int intValue() const;
  // Reads through intValue, so a subclass that overrides only intValue changes both, and the
  // default result stays within the range of int.
  virtual NSInteger integerValue() const { return intValue(); }
  virtual double doubleValue() const;
  // Derived from doubleValue in the same way; overriding doubleValue is enough unless a subclass
  // needs its own float result.
  virtual float floatValue() const { return static_cast<float>(doubleValue()); }
  // Formats as decimal text, so 42 arrives at setStringValue as "42" and an override there sees
  // integer changes too.
  virtual void setIntValue(int v) { setStringValue(std::to_string(v)); }
  virtual void setIntegerValue(NSInteger v) { setStringValue(std::to_string(v)); }
  virtual void setDoubleValue(double v);

  // Does nothing at this level; control types that can be clicked supply the behaviour.
  virtual void performClick(NSObject* sender) {}
  virtual void sizeToFit();
  void drawRect(const NSRect& dirtyRect) override;
  // A press on a control belongs to the control, so it must not start dragging the window.
  bool mouseDownCanMoveWindow() const override { return false; }

 private:
  std::shared_ptr<NSCell> cell_;
  ws::WeakRef<NSObject> target_;
  SEL action_;
  bool continuous_ = false;
};
