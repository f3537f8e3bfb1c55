// The hover-help walk on one mouse move over a two-unit I/O page of about
// 4,000 help regions with the pointer on none of them (every region is
// visited), beside a plain containment loop over the same rectangles
// converted beforehand. The ratio is what the walk's conversions, view
// tree and text writing cost over the bare tests.
#define MARIVANE_UI_TESTING_NO_GTEST
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "BenchSummary.h"
#include "HoverHelpView.h"
#include "ui/Testing.h"

namespace {

// These counts set the number of regions: 2 units * 20 strips * 2 blocks * 50 regions is 4,000,
// plus one routing region per strip (40) and 10 in the toolbar, 4,050 in all.
constexpr int kUnits = 2;
constexpr int kStrips = 20;
constexpr int kBlocksPerStrip = 2;
constexpr int kColumns = 5;
constexpr int kRows = 10;
constexpr CGFloat kStripWidth = 74;
constexpr CGFloat kBlockHeight = 150;
constexpr CGFloat kSidebar = 130;
constexpr CGFloat kMonitor = 148;
constexpr CGFloat kRowWidth = kStrips * kStripWidth;
constexpr CGFloat kWidth = kSidebar + kUnits * (kRowWidth + 9) + kMonitor;
// The sum is 417: 70 for the toolbar band, 300 for the two blocks, 27 for the routing block and 20
// above the strips. The 347 left below the toolbar is the height of each unit row.
constexpr CGFloat kHeight = 70 + kBlocksPerStrip * kBlockHeight + 27 + 20;

class Flipped : public CustomNSView {
 public:
  using CustomNSView::CustomNSView;
  // Puts the origin at the top left with y growing downwards. Unflipped views lie further up the
  // tree, so converting a region to window coordinates also has to turn the y axis.
  bool isFlipped() const override { return true; }
};

struct Page {
  std::shared_ptr<NSWindow> window;
  // Holds shared ownership of the views, because the scene refers to them by plain pointers. Those
  // pointers are good only as long as this page exists.
  std::vector<std::shared_ptr<NSView>> views;
  HoverHelpScene scene;
  std::shared_ptr<HoverHelpView> help;
  // Every region the walk visits, in the window's base coordinates.
  std::vector<NSRect> rects;
  NSPoint mouse;
  std::size_t regions = 0;

  template <class V>
  V* add(NSView* parent, std::shared_ptr<V> view) {
    parent->addSubview(view);
    views.push_back(view);
    return view.get();
  }
  // A view of small regions in a grid, with gaps between them.
  Flipped* regionGrid(NSView* parent, NSRect frame, int columns, int rows) {
    // Regions of 10 by 12 repeat every 14 across and 15 down, leaving gaps of 4 and 3. In a 5 by
    // 10 block the last one ends at 68 of 74 across and 149 of 150 down, so a larger grid or pitch
    // would spill over the block's edge.
    auto* view = add(parent, std::make_shared<Flipped>(frame));
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        view->helpRegions.push_back({"PhantomPowerButton", NSRect(2 + c * 14, 2 + r * 15, 10, 12), false});
    return view;
  }

