// The menu bar: the application's main menu mirrored into a QMenuBar over
// the top of one window, outside its content rectangle.
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>

#include "QtBridge.h"

namespace ws {

// Empties a QMenu or QMenuBar, its submenus made by addMenu() included
// (Menu.cpp).
void ClearQMenu(QWidget* menuOrBar);

namespace {

class MenuBar;

// Keeps the bar as wide as its window.
class ResizeFilter : public QObject {
 public:
  explicit ResizeFilter(MenuBar* bar) : bar_(bar) {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  MenuBar* bar_;
};

class MenuBar {
 public:
  void setMenu(NSMenu* menu) {
    if (menu_.get() != menu) {
      if (NSMenu* old = menu_.get()) old->removeObserver(observer_);
      menu_.reset(menu);
      observer_ = menu ? menu->addObserver([this](NSMenu*, NSMenuItem*) { scheduleRebuild(); }) : 0;
    }
    if (!menu) {
      detach();
      return;
    }
    if (!host_.get() || !host_->isVisible())
      if (NSApp && NSApp->mainWindow()) attach(NSApp->mainWindow());
    rebuild();
  }

  void windowBecameMain(NSWindow* window) {
    if (!menu_.get() || !window) return;
    if (returnHome(window)) return;
    NSWindow* host = host_.get();
    if (host == window || (host && host->isVisible())) return;
    attach(window);
    rebuild();
  }

  void windowWillShow(NSWindow* window) {
    if (!menu_.get() || !window || window->isPopUp() || !window->canBecomeMainWindow()) return;
    if (returnHome(window)) return;
    NSWindow* host = host_.get();
    if (host == window || (host && host != window && host->isVisible())) return;
    attach(window);
    rebuild();
  }

  void windowOrderedOut(NSWindow* window) {
    if (host_.get() != window) return;
    leaving(window);
    detach();
    // The main window still on screen takes it over.
    NSWindow* main = NSApp ? NSApp->mainWindow() : nullptr;
    if (main && main != window && main->isVisible()) {
      attach(main);
      rebuild();
    }
  }

  void place() {
    NSWindow* host = host_.get();
    if (!bar_ || !host || !host->widget()) return;
    bar_->setGeometry(0, 0, host->widget()->width(), barHeight());
  }

 private:
  // The bar's own window shows again, or becomes main: the bar comes back
  // from the window that carried it meanwhile.
  bool returnHome(NSWindow* window) {
    if (!window || home_.get() != window) return false;
    home_.reset();
    if (host_.get() != window) {
      attach(window);
      rebuild();
    }
    return true;
  }

  // The window the bar leaves as it goes off the screen gets it back when
  // it shows again; the first one it left is its home while it stays away.
  void leaving(NSWindow* window) {
    if (NSWindow* home = home_.get(); !home || home->isVisible()) home_.reset(window);
  }

  int barHeight() const { return bar_ ? std::max(1, bar_->sizeHint().height()) : 0; }

  void attach(NSWindow* window) {
    if (!window || !window->widget()) return;
    if (NSWindow* host = host_.get(); host && host != window) {
      // Taken over from a window going off the screen (the window that
      // takes key status as it goes becomes main before it is out).
      if (!host->isVisible()) leaving(host);
      detach();
    }
    if (!bar_) {
      bar_ = new QMenuBar();
      bar_->setNativeMenuBar(false);
      bar_->setFocusPolicy(Qt::NoFocus);
    }
    if (!filter_) filter_ = new ResizeFilter(this);
    host_.reset(window);
    bar_->setParent(window->widget());
    window->widget()->installEventFilter(filter_);
    bar_->show();
    window->setTopInset(barHeight());
    place();
  }

  void detach() {
    NSWindow* host = host_.get();
    host_.reset();
    if (!bar_) return;
    if (host && host->widget()) host->widget()->removeEventFilter(filter_);
    bar_->hide();
    bar_->setParent(nullptr);
    if (host) host->setTopInset(0);
  }

  void scheduleRebuild() {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, [this] {
      pending_ = false;
      rebuild();
    });
  }

  void rebuild() {
    // An item of the bar is running (it may run a dialog, whose event loop
    // runs whatever is posted meanwhile): the bar is rebuilt once it
    // returns. Rebuilding deletes the bar's menus and their actions, and Qt
    // is still in the menu and the action of the item when it returns.
    if (choosing_ > 0) {
      rebuildAfterChoice_ = true;
      return;
    }
    NSMenu* menu = menu_.get();
    if (!bar_ || !menu) return;
    ClearQMenu(bar_);
    for (const auto& item : menu->itemArray()) {
      if (item->isHidden() || item->isSeparatorItem()) continue;
      QString title = QString::fromStdString(item->title()).replace('&', "&&");
      QMenu* qmenu = bar_->addMenu(title);
      qmenu->setEnabled(item->isEnabled());
      WeakRef<NSMenu> submenu(item->submenu());
      auto fill = [this, submenu, qmenu] {
        BuildQMenu(
            submenu.get(), qmenu, [this](NSMenuItem* item) { choose(item); }, QMenuOptions{true, false});
      };
      fill();
      // Items are validated again each time the menu opens.
      QObject::connect(qmenu, &QMenu::aboutToShow, qmenu, fill);
    }
    if (NSWindow* host = host_.get()) {
      int height = barHeight();
      if (host->topInset() != height) host->setTopInset(height);
      place();
    }
  }

  void choose(NSMenuItem* item) {
    NSMenu* menu = item->menu();
    if (!menu || !NSApp || !menu->isItemEnabledNow(item)) return;
    auto keep = retainObject(item);
    ++choosing_;
    NSApp->sendAction(item->action(), item->target(), item);
    if (--choosing_ == 0 && rebuildAfterChoice_) {
      rebuildAfterChoice_ = false;
      // From the event loop, once Qt is out of the menu.
      scheduleRebuild();
    }
  }

  WeakRef<NSMenu> menu_;
  int observer_ = 0;
  WeakRef<NSWindow> host_;
  WeakRef<NSWindow> home_;
  QPointer<QMenuBar> bar_;
  ResizeFilter* filter_ = nullptr;
  bool pending_ = false;
  // Items of the bar running now (one inside another's dialog too), and a
  // rebuild waiting for them.
  int choosing_ = 0;
  bool rebuildAfterChoice_ = false;
};

bool ResizeFilter::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::Resize) bar_->place();
  return false;
}

// Never destroyed: its widgets may outlive static destruction order.
MenuBar& Bar() {
  static auto* bar = new MenuBar();
  return *bar;
}

}  // namespace

void MenuBarMenuChanged(NSMenu* mainMenu) { Bar().setMenu(mainMenu); }
void MenuBarWindowBecameMain(NSWindow* window) { Bar().windowBecameMain(window); }
void MenuBarWindowOrderedOut(NSWindow* window) { Bar().windowOrderedOut(window); }
void MenuBarWindowWillShow(NSWindow* window) { Bar().windowWillShow(window); }

}  // namespace ws
