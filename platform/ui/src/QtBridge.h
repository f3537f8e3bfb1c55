#pragma once
// The Qt side of the window system, for the layer's own sources (this
// file and everything under src/, the services included). Nothing outside
// platform/ui includes it, except the layer's test support.
//
// Seams for the rest of the layer:
//  - WindowWidget::contentHost(): the widget the content view lives in; a
//    field editor or a menu bar is a Qt child of the window widget, placed
//    over the content (NSWindow::setTopInset reserves room above it).
//  - BuildQMenu: an NSMenu tree as a QMenu (pop-up buttons, the menu bar).
//  - ws::AddFirstResponderObserver / ws::AddWindowObserver (NSWindow.h).
//  - EnsureQtApplication: the one QApplication and the main-loop driver.

#include <QFontMetricsF>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/DrawRecording.h"
#include "ui/WindowSystem.h"

class QMouseEvent;
class QKeyEvent;
class QWheelEvent;
class NSViewController;

namespace ws {

// --- The Qt application and the main loop ---------------------------------
// Makes the QApplication once (QT_QPA_PLATFORM decides the platform) and
// lets Qt's event loop drive the dispatch main loop. Never destroyed.
void EnsureQtApplication();
// Names the application for the window system once, before its first
// window or dialog shows: the main bundle's display name (else its name)
// becomes the class of every window and the title of those without one.
void NameApplicationForWindowSystem();
// True on platforms without a person in front of them (offscreen, minimal).
bool IsHeadlessPlatform();
// Whether Qt's window activation changes the key window. On by default on
// a real desktop, off on headless platforms (tests may turn it on).
bool FollowsQtActivation();
void SetFollowsQtActivation(bool follow);
// Whether the application's windows may come in front of other programs'
// windows and take the keyboard: while it is the active application, and
// from a request to activate it (its launch, a second start, an explicit
// activation) until the desktop makes it active. Ordering a window front
// otherwise leaves the desktop's stacking and focus alone: the window
// comes forward when the user activates the application.
bool MayComeForward();
void AskForActivation();
// Asks the desktop to raise the window and give it the keyboard.
void RequestDesktopActivation(NSWindow* window);
// A floating window (a floating panel's level, not a pop-up) floats over
// its own application's windows only, never over another program's: the
// window manager keeps it above the window it is transient for, the main
// window, else the front-most ordinary window shown. Null for any other
// window, and while the application shows no ordinary window.
NSWindow* FloatingOwner(const NSWindow* window);
// Makes the window transient for its FloatingOwner (or for none), before
// it is mapped.
void SetTransientOwner(NSWindow* window);
// Once a floating window with an owner is shown: under a window manager
// that stacks the application's windows it is made transient for the
// application's window group, so that it stays above every window of the
// application, however it was raised.
void ClaimTransientOwner(NSWindow* window);
// Raises the floating windows that have an owner over the application's
// other windows (the window manager keeps them above their owner only).
void RaiseFloatingWindows();

// --- Fonts and images ---------------------------------------------------
struct FontData {
  QFont font;
};
struct ImageData {
  QImage image;  // premultiplied ARGB32
};
// The font text is drawn with when none is given: Nimbus Sans 12.
const QFont& DefaultQFont();
QFont QFontFor(const NSFont* font);
// The family Qt actually draws a font with.
std::string ResolvedFamily(const QFont& font);

// --- Drawing --------------------------------------------------------------
// An upper bound of the width one line of `text` takes in the font, from
// the characters' own advances with room for kerning, without shaping the
// line; nothing for text whose shaping may move or join its characters
// (combining marks, scripts that join, controls, letter or word spacing).
std::optional<qreal> SimpleLineWidthBound(const QFontMetricsF& metrics, const QFont& font, const QString& text);
// How far a glyph's ink may reach beyond its advance on either side.
qreal InkOverhang(const QFontMetricsF& metrics);
// Where a text field's text lies in `bounds` (its control's bounds): the
// part of its title rectangle the text it draws can touch, an empty
// rectangle when it draws none, nothing when that is not known cheaply
// (the field draws a background, bezel or border, wraps, is edited, or its
// text is not plain enough).
std::optional<NSRect> TextFieldTextExtent(const NSControl& control);

// What a control's bezel looks like, for a target to draw (the painter draws
// it with the desktop style, a recorder records it).
struct ControlLook {
  std::string kind;  // "push", "checkbox", "radio", "popup"
  NSRect rect;
  int state = 0;
  bool highlighted = false;
  bool enabled = true;
  bool isDefault = false;
};

// A surface drawing goes to, in the drawing view's coordinates.
class DrawTarget {
 public:
  virtual ~DrawTarget() = default;
  virtual void save() = 0;
  virtual void restore() = 0;
  virtual void fillRect(const NSRect& rect, const NSColor& color, NSCompositingOperation op) = 0;
  virtual void fillPath(const NSBezierPath& path, const NSColor& color, NSCompositingOperation op) = 0;
  virtual void strokePath(const NSBezierPath& path, const NSColor& color, NSCompositingOperation op) = 0;
  // source in the image's own coordinates (bottom-left origin); the
  // destination may have any orientation: the image comes out upright.
  virtual void drawImage(const NSImage& image, const NSRect& destination, const NSRect& source,
                         NSCompositingOperation op, CGFloat fraction, NSImageInterpolation interpolation) = 0;
  // Text from the top of rect, clipped to it (atPoint: one line from the
  // point, unclipped).
  virtual void drawText(const std::string& text, const NSRect& rect, const NSStringAttributes& attributes,
                        bool atPoint) = 0;
  virtual void clipRect(const NSRect& rect) = 0;
  virtual void clipPath(const NSBezierPath& path) = 0;
  virtual void concatTransform(const NSAffineTransformStruct& t) = 0;
  virtual void setUserTransform(const NSAffineTransformStruct& t) = 0;
  virtual void drawControl(const ControlLook& look) = 0;
  virtual void setAntialias(bool on) {}
  // Whether what follows is the view's layer (recorders note it).
  virtual void setLayerPass(bool layer) {}
  // The painter, for drawing that only a painter can do (null when
  // recording).
  virtual QPainter* painter() { return nullptr; }
  virtual QWidget* widget() { return nullptr; }
};

QPainterPath ToQPainterPath(const NSBezierPath& path);
QColor ToQColor(const NSColor& color);
QPainter::CompositionMode ToQtComposition(NSCompositingOperation op);

// Paints a view into a painter set up for the view's widget (layer, then
// drawRect). dirty is in widget coordinates.
void PaintView(NSView* view, QPainter& painter, const QRect& dirty, QWidget* widget);
// Draws a view's own content (layer, drawRect) into any target.
void DrawViewContent(NSView* view, DrawTarget& target, const NSRect& dirty, DrawTarget* layerTarget = nullptr);
// Records the drawing of a view (and its visible subviews, in painting
// order), each operation in its own view's coordinates.
void RecordView(NSView* view, DrawRecording& out, bool subviews);
// Paints a view and its subviews into an image of its size (for views that
// are not in a window).
QImage RenderView(NSView* view);

// --- Views and windows on Qt ---------------------------------------------
// A widget whose Qt mouse input goes to the window system as NSEvents of
// its window (no Qt context menus).
class InputWidget : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  virtual NSWindow* inputWindow() const = 0;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
};

