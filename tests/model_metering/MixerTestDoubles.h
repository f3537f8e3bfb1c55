/*
 * A TestUnit and the TestInputs it creates answer the interfaces that the metering and the mixer
 * controls ask for. The unit owns its inputs, while an input refers back to its unit weakly. Mute
 * controls, solo controls and pre-fader properties are built on first request and kept, so a test
 * and the code it drives get the same objects. The mixer count is read when such a list is built,
 * so a test that wants another count sets it before asking. The meters start out empty or absent
 * until a test fills them or calls makeGroups.
 */
#pragma once
// Small stand-ins for a unit and its input channels: enough of each for the
// metering and the mixer mute and solo controls, over the fake audio
// server. The unit addresses everything on the system device (kDevice)
// with its number in the element's top byte, as a real unit does.

#include <memory>
#include <optional>
#include <vector>

#include "AudioDeviceMetering.h"
#include "ModelTestSupport.h"
#include "ZelnarMixerMuteControl.h"
#include "ZelnarMixerSoloControl.h"
#include "ZelnarModelSelectors.h"

inline constexpr UInt32 kMeterData = kZelnarCustomProperty_MeterData;
inline constexpr UInt32 kMute = kZelnarCustomProperty_MixerChannelMute;
inline constexpr UInt32 kSolo = kZelnarCustomProperty_MixerChannelSolo;
inline constexpr UInt32 kSoloSafe = kZelnarCustomProperty_MixerChannelSoloSafe;
inline constexpr UInt32 kPreFader = kZelnarCustomProperty_MixerIsPreFader;
inline constexpr UInt32 kUnitByte = 0x01000000;
inline constexpr UInt32 kMixerMasterElement = 0x2000;

class TestUnit;

// Must be owned by a shared_ptr, as addInput does it: solo() and mutes() call shared_from_this(),
// which throws std::bad_weak_ptr on an object that no shared_ptr owns.
class TestInput : public MixerControlChannel, public std::enable_shared_from_this<TestInput> {
 public:
  TestInput(const std::shared_ptr<AudioObject>& unit, UInt32 element, HardwareChannelType type)
      : unit(unit), element(element), type(type) {}

  UInt32 mixerControlElement() override { return element; }
  HardwareChannelType mixerControlHardwareType() override { return type; }
  // Null once the unit is gone, since the input does not keep it alive.
  std::shared_ptr<AudioObject> mixerControlDevice() override { return unit.lock(); }
  std::shared_ptr<mixerSoloPropertyProtocol> mixerControlSolo() override { return solo(); }
  // The returned vector is new on each call, but its pointers are to the controls cached by
  // mutes().
  std::vector<std::shared_ptr<mixerMutePropertyProtocol>> mixerControlMutes() override {
    auto list = mutes();
    return {list.begin(), list.end()};
  }

  std::shared_ptr<ZelnarMixerSoloControl> solo() {
    if (!_solo) _solo = ZelnarMixerSoloControl::create(shared_from_this());
    return _solo;
  }
  // Defined below TestUnit, because the body reads the unit's numberOfMixers and needs the
  // complete class.
  const std::vector<std::shared_ptr<ZelnarMixerMuteControl>>& mutes();

  // Weak because the unit's inputs list owns this object; a strong pointer back would form a cycle
  // and neither would be freed.
  std::weak_ptr<AudioObject> unit;
  UInt32 element;
  HardwareChannelType type;

 private:
  std::shared_ptr<ZelnarMixerSoloControl> _solo;
  // No value means not built yet, which differs from a list that was built and came out empty.
  std::optional<std::vector<std::shared_ptr<ZelnarMixerMuteControl>>> _mutes;
};

