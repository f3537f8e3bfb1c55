#pragma once
// Windows and panels.
//
// A window's frame is its content rectangle in screen coordinates (bottom
// left origin, y up), without the window manager's decorations. Titled
// windows keep the window manager's frame unless the title and all three
// standard buttons are hidden; untitled windows are frameless.
//
// The layer keeps its own model of which windows are visible, their order
// (by level, then by when they last came to the front) and which one is
// key: windows with a level above 0 stay above the normal ones, floating
// panels have level 3. Qt's window activation feeds this model on a real
// desktop.
//
// Visible windows are kept alive by the layer until they are ordered out
// or closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/NSColor.h"
#include "ui/NSResponder.h"
#include "ui/NSView.h"

class NSScreen;
class NSButton;
class NSWindow;
class NSViewController;

namespace ws {
class WindowWidget;
}

using NSWindowStyleMask = NSUInteger;
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1 << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1 << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1 << 3;
inline constexpr NSWindowStyleMask NSWindowStyleMaskUtilityWindow = 1 << 4;
inline constexpr NSWindowStyleMask NSWindowStyleMaskDocModalWindow = 1 << 6;
inline constexpr NSWindowStyleMask NSWindowStyleMaskNonactivatingPanel = 1 << 7;
inline constexpr NSWindowStyleMask NSWindowStyleMaskUnifiedTitleAndToolbar = 1 << 12;
inline constexpr NSWindowStyleMask NSWindowStyleMaskHUDWindow = 1 << 13;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullScreen = 1 << 14;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullSizeContentView = 1 << 15;

enum NSBackingStoreType : NSUInteger {
  NSBackingStoreRetained = 0,
  NSBackingStoreNonretained = 1,
  NSBackingStoreBuffered = 2,
};

using NSWindowLevel = NSInteger;
inline constexpr NSWindowLevel NSNormalWindowLevel = 0;
inline constexpr NSWindowLevel NSFloatingWindowLevel = 3;
inline constexpr NSWindowLevel NSSubmenuWindowLevel = 3;
inline constexpr NSWindowLevel NSTornOffMenuWindowLevel = 3;
inline constexpr NSWindowLevel NSModalPanelWindowLevel = 8;
inline constexpr NSWindowLevel NSMainMenuWindowLevel = 24;
inline constexpr NSWindowLevel NSStatusWindowLevel = 25;
inline constexpr NSWindowLevel NSPopUpMenuWindowLevel = 101;
inline constexpr NSWindowLevel NSScreenSaverWindowLevel = 1000;

enum NSWindowButton : NSUInteger {
  NSWindowCloseButton = 0,
  NSWindowMiniaturizeButton = 1,
  NSWindowZoomButton = 2,
};

enum NSWindowTitleVisibility : NSInteger { NSWindowTitleVisible = 0, NSWindowTitleHidden = 1 };

// What a window tells its delegate. Every method has a default.
class NSWindowDelegate {
 public:
  virtual ~NSWindowDelegate() = default;
  virtual bool windowShouldClose(NSWindow* sender) { return true; }
  virtual void windowWillClose(NSWindow* window) {}
  virtual void windowDidResize(NSWindow* window) {}
  virtual void windowDidMove(NSWindow* window) {}
  virtual void windowDidBecomeKey(NSWindow* window) {}
  virtual void windowDidResignKey(NSWindow* window) {}
  virtual void windowDidBecomeMain(NSWindow* window) {}
  virtual void windowDidResignMain(NSWindow* window) {}
  virtual void windowDidMiniaturize(NSWindow* window) {}
  virtual void windowDidDeminiaturize(NSWindow* window) {}
  virtual NSSize windowWillResize(NSWindow* window, NSSize toSize) { return toSize; }
};

