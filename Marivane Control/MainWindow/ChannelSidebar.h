#pragma once
// The row-label column left of the pages: the mixer page's column and the
// I/O page's, one above the other; the page switch shows one of them.

#include <memory>

#include "IoLabelView.h"
#include "MixerLabelView.h"
#include "ui/WindowSystem.h"

class ChannelSidebar : public NSView {
 public:
  explicit ChannelSidebar(const NSRect& frame = NSZeroRect);

  std::shared_ptr<MixerSidebar> mixerSidebar;
  std::shared_ptr<IoSidebar> ioSidebar;

  // Both columns take the sidebar's size.
  void layout() override;
  void populate();
  // Brings the chosen column to the front and hides the other.
  void showMixerSidebar(bool show);
  bool isFlipped() const override { return true; }
};
