#pragma once
// Responders: objects that take events and actions. An event method that a
// class does not override passes the event to the next responder (a view's
// superview, the content view's window); at the end of the chain an
// untaken key-down beeps.

#include <memory>

#include "ui/NSEvent.h"
#include "ui/NSObject.h"

class NSResponder : public NSObject {
 public:
  NSResponder() = default;

  // A view's default is its superview (the window for a content view); an
  // explicitly set next responder takes precedence.
  virtual NSResponder* nextResponder() const { return nextResponder_.get(); }
  virtual void setNextResponder(NSResponder* responder) { nextResponder_.reset(responder); }

  virtual bool acceptsFirstResponder() { return false; }
  virtual bool becomeFirstResponder() { return true; }
  virtual bool resignFirstResponder() { return true; }

  virtual void mouseDown(NSEvent* event);
  virtual void mouseDragged(NSEvent* event);
  virtual void mouseUp(NSEvent* event);
  virtual void rightMouseDown(NSEvent* event);
  virtual void rightMouseDragged(NSEvent* event);
  virtual void rightMouseUp(NSEvent* event);
  virtual void otherMouseDown(NSEvent* event);
  virtual void otherMouseDragged(NSEvent* event);
  virtual void otherMouseUp(NSEvent* event);
  virtual void mouseMoved(NSEvent* event);
  virtual void mouseEntered(NSEvent* event);
  virtual void mouseExited(NSEvent* event);
  virtual void cursorUpdate(NSEvent* event) {}
  virtual void scrollWheel(NSEvent* event);
  virtual void keyDown(NSEvent* event);
  virtual void keyUp(NSEvent* event);
  virtual void flagsChanged(NSEvent* event);
  // Key equivalents (shortcuts): true when taken.
  virtual bool performKeyEquivalent(NSEvent* event) { return false; }
  // Escape that no one took. Passes up the chain; beeps at its end.
  virtual void cancelOperation(NSObject* sender);
  // An event that reached the end of the chain: key-downs beep.
  virtual void noResponderFor(NSEventType type);

  // Performs the action on the first responder up the chain that answers
  // it (registered actions); false when none does.
  virtual bool tryToPerform(const SEL& action, NSObject* sender);

 private:
  ws::WeakRef<NSResponder> nextResponder_;
};

// Plays the system beep (and counts it, for tests).
void NSBeep();

namespace ws {
// How many times NSBeep ran in this process.
int BeepCount();
}  // namespace ws
