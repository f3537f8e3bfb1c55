// Start-up without units: the no-device face of the main window, its
// geometry, the toolbar band and the menu tree.
#include "AboutWindow.h"
#include "MainMenu.h"
#include "ShellEnvironment.h"
#include "SnapshotManager.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::startup_test {
namespace {

class StartUpRecordingListener : public NSObject, public CustomButtonListener {
 public:
  void buttonClicked(CustomButton*) override { ++clicks; }
  int clicks = 0;
};

bool ItemOn(const std::string& menu, const std::string& item) {
  NSMenuItem* found = FindMenuItem(menu, item);
  return found && found->state() != NSControlStateValueOff;
}
bool ItemEnabled(const std::string& menu, const std::string& item) {
  NSMenuItem* found = FindMenuItem(menu, item);
  return found && found->isEnabled();
}

using StartUpTest = ShellTest;

TEST_F(StartUpTest, WithoutUnitsTheMainWindowWaitsWithADeafToolbar) {
  EXPECT_FALSE(vc().noHardwareView->isHidden());
  EXPECT_TRUE(vc().mainWindowView->isHidden());
  EXPECT_TRUE(vc().primaryWindow->isVisible());
  EXPECT_EQ(vc().mainWindowTitle->string(), "Marivane Control");
  EXPECT_FALSE(ItemOn("View", "System Settings"));
  EXPECT_FALSE(ItemOn("View", "Device Settings"));
  EXPECT_FALSE(ItemEnabled("View", "System Settings"));
  EXPECT_FALSE(ItemEnabled("View", "Device Settings"));
  EXPECT_TRUE(ItemOn("Window", "Primary"));
  EXPECT_FALSE(snapshotManager->sessionName.has_value());

  // A click on any toolbar button does nothing.
  auto listener = std::make_shared<StartUpRecordingListener>();
  for (CustomImageButton* button : {vc().systemSidebarButton.get(), vc().essentialsButton.get(),
                                    vc().remoteButton.get(), vc().helpWindowButton.get(), vc().ioViewButton.get(),
                                    vc().muteOuputButton.get()}) {
    EXPECT_TRUE(button->disableMouseEvents);
    button->listeners.emplace_back(listener.get());
    ws::test::Click(button);
  }
  EXPECT_EQ(listener->clicks, 0);
  EXPECT_FALSE(vc().essentialsWindow->isVisible());
  EXPECT_FALSE(vc().remoteWindow->isVisible());
  EXPECT_FALSE(vc().systemSidebarButton->toggleState);
  EXPECT_FALSE(vc().muteOuputButton->toggleState);
}

TEST_F(StartUpTest, NoDeviceViewGeometry) {
  ws::test::Drain();
  NoHardwareView& view = *vc().noHardwareView;
  EXPECT_EQ(view.frame(), NSRect(0, 0, 1200, 525));
  EXPECT_EQ(view.systemSidebar->frame(), NSRect(0, 0, 130, 525));
  EXPECT_EQ(view.backgroundLarge->frame(), NSRect(131, 20, 1070, 525));
  EXPECT_EQ(view.backgroundLarge->noHardwareTitle->frame(), NSRect(0, 232.5, 1069, 20));
  EXPECT_EQ(view.backgroundLarge->noHardwareTitle->string(), "Waiting for Zelnar Marivane I/O");
  EXPECT_EQ(view.systemSidebar->statusLabel->string(), "No System");
  EXPECT_EQ(view.systemSidebar->statusLabel->frame(), NSRect(0, 46, 130, 12));
  EXPECT_FALSE(view.mouseDownCanMoveWindow());

  // The waiting line follows a resize; the column keeps its width.
  vc().primaryWindow->setFrame(NSRect(100, 100, 1000, 795));
  ws::test::Drain();
  EXPECT_EQ(view.systemSidebar->frame().size.width, 130);
  EXPECT_EQ(view.backgroundLarge->noHardwareTitle->frame(), NSRect(0, 332.5, 869, 20));

  // Drawn: the red status dot in the column, the dark panel.
  const QImage grab = ws::test::Grab(&view);
  EXPECT_TRUE(ws::test::IsVaried(grab));
  const QColor dot = ws::test::PixelAt(grab, view.systemSidebar.get(), NSPoint(65, 36));
  EXPECT_EQ(dot, QColor(237, 28, 36));
  const QColor panel = ws::test::PixelAt(grab, view.backgroundLarge.get(), NSPoint(400, 100));
  EXPECT_EQ(panel, QColor(26, 26, 28));
}

TEST_F(StartUpTest, ToolbarBandPlacesItsItemsAndRegions) {
  ws::test::Drain();
  struct Expect {
    NSView* view;
    CGFloat x;
  };
  for (const Expect& e : std::vector<Expect>{{vc().zelnarLogoImage.get(), 48},
                                             {vc().systemSidebarButton.get(), 112},
                                             {vc().deviceSettingsButton.get(), 162},
                                             {vc().essentialsButton.get(), 212},
                                             {vc().remoteButton.get(), 262},
                                             {vc().clearMetersButton.get(), 980},
                                             {vc().talkbackButton.get(), 1030},
                                             {vc().muteOuputButton.get(), 1080},
                                             {vc().helpWindowButton.get(), 1130},
                                             {vc().ioViewButton.get(), 601},
                                             {vc().mixerViewButton.get(), 642}}) {
    EXPECT_EQ(e.view->frame().origin, NSPoint(e.x, 541)) << e.x;
  }
  // The session title: 200 wide, as tall as a line of its 12-point font,
  // centred where an 11-high frame 4 points below the top is.
  const NSRect title = vc().mainWindowTitle->frame();
  ASSERT_TRUE(vc().mainWindowTitle->font());
  EXPECT_EQ(title.origin.x, 541);
  EXPECT_EQ(title.size.width, 200);
  EXPECT_GE(title.size.height, vc().mainWindowTitle->font()->lineHeight());
  EXPECT_DOUBLE_EQ(title.midY(), 595 - 4 - 5.5);
  // Drawn whole: ink inside, none on the frame's first or last row.
  const QImage drawn = ws::test::Grab(vc().mainWindowTitle.get());
  auto inkInRow = [&](int y) {
    for (int x = 0; x < drawn.width(); ++x)
      if (drawn.pixelColor(x, y).alpha() > 0) return true;
    return false;
  };
  ASSERT_GT(drawn.height(), 2);
  EXPECT_FALSE(inkInRow(0));
  EXPECT_FALSE(inkInRow(drawn.height() - 1));
  bool inked = false;
  for (int y = 1; y + 1 < drawn.height(); ++y) inked = inked || inkInRow(y);
  EXPECT_TRUE(inked);
  ASSERT_EQ(vc().helpRegions.size(), 9u);
  EXPECT_EQ(vc().helpRegions[4].helpReferenceKey, "ViewButton");
  EXPECT_EQ(vc().helpRegions[4].helpRegion, NSRect(601, 541, 81, 30));
  EXPECT_EQ(vc().helpRegions[0].helpReferenceKey, "SystemButton");
  EXPECT_EQ(vc().helpRegions[8].helpReferenceKey, "ClearMetersButton");

  // 200 points wider: the right group moves 200, the centre 100, the left
  // group stays; the regions follow in the same pass.
  vc().primaryWindow->setFrame(NSRect(100, 100, 1400, 595));
  ws::test::Drain();
  EXPECT_EQ(vc().systemSidebarButton->frame().origin.x, 112);
  EXPECT_EQ(vc().clearMetersButton->frame().origin.x, 1180);
  EXPECT_EQ(vc().helpWindowButton->frame().origin.x, 1330);
  EXPECT_EQ(vc().ioViewButton->frame().origin.x, 701);
  EXPECT_EQ(vc().mixerViewButton->frame().origin.x, 742);
  EXPECT_EQ(vc().mainWindowTitle->frame().origin.x, 641);
  EXPECT_EQ(vc().helpRegions[4].helpRegion, NSRect(701, 541, 81, 30));
}

TEST_F(StartUpTest, MenuTreeIsBuiltInItsFinalOrder) {
  NSMenu* bar = NSApp->mainMenu();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->title(), "Main Menu");
  std::vector<std::string> top;
  for (const auto& item : bar->itemArray()) top.push_back(item->title());
  EXPECT_EQ(top, (std::vector<std::string>{"Marivane Control", "File", "View", "Window", "Help"}));

