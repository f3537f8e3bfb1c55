// Hover help: reading a help document, looking keys up, the walk over the
// shell's scene with its order and window rules, following the pointer,
// and the panel with its view.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QWidget>

#include <fstream>

#include "HoverHelpWindow.h"
#include "MenuTestSupport.h"
#include "ui/SavedFrame.h"

namespace {

using control_tests::ButtonListener;
using menu_tests::FakeShell;

// A flipped view with help regions.
class RegionView : public CustomNSView {
 public:
  RegionView(const NSRect& frame, std::vector<HoverHelpRegion> regions) : CustomNSView(frame) {
    helpRegions = std::move(regions);
  }
  bool isFlipped() const override { return true; }
};

std::shared_ptr<RegionView> Regions(NSView* parent, NSRect frame, std::vector<HoverHelpRegion> regions) {
  auto view = std::make_shared<RegionView>(frame, std::move(regions));
  parent->addSubview(view);
  return view;
}

class HoverHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<HoverHelpContentManager>();
    view = std::make_shared<HoverHelpView>(NSRect(0, 0, 310, 218));
    manager->setViewOwned(view.get());
  }
  void TearDown() override { ws::test::CloseAllWindows(); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
    std::ofstream(path) << text;
    return path;
  }
  void load(const std::string& name, const std::string& text) {
    manager->getHelpInfoFromXML(NSURL::fileURLWithPath(write(name, text)));
  }
  std::pair<std::string, std::string> shown() const {
    return {view->helpDisplayTitle->string(), view->helpDisplayText->string()};
  }
  std::pair<std::string, std::string> defaults() const {
    return {manager->defaultTitleText, manager->defaultDescriptionText};
  }

  QTemporaryDir dir;
  FakeShell shell;
  std::shared_ptr<HoverHelpContentManager> manager;
  std::shared_ptr<HoverHelpView> view;
};

TEST_F(HoverHelp, ReadsRecordsAndLooksKeysUp) {
  load("doc.xml", R"(<?xml version="1.0"?>
<HELP>
  <HELPINFO language="en" title="Stray" description="outside any element"/>
  <HELPELEMENT elementKey="A">
    <HELPINFO language="en" title="A title" description="A text"/>
    <HELPINFO language="de" title="A Titel" description="A Text"/>
  </HELPELEMENT>
  <HELPELEMENT>
    <HELPINFO language="en" title="No key" description="no element key"/>
  </HELPELEMENT>
  <HELPELEMENT elementKey="B">
    <HELPINFO language="en" title="No description"/>
    <HELPINFO language="en" description="No title"/>
    <HELPINFO title="B title" description="B text"/>
  </HELPELEMENT>
</HELP>)");
  const auto& records = manager->helpInfoArray;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].UITag, "A");
  EXPECT_EQ(records[0].language, "en");
  EXPECT_EQ(records[1].UITag, "A");
  EXPECT_EQ(records[1].language, "de");
  EXPECT_EQ(records[2].UITag, "B");
  EXPECT_EQ(records[2].language, "");
  EXPECT_EQ(records[2].title, "B title");

  EXPECT_EQ(shown(), std::make_pair(std::string(), std::string())) << "nothing until written";
  manager->updateHoverHelpText("A");
  EXPECT_EQ(shown(), std::make_pair(std::string("A title"), std::string("A text")));
  manager->updateHoverHelpText("B");
  EXPECT_EQ(shown(), std::make_pair(std::string("B title"), std::string("B text")));
  manager->updateHoverHelpText("a");
  EXPECT_EQ(shown(), defaults());
  EXPECT_EQ(defaults().first, "Hover Help Window");
  EXPECT_EQ(defaults().second,
            "Hover your cursor over Marivane Control software features to see a helpful summary in this window.");

  // Loading again appends every record again; lookups stay the same.
  load("doc2.xml", "<HELP><HELPELEMENT elementKey=\"A\"><HELPINFO title=\"Other\" description=\"x\"/></HELPELEMENT></HELP>");
  EXPECT_EQ(records.size(), 4u);
  manager->updateHoverHelpText("A");
  EXPECT_EQ(shown().first, "A title");
}

