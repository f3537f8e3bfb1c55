/*
 * Answers what the plug-in needs to know about property selectors: whether a custom one exists,
 * how to describe it to the host, whether it can be set, and in which order to register them. One
 * static table holds the custom selectors with their flags, and a binary search over it serves
 * both the description and the settable query. The registration order is a separate sequence
 * assembled at compile time, and standard selectors have a short list of their own. The data is
 * constant, so there is no set-up call and no locking, and compile-time checks guard the table's
 * order and the sizes.
 */
#include "ZelnarCustomPropertyTable.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "ZelnarPropertySelectors.h"

namespace {

// Names for the first flag of a table row, so that rows read as words; a leading ! means the
// opposite. This flag decides only whether ZelnarCustomPropertyInfoForSelector describes the
// selector. An unregistered row is still found by ZelnarFindCustomProperty, and its settable flag
// still counts.
constexpr bool kRegistered = true;
// Tells whether a request for the property comes with a qualifier. It ends up as the qualifier
// data type in the description: kZelnarCustomProperty_GroupNameForID carries it and is described
// with a property list qualifier, while kZelnarCustomProperty_GroupID does not and gets the type
// for none.
constexpr bool kQualifier = true;
// Returned unchanged by ZelnarIsSettableSelector. It is the last of three bools in a row, and the
// compiler cannot tell them apart, so a new row has to keep the order registered, qualifier,
// settable.
constexpr bool kSettable = true;

// Every custom selector, in code order.
constexpr ZelnarCustomPropertyTableEntry kTable[] = {
    {kZelnarCustomProperty_AnalogInToOpticalOut, "kZelnarCustomProperty_AnalogInToOpticalOut", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_Debug, "kZelnarCustomProperty_Debug", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MiscChannelProperty1, "kZelnarCustomProperty_MiscChannelProperty1", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MiscChannelProperty2, "kZelnarCustomProperty_MiscChannelProperty2", !kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_IsAnalog, "kZelnarCustomProperty_IsAnalog", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_MiscDeviceSettings, "kZelnarCustomProperty_MiscDeviceSettings", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_LockHomeView, "kZelnarCustomProperty_LockHomeView", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_FunctionalTest, "kZelnarCustomProperty_FunctionalTest", kRegistered, kQualifier, kSettable},
    {kZelnarCustomProperty_FirmwareUpdate, "kZelnarCustomProperty_FirmwareUpdate", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_GUIComponentDisable, "kZelnarCustomProperty_GUIComponentDisable", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_TouchFunction, "kZelnarCustomProperty_TouchFunction", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerID, "kZelnarCustomProperty_MixerID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerChannelLabel, "kZelnarCustomProperty_MixerChannelLabel", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerChannelLevelRange, "kZelnarCustomProperty_MixerChannelLevelRange", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_MixerChannelIsStereo, "kZelnarCustomProperty_MixerChannelIsStereo", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerIsPreFader, "kZelnarCustomProperty_MixerIsPreFader", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerChannelLevel, "kZelnarCustomProperty_MixerChannelLevel", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerChannelMute, "kZelnarCustomProperty_MixerChannelMute", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerChannelPan, "kZelnarCustomProperty_MixerChannelPan", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerChannelSolo, "kZelnarCustomProperty_MixerChannelSolo", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerChannelIsVisible, "kZelnarCustomProperty_MixerChannelIsVisible", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OutputSourceNameForID, "kZelnarCustomProperty_OutputSourceNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_SnapshotDirty, "kZelnarCustomProperty_SnapshotDirty", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_Snapshot, "kZelnarCustomProperty_Snapshot", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_AutoLaunchPravenaControl, "kZelnarCustomProperty_AutoLaunchPravenaControl", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_Identify, "kZelnarCustomProperty_Identify", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_DigitalReferenceLevelIDList, "kZelnarCustomProperty_DigitalReferenceLevelIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_DigitalReferenceLevelNameForID, "kZelnarCustomProperty_DigitalReferenceLevelNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_DigitalReferenceLevelID, "kZelnarCustomProperty_DigitalReferenceLevelID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OpticalFormatID, "kZelnarCustomProperty_OpticalFormatID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OpticalFormatIDs, "kZelnarCustomProperty_OpticalFormatIDs", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_OpticalFormatNameForID, "kZelnarCustomProperty_OpticalFormatNameForID", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_GroupIDList, "kZelnarCustomProperty_GroupIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_GroupNameForID, "kZelnarCustomProperty_GroupNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_RemoteButtonFunctionID, "kZelnarCustomProperty_RemoteButtonFunctionID", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_RemoteButtonFunctionIDList, "kZelnarCustomProperty_RemoteButtonFunctionIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_RemoteButtonFunctionNameForID, "kZelnarCustomProperty_RemoteButtonFunctionNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_GroupID, "kZelnarCustomProperty_GroupID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_InputGainRange, "kZelnarCustomProperty_InputGainRange", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_HighPassFilter, "kZelnarCustomProperty_HighPassFilter", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_InsertEnableForID, "kZelnarCustomProperty_InsertEnableForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_InsertEnable, "kZelnarCustomProperty_InsertEnable", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_InsertID, "kZelnarCustomProperty_InsertID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_InsertIDList, "kZelnarCustomProperty_InsertIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_InsertNameForID, "kZelnarCustomProperty_InsertNameForID", kRegistered, kQualifier, kSettable},
    {kZelnarCustomProperty_OutputLevel, "kZelnarCustomProperty_OutputLevel", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SoftLimitLevel, "kZelnarCustomProperty_SoftLimitLevel", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SoftLimitLevelRange, "kZelnarCustomProperty_SoftLimitLevelRange", !kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_OutputMute, "kZelnarCustomProperty_OutputMute", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OutputDim, "kZelnarCustomProperty_OutputDim", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OutputSumToMono, "kZelnarCustomProperty_OutputSumToMono", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MeterData, "kZelnarCustomProperty_MeterData", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_MixerIDList, "kZelnarCustomProperty_MixerIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_InputGain, "kZelnarCustomProperty_InputGain", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MonitorOutputID, "kZelnarCustomProperty_MonitorOutputID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OverMeterClear, "kZelnarCustomProperty_OverMeterClear", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OpticalFormat, "kZelnarCustomProperty_OpticalFormat", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OutputSettingID, "kZelnarCustomProperty_OutputSettingID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OutputSettingIDList, "kZelnarCustomProperty_OutputSettingIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_OutputSettingNameForID, "kZelnarCustomProperty_OutputSettingNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_MonitorOutputNameForID, "kZelnarCustomProperty_MonitorOutputNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_OutputLevelRange, "kZelnarCustomProperty_OutputLevelRange", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_MonitorOutputIDList, "kZelnarCustomProperty_MonitorOutputIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_PeakMeterClear, "kZelnarCustomProperty_PeakMeterClear", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_PhantomPower, "kZelnarCustomProperty_PhantomPower", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_Prefix, "kZelnarCustomProperty_Prefix", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OutputSourceIDList, "kZelnarCustomProperty_OutputSourceIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_AnalogIOTypeIDList, "kZelnarCustomProperty_AnalogIOTypeIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_AnalogIOTypeNameForID, "kZelnarCustomProperty_AnalogIOTypeNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_OutputSourceID, "kZelnarCustomProperty_OutputSourceID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_RemoteButtonAssignment, "kZelnarCustomProperty_RemoteButtonAssignment", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_PhaseInverse, "kZelnarCustomProperty_PhaseInverse", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_AnalogIOTypeID, "kZelnarCustomProperty_AnalogIOTypeID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SPDIFReplaceID, "kZelnarCustomProperty_SPDIFReplaceID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SPDIFReplaceIDs, "kZelnarCustomProperty_SPDIFReplaceIDs", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_SPDIFReplaceNameForID, "kZelnarCustomProperty_SPDIFReplaceNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_ClockStatus, "kZelnarCustomProperty_ClockStatus", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerChannelSoloSafe, "kZelnarCustomProperty_MixerChannelSoloSafe", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OverHoldMode, "kZelnarCustomProperty_OverHoldMode", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_PeakHoldMode, "kZelnarCustomProperty_PeakHoldMode", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SPDIFMirrorID, "kZelnarCustomProperty_SPDIFMirrorID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SPDIFMirrorIDs, "kZelnarCustomProperty_SPDIFMirrorIDs", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_SPDIFMirrorNameForID, "kZelnarCustomProperty_SPDIFMirrorNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_Routing, "kZelnarCustomProperty_Routing", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SPDIFReplace2ID, "kZelnarCustomProperty_SPDIFReplace2ID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SPDIFReplace2IDs, "kZelnarCustomProperty_SPDIFReplace2IDs", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_SPDIFReplace2NameForID, "kZelnarCustomProperty_SPDIFReplace2NameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_SPDIFMirror2ID, "kZelnarCustomProperty_SPDIFMirror2ID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_SPDIFMirror2IDs, "kZelnarCustomProperty_SPDIFMirror2IDs", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_SPDIFMirror2NameForID, "kZelnarCustomProperty_SPDIFMirror2NameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_SoftLimitIDList, "kZelnarCustomProperty_SoftLimitIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_SoftLimitNameForID, "kZelnarCustomProperty_SoftLimitNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_MixerSoftwareReturnID, "kZelnarCustomProperty_MixerSoftwareReturnID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MixerSoftwareReturnIDList, "kZelnarCustomProperty_MixerSoftwareReturnIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_MixerSoftwareReturnNameForID, "kZelnarCustomProperty_MixerSoftwareReturnNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_SoftLimitID, "kZelnarCustomProperty_SoftLimitID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_VersionInfo, "kZelnarCustomProperty_VersionInfo", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_ResetRouting, "kZelnarCustomProperty_ResetRouting", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_TrimValue, "kZelnarCustomProperty_TrimValue", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_TrimValueRange, "kZelnarCustomProperty_TrimValueRange", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_RegistrationXML, "kZelnarCustomProperty_RegistrationXML", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_DeviceUID, "kZelnarCustomProperty_DeviceUID", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_AutoLaunchTolvier, "kZelnarCustomProperty_AutoLaunchTolvier", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_PopupEnabled, "kZelnarCustomProperty_PopupEnabled", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_OwnedObjects, "kZelnarCustomProperty_OwnedObjects", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_DeviceList, "kZelnarCustomProperty_DeviceList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_ElementName, "kZelnarCustomProperty_ElementName", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_UnitName, "kZelnarCustomProperty_UnitName", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_UnitOffline, "kZelnarCustomProperty_UnitOffline", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MasterDeviceID, "kZelnarCustomProperty_MasterDeviceID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_MasterDeviceIDList, "kZelnarCustomProperty_MasterDeviceIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_ModuleIndex, "kZelnarCustomProperty_ModuleIndex", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_MasterDeviceNameForID, "kZelnarCustomProperty_MasterDeviceNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_ModuleType, "kZelnarCustomProperty_ModuleType", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_TalkbackConfiguration, "kZelnarCustomProperty_TalkbackConfiguration", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_TalkbackDestinationID, "kZelnarCustomProperty_TalkbackDestinationID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_TalkbackDestinationIDList, "kZelnarCustomProperty_TalkbackDestinationIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_TalkbackDestinationNameForID, "kZelnarCustomProperty_TalkbackDestinationNameForID", kRegistered, kQualifier, !kSettable},
    {kZelnarCustomProperty_TalkbackSourceID, "kZelnarCustomProperty_TalkbackSourceID", kRegistered, !kQualifier, kSettable},
    {kZelnarCustomProperty_TalkbackSourceIDList, "kZelnarCustomProperty_TalkbackSourceIDList", kRegistered, !kQualifier, !kSettable},
    {kZelnarCustomProperty_TalkbackSourceNameForID, "kZelnarCustomProperty_TalkbackSourceNameForID", kRegistered, kQualifier, !kSettable},
};
// Adding or removing a row means changing this number too. A new row also has to go where its code
// sorts, not at the end, or the order check further down stops the build. No check here compares
// the table with the registration lists, so those have to be kept in step by hand.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == 121);

// The order in which the plug-in object registers the selectors in one pass:
// the leading run, the S/PDIF selectors twice, then the trailing run.
constexpr AudioObjectPropertySelector kRegistrationHead[] = {
    kZelnarCustomProperty_OwnedObjects,
    kZelnarCustomProperty_DeviceList,
    kZelnarCustomProperty_DeviceUID,
    kZelnarCustomProperty_ElementName,
    kZelnarCustomProperty_AnalogIOTypeID,
    kZelnarCustomProperty_IsAnalog,
    kZelnarCustomProperty_AnalogIOTypeIDList,
    kZelnarCustomProperty_AnalogIOTypeNameForID,
    kZelnarCustomProperty_DigitalReferenceLevelID,
    kZelnarCustomProperty_DigitalReferenceLevelIDList,
    kZelnarCustomProperty_DigitalReferenceLevelNameForID,
    kZelnarCustomProperty_SoftLimitID,
    kZelnarCustomProperty_SoftLimitIDList,
    kZelnarCustomProperty_SoftLimitNameForID,
    kZelnarCustomProperty_InputGain,
    kZelnarCustomProperty_InputGainRange,
    kZelnarCustomProperty_PhantomPower,
    kZelnarCustomProperty_PhaseInverse,
    kZelnarCustomProperty_HighPassFilter,
    kZelnarCustomProperty_SoftLimitLevel,
    kZelnarCustomProperty_SoftLimitLevelRange,
    kZelnarCustomProperty_GroupID,
    kZelnarCustomProperty_GroupIDList,
    kZelnarCustomProperty_GroupNameForID,
    kZelnarCustomProperty_InsertEnable,
    kZelnarCustomProperty_InsertID,
    kZelnarCustomProperty_InsertIDList,
    kZelnarCustomProperty_InsertNameForID,
    kZelnarCustomProperty_InsertEnableForID,
    kZelnarCustomProperty_TrimValue,
    kZelnarCustomProperty_TrimValueRange,
    kZelnarCustomProperty_MiscChannelProperty1,
    kZelnarCustomProperty_OutputMute,
    kZelnarCustomProperty_OutputDim,
    kZelnarCustomProperty_OutputSumToMono,
    kZelnarCustomProperty_OutputLevel,
    kZelnarCustomProperty_OutputLevelRange,
    kZelnarCustomProperty_OutputSettingID,
    kZelnarCustomProperty_OutputSettingIDList,
    kZelnarCustomProperty_OutputSettingNameForID,
    kZelnarCustomProperty_OutputSourceID,
    kZelnarCustomProperty_OutputSourceIDList,
    kZelnarCustomProperty_OutputSourceNameForID,
    kZelnarCustomProperty_MixerID,
    kZelnarCustomProperty_MixerIDList,
    kZelnarCustomProperty_MixerChannelLabel,
    kZelnarCustomProperty_MixerChannelLevel,
    kZelnarCustomProperty_MixerChannelLevelRange,
    kZelnarCustomProperty_MixerChannelPan,
    kZelnarCustomProperty_MixerChannelMute,
    kZelnarCustomProperty_MixerChannelSolo,
    kZelnarCustomProperty_MixerChannelIsVisible,
    kZelnarCustomProperty_MixerChannelIsStereo,
    kZelnarCustomProperty_MixerIsPreFader,
    kZelnarCustomProperty_MixerChannelSoloSafe,
    kZelnarCustomProperty_MixerSoftwareReturnID,
    kZelnarCustomProperty_MixerSoftwareReturnIDList,
    kZelnarCustomProperty_MixerSoftwareReturnNameForID,
    kZelnarCustomProperty_MasterDeviceID,
    kZelnarCustomProperty_MasterDeviceIDList,
    kZelnarCustomProperty_MasterDeviceNameForID,
    kZelnarCustomProperty_TalkbackDestinationID,
    kZelnarCustomProperty_TalkbackDestinationIDList,
    kZelnarCustomProperty_TalkbackDestinationNameForID,
    kZelnarCustomProperty_TalkbackSourceID,
    kZelnarCustomProperty_TalkbackSourceIDList,
    kZelnarCustomProperty_TalkbackSourceNameForID,
    kZelnarCustomProperty_GUIComponentDisable,
    kZelnarCustomProperty_VersionInfo,
    kZelnarCustomProperty_PeakMeterClear,
    kZelnarCustomProperty_OverMeterClear,
    kZelnarCustomProperty_AutoLaunchTolvier,
    kZelnarCustomProperty_AutoLaunchPravenaControl,
    kZelnarCustomProperty_PopupEnabled,
    kZelnarCustomProperty_Identify,
    kZelnarCustomProperty_AnalogInToOpticalOut,
    kZelnarCustomProperty_Prefix,
    kZelnarCustomProperty_ClockStatus,
    kZelnarCustomProperty_TouchFunction,
    kZelnarCustomProperty_OpticalFormat,
    kZelnarCustomProperty_OpticalFormatID,
    kZelnarCustomProperty_OpticalFormatIDs,
    kZelnarCustomProperty_OpticalFormatNameForID,
    kZelnarCustomProperty_MiscDeviceSettings,
    kZelnarCustomProperty_LockHomeView,
    kZelnarCustomProperty_MonitorOutputID,
    kZelnarCustomProperty_MonitorOutputIDList,
    kZelnarCustomProperty_MonitorOutputNameForID,
};
// Kept apart from the other two lists because these 12 selectors go into the sequence twice; one
// list means that both passes stay identical when a selector is added. Such an addition lengthens
// the sequence by two, not one.
constexpr AudioObjectPropertySelector kRegistrationSPDIF[] = {
    kZelnarCustomProperty_SPDIFReplaceID,
    kZelnarCustomProperty_SPDIFReplaceIDs,
    kZelnarCustomProperty_SPDIFReplaceNameForID,
    kZelnarCustomProperty_SPDIFReplace2ID,
    kZelnarCustomProperty_SPDIFReplace2IDs,
    kZelnarCustomProperty_SPDIFReplace2NameForID,
    kZelnarCustomProperty_SPDIFMirrorID,
    kZelnarCustomProperty_SPDIFMirrorIDs,
    kZelnarCustomProperty_SPDIFMirrorNameForID,
    kZelnarCustomProperty_SPDIFMirror2ID,
    kZelnarCustomProperty_SPDIFMirror2IDs,
    kZelnarCustomProperty_SPDIFMirror2NameForID,
};
// These 20 selectors follow the second S/PDIF pass and so take the places 112 to 131 of the
// sequence. A selector added here lengthens the sequence by one and leaves the places of the
// earlier ones as they are.
constexpr AudioObjectPropertySelector kRegistrationTail[] = {
    kZelnarCustomProperty_PeakHoldMode,
    kZelnarCustomProperty_OverHoldMode,
    kZelnarCustomProperty_Routing,
    kZelnarCustomProperty_ResetRouting,
    kZelnarCustomProperty_MeterData,
    kZelnarCustomProperty_FunctionalTest,
    kZelnarCustomProperty_FirmwareUpdate,
    kZelnarCustomProperty_RegistrationXML,
    kZelnarCustomProperty_Snapshot,
    kZelnarCustomProperty_SnapshotDirty,
    kZelnarCustomProperty_UnitOffline,
    kZelnarCustomProperty_UnitName,
    kZelnarCustomProperty_TalkbackConfiguration,
    kZelnarCustomProperty_Debug,
    kZelnarCustomProperty_RemoteButtonFunctionID,
    kZelnarCustomProperty_RemoteButtonFunctionIDList,
    kZelnarCustomProperty_RemoteButtonFunctionNameForID,
    kZelnarCustomProperty_RemoteButtonAssignment,
    kZelnarCustomProperty_ModuleIndex,
    kZelnarCustomProperty_ModuleType,
};

// A lambda that is called on the spot lets the sequence be built with ordinary copying and still
// be a compile-time constant. It is a std::array because a function cannot return a built-in array
// by value. The length is computed from the three lists, so it follows them when they change, and
// a copy running past the end would be a compile error, not a stray write.
constexpr auto kRegistrationSequence = [] {
  std::array<AudioObjectPropertySelector, std::size(kRegistrationHead) + 2 * std::size(kRegistrationSPDIF) +
                                              std::size(kRegistrationTail)>
      sequence{};
  // std::copy returns the position after the last element written, so carrying that on in out
  // joins the blocks without any index arithmetic. The blocks appear in the sequence in the order
  // of the four calls.
  auto out = sequence.begin();
  // The leading run has 88 selectors and fills places 0 to 87.
  out = std::copy(std::begin(kRegistrationHead), std::end(kRegistrationHead), out);
  // First S/PDIF pass, places 88 to 99.
  out = std::copy(std::begin(kRegistrationSPDIF), std::end(kRegistrationSPDIF), out);
  // Second pass, places 100 to 111. Dropping this line alone would not shorten the array: the tail
  // would move up by 12 places and the last 12 elements would keep the zeros they were initialised
  // with.
  out = std::copy(std::begin(kRegistrationSPDIF), std::end(kRegistrationSPDIF), out);
  // The returned position is not needed, because this block ends exactly at the end of the array.
  std::copy(std::begin(kRegistrationTail), std::end(kRegistrationTail), out);
  return sequence;
}();
// The sum is 88 + 2 * 12 + 20 = 132. With the repeats taken out, 120 selectors remain, one fewer
// than the table has rows: kZelnarCustomProperty_MiscChannelProperty2 is absent. The sequence does
// not follow the registered flag strictly, since kZelnarCustomProperty_SoftLimitLevelRange is in
// it although its row is marked unregistered.
static_assert(kRegistrationSequence.size() == 132);

// Standard selectors the plug-in reports settable.
constexpr AudioObjectPropertySelector kSettableStandardSelectors[] = {
    kAudioBooleanControlPropertyValue, kAudioDevicePropertyClockSource, kAudioObjectPropertyIdentify, kAudioLevelControlPropertyDecibelValue, kAudioLevelControlPropertyScalarValue, kAudioDevicePropertyNominalSampleRate, kAudioStreamPropertyPhysicalFormat,
    FourCC("phan"), FourCC("phsi"), kAudioStreamPropertyIsActive, kAudioSelectorControlPropertyCurrentItem, FourCC("sfmt"), FourCC("ssrc"),
};

// Being constexpr, this runs in the compiler for the assertion below, so the order is proved once
// at build time and the look-up need not test it.
constexpr bool TableIsInCodeOrder() {
  // Starts at 1 because each step compares a row with the one before it; 121 rows give 120
  // comparisons.
  for (std::size_t i = 1; i < sizeof(kTable) / sizeof(kTable[0]); ++i) {
    // The comparison is strict, so two rows with the same code fail as well as two in the wrong
    // order. That makes a selector's row unique, and the look-up can stop at the first match.
    if (!(kTable[i - 1].selector < kTable[i].selector)) return false;
  }
  return true;
}
// On a table out of order the binary search could miss rows that are there, and a custom selector
// would then look unknown. The build fails instead.
static_assert(TableIsInCodeOrder(), "the look-up relies on code order");

}  // namespace