// Notifications the windows post on the default notification centre; the
// object is the window (NSWindow*).
inline constexpr const char* NSWindowDidResizeNotification = "NSWindowDidResizeNotification";
inline constexpr const char* NSWindowDidMoveNotification = "NSWindowDidMoveNotification";
inline constexpr const char* NSWindowWillCloseNotification = "NSWindowWillCloseNotification";
inline constexpr const char* NSWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline constexpr const char* NSWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
inline constexpr const char* NSWindowDidBecomeMainNotification = "NSWindowDidBecomeMainNotification";
inline constexpr const char* NSWindowDidResignMainNotification = "NSWindowDidResignMainNotification";
inline constexpr const char* NSWindowDidMiniaturizeNotification = "NSWindowDidMiniaturizeNotification";
inline constexpr const char* NSWindowDidDeminiaturizeNotification = "NSWindowDidDeminiaturizeNotification";
inline constexpr const char* NSWindowDidChangeOcclusionStateNotification =
    "NSWindowDidChangeOcclusionStateNotification";

namespace ws {
// Window life events, for observers that are not the delegate (the
// notification centre posts them as the notifications above; tests watch
// them).
enum class WindowEvent {
  DidResize,
  DidMove,
  WillClose,
  DidBecomeKey,
  DidResignKey,
  DidBecomeMain,
  DidResignMain,
  DidMiniaturize,
  DidDeminiaturize,
  DidChangeOcclusionState,
};
using WindowObserver = std::function<void(NSWindow* window, WindowEvent event)>;
// Returns a token; the observer stays until RemoveWindowObserver.
int AddWindowObserver(WindowObserver observer);
void RemoveWindowObserver(int token);
// Called whenever a window's first responder changes.
using FirstResponderObserver = std::function<void(NSWindow* window, NSResponder* previous, NSResponder* current)>;
int AddFirstResponderObserver(FirstResponderObserver observer);
void RemoveFirstResponderObserver(int token);
// Writes what the window shows (after pending layout) as a PNG file; false
// when it cannot be written.
bool WriteWindowImage(NSWindow* window, const std::string& pngPath);
}  // namespace ws

