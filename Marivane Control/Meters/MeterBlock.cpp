/*
 * Sizes a strip's meter block and keeps its meter and icon in step with the channel. The base view
 * takes its height from the page and the first unit, then picks the tallest meter row and matching
 * scale image for it. The channel blocks listen to properties and run hardwareSync on a change,
 * which chooses the icon and mono or stereo and ends in applyType. A base constructor cannot reach
 * a derived override, so each block class sets its own backdrop colour and runs its own sync while
 * it is constructed.
 */
#include "MeterBlock.h"

#include <cmath>

#include "AudioDevice.h"
#include "ShellServices.h"
#include "UIConstants.h"
#include "ui/NSImage.h"

namespace {
constexpr char kMeterBlockListenerKey[] = "PravenaControl";
constexpr CGFloat kMonoMeterX = 35, kStereoMeterX = 30;
constexpr CGFloat kMonoMarksX = 42, kStereoMarksX = 44;
constexpr CGFloat kMonoIconX = 8, kStereoIconX = 6, kIconY = 17;

// A null image draws nothing. The empty source rectangle stands for the whole image, and the last
// argument keeps it upright in a flipped view.
void DrawImageAt(const std::shared_ptr<NSImage>& image, CGFloat x, CGFloat y, bool truncate = false) {
  if (!image) return;
  NSSize size = image->size();
  if (truncate) size = NSSize(std::trunc(size.width), std::trunc(size.height));
  image->drawInRect(NSRect(x, y, size.width, size.height), NSZeroRect, NSCompositeSourceOver, 1.0, true);
}
}  // namespace

MeterBlockView::MeterBlockView(const NSRect& frame) : CustomNSView(frame) {
  meterMarksImage = NSImage::imageNamed("input-meter-marks");
}

// Aux counts without a case below, such as 2 on a mixer page, keep componentHeight. The
// preamplifier difference is added with a preamplifier on the mixer page, but without one on the
// input and output pages. With no shell the count is 0 and no preamplifier is assumed.
void MeterBlockView::resizeToMixer() {
  if (layoutType == MeterLayoutType::none) return;
  ShellServices* shell = controls::Shell();
  const int A = shell ? shell->visibleAuxBlockCount() : 0;
  bool M = false;
  if (shell) {
    const auto devices = shell->audioDevices();
    if (!devices.empty() && devices.front()) M = devices.front()->micPreInstalled();
  }
  CGFloat h = ui::componentHeight;
  switch (layoutType) {
    case MeterLayoutType::mixer:
      if (A == 0) h = ui::mixer0MeterHeight + (M ? ui::mixerMeterMicPreDiff : 0);
      if (A == 1) h = ui::mixer1MeterHeight + (M ? ui::mixerMeterMicPreDiff : 0);
      break;
    case MeterLayoutType::input:
    case MeterLayoutType::output: {
      const CGFloat extra = M ? 0 : ui::ioMeterMicPreDiff;
      if (A == 2) h = ui::ioMeterHeight2 + extra;
      if (A == 3) h = ui::ioMeterHeight3 + extra + (layoutType == MeterLayoutType::output ? 1 : 0);
      if (A == 4) h = ui::ioMeterHeight4 + extra;
      break;
    }
    case MeterLayoutType::none:
      break;
  }
  setFrameSize(NSSize(frame().size.width, h));
}

// With 160 points left after the margins the row of 148 is chosen, since a row of exactly 160 does
// not fit strictly. Row 0 is also the answer when no row fits or h is not finite.
std::size_t MeterBlockView::meterRowFor(CGFloat h) {
  std::size_t row = 0;
  if (!std::isfinite(h)) return row;
  for (std::size_t i = 0; i < MeterSizes.size(); ++i)
    if (MeterSizes[i].height < h - 2 * ui::meterTopMargin && MeterSizes[i].height > MeterSizes[row].height) row = i;
  return row;
}