  auto titles = [&](const std::string& menu) {
    std::vector<std::string> out;
    for (const auto& item : bar->itemWithTitle(menu)->submenu()->itemArray())
      out.push_back(item->isSeparatorItem() ? "-" : item->title());
    return out;
  };
  EXPECT_EQ(titles("Marivane Control"),
            (std::vector<std::string>{"About Marivane Control", "-", "Preferences...", "-", "Hide Marivane Control",
                                      "Hide Others", "Show All", "-", "Quit Marivane Control"}));
  EXPECT_EQ(titles("File"), (std::vector<std::string>{"Open Snapshot", "-", "Save...", "Save As"}));
  EXPECT_EQ(titles("View"),
            (std::vector<std::string>{"System Settings", "Device Settings", "Mixer View", "I/O View", "-"}));
  EXPECT_EQ(titles("Window"), (std::vector<std::string>{"Minimize", "Zoom", "Close", "-", "Bring All to Front",
                                                        "Essentials", "Primary", "Hover Help", "Remote", "-", "-"}));
  EXPECT_EQ(titles("Help"),
            (std::vector<std::string>{"Hover Help", "Marivane Support Online", "Firmware Updater"}));

  NSMenuItem* preferences = FindMenuItem("Marivane Control", "Preferences...");
  ASSERT_TRUE(preferences && preferences->submenu());
  EXPECT_EQ(preferences->keyEquivalent(), ",");
  EXPECT_EQ(preferences->submenu()->itemAtIndex(0)->title(), "Auto Launch");
  EXPECT_EQ(preferences->submenu()->itemAtIndex(1)->title(), "Keep Essentials Window On Top");
  EXPECT_EQ(FindMenuItem("Marivane Control", "Hide Others")->keyEquivalentModifierMask(), 0x180000u);
  EXPECT_EQ(FindMenuItem("File", "Save As")->keyEquivalent(), "S");
  EXPECT_EQ(FindMenuItem("Window", "Remote")->action(), "toggleRemote:");
  EXPECT_FALSE(bar->itemWithTitle("View")->submenu()->autoenablesItems());
  // The page on show at start: the mixer.
  EXPECT_TRUE(ItemOn("View", "Mixer View"));
  EXPECT_FALSE(ItemOn("View", "I/O View"));
}

