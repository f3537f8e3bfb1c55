// The toolbar's commands on a unit: the control application started in this
// process on the in-process audio server with one simulated unit (as the
// tests run it), Talkback latched, Mute All lit and the value bubble over
// a toolbar button, drawn as the 1440 x 900 screen shows them.
// InProcessApp.h (with the simulator's headers) comes before Qt's.
#include "InProcessApp.h"

#include "Screenshots.h"

namespace {

// The main loop turns while the manual clock moves on (the plug-in's work
// waits for the clock).
using mainqueue::SettleUntil;

QImage DrawToolbarCommands() {
  QImage screen;
  screenshots::InProcessApp app("toolbar-commands");
  if (!app.ok()) return screen;
  auto unit = screenshots::InProcessApp::Unit("slot1=1,slot2=5");
  if (!unit) return screen;
  unit->plug();
  const bool shown =
      SettleUntil([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 60000);
  if (shown) {
    ViewController& c = *viewController;
    c.primaryWindow->setFrame(NSRect(120, 160, 1200, 595));
    c.primaryWindow->makeKeyAndOrderFront(nullptr);
    SettleUntil([] { return false; }, 200);
    // Mute All clicked, talkback latched with a Command-click.
    ws::test::Click(c.muteOuputButton.get());
    ws::test::Click(c.talkbackButton.get(), NSEventModifierFlagCommand);
    SettleUntil([] { return false; }, 300);
    // A fader dragged to 3.14159: the bubble over a toolbar button.
    c.showTooltip(3.14159, c.clearMetersButton.get(), 1);
    ws::test::Drain();

    screen = screenshots::ShootScreen({c.primaryWindow.get(), c.tooltipWindow.get()});

    // Talkback off again before the unit leaves.
    ws::test::Click(c.talkbackButton.get(), NSEventModifierFlagCommand);
    SettleUntil([] { return false; }, 200);
  }
  unit->unplug();
  SettleUntil([] { return audioDevices.empty(); }, 20000);
  SettleUntil([] { return false; }, 500);
  unit.reset();
  return screen;
}

ScreenshotScene toolbarCommands("toolbar-commands.png", DrawToolbarCommands);

}  // namespace
