// The monitor section of a system of two units: the control application
// started in this process on the in-process audio server with two simulated
// units (as the tests run it), unit A's main output driving three speaker
// sets (sets 1 and 3 playing) at -20 dB, muted, dimmed and on its
// alternate source, unit B's headphones summed to mono.
// The simulator's headers come before Qt's (whose "signals" is a macro).
#include "InProcessServer.h"
#include "SettleWithClock.h"
#include "simulator/SimulatedUnit.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioDevice.h"
#include "CoreAudioSelectionProperties.h"
#include "CoreAudioTripletProperty.h"
#include "MainWindowView.h"
#include "MonitorControl.h"
#include "Screenshots.h"
#include "ViewController.h"

namespace {

using mainqueue::SettleUntil;

QImage DrawMonitorSection() {
  const auto root = std::filesystem::temp_directory_path() / ("monitor-section-" + std::to_string(::getpid()));
  for (const char* sub : {"config", "data", "state"}) std::filesystem::create_directories(root / sub);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("MARIVANE_STATE_DIR", (root / "state").c_str(), 1);

  QImage picture;
  {
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer((root / "state").string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    if (!started.loaded) return picture;
    appDelegate = std::make_shared<AppDelegate>();
    NSApp->setDelegate(appDelegate.get());
    appDelegate->applicationDidFinishLaunching();
    SettleUntil([] { return false; }, 100);

    std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
    bool shown = true;
    for (int i = 0; i < 2 && shown; ++i) {
      sim::UnitConfig config;
      config.unitUID += static_cast<std::uint64_t>(i);
      config.chainPosition = i;
      std::string error;
      if (!sim::ParseUnitConfig(i == 0 ? "slot1=1,slot2=5" : "slot1=3,slot2=0", &config, &error)) return picture;
      units.push_back(std::make_unique<sim::SimulatedUnit>(config));
      units.back()->plug();
      const std::size_t n = static_cast<std::size_t>(i) + 1;
      shown = SettleUntil([n] { return audioDevices.size() == n && viewController->noHardwareView->isHidden(); },
                          i == 0 ? 10000 : 60000);
    }
    if (shown) {
      ViewController& c = *viewController;
      c.primaryWindow->setFrame(NSRect(120, 160, 1200, 623));
      c.primaryWindow->makeKeyAndOrderFront(nullptr);
      SettleUntil([] { return false; }, 200);
      AudioDevice& a = *audioDevices[0];
      a.mainOutMode()->currentIDWrapper()->setValue(3);
      SettleUntil([] { return false; }, 300);
      a.speakerSet()->setValue(SpeakerSet::mainAlt2);
      a.mainOut()->setValue(-20.0);
      a.mainOut()->setMute(true);
      a.mainOut()->setDim(true);
      a.mainOut()->useAltSource()->setValue(true);
      audioDevices[1]->hp1Monitor()->setSumToMono(true);
      SettleUntil([] { return false; }, 2000);
      c.layout();
      ws::test::Drain();
      picture = ws::test::Grab(c.cV()->monitorSidebar.get());
      c.primaryWindow->orderOut(nullptr);
    }
    for (auto& unit : units) unit->unplug();
    SettleUntil([] { return audioDevices.empty(); }, 20000);
    SettleUntil([] { return false; }, 500);
    units.clear();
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
  return picture;
}

ScreenshotScene monitorSection("monitor-section.png", DrawMonitorSection);

}  // namespace
