#pragma once
// View and window controllers.
//
// A view controller makes its view on the first read of `view`: loadView
// (by default a plain view with a zero frame) and then viewDidLoad. It
// follows its view in the responder chain (the view's next responder is
// the controller, the controller's the view's superview, or the window
// for a content view). viewWillAppear and viewDidAppear run when the view
// is in a window that comes on screen (or enters a window already on
// screen); viewWillDisappear and viewDidDisappear when it goes.
//
// A window controller holds its window, made on the first read of
// `window` (loadWindow, then windowDidLoad) unless it was given one.

#include <memory>
#include <string>

#include "ui/NSResponder.h"

class NSView;
class NSWindow;

class NSViewController : public NSResponder {
 public:
  NSViewController() = default;
  ~NSViewController() override;

  // Loads the view on first read.
  NSView* view();
  std::shared_ptr<NSView> viewShared();
  void setView(const std::shared_ptr<NSView>& view);
  bool isViewLoaded() const { return view_ != nullptr; }
  void loadViewIfNeeded() { view(); }

  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear() {}
  virtual void viewDidAppear() {}
  virtual void viewWillDisappear() {}
  virtual void viewDidDisappear() {}

  const std::shared_ptr<NSObject>& representedObject() const { return representedObject_; }
  virtual void setRepresentedObject(std::shared_ptr<NSObject> object) { representedObject_ = std::move(object); }
  const std::string& title() const { return title_; }
  void setTitle(const std::string& title) { title_ = title; }

  NSResponder* nextResponder() const override;

  // The layer's side: the view's window came on screen or left it.
  void viewAppearanceChanged(bool onScreen);
  bool isViewOnScreen() const { return appeared_; }

 private:
  std::shared_ptr<NSView> view_;
  std::shared_ptr<NSObject> representedObject_;
  std::string title_;
  bool loading_ = false;
  bool appeared_ = false;
};

class NSWindowController : public NSResponder {
 public:
  explicit NSWindowController(std::shared_ptr<NSWindow> window = nullptr);
  ~NSWindowController() override;

  // Loads the window on first read.
  NSWindow* window();
  std::shared_ptr<NSWindow> windowShared();
  void setWindow(std::shared_ptr<NSWindow> window);
  bool isWindowLoaded() const { return window_ != nullptr; }

  virtual void windowWillLoad() {}
  // Makes no window by default (windows are built in code).
  virtual void loadWindow() {}
  virtual void windowDidLoad() {}

  // Makes the window key and orders it front.
  virtual void showWindow(NSObject* sender);
  void close();

  NSViewController* contentViewController() const;
  void setContentViewController(const std::shared_ptr<NSViewController>& controller);
  const std::string& windowFrameAutosaveName() const { return autosaveName_; }
  void setWindowFrameAutosaveName(const std::string& name);

 private:
  std::shared_ptr<NSWindow> window_;
  std::string autosaveName_;
  bool loaded_ = false;
};
