#pragma once
// The screenshot tool's scenes. A scene builds views, windows or both,
// returns the picture to save and cleans up after itself; each scene file
// registers its scenes with a static ScreenshotScene.
#define MARIVANE_UI_TESTING_NO_GTEST
#include <QImage>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/Testing.h"

struct ScreenshotScene {
  ScreenshotScene(std::string file, std::function<QImage()> draw);
};

namespace screenshots {

// A flipped view that draws with a callback (labels, grids, backdrops).
class Canvas : public NSView {
 public:
  Canvas(const NSRect& frame, std::function<void(Canvas*)> draw) : NSView(frame), draw_(std::move(draw)) {}
  bool isFlipped() const override { return true; }
  void drawRect(const NSRect&) override {
    if (draw_) draw_(this);
  }

 private:
  std::function<void(Canvas*)> draw_;
};

// The applications' dark backdrop with a title line at the top.
std::shared_ptr<Canvas> Backdrop(NSSize size, const std::string& title);
// A caption drawn at a point of a flipped view (top left of the text).
void Caption(const std::string& text, NSPoint at, CGFloat size = 10,
             const NSColor& color = NSColor(0.85, 0.85, 0.86, 1), CGFloat width = 200);
// A view that draws one caption (top left at the point of a flipped
// superview).
std::shared_ptr<Canvas> Label(const std::string& text, NSPoint at, CGFloat width = 220, CGFloat size = 10);
// Shows the view in a window, grabs it, closes the window.
QImage Shoot(const std::shared_ptr<NSView>& view);
// The main screen with the visible ones of these windows where they stand,
// the first lowest.
QImage ShootScreen(const std::vector<NSWindow*>& windows);

}  // namespace screenshots
