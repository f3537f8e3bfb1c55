// FaderDrag: Marivane Control in this process, built as the tests build it
// (headless, offscreen), on its own main loop, against the audio server as
// a child on the real clock with one unit (slot1=1, slot2=5); the mixer
// page with every mix shown and every meter moving (every record channel a
// 2 Hz sine at -6 dBFS). The process connects under the application's
// bundle identifier, as the application does: the server keeps meter
// records for the control application alone. First 5 s with the meters
// alone, then strip 1's main fader gets a press, 600 drag events at 60 a
// second (3 points each, sweeping up and down) and a release, as Qt mouse
// events into the window (the road a user's pointer takes). The figures
// over the drag: this process's CPU time as a share of one core and the
// server's beside it (both at nanosecond resolution), the round trips the
// client transport made and the level writes it carried per drag event,
// and the widget paints per drag event beyond what the meters paint anyway
// (every paint of the meters-alone phase: a meter's repaint paints the
// views below it too), with the level meters' own paints counted apart. The
// round trips of the meters' poll (a read of the meter data every 0.05 s,
// drag or no drag) are counted apart from the drag's own.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <typeinfo>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioDevice.h"
#include "BenchSummary.h"
#include "MixerMainView.h"
#include "MixerLabelView.h"
#include "Meter.h"
#include "ChannelSidebar.h"
#include "ServerProcess.h"
#include "ViewController.h"
#include "cf/CFBundle.h"
#include "cf/CFString.h"
#include "hal/ClientTransport.h"
#include "hal/SocketTransport.h"
#include "TaskCpu.h"
#include "ui/Testing.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QWidget>
#include <QWindow>

namespace {

constexpr int kEvents = 600;
constexpr double kRate = 60;
constexpr double kMetersSeconds = 5;
double gPercent = -1;
double gServerPercent = -1;
double gSetsPerEvent = -1;
double gRoundTripsPerEvent = -1;
double gMeterTripsPerEvent = -1;
double gPaintsPerEvent = -1;
double gMeterPaintsPerSecond = -1;
double gMetersOnlyPercent = -1;
double gMetersOnlyServerPercent = -1;
double gPaintsPerSecondMetersOnly = -1;
double gMeterPaintsPerEvent = -1;
double gDragMeterPaintsPerSecond = -1;

// Every paint event Qt delivers to a widget of this process, and apart
// those of the level meters' widgets.
class PaintCounter final : public QObject {
 public:
  std::uint64_t paints = 0;
  std::uint64_t meterPaints = 0;
  std::set<QObject*> meterWidgets;
  std::map<QObject*, int> byWidget;
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      if (meterWidgets.count(object)) ++meterPaints;
      ++byWidget[object];
    }
    return false;
  }
};

// The widgets of every level meter below `view` (shown or not).
void CollectMeterWidgets(NSView* view, std::set<QObject*>* out) {
  if (dynamic_cast<Meter*>(view)) out->insert(ws::test::WidgetOf(view));
  for (auto& child : view->subviews()) CollectMeterWidgets(child.get(), out);
}

// The socket transport, counting the mixer level writes it carries and
// the round trips of the meters' poll (the application calls from its
// main thread alone, so a call's round trips are the transport's count
// before and after it).
class CountingTransport final : public hal::ClientTransport {
 public:
  explicit CountingTransport(std::shared_ptr<hal::SocketTransport> inner) : inner_(std::move(inner)) {}
  std::atomic<std::uint64_t> levelSets{0};
  std::atomic<std::uint64_t> meterTrips{0};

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
    if (a.mSelector != FourCC("AEmD")) return inner_->getPropertyData(id, a, qs, q, io, out);
    const std::uint64_t before = inner_->roundTrips();
    const OSStatus status = inner_->getPropertyData(id, a, qs, q, io, out);
    meterTrips += inner_->roundTrips() - before;
    return status;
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
  std::shared_ptr<hal::SocketTransport> inner_;
};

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