void MeterBlockView::fitToPage() {
  resizeToMixer();
  // fittedRow_ starts empty and so unequal to a row, which makes the first call set the heights.
  // Later height changes within the same row leave the meters and the marks image alone.
  if (fittedRow_ != meterRowFor(frame().size.height)) setMeterHeight(frame().size.height);
}

void MeterBlockView::setMeterHeight(CGFloat h) {
  fittedRow_ = meterRowFor(h);
  const MeterFormat& format = MeterSizes[*fittedRow_];
  // A block uses either the single meter or the list. A master strip has neither, and only its
  // marks image changes.
  if (meter) {
    meter->setHeights(format.height);
  } else {
    for (const auto& m : meters) m->setHeights(format.height);
  }
  meterMarksImage = NSImage::imageNamed(format.imageName);
  setNeedsDisplay(true);
}

MeterBlock::MeterBlock(const std::shared_ptr<AudioChannel>& _channel, std::optional<bool> _ignoreMixerStereo)
    : MeterBlockView(NSZeroRect), ignoreMixerStereo(_ignoreMixerStereo), channel(_channel) {
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  setFrame(NSRect(ui::setElsewhere, ui::setElsewhere, master ? ui::masterChannelStripWidth : ui::channelStripWidth,
                  ui::componentHeight));
  setWantsLayer(true);
  descriptor = "InputMeterBlock";
  micImage = NSImage::imageNamed("input-icon-mic");
  meter = std::make_shared<Meter>(type);
  meter->setFrameOrigin(NSPoint(kMonoMeterX, ui::meterTopMargin));
  // The block's own background shows between the meter's parts: the
  // meter paints it itself, so its twenty repaints a second leave the
  // block and the strip under it alone.
  meter->setBackdropColor(MeterBlock::backgroundColor());
  addSubview(meter);
  if (channel) {
    if (master) {
      // From here on meter is null for a master strip, so the methods that use it test it first.
      meter->removeFromSuperview();
      meter.reset();
    }
    // The listeners hold the block weakly, so a notification that comes after its end does
    // nothing. The call is virtual: on an output block it runs the output version.
    ws::WeakRef<MeterBlock> weak(this);
    auto sync = [weak] {
      if (MeterBlock* block = weak.get()) block->hardwareSync();
    };
    if (auto input = std::dynamic_pointer_cast<AudioInputChannel>(channel)) {
      if (auto property = input->inputType()) property->addChangeNotificationForName(kMeterBlockListenerKey, sync);
      if (auto property = input->stereo()) property->addChangeNotificationForName(kMeterBlockListenerKey, sync);
    } else if (auto output = std::dynamic_pointer_cast<AudioOutputChannel>(channel)) {
      if (auto property = output->outputType()) property->addChangeNotificationForName(kMeterBlockListenerKey, sync);
    }
    if (!master) {
      meterHelpRegion = HoverHelpRegion{"ChannelLevelMeter", NSRect(0, 0, frame().size.width, frame().size.height), false};
      helpRegions.push_back(*meterHelpRegion);
    }
  }
  MeterBlock::hardwareSync();
}

void MeterBlock::applyType(MeterType newType) {
  type = newType;
  if (meter) {
    // Width and left edge change together: 6 wide at x = 35 or 13 wide at x = 30. Either way one
    // point stays free before the marks, at 42 or 44.
    meter->setType(newType);
    meter->setFrameOrigin(
        NSPoint(newType == MeterType::stereo ? kStereoMeterX : kMonoMeterX, ui::meterTopMargin));
  }
  setNeedsDisplay(true);
}

