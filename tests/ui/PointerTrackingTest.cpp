// Tracking areas follow the pointer from one window of the application to
// another: the window it left reports the exit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "ui/Testing.h"

namespace {

class Tracked : public NSView {
 public:
  explicit Tracked(const NSRect& frame, NSTrackingAreaOptions extra = 0) : NSView(frame) {
    addTrackingArea(std::make_shared<NSTrackingArea>(
        bounds(), NSTrackingMouseEnteredAndExited | NSTrackingActiveAlways | extra, this));
  }
  void mouseEntered(NSEvent*) override { heard.push_back("entered"); }
  void mouseExited(NSEvent*) override {
    heard.push_back("exited");
    if (onExit) onExit();
  }
  std::vector<std::string> heard;
  std::function<void()> onExit;
};

TEST(PointerTracking, TheWindowThePointerLeftReportsTheExit) {
  auto left = std::make_shared<Tracked>(NSRect(0, 0, 100, 100));
  auto right = std::make_shared<Tracked>(NSRect(0, 0, 100, 100));
  auto a = ws::test::HostWindow(left, NSSize(100, 100));
  auto b = ws::test::HostWindow(right, NSSize(100, 100));
  b->setFrameOrigin(NSPoint(400, 100));

  ws::test::MouseMoved(a.get(), NSPoint(50, 50));
  EXPECT_EQ(left->heard, std::vector<std::string>{"entered"});
  // Straight into the other window: the first hears it leave.
  ws::test::MouseMoved(b.get(), NSPoint(50, 50));
  EXPECT_EQ(left->heard, (std::vector<std::string>{"entered", "exited"}));
  EXPECT_EQ(right->heard, std::vector<std::string>{"entered"});
  // Moves within one window change nothing elsewhere; a press in the
  // first window is a return to it.
  ws::test::MouseMoved(b.get(), NSPoint(60, 60));
  ws::test::MouseDown(left.get(), NSPoint(50, 50));
  ws::test::MouseUp(left.get(), NSPoint(50, 50));
  EXPECT_EQ(right->heard, (std::vector<std::string>{"entered", "exited"}));
  EXPECT_EQ(left->heard, (std::vector<std::string>{"entered", "exited", "entered"}));
  ws::test::CloseAllWindows();
}

// Many tracked views: a move reports to the views it left and entered
// alone, a hidden or removed area stops reporting, and a drag reports only
// to areas that ask for drags, the release catching the rest up.
TEST(PointerTracking, OnlyTheAreasThePointerLeftOrEnteredReport) {
  auto content = std::make_shared<NSView>(NSRect(0, 0, 500, 400));
  auto window = ws::test::HostWindow(content, NSSize(500, 400));
  std::vector<std::shared_ptr<Tracked>> cells;
  auto column = std::make_shared<NSView>(NSRect(0, 0, 500, 400));
  content->addSubview(column);
  for (int row = 0; row < 40; ++row)
    for (int col = 0; col < 50; ++col) {
      cells.push_back(std::make_shared<Tracked>(NSRect(col * 10, row * 10, 10, 10)));
      column->addSubview(cells.back());
    }
  auto cell = [&](int col, int row) { return cells[static_cast<std::size_t>(row * 50 + col)]; };
  auto heardAnything = [&](const std::shared_ptr<Tracked>& except1, const std::shared_ptr<Tracked>& except2) {
    for (const auto& c : cells)
      if (c != except1 && c != except2 && !c->heard.empty()) return true;
    return false;
  };

  ws::test::MouseMoved(window.get(), NSPoint(15, 15));
  EXPECT_EQ(cell(1, 1)->heard, std::vector<std::string>{"entered"});
  ws::test::MouseMoved(window.get(), NSPoint(25, 15));
  EXPECT_EQ(cell(1, 1)->heard, (std::vector<std::string>{"entered", "exited"}));
  EXPECT_EQ(cell(2, 1)->heard, std::vector<std::string>{"entered"});
  EXPECT_FALSE(heardAnything(cell(1, 1), cell(2, 1)));

  // A hidden view's area reports its exit at the next move; a removed area
  // says nothing more.
  cell(2, 1)->setHidden(true);
  ws::test::MouseMoved(window.get(), NSPoint(26, 15));
  EXPECT_EQ(cell(2, 1)->heard, (std::vector<std::string>{"entered", "exited"}));
  cell(2, 1)->setHidden(false);
  ws::test::MouseMoved(window.get(), NSPoint(27, 15));
  EXPECT_EQ(cell(2, 1)->heard.back(), "entered");
  cell(2, 1)->removeTrackingArea(cell(2, 1)->trackingAreas().front().get());
  cell(2, 1)->heard.clear();
  ws::test::MouseMoved(window.get(), NSPoint(45, 15));
  EXPECT_TRUE(cell(2, 1)->heard.empty());
  EXPECT_EQ(cell(4, 1)->heard, std::vector<std::string>{"entered"});

  // A drag: nothing reports until the release, except an area that asks.
  auto dragged = std::make_shared<Tracked>(NSRect(300, 300, 50, 50), NSTrackingEnabledDuringMouseDrag);
  content->addSubview(dragged);
  for (auto& c : cells) c->heard.clear();
  ws::test::MouseDown(content.get(), NSPoint(45, 15));
  ws::test::MouseDragged(content.get(), NSPoint(65, 15), 20, 0);
  EXPECT_FALSE(heardAnything(nullptr, nullptr));
  ws::test::MouseDragged(content.get(), NSPoint(310, 310), 245, -295);
  EXPECT_EQ(dragged->heard, std::vector<std::string>{"entered"});
  EXPECT_FALSE(heardAnything(nullptr, nullptr));
  ws::test::MouseUp(content.get(), NSPoint(310, 310));
  EXPECT_EQ(cell(4, 1)->heard, std::vector<std::string>{"exited"});
  EXPECT_EQ(cell(31, 31)->heard, std::vector<std::string>{"entered"}) << "the cell under the dragged area's corner";
  ws::test::CloseAllWindows();
}

// The pointer leaves a window (Qt says so) and the first area to hear it
// lets the window go: the other area still hears it, nothing touches the
// window once it is gone, and its widget goes once Qt is out of it.
TEST(PointerTracking, AWindowLetGoByAnAreaAsThePointerLeavesItReportsTheRest) {
  auto first = std::make_shared<Tracked>(NSRect(0, 0, 50, 100), NSTrackingAssumeInside);
  auto second = std::make_shared<Tracked>(NSRect(50, 0, 50, 100), NSTrackingAssumeInside);
  auto content = std::make_shared<NSView>(NSRect(0, 0, 100, 100));
  content->addSubview(first);
  content->addSubview(second);
  auto window = ws::test::HostWindow(content, NSSize(100, 100));
  QPointer<QWidget> widget = ws::test::WidgetOf(window);
  first->onExit = [&] {
    window->orderOut(nullptr);
    window.reset();
  };
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(widget, &leave);
  EXPECT_FALSE(window);
  EXPECT_EQ(first->heard, std::vector<std::string>{"exited"});
  EXPECT_EQ(second->heard, std::vector<std::string>{"exited"});
  ws::test::Drain();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(widget.isNull());
  ws::test::CloseAllWindows();
}

}  // namespace
