#pragma once
// The mixer page: a sideways-scrolling page holding one row per unit, in
// the order of the device list, with a 9-point gap before the second
// unit's row. A row holds one strip per input channel (master included);
// it decides which strips show (mixer visibility, stereo pairs) and
// follows the unit going offline.

#include <memory>
#include <vector>

#include "AudioDevice.h"
#include "CustomButton.h"
#include "CustomNSView.h"
#include "MixerChannelStripView.h"
#include "MixerIOScrollView.h"

class MixerDeviceView : public CustomNSView {
 public:
  explicit MixerDeviceView(const NSRect& frame = NSZeroRect);

  std::vector<std::shared_ptr<MixerChannelStripView>> channelStrips;

  // Builds one strip per input channel of the unit, the key-view rings and
  // the offline listener.
  void populate(const std::shared_ptr<AudioDevice>& unit);
  void layout() override;
  bool isFlipped() const override { return true; }
};

class MixerMainContentView : public NSView {
 public:
  explicit MixerMainContentView(const NSRect& frame = NSZeroRect);

  std::vector<std::shared_ptr<MixerDeviceView>> mixerDeviceViews;
  // Only its width is used: the gap before the second row.
  std::shared_ptr<mixerIOSeparatorView> separatorView;

  bool isFlipped() const override { return true; }
  void layout() override;
  void populate();
  // The shown aux blocks of the first strip of the first row (0 without).
  int getNumberOfDisplayedAuxMixers() const;
  // The first row's height (0 without rows).
  CGFloat mixerViewHeight() const;
  // A mixer view button shows or hides one mix in every strip.
  void hideChannelBlock(CustomButton* button);
};

class MixerMainView : public MixerIOScrollView {
 public:
  explicit MixerMainView(const NSRect& frame = NSZeroRect);
  std::shared_ptr<MixerMainContentView> cV;
};
