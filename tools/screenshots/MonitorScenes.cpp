// The monitor section of a system of two units: the control application
// started in this process on the in-process audio server with two simulated
// units (as the tests run it), unit A's main output driving three speaker
// sets (the unit plays one set at a time: set 1) at -20 dB, muted, dimmed and on its
// alternate source, unit B's headphones summed to mono.
// InProcessApp.h (with the simulator's headers) comes before Qt's.
#include "InProcessApp.h"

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
  QImage picture;
  screenshots::InProcessApp app("monitor-section");
  if (!app.ok()) return picture;
  {
    std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
    bool shown = true;
    for (const char* description : {"slot1=1,slot2=5", "slot1=3,slot2=0"}) {
      units.push_back(screenshots::InProcessApp::Unit(description, static_cast<int>(units.size())));
      if (!units.back()) return picture;
      units.back()->plug();
      const std::size_t n = units.size();
      shown = SettleUntil([n] { return audioDevices.size() == n && viewController->noHardwareView->isHidden(); },
                          n == 1 ? 10000 : 60000);
      if (!shown) break;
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
    for (auto& unit : units)
      if (unit->isPlugged()) unit->unplug();
    SettleUntil([] { return audioDevices.empty(); }, 20000);
    SettleUntil([] { return false; }, 500);
  }
  return picture;
}

ScreenshotScene monitorSection("monitor-section.png", DrawMonitorSection);

}  // namespace