TEST_F(HoverHelp, BadDocumentsLoseNothingAlreadyRead) {
  // A parse error keeps what came before it, quietly.
  testing::internal::CaptureStderr();
  load("broken.xml", R"(<HELP><HELPELEMENT elementKey="C"><HELPINFO title="C" description="c"/></HELPELEMENT>
<HELPELEMENT elementKey="D"><HELPINFO title="D" description="d"/><oops</HELP>)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(manager->helpInfoArray.size(), 2u);
  EXPECT_EQ(manager->helpInfoArray[1].UITag, "D");

  // A document that is not there: nothing read, one line said.
  auto empty = std::make_shared<HoverHelpContentManager>();
  empty->setViewOwned(view.get());
  testing::internal::CaptureStderr();
  empty->getHelpInfoFromXML(NSURL::fileURLWithPath(dir.filePath("missing.xml").toStdString()));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(empty->helpInfoArray.empty());
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // With an empty table a lookup writes two empty texts; a walk that finds
  // nothing still writes the defaults.
  view->helpDisplayTitle->setString("old");
  empty->updateHoverHelpText("A");
  EXPECT_EQ(shown(), std::make_pair(std::string(), std::string()));
  empty->checkMouseHoverLocation(HoverHelpScene{}, NSPoint(10, 10));
  EXPECT_EQ(shown(), defaults());
  // Without a view nothing is written anywhere.
  auto viewless = std::make_shared<HoverHelpContentManager>();
  viewless->updateHoverHelpText("A");
  viewless->checkMouseHoverLocation(HoverHelpScene{}, NSPoint(10, 10));
}

// A main window of 1000 x 600 at the screen's origin: the system sidebar
// on the left, the monitor section on the right, one I/O row and one
// mixer row in between, a toolbar region; an Essentials window and the
// mixer input panel elsewhere.
class HoverWalk : public HoverHelp {
 protected:
  void SetUp() override {
    HoverHelp::SetUp();
    load("walk.xml", R"(<HELP>
<HELPELEMENT elementKey="First"><HELPINFO title="First" description="first"/></HELPELEMENT>
<HELPELEMENT elementKey="Tool"><HELPINFO title="Tool" description="tool"/></HELPELEMENT>
</HELP>)");
    mainWindow = menu_tests::Frameless(std::make_shared<NSWindow>(NSRect(0, 0, 1000, 600), NSWindowStyleMaskTitled));
    auto content = mainWindow->contentView();
    mainView = std::make_shared<NSView>(NSRect(0, 0, 1000, 600));
    content->addSubview(mainView);
    ioView = std::make_shared<NSView>(NSRect(0, 0, 1000, 600));
    mainView->addSubview(ioView);
    strip = Regions(ioView.get(), NSRect(0, 0, 1000, 600), {});
    // Under everything: a block covering the whole row.
    block = Regions(strip.get(), NSRect(0, 0, 1000, 600),
                    {{"Hidden", NSRect(100, 100, 200, 100), true},
                     {"First", NSRect(100, 100, 200, 100), false},
                     {"Second", NSRect(150, 150, 200, 100), false},
                     {"Row", NSRect(0, 0, 1000, 600), false}});
    routing = Regions(strip.get(), NSRect(0, 500, 1000, 100), {{"Routing", NSRect(0, 0, 1000, 100), false}});
    systemSidebar = Regions(mainView.get(), NSRect(0, 0, 130, 600), {{"System", NSRect(10, 10, 100, 20), false}});
    monitorSidebar = Regions(mainView.get(), NSRect(850, 0, 150, 600), {});
    monitorBlock = Regions(monitorSidebar.get(), NSRect(0, 0, 148, 120), {{"Monitor", NSRect(7, 10, 40, 22), false}});
    mixerStrip = Regions(mainView.get(), NSRect(0, 0, 1000, 600), {});
    mixerStrip->setHidden(true);
    mixerBlock = Regions(mixerStrip.get(), NSRect(0, 0, 1000, 600), {{"Mixer", NSRect(0, 0, 1000, 600), false}});
    mainWindow->makeKeyAndOrderFront(nullptr);

    scene.mainWindowView = mainView.get();
    scene.primaryWindow = mainWindow.get();
    scene.toolbarRegions = {{"Tool", NSRect(400, 560, 80, 30), true}};
    scene.systemSidebar = systemSidebar.get();
    scene.monitorSidebar = monitorSidebar.get();
    scene.monitorBlocks = {monitorBlock.get()};
    scene.ioView = ioView.get();
    scene.ioDeviceViews = {{{{strip.get(), {block.get()}}}, {routing.get()}}};
    scene.mixerDeviceViews = {{{{mixerStrip.get(), {mixerBlock.get()}}}, {}}};
    ws::test::Drain();
  }
  // The key the walk finds at a screen point ("" for the defaults).
  std::string at(NSPoint mouse) {
    manager->checkMouseHoverLocation(scene, mouse);
    auto texts = shown();
    if (texts == defaults()) return "";
    // Keys without a record show the defaults too: tell them by the scene.
    return texts.first;
  }
  std::string keyAt(const CustomNSView* v, NSPoint mouse) { return HoverHelpContentManager::helpKeyInView(v, mouse); }

