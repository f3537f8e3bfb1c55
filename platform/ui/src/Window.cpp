// Windows: the model of visibility, order, level and key status, frames on
// Qt top-level widgets, and the dispatch of a window's events.
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "Desktop.h"
#include "FieldEditor.h"
#include "QtBridge.h"
#include "cf/CoreFoundation.h"
#include "ui/NSNotificationCenter.h"
#include "ui/NSViewController.h"
#include "ui/SavedFrame.h"

namespace ws {
namespace {

// Never destroyed: a window still shown when the process exits must not be
// torn down after Qt's own state is gone.
std::vector<NSWindow*>& Windows() {
  static auto* windows = new std::vector<NSWindow*>();
  return *windows;
}
std::vector<std::shared_ptr<NSWindow>>& Retained() {
  static auto* retained = new std::vector<std::shared_ptr<NSWindow>>();
  return *retained;
}
std::uint64_t g_orderStamp = 0;
NSInteger g_windowNumber = 0;
WeakRef<NSWindow> g_key;
WeakRef<NSWindow> g_main;
// A key window the desktop chose (its activation) is not asked for again.
bool g_keyFromDesktop = false;
// The window makeKeyAndOrderFront is showing.
const NSWindow* g_showingToBecomeKey = nullptr;
// The window that was key when a pop-up took key status: it gets it back
// when the pop-up closes.
WeakRef<NSWindow> g_keyBeforePopUp;

std::vector<std::pair<int, WindowObserver>>& WindowObservers() {
  static std::vector<std::pair<int, WindowObserver>> observers;
  return observers;
}
std::vector<std::pair<int, FirstResponderObserver>>& ResponderObservers() {
  static std::vector<std::pair<int, FirstResponderObserver>> observers;
  return observers;
}
int g_nextObserver = 1;

// The title bar's buttons: hiding them can make the window frameless.
class StandardWindowButton : public NSButton {
 public:
  explicit StandardWindowButton(NSWindow* window) : window_(window) {}
  void setHidden(bool hidden) override {
    NSButton::setHidden(hidden);
    if (NSWindow* w = window_.get()) w->applyToQt();
  }

 private:
  WeakRef<NSWindow> window_;
};

}  // namespace

const std::vector<NSWindow*>& AllWindows() { return Windows(); }
void RegisterWindow(NSWindow* w) { Windows().push_back(w); }
void UnregisterWindow(NSWindow* w) {
  auto& list = Windows();
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
}

void RetainVisibleWindow(NSWindow* w) {
  auto strong = retainObject(w);
  if (!strong) return;
  auto& list = Retained();
  if (std::find(list.begin(), list.end(), strong) == list.end()) list.push_back(strong);
}

void ReleaseVisibleWindow(NSWindow* w) {
  auto& list = Retained();
  auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<NSWindow>& p) { return p.get() == w; });
  if (it == list.end()) return;
  std::shared_ptr<NSWindow> last = *it;  // released after the list is consistent
  list.erase(it);
}

std::uint64_t NextOrderStamp() { return ++g_orderStamp; }

void FollowDesktopStacking() {
  // The window manager's stacking from the bottom up; the application's
  // windows it holds take their places in it among themselves (pop-ups
  // and windows it does not manage keep theirs).
  const auto stacking = desktop::Stacking();
  if (stacking.empty()) return;
  std::vector<NSWindow*> stacked;
  for (unsigned long id : stacking)
    for (NSWindow* w : AllWindows())
      if (w->isVisible() && !w->isPopUp() && w->widget() && w->widget()->windowHandle() &&
          static_cast<unsigned long>(w->widget()->internalWinId()) == id)
        stacked.push_back(w);
  std::vector<std::uint64_t> stamps;
  for (NSWindow* w : stacked) stamps.push_back(w->orderStamp());
  std::sort(stamps.begin(), stamps.end());
  for (std::size_t i = 0; i < stacked.size(); ++i) stacked[i]->desktopStackedAt(stamps[i]);
}

void WatchDesktopStacking() {
  static bool watching = false;
  if (watching || IsHeadlessPlatform() || !desktop::HasStackingWindowManager()) return;
  watching = true;
  desktop::OnStackingChanged(FollowDesktopStacking);
  // The window manager tells a window's frame once it frames it: a window
  // shown taller than the work area takes with that frame (a size recalled
  // before it showed) is fitted then.
  desktop::OnFrameExtentsChanged([](unsigned long id) {
    for (NSWindow* w : AllWindows())
      if (w->isVisible() && w->widget() && w->widget()->windowHandle() &&
          static_cast<unsigned long>(w->widget()->internalWinId()) == id) {
        w->setFrame(w->frame());
        return;
      }
  });
}

void RestackQtWindows() {
  // Headless platforms keep no stacking order of their own; while another
  // program is the active one its windows stay in front of these.
  if (!NSApp || IsHeadlessPlatform() || !MayComeForward()) return;
  WatchDesktopStacking();
  auto ordered = NSApp->orderedWindows();
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
    if ((*it)->widget() && (*it)->widget()->isVisible()) (*it)->widget()->raise();
  // A dialog that runs stays in front of the windows just raised.
  if (QWidget* modal = QApplication::activeModalWidget()) modal->raise();
}

NSWindow* FloatingOwner(const NSWindow* window) {
  if (!window || window->isPopUp() || window->level() != NSFloatingWindowLevel) return nullptr;
  auto ordinary = [window](NSWindow* w) {
    return w && w != window && w->isVisible() && w->level() == NSNormalWindowLevel && !w->isPopUp() &&
           w->canBecomeMainWindow() && w->widget() && w->widget()->windowHandle();
  };
  if (NSWindow* main = MainWindow(); ordinary(main)) return main;
  if (NSApp)
    for (NSWindow* w : NSApp->orderedWindows())
      if (ordinary(w)) return w;
  return nullptr;
}

void RaiseFloatingWindows() {
  if (!NSApp || IsHeadlessPlatform()) return;
  auto ordered = NSApp->orderedWindows();
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
    if (FloatingOwner(*it) && !(*it)->isMiniaturized() && (*it)->widget()->isVisible()) (*it)->widget()->raise();
}

void SetTransientOwner(NSWindow* window) {
  QWidget* widget = window->widget();
  NSWindow* owner = FloatingOwner(window);
  // A window manager that stacks the application's windows keeps the
  // window over all of them (see ClaimTransientOwner), not over the one
  // window that happened to be main when it showed.
  if (owner && desktop::HasStackingWindowManager()) owner = nullptr;
  QWindow* ownerHandle = owner ? owner->widget()->windowHandle() : nullptr;
  if (!ownerHandle && !widget->windowHandle()) return;
  // The window system reads its owner when the window is mapped: the
  // native window is made now to carry it.
  widget->winId();
  if (QWindow* handle = widget->windowHandle(); handle && handle->transientParent() != ownerHandle)
    handle->setTransientParent(ownerHandle);
}

void ClaimTransientOwner(NSWindow* window) {
  if (!window || !window->widget() || !window->widget()->isVisible() || !FloatingOwner(window)) return;
  // Qt names an owner of its own as it maps the window: the application's
  // group replaces it.
  if (desktop::HasStackingWindowManager()) desktop::MakeTransientForApplication(window->widget());
}

void RequestDesktopActivation(NSWindow* window) {
  QWidget* widget = window ? window->widget() : nullptr;
  if (!widget || !widget->isVisible() || IsHeadlessPlatform()) return;
  widget->raise();
  widget->activateWindow();
}

void MakeKeyFromDesktop(NSWindow* window) {
  g_keyFromDesktop = true;
  window->makeKeyWindow();
  g_keyFromDesktop = false;
}