class ViewWidget : public InputWidget {
 public:
  explicit ViewWidget(NSView* view);
  NSView* view() const { return view_; }
  void detachView() { view_ = nullptr; }
  // How far the view's frame lies from the widget's whole-pixel position.
  QPointF offset() const { return offset_; }
  void setOffset(QPointF offset) { offset_ = offset; }

 protected:
  NSWindow* inputWindow() const override;
  void paintEvent(QPaintEvent* event) override;

 private:
  NSView* view_;
  QPointF offset_;
};

class WindowWidget : public InputWidget {
 public:
  explicit WindowWidget(NSWindow* window);
  NSWindow* window() const { return window_; }
  void detachWindow() { window_ = nullptr; }
  // Whether Qt is in one of this widget's events now (the window may be let
  // go from inside one: its widget then goes once Qt is out of it).
  bool dispatching() const { return dispatching_ > 0; }
  // The Qt parent of the content view's widget (this widget).
  QWidget* contentHost() { return this; }
  // Where the content starts (below what sits above it).
  int contentTop() const;

 protected:
  NSWindow* inputWindow() const override { return window_; }
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // A pop-up window holds the pointer while it shows: its events go on to
  // the window under the pointer. False when they are this window's own.
  bool routePopUpMouse(QMouseEvent* event);
  // Where the keys typed while this window shows go.
  NSWindow* keyTarget() const;

  NSWindow* window_;
  int dispatching_ = 0;
};

// Input from Qt, delivered to NSApp->sendEvent. `source` is the widget
// that received the Qt event.
void DeliverMouse(QMouseEvent* event, QWidget* source, NSWindow* window);
void DeliverWheel(QWheelEvent* event, QWidget* source, NSWindow* window);
void DeliverKey(QKeyEvent* event, NSWindow* window);
NSEventModifierFlags FlagsFromQt(Qt::KeyboardModifiers modifiers);
// The NSEvent of a Qt key event (null for X11's auto-repeat releases).
std::shared_ptr<NSEvent> KeyEventFromQt(QKeyEvent* event, NSWindow* window);

