/*
 * Turns device property numbers and change contexts into text, and decides from a context and a
 * changed flag whether a value goes to the hardware and whether the snapshot becomes dirty. The
 * log form of a property is built on the base-name lookup, so both agree on which numbers have a
 * name. The send rule and the dirty rule are independent answers to the same two inputs. No
 * function here keeps state, so they can be called in any order.
 */
#include "MarivaneIO2DeviceProperty.h"

#include <cstdio>

// The result is a string literal that the caller must not free. The cases repeat the enum's
// numbers by hand, so a new enumerator stays unnamed until it gets a case here too.
const char* MarivaneIO2DevicePropertyBaseName(unsigned id) {
  switch (id) {
    case 0: return "None";
    case 1: return "AnalogInputType";
    case 2: return "MicInputGain";
    case 3: return "InstrumentInputGain";
    case 4: return "SoftLimit";
    case 5: return "InputPhantomPower";
    case 6: return "InputPolarityReverse";
    case 7: return "InputGroup";
    case 8: return "HighPassFilter";
    case 10: return "InsertEnable";
    case 13: return "AnalogOutputReferenceLevel";
    case 14: return "AnalogOutputTrim";
    case 15: return "MainOutMode";
    case 16: return "ActiveSpeakerSet";
    case 17: return "OutputAttenuation";
    case 18: return "OutputMute";
    case 19: return "OutputDim";
    case 20: return "OutputSumToMono";
    case 21: return "OutputPairRouting";
    case 22: return "FrontPanelShowTrims";
    case 23: return "FrontPanelEnableSwipe";
    case 24: return "HeadphoneMirrorsOutput";
    case 25: return "StandaloneHeadphoneMirrorsOutput";
    case 26: return "OpticalPortFormat";
    case 28: return "FrontPanelChannelSelect";
    case 29: return "FrontPanelEncoderSelect";
    case 32: return "KeyboardVolumeControl";
    case 33: return "MeterPeakHold";
    case 34: return "MeterOverHold";
    case 39: return "Identify";
    case 40: return "ClearMeters";
    case 41: return "SampleRate";
    case 42: return "ClockSource";
    case 43: return "WordClockInputTermination";
    case 44: return "ResetRouting";
    case 50: return "MixerChannelFaderLevel";
    case 51: return "MixerChannelPan";
    case 52: return "MixerChannelSolo";
    case 53: return "MixerChannelMute";
    case 56: return "MixerInputIsVisible";
    case 57: return "MixerInputIsStereo";
    case 58: return "MixerInputIsSoloSafe";
    case 66: return "ExternalClockLock";
    case 67: return "UserPowerSwitchOn";
    case 68: return "RequestAllComplete";
    case 80: return "FunctionalTestMode";
    case 81: return "FunctionalTestReadTemperature";
    case 83: return "FunctionalTestEvent";
    case 96: return "FirmwareUpdateDFUMode";
    case 97: return "FirmwareUpdateComplete";
    case 98: return "FirmwareUpdateWritePacket";
    case 99: return "RestartPSoCFirmware";
    case 102: return "MultiUnitSettings";
    case 112: return "AnalogInputTrim";
    case 113: return "AnalogInputVariableTrim";
    case 114: return "AnalogInputDigitalReferenceLevel";
    case 115: return "AnalogOutputDigitalReferenceLevel";
    case 117: return "UnitConverterDelay";
    case 118: return "MaxDelayInSystem";
    case 121: return "UID";
    case 128: return "VersionInfo";
    case 129: return "IOModuleType";
    case 130: return "OptionCardType";
    case 131: return "StandaloneRoutingType";
    case 132: return "SPDIFMirrors";
    case 133: return "SPDIFReplaces";
    case 134: return "InsertLabel";
    case 135: return "InsertAssign";
    case 136: return "DisplayDimTimer";
    case 138: return "HomeViewMeters";
    case 139: return "DisplayBrightness";
    case 140: return "FirmwareUpdateStepACK";
    case 142: return "PreviousSoftLimit";
    case 144: return "MixerInputIsPreFader";
    default: return nullptr;
  }
}

bool MarivaneIO2DevicePropertyName(unsigned id, char* buffer, std::size_t size) {
  const char* name = MarivaneIO2DevicePropertyBaseName(id);
  // A null buffer or a zero size skips only the text; the answer below is still valid.
  if (buffer && size > 0) {
    // The fallback keeps a null pointer away from %s. Output is cut to fit and always terminated.
    // Two hex digits are a minimum: 26 ends in "h:0x1A", 300 in "h:0x12C".
    std::snprintf(buffer, size, "%s (d:%d h:0x%02X)", name ? name : "UNKNOWN", static_cast<int>(id),
                  static_cast<unsigned>(id));
  }
  return name != nullptr;
}

const char* NameForChangeContext(_eChangeContext context) {
  switch (context) {
    case _eChangeContext::AppSet: return "AppSet";
    case _eChangeContext::Hardware: return "Hardware";
    case _eChangeContext::NonVolatileRecall: return "NonVolatileRecall";
    case _eChangeContext::SystemWake: return "SystemWake";
    case _eChangeContext::SnapshotFileRecall: return "SnapshotFileRecall";
    case _eChangeContext::ConfigurationChange: return "ConfigurationChange";
  }
  // Reached by values outside the six enumerators, since the switch has no default.
  return "unknown";
}

bool ChangeContextNeedsHardwareSend(_eChangeContext context, bool changed) {
  switch (context) {
    case _eChangeContext::AppSet:
    case _eChangeContext::NonVolatileRecall:
    case _eChangeContext::SnapshotFileRecall:
      return changed;
    case _eChangeContext::Hardware:
      return false;
    // Ignores the changed flag: SystemWake with an unchanged value still answers true. A context
    // added to the enum lands here until it gets its own case.
    default:
      return true;
  }
}

bool ChangeContextMarksSnapshotDirty(_eChangeContext context, bool changed) {
  // Differs from the send rule: a changed value in Hardware is dirty but not sent, while one in
  // SnapshotFileRecall is sent but not dirty.
  return changed && (context == _eChangeContext::AppSet || context == _eChangeContext::Hardware);
}
