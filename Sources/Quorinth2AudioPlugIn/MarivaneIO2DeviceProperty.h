#pragma once
// The two small vocabularies of the unit layer.
//
// _MarivaneIO2DeviceProperty numbers every hardware property that travels
// in a command packet (byte 9 of _Quorinth2DriverCommandPacket) between the
// plug-in and the unit; the updater's USB vendor requests use the same
// numbers. Values from 0 to 255 without a name below are unnamed: they are
// never sent to the hardware.
//
// _eChangeContext tags every setter call with the origin of the change; the
// context decides whether a packet goes to the hardware and whether the
// snapshot becomes dirty.

#include <cstddef>

#include "cf/CFBase.h"

enum class _MarivaneIO2DeviceProperty : UInt8 {
  None = 0,
  AnalogInputType = 1,
  MicInputGain = 2,
  InstrumentInputGain = 3,
  SoftLimit = 4,
  InputPhantomPower = 5,
  InputPolarityReverse = 6,
  InputGroup = 7,
  HighPassFilter = 8,
  InsertEnable = 10,
  AnalogOutputReferenceLevel = 13,
  AnalogOutputTrim = 14,
  MainOutMode = 15,
  ActiveSpeakerSet = 16,
  OutputAttenuation = 17,
  OutputMute = 18,
  OutputDim = 19,
  OutputSumToMono = 20,
  OutputPairRouting = 21,
  FrontPanelShowTrims = 22,
  FrontPanelEnableSwipe = 23,
  HeadphoneMirrorsOutput = 24,
  StandaloneHeadphoneMirrorsOutput = 25,
  OpticalPortFormat = 26,
  FrontPanelChannelSelect = 28,
  FrontPanelEncoderSelect = 29,
  KeyboardVolumeControl = 32,
  MeterPeakHold = 33,
  MeterOverHold = 34,
  Identify = 39,
  ClearMeters = 40,
  SampleRate = 41,
  ClockSource = 42,
  WordClockInputTermination = 43,
  ResetRouting = 44,
  MixerChannelFaderLevel = 50,
  MixerChannelPan = 51,
  MixerChannelSolo = 52,
  MixerChannelMute = 53,
  MixerInputIsVisible = 56,
  MixerInputIsStereo = 57,
  MixerInputIsSoloSafe = 58,
  ExternalClockLock = 66,
  UserPowerSwitchOn = 67,
  RequestAllComplete = 68,
  FunctionalTestMode = 80,
  FunctionalTestReadTemperature = 81,
  FunctionalTestEvent = 83,
  FirmwareUpdateDFUMode = 96,
  FirmwareUpdateComplete = 97,
  FirmwareUpdateWritePacket = 98,
  RestartPSoCFirmware = 99,
  MultiUnitSettings = 102,
  AnalogInputTrim = 112,
  AnalogInputVariableTrim = 113,
  AnalogInputDigitalReferenceLevel = 114,
  AnalogOutputDigitalReferenceLevel = 115,
  UnitConverterDelay = 117,
  MaxDelayInSystem = 118,
  UID = 121,
  VersionInfo = 128,
  IOModuleType = 129,
  OptionCardType = 130,
  StandaloneRoutingType = 131,
  SPDIFMirrors = 132,
  SPDIFReplaces = 133,
  InsertLabel = 134,
  InsertAssign = 135,
  DisplayDimTimer = 136,
  HomeViewMeters = 138,
  DisplayBrightness = 139,
  FirmwareUpdateStepACK = 140,
  PreviousSoftLimit = 142,
  MixerInputIsPreFader = 144,
};

// The origin of a setter call (a 32-bit value; values above 5 can occur
// and are treated as the rules below say).
enum class _eChangeContext : UInt32 {
  AppSet = 0,
  Hardware = 1,
  NonVolatileRecall = 2,
  SystemWake = 3,
  SnapshotFileRecall = 4,
  ConfigurationChange = 5,
};

// The name of a device property ("InputPhantomPower"), or null when the
// number has none.
const char* MarivaneIO2DevicePropertyBaseName(unsigned id);

// Writes the log form of a device property into the caller's buffer:
// "InputPhantomPower (d:5 h:0x05)", or "UNKNOWN (d:9 h:0x09)" for an
// unnamed number. Answers whether the number is named. This is what the
// unit's static propertyName answers; the command set sends nothing for a
// property without a name.
bool MarivaneIO2DevicePropertyName(unsigned id, char* buffer, std::size_t size);

// "AppSet", "Hardware", ... for the six contexts; "unknown" for any other.
const char* NameForChangeContext(_eChangeContext context);

// The hardware-send rule every unit, channel and mixer setter applies:
// AppSet, NonVolatileRecall and SnapshotFileRecall send only a changed
// value; Hardware never sends (the unit already holds the value);
// SystemWake, ConfigurationChange and any other value always send.
bool ChangeContextNeedsHardwareSend(_eChangeContext context, bool changed);

// The dirty rule: a changed value in AppSet or Hardware marks the
// snapshot dirty; other contexts leave the flag alone.
bool ChangeContextMarksSnapshotDirty(_eChangeContext context, bool changed);
