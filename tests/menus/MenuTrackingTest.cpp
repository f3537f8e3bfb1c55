// The menu under the pointer: rows and separators, the highlight, sub-menu
// windows opening beside the menu on two screens, key status passing
// between a menu and its sub-menu, and releases that choose or do nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWheelEvent>

#include "MenuTestSupport.h"

namespace {

using control_tests::ButtonListener;
using menu_tests::FakeShell;
using menu_tests::RowPoint;

// Screens of 1024 x 640 and, right of it, 800 x 600; the host window's
// content covers the first one.
class MenuTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::test::SetScreens({NSRect(0, 0, 1024, 640), NSRect(1024, 0, 800, 600)});
    menu_tests::Frameless(host.window)->setFrameOrigin(NSPoint(0, 0));
    ws::test::Drain();
  }
  void TearDown() override { ws::test::SetScreens({NSRect(0, 0, 1440, 900)}); }

  // A, B, Cat (X, Y), a separator, D: rows 0-4, the category at row 2.
  std::shared_ptr<CustomMenuButton> button(NSPoint origin, bool open = true) {
    auto b = menu_tests::MenuButton(origin);
    host.add(b);
    CustomMenuView* view = b->menuView();
    view->clearMenuItems();
    view->addMenuItem("A");
    view->addMenuItem("B");
    view->addMenuItem("Cat", {"X", "Y"});
    view->addLine();
    view->addMenuItem("D");
    view->resizeMenu();
    view->childWindows[0]->menuView->resizeMenu();
    b->listeners.push_back(listener.get());
    ws::test::Advance(1);
    if (open) ws::test::Click(b.get());
    return b;
  }
  void moveTo(CustomMenuWindow& window, NSInteger row) { ws::test::MouseMoved(&window, RowPoint(*window.menuView, row)); }

  control_tests::Host host{NSSize(1024, 640)};
  FakeShell shell;
  std::shared_ptr<ButtonListener> listener = std::make_shared<ButtonListener>();
};

TEST_F(MenuTracking, RowsBelowSeparatorsMapToItems) {
  CustomMenuView view;
  view.lines = {2, 5};
  std::vector<NSInteger> items;
  for (NSInteger row = 0; row <= 8; ++row) items.push_back(view.calculateIndexBetweenLines(row));
  EXPECT_EQ(items, (std::vector<NSInteger>{0, 1, 2, -1, 3, 4, 5, -1, 6}));
}

TEST_F(MenuTracking, ACategoryOpensItsSubMenuBesideTheMenu) {
  auto b = button(NSPoint(300, 300));
  auto popup = b->customMenuWindow();
  ASSERT_TRUE(popup->isVisible());
  ASSERT_EQ(popup->frame(), NSRect(270, 220, 120, 100));
  auto sub = popup->menuView->childWindows[0];

  moveTo(*popup, 2);
  EXPECT_EQ(popup->menuView->highlightedIndex, 2);
  ASSERT_TRUE(sub->isVisible());
  EXPECT_EQ(sub->frame(), NSRect(390, 180, 120, 40)) << "at the right edge, 20 lower per item index";
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(popup->isKeyWindow()) << "the menu keeps key status";
  EXPECT_FALSE(sub->isKeyWindow()) << "the sub-menu is shown, not made key";
  EXPECT_TRUE(popup->menuView->preventClose) << "kept for the menu's next loss of key status";
  EXPECT_EQ(popup->menuView->partnerWindow, sub);

  // A press elsewhere right after the sub-menu opened uses the flag up and
  // leaves the menu open; the next one closes it.
  ws::test::MouseDown(host.content.get(), NSPoint(900, 600));
  ws::test::MouseUp(host.content.get(), NSPoint(900, 600));
  EXPECT_TRUE(popup->isVisible());
  EXPECT_FALSE(popup->menuView->preventClose);
  popup->makeKeyWindow();
  ws::test::MouseDown(host.content.get(), NSPoint(900, 600));
  ws::test::MouseUp(host.content.get(), NSPoint(900, 600));
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(b->toggleState);
  ws::test::Advance(1);
  ws::test::Click(b.get());
  ASSERT_TRUE(popup->isVisible());
  moveTo(*popup, 2);
  ASSERT_TRUE(sub->isVisible());

  // An ordinary item closes it; the category opens it again.
  moveTo(*popup, 0);
  EXPECT_FALSE(sub->isVisible());
  EXPECT_EQ(popup->menuView->partnerWindow, nullptr);
  moveTo(*popup, 2);
  ASSERT_TRUE(sub->isVisible());

  // Into the sub-menu: both stay, the sub-menu takes key status.
  moveTo(*sub, 0);
  EXPECT_TRUE(sub->isVisible());
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(sub->isKeyWindow());
  EXPECT_EQ(sub->menuView->highlightedIndex, 0);
  // Back into the menu: key status returns to it, the sub-menu stays
  // while the pointer is on its category.
  moveTo(*popup, 2);
  EXPECT_TRUE(popup->isKeyWindow());
  EXPECT_TRUE(sub->isVisible());

  // Releases on the category or on the separator choose nothing.
  ws::test::ClickAt(popup->menuView.get(), NSPoint(60, 50));
  moveTo(*popup, 3);
  EXPECT_EQ(popup->menuView->highlightedIndex, -1);
  ws::test::ClickAt(popup->menuView.get(), NSPoint(60, 70));
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(listener->heard.empty());

  // A pick in the sub-menu: its flat number, one report, both closed.
  moveTo(*popup, 2);
  moveTo(*sub, 0);
  ws::test::ClickAt(sub->menuView.get(), NSPoint(60, 10));
  ASSERT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(popup->menuView->flatIndex, 2);
  EXPECT_EQ(popup->menuView->selectedIndex(), -1);
  EXPECT_EQ(b->buttonText(), "X");
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(sub->isVisible());
  EXPECT_FALSE(b->toggleState);
}