// --- Layout -----------------------------------------------------------------
void NoteNeedsLayout(NSView* view);
void ForgetView(NSView* view);
// Runs layout for every marked view, superviews first; true when any ran.
bool RunLayoutPass();

// --- Screens and placement --------------------------------------------------
// Screens of the tests (frames in global coordinates; empty: Qt's).
void SetScreenOverride(const std::vector<NSRect>& frames, const std::vector<NSRect>& visibleFrames);
// Height of the primary screen, for turning y around.
CGFloat PrimaryScreenHeight();
QRect ToQtGlobal(const NSRect& screenRect);
NSRect FromQtGlobal(const QRect& rect);
NSRect FromQtGlobal(const QRectF& rect);
void SetMouseLocation(NSPoint screenPoint);
void SetCurrentModifierFlags(NSEventModifierFlags flags);
void SetPressedMouseButtons(NSUInteger buttons);

// --- Windows ------------------------------------------------------------
const std::vector<NSWindow*>& AllWindows();
void RegisterWindow(NSWindow* window);
void UnregisterWindow(NSWindow* window);
// Keeps a visible window alive (and lets it go).
void RetainVisibleWindow(NSWindow* window);
void ReleaseVisibleWindow(NSWindow* window);
std::uint64_t NextOrderStamp();
// Restacks the Qt windows in the model's order.
void RestackQtWindows();
NSWindow* KeyWindow();
void SetKeyWindow(NSWindow* window);
// The desktop made `window` active: it becomes key without asking the
// desktop for it again.
void MakeKeyFromDesktop(NSWindow* window);
// The window Qt reports the keyboard focus on, if it is one of ours.
NSWindow* WindowWithQtFocus();
NSWindow* MainWindow();
void SetMainWindow(NSWindow* window);
// A mouse event of `window` arrived: a window the pointer was over before
// hears that the pointer left it (its tracking areas report the exits).
void NotePointerWindow(NSWindow* window, NSEvent* cause);

// Tracking areas: updates enter/exit state from a pointer position in a
// window (null location: the pointer left the window).
void UpdateTrackingAreas(NSWindow* window, const NSPoint* locationInWindow, NSEvent* cause);
// A view took an area (an area it is assumed to be inside counts as
// entered), or let one go.
void NoteTrackingAreaAdded(NSView* view, const std::shared_ptr<NSTrackingArea>& area);
void NoteTrackingAreaRemoved(const NSTrackingArea& area);
// An area of a view is (assumed) inside: the next event may see it left.
void NoteTrackingAreaInside(NSView* view, const std::shared_ptr<NSTrackingArea>& area);

// --- Menus ----------------------------------------------------------------
// Fills a QMenu from an NSMenu (titles, separators, check marks, enabled
// state, sub-menus); `chosen` runs with the item the user picks. Menu-bar
// menus show key equivalents (as text: Qt never takes them as shortcuts)
// and enable an item only as NSMenu::isItemEnabledNow says; pop-up menus
// also enable items that have no action.
struct QMenuOptions {
  bool keyEquivalents = false;
  bool actionlessItemsEnabled = true;
};
void BuildQMenu(NSMenu* menu, QMenu* qmenu, const std::function<void(NSMenuItem*)>& chosen,
                QMenuOptions options = {});
// The text Qt shows for an item's key equivalent ("Ctrl+S"), or "".
std::string KeyEquivalentText(const NSMenuItem& item);

// --- The menu bar -----------------------------------------------------------
// Mirrors the application's main menu into a QMenuBar above the content of
// one window: the main window when the menu is set, else the next window
// to become main; it moves only when its window leaves the screen.
void MenuBarMenuChanged(NSMenu* mainMenu);
void MenuBarWindowBecameMain(NSWindow* window);
void MenuBarWindowOrderedOut(NSWindow* window);
// A window about to show that will become main takes the bar when no
// window on screen has it.
void MenuBarWindowWillShow(NSWindow* window);

// --- View controllers ----------------------------------------------------
// The controller a view belongs to (its view), or null.
NSViewController* ControllerOfView(const NSView* view);
// Tells the controllers of a view (and of its subviews) that the view came
// on screen or left it.
void NoteViewOnScreen(NSView* view, bool onScreen);
void NoteViewsOnScreen(NSView* root, bool onScreen);

// --- The application's end ---------------------------------------------------
// Whether NSApplicationMain runs this process.
bool RunsInApplicationMain();
// Writes the user defaults, lets go of the single-instance lock and ends
// the process with status 0.
[[noreturn]] void EndApplicationProcess();

// --- Local monitors -----------------------------------------------------------
// Runs the monitors on an event; null when one swallowed it.
std::shared_ptr<NSEvent> RunLocalMonitors(const std::shared_ptr<NSEvent>& event);

}  // namespace ws