class NSWindow : public NSResponder {
 public:
  NSWindow();
  NSWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing = NSBackingStoreBuffered,
           bool defer = false);
  ~NSWindow() override;

  // --- Content and frame ---
  NSView* contentView() const { return contentView_.get(); }
  std::shared_ptr<NSView> contentViewShared() const { return contentView_; }
  void setContentView(const std::shared_ptr<NSView>& view);
  // The controller whose view is the content view (held by the window).
  NSViewController* contentViewController() const { return contentViewController_.get(); }
  void setContentViewController(const std::shared_ptr<NSViewController>& controller);
  NSRect frame() const { return frame_; }
  void setFrame(const NSRect& frame, bool display = true, bool animate = false);
  void setFrameOrigin(NSPoint origin);
  void setFrameTopLeftPoint(NSPoint topLeft);
  void setContentSize(NSSize size);
  NSRect contentRectForFrameRect(const NSRect& frame) const { return frame; }
  NSRect frameRectForContentRect(const NSRect& content) const { return content; }
  NSRect contentLayoutRect() const { return NSRect(NSZeroPoint, frame_.size); }
  NSSize minSize() const { return minSize_; }
  void setMinSize(NSSize size);
  NSSize maxSize() const { return maxSize_; }
  void setMaxSize(NSSize size);
  NSSize contentMinSize() const { return minSize_; }
  void setContentMinSize(NSSize size) { setMinSize(size); }
  NSSize contentMaxSize() const { return maxSize_; }
  void setContentMaxSize(NSSize size) { setMaxSize(size); }
  // Centres the window on its screen (slightly above the middle).
  void center();
  std::shared_ptr<NSScreen> screen() const;

  // Conversions between the window's base coordinates and the screen.
  NSPoint convertPointToScreen(NSPoint p) const { return NSPoint(p.x + frame_.origin.x, p.y + frame_.origin.y); }
  NSPoint convertPointFromScreen(NSPoint p) const { return NSPoint(p.x - frame_.origin.x, p.y - frame_.origin.y); }
  NSRect convertRectToScreen(const NSRect& r) const { return r.offsetBy(frame_.origin.x, frame_.origin.y); }
  NSRect convertRectFromScreen(const NSRect& r) const { return r.offsetBy(-frame_.origin.x, -frame_.origin.y); }
  NSPoint mouseLocationOutsideOfEventStream() const;

  // --- Look ---
  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  // The title a taskbar shows for the window, and the window manager gets,
  // while it is not empty, also where the window hides its own title.
  const std::string& miniwindowTitle() const { return miniwindowTitle_; }
  void setMiniwindowTitle(const std::string& title);
  NSWindowStyleMask styleMask() const { return styleMask_; }
  void setStyleMask(NSWindowStyleMask mask);
  NSWindowTitleVisibility titleVisibility() const { return titleVisibility_; }
  void setTitleVisibility(NSWindowTitleVisibility v);
  bool titlebarAppearsTransparent() const { return titlebarTransparent_; }
  void setTitlebarAppearsTransparent(bool t) { titlebarTransparent_ = t; }
  // The strip along the top of a full-size content view that lies under
  // the title bar (0, the default: none). The window manager draws its
  // title bar above the window instead, where the strip would show as an
  // empty band under it: the layer leaves the strip out. The window on
  // screen is shorter than its frame by the strip and shows its content
  // from below it; the frame, the content view and every view keep their
  // geometry. Only for a decorated window with the full-size content
  // style: a frameless window and a pop-up show all of their content.
  CGFloat titlebarStripHeight() const { return titlebarStrip_; }
  void setTitlebarStripHeight(CGFloat height);
  // The title bar's buttons; hiding all three of them together with the
  // title makes the window frameless.
  NSButton* standardWindowButton(NSWindowButton which) const;
  NSColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const NSColor& color);
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque);
  bool hasShadow() const { return hasShadow_; }
  void setHasShadow(bool s) { hasShadow_ = s; }
  CGFloat alphaValue() const { return alpha_; }
  void setAlphaValue(CGFloat alpha);
  bool isFrameless() const;

  // --- Behaviour ---
  bool isMovable() const { return movable_; }
  void setMovable(bool m) { movable_ = m; }
  bool isMovableByWindowBackground() const { return movableByBackground_; }
  void setMovableByWindowBackground(bool m) { movableByBackground_ = m; }
  bool ignoresMouseEvents() const { return ignoresMouseEvents_; }
  void setIgnoresMouseEvents(bool i);
  bool acceptsMouseMovedEvents() const { return acceptsMouseMoved_; }
  void setAcceptsMouseMovedEvents(bool a) { acceptsMouseMoved_ = a; }
  bool isReleasedWhenClosed() const { return false; }
  void setReleasedWhenClosed(bool) {}
  // A pop-up window, as a menu is: never decorated, placed nor listed by
  // the window manager; it takes the keyboard while it shows, and a press
  // outside every pop-up window closes them all (the press then goes on to
  // the window under the pointer). Pop-up windows become key in the
  // application only: the desktop's focus stays where it was.
  bool isPopUp() const { return popUp_; }
  void setPopUp(bool popUp);
  bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
  void setHidesOnDeactivate(bool h) { hidesOnDeactivate_ = h; }
  virtual bool canBecomeKeyWindow() const;
  virtual bool canBecomeMainWindow() const;
  NSWindowDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(NSWindowDelegate* delegate) { delegate_.reset(delegate); }
  NSInteger windowNumber() const { return windowNumber_; }
  // The number of the application's front-most visible window that takes
  // the pointer at a screen point; 0 when none of its windows is there. On
  // an X desktop the window system's stacking decides, as the user sees it
  // (a window the window manager raised is in front even where the layer
  // did not order it so); elsewhere the layer's own order.
  static NSInteger windowNumberAtPoint(NSPoint point);

  // --- Saved frames (ui/SavedFrame.h) ---
  // "x y w h sx sy sw sh": the frame and its screen's visible frame.
  std::string stringWithSavedFrame() const;
  // False for a text that does not parse; a frame on no visible screen
  // moves onto the main screen, cut to its visible frame.
  bool setFrameFromString(const std::string& text);
  // In the standard user defaults under "NSWindow Frame <name>".
  void saveFrameUsingName(const std::string& name) const;
  // False when nothing (readable) is saved under the name.
  bool setFrameUsingName(const std::string& name);
  // With an autosave name the window takes the frame saved under it (if
  // any) and saves its frame there after every move and resize. False
  // when another window uses the name.
  const std::string& frameAutosaveName() const { return autosaveName_; }
  bool setFrameAutosaveName(const std::string& name);

  // --- Order, level, key ---
  bool isVisible() const { return visible_; }
  NSWindowLevel level() const { return level_; }
  void setLevel(NSWindowLevel level);
  void orderFront(NSObject* sender = nullptr);
  void orderFrontRegardless();
  void orderBack(NSObject* sender = nullptr);
  void orderOut(NSObject* sender = nullptr);
  void orderWindow(NSWindowOrderingMode place, NSInteger relativeTo);
  void makeKeyWindow();
  void makeMainWindow();
  void makeKeyAndOrderFront(NSObject* sender = nullptr);
  bool isKeyWindow() const;
  bool isMainWindow() const;
  virtual void becomeKeyWindow();
  virtual void resignKeyWindow();
  virtual void becomeMainWindow();
  virtual void resignMainWindow();
  // Asks the delegate (windowShouldClose), then closes.
  void performClose(NSObject* sender = nullptr);
  // Closes without asking: tells the delegate and observers, orders out.
  virtual void close();
  void miniaturize(NSObject* sender = nullptr);
  void deminiaturize(NSObject* sender = nullptr);
  bool isMiniaturized() const { return miniaturized_; }
  void zoom(NSObject* sender = nullptr);
  bool isZoomed() const { return zoomed_; }

  // Child windows move with their parent and stay above it.
  void addChildWindow(const std::shared_ptr<NSWindow>& child, NSWindowOrderingMode place);
  void removeChildWindow(const NSWindow* child);
  std::vector<std::shared_ptr<NSWindow>> childWindows() const { return children_; }
  NSWindow* parentWindow() const { return parent_.get(); }

  // --- Responders and events ---
  NSResponder* firstResponder() const { return firstResponder_.get() ? firstResponder_.get() : const_cast<NSWindow*>(this); }
  // False when the current first responder refuses to resign or the new
  // one refuses to become first responder (the window then is).
  bool makeFirstResponder(NSResponder* responder);
  NSView* initialFirstResponder() const { return initialFirstResponder_.get(); }
  void setInitialFirstResponder(NSView* v) { initialFirstResponder_.reset(v); }
  void selectNextKeyView(NSObject* sender = nullptr);
  void selectPreviousKeyView(NSObject* sender = nullptr);
  // Dispatches an event of this window: hit test, first responder, mouse
  // capture by the pressed view, tracking areas, key equivalents.
  virtual void sendEvent(NSEvent* event);
  bool performKeyEquivalent(NSEvent* event) override;
  void keyDown(NSEvent* event) override;
  NSResponder* nextResponder() const override;
  NSEvent* currentEvent() const;

  // The window's field editor, the NSTextView its text fields are edited
  // with; made on the first request that may create it (null before).
  NSResponder* fieldEditor(bool create, NSObject* forObject);
  void setFieldEditorFactory(std::function<std::shared_ptr<NSResponder>(NSWindow*)> factory);

  // Runs pending layout and paints now.
  void display();
  void layoutIfNeeded();
  void displayIfNeeded() { display(); }
  void setViewsNeedDisplay(bool) {}
  void invalidateShadow() {}

  // The layer's side.
  ws::WindowWidget* widget() const { return widget_; }
  // Re-applies the window's flags, order and geometry to Qt.
  void applyToQt();
  // Height of what the layer shows above the content (a menu bar).
  CGFloat topInset() const { return topInset_; }
  void setTopInset(CGFloat inset);
  // Where the content view's top lies in the window's Qt widget: below
  // what the layer shows above the content, above the widget's top by the
  // title bar strip the layer leaves out (titlebarStripHeight).
  CGFloat contentTopInWidget() const;
  // From Qt: the window manager moved, resized or closed the window.
  void qtGeometryChanged(NSRect contentInScreen);
  void qtCloseRequested();
  // From Qt: the window manager minimised or restored the window.
  void qtMinimizedChanged(bool minimized);
  // Where the window lies in the application's order of windows (higher
  // in front), and from the desktop: the window manager stacks it there.
  std::uint64_t orderStamp() const { return orderStamp_; }
  void desktopStackedAt(std::uint64_t stamp) { orderStamp_ = stamp; }

 private:
  friend class NSApplication;
  void initWindow(const NSRect& contentRect, NSWindowStyleMask style);
  void updateQtFlags();
  void postEvent(ws::WindowEvent event);
  void trackMouse(NSEvent* event);
  void sendMouseEvent(NSEvent* event);
  NSView* mouseDownView(int button) const;

  std::shared_ptr<NSView> contentView_;
  std::shared_ptr<NSViewController> contentViewController_;
  NSRect frame_;
  NSSize minSize_{0, 0};
  NSSize maxSize_{1e7, 1e7};
  std::string title_;
  std::string miniwindowTitle_;
  NSWindowStyleMask styleMask_ = NSWindowStyleMaskTitled;
  NSWindowTitleVisibility titleVisibility_ = NSWindowTitleVisible;
  bool titlebarTransparent_ = false;
  std::shared_ptr<NSButton> standardButtons_[3];
  NSColor backgroundColor_ = NSColor::windowBackgroundColor();
  bool opaque_ = true;
  bool hasShadow_ = true;
  CGFloat alpha_ = 1.0;
  bool movable_ = true;
  bool movableByBackground_ = false;
  bool ignoresMouseEvents_ = false;
  bool popUp_ = false;
  bool acceptsMouseMoved_ = false;
  bool hidesOnDeactivate_ = false;
  bool visible_ = false;
  bool miniaturized_ = false;
  bool zoomed_ = false;
  NSRect unzoomedFrame_;
  NSWindowLevel level_ = NSNormalWindowLevel;
  std::uint64_t orderStamp_ = 0;
  NSInteger windowNumber_ = 0;
  std::string autosaveName_;
  ws::WeakRef<NSWindowDelegate> delegate_;
  ws::WeakRef<NSResponder> firstResponder_;
  ws::WeakRef<NSView> initialFirstResponder_;
  ws::WeakRef<NSView> downViews_[3];
  bool movingWindow_ = false;
  NSPoint moveStartMouse_;
  NSPoint moveStartOrigin_;
  std::shared_ptr<NSEvent> currentEvent_;
  std::vector<std::shared_ptr<NSWindow>> children_;
  ws::WeakRef<NSWindow> parent_;
  std::shared_ptr<NSResponder> fieldEditor_;
  std::function<std::shared_ptr<NSResponder>(NSWindow*)> fieldEditorFactory_;
  ws::WindowWidget* widget_ = nullptr;
  CGFloat topInset_ = 0;
  CGFloat titlebarStrip_ = 0;
  bool applyingToQt_ = false;
  // A window just shown waits for the window manager's first placement.
  bool awaitingPlacement_ = false;
};

class NSPanel : public NSWindow {
 public:
  NSPanel();
  NSPanel(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing = NSBackingStoreBuffered,
          bool defer = false);
  bool isFloatingPanel() const { return floating_; }
  // Floating panels have level 3.
  void setFloatingPanel(bool floating);
  bool becomesKeyOnlyIfNeeded() const { return becomesKeyOnlyIfNeeded_; }
  void setBecomesKeyOnlyIfNeeded(bool b) { becomesKeyOnlyIfNeeded_ = b; }
  bool worksWhenModal() const { return worksWhenModal_; }
  void setWorksWhenModal(bool w) { worksWhenModal_ = w; }
  bool canBecomeMainWindow() const override { return false; }

 private:
  bool floating_ = false;
  bool becomesKeyOnlyIfNeeded_ = false;
  bool worksWhenModal_ = false;
};
