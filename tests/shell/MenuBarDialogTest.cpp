// The menu bar of the running application while a dialog opened from it
// runs: File > Save As chosen from the bar's File menu by the keyboard, the
// units leaving and coming back (an audio server restart) while the file
// panel is open, then the panel cancelled.
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "ShellEnvironment.h"
#include "ui/Modal.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::menu_bar_dialog_test {
namespace {

QAction* ItemOf(QMenu* menu, const QString& title) {
  for (QAction* action : menu->actions())
    if (action->text().section('\t', 0, 0) == title) return action;
  return nullptr;
}

QMenu* MenuOf(QMenuBar* bar, const QString& title) {
  for (QAction* top : bar->actions())
    if (top->text() == title) return top->menu();
  return nullptr;
}

using MenuBarDialogTest = ShellTest;

TEST_F(MenuBarDialogTest, SaveAsFromTheBarWhileTheUnitsGoAndComeBack) {
  ASSERT_TRUE(PlugUnits({"slot1=1,slot2=5"}));
  // The bar's items reach the application delegate, as in the program.
  NSApp->setDelegate(delegate.get());
  struct NoDelegateAfter {
    ~NoDelegateAfter() { NSApp->setDelegate(nullptr); }
  } restore;
  ws::test::Drain();
  QMenuBar* bar = ws::test::WidgetOf(vc().primaryWindow)->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QPointer<QMenu> file = MenuOf(bar, "File");
  ASSERT_TRUE(file);
  file->popup(QPoint(200, 200));
  ws::test::Drain();
  QPointer<QAction> saveAs = ItemOf(file, "Save As");
  ASSERT_TRUE(saveAs);
  ASSERT_TRUE(saveAs->isEnabled());

  // The panel: the server goes away and comes back while it is open (the
  // main window shows no units, then the units again), then Escape.
  int panels = 0;
  bool wentAway = false, cameBack = false, menuKept = false;
  ws::SetModalInterceptor([&](const ws::ModalRecord& record) {
    if (record.kind != "save") return ws::ModalAnswer::Cancel();
    ++panels;
    kApp->units[0]->unplug();
    wentAway = SettleUntil([] { return audioDevices.empty() && !viewController->noHardwareView->isHidden(); });
    kApp->units[0]->plug();
    cameBack = SettleUntil([] { return !audioDevices.empty() && viewController->noHardwareView->isHidden(); }, 60000);
    menuKept = !file.isNull() && !saveAs.isNull();
    return ws::ModalAnswer::Cancel();
  });
  file->setActiveAction(saveAs);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(file, &press);
  ws::test::AnswerModalsByScript(true);
  EXPECT_EQ(panels, 1);
  EXPECT_TRUE(wentAway);
  EXPECT_TRUE(cameBack);
  EXPECT_TRUE(menuKept) << "the File menu and its item stay while the item runs";

  // Once it has returned the bar follows the menu again: the units are
  // back, their views' items are on.
  Settle(500);
  bar = ws::test::WidgetOf(vc().primaryWindow)->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QMenu* view = MenuOf(bar, "View");
  ASSERT_NE(view, nullptr);
  QAction* settings = ItemOf(view, "System Settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->isEnabled());
  EXPECT_TRUE(vc().noHardwareView->isHidden());
}

}  // namespace
}  // namespace shelltest::menu_bar_dialog_test