void MeterBlock::hardwareSync() {
  auto input = std::dynamic_pointer_cast<AudioInputChannel>(channel);
  if (input) {
    // The fallback to the microphone only gives the switch a case; an input without an analog type
    // loses its icon just below.
    switch (input->analogInputType().value_or(AnalogInputType::isMic)) {
      case AnalogInputType::isMic:
        micImage = NSImage::imageNamed("input-icon-mic");
        break;
      case AnalogInputType::isLine:
        micImage = NSImage::imageNamed("input-icon-line");
        break;
      case AnalogInputType::isInstrument:
        micImage = NSImage::imageNamed("input-icon-instrument");
        break;
    }
    if (!input->analogInputType()) micImage.reset();
  }
  MeterType newType = MeterType::mono;
  // The flag has three states. True goes by hardware kind, with digital and playback in stereo;
  // false makes an input follow its stereo link, where a missing or unread link means mono; an
  // empty flag gives mono.
  if (ignoreMixerStereo && *ignoreMixerStereo && channel) {
    switch (channel->hardwareType) {
      case HardwareChannelType::isDigital:
      case HardwareChannelType::isPlayBack:
        newType = MeterType::stereo;
        break;
      case HardwareChannelType::isBlank:
        if (meter) meter->setHidden(true);
        break;
      default:
        break;
    }
  } else if (ignoreMixerStereo && !*ignoreMixerStereo && input) {
    auto link = input->stereo();
    const std::optional<bool> linked = link ? link->value() : std::nullopt;
    if (linked.value_or(false)) newType = MeterType::stereo;
  }
  applyType(newType);
}

void MeterBlock::drawRect(const NSRect& dirtyRect) {
  backgroundColor().setFill();
  NSRectFill(dirtyRect);
  if (!channel || channel->hardwareType == HardwareChannelType::isMaster ||
      channel->hardwareType == HardwareChannelType::isBlank)
    return;
  const bool stereo = type == MeterType::stereo;
  DrawImageAt(meterMarksImage, stereo ? kStereoMarksX : kMonoMarksX, ui::meterTopMargin);
  DrawImageAt(micImage, stereo ? kStereoIconX : kMonoIconX, kIconY, true);
  // Rebuilt at each paint so that the help region follows the block's current size.
  helpRegions.clear();
  if (meterHelpRegion) {
    meterHelpRegion->helpRegion = NSRect(0, 0, frame().size.width, frame().size.height);
    helpRegions.push_back(*meterHelpRegion);
  }
}

OutputMeterBlock::OutputMeterBlock(const std::shared_ptr<AudioChannel>& _channel,
                                   std::optional<bool> _ignoreMixerStereo)
    : MeterBlock(_channel, _ignoreMixerStereo) {
  if (meter) meter->setBackdropColor(backgroundColor());
  if (channel) {
    if (auto device = std::dynamic_pointer_cast<AudioDevice>(channel->_owner.lock())) {
      if (auto mode = device->mainOutMode()) {
        ws::WeakRef<MeterBlock> weak(this);
        // A change of the main output mode runs the sync again, so the speaker or line icon is
        // chosen anew.
        mode->addChangeNotificationForName("SyncOutputSpeakers", [weak] {
          if (MeterBlock* block = weak.get()) block->hardwareSync();
        });
      }
    }
  }
  // The base constructor has listed the region under "ChannelLevelMeter". The key is changed in
  // meterHelpRegion itself, because drawRect refills the list from there.
  helpRegions.clear();
  if (meterHelpRegion) {
    meterHelpRegion->helpReferenceKey = "OutputLevelMeter";
    helpRegions.push_back(*meterHelpRegion);
  }
  OutputMeterBlock::hardwareSync();
}

// ignoreMixerStereo plays no part for outputs: the hardware kind alone decides between mono and
// stereo.
void OutputMeterBlock::hardwareSync() {
  MeterType newType = MeterType::mono;
  if (auto output = std::dynamic_pointer_cast<AudioOutputChannel>(channel)) {
    micImage = NSImage::imageNamed(output->isActiveSpeakerChannel() ? "output-icon-speaker" : "input-icon-line");
    if (output->hardwareType == HardwareChannelType::isDigital ||
        output->hardwareType == HardwareChannelType::isPlayBack)
      newType = MeterType::stereo;
  }
  applyType(newType);
}