NSWindow* WindowWithQtFocus() {
  QWindow* focus = QGuiApplication::focusWindow();
  if (!focus) return nullptr;
  for (NSWindow* w : AllWindows())
    if (w->widget() && w->widget()->windowHandle() == focus) return w;
  return nullptr;
}

NSWindow* KeyWindow() { return g_key.get(); }
void SetKeyWindow(NSWindow* w) { g_key.reset(w); }
NSWindow* MainWindow() { return g_main.get(); }
void SetMainWindow(NSWindow* w) { g_main.reset(w); }

int AddWindowObserver(WindowObserver observer) {
  int token = g_nextObserver++;
  WindowObservers().emplace_back(token, std::move(observer));
  return token;
}
void RemoveWindowObserver(int token) {
  auto& list = WindowObservers();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.first == token; }), list.end());
}
int AddFirstResponderObserver(FirstResponderObserver observer) {
  int token = g_nextObserver++;
  ResponderObservers().emplace_back(token, std::move(observer));
  return token;
}
void RemoveFirstResponderObserver(int token) {
  auto& list = ResponderObservers();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.first == token; }), list.end());
}

bool WriteWindowImage(NSWindow* window, const std::string& pngPath) {
  if (!window || !window->widget()) return false;
  RunLayoutPass();
  QImage image = window->widget()->grab().toImage();
  return !image.isNull() && image.save(QString::fromStdString(pngPath), "PNG");
}

// ---------------------------------------------------------------------------

WindowWidget::WindowWidget(NSWindow* window) : InputWidget(nullptr), window_(window) {
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
}

int WindowWidget::contentTop() const {
  return window_ ? static_cast<int>(std::lround(window_->contentTopInWidget())) : 0;
}

bool WindowWidget::event(QEvent* e) {
  // Its own deletion, once Qt is out of its other events.
  if (e->type() == QEvent::DeferredDelete) return QWidget::event(e);
  ++dispatching_;
  struct Dispatched {
    int& depth;
    ~Dispatched() { --depth; }
  } dispatched{dispatching_};
  switch (e->type()) {
    case QEvent::KeyPress:
      // Tab and Backtab are keys like any other here, not Qt focus moves.
      keyPressEvent(static_cast<QKeyEvent*>(e));
      return true;
    case QEvent::ShortcutOverride:
      return QWidget::event(e);
    case QEvent::UpdateRequest:
      // Pending layout runs before the window paints.
      RunLayoutPass();
      break;
    case QEvent::WindowActivate:
      // A key pop-up keeps its key status: the desktop still sees the
      // window it belongs to as the active one (a late activation of that
      // window would otherwise close a menu that just opened).
      if (NSWindow* key = KeyWindow(); key && key->isPopUp() && key->isVisible()) break;
      if (window_ && FollowsQtActivation() && QApplication::activeWindow() == this && !window_->isKeyWindow() &&
          !window_->isMiniaturized()) {
        // The desktop made this window active: the window becomes key
        // without asking the desktop again. Asking back would answer every
        // late activation of one window with a request for it, and two
        // windows shown together would take the focus from each other
        // forever (the window manager busy, the application with it).
        // A window the application has minimised is on its way off the
        // screen: the window manager hands it the keyboard as the windows
        // minimised before it leave (a hide minimises them one by one),
        // and that makes it no more key than it was.
        MakeKeyFromDesktop(window_);
      }
      // The desktop raised one of the application's windows: its floating
      // windows stay above it.
      if (window_ && FollowsQtActivation() && !window_->isPopUp() && !FloatingOwner(window_)) RaiseFloatingWindows();
      break;
    case QEvent::WindowStateChange:
      if (window_ && isWindow()) window_->qtMinimizedChanged(isMinimized());
      break;
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(e);
      if (window_ && window_->contentView()) {
        NSPoint p(help->pos().x(), window_->frame().size.height - (help->pos().y() - contentTop()));
        NSView* hit = window_->contentView()->hitTest(p);
        while (hit && hit->toolTip().empty()) hit = hit->superview();
        if (hit)
          QToolTip::showText(help->globalPos(), QString::fromStdString(hit->toolTip()), this);
        else
          QToolTip::hideText();
      }
      return true;
    }
    default:
      break;
  }
  return QWidget::event(e);
}

void WindowWidget::paintEvent(QPaintEvent*) {
  if (!window_) return;
  NSColor background = window_->backgroundColor();
  if (background.alphaComponent() <= 0 && !window_->isOpaque()) return;
  QPainter painter(this);
  painter.fillRect(rect(), ToQColor(background));
}

void WindowWidget::keyPressEvent(QKeyEvent* e) { DeliverKey(e, keyTarget()); }
void WindowWidget::keyReleaseEvent(QKeyEvent* e) { DeliverKey(e, keyTarget()); }

NSWindow* WindowWidget::keyTarget() const {
  // Qt hands the keys to the pop-up shown last; they belong to the pop-up
  // that is key (a menu whose sub-menu shows beside it).
  if (window_ && window_->isPopUp())
    if (NSWindow* key = KeyWindow(); key && key->isVisible() && key->isPopUp()) return key;
  return window_;
}

namespace {

// The front-most window of the application that shows at a point of the
// screen (Qt's global pixels) and takes the pointer.
NSWindow* WindowAtGlobalPoint(const QPoint& global) {
  if (!NSApp) return nullptr;
  for (NSWindow* w : NSApp->orderedWindows()) {
    WindowWidget* widget = w->widget();
    if (!widget || !widget->isVisible() || w->isMiniaturized() || w->ignoresMouseEvents()) continue;
    if (widget->geometry().contains(global)) return w;
  }
  return nullptr;
}

// A press outside every pop-up window: the key pop-up loses key status to
// the window pressed (or to none), as a menu expects before it closes, and
// any pop-up window still showing closes.
void DismissPopUps(NSWindow* pressed) {
  if (NSWindow* key = KeyWindow(); key && key->isPopUp()) {
    auto keep = retainObject(key);
    if (pressed && !pressed->isPopUp() && pressed->canBecomeKeyWindow()) {
      pressed->makeKeyWindow();
    } else {
      SetKeyWindow(nullptr);
      key->resignKeyWindow();
    }
  }
  std::vector<std::shared_ptr<NSWindow>> open;
  for (NSWindow* w : AllWindows())
    if (w->isVisible() && w->isPopUp())
      if (auto strong = retainObject(w)) open.push_back(strong);
  for (const auto& w : open)
    if (w->isVisible()) w->close();
}

// A Qt event of one window delivered to another at the same screen point.
void DeliverMouseTo(QMouseEvent* e, NSWindow* target) {
  QWidget* widget = target->widget();
  const QPointF local = widget->mapFromGlobal(e->globalPosition());
  QMouseEvent moved(e->type(), local, local, e->globalPosition(), e->button(), e->buttons(), e->modifiers(),
                    e->pointingDevice());
  moved.setTimestamp(e->timestamp());
  DeliverMouse(&moved, widget, target);
  e->accept();
}

}  // namespace

bool WindowWidget::routePopUpMouse(QMouseEvent* e) {
  if (!window_ || !window_->isPopUp()) return false;
  auto keep = retainObject(window_);
  NSWindow* target = WindowAtGlobalPoint(e->globalPosition().toPoint());
  if (target == window_) return false;
  auto keepTarget = retainObject(target);
  const bool press = e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick;
  if (press && (!target || !target->isPopUp())) {
    DismissPopUps(target);
    // The press acts where it landed, as it would with no pop-up open.
    if (target && target->isVisible()) DeliverMouseTo(e, target);
    e->accept();
    return true;
  }
  if (!target) return false;
  DeliverMouseTo(e, target);
  return true;
}