// The identifier of the main bundle (the application's), or empty.
std::string MainBundleIdentifier() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  CFStringRef identifier = bundle ? CFBundleGetIdentifier(bundle) : nullptr;
  return identifier ? cf::ToStdString(identifier) : std::string();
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
    // As the tests build the application, but on the real clock. The
    // connection presents the application's bundle identifier, as its main
    // does: the server keeps meter records only for the control application.
    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    const std::string bundleID = MainBundleIdentifier();
    if (bundleID.empty()) {
      state.SkipWithError("no main bundle with an identifier");
      return;
    }
    hal::SetClientBundleIdentifier(bundleID);
    auto socketTransport = hal::InstallSocketTransport(socket);
    auto counting = std::make_shared<CountingTransport>(socketTransport);
    hal::SetClientTransport(counting);
    ws::test::SetScreens({NSRect(0, 0, 1440, 900)});
    delegate = std::make_shared<AppDelegate>();
    NSApplication::sharedApplication()->setDelegate(delegate.get());
    delegate->applicationDidFinishLaunching();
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

    PaintCounter counter;
    CollectMeterWidgets(vc.primaryWindow->contentView(), &counter.meterWidgets);
    QCoreApplication::instance()->installEventFilter(&counter);
    // The meters alone: what they paint (and cost) anyway.
    {
      const double app0 = taskcpu::ProcessSeconds(0);
      const double server0 = taskcpu::ProcessSeconds(server.pid());
      const std::uint64_t paints0 = counter.paints;
      const std::uint64_t meterPaints0 = counter.meterPaints;
      const auto m0 = std::chrono::steady_clock::now();
      RunFor(kMetersSeconds);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
      gPaintsPerSecondMetersOnly = static_cast<double>(counter.paints - paints0) / wall;
      gMeterPaintsPerSecond = static_cast<double>(counter.meterPaints - meterPaints0) / wall;
      gMetersOnlyPercent = (taskcpu::ProcessSeconds(0) - app0) / wall * 100.0;
      gMetersOnlyServerPercent = (taskcpu::ProcessSeconds(server.pid()) - server0) / wall * 100.0;
      state.counters["meter_paints_per_s"] = gMeterPaintsPerSecond;
      state.counters["paints_per_s_meters_alone"] = gPaintsPerSecondMetersOnly;
      std::printf("meters alone over %.1f s: %.0f paints a second, %.0f of them by %zu level meters\n", wall,
                  gPaintsPerSecondMetersOnly, gMeterPaintsPerSecond, counter.meterWidgets.size());
    }

    MixerChannelStripView& strip = *vc.cV()->mixerView->cV->mixerDeviceViews.at(0)->channelStrips.at(0);
    FaderSlider& fader = *strip.mainMixer->faderSlider;
    const NSPoint p = ws::test::WindowPoint(&fader, ws::test::Center(&fader));
    const std::uint64_t sets0 = counting->levelSets;
    const std::uint64_t trips0 = socketTransport->roundTrips();
    const std::uint64_t meterTrips0 = counting->meterTrips;
    const std::uint64_t paints0 = counter.paints;
    const std::uint64_t dragMeterPaints0 = counter.meterPaints;
    const auto appThreads0 = taskcpu::Threads(0);
    const auto serverThreads0 = taskcpu::Threads(server.pid());
    const double server0 = taskcpu::ProcessSeconds(server.pid());
    const double cpu0 = taskcpu::ProcessSeconds(0);
    const auto t0 = std::chrono::steady_clock::now();
    // The pointer's events reach the window as a user's do: Qt mouse
    // events into the window, delivered by the window system to the fader.
    counter.byWidget.clear();
    QWidget* windowWidget = ws::test::WidgetOf(fader.window());
    QWindow* qwindow = windowWidget->windowHandle();
    const int inset = static_cast<int>(std::lround(fader.window()->topInset()));
    QPointF at(p.x, fader.window()->frame().size.height - p.y + inset);
    auto send = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons) {
      QMouseEvent event(type, at, at, windowWidget->mapToGlobal(at), button, buttons, Qt::NoModifier);
      QCoreApplication::sendEvent(qwindow ? static_cast<QObject*>(qwindow) : windowWidget, &event);
    };
    send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
    int sent = 0;
    auto ticker = NSTimer::scheduledTimerWithTimeInterval(1 / kRate, true, [&](NSTimer* timer) {
      // Up for 50 events, down for 50, and so on: 150 points each way.
      const CGFloat dy = (sent / 50) % 2 == 0 ? -3 : 3;
      at.ry() += dy;
      send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton);
      if (++sent == kEvents) {
        timer->invalidate();
        NSApp->stop();
      }
    });
    NSApp->run();
    ticker->invalidate();
    send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
    const double cpu1 = taskcpu::ProcessSeconds(0);
    const double server1 = taskcpu::ProcessSeconds(server.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t paints = counter.paints - paints0;
    const std::uint64_t dragMeterPaints = counter.meterPaints - dragMeterPaints0;
    QCoreApplication::instance()->removeEventFilter(&counter);
    {
      // Which views painted during the drag, by kind.
      std::map<QObject*, std::string> names;
      std::function<void(NSView*)> walk = [&](NSView* v) {
        names[ws::test::WidgetOf(v)] = typeid(*v).name();
        for (auto& c : v->subviews()) walk(c.get());
      };
      walk(vc.primaryWindow->contentView());
      std::map<std::string, int> byName;
      for (auto& [object, n] : counter.byWidget)
        byName[names.count(object) ? names[object] : std::string("(Qt) ") + object->metaObject()->className()] += n;
      std::printf("paints during the drag, by view class:\n");
      for (auto& [name, n] : byName) std::printf("  %-40s %d\n", name.c_str(), n);
    }
    gPercent = (cpu1 - cpu0) / wall * 100.0;
    gServerPercent = (server1 - server0) / wall * 100.0;
    gSetsPerEvent = static_cast<double>(counting->levelSets - sets0) / kEvents;
    const std::uint64_t meterTrips = counting->meterTrips - meterTrips0;
    gMeterTripsPerEvent = static_cast<double>(meterTrips) / kEvents;
    gRoundTripsPerEvent = static_cast<double>(socketTransport->roundTrips() - trips0 - meterTrips) / kEvents;
    gPaintsPerEvent = static_cast<double>(paints) / kEvents;
    gMeterPaintsPerEvent = static_cast<double>(dragMeterPaints) / kEvents;
    gDragMeterPaintsPerSecond = static_cast<double>(dragMeterPaints) / wall;
    state.counters["core_percent"] = gPercent;
    state.counters["server_percent"] = gServerPercent;
    state.counters["sets_per_event"] = gSetsPerEvent;
    state.counters["trips_per_event"] = gRoundTripsPerEvent;
    state.counters["meter_trips_per_event"] = gMeterTripsPerEvent;
    state.counters["paints_per_event"] = gPaintsPerEvent;
    state.counters["meter_paints_per_event"] = gMeterPaintsPerEvent;
    taskcpu::PrintThreadDelta("application during the drag", appThreads0, taskcpu::Threads(0), wall);
    taskcpu::PrintThreadDelta("audio server during the drag", serverThreads0, taskcpu::Threads(server.pid()), wall);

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
    // A drag during which no meter painted measures the drag alone: the
    // rows say so rather than claim the meters.
    const bool metersPainted = gDragMeterPaintsPerSecond >= 1;
    const char* painted = metersPainted ? "with meters painted" : "NO METER PAINTED, so without the meters' drawing";
    char name[400];
    std::snprintf(name, sizeof name,
                  "mixer fader drag, app CPU %s (%.0f meter paints a second; server %.2f %% beside it; meters "
                  "alone: app %.2f %%, server %.2f %%; %.2f sets per drag event, target <= 1)",
                  painted, gDragMeterPaintsPerSecond, gServerPercent, gMetersOnlyPercent, gMetersOnlyServerPercent,
                  gSetsPerEvent);
    benchsummary::Report({name, gPercent, " % of one core", 3.0});
    benchsummary::Inform("mixer fader drag, audio server CPU beside the application", gServerPercent,
                         " % of one core");
    std::snprintf(name, sizeof name,
                  "mixer fader drag, client round trips per drag event (the meters' poll apart: %.2f a drag event)",
                  gMeterTripsPerEvent);
    benchsummary::Report({name, gRoundTripsPerEvent, "", 1.2});
    // A meter's repaint also paints the views below it (its block, the
    // strip, the page behind), so what the meters paint anyway is every
    // paint of the meters-alone phase.
    std::snprintf(name, sizeof name,
                  "mixer fader drag, widget paints per drag event beyond the meters' (%.1f a drag event in all, "
                  "%.1f of them by meters; with the meters alone %.0f paints a second, %.0f of them by meters)",
                  gPaintsPerEvent, gMeterPaintsPerEvent, gPaintsPerSecondMetersOnly, gMeterPaintsPerSecond);
    benchsummary::Report({name, gPaintsPerEvent - gPaintsPerSecondMetersOnly / kRate, "", 3.0});
  }
  benchmark::Shutdown();
  // The application stays up to the end of the process: its windows and
  // server connection go with it.
  std::_Exit(gSetsPerEvent > 1 ? 1 : 0);
}
