#pragma once
// Input events in the platform's encoding. The layer turns Qt input into
// NSEvents and hands them to NSApp->sendEvent; tests make their own with
// the factory functions below (or ws::test helpers) and send them the same
// way.
//
// locationInWindow is in the window's base coordinates (the content
// rectangle, origin at its bottom left, y up). deltaX/deltaY of a drag are
// the pointer's movement since the previous mouse event, deltaY positive
// when the pointer moves down. timestamp is seconds on the process clock.

#include <functional>
#include <memory>
#include <string>

#include "ui/KeyCodes.h"
#include "ui/NSObject.h"

class NSWindow;
class NSTrackingArea;

enum NSEventType : NSUInteger {
  NSEventTypeLeftMouseDown = 1,
  NSEventTypeLeftMouseUp = 2,
  NSEventTypeRightMouseDown = 3,
  NSEventTypeRightMouseUp = 4,
  NSEventTypeMouseMoved = 5,
  NSEventTypeLeftMouseDragged = 6,
  NSEventTypeRightMouseDragged = 7,
  NSEventTypeMouseEntered = 8,
  NSEventTypeMouseExited = 9,
  NSEventTypeKeyDown = 10,
  NSEventTypeKeyUp = 11,
  NSEventTypeFlagsChanged = 12,
  NSEventTypeAppKitDefined = 13,
  NSEventTypeApplicationDefined = 15,
  NSEventTypeCursorUpdate = 17,
  NSEventTypeScrollWheel = 22,
  NSEventTypeOtherMouseDown = 25,
  NSEventTypeOtherMouseUp = 26,
  NSEventTypeOtherMouseDragged = 27,
};

using NSEventMask = unsigned long long;
constexpr NSEventMask NSEventMaskFromType(NSEventType type) { return 1ull << type; }
inline constexpr NSEventMask NSEventMaskLeftMouseDown = 1ull << NSEventTypeLeftMouseDown;
inline constexpr NSEventMask NSEventMaskLeftMouseUp = 1ull << NSEventTypeLeftMouseUp;
inline constexpr NSEventMask NSEventMaskRightMouseDown = 1ull << NSEventTypeRightMouseDown;
inline constexpr NSEventMask NSEventMaskRightMouseUp = 1ull << NSEventTypeRightMouseUp;
inline constexpr NSEventMask NSEventMaskMouseMoved = 1ull << NSEventTypeMouseMoved;
inline constexpr NSEventMask NSEventMaskLeftMouseDragged = 1ull << NSEventTypeLeftMouseDragged;
inline constexpr NSEventMask NSEventMaskRightMouseDragged = 1ull << NSEventTypeRightMouseDragged;
inline constexpr NSEventMask NSEventMaskMouseEntered = 1ull << NSEventTypeMouseEntered;
inline constexpr NSEventMask NSEventMaskMouseExited = 1ull << NSEventTypeMouseExited;
inline constexpr NSEventMask NSEventMaskKeyDown = 1ull << NSEventTypeKeyDown;
inline constexpr NSEventMask NSEventMaskKeyUp = 1ull << NSEventTypeKeyUp;
inline constexpr NSEventMask NSEventMaskFlagsChanged = 1ull << NSEventTypeFlagsChanged;
inline constexpr NSEventMask NSEventMaskScrollWheel = 1ull << NSEventTypeScrollWheel;
inline constexpr NSEventMask NSEventMaskOtherMouseDown = 1ull << NSEventTypeOtherMouseDown;
inline constexpr NSEventMask NSEventMaskOtherMouseUp = 1ull << NSEventTypeOtherMouseUp;
inline constexpr NSEventMask NSEventMaskOtherMouseDragged = 1ull << NSEventTypeOtherMouseDragged;
inline constexpr NSEventMask NSEventMaskAny = ~0ull;

enum NSEventPhase : NSUInteger {
  NSEventPhaseNone = 0,
  NSEventPhaseBegan = 1,
  NSEventPhaseStationary = 2,
  NSEventPhaseChanged = 4,
  NSEventPhaseEnded = 8,
  NSEventPhaseCancelled = 16,
  NSEventPhaseMayBegin = 32,
};

class NSEvent : public NSObject {
 public:
  NSEvent() = default;