void WindowWidget::mousePressEvent(QMouseEvent* e) {
  if (!routePopUpMouse(e)) InputWidget::mousePressEvent(e);
}
void WindowWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (!routePopUpMouse(e)) InputWidget::mouseReleaseEvent(e);
}
void WindowWidget::mouseMoveEvent(QMouseEvent* e) {
  if (!routePopUpMouse(e)) InputWidget::mouseMoveEvent(e);
}
void WindowWidget::mouseDoubleClickEvent(QMouseEvent* e) {
  if (!routePopUpMouse(e)) InputWidget::mouseDoubleClickEvent(e);
}

void WindowWidget::wheelEvent(QWheelEvent* e) {
  // Qt turns the wheel to the pop-up shown last; it scrolls what lies under
  // the pointer (scrolling the page behind a menu closes the menu).
  if (window_ && window_->isPopUp()) {
    NSWindow* target = WindowAtGlobalPoint(e->globalPosition().toPoint());
    if (target && target != window_) {
      auto keep = retainObject(target);
      QWidget* widget = target->widget();
      const QPointF local = widget->mapFromGlobal(e->globalPosition());
      QWheelEvent moved(local, e->globalPosition(), e->pixelDelta(), e->angleDelta(), e->buttons(), e->modifiers(),
                        e->phase(), e->inverted(), Qt::MouseEventNotSynthesized, e->pointingDevice());
      DeliverWheel(&moved, widget, target);
      e->accept();
      return;
    }
  }
  InputWidget::wheelEvent(e);
}

void WindowWidget::leaveEvent(QEvent*) {
  if (window_) UpdateTrackingAreas(window_, nullptr, nullptr);
}

void WindowWidget::moveEvent(QMoveEvent*) {
  if (window_ && isWindow()) window_->qtGeometryChanged(FromQtGlobal(QRect(geometry().adjusted(0, contentTop(), 0, 0))));
}

void WindowWidget::resizeEvent(QResizeEvent*) {
  if (window_ && isWindow()) window_->qtGeometryChanged(FromQtGlobal(QRect(geometry().adjusted(0, contentTop(), 0, 0))));
}

void WindowWidget::closeEvent(QCloseEvent* e) {
  // The window manager's close button: the window decides (it hides itself
  // when it closes); Qt never closes it on its own.
  e->ignore();
  if (!window_) return;
  if (window_->isPopUp()) {
    // Qt closes pop-ups on its own (the application lost the desktop's
    // focus): the window closes as its owner would close it.
    auto keep = retainObject(window_);
    if (window_->isVisible()) window_->close();
    return;
  }
  window_->qtCloseRequested();
}

}  // namespace ws

// ---------------------------------------------------------------------------

NSWindow::NSWindow() {
  initWindow(NSRect(0, 0, 480, 270),
             NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                 NSWindowStyleMaskResizable);
}

NSWindow::NSWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType, bool) {
  initWindow(contentRect, style);
}

void NSWindow::initWindow(const NSRect& contentRect, NSWindowStyleMask style) {
  ws::EnsureQtApplication();
  frame_ = contentRect;
  styleMask_ = style;
  windowNumber_ = ++ws::g_windowNumber;
  widget_ = new ws::WindowWidget(this);
  for (int i = 0; i < 3; ++i) standardButtons_[i] = std::make_shared<ws::StandardWindowButton>(this);
  setContentView(std::make_shared<NSView>(NSRect(NSZeroPoint, contentRect.size)));
  ws::RegisterWindow(this);
  registerAction("performClose:", [this](NSObject* sender) { performClose(sender); });
  registerAction("performMiniaturize:", [this](NSObject* sender) { miniaturize(sender); });
  registerAction("performZoom:", [this](NSObject* sender) { zoom(sender); });
  registerAction("makeKeyAndOrderFront:", [this](NSObject* sender) { makeKeyAndOrderFront(sender); });
  registerAction("orderFront:", [this](NSObject* sender) { orderFront(sender); });
  registerAction("orderOut:", [this](NSObject* sender) { orderOut(sender); });
  registerAction("selectNextKeyView:", [this](NSObject* sender) { selectNextKeyView(sender); });
  registerAction("selectPreviousKeyView:", [this](NSObject* sender) { selectPreviousKeyView(sender); });
  applyToQt();
}

NSWindow::~NSWindow() {
  ws::UnregisterWindow(this);
  if (ws::g_key.get() == this) ws::g_key.reset();
  if (ws::g_main.get() == this) ws::g_main.reset();
  if (contentView_) {
    contentView_->setWindowRecursive(nullptr);
    if (auto* w = contentView_->widget()) {
      w->hide();
      w->setParent(nullptr);
    }
  }
  for (auto& child : children_) child->parent_.reset();
  if (widget_) {
    widget_->detachWindow();
    widget_->hide();
    // Let go from inside one of its widget's events (the pointer leaving
    // it, say): Qt is still in the widget, which goes once Qt is out.
    if (widget_->dispatching())
      widget_->deleteLater();
    else
      delete widget_;
    widget_ = nullptr;
  }
}

// --- Content and frame ---

void NSWindow::setContentView(const std::shared_ptr<NSView>& view) {
  if (view == contentView_) return;
  if (contentView_) {
    auto old = contentView_;
    old->setWindowRecursive(nullptr);
    if (auto* w = old->widget()) {
      w->hide();
      w->setParent(nullptr);
    }
    contentView_.reset();
  }
  if (!view) return;
  if (view->superview()) view->removeFromSuperview();
  contentView_ = view;
  if (auto* w = view->widget()) w->setParent(widget_);
  view->setWindowRecursive(this);
  view->setFrame(NSRect(NSZeroPoint, frame_.size));
  view->updateWidgetGeometry();
  if (auto* w = view->widget()) w->setVisible(!view->isHidden());
  view->setNeedsDisplay(true);
}

void NSWindow::setContentViewController(const std::shared_ptr<NSViewController>& controller) {
  contentViewController_ = controller;
  if (controller) setContentView(controller->viewShared());
}

namespace {
// A window shown with the window manager's frame: the whole of it (title
// bar and borders, what the layer shows above the content, the content)
// stays inside the screen's work area, as a titled window's frame does.
// The height gives way first (the work area comes before the window's
// minimum size, which may be the whole screen's height), then the window
// moves up or down; its left and right are left as they are.
NSRect WithinWorkArea(const NSRect& frame, const NSWindow& window, const QMargins& decoration, CGFloat contentTop) {
  auto s = window.screen();
  if (!s || decoration.isNull()) return frame;
  const NSRect v = s->visibleFrame();
  NSRect r = frame;
  const CGFloat above = decoration.top() + contentTop, below = decoration.bottom();
  const CGFloat room = v.size.height - above - below;
  if (r.size.height > room) {
    const CGFloat top = r.maxY();
    r.size.height = std::max(room, 1.0);
    r.origin.y = top - r.size.height;
  }
  if (r.maxY() + above > v.maxY()) r.origin.y = v.maxY() - above - r.size.height;
  if (r.origin.y - below < v.origin.y) r.origin.y = v.origin.y + below;
  return r;
}
}  // namespace

