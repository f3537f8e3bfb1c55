// The menu button: filling from selection properties, where its pop-up
// opens, opening and closing by clicks, Escape and clicks elsewhere, and
// its face.
#include <gtest/gtest.h>

#include "CoreAudioTripletProperty.h"
#include "MenuCaptions.h"
#include "MenuTestSupport.h"
#include "ModelTestSupport.h"

namespace {

using control_tests::ButtonListener;
using menu_tests::FakeSelection;
using menu_tests::FakeShell;
using menu_tests::Fill;
using ws::DrawOp;

// One 1024 x 640 screen; the host window's content at (0, 0), so a
// button's frame is its place on the screen.
class MenuButton : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::test::SetScreens({NSRect(0, 0, 1024, 640)});
    menu_tests::Frameless(host.window)->setFrameOrigin(NSPoint(0, 0));
    ws::test::Drain();
  }
  // The screens are shared by the whole test process, so they are put back for the tests that
  // follow.
  void TearDown() override { ws::test::SetScreens({NSRect(0, 0, 1440, 900)}); }
  std::shared_ptr<CustomMenuButton> place(NSRect frame, int items, NSInteger chosen, CGFloat menuWidth = 0) {
    auto button = std::make_shared<CustomMenuButton>(frame, "", NSColor::blackColor(), NSColor::whiteColor());
    host.add(button);
    std::vector<std::string> titles;
    for (int i = 0; i < items; ++i) titles.push_back("Item " + std::to_string(i));
    // Set before Fill, whose layout gives the menu its final height; the 10 is only a placeholder.
    // With menuWidth 0 the menu keeps its own width, which is 60 on a 60 point button.
    if (menuWidth > 0) button->menuView()->setFrameSize(NSSize(menuWidth, 10));
    Fill(*button->menuView(), titles, chosen);
    // Clicks come later than a tenth of a second after the pop-up is made.
    ws::test::Advance(1);
    return button;
  }
  control_tests::Host host{NSSize(1024, 640)};
  // Registers itself as the shell when it is made, so the buttons' pop-ups are noted in it.
  // Declared after the host, it is destroyed before it.
  FakeShell shell;
};

