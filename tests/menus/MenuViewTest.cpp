// The drawn menu: items and their numbering, layout, the choice and what it
// does to the owner, caption shortening and drawing.
#include <gtest/gtest.h>

#include "MenuCaptions.h"
#include "MenuTestSupport.h"

namespace {

using control_tests::ButtonListener;
using menu_tests::FakeShell;
using menu_tests::Fill;
using menu_tests::FillNested;
using ws::DrawOp;

// Drives the menu view of a button placed in a 400 by 300 host and checks its rows, its drawing
// and the choice it holds. A choice made in the view, or in one of its sub-menu views, ends up as
// the button's text. Choices that are to be reported also reach the listener, so the size of its
// heard list tells a silent choice from a reported one. The fixture's tests fill the view first,
// because row positions and flat numbers follow from the items and the order they were added in.
// The last two tests need no fixture: one runs a view without an owner, the other tries the
// caption shortening on plain strings.
class MenuView : public ::testing::Test {
 protected:
  void SetUp() override {
    button = menu_tests::MenuButton();
    host.add(button);
    listener = std::make_shared<ButtonListener>();
    // The button takes a raw pointer, so ownership of the listener stays with the fixture's
    // shared_ptr.
    button->listeners.push_back(listener.get());
    view = button->menuView();
  }
  control_tests::Host host{NSSize(400, 300)};
  FakeShell shell;
  std::shared_ptr<CustomMenuButton> button;
  std::shared_ptr<ButtonListener> listener;
  CustomMenuView* view = nullptr;
};

TEST_F(MenuView, RowsSeparatorsAndHeights) {
  // Three items at 20 points, a separator after item 0.
  view->clearMenuItems();
  view->addMenuItem("One");
  // A separator belongs to the item added just before it, so the call has to come between One and
  // Two to give index 0.
  view->addLine();
  view->addMenuItem("Two");
  view->addMenuItem("Three");
  view->resizeMenu();
  EXPECT_EQ(view->lines, std::vector<NSInteger>{0});
  // The separator takes a whole row of its own: (3 items + 1 separator) * 20 = 80. That is also
  // why Two starts at 40 and not at 20.
  EXPECT_EQ(view->menuHeight, 80);
  EXPECT_EQ(view->frame().size.height, 80);
  auto texts = menu_tests::Drawn(view, DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 3u);
  const double width = view->frame().size.width;
  EXPECT_EQ(texts[0].rect, NSRect(0, 0, width, 20));
  EXPECT_EQ(texts[1].rect, NSRect(0, 40, width, 20));
  EXPECT_EQ(texts[2].rect, NSRect(0, 60, width, 20));
  EXPECT_EQ(texts[1].text, "Two");
  EXPECT_EQ(texts[0].alignment, NSTextAlignmentCenter);
  EXPECT_TRUE(ws::test::SameColor(texts[0].color, 255, 255, 255));
  auto fills = menu_tests::Drawn(view, DrawOp::Kind::FillRect);
  ASSERT_EQ(fills.size(), 1u) << "no highlight, one separator";
  // The line lies in the middle of the separator's row, which runs from 20 to 40, and leaves 15
  // percent of the width free on either side.
  EXPECT_EQ(fills[0].rect, NSRect(width * 0.15, 30, width * 0.7, 1));
  EXPECT_TRUE(ws::test::SameColor(fills[0].color, 123, 123, 137));
  EXPECT_EQ(view->menuHeight, 80) << "drawing finds the same height";

  // The window follows the menu.
  EXPECT_EQ(button->customMenuWindow()->frame().size, view->frame().size);
  EXPECT_EQ(button->customMenuWindow()->styleMask() & NSWindowStyleMaskResizable, 0u);

  struct Case {
    int items;
    int separators;
    double spacing;
    int height;
  };
  // Six rows of 16 give 96, and the 4 points that an empty menu has at spacing 16 bring the first
  // case to 100. At 22.9 two items give 44, which is 2 * 22, so the fraction of the spacing does
  // not count; 2 * 22.9 would be 45.8.
  for (const Case& c : {Case{5, 1, 16, 100}, Case{0, 0, 20, 0}, Case{0, 0, 16, 4}, Case{2, 0, 22.9, 44}}) {
    SCOPED_TRACE(c.items);
    // The cases share one view, so rows left from the case before would add to the height.
    view->clearMenuItems();
    view->spacing = c.spacing;
    for (int i = 0; i < c.items; ++i) view->addMenuItem("Item " + std::to_string(i));
    for (int i = 0; i < c.separators; ++i) view->addLine();
    view->resizeMenu();
    EXPECT_EQ(view->menuHeight, c.height);
  }
  // An empty menu draws only its black panel and names no choice.
  view->spacing = 20;
  view->clearMenuItems();
  view->resizeMenu();
  EXPECT_TRUE(menu_tests::Drawn(view, DrawOp::Kind::Text).empty());
  EXPECT_EQ(view->getSelectedItemString(), "");
}

TEST_F(MenuView, FlatNumbersAndANestedChoice) {
  FillNested(*view);
  ASSERT_EQ(view->menuItems.size(), 3u);
  // Flat numbers count only the items that can be chosen, going into a sub-menu where its category
  // stands: P 0, Q1 1, Q2 2, R 3. The category Q itself gets -1.
  EXPECT_EQ(view->menuItems[0]->flatIndex, 0);
  EXPECT_EQ(view->menuItems[1]->flatIndex, -1);
  EXPECT_EQ(view->menuItems[1]->subMenu[0]->flatIndex, 1);
  EXPECT_EQ(view->menuItems[1]->subMenu[1]->flatIndex, 2);
  EXPECT_EQ(view->menuItems[2]->flatIndex, 3);
  EXPECT_TRUE(view->hasSubMenu);
  ASSERT_EQ(view->childWindows.size(), 1u);
  CustomMenuView* sub = view->childWindows[0]->menuView.get();
  // The index is the category's row in the parent menu, here 1 for Q, not the window's place in
  // childWindows, which is 0.
  EXPECT_EQ(view->childWindows[0]->index, 1);
  EXPECT_TRUE(sub->childWindow);
  EXPECT_EQ(sub->menuOwner.get(), button.get());
  EXPECT_EQ(view->frame().size.width, 120) << "a menu with sub-menus is 120 wide";
  EXPECT_EQ(sub->frame().size.width, 120);
  EXPECT_EQ(view->getNestedSelectedTextByIndex(2), "Q2");
  // The numbers run from 0 to 3; one beyond them gives an empty string.
  EXPECT_EQ(view->getNestedSelectedTextByIndex(9), "");

  // Choosing Q2 in the sub-menu.
  sub->setSelectedIndex(1);
  ASSERT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(view->selectedIndex(), -1) << "the top-level choice is unchanged";
  EXPECT_EQ(view->flatIndex, 2);
  EXPECT_EQ(view->selectedText, "Q2");
  EXPECT_EQ(button->buttonText(), "Q2");

  // The dot on Q, the check on Q2 in the sub-menu, no check in the menu.
  auto images = menu_tests::Drawn(view, DrawOp::Kind::Image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].imageName, "categoryDot");
  // Q is row 1 of the menu, so its dot is at 1 * 20. Q2 is row 1 of the sub-menu and has its check
  // at the same height.
  EXPECT_EQ(images[0].rect.origin, NSPoint(0, 20));
  auto subImages = menu_tests::Drawn(sub, DrawOp::Kind::Image);
  ASSERT_EQ(subImages.size(), 1u);
  EXPECT_EQ(subImages[0].imageName, "settingCheck");
  EXPECT_EQ(subImages[0].rect.origin, NSPoint(0, 20));
  // The category's arrow.
  auto paths = menu_tests::Drawn(view, DrawOp::Kind::FillPath);
  EXPECT_EQ(paths.size(), 2u) << "the panel and one arrow";

