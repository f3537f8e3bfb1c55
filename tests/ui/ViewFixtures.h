/*
 * Supplies NSView subclasses that turn placement, drawing, layout and event delivery into
 * something a test can compare. Layout passes go to a log the test owns, so several views can
 * write into one sequence, while events collect inside the view that received them. The event
 * view's public flags decide how it answers the window system, and a test may change them at any
 * time between events.
 */
#pragma once
// Small views the window-system tests share.
#include <functional>
#include <string>
#include <vector>

#include "ui/Testing.h"

class FlippedView : public NSView {
 public:
  using NSView::NSView;
  bool isFlipped() const override { return true; }
};

// Fills one rectangle in one colour.
class FillView : public NSView {
 public:
  // The frame is in the superview's coordinates, while fill is in the view's own, so the two need
  // not match.
  FillView(const NSRect& frame, NSColor color, NSRect fill, bool flipped = false)
      : NSView(frame), color_(color), fill_(fill), flipped_(flipped) {}
  bool isFlipped() const override { return flipped_; }
  void drawRect(const NSRect&) override {
    // NSRectFill takes no colour argument and paints with the current one, so the colour has to be
    // set first.
    color_.setFill();
    NSRectFill(fill_);
  }

 private:
  NSColor color_;
  NSRect fill_;
  bool flipped_;
};

// Builds two subviews in its constructor.
class BoxWithChildren : public NSView {
 public:
  // No shared_ptr owns the view while its constructor runs, so addSubview has to work here without
  // one to the superview.
  explicit BoxWithChildren(const NSRect& frame) : NSView(frame) {
    addSubview(std::make_shared<NSView>(NSRect(0, 0, 10, 10)));
    addSubview(std::make_shared<NSView>(NSRect(10, 10, 10, 10)));
  }
};

// Notes its layout passes.
class LayoutProbe : public NSView {
 public:
  LayoutProbe(std::string name, std::vector<std::string>& log)
      : NSView(NSRect(0, 0, 10, 10)), name_(std::move(name)), log_(log) {}
  void layout() override { log_.push_back(name_); }

 private:
  std::string name_;
  // A reference, so the test's vector must outlive the probe.
  std::vector<std::string>& log_;
};

// Notes every mouse and key event it gets.
class EventProbe : public NSView {
 public:
  explicit EventProbe(const NSRect& frame) : NSView(frame) {}
  // Holds plain values instead of the NSEvent, so entries can be read after the handler has
  // returned.
  struct Seen {
    NSEventType type;
    NSPoint location;
    NSEventModifierFlags flags;
    NSInteger clickCount;
    CGFloat deltaX, deltaY;
  };
  std::vector<Seen> seen;
  bool acceptsFirst = false;
  bool firstMouse = true;
  bool opaque = false;
  int cancels = 0;
  bool takeKeys = true;
  void note(NSEvent* e) {
    // The window location is converted to this view's own coordinates before it is stored.
    seen.push_back({e->type(), convertPointFromView(e->locationInWindow(), nullptr), e->modifierFlags(),
                    e->clickCount(), e->deltaX(), e->deltaY()});
  }
  void mouseDown(NSEvent* e) override { note(e); }
  void mouseDragged(NSEvent* e) override { note(e); }
  void mouseUp(NSEvent* e) override { note(e); }
  void rightMouseDown(NSEvent* e) override { note(e); }
  void mouseMoved(NSEvent* e) override { note(e); }
  void mouseEntered(NSEvent* e) override { note(e); }
  void mouseExited(NSEvent* e) override { note(e); }
  void scrollWheel(NSEvent* e) override { note(e); }
  void keyDown(NSEvent* e) override {
    // With takeKeys off, the key press goes to the base class and is not recorded; keyUp records
    // regardless.
    if (!takeKeys) return NSView::keyDown(e);
    note(e);
  }
  void keyUp(NSEvent* e) override { note(e); }
  void cancelOperation(NSObject*) override { ++cancels; }
  bool acceptsFirstResponder() override { return acceptsFirst; }
  bool acceptsFirstMouse(NSEvent*) override { return firstMouse; }
  bool isOpaque() const override { return opaque; }
  std::vector<NSEventType> types() const {
    std::vector<NSEventType> t;
    for (const auto& s : seen) t.push_back(s.type);
    return t;
  }
};