  HoverHelpScene scene;
  std::shared_ptr<NSWindow> mainWindow;
  std::shared_ptr<NSView> mainView, ioView;
  std::shared_ptr<RegionView> strip, block, routing, systemSidebar, monitorSidebar, monitorBlock, mixerStrip,
      mixerBlock;
};

TEST_F(HoverWalk, TakesTheFirstRegionThatIsNotHidden) {
  // The block is flipped: (160, 440) on the screen is (160, 160) in it.
  EXPECT_EQ(keyAt(block.get(), NSPoint(160, 440)), "First") << "past the hidden one, before the overlapping one";
  EXPECT_EQ(keyAt(block.get(), NSPoint(320, 440)), "Second");
  // Edges as on the screen: left and bottom inside, right and top outside
  // (the region's top in the flipped block is its bottom on the screen).
  EXPECT_EQ(keyAt(block.get(), NSPoint(100, 400)), "First");
  EXPECT_EQ(keyAt(block.get(), NSPoint(100, 500)), "Row");
  EXPECT_EQ(keyAt(block.get(), NSPoint(300, 440)), "Second");
  EXPECT_EQ(at(NSPoint(160, 440)), "First");
  // The toolbar's region is found though it is marked hidden.
  EXPECT_EQ(at(NSPoint(410, 570)), "Tool");
  // A key without a record shows the defaults.
  EXPECT_EQ(at(NSPoint(320, 440)), "");
  // A view outside a window has nothing to say.
  RegionView loose(NSRect(0, 0, 100, 100), {{"First", NSRect(0, 0, 100, 100), false}});
  EXPECT_EQ(keyAt(&loose, NSPoint(10, 10)), "");
}

TEST_F(HoverWalk, RegionsMeetThePointerAsTheirViewsConvertThem) {
  // Plain and flipped views, nested, one of them scrolled: every region's
  // test agrees with the view's own rectangle conversion, edges included.
  auto scrolled = std::make_shared<NSView>(NSRect(20, 30, 400, 300));
  mainView->addSubview(scrolled);
  scrolled->setBoundsOrigin(NSPoint(5, 17));
  auto plain = std::make_shared<CustomNSView>(NSRect(10, 10, 200, 200));
  scrolled->addSubview(plain);
  auto inner = Regions(plain.get(), NSRect(30, 40, 120, 90), {});
  for (CustomNSView* v : {plain.get(), static_cast<CustomNSView*>(inner.get())}) {
    v->helpRegions = {{"a", NSRect(0, 0, 20, 10), false},
                      {"b", NSRect(15.5, 5, 30, 40), false},
                      {"c", NSRect(60, 70, -20, -30), false}};
    for (double x = 20; x < 260; x += 2.5)
      for (double y = 30; y < 300; y += 2.5) {
        const NSPoint p(x, y);
        std::string expected;
        for (const auto& region : v->helpRegions)
          if (v->convertRectToView(region.helpRegion, nullptr).contains(p)) {
            expected = region.helpReferenceKey;
            break;
          }
        ASSERT_EQ(keyAt(v, p), expected) << x << ", " << y;
      }
  }
}

