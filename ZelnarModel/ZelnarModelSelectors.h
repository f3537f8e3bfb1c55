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
// Metering and the mixers' pre-fader flags.
inline constexpr UInt32 kZelnarCustomProperty_MeterData = FourCC("AEmD");
inline constexpr UInt32 kZelnarCustomProperty_MixerIsPreFader = FourCC("AEMf");

// Device-level settings.
inline constexpr UInt32 kZelnarCustomProperty_SPDIFReplaceID = FourCC("AEs0");
inline constexpr UInt32 kZelnarCustomProperty_SPDIFReplace2ID = FourCC("AEsG");
inline constexpr UInt32 kZelnarCustomProperty_SPDIFMirrorID = FourCC("AEs7");
inline constexpr UInt32 kZelnarCustomProperty_SPDIFMirror2ID = FourCC("AEsJ");
inline constexpr UInt32 kZelnarCustomProperty_MasterDeviceID = FourCC("Amdi");
inline constexpr UInt32 kZelnarCustomProperty_ClockStatus = FourCC("AEs3");
inline constexpr UInt32 kZelnarCustomProperty_MonitorOutputID = FourCC("AEmo");
inline constexpr UInt32 kZelnarCustomProperty_AutoLaunchPravenaControl = FourCC("AEac");
inline constexpr UInt32 kZelnarCustomProperty_Snapshot = FourCC("AESs");
inline constexpr UInt32 kZelnarCustomProperty_SnapshotDirty = FourCC("AESd");
inline constexpr UInt32 kZelnarCustomProperty_TalkbackConfiguration = FourCC("Atcf");
inline constexpr UInt32 kZelnarCustomProperty_RemoteButtonFunctionID = FourCC("AEgi");
inline constexpr UInt32 kZelnarCustomProperty_RemoteButtonAssignment = FourCC("AErb");
inline constexpr UInt32 kZelnarCustomProperty_VersionInfo = FourCC("AEt1");
inline constexpr UInt32 kZelnarCustomProperty_PopupEnabled = FourCC("APG4");
inline constexpr UInt32 kZelnarCustomProperty_TalkbackDestinationID = FourCC("Atdi");
inline constexpr UInt32 kZelnarCustomProperty_TalkbackSourceID = FourCC("Atsi");
inline constexpr UInt32 kZelnarCustomProperty_OutputSettingID = FourCC("AEog");
inline constexpr UInt32 kZelnarCustomProperty_UnitOffline = FourCC("Afln");
inline constexpr UInt32 kZelnarCustomProperty_Identify = FourCC("AEbb");
inline constexpr UInt32 kZelnarCustomProperty_AnalogInToOpticalOut = FourCC("AA2o");
// Elements of the miscellaneous device settings ('AEDs').
inline constexpr UInt32 kMiscDeviceSettingsSpeakerSetElement = 3;
inline constexpr UInt32 kMiscDeviceSettingsTalkbackElement = 6;
inline constexpr UInt32 kMiscDeviceSettingsControlFocusElement = 9;
inline constexpr UInt32 kMiscDeviceSettingsRemoteReferenceLevelElement = 13;

// Channels.
inline constexpr UInt32 kZelnarCustomProperty_IsAnalog = FourCC("AEC3");
inline constexpr UInt32 kZelnarCustomProperty_ModuleIndex = FourCC("Amid");
inline constexpr UInt32 kZelnarCustomProperty_ModuleType = FourCC("Amtp");
inline constexpr UInt32 kZelnarCustomProperty_DigitalReferenceLevelID = FourCC("AEdr");
inline constexpr UInt32 kZelnarCustomProperty_ElementName = FourCC("APen");
inline constexpr UInt32 kZelnarCustomProperty_AnalogIOTypeID = FourCC("AErl");
inline constexpr UInt32 kZelnarCustomProperty_OpticalFormat = FourCC("AEof");
inline constexpr UInt32 kZelnarCustomProperty_MixerChannelMute = FourCC("AEMm");
inline constexpr UInt32 kZelnarCustomProperty_MixerChannelSolo = FourCC("AEMs");
inline constexpr UInt32 kZelnarCustomProperty_MixerChannelSoloSafe = FourCC("AEs4");
inline constexpr UInt32 kZelnarCustomProperty_MixerChannelIsVisible = FourCC("AEMv");
inline constexpr UInt32 kZelnarCustomProperty_MixerChannelIsStereo = FourCC("AEMc");
inline constexpr UInt32 kZelnarCustomProperty_MixerChannelLabel = FourCC("AEML");
inline constexpr UInt32 kZelnarCustomProperty_InputGain = FourCC("AEmg");
inline constexpr UInt32 kZelnarCustomProperty_InputGainRange = FourCC("AEgr");
inline constexpr UInt32 kZelnarCustomProperty_PhaseInverse = FourCC("AEre");
inline constexpr UInt32 kZelnarCustomProperty_PhantomPower = FourCC("AEph");
inline constexpr UInt32 kZelnarCustomProperty_SoftLimitID = FourCC("AEsl");
inline constexpr UInt32 kZelnarCustomProperty_HighPassFilter = FourCC("AEhf");
inline constexpr UInt32 kZelnarCustomProperty_InsertEnable = FourCC("AEir");
inline constexpr UInt32 kZelnarCustomProperty_InsertID = FourCC("AEit");
// The mixer's master input and the first output-pair source element.
inline constexpr UInt32 kMixerMasterElement = 0x2000;
inline constexpr UInt32 kFirstOutputPairSourceElement = 16;

// Monitor outputs.
inline constexpr UInt32 kZelnarCustomProperty_OutputLevel = FourCC("AEl3");
inline constexpr UInt32 kZelnarCustomProperty_OutputLevelRange = FourCC("AEor");
inline constexpr UInt32 kZelnarCustomProperty_OutputMute = FourCC("AEm1");
inline constexpr UInt32 kZelnarCustomProperty_OutputDim = FourCC("AEm4");
inline constexpr UInt32 kZelnarCustomProperty_OutputSumToMono = FourCC("AEm5");

// The model identifier of the interface's units.
inline constexpr const char* kMarivaneIO2ModelUID = "ZelnarThunderboltDevice:MarivaneIO2";
}  // namespace ModelSelectors