TEST_F(StartUpTest, MenuFunctionsChangeEveryMatchAndIgnoreUnknownTitles) {
  setMenuItemState("Help", "Hover Help", 1);
  EXPECT_TRUE(ItemOn("Help", "Hover Help"));
  EXPECT_FALSE(ItemOn("Window", "Hover Help"));
  setMenuItemState("Help", "Hover Help", 0);
  setSubMenuItemState("Marivane Control", "Preferences...", "Auto Launch", 1);
  EXPECT_EQ(FindMenuItem("Marivane Control", "Preferences...")->submenu()->itemAtIndex(0)->state(),
            NSControlStateValueOn);
  setSubMenuItemState("Marivane Control", "Preferences...", "Auto Launch", 0);
  // Nothing happens for titles that match nothing, case counts.
  setMenuItemState("window", "Primary", 0);
  setMenuItemEnabled("View", "No Such Item", false);
  setSubMenuItemState("File", "Open Snapshot", "Anything", 1);
  EXPECT_TRUE(ItemOn("Window", "Primary"));
}

TEST_F(StartUpTest, ClosingTheMainWindowOnlyUnticksPrimary) {
  vc().primaryWindow->performClose(nullptr);
  ws::test::Drain();
  EXPECT_FALSE(vc().primaryWindow->isVisible());
  EXPECT_FALSE(ItemOn("Window", "Primary"));
  // The desktop's reopen brings it back.
  EXPECT_TRUE(delegate->applicationShouldHandleReopen(NSApp, false));
  EXPECT_TRUE(vc().primaryWindow->isVisible());
  EXPECT_TRUE(ItemOn("Window", "Primary"));
}