TEST_F(HoverWalk, VisibleSidebarsCoverThePage) {
  // Over the system sidebar but on none of its regions: the row under it
  // is not searched.
  EXPECT_EQ(keyAt(block.get(), NSPoint(60, 300)), "Row");
  EXPECT_EQ(at(NSPoint(60, 300)), "");
  systemSidebar->setHidden(true);
  scene.toolbarRegions.clear();
  manager->helpInfoArray.push_back({"Row", "en", "Row", "row"});
  EXPECT_EQ(at(NSPoint(60, 300)), "Row");
  // The monitor section likewise, and its blocks' regions are found.
  EXPECT_EQ(at(NSPoint(900, 300)), "");
  manager->helpInfoArray.push_back({"Monitor", "en", "Monitor", "monitor"});
  EXPECT_EQ(at(NSPoint(860, 580)), "Monitor");
  // The routing blocks follow the columns' blocks: the row's own region
  // wins where both lie.
  EXPECT_EQ(at(NSPoint(500, 50)), "Row");
  block->setHidden(true);
  manager->helpInfoArray.push_back({"Routing", "en", "Routing", "routing"});
  EXPECT_EQ(at(NSPoint(500, 50)), "Routing");

  // The mixer page: its hidden strips and blocks are passed over.
  ioView->setHidden(true);
  manager->helpInfoArray.push_back({"Mixer", "en", "Mixer", "mixer"});
  EXPECT_EQ(at(NSPoint(500, 300)), "") << "its only strip is hidden";
  mixerStrip->setHidden(false);
  EXPECT_EQ(at(NSPoint(500, 300)), "Mixer");
  mixerBlock->setHidden(true);
  EXPECT_EQ(at(NSPoint(500, 300)), "");
}

