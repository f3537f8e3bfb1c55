#pragma once
// The plug-in's custom property selectors that the device model itself
// addresses. Every custom value travels in the {"PropertyData": ...}
// envelope; the plug-in's own table holds the full list.

#include "cf/CFBase.h"
#include "cf/FourCharCode.h"

namespace ModelSelectors {
inline constexpr UInt32 kZelnarCustomProperty_DeviceList = FourCC("APOw");
inline constexpr UInt32 kZelnarCustomProperty_UnitName = FourCC("AUna");
inline constexpr UInt32 kZelnarCustomProperty_GroupID = FourCC("AEgp");
inline constexpr UInt32 kZelnarCustomProperty_TrimValue = FourCC("AEtr");
inline constexpr UInt32 kZelnarCustomProperty_TrimValueRange = FourCC("AEtv");
inline constexpr UInt32 kZelnarCustomProperty_MixerChannelPan = FourCC("AEMp");
inline constexpr UInt32 kZelnarCustomProperty_MixerChannelLevel = FourCC("AEMl");
inline constexpr UInt32 kZelnarCustomProperty_PeakMeterClear = FourCC("AEpc");
inline constexpr UInt32 kZelnarCustomProperty_PeakHoldMode = FourCC("AEs6");
inline constexpr UInt32 kZelnarCustomProperty_OverHoldMode = FourCC("AEs5");
inline constexpr UInt32 kZelnarCustomProperty_MiscDeviceSettings = FourCC("AEDs");
inline constexpr UInt32 kZelnarCustomProperty_OutputSourceID = FourCC("AErO");

// The model identifier of the interface's units.
inline constexpr const char* kMarivaneIO2ModelUID = "ZelnarThunderboltDevice:MarivaneIO2";
}  // namespace ModelSelectors
