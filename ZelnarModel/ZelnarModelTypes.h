#pragma once
// Small value types shared by the property wrappers, the device and channel
// objects and the views of both applications: the model's enumerations, the
// blank-value rule of the generic reads, equality of two platform records
// and the protocols through which views drive wrappers of different classes.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hal/AudioHardwareBase.h"

// ---------------------------------------------------------------------------
// Enumerations with raw values.

enum class IOModuleType : UInt32 {
  IOModuleType_none = 0,
  IOModuleType_1 = 1,
  IOModuleType_2 = 2,
  IOModuleType_3 = 3,
  IOModuleType_4 = 4,
  IOModuleType_5 = 5,
  IOModuleType_6 = 6,
  IOModuleType_7 = 7,
  IOModuleType_8 = 8,
  IOModuleType_9 = 9,
  IOModuleType_10 = 10,
  IOModuleType_TestJig = 15,
  IOModuleType_Unknown = 255,
};
// 0 to 10, 15 and 255 name a case; every other number names none.
std::optional<IOModuleType> IOModuleTypeFromRaw(UInt32 raw);

// A bit mask: bit 0 the main speakers, bit 1 alternate set 1, bit 2
// alternate set 2.
enum class SpeakerSet : UInt32 {
  main = 1,
  alt1 = 2,
  alt2 = 4,
  mainAlt1 = 3,
  mainAlt2 = 5,
  alt1Alt2 = 6,
  all = 7,
};
// 1 to 7 name a case; 0 and anything above 7 name none.
std::optional<SpeakerSet> SpeakerSetFromRaw(UInt32 raw);
inline UInt32 RawValue(SpeakerSet s) { return static_cast<UInt32>(s); }
inline UInt32 RawValue(IOModuleType t) { return static_cast<UInt32>(t); }

// The hash value of a case is its position in the declaration.
std::size_t HashValue(IOModuleType t);
std::size_t HashValue(SpeakerSet s);

// ---------------------------------------------------------------------------
// Enumerations without raw values (declaration order is the hash value).

enum class ZelnarModel { Pravena10, Pravena20, Pravena30, MarivaneIO2 };
enum class muteState { off, on, softMuted };
enum class soloState { off, on, soloSafeOff, soloSafeOn };
enum class meterMode { off, twoSeconds, infinite };
enum class MonitorControlType { Main, Headphones };
enum class HardwareChannelType { isAnalog, isDigital, isPlayBack, isMaster, isBlank };
enum class AnalogInputType { isMic, isLine, isInstrument };
enum class OpticalPortFormat { SPDIF, ADAT, SMUX, NA };
enum class MeterType { mono, stereo };
enum class MeterLayoutType { none, mixer, input, output };
enum class MeterBlockType { isAnalog, isDigital, isOptical };
enum class DeviceState { Online, Offline, Disconnected };
enum class saveDialogResult { Save, DontSave, Cancel };
enum class EOutputDisplaySetup {
  eOutputDisplaySetup_Mvn2MainSpeakers,
  eOutputDisplaySetup_Mvn2SpeakerSets,
  eOutputDisplaySetup_Mvn2MainLine,
};

// ---------------------------------------------------------------------------
// Blank values and equality of the value types the generic reads and the
// generic wrappers work with: UInt32, Float32, Float64, Bool,
// AudioStreamBasicDescription and AudioValueRange. The blank value is the
// value-initialised one (all zero).

// Stream descriptions compare every field but the sample rate.
bool IsEqual(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b);
// Ranges compare both bounds as floating-point numbers (NaN never equal).
bool IsEqual(const AudioValueRange& a, const AudioValueRange& b);
template <typename T>
bool IsEqual(const T& a, const T& b) {
  return a == b;
}
// Two optionals are equal when both are absent or both hold equal values.
template <typename T>
bool IsEqual(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || IsEqual(*a, *b);
}
template <typename T>
bool IsEqual(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!IsEqual(a[i], b[i])) return false;
  return true;
}

template <typename T>
concept BlankInitProtocol = std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> &&
                            requires(const T& a, const T& b) { IsEqual(a, b); };

// ---------------------------------------------------------------------------
// Protocols of the property layer. An absent value means the wrapper has no
// value yet (never read, or the last read failed).

class PropertyChangeNotificationProtocol {
 public:
  using ChangeNotification = std::function<void()>;
  virtual ~PropertyChangeNotificationProtocol() = default;
  virtual void addChangeNotificationForName(const std::string& name, ChangeNotification notification) = 0;
};

class BoolPropertyProtocol : public virtual PropertyChangeNotificationProtocol {
 public:
  virtual std::optional<bool> value() = 0;
  virtual void setValue(std::optional<bool> newValue) = 0;
};

class SliderPropertyProtocol : public virtual PropertyChangeNotificationProtocol {
 public:
  virtual std::optional<Float64> normalizedValue() = 0;
  virtual void setNormalizedValue(std::optional<Float64> position) = 0;
  virtual std::optional<Float64> value() = 0;
  virtual void setValue(std::optional<Float64> newValue) = 0;
};

class TripletPropertyProtocol : public virtual PropertyChangeNotificationProtocol {
 public:
  virtual std::optional<int> selectedIndex() = 0;
  virtual void setSelectedIndex(std::optional<int> index) = 0;
  virtual std::optional<std::vector<std::string>> selections() = 0;
};

class mixerMutePropertyProtocol : public virtual PropertyChangeNotificationProtocol {
 public:
  virtual std::optional<muteState> value() = 0;
  virtual void setValue(std::optional<muteState> newValue) = 0;
  virtual void updateMuteStateForSoloChange() = 0;
};

class mixerSoloPropertyProtocol : public virtual PropertyChangeNotificationProtocol {
 public:
  virtual std::optional<soloState> value() = 0;
  virtual void setValue(std::optional<soloState> newValue) = 0;
};

class meterModeProtocol {
 public:
  virtual ~meterModeProtocol() = default;
  virtual std::optional<meterMode> peakMode() = 0;
  virtual std::optional<meterMode> overMode() = 0;
};