TEST_F(StartUpTest, AUnitWhoseParentIsGoneIsIgnored) {
  auto parent = AudioDevice::create(0x7777);
  auto orphan = AudioSubDevice::create(0x7777 | (1u << 24), parent, 0);
  parent.reset();
  const std::vector<std::shared_ptr<AudioDevice>> list{orphan};
  delegate->devicesAdded(list, list);
  EXPECT_TRUE(audioDevices.empty());
  EXPECT_FALSE(vc().noHardwareView->isHidden());
  // An empty current list changes nothing either.
  delegate->devicesAdded({}, {});
  EXPECT_TRUE(audioDevices.empty());
}

TEST_F(StartUpTest, AboutWithoutDevicesSaysSo) {
  vc().aboutWindow->aboutView->populate();
  AboutView& about = *vc().aboutWindow->aboutView;
  EXPECT_EQ(about.driverLabel->string(), "No Devices");
  EXPECT_TRUE(about.unitA->isHidden());
  EXPECT_TRUE(about.ioModule1LabelsA.typeLabel->isHidden());
  EXPECT_TRUE(about.unitB->isHidden());
  EXPECT_EQ(about.softwareLabel->string(), "App Software Version: 0.1");
}


// Where the window manager draws a window's title bar, the strip a view
// leaves under a title bar drawn over it is not shown as an empty band:
// the About window shows its picture from the top. The main window keeps
// its band, where its own centred title stands; the Remote and Hover Help
// windows, frameless, draw their own titles.
TEST_F(StartUpTest, NoWindowShowsAnEmptyBandUnderTheWindowManagersTitleBar) {
  struct Case {
    const char* what;
    NSWindow* window;
    CGFloat strip;
  };
  const Case cases[] = {
      {"About", vc().aboutWindow.get(), 20},
      {"main", vc().primaryWindow.get(), 0},
      {"remote", vc().remoteWindow.get(), 0},
      {"hover help", vc().hoverHelpWindow.get(), 0},
  };
  for (const Case& c : cases) {
    const bool wasVisible = c.window->isVisible();
    c.window->orderFront(nullptr);
    ws::test::Drain();
    const QWidget* widget = ws::test::WidgetOf(c.window);
    EXPECT_EQ(widget->height(), std::lround(c.window->frame().size.height + c.window->topInset() - c.strip)) << c.what;
    if (!wasVisible) c.window->orderOut(nullptr);
  }
  // The About window's first line is its picture's first line, not the
  // black strip above it.
  AboutWindow& about = *vc().aboutWindow;
  about.orderFront(nullptr);
  const QImage shown = ws::test::GrabWindow(&about);
  const QImage drawn = ws::test::Grab(about.aboutView.get());
  for (int x : {5, 200, 300}) {
    EXPECT_NE(shown.pixelColor(x, 0), QColor(0, 0, 0)) << x;
    EXPECT_EQ(shown.pixelColor(x, 0), drawn.pixelColor(x, 20)) << x;
  }
  about.orderOut(nullptr);
}

// The window manager (and a taskbar) gets a title for every window: the
// application's name where the window hides its title, the window's own
// title where it shows it.
TEST_F(StartUpTest, EveryWindowGivesTheWindowManagerATitle) {
  auto shown = [](const NSWindow* window) { return ws::test::WidgetOf(window)->windowTitle().toStdString(); };
  struct Case {
    const char* what;
    const NSWindow* window;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"main", vc().primaryWindow.get(), "Marivane Control"},
      {"Essentials", vc().essentialsWindow.get(), "Marivane Control"},
      {"About", vc().aboutWindow.get(), "Marivane Control"},
      {"remote", vc().remoteWindow.get(), "Marivane Control"},
      {"hover help", vc().hoverHelpWindow.get(), "Marivane Control"},
      {"snapshot templates", vc().snapshotsWindow.get(), "Snapshot Templates"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.window) << c.what;
    EXPECT_EQ(shown(c.window), c.title) << c.what;
  }
}

}  // namespace
}  // namespace shelltest::startup_test
