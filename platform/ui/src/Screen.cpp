// Screens: Qt's, or the tests' own, in global coordinates with the origin
// at the primary screen's bottom left and y up.
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "QtBridge.h"

namespace ws {
namespace {
// While this is non-empty it stands in for Qt's screens, and its first entry counts as the primary
// one.
std::vector<std::shared_ptr<NSScreen>> g_override;
}

// Replaces the whole list, so calling it with no frames brings Qt's screens back.
void SetScreenOverride(const std::vector<NSRect>& frames, const std::vector<NSRect>& visibleFrames) {
  g_override.clear();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A screen without a visible frame of its own uses its full frame.
    NSRect visible = i < visibleFrames.size() ? visibleFrames[i] : frames[i];
    g_override.push_back(std::make_shared<NSScreen>(frames[i], visible, 1.0, "Screen " + std::to_string(i + 1)));
  }
}

// This height is the pivot for flipping y in both directions; it is 0 when there is no application
// or no screen.
CGFloat PrimaryScreenHeight() {
  if (!g_override.empty()) return g_override.front()->frame().size.height;
  if (!QGuiApplication::instance()) return 0;
  QScreen* primary = QGuiApplication::primaryScreen();
  return primary ? primary->geometry().height() : 0;
}

QRect ToQtGlobal(const NSRect& r) {
  // NaN and infinity become 0, since lround has no defined result for them.
  auto fin = [](double v) { return std::isfinite(v) ? v : 0.0; };
  double x = fin(r.origin.x), y = fin(r.origin.y), w = fin(r.size.width), h = fin(r.size.height);
  // With a primary screen 1080 high, a rect at y 100 and 200 high gets its top at 1080 - 300 =
  // 780.
  double top = PrimaryScreenHeight() - (y + h);
  return QRect(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(top)),
               static_cast<int>(std::lround(std::max(0.0, w))), static_cast<int>(std::lround(std::max(0.0, h))));
}

NSRect FromQtGlobal(const QRect& r) { return FromQtGlobal(QRectF(r)); }

NSRect FromQtGlobal(const QRectF& r) {
  // The same flip backwards: top 780 and height 200 give 1080 - 980 = 100.
  return NSRect(r.x(), PrimaryScreenHeight() - (r.y() + r.height()), r.width(), r.height());
}

}  // namespace ws

NSScreen::NSScreen(const NSRect& frame, const NSRect& visibleFrame, CGFloat scale, std::string name)
    : frame_(frame), visibleFrame_(visibleFrame), scale_(scale), name_(std::move(name)) {}

std::vector<std::shared_ptr<NSScreen>> NSScreen::screens() {
  if (!ws::g_override.empty()) return ws::g_override;
  std::vector<std::shared_ptr<NSScreen>> result;
  if (!QGuiApplication::instance()) return result;
  QList<QScreen*> list = QGuiApplication::screens();
  QScreen* primary = QGuiApplication::primaryScreen();
  // The primary goes first because mainScreen() falls back to the front of this list.
  if (primary) list.removeAll(primary), list.prepend(primary);
  for (QScreen* s : list) {
    result.push_back(std::make_shared<NSScreen>(ws::FromQtGlobal(s->geometry()), ws::FromQtGlobal(s->availableGeometry()),
                                                s->devicePixelRatio(), s->name().toStdString()));
  }
  return result;
}

std::shared_ptr<NSScreen> NSScreen::mainScreen() {
  auto all = screens();
  if (all.empty()) return nullptr;
  // The key window's centre picks the screen; a centre outside them all falls through to the
  // first.
  if (NSWindow* key = ws::KeyWindow()) {
    NSRect f = key->frame();
    NSPoint centre(f.midX(), f.midY());
    for (auto& s : all)
      if (s->frame().contains(centre)) return s;
  }
  return all.front();
}
