#pragma once
// The meter blocks of a channel strip: MeterBlockView (meters, scale marks,
// sized to the height the strip leaves), MeterBlock (an input channel's
// meter with its input-type icon; mono or stereo as the channel is) and
// OutputMeterBlock (an output channel's meter, speaker or line icon).

#include <memory>
#include <optional>
#include <vector>

#include "AudioChannel.h"
#include "CustomNSView.h"
#include "Meter.h"
#include "ZelnarModelTypes.h"

class MeterBlockView : public CustomNSView {
 public:
  explicit MeterBlockView(const NSRect& frame);

  std::shared_ptr<NSImage> meterMarksImage;
  std::shared_ptr<Meter> meter;
  std::vector<std::shared_ptr<Meter>> meters;
  MeterLayoutType layoutType = MeterLayoutType::none;

  // The block's height for the page it stands on.
  void resizeToMixer();
  // The tallest meter row that fits strictly in h less the margins.
  void setMeterHeight(CGFloat h);
  // The row setMeterHeight picks for h.
  static std::size_t meterRowFor(CGFloat h);
  // resizeToMixer, then setMeterHeight with the new height when that
  // picks another row than the last (what a strip's layout does).
  void fitToPage();

 private:
  std::optional<std::size_t> fittedRow_;
};

class MeterBlock : public MeterBlockView {
 public:
  MeterBlock(const std::shared_ptr<AudioChannel>& _channel, std::optional<bool> _ignoreMixerStereo);

  std::optional<bool> ignoreMixerStereo;
  bool selected = false;
  CGFloat borderWidth = 1;
  MeterType type = MeterType::mono;
  std::shared_ptr<NSImage> micImage;
  std::shared_ptr<AudioChannel> channel;
  std::optional<HoverHelpRegion> meterHelpRegion;

  virtual void hardwareSync();
  virtual NSColor backgroundColor() const { return NSColor::rgb255(37, 37, 40); }
  void drawRect(const NSRect& dirtyRect) override;
  void layout() override {}
  bool isFlipped() const override { return true; }

 protected:
  // The mono or stereo state and the meter's width and place.
  void applyType(MeterType newType);
};

class OutputMeterBlock : public MeterBlock {
 public:
  OutputMeterBlock(const std::shared_ptr<AudioChannel>& _channel, std::optional<bool> _ignoreMixerStereo);

  void hardwareSync() override;
  NSColor backgroundColor() const override { return NSColor::rgb255(26, 26, 29); }
};
