// View controllers, window controllers and image views.
#include "ViewFixtures.h"

using namespace ws::test;

namespace {

// These tests check when controllers load their views and windows, which appearance calls they get
// and where an image view puts its image. MainController adopts the content view its window
// already has, while Panel makes a view of its own. Both log their callbacks, so a test can
// compare the order of calls. Loading is lazy: the first read of the view or window triggers it,
// and later reads return the same object. Appearance calls depend on a window being on screen, not
// on loading.
class MainController : public NSViewController {
 public:
  explicit MainController(std::shared_ptr<NSWindow> window) : window_(std::move(window)) {}
  std::vector<std::string> log;
  void loadView() override {
    log.push_back("loadView");
    setView(window_->contentViewShared());
  }
  void viewDidLoad() override { log.push_back("viewDidLoad"); }
  void viewWillAppear() override { log.push_back("willAppear"); }
  void viewDidAppear() override { log.push_back("didAppear"); }
  void viewDidDisappear() override { log.push_back("didDisappear"); }
  void keyDown(NSEvent* event) override { log.push_back("key " + event->characters()); }

 private:
  std::shared_ptr<NSWindow> window_;
};

// Makes its own small view, so a test can move that view into and out of a window and watch only
// the appearance calls.
class Panel : public NSViewController {
 public:
  std::vector<std::string> log;
  void loadView() override { setView(std::make_shared<NSView>(NSRect(0, 0, 50, 50))); }
  void viewDidAppear() override { log.push_back("didAppear"); }
  void viewDidDisappear() override { log.push_back("didDisappear"); }
};

}  // namespace

class ControllerTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseAllWindows(); }
};

TEST_F(ControllerTest, TheFirstReadOfTheViewLoadsItAndTheControllerFollowsItsViewInTheChain) {
  auto window = std::make_shared<NSWindow>(NSRect(100, 100, 300, 200), NSWindowStyleMaskTitled);
  auto controller = std::make_shared<MainController>(window);
  EXPECT_FALSE(controller->isViewLoaded());
  EXPECT_TRUE(controller->log.empty());
  NSView* view = controller->view();
  EXPECT_EQ(view, window->contentView());
  // A second read must not load again; the log below still holds one "loadView" and one
  // "viewDidLoad".
  controller->view();
  EXPECT_EQ(controller->log, (std::vector<std::string>{"loadView", "viewDidLoad"}));
  // The controller sits between its view and the window in the responder chain, and this is the
  // path the key press below takes.
  EXPECT_EQ(view->nextResponder(), controller.get());
  EXPECT_EQ(controller->nextResponder(), window.get());

  window->makeKeyAndOrderFront(nullptr);
  EXPECT_EQ(controller->log.back(), "didAppear");
  window->makeFirstResponder(nullptr);
  // A view that accepts first responder but does not handle keys, so the key has to travel on from
  // it.
  class Focusable : public NSView {
   public:
    using NSView::NSView;
    bool acceptsFirstResponder() override { return true; }
  };
  auto child = std::make_shared<Focusable>(NSRect(0, 0, 10, 10));
  view->addSubview(child);
  EXPECT_EQ(child->nextResponder(), view);
  // A key no view takes reaches the controller on its way to the window.
  ASSERT_TRUE(window->makeFirstResponder(child.get()));
  KeyDown(kVK_ANSI_T, "t");
  EXPECT_EQ(controller->log.back(), "key t");
  window->orderOut(nullptr);
  EXPECT_EQ(controller->log.back(), "didDisappear");
  window->orderFront(nullptr);
  // Ordering the window out and in again counts as a new appearance, without loading the view a
  // second time.
  EXPECT_EQ(std::count(controller->log.begin(), controller->log.end(), "didAppear"), 2);
}

