/*
 * Builds the mixer page's strips and rows and packs them from left to right. populate() creates a
 * strip for every input channel, shown or not; MixerDeviceView::layout() decides visibility by
 * reading the channel's flags afresh, so a changed flag takes effect at the next layout. Widths
 * add up from strips to row and from rows to content, which is why a row is laid out before the
 * next one is placed.
 */
#include "MixerMainView.h"
#include "ViewLook.h"

#include "AppGlobals.h"
#include "UIConstants.h"

// --- MixerDeviceView -----------------------------------------------------------

MixerDeviceView::MixerDeviceView(const NSRect& frame) : CustomNSView(frame) {
  setFrameSize(NSSize(0, 862));
  setFrameOrigin(NSPoint(0, 0));
  PaintLayer(*this, NSColor::rgb255(26, 26, 28));
}

void MixerDeviceView::populate(const std::shared_ptr<AudioDevice>& unit) {
  channelStrips.clear();
  // A row without a unit stays empty, and layout() then leaves its frame as the constructor set
  // it, with no width.
  if (!unit) return;
  const auto& channels = unit->inputChannels();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    auto strip = std::make_shared<MixerChannelStripView>(channels[i], static_cast<int>(i));
    channelStrips.push_back(strip);
    addSubview(strip);
    // Links channel label, fader label and name label in three separate rings, so the key focus
    // moves between strips within the same kind of field. With three strips the links run 0 to 1,
    // 1 to 2 and, from the block below, 2 back to 0. A single strip links to itself.
    if (i > 0) {
      const auto& previous = channelStrips[i - 1];
      previous->channelHeader->channelLabel->setNextKeyView(strip->channelHeader->channelLabel.get());
      previous->mainMixer->faderLabel->setNextKeyView(strip->mainMixer->faderLabel.get());
      previous->mainMixer->nameLabel->setNextKeyView(strip->mainMixer->nameLabel.get());
    }
    if (i + 1 == channels.size()) {
      const auto& first = channelStrips.front();
      strip->channelHeader->channelLabel->setNextKeyView(first->channelHeader->channelLabel.get());
      strip->mainMixer->faderLabel->setNextKeyView(first->mainMixer->faderLabel.get());
      strip->mainMixer->nameLabel->setNextKeyView(first->mainMixer->nameLabel.get());
    }
  }
  if (auto offline = unit->offline()) {
    // The listener may outlive the row, since a rebuild drops the rows while the unit can live on.
    // The weak reference then yields null and nothing happens, where a captured this would dangle.
    ws::WeakRef<MixerDeviceView> weakRow(this);
    offline->addChangeNotificationForName(kUIListenerKey, [weakRow] {
      if (MixerDeviceView* row = weakRow.get()) row->layout();
    });
  }
}

void MixerDeviceView::layout() {
  if (channelStrips.empty()) {
    CustomNSView::layout();
    return;
  }
  const CGFloat H = channelStrips.front()->frame().size.height;
  CGFloat x = 0;
  for (const auto& strip : channelStrips) {
    const auto& channel = strip->channel;
    // The master needs no enabled flag to be a candidate. For other channels a missing flag or a
    // flag without a value counts as off.
    bool candidate = channel && channel->hardwareType == HardwareChannelType::isMaster;
    if (!candidate && channel) {
      if (auto enabled = channel->enabled()) candidate = enabled->value().value_or(false);
    }
    bool shown = false;
    if (candidate) {
      bool stereo = false;
      if (auto flag = channel->stereo()) stereo = flag->value().value_or(false);
      // A stereo pair is shown through its odd element: of elements 1 and 2, strip 1 stays and
      // strip 2 is hidden. Hidden strips do not advance x, so the next shown strip closes the gap.
      shown = !stereo || (channel->element % 2) == 1;
    }
    strip->setHidden(!shown);
    if (!candidate) strip->mainMixer->monoStereoButton->hover = false;
    if (shown) {
      strip->setFrameOrigin(NSPoint(x, 0));
      x += strip->frame().size.width;
    }
    strip->layout();
  }
  setFrameSize(NSSize(x, H));
  CustomNSView::layout();
}

// --- MixerMainContentView --------------------------------------------------------

MixerMainContentView::MixerMainContentView(const NSRect& frame)
    : NSView(frame), separatorView(std::make_shared<mixerIOSeparatorView>()) {
  PaintLayer(*this, NSColor::blackColor());
}

void MixerMainContentView::populate() {
  // Old rows are detached from the view before the list lets go of them; otherwise they would
  // remain as subviews beside the new ones.
  for (const auto& row : mixerDeviceViews) row->removeFromSuperview();
  mixerDeviceViews.clear();
  for (const auto& unit : audioDevices) {
    auto row = std::make_shared<MixerDeviceView>();
    row->populate(unit);
    mixerDeviceViews.push_back(row);
    addSubview(row);
  }
}

void MixerMainContentView::layout() {
  NSView::layout();
  CGFloat x = 0, h = 0;
  for (std::size_t i = 0; i < mixerDeviceViews.size(); ++i) {
    const auto& row = mixerDeviceViews[i];
    row->layout();
    if (i == 1) {
      if (!row->channelStrips.empty()) row->channelStrips.front()->channelHeader->firstInDevice = true;
      x += separatorView->frame().size.width;
    }
    row->setFrameOrigin(NSPoint(x, 0));
    x += row->frame().size.width;
    h = row->frame().size.height;
  }
  setFrameSize(NSSize(x, h));
}

int MixerMainContentView::getNumberOfDisplayedAuxMixers() const {
  if (mixerDeviceViews.empty() || mixerDeviceViews.front()->channelStrips.empty()) return 0;
  int count = 0;
  // Counting one strip is enough because hideChannelBlock() passes each change to every strip of
  // every row.
  for (const auto& aux : mixerDeviceViews.front()->channelStrips.front()->channelAux)
    if (!aux->isHidden()) ++count;
  return count;
}

CGFloat MixerMainContentView::mixerViewHeight() const {
  return mixerDeviceViews.empty() ? 0 : mixerDeviceViews.front()->frame().size.height;
}

void MixerMainContentView::hideChannelBlock(CustomButton* button) {
  for (const auto& row : mixerDeviceViews) {
    for (const auto& strip : row->channelStrips) strip->hideChannelBlock(button);
    row->layout();
  }
  // Each row has resized itself by now; this moves the rows to match and updates the content size
  // that the scroll view works with.
  layout();
}

// --- MixerMainView ------------------------------------------------------------------

MixerMainView::MixerMainView(const NSRect& frame)
    : MixerIOScrollView(frame), cV(std::make_shared<MixerMainContentView>(NSZeroRect)) {
  setDocumentView(cV);
  cV->setFrameOrigin(NSPoint(0, 0));
}