void NSWindow::setFrame(const NSRect& requested, bool, bool) {
  NSRect frame = requested;
  if (visible_ && widget_ && widget_->windowHandle() && !popUp_ && !isFrameless() && !ws::IsHeadlessPlatform())
    frame = WithinWorkArea(requested, *this, widget_->windowHandle()->frameMargins(), contentTopInWidget());
  NSRect old = frame_;
  frame_ = frame;
  applyToQt();
  if (frame.size != old.size) {
    if (contentView_) contentView_->setFrameSize(frame.size);
    if (auto* d = delegate()) d->windowDidResize(this);
    postEvent(ws::WindowEvent::DidResize);
  }
  if (frame.origin != old.origin) {
    double dx = frame.origin.x - old.origin.x, dy = frame.origin.y - old.origin.y;
    for (auto& child : children_) child->setFrameOrigin(NSPoint(child->frame_.origin.x + dx, child->frame_.origin.y + dy));
    if (auto* d = delegate()) d->windowDidMove(this);
    postEvent(ws::WindowEvent::DidMove);
  }
}

void NSWindow::setFrameOrigin(NSPoint origin) { setFrame(NSRect(origin, frame_.size)); }

void NSWindow::setFrameTopLeftPoint(NSPoint p) { setFrame(NSRect(p.x, p.y - frame_.size.height, frame_.size.width, frame_.size.height)); }

void NSWindow::setContentSize(NSSize size) {
  // The top edge stays where it is.
  setFrame(NSRect(frame_.origin.x, frame_.origin.y + frame_.size.height - size.height, size.width, size.height));
}

void NSWindow::setMinSize(NSSize size) {
  minSize_ = size;
  applyToQt();
}

void NSWindow::setMaxSize(NSSize size) {
  maxSize_ = size;
  applyToQt();
}

std::shared_ptr<NSScreen> NSWindow::screen() const {
  auto screens = NSScreen::screens();
  NSPoint centre(frame_.midX(), frame_.midY());
  for (auto& s : screens)
    if (s->frame().contains(centre)) return s;
  return screens.empty() ? nullptr : screens.front();
}

void NSWindow::center() {
  auto s = screen();
  if (!s) return;
  NSRect v = s->visibleFrame();
  double x = std::floor(v.midX() - frame_.size.width / 2);
  // A little above the middle, as the platform centres windows.
  double y = std::floor(v.origin.y + (v.size.height - frame_.size.height) * 2 / 3);
  setFrameOrigin(NSPoint(x, y));
}

NSPoint NSWindow::mouseLocationOutsideOfEventStream() const {
  return convertPointFromScreen(NSEvent::mouseLocation());
}

// --- Look ---

namespace {
// The application's name for the window manager: the main bundle's display
// name, else its name, else Qt's application name.
std::string ApplicationNameForWindowTitles() {
  if (CFBundleRef bundle = CFBundleGetMainBundle()) {
    for (CFStringRef key : {CFSTR("CFBundleDisplayName"), kCFBundleNameKey}) {
      CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, key);
      if (value && CFGetTypeID(value) == CFStringGetTypeID()) {
        std::string name = cf::ToStdString(static_cast<CFStringRef>(value));
        if (!name.empty()) return name;
      }
    }
  }
  return QCoreApplication::applicationName().toStdString();
}

// The title the window manager gets (and a taskbar shows): the window's own
// title while it is shown and not empty, else the application's name (a
// title set for the taskbar comes first).
QString WindowSystemTitle(const NSWindow& window) {
  if (!window.miniwindowTitle().empty()) return QString::fromStdString(window.miniwindowTitle());
  if (window.titleVisibility() == NSWindowTitleVisible && !window.title().empty())
    return QString::fromStdString(window.title());
  return QString::fromStdString(ApplicationNameForWindowTitles());
}
}  // namespace

void ws::NameApplicationForWindowSystem() {
  static bool named = false;
  if (named) return;
  named = true;
  std::string name = ApplicationNameForWindowTitles();
  if (!name.empty()) QCoreApplication::setApplicationName(QString::fromStdString(name));
}

void NSWindow::setTitle(const std::string& title) {
  title_ = title;
  if (widget_) widget_->setWindowTitle(WindowSystemTitle(*this));
}


void NSWindow::setMiniwindowTitle(const std::string& title) {
  miniwindowTitle_ = title;
  if (widget_) widget_->setWindowTitle(WindowSystemTitle(*this));
}

void NSWindow::setStyleMask(NSWindowStyleMask mask) {
  styleMask_ = mask;
  applyToQt();
}

void NSWindow::setTitleVisibility(NSWindowTitleVisibility v) {
  titleVisibility_ = v;
  applyToQt();
}

NSButton* NSWindow::standardWindowButton(NSWindowButton which) const {
  if (which > NSWindowZoomButton) return nullptr;
  return standardButtons_[which].get();
}

void NSWindow::setBackgroundColor(const NSColor& color) {
  backgroundColor_ = color;
  applyToQt();
  if (widget_) widget_->update();
}

void NSWindow::setOpaque(bool opaque) {
  opaque_ = opaque;
  applyToQt();
}

void NSWindow::setAlphaValue(CGFloat alpha) {
  alpha_ = alpha;
  if (widget_) widget_->setWindowOpacity(std::clamp(alpha, 0.0, 1.0));
}

void NSWindow::setPopUp(bool popUp) {
  popUp_ = popUp;
  // The press that closes a pop-up is delivered by the layer, not again
  // by Qt.
  if (widget_) widget_->setAttribute(Qt::WA_NoMouseReplay, popUp);
  applyToQt();
}

void NSWindow::setIgnoresMouseEvents(bool ignores) {
  ignoresMouseEvents_ = ignores;
  applyToQt();
}

bool NSWindow::isFrameless() const {
  if (!(styleMask_ & NSWindowStyleMaskTitled)) return true;
  bool buttonsHidden = true;
  for (const auto& b : standardButtons_) buttonsHidden = buttonsHidden && b->isHidden();
  return titleVisibility_ == NSWindowTitleHidden && buttonsHidden;
}

bool NSWindow::canBecomeKeyWindow() const { return (styleMask_ & NSWindowStyleMaskTitled) != 0; }

bool NSWindow::canBecomeMainWindow() const { return (styleMask_ & NSWindowStyleMaskTitled) != 0; }

void NSWindow::updateQtFlags() {
  Qt::WindowFlags flags = Qt::Window;
  if (isFrameless()) {
    flags |= Qt::FramelessWindowHint;
  } else {
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (styleMask_ & NSWindowStyleMaskClosable) flags |= Qt::WindowCloseButtonHint;
    if (styleMask_ & NSWindowStyleMaskMiniaturizable) flags |= Qt::WindowMinimizeButtonHint;
    if (styleMask_ & NSWindowStyleMaskResizable) flags |= Qt::WindowMaximizeButtonHint;
  }
  // A floating window with a window of its application to float over
  // stays above that one only (see FloatingOwner); any other window above
  // the normal level stays above every window on the desktop.
  if (level_ > NSNormalWindowLevel && !ws::FloatingOwner(this)) flags |= Qt::WindowStaysOnTopHint;
  if (level_ >= NSFloatingWindowLevel) flags = (flags & ~Qt::Window) | Qt::Tool;
  if (ignoresMouseEvents_) flags |= Qt::WindowTransparentForInput;
  if (!canBecomeKeyWindow()) flags |= Qt::WindowDoesNotAcceptFocus;
  if (popUp_) {
    flags = Qt::Popup | Qt::FramelessWindowHint;
    if (ignoresMouseEvents_) flags |= Qt::WindowTransparentForInput;
  }
  bool translucent = !opaque_ || backgroundColor_.alphaComponent() < 1.0;
  const Qt::WindowFlags current = widget_->windowFlags();
  if (current == flags && widget_->testAttribute(Qt::WA_TranslucentBackground) == translucent) return;
  QWindow* handle = widget_->windowHandle();
  if (handle && widget_->isVisible() && widget_->testAttribute(Qt::WA_TranslucentBackground) == translucent &&
      (current & Qt::WindowType_Mask) == (flags & Qt::WindowType_Mask)) {
    // The same kind of window: the hints change on the window shown. Qt's
    // own way hides the window and shows it anew, which hands it to the
    // window manager again: placed anew, and without the keyboard.
    widget_->overrideWindowFlags(flags);
    handle->setFlags(flags);
    return;
  }
  {
    bool wasVisible = widget_->isVisible();
    widget_->setAttribute(Qt::WA_TranslucentBackground, translucent);
    widget_->setWindowFlags(flags);
    if (wasVisible) {
      widget_->show();
      ws::ClaimTransientOwner(this);
      // Shown anew as another kind of window: the key window keeps the
      // keyboard.
      if (isKeyWindow() && !popUp_ && ws::MayComeForward()) ws::RequestDesktopActivation(this);
    }
  }
}

