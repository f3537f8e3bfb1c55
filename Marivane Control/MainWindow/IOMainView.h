#pragma once
// The I/O page: a sideways-scrolling page holding one row per unit, in
// the order of the device list, with a 9-point gap before the second
// unit's row.

#include <memory>
#include <vector>

#include "IoDeviceView.h"
#include "MixerIOScrollView.h"

class IOMainContentView : public NSView {
 public:
  explicit IOMainContentView(const NSRect& frame = NSZeroRect);

  std::vector<std::shared_ptr<IODeviceView>> ioDeviceViews;
  std::shared_ptr<mixerIOSeparatorView> separatorView;

  bool isFlipped() const override { return true; }
  void layout() override;
  void populate();
};

class IOMainView : public MixerIOScrollView {
 public:
  explicit IOMainView(const NSRect& frame = NSZeroRect);
  std::shared_ptr<IOMainContentView> cV;
};
