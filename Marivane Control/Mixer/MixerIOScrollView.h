#pragma once
// The base of the two page scroll views (mixer and I/O): black under the
// page, the window's colour beyond it, scrolling
// sideways only with the application's dark scroller; a mostly vertical
// wheel movement goes on to the main window.

#include "ui/WindowSystem.h"

// What a scroll view shows where its document does not reach (a window
// wider or taller than the page), and a scroller with nothing to scroll:
// the window's background colour; in a window that paints none, the
// colour of the nearest enclosing view that paints one; else the
// platform's window colour.
NSColor UncoveredAreaColor(const NSView& view);
// Gives the scroll view, and its layer, that colour.
void ShowUncoveredAreaColor(NSScrollView& view);

class MixerIOScrollView : public NSScrollView {
 public:
  explicit MixerIOScrollView(const NSRect& frame = NSZeroRect);
  // The scroll view's own layout, then the document view's.
  void layout() override;
  void keyDown(NSEvent*) override {}
  void scrollWheel(NSEvent* event) override;
};

// The black bar in the gap between two units' rows on a page, lettered for
// the second unit. The page containers use only its width.
class mixerIOSeparatorView : public NSView {
 public:
  mixerIOSeparatorView();
  // The second unit's letter, "B", in a 20-high strip 4 points below the top.
  std::shared_ptr<NSText> letter;
  void layout() override;
  void drawRect(const NSRect& dirtyRect) override;
};