  // The hardware's choice of R: the check moves to R; nobody is told.
  view->setWithoutNotificationNested(3);
  EXPECT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(button->buttonText(), "R");
  images = menu_tests::Drawn(view, DrawOp::Kind::Image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].imageName, "settingCheck");
  EXPECT_EQ(images[0].rect.origin, NSPoint(0, 40));
  // An unknown flat number clears the choice, text and marks included. The setters that take a row
  // keep the old choice instead.
  view->setWithoutNotificationNested(42);
  EXPECT_EQ(button->buttonText(), "");
  EXPECT_TRUE(menu_tests::Drawn(view, DrawOp::Kind::Image).empty());
}

TEST_F(MenuView, APlainChoiceShowsOnTheOwnerAndTellsItsListenersOnce) {
  Fill(*view, {"44.1 kHz", "48 kHz", "96 kHz"});
  view->setSelectedIndex(1);
  ASSERT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(listener->heard[0].sender, button.get());
  EXPECT_EQ(view->selectedIndex(), 1);
  EXPECT_EQ(view->getSelectedItemString(), "48 kHz");
  EXPECT_EQ(button->buttonText(), "48 kHz");
  EXPECT_TRUE(menu_tests::Drawn(view, DrawOp::Kind::Image).empty()) << "a plain menu draws no check";

  view->setWithoutNotification(2);
  // Choosing by title is as silent as setWithoutNotification: the listener still has just the one
  // call from setSelectedIndex.
  view->selectItemWithTitle("44.1 kHz");
  EXPECT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(button->buttonText(), "44.1 kHz");

  // A title no top-level item has.
  FillNested(*view);
  // P is chosen first so that the failed search has something to leave in place. Q1 exists, but
  // only inside the sub-menu, where the search by title does not look.
  view->setWithoutNotification(0);
  testing::internal::CaptureStdout();
  view->selectItemWithTitle("Q1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: couldn't find menu item with title\n");
  EXPECT_EQ(view->selectedIndex(), 0);
  EXPECT_EQ(button->buttonText(), "P");
}

