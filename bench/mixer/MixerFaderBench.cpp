// FaderDrag: Marivane Control in this process, built as the tests build it
// (headless, offscreen), on its own main loop, against the audio server as
// a child on the real clock with one unit (slot1=1, slot2=5); the mixer
// page with every mix shown and every meter moving. Strip 1's main fader
// gets a press, 600 drag events at 60 a second (3 points each, sweeping up
// and down) and a release; the figures are this process's CPU time over
// those 10 s as a share of one core, and the level writes the client
// transport carried per drag event.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioDevice.h"
#include "BenchSummary.h"
#include "MixerMainView.h"
#include "MixerLabelView.h"
#include "ChannelSidebar.h"
#include "ServerProcess.h"
#include "ViewController.h"
#include "hal/ClientTransport.h"
#include "hal/SocketTransport.h"
#include "ui/Testing.h"

namespace {

constexpr int kEvents = 600;
constexpr double kRate = 60;
double gPercent = -1;
double gSetsPerEvent = -1;

// The socket transport, counting the mixer level writes it carries.
class CountingTransport final : public hal::ClientTransport {
 public:
  explicit CountingTransport(std::shared_ptr<hal::ClientTransport> inner) : inner_(std::move(inner)) {}
  std::atomic<std::uint64_t> levelSets{0};

  Boolean hasProperty(AudioObjectID id, const AudioObjectPropertyAddress& a) override {
    return inner_->hasProperty(id, a);
  }
  OSStatus isPropertySettable(AudioObjectID id, const AudioObjectPropertyAddress& a, Boolean* out) override {
    return inner_->isPropertySettable(id, a, out);
  }
  OSStatus getPropertyDataSize(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                               UInt32* out) override {
    return inner_->getPropertyDataSize(id, a, qs, q, out);
  }
  OSStatus getPropertyData(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                           UInt32* io, void* out) override {
    return inner_->getPropertyData(id, a, qs, q, io, out);
  }
  OSStatus setPropertyData(AudioObjectID id, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                           UInt32 size, const void* data) override {
    if (a.mSelector == FourCC("AEMl")) ++levelSets;
    return inner_->setPropertyData(id, a, qs, q, size, data);
  }
  OSStatus getCurrentTime(AudioObjectID id, AudioTimeStamp* out) override { return inner_->getCurrentTime(id, out); }
  void setChangeSink(ChangeSink sink) override { inner_->setChangeSink(std::move(sink)); }
  void startListening(AudioObjectID id, const AudioObjectPropertyAddress& a) override {
    inner_->startListening(id, a);
  }
  void stopListening(AudioObjectID id, const AudioObjectPropertyAddress& a) override { inner_->stopListening(id, a); }
  OSStatus createIOProcID(AudioObjectID id, AudioDeviceIOProc proc, void* data, AudioDeviceIOProcID* out) override {
    return inner_->createIOProcID(id, proc, data, out);
  }
  OSStatus destroyIOProcID(AudioObjectID id, AudioDeviceIOProcID proc) override {
    return inner_->destroyIOProcID(id, proc);
  }
  OSStatus startIOProc(AudioObjectID id, AudioDeviceIOProcID proc) override { return inner_->startIOProc(id, proc); }
  OSStatus stopIOProc(AudioObjectID id, AudioDeviceIOProcID proc) override { return inner_->stopIOProc(id, proc); }

