#pragma once
// Test support (like Testing.h, this header includes Qt): a record of the
// paint events Qt delivers to the widgets of this process while the record
// lives, each with the widget and the rectangle painted, so tests can tell
// what a change repainted and where.

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>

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

}  // namespace ws::test