class TestUnit : public AudioObject,
                 public AudioDeviceMeteringTarget,
                 public MixerControlDevice,
                 public meterModeProtocol {
 public:
  TestUnit() : AudioObject(kDevice) {}

  // Only the low 24 bits of the element survive and the unit's number replaces the top byte:
  // 0x00020005 becomes 0x01020005, and no element gives 0x01000000. A missing scope becomes
  // global.
  AudioObjectPropertyAddress audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope = std::nullopt,
                                                        OptionalUInt32 element = std::nullopt) override {
    return AudioObjectPropertyAddress{sel, scope.value_or(FourCC("glob")),
                                      (element.value_or(0) & 0x00FFFFFFu) | kUnitByte};
  }

  // --- mixers --------------------------------------------------------------
  std::shared_ptr<TestInput> addInput(UInt32 element, HardwareChannelType type = HardwareChannelType::isAnalog) {
    auto input = std::make_shared<TestInput>(
        std::static_pointer_cast<AudioObject>(shared_from_this()), element, type);
    inputs.push_back(input);
    return input;
  }
  std::vector<std::shared_ptr<MixerControlChannel>> mixerControlInputChannels() override {
    return {inputs.begin(), inputs.end()};
  }
  // The mixer's index goes into the element from bit 16 up, so mixer 2 is created with 0x00020000.
  // The list keeps its first length even if numberOfMixers changes later.
  std::vector<std::shared_ptr<BoolPropertyProtocol>> mixerControlPreFaders() override {
    if (!preFaders) {
      preFaders.emplace();
      for (int m = 0; m < numberOfMixers; ++m)
        preFaders->push_back(CoreAudioBoolProperty::create(shared_from_this(), kPreFader, UInt32(m) << 16));
    }
    return {preFaders->begin(), preFaders->end()};
  }

  // --- metering ------------------------------------------------------------
  std::vector<ChannelMeter> meteringInputChannels() override {
    std::vector<ChannelMeter> list;
    for (auto& [type, meter] : inputMeters) list.push_back({type, meter});
    return list;
  }
  MeterGroup meteringOutputChannels() override { return outputMeters; }
  std::optional<MeterGroup> meteringMainOut() override { return mainOut; }
  std::optional<MeterGroup> meteringHeadphones1() override { return hp1; }
  std::optional<std::vector<MeterGroup>> meteringMixers() override { return mixerMeters; }
  int meteringNumberOfMixers() override { return numberOfMixers; }
  bool meteringClearFlag() override { return clearMeterFlag; }
  void setMeteringClearFlag(bool flag) override { clearMeterFlag = flag; }
  std::function<void()> meteringRefreshBlock() override { return uiMeterRefreshBlock; }

  std::optional<meterMode> peakMode() override { return peakHold; }
  std::optional<meterMode> overMode() override { return overHold; }

  using Meters = MeterGroup;
  // The meters get the unit as their source of peak and over modes. The cast goes across to
  // another base class, hence dynamic_pointer_cast, and the unit must already be owned by a
  // shared_ptr.
  Meters makeMeters(std::size_t count) {
    Meters list;
    auto self = std::dynamic_pointer_cast<meterModeProtocol>(shared_from_this());
    for (std::size_t i = 0; i < count; ++i) list.push_back(std::make_shared<AudioChannelMeterData>(self));
    return list;
  }
  // The unit's standard meter groups: a pair each for the main monitor,
  // the headphones and every mixer.
  void makeGroups() {
    mainOut = makeMeters(2);
    hp1 = makeMeters(2);
    // Starts a fresh list, so a second call replaces the mixer meters instead of adding to them.
    // Before the first call meteringMixers() reports no value.
    mixerMeters.emplace();
    for (int m = 0; m < numberOfMixers; ++m) mixerMeters->push_back(makeMeters(2));
  }

  int numberOfMixers = 5;
  std::vector<std::shared_ptr<TestInput>> inputs;
  std::optional<std::vector<std::shared_ptr<CoreAudioBoolProperty>>> preFaders;

  std::vector<std::pair<HardwareChannelType, std::shared_ptr<AudioChannelMeterData>>> inputMeters;
  Meters outputMeters;
  std::optional<Meters> mainOut;
  std::optional<Meters> hp1;
  std::optional<std::vector<Meters>> mixerMeters;
  bool clearMeterFlag = false;
  std::function<void()> uiMeterRefreshBlock;
  std::optional<meterMode> peakHold = meterMode::infinite;
  std::optional<meterMode> overHold = meterMode::infinite;

};

// Builds one control per mixer, with the mixer's index as its second argument. If the unit has
// gone or is not a TestUnit, the list stays empty, and that empty result is cached too.
inline const std::vector<std::shared_ptr<ZelnarMixerMuteControl>>& TestInput::mutes() {
  if (!_mutes) {
    _mutes.emplace();
    auto owner = std::dynamic_pointer_cast<TestUnit>(unit.lock());
    for (int m = 0; owner && m < owner->numberOfMixers; ++m)
      _mutes->push_back(ZelnarMixerMuteControl::create(shared_from_this(), m));
  }
  return *_mutes;
}