void NSWindow::applyToQt() {
  if (!widget_) return;
  applyingToQt_ = true;
  updateQtFlags();
  // Negative when the title bar strip left out is taller than what sits
  // above the content: the widget then starts below the frame's top.
  int inset = static_cast<int>(std::lround(contentTopInWidget()));
  QRect g = ws::ToQtGlobal(frame_);
  g.setTop(g.top() - inset);
  int minW = static_cast<int>(std::lround(std::max(0.0, minSize_.width)));
  int minH = std::max(0, static_cast<int>(std::lround(std::max(0.0, minSize_.height))) + inset);
  int maxW = static_cast<int>(std::min(16777215.0, std::max(0.0, maxSize_.width)));
  int maxH = std::max(0, static_cast<int>(std::min(16777215.0 - inset, std::max(0.0, maxSize_.height))) + inset);
  if (!(styleMask_ & NSWindowStyleMaskResizable)) {
    widget_->setFixedSize(g.size());
  } else {
    widget_->setMinimumSize(std::min(minW, g.width()), std::min(minH, g.height()));
    widget_->setMaximumSize(std::max(maxW, g.width()), std::max(maxH, g.height()));
  }
  widget_->setGeometry(g);
  widget_->setWindowTitle(WindowSystemTitle(*this));
  if (contentView_) contentView_->updateWidgetGeometry();
  applyingToQt_ = false;
}

void NSWindow::setTopInset(CGFloat inset) {
  topInset_ = std::max(0.0, inset);
  applyToQt();
}

void NSWindow::setTitlebarStripHeight(CGFloat height) {
  titlebarStrip_ = std::isfinite(height) ? std::max(0.0, height) : 0.0;
  applyToQt();
}

CGFloat NSWindow::contentTopInWidget() const {
  CGFloat strip = 0;
  if ((styleMask_ & NSWindowStyleMaskFullSizeContentView) && !popUp_ && !isFrameless())
    strip = std::min(titlebarStrip_, std::max(0.0, frame_.size.height));
  return topInset_ - strip;
}

void NSWindow::qtGeometryChanged(NSRect content) {
  if (applyingToQt_) return;
  if (awaitingPlacement_ && widget_ && widget_->windowHandle()) {
    // A window manager may place a window just shown with its frame where
    // the content was asked to be, title bar and all: the content lands
    // lower by the title bar's height (and right by the border) at every
    // start. Such a first placement is put back where it was asked for.
    QMargins margins = widget_->windowHandle()->frameMargins();
    if (!margins.isNull()) {
      awaitingPlacement_ = false;
      if (content.size == frame_.size && content.origin.x == frame_.origin.x + margins.left() &&
          content.origin.y == frame_.origin.y - margins.top()) {
        // Asked again once Qt has taken the new place in: the frame's
        // size is known by then, and the content goes where it was.
        QTimer::singleShot(0, widget_, [keep = ws::WeakRef<NSWindow>(this)] {
          if (auto w = keep.lock(); w && w->isVisible()) w->applyToQt();
        });
        return;
      }
    }
  }
  if (content == frame_) return;
  NSRect old = frame_;
  frame_ = content;
  if (content.size != old.size) {
    if (contentView_) contentView_->setFrameSize(content.size);
    if (auto* d = delegate()) d->windowDidResize(this);
    postEvent(ws::WindowEvent::DidResize);
  }
  if (content.origin != old.origin) {
    if (auto* d = delegate()) d->windowDidMove(this);
    postEvent(ws::WindowEvent::DidMove);
  }
}

void NSWindow::qtCloseRequested() {
  if (styleMask_ & NSWindowStyleMaskClosable) performClose(nullptr);
}

// --- Order, level, key ---

void NSWindow::setLevel(NSWindowLevel level) {
  level_ = level;
  applyToQt();
  ws::RestackQtWindows();
}

void NSWindow::orderFront(NSObject*) {
  auto keep = retainObject(this);
  bool wasVisible = visible_;
  visible_ = true;
  orderStamp_ = ws::NextOrderStamp();
  ws::RetainVisibleWindow(this);
  if (!wasVisible) {
    ws::NameApplicationForWindowSystem();
    // The menu bar it will carry is in place before the window shows: the
    // window manager gets the whole window's size at once.
    ws::MenuBarWindowWillShow(this);
    applyToQt();
    // A window shown to become key may take the keyboard where the
    // application may come forward; any other shows without it (and a
    // window manager keeps it out of the way of the active program's).
    widget_->setAttribute(Qt::WA_ShowWithoutActivating,
                          !(ws::g_showingToBecomeKey == this && canBecomeKeyWindow() && !popUp_ && ws::MayComeForward()));
    awaitingPlacement_ = !popUp_ && !isFrameless();
    ws::WatchDesktopStacking();
    ws::SetTransientOwner(this);
    widget_->show();
    ws::ClaimTransientOwner(this);
    widget_->setAttribute(Qt::WA_ShowWithoutActivating, false);
    // A window mapped comes on top of the others: while another program is
    // the active one it goes behind them (it comes forward when the user
    // activates the application).
    if (!popUp_ && !ws::IsHeadlessPlatform() && !ws::MayComeForward()) widget_->lower();
    if (contentView_) contentView_->setNeedsDisplay(true);
    ws::NoteViewsOnScreen(contentView_.get(), true);
  }
  for (auto& child : children_)
    if (child->isVisible()) child->orderFront(nullptr);
  ws::RestackQtWindows();
}

void NSWindow::orderFrontRegardless() { orderFront(nullptr); }

NSInteger NSWindow::windowNumberAtPoint(NSPoint point) {
  if (!NSApp || !QGuiApplication::instance()) return 0;
  if (QGuiApplication::platformName() == "xcb") {
    // The X server's answer: its stacking, not ours.
    const QPoint global(static_cast<int>(std::lround(point.x)),
                        static_cast<int>(std::lround(ws::PrimaryScreenHeight() - point.y)));
    QWindow* top = QGuiApplication::topLevelAt(global);
    if (!top) return 0;
    for (NSWindow* w : ws::AllWindows())
      if (w->isVisible() && w->widget() && w->widget()->windowHandle() == top) return w->windowNumber();
    return 0;
  }
  for (NSWindow* w : NSApp->orderedWindows())
    if (!w->isMiniaturized() && !w->ignoresMouseEvents() && w->frame().contains(point)) return w->windowNumber();
  return 0;
}

