// The settings sidebars of a two-unit system with unit B unplugged (its
// panel covered, the trash shown), unit A's insert-label panel opened from
// its button, and the remote assignment window with the plug-in's default
// assignments: the control application in this process on the in-process
// audio server with simulated units, as the tests run it. The scene runs
// after the toolbar's (the scenes run in file order): a plug-in that once
// saw two units keeps expecting them.
// InProcessApp.h (with the simulator's headers) comes before Qt's.
#include "InProcessApp.h"

#include <QPainter>

#include "Screenshots.h"

namespace {

using mainqueue::SettleUntil;

QImage DrawSettingsSidebars() {
  QImage picture;
  screenshots::InProcessApp app("settings-sidebars");
  if (!app.ok()) return picture;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
  for (const char* description : {"slot1=1,slot2=5", "slot1=1,slot2=3"}) {
    units.push_back(screenshots::InProcessApp::Unit(description, static_cast<int>(units.size())));
    if (!units.back()) return picture;
    units.back()->plug();
    const std::size_t count = units.size();
    SettleUntil([count] { return audioDevices.size() == count && viewController->noHardwareView->isHidden(); },
                count == 2 ? 60000 : 10000);
  }
  ViewController& c = *viewController;
  DeviceSideBar& devices = *c.cV()->mixerSettingsView;
  if (audioDevices.size() == 2 && devices.deviceSettingsViews.size() == 2) {
    units[1]->unplug();
    SettleUntil([&] {
      return devices.deviceSettingsViews.size() == 2 &&
             devices.deviceSettingsViews[1]->deviceStatus == DeviceState::Offline &&
             c.cV()->systemSidebar->statusLabel->stringValue() == "Ready";
    });
    c.primaryWindow->setFrame(NSRect(120, 160, 1200, 623));
    c.primaryWindow->makeKeyAndOrderFront(nullptr);
    SettleUntil([] { return false; }, 300);
    ws::test::Drain();

    DeviceSettingsView& a = *devices.deviceSettingsViews[0];
    ws::test::Click(a.insertsButton.get());
    c.displayRemoteWindow(true);
    ws::test::Drain();

    picture = QImage(1024, 640, QImage::Format_ARGB32);
    picture.fill(Qt::black);
    QPainter painter(&picture);
    painter.drawImage(QPointF(20, 20), ws::test::Grab(c.cV()->systemSidebar.get()));
    painter.drawImage(QPointF(170, 20), ws::test::Grab(&devices));
    if (a.insertsWindow->isVisible()) {
      // The panel hangs 2 points under its button, left-aligned with it.
      const NSRect button = a.insertsButton->frame();
      painter.drawImage(QPointF(170 + a.frame().origin.x + button.origin.x,
                                20 + a.frame().origin.y + button.maxY() + 2),
                        ws::test::GrabWindow(a.insertsWindow.get()));
    }
    painter.drawImage(QPointF(640, 40), ws::test::GrabWindow(c.remoteWindow.get()));
    painter.end();
    c.displayRemoteWindow(false);
    a.insertsWindow->close();
  }
  for (auto& unit : units)
    if (unit->isPlugged()) unit->unplug();
  SettleUntil([] { return audioDevices.empty(); }, 20000);
  SettleUntil([] { return false; }, 500);
  units.clear();
  return picture;
}

ScreenshotScene settingsSidebars("settings-sidebars.png", DrawSettingsSidebars);

}  // namespace