  // The platform's factories. `window` may be null for key events (they
  // go to the key window).
  static std::shared_ptr<NSEvent> mouseEventWithType(NSEventType type, NSPoint location,
                                                     NSEventModifierFlags flags, NSTimeInterval timestamp,
                                                     NSWindow* window, NSInteger clickCount, float pressure = 1.0f);
  static std::shared_ptr<NSEvent> keyEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                                   NSTimeInterval timestamp, NSWindow* window,
                                                   const std::string& characters,
                                                   const std::string& charactersIgnoringModifiers, bool isARepeat,
                                                   unsigned short keyCode);
  static std::shared_ptr<NSEvent> enterExitEventWithType(NSEventType type, NSPoint location,
                                                         NSEventModifierFlags flags, NSTimeInterval timestamp,
                                                         NSWindow* window, NSTrackingArea* trackingArea);

  // An owned copy (for an event that was made on the stack).
  std::shared_ptr<NSEvent> copy() const;

  NSEventType type() const { return type_; }
  NSPoint locationInWindow() const { return location_; }
  NSEventModifierFlags modifierFlags() const { return flags_; }
  NSTimeInterval timestamp() const { return timestamp_; }
  NSWindow* window() const;
  NSInteger windowNumber() const;
  NSInteger clickCount() const { return clickCount_; }
  NSInteger buttonNumber() const { return buttonNumber_; }
  CGFloat deltaX() const { return deltaX_; }
  CGFloat deltaY() const { return deltaY_; }
  CGFloat deltaZ() const { return 0; }
  CGFloat scrollingDeltaX() const { return scrollingDeltaX_; }
  CGFloat scrollingDeltaY() const { return scrollingDeltaY_; }
  bool hasPreciseScrollingDeltas() const { return precise_; }
  NSEventPhase phase() const { return phase_; }
  NSEventPhase momentumPhase() const { return NSEventPhaseNone; }
  bool isDirectionInvertedFromDevice() const { return false; }
  float pressure() const { return pressure_; }
  unsigned short keyCode() const { return keyCode_; }
  const std::string& characters() const { return characters_; }
  const std::string& charactersIgnoringModifiers() const { return charactersIgnoringModifiers_; }
  bool isARepeat() const { return isARepeat_; }
  NSTrackingArea* trackingArea() const { return trackingArea_.get(); }

  // Fields the layer (and tests) fill in.
  void setType(NSEventType t) { type_ = t; }
  void setLocationInWindow(NSPoint p) { location_ = p; }
  void setModifierFlags(NSEventModifierFlags f) { flags_ = f; }
  void setTimestamp(NSTimeInterval t) { timestamp_ = t; }
  void setWindow(NSWindow* window);
  void setClickCount(NSInteger c) { clickCount_ = c; }
  void setButtonNumber(NSInteger b) { buttonNumber_ = b; }
  void setDelta(CGFloat dx, CGFloat dy) {
    deltaX_ = dx;
    deltaY_ = dy;
  }
  void setScrollingDelta(CGFloat dx, CGFloat dy, bool precise) {
    scrollingDeltaX_ = dx;
    scrollingDeltaY_ = dy;
    precise_ = precise;
  }
  void setPhase(NSEventPhase p) { phase_ = p; }
  void setKeyCode(unsigned short k) { keyCode_ = k; }
  void setCharacters(const std::string& c) { characters_ = c; }
  void setCharactersIgnoringModifiers(const std::string& c) { charactersIgnoringModifiers_ = c; }
  void setARepeat(bool r) { isARepeat_ = r; }
  void setTrackingArea(NSTrackingArea* area);

  // --- Application-wide state ---
  // Pointer position in screen coordinates (origin at the primary screen's
  // bottom left, y up), as the last mouse event left it.
  static NSPoint mouseLocation();
  // Modifier keys held now, as the last input event left them.
  static NSEventModifierFlags currentModifierFlags();  // the platform's class property modifierFlags
  static NSUInteger pressedMouseButtons();
  // The system's double-click interval in seconds, read once.
  static NSTimeInterval doubleClickInterval();
  static NSTimeInterval keyRepeatDelay() { return 0.5; }
  static NSTimeInterval keyRepeatInterval() { return 0.05; }

  // Local monitors run, in the order added, on every event of their mask
  // that NSApp->sendEvent receives, before it is dispatched. A handler
  // returns the event to dispatch (the same or another) or null to swallow
  // it. The result is the monitor to pass to removeMonitor.
  using MonitorHandler = std::function<std::shared_ptr<NSEvent>(const std::shared_ptr<NSEvent>&)>;
  static std::shared_ptr<NSObject> addLocalMonitorForEventsMatchingMask(NSEventMask mask, MonitorHandler handler);
  static void removeMonitor(const std::shared_ptr<NSObject>& monitor);

 private:
  static std::shared_ptr<NSEvent> make(NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                       NSTimeInterval timestamp, NSWindow* window);
  NSEventType type_ = NSEventTypeAppKitDefined;
  NSPoint location_;
  NSEventModifierFlags flags_ = 0;
  NSTimeInterval timestamp_ = 0;
  ws::WeakRef<NSWindow> window_;
  NSInteger clickCount_ = 0;
  NSInteger buttonNumber_ = 0;
  CGFloat deltaX_ = 0, deltaY_ = 0;
  CGFloat scrollingDeltaX_ = 0, scrollingDeltaY_ = 0;
  bool precise_ = false;
  NSEventPhase phase_ = NSEventPhaseNone;
  float pressure_ = 0;
  unsigned short keyCode_ = 0;
  std::string characters_;
  std::string charactersIgnoringModifiers_;
  bool isARepeat_ = false;
  std::shared_ptr<NSTrackingArea> trackingArea_;
};

namespace ws {
// The current time on the process clock, as event time stamps use it.
NSTimeInterval EventTimeNow();
}  // namespace ws
