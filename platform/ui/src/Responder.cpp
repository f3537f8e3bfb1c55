// Responders: events and actions passed up the chain.
#include "QtBridge.h"

// Each handler hands its event to the next responder. At the chain's end noResponderFor() gets the
// event's type, or NSEventTypeAppKitDefined for a null event, so nothing is read through a null
// pointer.
#define WS_PASS(method)                                    \
  void NSResponder::method(NSEvent* event) {               \
    if (NSResponder* next = nextResponder())               \
      next->method(event);                                 \
    else                                                   \
      noResponderFor(event ? event->type() : NSEventTypeAppKitDefined); \
  }

WS_PASS(mouseDown)
WS_PASS(mouseDragged)
WS_PASS(mouseUp)
WS_PASS(rightMouseDown)
WS_PASS(rightMouseDragged)
WS_PASS(rightMouseUp)
WS_PASS(otherMouseDown)
WS_PASS(otherMouseDragged)
WS_PASS(otherMouseUp)
WS_PASS(mouseMoved)
WS_PASS(mouseEntered)
WS_PASS(mouseExited)
WS_PASS(scrollWheel)
WS_PASS(keyDown)
WS_PASS(keyUp)
WS_PASS(flagsChanged)

#undef WS_PASS

void NSResponder::cancelOperation(NSObject* sender) {
  if (NSResponder* next = nextResponder())
    next->cancelOperation(sender);
  else
    NSBeep();
}

// Only an unhandled key press beeps; other events end silently.
void NSResponder::noResponderFor(NSEventType type) {
  if (type == NSEventTypeKeyDown) NSBeep();
}

bool NSResponder::tryToPerform(const SEL& action, NSObject* sender) {
  // The cap of 10000 steps ends the walk even if the responders form a ring, and the action then
  // counts as not performed.
  int guard = 0;
  for (NSResponder* r = this; r && guard < 10000; r = r->nextResponder(), ++guard)
    if (r->performSelector(action, sender)) return true;
  return false;
}
