// Scenes of the control application's shell that need no unit: the view
// the main window shows while waiting, and the About window and its
// content before units arrive.
#include "AboutWindow.h"
#include "NoHardwareView.h"
#include "Screenshots.h"

using namespace screenshots;

namespace {

ScreenshotScene noDevice("no-device-view.png", [] {
  auto view = std::make_shared<NoHardwareView>();
  view->setFrameSize(NSSize(1200, 525));
  return Shoot(view);
});

ScreenshotScene aboutView("about-view.png", [] {
  auto view = std::make_shared<AboutView>();
  return Shoot(view);
});

// The About window as it shows under a window manager's title bar: its
// picture from the top, without the strip left for a title bar over it.
ScreenshotScene aboutWindow("about-window.png", [] {
  auto window = std::make_shared<AboutWindow>(
      NSRect(0, 0, 410, 500), NSWindowStyleMaskTitled | NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskClosable,
      NSBackingStoreBuffered, false);
  window->orderFront(nullptr);
  QImage image = ws::test::GrabWindow(window.get());
  window->orderOut(nullptr);
  ws::test::Drain();
  return image;
});

}  // namespace