TEST_F(HoverWalk, PanelsAndTheEssentialsWindowFollowWhatIsInFrontUnderThePointer) {
  for (const char* key : {"Panel", "Ess", "Row"}) manager->helpInfoArray.push_back({key, "en", key, key});
  // The mixer input panel over the toolbar's region wins.
  auto panel = menu_tests::Frameless(std::make_shared<NSWindow>(NSRect(380, 540, 200, 60), NSWindowStyleMaskTitled));
  auto panelView = Regions(panel->contentView(), NSRect(0, 0, 200, 60), {{"Panel", NSRect(0, 0, 200, 60), false}});
  scene.mixerInputWindow = panel.get();
  scene.mixerInputView = panelView.get();
  EXPECT_EQ(at(NSPoint(410, 570)), "Tool") << "while the panel is not shown";
  panel->orderFront(nullptr);
  EXPECT_EQ(at(NSPoint(410, 570)), "Panel");
  panel->orderOut(nullptr);

  // The Essentials window overlaps the main window at (160, 160) and at
  // (350, 250), where a third window (the Hover Help panel) lies over both.
  auto essentials =
      menu_tests::Frameless(std::make_shared<NSWindow>(NSRect(100, 100, 300, 200), NSWindowStyleMaskTitled));
  auto essentialsView = Regions(essentials->contentView(), NSRect(0, 0, 300, 200), {});
  auto essBlock = Regions(essentialsView.get(), NSRect(0, 0, 300, 200), {{"Ess", NSRect(0, 0, 300, 200), false}});
  scene.essentialsWindow = essentials.get();
  scene.essentialsView = essentialsView.get();
  scene.essentialsBlocks = {essBlock.get()};
  auto help = menu_tests::Frameless(std::make_shared<NSWindow>(NSRect(330, 230, 50, 50), NSWindowStyleMaskTitled));
  NSWindow* const ess = essentials.get();
  NSWindow* const main = mainWindow.get();
  NSWindow* const third = help.get();
  struct Case {
    const char* what;
    NSWindow* front;  // of the main window and the Essentials window
    NSWindow* key;    // none: the application is not active
    const char* described;
  };
  const Case cases[] = {
      {"Essentials in front and key", ess, ess, "Ess"},
      {"Essentials in front, the main window key", ess, main, "Ess"},
      {"Essentials in front, the help panel key", ess, third, "Ess"},
      {"Essentials in front, nothing key", ess, nullptr, "Ess"},
      {"the main window in front and key", main, main, "Row"},
      {"the main window in front, Essentials key", main, ess, "Row"},
      {"the main window in front, the help panel key", main, third, "Row"},
      {"the main window in front, nothing key", main, nullptr, "Row"},
  };
  for (const Case& c : cases) {
    (c.front == ess ? main : ess)->orderFront(nullptr);
    c.front->orderFront(nullptr);
    help->orderFront(nullptr);
    if (c.key)
      c.key->makeKeyWindow();
    else
      NSApp->deactivate();
    EXPECT_EQ(at(NSPoint(160, 160)), c.described) << c.what;
    EXPECT_EQ(at(NSPoint(350, 250)), c.described) << c.what << ", under the third window";
    EXPECT_EQ(at(NSPoint(600, 440)), "Row") << c.what << ", where they do not overlap";
    NSApp->activateIgnoringOtherApps(true);
  }
  // Essentials in front: the main window behind it is not searched.
  essentials->orderFront(nullptr);
  essBlock->setHidden(true);
  EXPECT_EQ(at(NSPoint(160, 160)), "");
  essBlock->setHidden(false);
  // The mixer input panel in front there belongs to the main window's walk.
  panel->setFrameOrigin(NSPoint(140, 140));
  panel->orderFront(nullptr);
  EXPECT_EQ(at(NSPoint(160, 160)), "Panel");
  panel->orderOut(nullptr);
  help->orderOut(nullptr);

  // Whatever is absent is passed over.
  HoverHelpScene bare;
  bare.mainWindowView = mainView.get();
  bare.essentialsBlocks = {nullptr};
  bare.monitorBlocks = {nullptr};
  bare.ioView = ioView.get();
  bare.ioDeviceViews = {{{{nullptr, {}}}, {nullptr}}};
  manager->checkMouseHoverLocation(bare, NSPoint(160, 440));
  EXPECT_EQ(shown(), defaults());
}

TEST_F(HoverWalk, DescribesWhatIsUnderThePointerAtOnceAndThenFollowsItWithOneMonitor) {
  shell.scene = scene;
  // The pointer rests on a region before the walk begins (help opened
  // from the keyboard): its text shows at once, without a move.
  ws::test::SetMouseLocation(NSPoint(160, 440));
  manager->beginMonitoringHoverLocation();
  EXPECT_EQ(shell.scenesAsked, 1);
  EXPECT_EQ(shown().first, "First");
  manager->beginMonitoringHoverLocation();
  EXPECT_EQ(shell.scenesAsked, 2);
  // One monitor however often the walk began.
  ws::test::MouseMoved(mainWindow.get(), NSPoint(410, 570));
  EXPECT_EQ(shell.scenesAsked, 3);
  EXPECT_EQ(shown().first, "Tool");
  // The event still reaches its window.
  manager->endMonitoringHoverLocation();
  manager->endMonitoringHoverLocation();
  ws::test::MouseMoved(mainWindow.get(), NSPoint(160, 440));
  EXPECT_EQ(shell.scenesAsked, 3);
  EXPECT_EQ(shown().first, "Tool");
}

// --- The panel ---------------------------------------------------------------