void NSWindow::orderBack(NSObject*) {
  orderFront(nullptr);
  // Behind every other window of its level.
  std::uint64_t lowest = orderStamp_;
  for (NSWindow* w : ws::AllWindows())
    if (w->visible_ && w->level_ == level_) lowest = std::min(lowest, w->orderStamp_);
  orderStamp_ = lowest > 0 ? lowest - 1 : 0;
  ws::RestackQtWindows();
}

void NSWindow::orderWindow(NSWindowOrderingMode place, NSInteger) {
  if (place == NSWindowOut)
    orderOut(nullptr);
  else if (place == NSWindowBelow)
    orderBack(nullptr);
  else
    orderFront(nullptr);
}

namespace {
// The window that takes key status from the key window as it leaves the
// screen.
NSWindow* NextKeyWindow(const NSWindow* leaving) {
  auto takes = [leaving](NSWindow* w) {
    return w && w != leaving && w->isVisible() && !w->isMiniaturized() && w->canBecomeKeyWindow();
  };
  // A pop-up gives the keyboard back to the menu it opened from while that
  // shows, else to the window that had it before the pop-ups (a menu
  // opened from the main window leaves it to that window, not to a
  // floating panel in front of it).
  if (leaving->isPopUp() && NSApp) {
    for (NSWindow* w : NSApp->orderedWindows())
      if (takes(w) && w->isPopUp()) return w;
    if (NSWindow* before = ws::g_keyBeforePopUp.get(); takes(before)) return before;
  }
  // Else the main window takes over, or the window in front that can
  // become main; a panel only when no such window is left.
  if (NSWindow* main = ws::MainWindow(); takes(main) && !main->isPopUp()) return main;
  if (!NSApp) return nullptr;
  const auto ordered = NSApp->orderedWindows();
  for (NSWindow* w : ordered)
    if (takes(w) && !w->isPopUp() && w->canBecomeMainWindow()) return w;
  for (NSWindow* w : ordered)
    if (takes(w)) return w;
  return nullptr;
}
}  // namespace

void NSWindow::orderOut(NSObject*) {
  auto keep = retainObject(this);
  if (!visible_) return;
  visible_ = false;
  if (widget_) widget_->hide();
  ws::NoteViewsOnScreen(contentView_.get(), false);
  for (auto& child : children_)
    if (child->isVisible()) child->orderOut(nullptr);
  if (isKeyWindow()) {
    ws::SetKeyWindow(nullptr);
    resignKeyWindow();
    if (NSWindow* next = NextKeyWindow(this)) next->makeKeyWindow();
  }
  if (isMainWindow()) {
    ws::SetMainWindow(nullptr);
    resignMainWindow();
  }
  ws::MenuBarWindowOrderedOut(this);
  ws::ReleaseVisibleWindow(this);
}

void NSWindow::makeKeyWindow() {
  if (!canBecomeKeyWindow() || isKeyWindow()) return;
  auto keep = retainObject(this);
  NSWindow* previous = ws::KeyWindow();
  if (!popUp_)
    ws::g_keyBeforePopUp.reset();
  else if (previous && !previous->isPopUp())
    ws::g_keyBeforePopUp.reset(previous);
  // Its delegate may let it go when it hears it resigned.
  auto keepPrevious = retainObject(previous);
  ws::SetKeyWindow(this);
  if (previous) previous->resignKeyWindow();
  becomeKeyWindow();
  if (canBecomeMainWindow()) makeMainWindow();
  // A pop-up takes the keyboard by itself; asking the desktop to activate it
  // would take the focus from the window it belongs to.
  if (widget_ && widget_->isVisible() && !popUp_ && !ws::g_keyFromDesktop && ws::MayComeForward())
    ws::RequestDesktopActivation(this);
}

void NSWindow::makeMainWindow() {
  if (!canBecomeMainWindow() || isMainWindow()) return;
  auto keep = retainObject(this);
  NSWindow* previous = ws::MainWindow();
  auto keepPrevious = retainObject(previous);
  ws::SetMainWindow(this);
  if (previous) previous->resignMainWindow();
  becomeMainWindow();
  ws::MenuBarWindowBecameMain(this);
}

void NSWindow::makeKeyAndOrderFront(NSObject* sender) {
  // A minimised window comes back, where the application may come forward
  // (while another program is active it stays out of that one's way).
  const bool restore = miniaturized_ && (!ws::FollowsQtActivation() || ws::MayComeForward());
  const bool wasKey = isKeyWindow();
  if (restore) deminiaturize(sender);
  ws::g_showingToBecomeKey = this;
  orderFront(sender);
  ws::g_showingToBecomeKey = nullptr;
  makeKeyWindow();
  // A key window restored asks for the keyboard again: it lost it when it
  // was minimised.
  if (restore && wasKey && widget_ && widget_->isVisible() && !popUp_ && ws::MayComeForward())
    ws::RequestDesktopActivation(this);
}

bool NSWindow::isKeyWindow() const { return ws::KeyWindow() == this; }
bool NSWindow::isMainWindow() const { return ws::MainWindow() == this; }

void NSWindow::becomeKeyWindow() {
  if (!firstResponder_.get() && initialFirstResponder_.get()) makeFirstResponder(initialFirstResponder_.get());
  if (auto* d = delegate()) d->windowDidBecomeKey(this);
  postEvent(ws::WindowEvent::DidBecomeKey);
}

void NSWindow::resignKeyWindow() {
  if (auto* d = delegate()) d->windowDidResignKey(this);
  postEvent(ws::WindowEvent::DidResignKey);
}

void NSWindow::becomeMainWindow() {
  if (auto* d = delegate()) d->windowDidBecomeMain(this);
  postEvent(ws::WindowEvent::DidBecomeMain);
}

void NSWindow::resignMainWindow() {
  if (auto* d = delegate()) d->windowDidResignMain(this);
  postEvent(ws::WindowEvent::DidResignMain);
}

void NSWindow::performClose(NSObject*) {
  auto keep = retainObject(this);
  if (auto* d = delegate())
    if (!d->windowShouldClose(this)) return;
  close();
}

void NSWindow::close() {
  auto keep = retainObject(this);
  if (auto* d = delegate()) d->windowWillClose(this);
  postEvent(ws::WindowEvent::WillClose);
  orderOut(nullptr);
}

void NSWindow::miniaturize(NSObject*) {
  if (miniaturized_) return;
  miniaturized_ = true;
  if (widget_ && widget_->isVisible()) widget_->showMinimized();
  if (auto* d = delegate()) d->windowDidMiniaturize(this);
  postEvent(ws::WindowEvent::DidMiniaturize);
}

void NSWindow::qtMinimizedChanged(bool minimized) {
  // Minimised or restored by the window manager (its title bar's button, a
  // task bar): the window follows as if it had done so itself.
  if (minimized == miniaturized_ || !visible_) return;
  miniaturized_ = minimized;
  if (minimized) {
    if (auto* d = delegate()) d->windowDidMiniaturize(this);
    postEvent(ws::WindowEvent::DidMiniaturize);
  } else {
    if (auto* d = delegate()) d->windowDidDeminiaturize(this);
    postEvent(ws::WindowEvent::DidDeminiaturize);
  }
}

void NSWindow::deminiaturize(NSObject*) {
  if (!miniaturized_) return;
  miniaturized_ = false;
  if (widget_ && visible_) {
    widget_->showNormal();
    // Qt restores only what it takes for minimised; the window manager
    // may still show the window iconic (Qt's state fell behind the
    // desktop's): mapped anew, it comes back either way.
    if (ws::desktop::IsIconic(widget_)) ws::desktop::MapAnew(widget_);
  } else if (widget_) {
    // Ordered out while minimised: ordered front again, it shows as it is
    // now, not minimised (Qt would map it minimised).
    widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
  }
  if (auto* d = delegate()) d->windowDidDeminiaturize(this);
  postEvent(ws::WindowEvent::DidDeminiaturize);
}

