// Tracking areas follow the pointer from one window of the application to
// another: the window it left reports the exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/Testing.h"

namespace {

class Tracked : public NSView {
 public:
  explicit Tracked(const NSRect& frame) : NSView(frame) {
    addTrackingArea(std::make_shared<NSTrackingArea>(bounds(), NSTrackingMouseEnteredAndExited | NSTrackingActiveAlways,
                                                     this));
  }
  void mouseEntered(NSEvent*) override { heard.push_back("entered"); }
  void mouseExited(NSEvent*) override { heard.push_back("exited"); }
  std::vector<std::string> heard;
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

}  // namespace
