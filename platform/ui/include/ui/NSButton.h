/*
 * Splits a button into a cell, which keeps the look, the key equivalent and the type, and a
 * control, which is the view that receives events. NSButton holds almost nothing itself: its
 * inline accessors go through buttonCell() to the cell, so a setting made on either one is read
 * back from the same field. Mouse and key events enter at the NSButton overrides, while drawing
 * goes through the cell's virtual draw methods, which are handed the view they draw in. Subclasses
 * can change the look in the cell or the click behaviour in the control without touching the other
 * half.
 */
#pragma once
// Buttons: push buttons, toggles, check boxes (switch) and radio buttons.
// A bordered button draws the desktop style's bezel; an unbordered one
// only its image and title. A click (press and release inside) changes the
// state of a toggling type and sends the action; a key equivalent ("\r"
// for Return, "\x1b" for Escape, or a letter with its modifier mask)
// clicks it from the keyboard.

#include <memory>
#include <string>

#include "ui/NSControl.h"
#include "ui/NSImage.h"

enum NSButtonType : NSUInteger {
  NSButtonTypeMomentaryLight = 0,
  NSButtonTypePushOnPushOff = 1,
  NSButtonTypeToggle = 2,
  NSButtonTypeSwitch = 3,
  NSButtonTypeRadio = 4,
  NSButtonTypeMomentaryChange = 5,
  NSButtonTypeOnOff = 6,
  NSButtonTypeMomentaryPushIn = 7,
  NSButtonTypeAccelerator = 8,
  NSButtonTypeMultiLevelAccelerator = 9,
};

// Numbering starts at 1 and leaves out 3 and 4, so a zero-initialised style matches no enumerator.
// Convert a stored integer only after checking it, and don't use these values as indexes into a
// dense table.
enum NSBezelStyle : NSUInteger {
  NSBezelStyleRounded = 1,
  NSBezelStyleRegularSquare = 2,
  NSBezelStyleDisclosure = 5,
  NSBezelStyleShadowlessSquare = 6,
  NSBezelStyleCircular = 7,
  NSBezelStyleTexturedSquare = 8,
  NSBezelStyleHelpButton = 9,
  NSBezelStyleSmallSquare = 10,
  NSBezelStyleTexturedRounded = 11,
  NSBezelStyleRoundRect = 12,
  NSBezelStyleRecessed = 13,
  NSBezelStyleRoundedDisclosure = 14,
  NSBezelStyleInline = 15,
};

// The inline setters here only store their value and ask for no redraw. Code that changes the cell
// directly, rather than through the button, has to get the view repainted itself.
class NSButtonCell : public NSActionCell {
 public:
  NSButtonCell();
  explicit NSButtonCell(const std::string& title);

  NSButtonType buttonType() const { return type_; }
  void setButtonType(NSButtonType type);
  NSBezelStyle bezelStyle() const { return bezelStyle_; }
  void setBezelStyle(NSBezelStyle s) { bezelStyle_ = s; }
  const std::string& alternateTitle() const { return alternateTitle_; }
  void setAlternateTitle(const std::string& t) { alternateTitle_ = t; }
  const std::shared_ptr<NSImage>& alternateImage() const { return alternateImage_; }
  void setAlternateImage(std::shared_ptr<NSImage> image) { alternateImage_ = std::move(image); }
  // Virtual, unlike setAlternateImage, so a call through a base cell pointer also ends up here.
  void setImage(std::shared_ptr<NSImage> image) override;
  NSCellImagePosition imagePosition() const { return imagePosition_; }
  void setImagePosition(NSCellImagePosition p) { imagePosition_ = p; }
  NSImageScaling imageScaling() const { return imageScaling_; }
  void setImageScaling(NSImageScaling s) { imageScaling_ = s; }
  // NSContentsCellMask: the on state shows the alternate image and title.
  NSInteger showsStateBy() const { return showsStateBy_; }
  void setShowsStateBy(NSInteger mask) { showsStateBy_ = mask; }
  NSInteger highlightsBy() const { return highlightsBy_; }
  // Replaces the whole mask instead of adding to it. Passing NSPushInCellMask alone to a new cell
  // drops the NSChangeGrayCellMask bit it starts with; to add a bit, pass highlightsBy() | bit.
  void setHighlightsBy(NSInteger mask) { highlightsBy_ = mask; }
  bool isTransparent() const { return transparent_; }
  void setTransparent(bool t) { transparent_ = t; }
  bool showsBorderOnlyWhileMouseInside() const { return borderOnlyInside_; }
  void setShowsBorderOnlyWhileMouseInside(bool b) { borderOnlyInside_ = b; }
  // Returns a reference to the cell's own string, not a copy. A caller that keeps the reference
  // sees the new text after setKeyEquivalent, so copy it first to restore the old key later.
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(const std::string& k) { keyEquivalent_ = k; }
  NSEventModifierFlags keyEquivalentModifierMask() const { return keyMask_; }
  void setKeyEquivalentModifierMask(NSEventModifierFlags m) { keyMask_ = m; }
  const std::shared_ptr<NSColor>& bezelColor() const { return bezelColor_; }
  void setBezelColor(std::shared_ptr<NSColor> c) { bezelColor_ = std::move(c); }
  const std::optional<NSColor>& contentTintColor() const { return tint_; }
  // An empty optional means no tint, which is not the same as a tint with a fully transparent
  // colour.
  void setContentTintColor(std::optional<NSColor> c) { tint_ = std::move(c); }

  // Whether the cell shows its alternate face now (state or highlight).
  bool showsAlternate() const;
  bool togglesState() const;