 private:
  std::shared_ptr<hal::ClientTransport> inner_;
};

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs the application's main loop until `done` holds (checked every
// 50 ms) or `seconds` of wall time have passed; whether `done` held.
bool RunUntil(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool held = done();
  if (held) return true;
  auto timer = NSTimer::scheduledTimerWithTimeInterval(0.05, true, [&](NSTimer*) {
    held = done();
    if (held || std::chrono::steady_clock::now() >= end) NSApp->stop();
  });
  NSApp->run();
  timer->invalidate();
  return held;
}

void RunFor(double seconds) {
  RunUntil([] { return false; }, seconds);
}

std::int32_t Amplitude(double dbfs) {
  return static_cast<std::int32_t>(std::min(2147483647.0, std::round(2147483648.0 * std::pow(10.0, dbfs / 20))));
}

void FaderDrag(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = servertest::MakeTempDir("mixer-bench-");
    const std::string socket = dir + "/server.sock";
    for (const std::string& entry : servertest::ControlAppEnvironment(dir, socket)) {
      const std::size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    servertest::ServerProcess server;
    if (!server.start(SERVER_EXECUTABLE, {"--socket", socket, "--plugins", PLUGIN_DIR, "--state-dir", dir + "/state",
                                          "--unit", "slot1=1,slot2=5,state=" + dir + "/units"})) {
      state.SkipWithError("the server did not start");
      return;
    }
    auto socketTransport = hal::InstallSocketTransport(socket);
    auto counting = std::make_shared<CountingTransport>(socketTransport);
    hal::SetClientTransport(counting);
    // As the tests build the application, but on the real clock.
    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    ws::test::SetScreens({NSRect(0, 0, 1440, 900)});
    appDelegate = std::make_shared<AppDelegate>();
    NSApplication::sharedApplication()->setDelegate(appDelegate.get());
    appDelegate->applicationDidFinishLaunching();
    const bool shown = RunUntil(
        [] {
          return !audioDevices.empty() && viewController && viewController->noHardwareView->isHidden() &&
                 !viewController->cV()->mixerView->cV->mixerDeviceViews.empty();
        },
        60);
    if (!shown) {
      state.SkipWithError("the application did not show the unit");
      return;
    }
    ViewController& vc = *viewController;
    vc.primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
    vc.primarySelectMixerView();
    for (const auto& button : vc.cV()->channelSidebar->mixerSidebar->mixerButtons) {
      button->toggleState = true;
      vc.cV()->mixerView->cV->hideChannelBlock(button.get());
    }
    vc.layout();
    hal::SocketTransport control(socket);
    control.simulatedUnitSetSignal(0, 0xFFFFFFFFu, 2, Amplitude(-6), 2.0);
    RunFor(3);

    MixerChannelStripView& strip = *vc.cV()->mixerView->cV->mixerDeviceViews.at(0)->channelStrips.at(0);
    FaderSlider& fader = *strip.mainMixer->faderSlider;
    const NSPoint p = ws::test::WindowPoint(&fader, ws::test::Center(&fader));
    const std::uint64_t sets0 = counting->levelSets;
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    fader.mouseDown(ws::test::MouseEvent(NSEventTypeLeftMouseDown, fader.window(), p).get());
    int sent = 0;
    auto ticker = NSTimer::scheduledTimerWithTimeInterval(1 / kRate, true, [&](NSTimer* timer) {
      // Up for 50 events, down for 50, and so on: 150 points each way.
      const CGFloat dy = (sent / 50) % 2 == 0 ? -3 : 3;
      auto e = ws::test::MouseEvent(NSEventTypeLeftMouseDragged, fader.window(), p);
      e->setDelta(0, dy);
      fader.mouseDragged(e.get());
      if (++sent == kEvents) {
        timer->invalidate();
        NSApp->stop();
      }
    });
    NSApp->run();
    ticker->invalidate();
    fader.mouseUp(ws::test::MouseEvent(NSEventTypeLeftMouseUp, fader.window(), p).get());
    const double cpu1 = ProcessCpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gPercent = (cpu1 - cpu0) / wall * 100.0;
    gSetsPerEvent = static_cast<double>(counting->levelSets - sets0) / kEvents;
    state.counters["core_percent"] = gPercent;
    state.counters["sets_per_event"] = gSetsPerEvent;

    // The application's objects go while the window system is still there.
    RunFor(0.5);
    server.kill(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(FaderDrag)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (gPercent >= 0) {
    char name[160];
    std::snprintf(name, sizeof name, "mixer fader drag, app CPU (%.2f sets per drag event, target <= 1)",
                  gSetsPerEvent);
    benchsummary::Report({name, gPercent, " % of one core", 5.0});
  }
  benchmark::Shutdown();
  // The application stays up to the end of the process: its windows and
  // server connection go with it.
  std::_Exit(gSetsPerEvent > 1 ? 1 : 0);
}
