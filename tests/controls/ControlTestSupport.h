#pragma once
// What the control tests share: listeners that note what they hear, a
// window to host controls in, real Qt mouse input aimed at a control, and
// look-ups in drawing records.
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CustomButton.h"
#include "CustomSlider.h"
#include "ui/Testing.h"

namespace control_tests {

// Notes every click report: which button, its state then and the modifier
// flags of its last event.
class ButtonListener : public NSObject, public CustomButtonListener {
 public:
  struct Heard {
    CustomButton* sender;
    bool toggleState;
    NSInteger selectedIndex;
    bool buttonPressed;
    bool triggeredDoubleClick;
    NSEventModifierFlags flags;
  };
  std::vector<Heard> heard;
  std::function<void(CustomButton*)> onClick;
  void buttonClicked(CustomButton* sender) override {
    heard.push_back({sender, sender->toggleState, sender->selectedIndex, sender->buttonPressed,
                     sender->triggeredDoubleClick, sender->lastEvent ? sender->lastEvent->modifierFlags() : 0});
    if (onClick) onClick(sender);
  }
};

// Notes every slider report with the value it carried.
class SliderListener : public NSObject, public CustomSliderListener {
 public:
  std::vector<double> values;
  void sliderChanged(CustomSlider* sender) override { values.push_back(sender->value); }
};

// An unflipped content view of the given size in a key window; controls
// are added to `content`.
struct Host {
  explicit Host(NSSize size = NSSize(400, 200), bool flipped = false) {
    window = ws::test::HostWindow(nullptr, size, flipped);
    content = window->contentViewShared();
  }
  ~Host() { ws::test::CloseAllWindows(); }
  template <class T>
  std::shared_ptr<T> add(std::shared_ptr<T> view) {
    content->addSubview(view);
    ws::test::Drain();
    return view;
  }
  std::shared_ptr<NSWindow> window;
  std::shared_ptr<NSView> content;
};

// A point of a view in the Qt coordinates of its window's widget.
inline QPoint QtPoint(const NSView* view, NSPoint pointInView) {
  NSPoint w = ws::test::WindowPoint(view, pointInView);
  NSWindow* window = view->window();
  return QPoint(static_cast<int>(w.x), static_cast<int>(window->frame().size.height - w.y));
}

// Real Qt input on the window's widget, through the layer's translation.
inline void QtPress(const NSView* view, NSPoint p, Qt::KeyboardModifiers mods = {}) {
  QTest::mousePress(ws::test::WidgetOf(view->window()), Qt::LeftButton, mods, QtPoint(view, p));
}
inline void QtRelease(const NSView* view, NSPoint p, Qt::KeyboardModifiers mods = {}) {
  QTest::mouseRelease(ws::test::WidgetOf(view->window()), Qt::LeftButton, mods, QtPoint(view, p));
}
inline void QtMove(const NSView* view, NSPoint p) {
  QTest::mouseMove(ws::test::WidgetOf(view->window()), QtPoint(view, p));
}
inline void QtClick(const NSView* view, Qt::KeyboardModifiers mods = {}) {
  NSPoint c = ws::test::Center(view);
  QtPress(view, c, mods);
  QtRelease(view, c, mods);
  ws::test::Drain();
}

// The drawing of one view alone, and its operations of one kind.
inline ws::DrawRecording Ops(NSView* view, ws::DrawOp::Kind kind) {
  return ws::test::OpsOfKind(ws::test::Record(view, false), kind);
}

}  // namespace control_tests