void NSWindow::zoom(NSObject*) {
  if (zoomed_) {
    zoomed_ = false;
    setFrame(unzoomedFrame_);
    return;
  }
  auto s = screen();
  if (!s) return;
  unzoomedFrame_ = frame_;
  zoomed_ = true;
  // The whole window fits the screen's work area: the window manager's
  // frame (title bar and borders) and what the layer shows above the
  // content (a menu bar) as well as the content.
  QMargins decoration;
  if (widget_ && widget_->windowHandle() && !popUp_ && !isFrameless()) decoration = widget_->windowHandle()->frameMargins();
  const NSRect v = s->visibleFrame();
  const CGFloat top = v.maxY() - decoration.top() - contentTopInWidget();
  const CGFloat bottom = v.origin.y + decoration.bottom();
  const CGFloat left = v.origin.x + decoration.left();
  NSSize size(std::min(v.size.width - decoration.left() - decoration.right(), maxSize_.width),
              std::min(top - bottom, maxSize_.height));
  setFrame(NSRect(left, top - size.height, size.width, size.height));
}

void NSWindow::addChildWindow(const std::shared_ptr<NSWindow>& child, NSWindowOrderingMode) {
  if (!child || child.get() == this) return;
  if (NSWindow* old = child->parentWindow()) old->removeChildWindow(child.get());
  children_.push_back(child);
  child->parent_.reset(this);
  if (visible_) child->orderFront(nullptr);
}

void NSWindow::removeChildWindow(const NSWindow* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const std::shared_ptr<NSWindow>& w) { return w.get() == child; });
  if (it == children_.end()) return;
  auto keep = *it;
  children_.erase(it);
  keep->parent_.reset();
}

// --- Responders and events ---

bool NSWindow::makeFirstResponder(NSResponder* responder) {
  NSResponder* current = firstResponder();
  if (!responder) responder = this;
  if (responder == current) return true;
  auto keepCurrent = retainObject(current);
  auto keepNew = retainObject(responder);
  if (current != this && !current->resignFirstResponder()) return false;
  if (responder != this && (!responder->acceptsFirstResponder() || !responder->becomeFirstResponder())) {
    firstResponder_.reset();
    for (auto& [token, observer] : std::vector(ws::ResponderObservers())) observer(this, current, this);
    return false;
  }
  if (responder == this)
    firstResponder_.reset();
  else
    firstResponder_.reset(responder);
  for (auto& [token, observer] : std::vector(ws::ResponderObservers())) observer(this, current, responder);
  return true;
}

void NSWindow::selectNextKeyView(NSObject*) {
  auto* view = dynamic_cast<NSView*>(firstResponder());
  NSView* candidate = view ? view->nextKeyView() : initialFirstResponder();
  for (int guard = 0; candidate && guard < 1000; ++guard) {
    if (candidate->canBecomeKeyView()) {
      makeFirstResponder(candidate);
      return;
    }
    if (candidate == view) break;
    candidate = candidate->nextKeyView();
  }
}

void NSWindow::selectPreviousKeyView(NSObject*) {
  auto* view = dynamic_cast<NSView*>(firstResponder());
  NSView* candidate = view ? view->previousKeyView() : initialFirstResponder();
  for (int guard = 0; candidate && guard < 1000; ++guard) {
    if (candidate->canBecomeKeyView()) {
      makeFirstResponder(candidate);
      return;
    }
    if (candidate == view) break;
    candidate = candidate->previousKeyView();
  }
}

NSResponder* NSWindow::nextResponder() const { return NSResponder::nextResponder(); }

NSEvent* NSWindow::currentEvent() const { return currentEvent_.get(); }

bool NSWindow::performKeyEquivalent(NSEvent* event) {
  auto keep = contentView_;
  return keep && !keep->isHidden() && keep->performKeyEquivalent(event);
}

void NSWindow::keyDown(NSEvent* event) {
  // The end of the responder chain for keys.
  unsigned short code = event->keyCode();
  if (code == kVK_Tab) {
    if (event->modifierFlags() & NSEventModifierFlagShift)
      selectPreviousKeyView(nullptr);
    else
      selectNextKeyView(nullptr);
    return;
  }
  if (code == kVK_Escape) {
    NSResponder* first = firstResponder();
    if (first != this)
      first->cancelOperation(nullptr);
    else
      cancelOperation(nullptr);
    return;
  }
  // Return, Enter and other keys a button may take without Command.
  if (!(event->modifierFlags() & NSEventModifierFlagCommand) && performKeyEquivalent(event)) return;
  NSResponder::keyDown(event);
}

NSView* NSWindow::mouseDownView(int button) const { return downViews_[std::clamp(button, 0, 2)].get(); }

void NSWindow::trackMouse(NSEvent* event) {
  NSPoint location = event->locationInWindow();
  ws::UpdateTrackingAreas(this, &location, event);
}

void NSWindow::sendEvent(NSEvent* event) {
  if (!event) return;
  auto keep = retainObject(this);
  auto keepEvent = retainObject(event);
  auto previousEvent = currentEvent_;
  currentEvent_ = keepEvent;
  switch (event->type()) {
    case NSEventTypeLeftMouseDown:
    case NSEventTypeRightMouseDown:
    case NSEventTypeOtherMouseDown:
    case NSEventTypeLeftMouseDragged:
    case NSEventTypeRightMouseDragged:
    case NSEventTypeOtherMouseDragged:
    case NSEventTypeLeftMouseUp:
    case NSEventTypeRightMouseUp:
    case NSEventTypeOtherMouseUp:
    case NSEventTypeScrollWheel:
      sendMouseEvent(event);
      break;
    case NSEventTypeMouseMoved:
      trackMouse(event);
      if (acceptsMouseMoved_ && isKeyWindow()) firstResponder()->mouseMoved(event);
      break;
    case NSEventTypeMouseEntered:
    case NSEventTypeMouseExited:
      if (NSTrackingArea* area = event->trackingArea()) {
        if (NSResponder* owner = area->owner()) {
          auto keepOwner = retainObject(owner);
          if (event->type() == NSEventTypeMouseEntered)
            owner->mouseEntered(event);
          else
            owner->mouseExited(event);
        }
      }
      break;
    case NSEventTypeKeyDown:
      firstResponder()->keyDown(event);
      break;
    case NSEventTypeKeyUp:
      firstResponder()->keyUp(event);
      break;
    case NSEventTypeFlagsChanged:
      firstResponder()->flagsChanged(event);
      break;
    default:
      break;
  }
  currentEvent_ = previousEvent;
}

