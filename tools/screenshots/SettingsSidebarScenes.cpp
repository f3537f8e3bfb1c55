// The settings sidebars of a two-unit system with unit B unplugged (its
// panel covered, the trash shown), unit A's insert-label panel opened from
// its button, and the remote assignment window with the plug-in's default
// assignments: the control application in this process on the in-process
// audio server with simulated units, as the tests run it.
// The simulator's headers come before Qt's (whose "signals" is a macro).
#include "InProcessServer.h"
#include "SettleWithClock.h"
#include "simulator/SimulatedUnit.h"

#include <QPainter>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "Screenshots.h"
#include "ViewController.h"

namespace {

using mainqueue::SettleUntil;

// Runs the application against an in-process server with two simulated units, unplugs the second,
// and composes one picture from separate grabs of the sidebars, the insert-label panel and the
// remote window. State goes to a temporary directory, which the environment must name before the
// server and the application start. Units are plugged one at a time, each wait ending when the
// application lists that many devices or time runs out. Teardown goes from units to controller to
// client transport, and only then does the server end and the directory go.
std::unique_ptr<sim::SimulatedUnit> Unit(const char* description, int position) {
  sim::UnitConfig config;
  config.unitUID += static_cast<std::uint64_t>(position);
  config.chainPosition = position;
  std::string error;
  // A description that does not parse yields null, which the caller checks; the error text is
  // dropped.
  if (!sim::ParseUnitConfig(description, &config, &error)) return nullptr;
  return std::make_unique<sim::SimulatedUnit>(config);
}

QImage DrawSettingsSidebars() {
  // The process id in the name keeps runs at the same time out of each other's files.
  const auto root = std::filesystem::temp_directory_path() / ("settings-sidebars-" + std::to_string(::getpid()));
  for (const char* sub : {"config", "data", "state"}) std::filesystem::create_directories(root / sub);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("MARIVANE_STATE_DIR", (root / "state").c_str(), 1);

  QImage picture;
  {
    // This object lives until the enclosing block ends, so the server outlasts the application
    // objects reset below and is gone before its state directory is removed.
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer((root / "state").string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    if (!started.loaded) return picture;
    appDelegate = std::make_shared<AppDelegate>();
    NSApp->setDelegate(appDelegate.get());
    appDelegate->applicationDidFinishLaunching();
    // A condition that is never true makes this a plain wait for the full time while work goes on
    // being processed.
    SettleUntil([] { return false; }, 100);

    std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
    for (const char* description : {"slot1=1,slot2=5", "slot1=1,slot2=3"}) {
      // The size is read before the new unit is added, so the first gets position 0 and the second
      // position 1, with unit UIDs that differ by one.
      units.push_back(Unit(description, static_cast<int>(units.size())));
      if (!units.back()) return picture;
      units.back()->plug();
      const std::size_t count = units.size();
      SettleUntil([count] { return audioDevices.size() == count && viewController->noHardwareView->isHidden(); },
                  count == 2 ? 60000 : 10000);
    }
    ViewController& c = *viewController;
    DeviceSideBar& devices = *c.cV()->mixerSettingsView;
    // The results of the waits above are not kept, so this test decides whether there is anything
    // to draw. If not, the picture stays null and the teardown still runs.
    if (audioDevices.size() == 2 && devices.deviceSettingsViews.size() == 2) {
      units[1]->unplug();
      // The unplugged unit's panel is expected to stay in the list and turn offline. The size is
      // tested first so that index 1 is not read from a shorter list.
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
        const NSRect button = a.insertsButton->frame();
        // Turns the button's place into picture coordinates: the sidebar's grab starts at (170,
        // 20), then the unit panel's and button's offsets are added, plus a gap of 2. A panel at y
        // 30 with its button ending at 50 gives 20 + 30 + 50 + 2 = 102.
        const NSPoint panelTop(170 + a.frame().origin.x + button.origin.x,
                               20 + a.frame().origin.y + button.maxY() + 2);
        painter.drawImage(QPointF(panelTop.x, panelTop.y), ws::test::GrabWindow(a.insertsWindow.get()));
      }
      painter.drawImage(QPointF(640, 40), ws::test::GrabWindow(c.remoteWindow.get()));
      painter.end();
      c.displayRemoteWindow(false);
      a.insertsWindow->close();
      c.primaryWindow->makeKeyAndOrderFront(nullptr);
      ws::test::Drain();
    }
    // The second unit is normally unplugged already, hence the test.
    for (auto& unit : units)
      if (unit->isPlugged()) unit->unplug();
    // The application must see the devices leave while its controller and manager still exist.
    SettleUntil([] { return audioDevices.empty(); }, 20000);
    SettleUntil([] { return false; }, 500);
    units.clear();
    // Hidden first, the main window goes with its controller (its unit
    // panels' menu windows with it).
    viewController->primaryWindow->orderOut(nullptr);
    viewController.reset();
    NSApp->setDelegate(nullptr);
    NSApp->setMainMenu(nullptr);
    devicesManager.reset();
    appDelegate.reset();
    // Detaches the client while the server object is still alive.
    hal::SetClientTransport(nullptr);
    ws::test::CloseAllWindows();
    ws::test::Drain();
  }
  // With an error code remove_all reports failure without throwing, so a failed cleanup does not
  // lose the picture.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return picture;
}

ScreenshotScene settingsSidebars("settings-sidebars.png", DrawSettingsSidebars);

}  // namespace