TEST_F(MenuView, AnIndexThatNamesNoItemChangesAndReportsNothing) {
  Fill(*view, {"A", "B", "C"}, 1);
  // With three items, 3 is the first row past the end. -1 is what selectedIndex() reports for no
  // choice, yet passing it in does not clear the choice.
  for (NSInteger index : {NSInteger{7}, NSInteger{3}, NSInteger{-1}, NSInteger{-5}}) {
    view->setWithoutNotification(index);
    view->setSelectedIndex(index);
  }
  EXPECT_EQ(view->selectedIndex(), 1);
  EXPECT_EQ(view->selectedText, "B");
  EXPECT_EQ(button->buttonText(), "B");
  EXPECT_TRUE(listener->heard.empty());

  // A sub-menu asked for a number none of its items has.
  FillNested(*view);
  CustomMenuView* sub = view->childWindows[0]->menuView.get();
  // The sub-menu holds the flat numbers 1 and 2. Number 3 is R in the parent, so the sub-menu
  // leaves it alone.
  sub->setSelectedIndexByFlatIndex(3);
  EXPECT_EQ(sub->selectedIndex(), -1);
  EXPECT_TRUE(listener->heard.empty());
  sub->setSelectedIndexByFlatIndex(1);
  EXPECT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(view->flatIndex, 1);
  view->setSelectedIndexByFlatIndex(0);
  EXPECT_EQ(listener->heard.size(), 1u) << "a top-level view ignores it";

  // A choice left over from a longer menu names nothing.
  Fill(*view, {"A", "B", "C", "D"}, 3);
  // Refilling without a choice keeps the old index 3, now past the single item. The lookup of the
  // string has to check the range and return an empty string.
  Fill(*view, {"A"});
  EXPECT_EQ(view->selectedIndex(), 3);
  EXPECT_EQ(view->getSelectedItemString(), "");
}

TEST_F(MenuView, ClearingAMenuClosesTheSubMenusItDrops) {
  FillNested(*view);
  // The shared pointer keeps the window alive after the view drops it, so its visibility can still
  // be asked for.
  auto sub = view->childWindows[0];
  sub->orderFront(nullptr);
  view->partnerWindow = sub;
  ASSERT_TRUE(sub->isVisible());
  view->clearMenuItems();
  EXPECT_FALSE(sub->isVisible());
  EXPECT_TRUE(view->childWindows.empty());
  EXPECT_EQ(view->partnerWindow, nullptr);
  EXPECT_FALSE(view->hasSubMenu);
  EXPECT_EQ(view->flatIndex, 0);
}

