#pragma once
// Every help key the views put into their hover-help regions: the help
// document has a record for each (later views check their keys against
// this table).
#include <array>
#include <string_view>

namespace help_keys {

inline constexpr std::array<std::string_view, 103> kHelpKeys = {
    // The toolbar.
    "SystemButton", "DevicesButton", "EssentialsButton", "RemoteButton", "ViewButton", "HoverHelpButton",
    "MuteAllButton", "TalkbackButton", "ClearMetersButton",
    // The I/O page.
    "ChannelLevelMeter", "OutputLevelMeter", "InputLevelMeter", "InputLabel", "OutputLabel", "ChannelTopLabel",
    "InputAnalogLevel", "InputDigitalRef", "InputTrimGainControl", "OpticalFormatMenu", "PhantomPowerButton",
    "GroupButton", "SoftLimitButton", "PolarityInvertButton", "EngageInsertButton", "HighPassButton",
    "OutputAnalogLevel", "OutputDigitalRef", "OutputTrimControl", "HardwareOutputSource",
    // The mixer page.
    "ChannelViewButton", "MixerViewButtons", "Mixer2PreButton", "Mixer3PreButton", "Mixer4PreButton",
    "FXSendPreButton", "ChannelMuteButton", "Mix1SoloButton", "MonoStereoChannelButton", "ChannelFader",
    "ChannelAuxLabel", "ChannelPanControl", "MixerMasterMuteButton", "MixerMasterFader", "MixerMasterMeter",
    "Enable/DisableAnalogChannels", "Enable/DisableDigitalChannels", "Enable/DisablePlaybackChannels",
    // The monitor section.
    "HP1SourceDropdown", "HP1OutputLevel", "HP1MuteButton", "HP1DimButton", "HP1SumToMonoButton", "HP2SourceDropdown",
    "HP2OutputLevel", "HP2MuteButton", "HP2DimButton", "HP2SumToMonoButton", "MainSourceDropdown", "MainOutputLevel",
    "MainMuteButton", "MainDimButton", "MainSumToMonoButton", "HP(A)SourceDropdown", "HP(A)OutputLevel",
    "HP(A)MuteButton", "HP(A)DimButton", "HP(A)SumToMonoButton", "HP(B)SourceDropdown", "HP(B)OutputLevel",
    "HP(B)MuteButton", "HP(B)DimButton", "HP(B)SumToMonoButton", "SourceToggleButton",
    // The settings sidebars, insert labels and the remote.
    "ClockSourceMenu", "SampleRateMenu", "PeakHoldMenu", "OverHoldMenu", "TalkbackSourceMenu",
    "TalkbackDestinationMenu", "KeyboardVolumeMenu", "SystemStatusDisplay", "MainOutputFormatMenu",
    "SPDIF12ReplacesMenu", "SPDIF12MirrorsMenu", "SPDIF34ReplacesMenu", "SPDIF34MirrorsMenu", "InsertLabels",
    "DeviceIDButton", "TrashDeviceButton", "Insert", "HardwareControlAssignment",
    // The Essentials window.
    "EssOrientationButton", "EssChannelTopLabel", "EssChannelLevelMeter", "EssAnalogLevelPopup",
    "EssInputGainControl", "EssPhantomPowerButton", "EssPolarityInvertButton", "EssSoftLimitButton", "EssGroupButton",
    "EssHighPassButton", "EssEngageInsertButton", "EssSourceToggleButton",
};

}  // namespace help_keys