TEST_F(HoverHelp, ThePanelIsAFloatingFramelessBoxLaidOutForItsTexts) {
  auto window = std::make_shared<HoverHelpWindow>(NSRect(0, 0, 310, 218), 15, NSBackingStoreBuffered, true);
  EXPECT_EQ(window->frame().size, NSSize(310, 218));
  EXPECT_TRUE(window->isFloatingPanel());
  EXPECT_EQ(window->level(), NSFloatingWindowLevel);
  EXPECT_TRUE(window->isFrameless()) << "no title, no buttons";
  EXPECT_EQ(window->titleVisibility(), NSWindowTitleHidden);
  EXPECT_TRUE(window->styleMask() & NSWindowStyleMaskFullSizeContentView);
  EXPECT_TRUE(window->isMovableByWindowBackground());
  EXPECT_EQ(window->title(), "Hover Help Window");
  EXPECT_EQ(window->backgroundColor().alphaComponent(), 0);
  EXPECT_FALSE(window->acceptsFirstResponder());

  auto& help = *window->hoverHelpView;
  window->makeKeyAndOrderFront(nullptr);
  ws::test::Drain();
  EXPECT_EQ(help.frame(), NSRect(0, 0, 310, 218));
  EXPECT_EQ(help.hoverHelpWindowTitle->frame(), NSRect(10, 0, 290, 20));
  EXPECT_EQ(help.hoverHelpWindowTitle->string(), "Hover Help");
  EXPECT_TRUE(ws::test::SameColor(help.hoverHelpWindowTitle->textColor(), 188, 190, 192));
  EXPECT_EQ(help.hoverHelpWindowTitle->font()->fontName(), "Helvetica Neue Bold");
  EXPECT_EQ(help.hoverHelpWindowTitle->font()->pointSize(), 12);
  EXPECT_EQ(help.hoverHelpWindowTitle->alignment(), NSTextAlignmentCenter);
  EXPECT_EQ(help.helpDisplayTitle->frame().origin, NSPoint(20, 40));
  EXPECT_EQ(help.helpDisplayText->frame().origin, NSPoint(20, 57));
  EXPECT_EQ(help.helpDisplayText->frame().size.width, 280);
  EXPECT_EQ(help.helpDisplayText->font()->fontName(), "Helvetica Neue");
  EXPECT_EQ(help.closeButton->frame(), NSRect(0, 0, 40, 30));
  EXPECT_EQ(help.helpDisplayTitle->string(), "");
  EXPECT_EQ(help.helpDisplayText->string(), "");
  EXPECT_TRUE(ws::test::SameColor(*help.layer()->backgroundColor(), 13, 13, 13, 0.9));
  // A long description grows downwards and shows every line.
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += "word ";
  help.helpDisplayText->setString(longText);
  EXPECT_GT(help.helpDisplayText->frame().size.height, 40);
  EXPECT_EQ(help.helpDisplayText->frame().origin, NSPoint(20, 57));

  // Dragged by its background.
  const NSPoint before = window->frame().origin;
  ws::test::MouseDown(&help, NSPoint(300, 200));
  ws::test::MouseDragged(&help, NSPoint(310, 190), 10, -10);
  ws::test::MouseUp(&help, NSPoint(310, 190));
  EXPECT_EQ(window->frame().origin, NSPoint(before.x + 10, before.y + 10));
  window->orderOut(nullptr);
}

