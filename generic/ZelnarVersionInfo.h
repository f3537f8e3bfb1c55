#pragma once
// Firmware version of a unit, a module or the option card, as the plug-in
// and the firmware updater exchange it.

#include <cstdint>

struct _ZelnarVersionInfo {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint8_t build;
};
static_assert(sizeof(_ZelnarVersionInfo) == 3);