void NSWindow::sendMouseEvent(NSEvent* event) {
  NSEventType type = event->type();
  NSPoint location = event->locationInWindow();
  auto hitView = [&]() -> NSView* { return contentView_ ? contentView_->hitTest(location) : nullptr; };
  if (ignoresMouseEvents_) return;
  switch (type) {
    case NSEventTypeLeftMouseDown:
    case NSEventTypeRightMouseDown:
    case NSEventTypeOtherMouseDown: {
      int button = type == NSEventTypeLeftMouseDown ? 0 : type == NSEventTypeRightMouseDown ? 1 : 2;
      trackMouse(event);
      NSView* hit = hitView();
      auto keepHit = retainObject(hit);
      bool activating = !isKeyWindow() && canBecomeKeyWindow();
      if (activating) makeKeyAndOrderFront(nullptr);
      if (!hit) return;
      // The click that activates a window acts as well, wherever the focus
      // was before (a desktop's windows take the first click): a control
      // never needs a second click because its window was not key.
      if (button == 0) {
        if (hit->acceptsFirstResponder()) makeFirstResponder(hit);
        movingWindow_ = movable_ && movableByBackground_ && hit->mouseDownCanMoveWindow();
        moveStartMouse_ = convertPointToScreen(location);
        moveStartOrigin_ = frame_.origin;
      }
      downViews_[button].reset(hit);
      if (button == 0)
        hit->mouseDown(event);
      else if (button == 1)
        hit->rightMouseDown(event);
      else
        hit->otherMouseDown(event);
      break;
    }
    case NSEventTypeLeftMouseDragged:
    case NSEventTypeRightMouseDragged:
    case NSEventTypeOtherMouseDragged: {
      int button = type == NSEventTypeLeftMouseDragged ? 0 : type == NSEventTypeRightMouseDragged ? 1 : 2;
      trackMouse(event);
      if (button == 0 && movingWindow_) {
        NSPoint now = convertPointToScreen(location);
        setFrameOrigin(NSPoint(moveStartOrigin_.x + now.x - moveStartMouse_.x,
                               moveStartOrigin_.y + now.y - moveStartMouse_.y));
        // The pointer stays where it was in the moved window.
        moveStartMouse_ = now;
        moveStartOrigin_ = frame_.origin;
        return;
      }
      NSView* view = mouseDownView(button);
      if (!view) return;
      auto keepView = retainObject(view);
      if (button == 0)
        view->mouseDragged(event);
      else if (button == 1)
        view->rightMouseDragged(event);
      else
        view->otherMouseDragged(event);
      break;
    }
    case NSEventTypeLeftMouseUp:
    case NSEventTypeRightMouseUp:
    case NSEventTypeOtherMouseUp: {
      int button = type == NSEventTypeLeftMouseUp ? 0 : type == NSEventTypeRightMouseUp ? 1 : 2;
      NSView* view = mouseDownView(button);
      auto keepView = retainObject(view);
      downViews_[button].reset();
      if (button == 0) movingWindow_ = false;
      if (view) {
        if (button == 0)
          view->mouseUp(event);
        else if (button == 1)
          view->rightMouseUp(event);
        else
          view->otherMouseUp(event);
      }
      trackMouse(event);
      break;
    }
    case NSEventTypeScrollWheel:
      if (NSView* hit = hitView()) {
        auto keepHit = retainObject(hit);
        hit->scrollWheel(event);
      }
      break;
    default:
      break;
  }
}

NSResponder* NSWindow::fieldEditor(bool create, NSObject*) {
  if (!fieldEditor_ && create) fieldEditor_ = fieldEditorFactory_ ? fieldEditorFactory_(this) : ws::MakeFieldEditor(this);
  return fieldEditor_.get();
}

void NSWindow::setFieldEditorFactory(std::function<std::shared_ptr<NSResponder>(NSWindow*)> factory) {
  fieldEditorFactory_ = std::move(factory);
}

void NSWindow::display() {
  ws::RunLayoutPass();
  if (widget_ && widget_->isVisible()) widget_->repaint();
}

void NSWindow::layoutIfNeeded() { ws::RunLayoutPass(); }

namespace {
const char* NotificationName(ws::WindowEvent event) {
  switch (event) {
    case ws::WindowEvent::DidResize: return NSWindowDidResizeNotification;
    case ws::WindowEvent::DidMove: return NSWindowDidMoveNotification;
    case ws::WindowEvent::WillClose: return NSWindowWillCloseNotification;
    case ws::WindowEvent::DidBecomeKey: return NSWindowDidBecomeKeyNotification;
    case ws::WindowEvent::DidResignKey: return NSWindowDidResignKeyNotification;
    case ws::WindowEvent::DidBecomeMain: return NSWindowDidBecomeMainNotification;
    case ws::WindowEvent::DidResignMain: return NSWindowDidResignMainNotification;
    case ws::WindowEvent::DidMiniaturize: return NSWindowDidMiniaturizeNotification;
    case ws::WindowEvent::DidDeminiaturize: return NSWindowDidDeminiaturizeNotification;
    case ws::WindowEvent::DidChangeOcclusionState: return NSWindowDidChangeOcclusionStateNotification;
  }
  return "";
}
}  // namespace

void NSWindow::postEvent(ws::WindowEvent event) {
  auto keep = retainObject(this);
  if ((event == ws::WindowEvent::DidResize || event == ws::WindowEvent::DidMove) && !autosaveName_.empty())
    saveFrameUsingName(autosaveName_);
  auto observers = ws::WindowObservers();
  for (auto& [token, observer] : observers) observer(this, event);
  NSNotificationCenter::defaultCenter()->postNotificationName(NotificationName(event), this);
}

// --- Saved frames ---

namespace {
ws::FrameRect ToFrameRect(const NSRect& r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }
NSRect FromFrameRect(const ws::FrameRect& r) { return NSRect(r.x, r.y, r.width, r.height); }
std::vector<ws::FrameRect> VisibleScreenFrames() {
  std::vector<ws::FrameRect> frames;
  for (const auto& screen : NSScreen::screens()) frames.push_back(ToFrameRect(screen->visibleFrame()));
  return frames;
}
}  // namespace

std::string NSWindow::stringWithSavedFrame() const { return ws::SavedFrameString(ToFrameRect(frame_), VisibleScreenFrames()); }

namespace {
// A recalled frame within the window's minimum and maximum sizes; its top
// edge stays where it was saved.
NSRect WithinSizeLimits(NSRect frame, NSSize minSize, NSSize maxSize) {
  const CGFloat top = frame.maxY();
  frame.size.width = std::max(minSize.width, std::min(frame.size.width, std::max(minSize.width, maxSize.width)));
  frame.size.height = std::max(minSize.height, std::min(frame.size.height, std::max(minSize.height, maxSize.height)));
  frame.origin.y = top - frame.size.height;
  return frame;
}
}  // namespace

bool NSWindow::setFrameFromString(const std::string& text) {
  auto frame = ws::FrameFromSavedString(text, VisibleScreenFrames());
  if (!frame) return false;
  setFrame(WithinSizeLimits(FromFrameRect(*frame), minSize_, maxSize_));
  return true;
}

void NSWindow::saveFrameUsingName(const std::string& name) const {
  if (name.empty()) return;
  ws::SaveFrameUsingName(name, ToFrameRect(frame_), VisibleScreenFrames());
}

bool NSWindow::setFrameUsingName(const std::string& name) {
  if (name.empty()) return false;
  auto frame = ws::FrameUsingName(name, VisibleScreenFrames());
  if (!frame) return false;
  setFrame(WithinSizeLimits(FromFrameRect(*frame), minSize_, maxSize_));
  return true;
}

bool NSWindow::setFrameAutosaveName(const std::string& name) {
  if (name == autosaveName_) return true;
  if (!name.empty())
    for (NSWindow* w : ws::AllWindows())
      if (w != this && w->autosaveName_ == name) return false;
  autosaveName_.clear();  // the recalled frame is not saved back while it is applied
  if (!name.empty()) setFrameUsingName(name);
  autosaveName_ = name;
  return true;
}

// ---------------------------------------------------------------------------

NSPanel::NSPanel() : NSWindow() {}

NSPanel::NSPanel(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer)
    : NSWindow(contentRect, style, backing, defer) {}

void NSPanel::setFloatingPanel(bool floating) {
  floating_ = floating;
  setLevel(floating ? NSFloatingWindowLevel : NSNormalWindowLevel);
}