TEST_F(HoverHelp, ThePanelKeepsTheOneSizeItsViewIsDrawnFor) {
  auto window = std::make_shared<HoverHelpWindow>(NSRect(0, 0, 310, 218), 15, NSBackingStoreBuffered, true);
  window->makeKeyAndOrderFront(nullptr);
  ws::test::Drain();
  const NSRect shown = window->frame();
  ASSERT_EQ(shown.size, NSSize(310, 218));
  // The window manager is told the one size the panel takes.
  QWidget* widget = ws::test::WidgetOf(window.get());
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->minimumSize(), QSize(310, 218));
  EXPECT_EQ(widget->maximumSize(), QSize(310, 218));
  // A resize asked through the window system (as a window manager's)
  // leaves it so.
  widget->resize(639, 503);
  ws::test::Drain();
  EXPECT_EQ(window->frame(), shown);
  // A frame saved at another size (the stored window state, a snapshot)
  // comes back at the panel's size, its top edge where it was saved.
  ASSERT_TRUE(window->setFrameFromString(ws::FormatSavedFrame({100, 200, 639, 503}, {0, 0, 1440, 900})));
  EXPECT_EQ(window->frame(), NSRect(100, 485, 310, 218));
  ASSERT_TRUE(window->setFrameFromString(ws::FormatSavedFrame({100, 200, 200, 100}, {0, 0, 1440, 900})));
  EXPECT_EQ(window->frame(), NSRect(100, 82, 310, 218));

  // Drawn whole: the view covers the window, and its dark face (13, 13, 13
  // at 0.9) reaches every edge but the rounded corners.
  EXPECT_EQ(window->hoverHelpView->frame(), NSRect(NSZeroPoint, window->frame().size));
  const QImage drawn = ws::test::GrabWindow(window.get());
  ASSERT_EQ(drawn.size(), QSize(310, 218));
  for (const QPoint p : {QPoint(155, 2), QPoint(155, 215), QPoint(2, 109), QPoint(307, 109), QPoint(6, 6),
                         QPoint(303, 211), QPoint(250, 180)}) {
    const QColor c = drawn.pixelColor(p);
    EXPECT_NEAR(c.alpha(), 230, 2) << p.x() << "," << p.y();
    EXPECT_LE(std::max({c.red(), c.green(), c.blue()}), 16) << p.x() << "," << p.y();
    EXPECT_GE(std::min({c.red(), c.green(), c.blue()}), 10) << p.x() << "," << p.y();
  }
  window->orderOut(nullptr);
}

// The panel of a shell whose toolbar help button has a listener.
class HoverPanel : public HoverHelp {
 protected:
  void SetUp() override {
    HoverHelp::SetUp();
    shell.panel = window;
    shell.helpButton = std::make_shared<CustomImageButton>(NSRect(0, 0, 40, 30), NSColor::clearColor(),
                                                            "close_button_off", "close_button_off");
    shell.helpButton->listeners.push_back(toolbarListener.get());
  }
  // Shown, its button and both menu items on, following the pointer.
  void show() {
    shell.menuStates[{"Window", "Hover Help"}] = 1;
    shell.menuStates[{"Help", "Hover Help"}] = 1;
    shell.helpButton->toggleState = true;
    window->makeKeyAndOrderFront(nullptr);
    window->hoverHelpView->helpContentManager->beginMonitoringHoverLocation();
    ws::test::Drain();
  }
  // Everything switched off, nobody told.
  void expectOff() {
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(shell.helpButton->toggleState);
    EXPECT_TRUE(toolbarListener->heard.empty());
    EXPECT_EQ((shell.menuStates[{"Window", "Hover Help"}]), 0);
    EXPECT_EQ((shell.menuStates[{"Help", "Hover Help"}]), 0);
    EXPECT_EQ(window->hoverHelpView->helpContentManager->eventMonitor, nullptr);
  }
  std::shared_ptr<HoverHelpWindow> window = std::make_shared<HoverHelpWindow>();
  std::shared_ptr<ButtonListener> toolbarListener = std::make_shared<ButtonListener>();
};

TEST_F(HoverPanel, TheCloseButtonSwitchesHoverHelpOffEverywhere) {
  show();
  // Keys go on to the application: T released ends talkback there.
  ws::test::KeyDown(17, "t");
  ws::test::KeyUp(17, "t");
  EXPECT_EQ(shell.keysDown, std::vector<unsigned short>{17});
  EXPECT_EQ(shell.keysUp, std::vector<unsigned short>{17});

  ws::test::Click(window->hoverHelpView->closeButton.get());
  expectOff();
  EXPECT_EQ(shell.dirtyChecks, 1);
}

TEST_F(HoverPanel, ClosingThePanelAnyWayUnticksBothItemsAndStopsTheWalk) {
  for (int round = 0; round < 2; ++round) {
    show();
    // As Command-W does.
    window->performClose(nullptr);
    expectOff();
  }
  EXPECT_EQ(shell.dirtyChecks, 0);
}

}  // namespace
