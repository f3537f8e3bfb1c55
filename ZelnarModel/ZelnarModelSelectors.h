#pragma once
// Element numbers and identifiers the device model addresses besides the
// plug-in's custom property selectors, which ZelnarPropertySelectors.h
// defines once for every program. Every custom value travels in the
// {"PropertyData": ...} envelope.

#include "cf/CFBase.h"
#include "cf/FourCharCode.h"
#include "ZelnarPropertySelectors.h"

namespace ModelSelectors {
// Elements of the miscellaneous device settings ('AEDs').
inline constexpr UInt32 kMiscDeviceSettingsSpeakerSetElement = 3;
inline constexpr UInt32 kMiscDeviceSettingsTalkbackElement = 6;
inline constexpr UInt32 kMiscDeviceSettingsControlFocusElement = 9;
inline constexpr UInt32 kMiscDeviceSettingsRemoteReferenceLevelElement = 13;

// The mixer's master input and the first output-pair source element.
inline constexpr UInt32 kMixerMasterElement = 0x2000;
inline constexpr UInt32 kFirstOutputPairSourceElement = 16;

// The model identifier of the interface's units.
inline constexpr const char* kMarivaneIO2ModelUID = "ZelnarThunderboltDevice:MarivaneIO2";
}  // namespace ModelSelectors
