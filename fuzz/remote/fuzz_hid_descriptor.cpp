// What a hidraw device says of itself, of any content: its report
// descriptor, the HID_ID text of its udev entry and the name of its USB
// device. Each must answer sizes or nothing, never read past its input, and
// what it answers must hold together.
//
// Input: byte 0 picks the parser (0-5 the descriptor, 6 HID_ID, 7 the USB
// name); the rest is its input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hid/ReportDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0] % 8;
  // A copy of exactly the bytes given, so a read past them is caught.
  const std::vector<std::uint8_t> rest(data + 1, data + size);
  if (pick < 6) {
    const auto sizes = hid::ParseReportDescriptor(rest.empty() ? nullptr : rest.data(), rest.size());
    if (sizes) {
      // No report beyond a HID report's size, none of an ID byte alone, and
      // at least one report.
      const std::uint32_t id = sizes->usesReportIDs ? 1 : 0;
      for (std::uint32_t s : {sizes->maxInput, sizes->maxOutput, sizes->maxFeature})
        if (s > 16384 + id || (s != 0 && s <= id)) std::abort();
      if (sizes->maxInput == 0 && sizes->maxOutput == 0 && sizes->maxFeature == 0) std::abort();
    }
  } else {
    const std::string text(rest.begin(), rest.end());
    if (pick == 6) {
      hid::ParseHIDID(text);
    } else if (auto location = hid::USBLocationID(text)) {
      if ((*location >> 24) == 0) std::abort();  // bus numbers start at 1
    }
  }
  return 0;
}