  void drawWithFrame(const NSRect& cellFrame, NSView* controlView) override;
  void drawInteriorWithFrame(const NSRect& cellFrame, NSView* controlView) override;
  // Bezel, image and title are separate virtual steps, so a subclass can replace one of them and
  // inherit the other two.
  virtual void drawBezelWithFrame(const NSRect& frame, NSView* controlView);
  virtual void drawImage(const std::shared_ptr<NSImage>& image, const NSRect& frame, NSView* controlView);
  virtual NSRect drawTitle(const std::string& title, const NSRect& frame, NSView* controlView);
  NSSize cellSize() const override;

 private:
  NSButtonType type_ = NSButtonTypeMomentaryPushIn;
  NSBezelStyle bezelStyle_ = NSBezelStyleRounded;
  std::string alternateTitle_;
  std::shared_ptr<NSImage> alternateImage_;
  NSCellImagePosition imagePosition_ = NSNoImage;
  NSImageScaling imageScaling_ = NSImageScaleProportionallyDown;
  // The state and highlight masks start out different: no bits for the state, push-in and grey
  // change for the highlight.
  NSInteger showsStateBy_ = NSNoCellMask;
  NSInteger highlightsBy_ = NSPushInCellMask | NSChangeGrayCellMask;
  bool transparent_ = false;
  bool borderOnlyInside_ = false;
  std::string keyEquivalent_;
  // Zero means no modifier, which suits keys such as Return or Escape; a letter meant to need
  // Command has to have its mask set as well.
  NSEventModifierFlags keyMask_ = 0;
  std::shared_ptr<NSColor> bezelColor_;
  std::optional<NSColor> tint_;
};

class NSButton : public NSControl {
 public:
  explicit NSButton(const NSRect& frame = NSZeroRect);
  static std::shared_ptr<NSButton> buttonWithTitle(const std::string& title, NSObject* target, const SEL& action);
  static std::shared_ptr<NSButton> checkboxWithTitle(const std::string& title, NSObject* target, const SEL& action);
  static std::shared_ptr<NSButton> radioButtonWithTitle(const std::string& title, NSObject* target,
                                                        const SEL& action);
  static std::shared_ptr<NSButton> buttonWithImage(std::shared_ptr<NSImage> image, NSObject* target,
                                                   const SEL& action);

  // The inline accessors below use the result without a null check. A button must therefore have
  // an NSButtonCell, or a subclass of it, before any of them is called.
  NSButtonCell* buttonCell() const;

  const std::string& title() const;
  virtual void setTitle(const std::string& title);
  const std::string& alternateTitle() const { return buttonCell()->alternateTitle(); }
  void setAlternateTitle(const std::string& t);
  std::shared_ptr<NSImage> image() const;
  void setImage(std::shared_ptr<NSImage> image);
  std::shared_ptr<NSImage> alternateImage() const { return buttonCell()->alternateImage(); }
  void setAlternateImage(std::shared_ptr<NSImage> image);
  NSCellImagePosition imagePosition() const { return buttonCell()->imagePosition(); }
  void setImagePosition(NSCellImagePosition p);
  NSImageScaling imageScaling() const { return buttonCell()->imageScaling(); }
  void setImageScaling(NSImageScaling s);
  void setButtonType(NSButtonType type);
  NSBezelStyle bezelStyle() const { return buttonCell()->bezelStyle(); }
  void setBezelStyle(NSBezelStyle s);
  bool isBordered() const;
  void setBordered(bool b);
  bool isTransparent() const { return buttonCell()->isTransparent(); }
  void setTransparent(bool t);
  NSControlStateValue state() const;
  virtual void setState(NSControlStateValue state);
  bool allowsMixedState() const { return allowsMixed_; }
  // Kept on the button, as NSButtonCell declares no counterpart. Only the flag changes: switching
  // it off leaves a button that is already in the mixed state as it is.
  void setAllowsMixedState(bool a) { allowsMixed_ = a; }
  const std::string& keyEquivalent() const { return buttonCell()->keyEquivalent(); }
  void setKeyEquivalent(const std::string& k) { buttonCell()->setKeyEquivalent(k); }
  NSEventModifierFlags keyEquivalentModifierMask() const { return buttonCell()->keyEquivalentModifierMask(); }
  void setKeyEquivalentModifierMask(NSEventModifierFlags m) { buttonCell()->setKeyEquivalentModifierMask(m); }
  bool showsBorderOnlyWhileMouseInside() const { return buttonCell()->showsBorderOnlyWhileMouseInside(); }
  void setShowsBorderOnlyWhileMouseInside(bool b) { buttonCell()->setShowsBorderOnlyWhileMouseInside(b); }
  void highlight(bool flag);
  bool isHighlighted() const;

  // Clicks the button: state change of a toggling type, then the action.
  void performClick(NSObject* sender) override;
  bool performKeyEquivalent(NSEvent* event) override;
  // The tracking flag is private, so a subclass that overrides one of the three mouse methods
  // can't read or set it and should call the base version to keep clicks working.
  void mouseDown(NSEvent* event) override;
  void mouseDragged(NSEvent* event) override;
  void mouseUp(NSEvent* event) override;
  void setEnabled(bool enabled) override;
  std::string stringValue() const override;
  // The number of a button is its state, never a number parsed from its title.
  int intValue() const override { return static_cast<int>(state()); }
  void sizeToFit() override;

 protected:
  // What a completed click does before the action goes out.
  virtual void clickCompleted();

 private:
  bool tracking_ = false;
  bool allowsMixed_ = false;
};
