// The monitor section of a system of two units: the control application
// started in this process on the in-process audio server with two simulated
// units (as the tests run it), unit A's main output driving three speaker
// sets (the unit plays one set at a time: set 1) at -20 dB, muted, dimmed and on its
// alternate source, unit B's headphones summed to mono.
// The simulator's headers come before Qt's (whose "signals" is a macro).
#include "simulator/SimulatedUnit.h"
#include "InProcessApplication.h"

#include <functional>

#include "AudioDevice.h"
#include "CoreAudioSelectionProperties.h"
#include "CoreAudioTripletProperty.h"
#include "MainWindowView.h"
#include "MonitorControl.h"
#include "Screenshots.h"

namespace {

using mainqueue::SettleUntil;

QImage DrawMonitorSection() {
  const auto root = screenshots::PrivateDirectories("monitor-section");
  QImage picture;
  {
    plugin_server::InProcessServer started;
    if (!screenshots::StartApplication(root, &started)) return picture;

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
      // The writes wait for the plug-in, whose work waits for the clock.
      auto whileClockMoves = [](const std::function<void()>& write, std::uint64_t ms) {
        bool done = false;
        SettleUntil(
            [&] {
              if (!done) {
                done = true;
                write();
              }
              return false;
            },
            ms);
      };
      whileClockMoves([] { audioDevices[0]->mainOutMode()->currentIDWrapper()->setValue(3); }, 500);
      whileClockMoves(
          [] {
            AudioDevice& a = *audioDevices[0];
            a.mainOut()->setValue(-20.0);
            a.mainOut()->setMute(true);
            a.mainOut()->setDim(true);
            a.mainOut()->useAltSource()->setValue(true);
          },
          1000);
      whileClockMoves([] { audioDevices[1]->hp1Monitor()->setSumToMono(true); }, 500);
      SettleUntil([] { return false; }, 1000);
      c.layout();
      ws::test::Drain();
      picture = ws::test::Grab(c.cV()->monitorSidebar.get());
      c.primaryWindow->orderOut(nullptr);
    }
    for (auto& unit : units) unit->unplug();
    screenshots::StopApplication();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return picture;
}

ScreenshotScene monitorSection("monitor-section.png", DrawMonitorSection);

}  // namespace
