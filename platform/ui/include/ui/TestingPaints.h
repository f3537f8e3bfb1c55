#pragma once
// Test support (like Testing.h, this header includes Qt): a record of the
// paint events Qt delivers to the widgets of this process while the record
// lives, each with the widget and the rectangle painted, so tests can tell
// what a change repainted and where, and the pixels a window shows after
// its repaints beside those a whole repaint would give.

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <vector>

#include "ui/Testing.h"

namespace ws::test {

class PaintLog : public QObject {
 public:
  struct Paint {
    QWidget* widget;
    QRect inWindow;  // the painted rectangle in the coordinates of the widget's window
  };

  PaintLog() { QCoreApplication::instance()->installEventFilter(this); }
  ~PaintLog() override { QCoreApplication::instance()->removeEventFilter(this); }
  PaintLog(const PaintLog&) = delete;
  PaintLog& operator=(const PaintLog&) = delete;

  const std::vector<Paint>& paints() const { return paints_; }
  void clear() { paints_.clear(); }

  // The paint events of the view's own widget.
  int paintsOf(const NSView* view) const {
    QWidget* widget = WidgetOf(view);
    int n = 0;
    for (const Paint& p : paints_) n += p.widget == widget ? 1 : 0;
    return n;
  }
  // Everything painted, as one region of window coordinates.
  QRegion painted() const {
    QRegion region;
    for (const Paint& p : paints_) region += p.inWindow;
    return region;
  }
  // The view's rectangle in its window, as Qt places its widget.
  static QRect RectInWindow(const NSView* view) {
    QWidget* widget = WidgetOf(view);
    if (!widget) return {};
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
  }

  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && object->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(object);
      const QRect r = static_cast<QPaintEvent*>(event)->rect();
      paints_.push_back({widget, QRect(widget->mapTo(widget->window(), r.topLeft()), r.size())});
    }
    return false;
  }

 private:
  std::vector<Paint> paints_;
};

// What the window shows now: its backing store as the repaints so far
// left it.
inline QImage ShownPixels(const NSWindow* window) {
  Drain();
  QWidget* widget = WidgetOf(window);
  QWindow* handle = widget ? widget->windowHandle() : nullptr;
  if (!handle || !handle->screen()) return {};
  return handle->screen()->grabWindow(widget->winId()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// What the window would show were all of it painted afresh.
inline QImage FreshPixels(const NSWindow* window) {
  Drain();
  QWidget* widget = WidgetOf(window);
  if (!widget) return {};
  return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// How many pixels two pictures of a window differ in (-1: not the same
// size), so a failure says how much rather than printing the pictures.
inline int DifferingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return -1;
  const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  int n = 0;
  for (int row = 0; row < x.height(); ++row) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
    for (int col = 0; col < x.width(); ++col) n += p[col] != q[col] ? 1 : 0;
  }
  return n;
}

}  // namespace ws::test