TEST_F(MenuButton, PlacesItsPopUpWithTheChoiceLevelWithTheButton) {
  struct Case {
    const char* what;
    NSRect button;
    int items;
    NSInteger chosen;
    CGFloat menuWidth;
    bool remote;
    // Rows run down from the pop-up's top, 20 points each, so its y is the button's y less 20 for
    // each row below the choice. Choice 2 of 5 has two rows below it: 300 - 40 = 260. Without a
    // choice the whole menu hangs under the button: 300 - 5 * 20 = 200.
    NSPoint origin;
  };
  // A wider menu is centred on its button: 200 - (120 - 60) / 2 = 170. The remote look puts it 10
  // points past the button's right edge, 200 + 60 + 10 = 270, or, where 970 + 120 would pass 1024,
  // the same distance to the left: 900 - 10 - 120 = 770. In the ordinary look, 940 + 120 is too
  // far as well and the menu is pushed back to 1024 - 120 = 904.
  const Case cases[] = {
      {"index 2 of 5: 40 below", NSRect(200, 300, 60, 20), 5, 2, 0, false, NSPoint(200, 260)},
      {"no choice: 100 below", NSRect(200, 300, 60, 20), 5, -1, 0, false, NSPoint(200, 200)},
      {"120 wide on 60: 30 left", NSRect(200, 300, 60, 20), 5, 4, 120, false, NSPoint(170, 300)},
      {"remote look: 70 right of the button", NSRect(200, 300, 60, 20), 3, 2, 120, true, NSPoint(270, 300)},
      {"remote look at the edge: ends 10 before", NSRect(900, 300, 60, 20), 3, 2, 120, true, NSPoint(770, 300)},
      {"past the screen's edge: ends at it", NSRect(980, 300, 40, 20), 3, 2, 120, false, NSPoint(904, 300)},
      {"below 0: at 0", NSRect(200, 30, 60, 20), 5, -1, 0, false, NSPoint(200, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto button = place(c.button, c.items, c.chosen, c.menuWidth);
    button->remoteButtonStyling = c.remote;
    button->openMenuWindow();
    auto popup = button->customMenuWindow();
    ASSERT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->frame().origin, c.origin);
    EXPECT_EQ(popup->frame().size.height, 20.0 * c.items);
    popup->close();
    // The host would otherwise keep this button beside the next case's.
    button->removeFromSuperview();
  }
}

TEST_F(MenuButton, AClickOpensThePopUpKeyWithTheChoiceHighlighted) {
  auto button = place(NSRect(200, 300, 60, 20), 3, 1);
  auto listener = std::make_shared<ButtonListener>();
  button->listeners.push_back(listener.get());
  auto popup = button->customMenuWindow();
  ws::test::Click(button.get());
  ASSERT_TRUE(popup->isVisible());
  EXPECT_TRUE(popup->isKeyWindow());
  EXPECT_TRUE(button->toggleState);
  ASSERT_FALSE(shell.popups.empty());
  EXPECT_EQ(shell.popups.back(), popup);
  EXPECT_TRUE(listener->heard.empty()) << "opening tells nobody";
  // The choice's row in the system's orange.
  auto fills = menu_tests::Drawn(popup->menuView.get(), DrawOp::Kind::FillRect);
  ASSERT_EQ(fills.size(), 1u);
  // The choice is index 1, so its row starts at 1 * 20 in the view and fills the menu's width.
  EXPECT_EQ(fills[0].rect, NSRect(0, 20, 60, 20));
  EXPECT_TRUE(ws::test::SameColor(fills[0].color, 255, 149, 0));
  // The pop-up is a frameless panel above the windows.
  EXPECT_TRUE(popup->isFrameless());
  EXPECT_EQ(popup->level(), NSFloatingWindowLevel);
  EXPECT_FALSE(popup->hasShadow());

  // A press on the button closes it; its release does not open it again.
  ws::test::MouseDown(button.get(), ws::test::Center(button.get()));
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(button->toggleState);
  EXPECT_TRUE(button->preventNextOpen);
  ws::test::MouseUp(button.get(), ws::test::Center(button.get()));
  EXPECT_FALSE(popup->isVisible());
  // The same within 0.1 s of the close, and a click 0.2 s later opens it.
  ws::test::Advance(0.05);
  ws::test::Click(button.get());
  EXPECT_FALSE(popup->isVisible());
  ws::test::Advance(0.2);
  // By now 0.25 s have passed since the close and 0.2 s since the refused click.
  ws::test::Click(button.get());
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(button->toggleState);

  // A pick by the pointer: the listener once, the pop-up closed.
  ws::test::MouseMoved(popup.get(), menu_tests::RowPoint(*popup->menuView, 2));
  // The middle of row 2: 20 * 2 + 10 = 50.
  ws::test::ClickAt(popup->menuView.get(), NSPoint(30, 50));
  ASSERT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(popup->menuView->selectedIndex(), 2);
  EXPECT_EQ(button->buttonText(), "Item 2");
  EXPECT_FALSE(popup->isVisible());
  ASSERT_NE(button->lastEvent, nullptr);
  // The choice is made on the release, so that is the event the button keeps.
  EXPECT_EQ(button->lastEvent->type(), NSEventTypeLeftMouseUp);
}

TEST_F(MenuButton, EscapeAndAPressElsewhereClose) {
  auto button = place(NSRect(200, 300, 60, 20), 3, 0);
  CustomMenuView* view = button->menuView();
  // Replaces the three items from place() with a plain one and a category, which brings a child
  // window. The sub-menu is a view of its own and needs its own resizeMenu().
  view->clearMenuItems();
  view->addMenuItem("Plain");
  view->addMenuItem("Category", {"One", "Two"});
  view->resizeMenu();
  view->childWindows[0]->menuView->resizeMenu();
  auto popup = button->customMenuWindow();
  auto sub = view->childWindows[0];

  ws::test::Click(button.get());
  ASSERT_TRUE(popup->isVisible());
  // Shown directly instead of by moving the pointer onto the category, as only the closing is
  // tested here.
  sub->orderFront(nullptr);
  ws::test::Advance(3);
  // The comparison with lastCloseTime is practically exact, so it relies on the test clock
  // standing still from here to the close. The 3 seconds before it set this time apart from that
  // of the opening.
  const double now = NSDate().timeIntervalSince1970();
  ws::test::KeyDown(kVK_Escape, "\x1b");
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(sub->isVisible()) << "its sub-menus close with it";
  EXPECT_DOUBLE_EQ(popup->lastCloseTime, now);

  ws::test::Advance(1);
  ws::test::Click(button.get());
  ASSERT_TRUE(popup->isVisible());
  ASSERT_TRUE(button->toggleState);
  // A press on another place of another window.
  ws::test::MouseDown(host.content.get(), NSPoint(600, 500));
  ws::test::MouseUp(host.content.get(), NSPoint(600, 500));
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(button->toggleState);
  EXPECT_TRUE(host.window->isKeyWindow());

  // An empty menu never opens.
  ws::test::Advance(1);
  // The second that has just passed rules out the short pause after a close as the reason why the
  // click opens nothing.
  view->clearMenuItems();
  ws::test::Click(button.get());
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(button->toggleState);
}

TEST_F(MenuButton, FillsFromAFlatSelection) {
  auto button = place(NSRect(200, 300, 60, 20), 0, -1);
  auto listener = std::make_shared<ButtonListener>();
  button->listeners.push_back(listener.get());
  FakeSelection selection;
  selection.names = std::vector<std::string>{"Off", "2 seconds", "Infinite"};
  selection.current = 2;
  int closures = 0;
  // Filling does three things: it replaces the items, takes over the current index without telling
  // the button's listeners, and registers the closure for changes. The closure is then run by hand
  // in place of a real change.
  button->populate(selection, [&] { ++closures; });
  CustomMenuView* view = button->menuView();
  ASSERT_EQ(view->menuItems.size(), 3u);
  EXPECT_EQ(view->selectedIndex(), 2);
  EXPECT_EQ(button->buttonText(), "Infinite");
  EXPECT_TRUE(listener->heard.empty());
  ASSERT_EQ(selection.notifications.size(), 1u);
  EXPECT_EQ(selection.notifications[0].first, "PravenaControl");
  selection.notifications[0].second();
  EXPECT_EQ(closures, 1);
  // Three rows of 20 points: populate() lays the menu out too.
  EXPECT_EQ(view->frame().size.height, 60);

  // Without names: nothing changes, nothing is registered.
  FakeSelection empty;
  button->populate(empty, [] {});
  EXPECT_EQ(view->menuItems.size(), 3u);
  EXPECT_TRUE(empty.notifications.empty());
  // Without a current index the caption stays.
  FakeSelection noIndex;
  noIndex.names = std::vector<std::string>{"A", "B"};
  button->populate(noIndex);
  // The two new items replace the three old ones, while "Infinite" is left over from the first
  // fill. This call passes no closure, and nothing is registered.
  EXPECT_EQ(view->menuItems.size(), 2u);
  EXPECT_EQ(button->buttonText(), "Infinite");
  EXPECT_TRUE(noIndex.notifications.empty());
  // An absent wrapper changes nothing.
  button->populate(std::shared_ptr<TripletPropertyProtocol>(), [] {});
  // The empty pointers carry their types so that each call picks its own overload.
  button->populate(std::shared_ptr<CoreAudioNestedProperty>(), [] {});
  EXPECT_EQ(view->menuItems.size(), 2u);
}

TEST_F(MenuButton, FillsFromANestedSelection) {
  constexpr UInt32 kSource = FourCC("AErO"), kList = FourCC("AErI"), kNames = FourCC("AERN");
  auto server = FakeAudioServer::Install();
  server->setCustomSelectors(kDevice, {kSource, kList, kNames});
  // kSource holds the number of the current entry, not its index: 3 is the third entry of kList
  // and so flat index 2.
  server->setCustomValue<UInt32>(kDevice, kSource, 3);
  server->setCustomArray(kDevice, kList, {1, 2, 3, 4, 5});
  // The part before the underscore is the category, the rest the item's title. The five names thus
  // make three rows: Mixers with two items, Playback with one, Inputs with two.
  server->setNames(kDevice, kNames,
                   {{1, "Mixers_Mixer 1"}, {2, "Mixers_Mixer 2"}, {3, "Playback_Playback 1-2"},
                    {4, "Inputs_Analog 1-2"}, {5, "Inputs_Analog 3-4"}});
  auto owner = std::make_shared<AudioObject>(kDevice);
  auto source = CoreAudioNestedProperty::create(owner, kSource);
  auto button = place(NSRect(200, 300, 60, 20), 0, -1);
  int closures = 0;
  button->populate(source, [&] { ++closures; });
  CustomMenuView* view = button->menuView();
  ASSERT_EQ(view->menuItems.size(), 3u);
  EXPECT_EQ(view->menuItems[0]->title, "Mixers");
  EXPECT_EQ(view->menuItems[0]->subMenu.size(), 2u);
  EXPECT_EQ(view->menuItems[1]->title, "Playback") << "a category of one item is a plain item";
  EXPECT_TRUE(view->menuItems[1]->subMenu.empty());
  // Mixer 1 and Mixer 2 take flat indexes 0 and 1. A category shown as a plain item still uses up
  // its number, so Analog 3-4 comes out as 4.
  EXPECT_EQ(view->menuItems[1]->flatIndex, 2);
  // Mixers and Inputs have a window each; Playback, being a plain item, has none.
  EXPECT_EQ(view->childWindows.size(), 2u);
  EXPECT_EQ(view->childWindows[1]->frame().size, NSSize(120, 40)) << "sub-menus are laid out";
  EXPECT_EQ(view->getNestedSelectedTextByIndex(4), "Analog 3-4");
  view->setWithoutNotificationNested(*source->selectedIndex());
  EXPECT_EQ(button->buttonText(), "Playback");
  server->notify(kDevice, kSource);
  // The change reaches the closure through the main loop, so it has to run before the count is
  // checked.
  PumpMainLoop();
  EXPECT_EQ(closures, 1);
  // The client transport belongs to the whole process; unset here so that later tests do not reach
  // this fake server.
  hal::SetClientTransport(nullptr);
}

TEST_F(MenuButton, ItsFaceShowsTheChoice) {
  auto button = place(NSRect(200, 300, 88, 16), 2, 0);
  button->strokeColor = NSColor::rgb255(62, 62, 62);
  auto paths = menu_tests::Drawn(button.get(), DrawOp::Kind::FillPath);
  ASSERT_EQ(paths.size(), 2u) << "the border, then the face";
  EXPECT_TRUE(ws::test::SameColor(paths[0].color, 62, 62, 62));
  EXPECT_TRUE(ws::test::SameColor(paths[1].color, 0, 0, 0));
  auto texts = menu_tests::Drawn(button.get(), DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Item 0");
  // 3 points clear of the outline on either side.
  EXPECT_EQ(texts[0].rect, NSRect(3, -3, 82, 20));
  EXPECT_EQ(texts[0].lineBreakMode, NSLineBreakByTruncatingMiddle);
  EXPECT_EQ(texts[0].fontSize, 10);

  // A caption too wide for its field is drawn up to two points smaller
  // before it is shortened; one that never fits is shortened at 8 points.
  struct Caption {
    const char* text;
    CGFloat fieldWidth;
    bool fitsAtSomeSize;
  };
  // The fields leave 98, 60 and 34 points for the text, 3 less on either side. The sizes reached
  // are not fixed here; the checks below measure the text in the font and size that was drawn.
  for (const Caption& c : {Caption{"Playback 17-18", 104, true}, Caption{"Playback 11-12", 66, true},
                           Caption{"Playback 11-12 and 13-14", 40, false}}) {
    SCOPED_TRACE(c.text);
    button->setFrameSize(NSSize(c.fieldWidth, 16));
    // Sets the caption directly, without an item of that name in the menu.
    button->menuView()->selectedText = c.text;
    texts = menu_tests::Drawn(button.get(), DrawOp::Kind::Text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rect.size.width, c.fieldWidth - 6);
    EXPECT_GE(texts[0].fontSize, 8);
    EXPECT_LE(texts[0].fontSize, 10);
    NSStringAttributes at;
    at.font = NSFont::fontWithName("Helvetica Neue", texts[0].fontSize);
    const CGFloat width = NSString::sizeWithAttributes(c.text, at).width;
    if (c.fitsAtSomeSize) {
      EXPECT_LE(width, texts[0].rect.size.width);
      // and no larger size would have fitted
      if (texts[0].fontSize < 10) {
        // One point larger must be too wide, which shows that the text was not made smaller than
        // needed. At 10 points there is nothing larger to try.
        at.font = NSFont::fontWithName("Helvetica Neue", texts[0].fontSize + 1);
        EXPECT_GT(NSString::sizeWithAttributes(c.text, at).width, texts[0].rect.size.width);
      }
    } else {
      EXPECT_EQ(texts[0].fontSize, 8);
    }
  }
  button->setFrameSize(NSSize(88, 16));
  button->menuView()->selectedText = "Item 0";

  // The remote look: no border, abbreviations, orange while open.
  button->remoteButtonStyling = true;
  button->menuView()->selectedText = "Headphone/Speaker Set";
  texts = menu_tests::Drawn(button.get(), DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "HP/Spkr Set");
  // The abbreviated caption is also what buttonText() returns in the remote look, not just what is
  // drawn.
  EXPECT_EQ(button->buttonText(), "HP/Spkr Set");
  // Set by hand to get the look of an open button without opening the pop-up.
  button->toggleState = true;
  paths = menu_tests::Drawn(button.get(), DrawOp::Kind::FillPath);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(ws::test::SameColor(paths[0].color, 255, 149, 0));
  EXPECT_EQ(controls::RemoteCaption("Marivane Source Speaker Set"), "Mvn Src Spkr Set");

  // In the remote window's 60 x 30 buttons a caption wraps: its words and
  // lines stay clear of the button's edges, at a smaller size where needed.
  button->setFrameSize(NSSize(60, 30));
  button->textFullButtonSize = true;
  for (const char* caption : {"Set Main Out to Reference Level", "Momentary Talkback", "Launch Marivane I/O Control",
                              "Set Main Out to Reference Level and Dim the Speakers of the Control Room Now"}) {
    button->menuView()->selectedText = caption;
    texts = menu_tests::Drawn(button.get(), DrawOp::Kind::Text);
    ASSERT_EQ(texts.size(), 1u) << caption;
    EXPECT_GE(texts[0].rect.minX(), 3) << caption;
    EXPECT_LE(texts[0].rect.maxX(), 57) << caption;
    NSStringAttributes at;
    at.font = NSFont::fontWithName("Helvetica Neue", texts[0].fontSize);
    std::string word;
    // Runs up to and including the closing zero, so the last word is measured as well. Each word
    // has to fit the width by itself, or it would be broken in the middle or stick out.
    for (const char* c = texts[0].text.c_str();; ++c) {
      if (*c == ' ' || !*c) {
        EXPECT_LE(NSString::sizeWithAttributes(word, at).width, texts[0].rect.size.width) << word;
        word.clear();
        if (!*c) break;
      } else {
        word += *c;
      }
    }
    // A height of 0 sets no limit, so this gives the height the wrapped text needs at the drawn
    // size.
    EXPECT_LE(NSString::boundingRectWithSize(texts[0].text, NSSize(texts[0].rect.size.width, 0),
                                             NSStringDrawingUsesLineFragmentOrigin, at)
                  .size.height,
              texts[0].rect.size.height)
        << caption;
    EXPECT_GE(texts[0].rect.minY(), 1) << caption;
    EXPECT_LE(texts[0].rect.maxY(), 29) << caption;
    // The drawn text is compared with the abbreviated caption, as abbreviating comes before
    // shortening.
    const std::string full = controls::RemoteCaption(caption);
    if (texts[0].text != full) {
      // Too long even at the smallest size: its first words and "…".
      const std::string shown = texts[0].text.substr(0, texts[0].text.size() - std::string("\u2026").size());
      EXPECT_EQ(texts[0].text.substr(shown.size()), "\u2026");
      // Searching backwards from position 0 can only match at the start, so a result of 0 means
      // that the caption begins with what is shown.
      EXPECT_EQ(full.rfind(shown, 0), 0u) << texts[0].text;
    }
  }

  // A right click does nothing.
  ws::test::RightClick(button.get());
  EXPECT_FALSE(button->customMenuWindow()->isVisible());
}

}  // namespace