// The span refers to the static table itself and copies nothing, so it stays valid as long as the
// code is loaded. Its elements are const, and callers see the rows sorted by code, which is not
// the order of registration.
std::span<const ZelnarCustomPropertyTableEntry> ZelnarCustomPropertyTable() { return kTable; }

// The result points into the static table, so it must not be freed and may be kept. Null means
// that the selector is not a custom one; a row marked unregistered is still returned, and the
// caller has to test that flag itself where it matters.
const ZelnarCustomPropertyTableEntry* ZelnarFindCustomProperty(AudioObjectPropertySelector selector) {
  const auto* end = std::end(kTable);
  // Finds the first row whose code is not below the selector. Halving 121 rows takes about seven
  // comparisons, where a linear scan for an unknown selector would take 121.
  const auto* it = std::lower_bound(std::begin(kTable), end, selector,
                                    [](const ZelnarCustomPropertyTableEntry& e, AudioObjectPropertySelector s) {
                                      // Must use the same ordering as TableIsInCodeOrder, that is
                                      // < on the selector, because the search is only valid for
                                      // the order that was checked.
                                      return e.selector < s;
                                    });
  // lower_bound gives a place even when there is no match: the end if the selector is above the
  // last code, otherwise the next higher row. Both cases have to become null. The test for the end
  // stands first, since reading through it would leave the array.
  return (it != end && it->selector == selector) ? it : nullptr;
}