TEST_F(ControllerTest, AControllersViewEnteringAWindowOnScreenAppears) {
  auto window = HostWindow(nullptr, NSSize(200, 200));
  auto panel = std::make_shared<Panel>();
  auto view = panel->viewShared();
  // Reading the view loads it, but it is in no window yet, so nothing has appeared.
  EXPECT_TRUE(panel->log.empty());
  window->contentView()->addSubview(view);
  EXPECT_EQ(panel->log, (std::vector<std::string>{"didAppear"}));
  view->removeFromSuperview();
  EXPECT_EQ(panel->log.back(), "didDisappear");
  // As a window's content view controller.
  window->setContentViewController(panel);
  EXPECT_EQ(window->contentView(), view.get());
  EXPECT_EQ(window->contentViewController(), panel.get());
  EXPECT_EQ(panel->log.back(), "didAppear");
}

TEST_F(ControllerTest, AWindowControllerLoadsItsWindowOnceAndShowsIt) {
  class Controller : public NSWindowController {
   public:
    int loads = 0, didLoads = 0;
    void loadWindow() override {
      ++loads;
      setWindow(std::make_shared<NSWindow>(NSRect(0, 0, 200, 100), NSWindowStyleMaskTitled));
    }
    void windowDidLoad() override { ++didLoads; }
  };
  auto controller = std::make_shared<Controller>();
  EXPECT_FALSE(controller->isWindowLoaded());
  // The name is given while no window exists yet; the controller has to keep it and pass it to the
  // window once that is loaded, as checked below.
  controller->setWindowFrameAutosaveName("essentialsHorizontal");
  NSWindow* window = controller->window();
  ASSERT_NE(window, nullptr);
  // Asking again must not run loadWindow or windowDidLoad a second time.
  controller->window();
  EXPECT_EQ(controller->loads, 1);
  EXPECT_EQ(controller->didLoads, 1);
  EXPECT_EQ(window->frameAutosaveName(), "essentialsHorizontal");
  controller->showWindow(nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isKeyWindow());
  controller->close();
  EXPECT_FALSE(window->isVisible());
  auto given = std::make_shared<NSWindow>();
  // A controller given a window at construction returns that very window.
  NSWindowController plain(given);
  EXPECT_EQ(plain.window(), given.get());
}

TEST(ImageView, PlacesItsImageByAlignmentAndScaling) {
  auto image = std::make_shared<NSImage>(NSSize(20, 10));
  auto big = std::make_shared<NSImage>(NSSize(200, 50));
  // Rectangles are in the view's coordinates with y going up, so a 10 high image at the top of the
  // 100 high view starts at y = 90. Scaling up in proportion takes the 20 by 10 image by 5 to 100
  // by 50, centred at y = 25. Scaling down halves the 200 by 50 image to 100 by 25, with its top
  // at 100 and so y = 75. Without scaling it keeps its 200 width and runs past the view's edge.
  struct Case {
    std::shared_ptr<NSImage> image;
    NSImageAlignment alignment;
    NSImageScaling scaling;
    NSRect rect;
  } cases[] = {
      {image, NSImageAlignCenter, NSImageScaleProportionallyDown, {40, 45, 20, 10}},
      {image, NSImageAlignTopLeft, NSImageScaleNone, {0, 90, 20, 10}},
      {image, NSImageAlignBottomRight, NSImageScaleNone, {80, 0, 20, 10}},
      {image, NSImageAlignCenter, NSImageScaleAxesIndependently, {0, 0, 100, 100}},
      {image, NSImageAlignCenter, NSImageScaleProportionallyUpOrDown, {0, 25, 100, 50}},
      {big, NSImageAlignTopLeft, NSImageScaleProportionallyDown, {0, 75, 100, 25}},
      {big, NSImageAlignTopLeft, NSImageScaleNone, {0, 50, 200, 50}},
  };
  for (const auto& c : cases) {
    auto view = std::make_shared<NSImageView>(NSRect(0, 0, 100, 100));
    view->setImage(c.image);
    view->setImageAlignment(c.alignment);
    view->setImageScaling(c.scaling);
    EXPECT_EQ(view->imageRect(), c.rect) << c.alignment << " " << c.scaling;
    // The drawing is checked as well as imageRect, so the two cannot drift apart.
    auto images = OpsOfKind(Record(view.get()), ws::DrawOp::Kind::Image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].rect, c.rect);
  }
  auto empty = std::make_shared<NSImageView>(NSRect(0, 0, 100, 100));
  // A view without an image draws nothing at all.
  EXPECT_TRUE(Record(empty.get()).empty());
}
