#pragma once
// The short names the updater's tests use for its identifiers.

#include <cstdint>

#include "UpdateDeviceProtocol.h"

namespace updatertest {

using T = fwupdater::MarivaneIO2FirmwareType;
using S = fwupdater::MarivaneIO2FirmwareSubType;
using I = fwupdater::MarivaneIO2FirmwareIndex;
inline constexpr std::uint64_t kMs = 1'000'000ull;

}  // namespace updatertest
