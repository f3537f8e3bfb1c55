#pragma once
// The base of the two page scroll views (mixer and I/O): black, scrolling
// sideways only with the application's dark scroller; a mostly vertical
// wheel movement goes on to the main window.

#include "ui/WindowSystem.h"

class MixerIOScrollView : public NSScrollView {
 public:
  explicit MixerIOScrollView(const NSRect& frame = NSZeroRect);
  // The scroll view's own layout, then the document view's.
  void layout() override;
  void keyDown(NSEvent*) override {}
  void scrollWheel(NSEvent* event) override;
};

// The gap between two units' rows on a page, lettered for the second unit.
// The page containers use only its width.
class mixerIOSeparatorView : public NSView {
 public:
  mixerIOSeparatorView();
  std::shared_ptr<NSTextField> unitLabel;
  bool isFlipped() const override { return true; }
};
