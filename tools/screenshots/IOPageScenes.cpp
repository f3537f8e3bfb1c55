// The I/O page on two units: the control application started in this
// process on the in-process audio server (as the tests run it), unit A
// with phantom power on input 1, the group on input 3, the control focus
// on input 2, signals at 0 and -12 dBFS on inputs 1 and 2; unit B
// unplugged and covered. The main window at 1400 x 860 with the system
// and device sidebars hidden.
// The simulator's headers come before Qt's (whose "signals" is a macro).
#include "InProcessServer.h"
#include "SettleWithClock.h"
#include "simulator/SimulatedUnit.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "IOMainView.h"
#include "MainWindowView.h"
#include "Screenshots.h"
#include "ViewController.h"

namespace {

using mainqueue::SettleUntil;

sim::ChannelSignal Constant(double dbfs) {
  sim::ChannelSignal signal;
  signal.kind = sim::ChannelSignal::Kind::Constant;
  signal.value = static_cast<std::int32_t>(std::min(2147483647.0, std::round(2147483648.0 * std::pow(10.0, dbfs / 20))));
  return signal;
}

sim::UnitConfig Config(const char* description, int position) {
  sim::UnitConfig config;
  config.unitUID += static_cast<std::uint64_t>(position);
  config.chainPosition = position;
  std::string error;
  sim::ParseUnitConfig(description, &config, &error);
  return config;
}

QImage DrawIOPage() {
  const auto root = std::filesystem::temp_directory_path() / ("io-page-" + std::to_string(::getpid()));
  for (const char* sub : {"config", "data", "state"}) std::filesystem::create_directories(root / sub);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("MARIVANE_STATE_DIR", (root / "state").c_str(), 1);

  QImage shot;
  {
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer((root / "state").string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    if (!started.loaded) return shot;
    appDelegate = std::make_shared<AppDelegate>();
    NSApp->setDelegate(appDelegate.get());
    appDelegate->applicationDidFinishLaunching();
    SettleUntil([] { return false; }, 100);

    sim::SimulatedUnit unitA(Config("slot1=1,slot2=5", 0));
    sim::SimulatedUnit unitB(Config("slot1=2,slot2=0", 1));
    unitA.plug();
    SettleUntil([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 10000);
    unitB.plug();
    const bool shown =
        SettleUntil([] { return audioDevices.size() == 2 && viewController->noHardwareView->isHidden(); }, 60000);
    if (shown) {
      ViewController& c = *viewController;
      c.primaryWindow->setFrame(NSRect(20, 20, 1400, 860));
      c.primaryWindow->makeKeyAndOrderFront(nullptr);
      c.displaySystemSidebarView(false);
      c.displayDeviceSettingsView(false);
      c.primarySelectIOView();
      auto a = audioDevices[0];
      const auto& inputs = a->inputChannels();
      inputs[0]->phantomPower()->setValue(true);
      inputs[2]->group()->setValue(true);
      a->focusChannels();
      if (inputs[1]->focusNumber) a->setControlFocus(*inputs[1]->focusNumber);
      unitA.setSignal(0, Constant(0));
      unitA.setSignal(1, Constant(-12));
      SettleUntil([] { return false; }, 1500);
      unitB.unplug();
      SettleUntil([] { return false; }, 1500);
      c.layout();
      ws::test::Drain();
      shot = ws::test::GrabWindow(c.primaryWindow.get());
      unitA.setSignal(0, sim::ChannelSignal{});
      unitA.setSignal(1, sim::ChannelSignal{});
    }
    unitA.unplug();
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
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return shot;
}

ScreenshotScene ioPage("io-page.png", DrawIOPage);

}  // namespace
