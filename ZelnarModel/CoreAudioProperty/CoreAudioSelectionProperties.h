#pragma once
// Choices over properties that are not triplets: the nominal sample rate
// among the available rates, the meter hold mode ("Off", "2 seconds",
// "Infinite") and the active speaker sets (a bit mask in element 3 of the
// miscellaneous-settings property). Each keeps its value in inner wrappers
// and forwards their notices.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioStringProperty.h"
#include "CoreAudioValueProperty.h"

class CoreAudioSampleRateProperty : public CoreAudioProperty, public virtual TripletPropertyProtocol {
 public:
  explicit CoreAudioSampleRateProperty(const std::shared_ptr<AudioObject>& owner);
  ~CoreAudioSampleRateProperty() override;
  // Constructs on 'nsrt' and installs the forwarding.
  static std::shared_ptr<CoreAudioSampleRateProperty> create(const std::shared_ptr<AudioObject>& owner);

  void installListener() override;
  void removeListener() override;
  std::optional<int> selectedIndex() override;
  void setSelectedIndex(std::optional<int> index) override;
  std::optional<std::vector<std::string>> selections() override;
  std::optional<int> currentSampleRate();

  std::shared_ptr<CoreAudioValueProperty<Float64>> nominalRate();
  std::shared_ptr<CoreAudioValueArrayProperty<AudioValueRange>> rateRanges();
  // 44100 gives "44.1kHz", 48000 "48kHz".
  static std::string RateLabel(Float64 rate);

 private:
  std::shared_ptr<CoreAudioValueProperty<Float64>> _nominalRate;
  std::shared_ptr<CoreAudioValueArrayProperty<AudioValueRange>> _rateRanges;
};

class CoreAudioHoldProperty : public CoreAudioProperty, public virtual TripletPropertyProtocol {
 public:
  using CoreAudioProperty::CoreAudioProperty;
  ~CoreAudioHoldProperty() override;
  static std::shared_ptr<CoreAudioHoldProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel);

  void installListener() override;
  void removeListener() override;
  std::optional<meterMode> mode();
  std::optional<int> selectedIndex() override;
  void setSelectedIndex(std::optional<int> index) override;
  std::optional<std::vector<std::string>> selections() override;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> hold();

 private:
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _hold;
};

class CoreAudioSpeakerSetProperty : public CoreAudioProperty {
 public:
  explicit CoreAudioSpeakerSetProperty(const std::shared_ptr<AudioObject>& owner);
  ~CoreAudioSpeakerSetProperty() override;
  static std::shared_ptr<CoreAudioSpeakerSetProperty> create(const std::shared_ptr<AudioObject>& owner);

  void installListener() override;
  void removeListener() override;
  std::optional<SpeakerSet> value();
  void setValue(std::optional<SpeakerSet> newValue);
  std::shared_ptr<CoreAudioValueProperty<UInt32>> speakerSetSelections();

 private:
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _speakerSetSelections;
};
