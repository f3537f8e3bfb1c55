#pragma once
// Float64 properties for slider controls: a value inside a fixed range with
// a linear position (trims, pans), and a mixer level in dB with the fader
// law (+6 dB at the top, -60 dB and below at the bottom).

#include <memory>
#include <vector>

#include "CoreAudioValueProperty.h"

// What both sliders share: the inner Float64 wrapper on this wrapper's
// owner, selector, element and scope, whose changes from the hardware run
// this wrapper's closures.
class CoreAudioFloat64SliderBase : public CoreAudioProperty, public virtual SliderPropertyProtocol {
 public:
  using CoreAudioProperty::CoreAudioProperty;
  ~CoreAudioFloat64SliderBase() override;

  void installListener() override;
  void removeListener() override;
  std::shared_ptr<CoreAudioValueProperty<Float64>> floatProperty();

 protected:
  // The cached value, made on first use; absent before the first good read.
  std::optional<Float64> cachedFloat();
  // Hands a value to the inner wrapper, only once a value is known.
  void setFloat(std::optional<Float64> newValue);

  std::shared_ptr<CoreAudioValueProperty<Float64>> _float;
};

class CoreAudioRangedFloat64Property : public CoreAudioFloat64SliderBase {
 public:
  CoreAudioRangedFloat64Property(const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el,
                                 OptionalUInt32 scope, AudioValueRange range);
  // Constructs and installs the forwarding from the inner value wrapper.
  static std::shared_ptr<CoreAudioRangedFloat64Property> create(const std::shared_ptr<AudioObject>& owner,
                                                                UInt32 sel, OptionalUInt32 el, OptionalUInt32 scope,
                                                                AudioValueRange range);

  // (v - min) / (max - min), not clamped.
  std::optional<Float64> normalizedValue() override;
  // (max - min) * n + min, not clamped.
  void setNormalizedValue(std::optional<Float64> position) override;
  std::optional<Float64> value() override;
  void setValue(std::optional<Float64> newValue) override;

  AudioValueRange range() const { return _range; }

 private:
  const AudioValueRange _range;
};

struct scaleTableEntry {
  Float64 topAbs;
  Float64 bottomAbs;
  Float64 deltaAbs;
  Float64 topScale;
  Float64 bottomScale;
  Float64 deltaScale;
};

class CoreAudioMixerFaderProperty : public CoreAudioFloat64SliderBase {
 public:
  using CoreAudioFloat64SliderBase::CoreAudioFloat64SliderBase;
  static std::shared_ptr<CoreAudioMixerFaderProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                             OptionalUInt32 el = std::nullopt,
                                                             OptionalUInt32 scope = std::nullopt);

  std::optional<Float64> normalizedValue() override;
  void setNormalizedValue(std::optional<Float64> position) override;
  // The level in dB; minus infinity at -60 dB and below.
  std::optional<Float64> value() override;
  void setValue(std::optional<Float64> newValue) override;

  // The fader law: ten segments between eleven breakpoints, built once.
  static const std::vector<scaleTableEntry>& scaleInfoArray();
  static std::vector<scaleTableEntry> CreateScaleArray();
  // The law itself, level in dB to position and back.
  static Float64 PositionForLevel(Float64 level);
  static Float64 LevelForPosition(Float64 position);
};