TEST(MenuViewAlone, WithoutOwnerOrWindowItSkipsWhatNeedsThem) {
  auto view = std::make_shared<CustomMenuView>();
  view->addMenuItem("A");
  view->addMenuItem("B", {"B1", "B2"});
  view->resizeMenu();
  // The sub-menu of B makes the view 120 wide; two rows of 20 make it 40 high.
  EXPECT_EQ(view->frame().size, NSSize(120, 40));
  auto sub = view->childWindows[0]->menuView;
  sub->setSelectedIndex(1);
  EXPECT_EQ(sub->selectedText, "B2");
  view->setSelectedIndex(0);
  EXPECT_EQ(view->selectedText, "A");
  EXPECT_EQ(view->flatIndex, 0);
  // A is 0, B has no number, B1 is 1 and B2 is 2. The top-level view takes the text even though
  // the item belongs to its sub-menu.
  view->setWithoutNotificationNested(2);
  EXPECT_EQ(view->selectedText, "B2");
  EXPECT_FALSE(menu_tests::Drawn(view.get(), ws::DrawOp::Kind::Text).empty());
  EXPECT_FALSE(menu_tests::Drawn(sub.get(), ws::DrawOp::Kind::Text).empty());
  auto moved = ws::test::MouseEvent(NSEventTypeMouseMoved, nullptr, NSPoint(10, 10));
  // There is nothing to compare here: each handler only has to return when the view has no window
  // and no owner.
  for (CustomMenuView* v : {view.get(), sub.get()}) {
    v->mouseMoved(moved.get());
    v->mouseEntered(moved.get());
    v->mouseExited(moved.get());
    v->mouseUp(moved.get());
  }
  EXPECT_EQ(view->getScreenX(), 0);
}

TEST(MenuCaption, ShortensLongChoicesOnWholeCharacters) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // Up to 14 UTF-16 units, spaces counted, a text stays as it is. A longer one loses its spaces
  // and keeps its first four and last seven units around three dots: "Optical Input 7-8" has 17
  // units, becomes "OpticalInput7-8", then "Opti" and "nput7-8". A character lying across a cut is
  // kept whole, so either end can be one unit longer. The first emoji string is split into two
  // literals because the d, e and f after it would be read as part of the hex escape.
  const Case cases[] = {
      {"Optical Input 7-8", "Opti...nput7-8"},
      {"Fourteen chars", "Fourteen chars"},
      {"Fifteen chars!!", "Fift...chars!!"},
      {"abcdefghijklmnopq", "abcd...klmnopq"},
      // Fewer than seven characters without the spaces: all of them.
      {"a  b  c  d  e  f", "abcdef"},
      {"a b c d e f g h", "abcd...bcdefgh"},
      // A character of two UTF-16 units is never cut in half.
      {"abc\xF0\x9F\x98\x80""defghijklmn", "abc\xF0\x9F\x98\x80...hijklmn"},
      {"abcdefghijk\xF0\x9F\x98\x80xyzuv", "abcd...\xF0\x9F\x98\x80xyzuv"},
      {"abcdefghijkl\xF0\x9F\x98\x80xyzuvw", "abcd...\xF0\x9F\x98\x80xyzuvw"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(controls::ShortenedCaption(c.text), c.shown) << c.text;
  // The emoji counts as two units and the accented letter as one, although together they take six
  // bytes.
  EXPECT_EQ(controls::Utf16Length("\xF0\x9F\x98\x80\xC3\xA9"), 3u);

  auto button = menu_tests::MenuButton();
  CustomMenuView* view = button->menuView();
  Fill(*view, {"Optical Input 7-8", "Analog 1-2"});
  view->setWithoutNotification(0);
  EXPECT_EQ(button->buttonText(), "Optical Input 7-8") << "only when asked for";
  view->enableSelectedTextFormatting = true;
  // Choosing row 0 again goes through the formatting even though the index is the same as before.
  view->setWithoutNotification(0);
  EXPECT_EQ(button->buttonText(), "Opti...nput7-8");
  view->selectedText = "Headphone Output 1-2";
  view->formatSelectedText();
  EXPECT_EQ(view->selectedText, "Head...tput1-2");
}

}  // namespace
