#pragma once
// The control application started in the screenshot tool's process on the
// in-process audio server with one simulated unit (as the tests run it),
// the main window at 1200 x 595, private XDG folders and home; the scene
// draws, then the unit leaves and the application is taken down again.
// Include before Qt's headers (the simulator's come first: Qt's "signals"
// is a macro).
#include "InProcessServer.h"
#include "SettleWithClock.h"
#include "simulator/SimulatedUnit.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "Screenshots.h"
#include "ViewController.h"

namespace screenshots {

inline QImage WithControlOnAUnit(const std::string& name, const std::function<QImage(ViewController&)>& draw) {
  using mainqueue::SettleUntil;
  const auto root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  for (const char* sub : {"config", "data", "state", "home"}) std::filesystem::create_directories(root / sub);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("MARIVANE_STATE_DIR", (root / "state").c_str(), 1);
  const char* oldHome = std::getenv("HOME");
  const std::string home = oldHome ? oldHome : "";
  setenv("HOME", (root / "home").c_str(), 1);

  QImage image;
  {
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer((root / "state").string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    if (!started.loaded) return image;
    appDelegate = std::make_shared<AppDelegate>();
    NSApp->setDelegate(appDelegate.get());
    appDelegate->applicationDidFinishLaunching();
    SettleUntil([] { return false; }, 100);

    sim::UnitConfig config;
    std::string error;
    if (!sim::ParseUnitConfig("slot1=1,slot2=5", &config, &error)) return image;
    sim::SimulatedUnit unit(config);
    unit.plug();
    const bool shown =
        SettleUntil([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 60000);
    if (shown) {
      ViewController& c = *viewController;
      c.primaryWindow->setFrame(NSRect(120, 160, 1200, 595));
      c.primaryWindow->makeKeyAndOrderFront(nullptr);
      SettleUntil([] { return false; }, 200);
      image = draw(c);
    }
    unit.unplug();
    SettleUntil([] { return audioDevices.empty(); }, 20000);
    SettleUntil([] { return false; }, 500);
    viewController.reset();
    NSApp->setDelegate(nullptr);
    NSApp->setMainMenu(nullptr);
    devicesManager.reset();
    appDelegate.reset();
    hal::SetClientTransport(nullptr);
    ws::test::CloseAllWindows();
    ws::test::Drain();
  }
  if (home.empty())
    unsetenv("HOME");
  else
    setenv("HOME", home.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return image;
}

}  // namespace screenshots
