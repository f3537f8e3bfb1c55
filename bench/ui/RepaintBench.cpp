// One repaint of 512 layer-backed 6 x 70 views (the meter bars of a full
// mixer page) against one of 512 plain QWidgets that fill the same
// rectangles, offscreen. The ratio is the layer's cost over Qt's own.
#define MARIVANE_UI_TESTING_NO_GTEST
#include <benchmark/benchmark.h>

#include <QPainter>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchSummary.h"
#include "ui/Testing.h"

namespace {

// Builds the two scenes once, on the first call of TheScenes, then repaints them back to back in
// each iteration and adds each side's time to its own sum. Both scenes take their rectangles from
// Place, which is what makes the two times comparable. The quotient of the sums passes through
// g_lastRatio to main, which reports it once the benchmarks have run.
constexpr int kViews = 512;
constexpr int kColumns = 128;
// 128 columns at a pitch of 9 plus a margin of 4 on either side give 1160; the four rows (512 /
// 128) at a pitch of 80 give a height of 328.
constexpr int kWidth = kColumns * 9 + 8;
constexpr int kHeight = 4 * 80 + 8;

// Fills row by row: i = 130 is column 2 of row 1, so its corner is (22, 84).
QRect Place(int i) { return QRect(4 + (i % kColumns) * 9, 4 + (i / kColumns) * 80, 6, 70); }

class Filled : public QWidget {
 public:
  using QWidget::QWidget;
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 229, 223));
  }
};

struct Scenes {
  std::shared_ptr<NSWindow> window;
  std::unique_ptr<QWidget> plain;
  QWidget* layered = nullptr;

  Scenes() {
    ws::test::SetUpHeadless();
    auto content = std::make_shared<NSView>(NSRect(0, 0, kWidth, kHeight));
    for (int i = 0; i < kViews; ++i) {
      QRect r = Place(i);
      // AppKit measures y from the bottom edge, Qt from the top, so the rectangle is flipped: row
      // 0 has its top at 4 and gets 328 - 4 - 70 = 254.
      auto bar = std::make_shared<NSView>(NSRect(r.x(), kHeight - r.y() - r.height(), r.width(), r.height()));
      bar->setWantsLayer(true);
      bar->layer()->setBackgroundColor(NSColor::rgb255(0, 229, 223));
      content->addSubview(bar);
    }
    window = std::make_shared<NSWindow>(NSRect(0, 0, kWidth, kHeight), NSWindowStyleMaskBorderless);
    window->setContentView(content);
    window->orderFront(nullptr);
    layered = ws::test::WidgetOf(window.get());

    plain = std::make_unique<QWidget>();
    plain->setGeometry(0, 0, kWidth, kHeight);
    for (int i = 0; i < kViews; ++i) {
      // The parent widget owns the bar, so the raw pointer needs no delete.
      auto* w = new Filled(plain.get());
      w->setGeometry(Place(i));
    }
    plain->show();
    ws::test::Drain();
  }
};

// Kept to the end of the process: windows are not torn down after Qt.
Scenes& TheScenes() {
  static Scenes* scenes = new Scenes();
  return *scenes;
}

double g_lastRatio = 0;

void BM_Repaint512LayerViewsVsQWidgets(benchmark::State& state) {
  Scenes& s = TheScenes();
  using Clock = std::chrono::steady_clock;
  // The braces start both sums at zero; a plain declaration would leave them indeterminate.
  Clock::duration layered{}, plain{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    // repaint() paints before it returns, so the clock readings enclose the painting; update()
    // would only queue it.
    s.layered->repaint();
    auto t1 = Clock::now();
    s.plain->repaint();
    auto t2 = Clock::now();
    layered += t1 - t0;
    plain += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  double layeredNs = std::chrono::duration<double, std::nano>(layered).count() / n;
  double plainNs = std::chrono::duration<double, std::nano>(plain).count() / n;
  // A plain time of zero yields a ratio of 0 instead of a division by zero.
  g_lastRatio = plainNs > 0 ? layeredNs / plainNs : 0;
  state.counters["layer_views_us"] = layeredNs / 1000;
  state.counters["qwidgets_us"] = plainNs / 1000;
  state.counters["ratio"] = g_lastRatio;
}
BENCHMARK(BM_Repaint512LayerViewsVsQWidgets)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  benchsummary::Report({"ui repaint, 512 layer-backed 6x70 views / 512 plain QWidgets", g_lastRatio, "x", 1.5});
  return 0;
}
