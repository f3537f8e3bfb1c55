#pragma once
// Where the Essentials window meters each input of a unit: the groups of
// analog, digital and optical inputs (or, on a microphone-preamplifier
// unit, one channel block per analog input) and, per input, the block and
// meter that show it. The Essentials window builds its blocks from it and
// the meter refresh feeds them by it.

#include <optional>
#include <vector>

#include "ZelnarModelTypes.h"

class AudioDevice;

struct EssentialsMeterGroup {
  MeterBlockType kind = MeterBlockType::isAnalog;
  // The unit's input indices the group meters, in order.
  std::vector<int> inputs;
  // The range of the title (1-based counts of its kind; 0 for optical).
  int first = 0;
  int last = 0;
};

struct EssentialsMeterSlot {
  // Index into the unit's channel blocks (mic-pre unit) or meter groups.
  int block = 0;
  // The meter in the block (0 for a channel block).
  int meter = 0;
  // The input shown as the right half of a stereo meter.
  std::optional<int> rightInput;
};

struct EssentialsMeterLayout {
  bool micPreUnit = false;
  std::vector<EssentialsMeterGroup> groups;  // empty for a mic-pre unit
  // Per input of the unit: its meter, or none.
  std::vector<std::optional<EssentialsMeterSlot>> meterSlots;
};

EssentialsMeterLayout essentialsMeterLayout(AudioDevice& unit);
