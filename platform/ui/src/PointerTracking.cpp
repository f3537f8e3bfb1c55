// The window the pointer is over: when the pointer's events move on to
// another window of the application, the one it left updates its tracking
// areas as if the pointer had left it (a desktop tells a window so; a
// synthetic event does not).
#include "QtBridge.h"

namespace ws {
namespace {
WeakRef<NSWindow> g_pointerWindow;
}  // namespace

void NotePointerWindow(NSWindow* window, NSEvent* cause) {
  if (!window) return;
  NSWindow* previous = g_pointerWindow.get();
  g_pointerWindow.reset(window);
  if (!previous || previous == window) return;
  auto keep = retainObject(previous);
  UpdateTrackingAreas(previous, nullptr, cause);
}

}  // namespace ws
