/*
 * Decides which block and meter shows each input of a unit, without touching a view. The inputs
 * are first sorted into kinds; then a pass in input order counts within each kind, opens a new
 * group when the last one of that kind is full, and gives the input its slot. A mic-pre unit takes
 * a shorter path that only numbers its analog inputs and leaves the groups empty.
 */
#include "EssentialsMeterLayout.h"

#include "AudioChannel.h"
#include "AudioDevice.h"

namespace {
// Analog, digital or optical; none for the other kinds of input.
std::optional<MeterBlockType> KindOf(AudioInputChannel& channel) {
  switch (channel.hardwareType) {
    case HardwareChannelType::isAnalog:
      return MeterBlockType::isAnalog;
    case HardwareChannelType::isDigital:
      return channel.opticalType() ? MeterBlockType::isOptical : MeterBlockType::isDigital;
    default:
      return std::nullopt;
  }
}

int GroupSize(MeterBlockType kind) {
  switch (kind) {
    case MeterBlockType::isAnalog:
    case MeterBlockType::isDigital:
      return 8;
    case MeterBlockType::isOptical:
      return 10;
  }
  // Reached only by a value outside the enumerators; a non-zero result keeps the modulo in the
  // layout loop valid.
  return 8;
}
}  // namespace

EssentialsMeterLayout essentialsMeterLayout(AudioDevice& unit) {
  EssentialsMeterLayout layout;
  const auto& inputs = unit.inputChannels();
  layout.meterSlots.resize(inputs.size());
  layout.micPreUnit = unit.isMicPreUnit();
  if (layout.micPreUnit) {
    int rank = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k)
      if (inputs[k] && inputs[k]->hardwareType == HardwareChannelType::isAnalog)
        layout.meterSlots[k] = EssentialsMeterSlot{rank++, 0, std::nullopt};
    return layout;
  }
  // Worked out ahead of the main loop, because a left input looks forward for the next input of
  // its kind.
  std::vector<std::optional<MeterBlockType>> kinds(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k)
    if (inputs[k]) kinds[k] = KindOf(*inputs[k]);
  int counts[3] = {0, 0, 0};
  std::vector<int> metersIn;  // meters given out per group
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (!kinds[k]) continue;
    const MeterBlockType kind = *kinds[k];
    int& c = counts[static_cast<int>(kind)];
    // An analog input opens a group with c at 0, 8 or 16; for c = 8 the title range starts at 9.
    if (c % GroupSize(kind) == 0) {
      EssentialsMeterGroup group;
      group.kind = kind;
      if (kind != MeterBlockType::isOptical) group.first = c + 1;
      layout.groups.push_back(group);
      metersIn.push_back(0);
    }
    // An input that opens no group joins the last one made.
    const int g = static_cast<int>(layout.groups.size()) - 1;
    EssentialsMeterGroup& group = layout.groups.back();
    group.inputs.push_back(static_cast<int>(k));
    if (kind != MeterBlockType::isOptical) group.last = c + 1;
    if (kind == MeterBlockType::isAnalog) {
      layout.meterSlots[k] = EssentialsMeterSlot{g, metersIn[static_cast<std::size_t>(g)]++, std::nullopt};
    } else if (c % 2 == 0) {
      // Digital and optical inputs pair up: with digital inputs at indices 8 and 9, the first gets
      // a slot with right = 9 and the second keeps no slot of its own. Without a partner right
      // stays empty.
      std::optional<int> right;
      for (std::size_t j = k + 1; j < inputs.size(); ++j)
        if (kinds[j] == kind) {
          right = static_cast<int>(j);
          break;
        }
      layout.meterSlots[k] = EssentialsMeterSlot{g, metersIn[static_cast<std::size_t>(g)]++, right};
    }
    ++c;
  }
  return layout;
}