  Page() {
    ws::test::SetUpHeadless();
    // The origin of 0, 0 matters: Contained compares a screen point with rectangles in window
    // coordinates, and the two agree only while the window sits there.
    window = std::make_shared<NSWindow>(NSRect(0, 0, kWidth, kHeight), NSWindowStyleMaskBorderless);
    NSView* content = window->contentView();
    auto* mainView = add(content, std::make_shared<NSView>(NSRect(0, 0, kWidth, kHeight - 70)));
    auto* systemSidebar = add(mainView, std::make_shared<Flipped>(NSRect(0, 0, kSidebar, kHeight - 70)));
    systemSidebar->setHidden(true);
    auto* ioView = add(mainView, std::make_shared<NSView>(NSRect(kSidebar, 0, kUnits * (kRowWidth + 9), kHeight - 70)));
    auto* ioContent = add(ioView, std::make_shared<Flipped>(ioView->bounds()));
    auto* monitor = regionGrid(mainView, NSRect(kWidth - kMonitor, 0, kMonitor, kHeight - 70), 2, 2);
    scene.mainWindowView = mainView;
    scene.primaryWindow = window.get();
    scene.systemSidebar = systemSidebar;
    scene.monitorSidebar = monitor;
    scene.ioView = ioView;
    // These lie in the band above the main view, from y 357 to 397, and are given directly in
    // window coordinates.
    for (int k = 0; k < 10; ++k) scene.toolbarRegions.push_back({"SystemButton", NSRect(100 + 50 * k, kHeight - 60, 40, 40), false});

    for (int u = 0; u < kUnits; ++u) {
      auto* row = add(ioContent, std::make_shared<Flipped>(NSRect(u * (kRowWidth + 9), 0, kRowWidth, kHeight - 70)));
      HoverHelpScene::UnitRow unitRow;
      for (int s = 0; s < kStrips; ++s) {
        auto* strip = add(row, std::make_shared<Flipped>(NSRect(s * kStripWidth, 20, kStripWidth, kBlocksPerStrip * kBlockHeight)));
        HoverHelpScene::Strip column{strip, {}};
        for (int b = 0; b < kBlocksPerStrip; ++b)
          column.blocks.push_back(regionGrid(strip, NSRect(0, b * kBlockHeight, kStripWidth, kBlockHeight), kColumns, kRows));
        unitRow.channelStrips.push_back(column);
        // The routing block starts right under the strip, at 20 + 300 = 320, and ends at 347, the
        // bottom of the row.
        unitRow.outputRoutingBlocks.push_back(
            regionGrid(row, NSRect(s * kStripWidth, 20 + kBlocksPerStrip * kBlockHeight, kStripWidth, 27), 1, 1));
      }
      scene.ioDeviceViews.push_back(unitRow);
    }
    // The window is shown and pending work drained before the conversions below, since the
    // pointer's screen position depends on where the window ends up.
    window->orderFront(nullptr);
    ws::test::Drain();

    // The regions as the walk meets them, converted once.
    auto collect = [&](const CustomNSView* view) {
      // A null target view means the window's base coordinates. The toolbar regions are already in
      // them and are copied as they are.
      for (const auto& region : view->helpRegions) rects.push_back(view->convertRectToView(region.helpRegion, nullptr));
    };
    for (const auto& region : scene.toolbarRegions) rects.push_back(region.helpRegion);
    for (const auto& row : scene.ioDeviceViews) {
      for (const auto& column : row.channelStrips)
        for (const CustomNSView* block : column.blocks) collect(block);
      for (const CustomNSView* block : row.outputRoutingBlocks) collect(block);
    }
    regions = rects.size();
    // In a gap of the first unit's tenth column, on no region.
    const CustomNSView* block = scene.ioDeviceViews[0].channelStrips[9].blocks[1];
    // In x, the block's first column covers 2 to 12 and the second starts at 16, so 13 falls
    // between them. The y of 40 is inside a row (32 to 44), so only the x keeps the point off a
    // region. Change it together with the grid's pitch.
    mouse = window->convertPointToScreen(block->convertPointToView(NSPoint(13, 40), nullptr));

    help = std::make_shared<HoverHelpView>(NSRect(0, 0, 310, 218));
  }
};

// Kept to the end of the process: windows are not torn down after Qt.
Page& ThePage() {
  // Built at the first call, which has to come after main has set the bundle directory. Both
  // benchmarks and the closing ratio share this page, so they work on the same regions and
  // pointer.
  static Page* page = new Page();
  return *page;
}

void Walk(Page& page) { page.help->helpContentManager->checkMouseHoverLocation(page.scene, page.mouse); }

// Stops at the first hit, so it tests the full list only because the pointer is on no region.
bool Contained(const Page& page) {
  const NSPoint p = page.mouse;
  for (const NSRect& r : page.rects)
    if (r.contains(p)) return true;
  return false;
}

void BM_HoverHelpWalk(benchmark::State& state) {
  Page& page = ThePage();
  for (auto _ : state) Walk(page);
  state.counters["regions"] = static_cast<double>(page.regions);
}
void BM_ContainmentLoop(benchmark::State& state) {
  Page& page = ThePage();
  for (auto _ : state) benchmark::DoNotOptimize(Contained(page));
  state.counters["regions"] = static_cast<double>(page.regions);
}
BENCHMARK(BM_HoverHelpWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContainmentLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ws::test::UseMainBundleUnlessSet(MARIVANE_CONTROL_BUNDLE_DIR);
  benchsummary::RunBenchmarks(argc, argv);
  Page& page = ThePage();
  // One walk before the check, so that the title shows what this pointer position produces. Any
  // title but the default means a region was hit; the run then prints a notice and still goes on
  // to the ratio.
  Walk(page);
  if (page.help->helpDisplayTitle->string() != page.help->helpContentManager->defaultTitleText)
    std::printf("the pointer lies on a region: the walk does not visit them all\n");
  // The summary's figure comes from this separate measurement over 31 rounds, not from the two
  // registered benchmarks. The median is reported, with the spread printed beside it.
  const benchsummary::Ratio ratio = benchsummary::InterleavedRatio(
      [&](int) { Walk(page); }, [&](int) { benchmark::DoNotOptimize(Contained(page)); }, 31, 200);
  std::printf("hover-help walk over %zu regions / containment loop: median of 31 rounds %.1fx (%.1f to %.1f)\n",
              page.regions, ratio.median, ratio.low, ratio.high);
  benchsummary::Report({"hover-help walk / containment loop", ratio.median, "x", 50, true, 1});
  benchmark::Shutdown();
  // _Exit runs no static destructors or exit handlers and need not flush stdio, so text still
  // buffered, as when output goes to a pipe, would be lost without this call.
  std::fflush(stdout);
  std::_Exit(0);
}