std::span<const AudioObjectPropertySelector> ZelnarCustomPropertyRegistrationSequence() {
  // The S/PDIF selectors come up twice in this span, so a caller that walks it handles them twice
  // and must not take its length for the number of distinct selectors.
  return kRegistrationSequence;
}

// Builds the host's description of a custom property from its table row. It returns false for a
// selector that is not in the table, for a row marked unregistered and for a null outInfo, and in
// these cases writes nothing, so the caller may use the struct only after true.
bool ZelnarCustomPropertyInfoForSelector(AudioObjectPropertySelector selector,
                                         AudioServerPlugInCustomPropertyInfo* outInfo) {
  const ZelnarCustomPropertyTableEntry* entry = ZelnarFindCustomProperty(selector);
  // The null test on entry has to come before the flag is read.
  // kZelnarCustomProperty_SoftLimitLevelRange shows the middle case: its row is found, but it is
  // refused because it is not registered.
  if (entry == nullptr || !entry->registered || outInfo == nullptr) return false;
  outInfo->mSelector = selector;
  // The data type is the same for the whole table: values are exchanged as property lists. The
  // rows therefore have no column for it, and a property with another type would need one.
  outInfo->mPropertyDataType = kAudioServerPlugInCustomPropertyDataTypeCFPropertyList;
  // Only the qualifier type varies between rows. Together with the two assignments above, this
  // sets the three members that callers get from this function.
  outInfo->mQualifierDataType =
      entry->hasQualifier ? kAudioServerPlugInCustomPropertyDataTypeCFPropertyList : kAudioServerPlugInCustomPropertyDataTypeNone;
  return true;
}

// Covers custom and standard selectors in one query; a selector found in neither place is answered
// with false. The registered flag plays no part here.
bool ZelnarIsSettableSelector(AudioObjectPropertySelector selector) {
  // The table has the last word on its own selectors: kZelnarCustomProperty_IsAnalog is found with
  // its flag off, so the answer is false and the standard list is not consulted. Only a selector
  // without a row reaches the search below.
  if (const ZelnarCustomPropertyTableEntry* entry = ZelnarFindCustomProperty(selector)) return entry->settable;
  // A linear search is enough for 13 selectors and asks nothing of their order, so unlike a table
  // row a new one can be added at any place in the list.
  return std::find(std::begin(kSettableStandardSelectors), std::end(kSettableStandardSelectors), selector) !=
         std::end(kSettableStandardSelectors);
}
