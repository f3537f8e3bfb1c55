// Scenes of the control application's shell that need no unit: the view
// the main window shows while waiting, and the About window's content
// before units arrive.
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

}  // namespace