// A user's pointer and keys as Qt gives them: the menu and its sub-menu are
// pop-up windows; the pointer on the category opens the sub-menu, travels
// into it, back to an ordinary item (which closes it) and into it again,
// and a click there chooses. A press outside closes the menu; a press on
// its button closes it without opening it again; Escape closes it.
TEST_F(MenuTracking, QtsPointerEventsOpenTheSubMenuAndChooseInIt) {
  using control_tests::QtClick;
  using control_tests::QtMove;
  using control_tests::QtPress;
  using control_tests::QtRelease;
  using ws::test::WidgetOf;
  auto b = button(NSPoint(300, 300), false);
  QtClick(b.get());
  auto popup = b->customMenuWindow();
  ASSERT_TRUE(popup->isVisible());
  auto sub = popup->menuView->childWindows[0];
  EXPECT_EQ(WidgetOf(popup)->windowType(), Qt::Popup);
  EXPECT_EQ(WidgetOf(sub)->windowType(), Qt::Popup);
  EXPECT_EQ(QApplication::activePopupWidget(), WidgetOf(popup));
  CustomMenuView* menu = popup->menuView.get();
  CustomMenuView* subMenu = sub->menuView.get();

  QtMove(menu, NSPoint(60, 50));
  ws::test::Drain();
  ASSERT_TRUE(sub->isVisible()) << "the category opens its sub-menu";
  QtMove(subMenu, NSPoint(60, 10));
  ws::test::Drain();
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(sub->isVisible());
  EXPECT_TRUE(sub->isKeyWindow());
  EXPECT_EQ(subMenu->highlightedIndex, 0);
  // Back over the menu (Qt hands the event to the sub-menu, shown last).
  QtMove(menu, NSPoint(60, 10));
  ws::test::Drain();
  EXPECT_EQ(menu->highlightedIndex, 0);
  EXPECT_FALSE(sub->isVisible()) << "an ordinary item closes the sub-menu";
  EXPECT_TRUE(popup->isVisible());
  QtMove(menu, NSPoint(60, 50));
  QtMove(subMenu, NSPoint(60, 30));
  QtPress(subMenu, NSPoint(60, 30));
  QtRelease(subMenu, NSPoint(60, 30));
  ws::test::Drain();
  ASSERT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(b->buttonText(), "Y");
  EXPECT_EQ(menu->flatIndex, 3);
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(sub->isVisible());
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  // A press elsewhere in the host window closes the menu.
  ws::test::Advance(1);
  QtClick(b.get());
  ASSERT_TRUE(popup->isVisible());
  QtPress(host.content.get(), NSPoint(10, 10));
  QtRelease(host.content.get(), NSPoint(10, 10));
  ws::test::Drain();
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(b->toggleState);
  EXPECT_TRUE(host.window->isKeyWindow());
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  // A press on the menu's own button closes it and does not open it again.
  ws::test::Advance(1);
  QtClick(b.get());
  ASSERT_TRUE(popup->isVisible());
  QtClick(b.get());
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(b->toggleState);

  // Escape, typed while the menu shows, closes it.
  ws::test::Advance(1);
  QtClick(b.get());
  ASSERT_TRUE(popup->isVisible());
  QTest::keyClick(WidgetOf(popup), Qt::Key_Escape);
  ws::test::Drain();
  EXPECT_FALSE(popup->isVisible());
  EXPECT_EQ(listener->heard.size(), 1u) << "nothing chosen but Y";
}

