// View and window controllers.
#include "QtBridge.h"
#include "ui/NSViewController.h"

namespace ws {

// Links view controllers into the responder chain and tells them when their views come on or go
// off screen. A controller makes itself the next responder of its view, and the lookup here reads
// that stored link back, giving null when something else is there. Views are loaded on the first
// request through viewShared and windows through windowShared, each with a flag that stops a
// nested request from loading twice. Appearance reports walk down from a root view, and a
// controller ignores a state it already has.
NSViewController* ControllerOfView(const NSView* view) {
  return view ? dynamic_cast<NSViewController*>(view->NSResponder::nextResponder()) : nullptr;
}

void NoteViewOnScreen(NSView* view, bool onScreen) {
  NSViewController* controller = ControllerOfView(view);
  // A controller can also be the next responder of a view that is not its own; the comparison
  // leaves such a view out.
  if (controller && controller->viewShared().get() == view) controller->viewAppearanceChanged(onScreen);
}

void NoteViewsOnScreen(NSView* root, bool onScreen) {
  if (!root) return;
  auto keep = retainObject(root);
  NoteViewOnScreen(root, onScreen);
  // The loop runs over a local list, because the controllers' callbacks may add or remove subviews
  // meanwhile.
  auto children = root->subviews();
  for (auto& child : children) NoteViewsOnScreen(child.get(), onScreen);
}

}  // namespace ws

NSViewController::~NSViewController() {
  // The link is cleared only while it still points here, so a next responder set by someone else
  // stays.
  if (view_ && ws::ControllerOfView(view_.get()) == this) view_->setNextResponder(nullptr);
}

NSView* NSViewController::view() { return viewShared().get(); }

std::shared_ptr<NSView> NSViewController::viewShared() {
  if (!view_ && !loading_) {
    auto keep = retainObject(this);
    // A loadView that asks for the view gets null instead of starting a second load.
    loading_ = true;
    loadView();
    loading_ = false;
    // If loadView set nothing, an empty view stands in, so viewDidLoad finds one.
    if (!view_) setView(std::make_shared<NSView>());
    viewDidLoad();
  }
  return view_;
}

void NSViewController::loadView() { setView(std::make_shared<NSView>(NSZeroRect)); }

void NSViewController::setView(const std::shared_ptr<NSView>& view) {
  if (view == view_) return;
  if (view_ && ws::ControllerOfView(view_.get()) == this) view_->setNextResponder(nullptr);
  view_ = view;
  // A new view has not been reported on screen yet, whatever the old one's state was.
  appeared_ = false;
  if (view_) view_->setNextResponder(this);
}

NSResponder* NSViewController::nextResponder() const {
  // A responder set by hand wins over the view hierarchy; the window follows only for its content
  // view.
  if (NSResponder* explicitNext = NSResponder::nextResponder()) return explicitNext;
  if (!view_) return nullptr;
  if (NSView* super = view_->superview()) return super;
  if (NSWindow* w = view_->window(); w && w->contentView() == view_.get()) return w;
  return nullptr;
}

void NSViewController::viewAppearanceChanged(bool onScreen) {
  if (onScreen == appeared_) return;
  auto keep = retainObject(this);
  // Set before the callbacks, so a nested report of the same state returns at the check above.
  appeared_ = onScreen;
  if (onScreen) {
    viewWillAppear();
    viewDidAppear();
  } else {
    viewWillDisappear();
    viewDidDisappear();
  }
}

// ---------------------------------------------------------------------------

NSWindowController::NSWindowController(std::shared_ptr<NSWindow> window) : window_(std::move(window)) {
  loaded_ = window_ != nullptr;
  registerAction("showWindow:", [this](NSObject* sender) { showWindow(sender); });
}

NSWindowController::~NSWindowController() = default;

NSWindow* NSWindowController::window() { return windowShared().get(); }

std::shared_ptr<NSWindow> NSWindowController::windowShared() {
  if (!loaded_) {
    // Set before loading, so window() called from loadWindow does not load again. A load that
    // yields no window is not retried.
    loaded_ = true;
    auto keep = retainObject(this);
    windowWillLoad();
    loadWindow();
    if (window_) windowDidLoad();
  }
  return window_;
}

void NSWindowController::setWindow(std::shared_ptr<NSWindow> window) {
  window_ = std::move(window);
  loaded_ = true;
  // Applies a name that was given before there was a window.
  if (window_ && !autosaveName_.empty()) window_->setFrameAutosaveName(autosaveName_);
}

void NSWindowController::showWindow(NSObject*) {
  if (NSWindow* w = window()) w->makeKeyAndOrderFront(nullptr);
}

void NSWindowController::close() {
  // Reads window_ directly, so closing does not load a window.
  if (window_) window_->close();
}

NSViewController* NSWindowController::contentViewController() const {
  return window_ ? window_->contentViewController() : nullptr;
}

void NSWindowController::setContentViewController(const std::shared_ptr<NSViewController>& controller) {
  if (NSWindow* w = window()) w->setContentViewController(controller);
}

void NSWindowController::setWindowFrameAutosaveName(const std::string& name) {
  autosaveName_ = name;
  if (window_) window_->setFrameAutosaveName(name);
}