// On a desktop the window a menu belongs to stays the active one: its late
// activation (the click that opened the menu asked for it) leaves the menu
// key and open.
TEST_F(MenuTracking, TheOwnersWindowsLateActivationLeavesTheMenuOpen) {
  QWidget* hostWidget = ws::test::WidgetOf(host.window);
  QApplication::setActiveWindow(hostWidget);
  ws::test::SetFollowsQtActivation(true);
  auto b = button(NSPoint(300, 300));
  auto popup = b->customMenuWindow();
  ASSERT_TRUE(popup->isVisible());
  ASSERT_TRUE(popup->isKeyWindow());
  QEvent activate(QEvent::WindowActivate);
  ASSERT_EQ(QApplication::activeWindow(), hostWidget);
  QApplication::sendEvent(hostWidget, &activate);
  ws::test::Drain();
  EXPECT_TRUE(popup->isVisible());
  EXPECT_TRUE(popup->isKeyWindow());
  ws::test::SetFollowsQtActivation(false);
  popup->close();
}

// The wheel turned over the window behind an open menu scrolls what lies
// under the pointer there (Qt hands it to the menu, shown last).
TEST_F(MenuTracking, TheWheelBehindAnOpenMenuReachesTheViewUnderThePointer) {
  class Scrolled : public NSView {
   public:
    using NSView::NSView;
    void scrollWheel(NSEvent* event) override { deltas.push_back(event->scrollingDeltaY()); }
    std::vector<CGFloat> deltas;
  };
  auto page = std::make_shared<Scrolled>(NSRect(0, 0, 200, 200));
  host.add(page);
  auto b = button(NSPoint(600, 300));
  ASSERT_TRUE(b->customMenuWindow()->isVisible());
  QWidget* hostWidget = ws::test::WidgetOf(host.window);
  ASSERT_TRUE(hostWidget->windowHandle());
  const QPointF at = control_tests::QtPoint(page.get(), NSPoint(100, 100));
  QWheelEvent wheel(at, hostWidget->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(hostWidget->windowHandle(), &wheel);
  ws::test::Drain();
  EXPECT_EQ(page->deltas.size(), 1u);
  b->customMenuWindow()->close();
}

TEST_F(MenuTracking, SubMenusOpenLeftNearTheFirstScreensEdgeAndNeverBelowZero) {
  auto right = button(NSPoint(900, 300));
  auto popup = right->customMenuWindow();
  ASSERT_EQ(popup->frame().origin, NSPoint(870, 220));
  moveTo(*popup, 2);
  auto sub = popup->menuView->childWindows[0];
  ASSERT_TRUE(sub->isVisible());
  EXPECT_EQ(sub->frame().origin, NSPoint(750, 180)) << "left of the menu, though a screen lies to the right";
  popup->close();
  EXPECT_FALSE(sub->isVisible());

  auto low = button(NSPoint(300, 30));
  popup = low->customMenuWindow();
  ASSERT_EQ(popup->frame().origin, NSPoint(270, 0));
  moveTo(*popup, 2);
  sub = popup->menuView->childWindows[0];
  ASSERT_TRUE(sub->isVisible());
  EXPECT_EQ(sub->frame().origin, NSPoint(390, 0));
}

TEST_F(MenuTracking, LeavingTheMenuKeepsTheChoiceHighlightedWhenAsked) {
  auto b = button(NSPoint(300, 300));
  auto popup = b->customMenuWindow();
  CustomMenuView* view = popup->menuView.get();
  view->retainSelection = true;
  view->setWithoutNotification(1);
  b->openMenuWindow();
  ASSERT_TRUE(popup->isVisible());
  moveTo(*popup, 0);
  EXPECT_EQ(view->highlightedIndex, 0);
  ws::test::MouseMoved(popup.get(), NSPoint(-40, 10));
  EXPECT_TRUE(view->viewContainsPoint);
  EXPECT_EQ(view->highlightedIndex, 1);

  // Outside without the flag: nothing highlighted, a release chooses nothing.
  view->retainSelection = false;
  moveTo(*popup, 0);
  ws::test::MouseMoved(popup.get(), NSPoint(-40, 10));
  EXPECT_FALSE(view->viewContainsPoint);
  EXPECT_TRUE(menu_tests::Drawn(view, ws::DrawOp::Kind::FillRect).size() == 1u) << "only the separator";
}

TEST_F(MenuTracking, NoRowHeightMeansNoRow) {
  auto view = std::make_shared<CustomMenuView>();
  host.add(view);
  view->addMenuItem("A");
  view->addMenuItem("B");
  view->spacing = 0;
  host.window->setAcceptsMouseMovedEvents(true);
  host.window->makeFirstResponder(view.get());
  ws::test::MouseMoved(host.window.get(), ws::test::WindowPoint(view.get(), NSPoint(50, 10)));
  EXPECT_TRUE(view->viewContainsPoint);
  EXPECT_EQ(view->highlightedIndex, -1);
  ws::test::MouseMoved(host.window.get(), ws::test::WindowPoint(view.get(), NSPoint(50, 0)));
  EXPECT_EQ(view->highlightedIndex, -1);
}

}  // namespace
