#pragma once
// The plain state of one hardware mixer: per channel a label, mute, solo,
// solo-safe, level (dB), pan (-64 left .. +64 right), stereo link and
// visibility; per mixer the pre-fader flag, the software-return ID with
// its mute, solo and two levels, the two master levels, the master mute
// and the master-mixer flag. It knows nothing of the hardware: the mixer
// matrix decides what goes where and when.
//
// Setters ignore a channel at or above the channel count; getters answer
// false, 0 or null for one.

#include <vector>

#include "MarivaneIO2DeviceProperty.h"
#include "cf/CoreFoundation.h"

class ZelnarMixerData {
 public:
  explicit ZelnarMixerData(UInt32 channelCount);
  virtual ~ZelnarMixerData();
  ZelnarMixerData(const ZelnarMixerData&) = delete;
  ZelnarMixerData& operator=(const ZelnarMixerData&) = delete;

  // The stored form, a new dictionary for the caller (see the .cpp for the
  // keys). recall loads every key found in such a dictionary straight into
  // the state (arrays only when their length matches), sending nothing.
  virtual CFDictionaryRef storeCreate();
  virtual void recall(CFDictionaryRef settings, _eChangeContext context);

  // Every value back to its initial state: empty labels, no mute, solo or
  // solo-safe, 0 dB, centred, unlinked, visible; pre-fader on; software
  // return ID 0 with its mute, solo and levels cleared; masters at 0 dB and
  // unmuted; not a master mixer.
  void setDefaults();

  UInt32 channelCount() const { return channelCount_; }

  // The label (not retained; null beyond the channels). A null label is
  // ignored; the stored one is a copy.
  CFStringRef label(UInt32 channel) const;
  void setLabel(UInt32 channel, CFStringRef label);

  bool mute(UInt32 channel) const { return at(mute_, channel); }
  void setMute(UInt32 channel, bool on) { put(mute_, channel, on); }
  bool solo(UInt32 channel) const { return at(solo_, channel); }
  void setSolo(UInt32 channel, bool on) { put(solo_, channel, on); }
  bool soloSafe(UInt32 channel) const { return at(soloSafe_, channel); }
  void setSoloSafe(UInt32 channel, bool on) { put(soloSafe_, channel, on); }
  Float64 level(UInt32 channel) const { return at(level_, channel); }
  void setLevel(UInt32 channel, Float64 dB) { put(level_, channel, dB); }
  Float64 pan(UInt32 channel) const { return at(pan_, channel); }
  void setPan(UInt32 channel, Float64 pan) { put(pan_, channel, pan); }
  bool stereo(UInt32 channel) const { return at(stereo_, channel); }
  void setStereo(UInt32 channel, bool on) { put(stereo_, channel, on); }
  bool visible(UInt32 channel) const { return at(visible_, channel); }
  void setVisible(UInt32 channel, bool on) { put(visible_, channel, on); }

  bool preFader() const { return preFader_; }
  void setPreFader(bool on) { preFader_ = on; }
  UInt32 softwareReturnID() const { return softwareReturnID_; }
  void setSoftwareReturnID(UInt32 id) { softwareReturnID_ = id; }
  bool softwareReturnMute() const { return softwareReturnMute_; }
  void setSoftwareReturnMute(bool on) { softwareReturnMute_ = on; }
  bool softwareReturnSolo() const { return softwareReturnSolo_; }
  void setSoftwareReturnSolo(bool on) { softwareReturnSolo_ = on; }
  // Index 0 or 1; others read 0 and are not stored.
  Float64 softwareReturnLevel(UInt32 index) const { return index < 2 ? softwareReturnLevel_[index] : 0.0; }
  void setSoftwareReturnLevel(UInt32 index, Float64 dB) {
    if (index < 2) softwareReturnLevel_[index] = dB;
  }
  Float64 masterLevel(UInt32 index) const { return index < 2 ? masterLevel_[index] : 0.0; }
  void setMasterLevel(UInt32 index, Float64 dB) {
    if (index < 2) masterLevel_[index] = dB;
  }
  bool masterMute() const { return masterMute_; }
  void setMasterMute(bool on) { masterMute_ = on; }
  bool isMasterMixer() const { return masterMixer_; }
  // A master mixer has no pre-fader sends: setting the flag clears it.
  void setIsMasterMixer(bool on) {
    masterMixer_ = on;
    if (on) preFader_ = false;
  }

 private:
  // A channel's value; false / 0 beyond the channels, where a write is
  // ignored.
  template <typename T>
  T at(const std::vector<T>& values, UInt32 channel) const {
    return channel < channelCount_ ? T(values[channel]) : T{};
  }
  template <typename T>
  void put(std::vector<T>& values, UInt32 channel, T value) {
    if (channel < channelCount_) values[channel] = value;
  }

  UInt32 channelCount_;
  std::vector<CFStringRef> labels_;  // owned, never null
  std::vector<bool> mute_;
  std::vector<bool> solo_;
  std::vector<bool> soloSafe_;
  std::vector<Float64> level_;
  std::vector<Float64> pan_;
  std::vector<bool> stereo_;
  std::vector<bool> visible_;
  bool preFader_ = true;
  UInt32 softwareReturnID_ = 0;
  bool softwareReturnMute_ = false;
  bool softwareReturnSolo_ = false;
  Float64 softwareReturnLevel_[2] = {0.0, 0.0};
  Float64 masterLevel_[2] = {0.0, 0.0};
  bool masterMute_ = false;
  bool masterMixer_ = false;
};

// Keys of a mixer's stored dictionary.
inline constexpr char kMixerKeyChannelLabels[] = "Channel Labels";
inline constexpr char kMixerKeyMuteChannels[] = "Mute Channels";
inline constexpr char kMixerKeySoloChannels[] = "Solo Channels";
inline constexpr char kMixerKeySoloSafeChannels[] = "SoloSafe Channels";
inline constexpr char kMixerKeyChannelLevels[] = "Channel Levels";
inline constexpr char kMixerKeyChannelPans[] = "Channel Pans";
inline constexpr char kMixerKeyStereoChannels[] = "Stereo Channels";
inline constexpr char kMixerKeyVisibleChannels[] = "Visible Channels";
inline constexpr char kMixerKeyIsPreFader[] = "Mixer Is Pre Fader";
inline constexpr char kMixerKeySoftwareReturnID[] = "Software Return ID";
inline constexpr char kMixerKeySoftwareReturnMute[] = "Software Return Mute";
inline constexpr char kMixerKeyMasterMute[] = "Master Mute";
inline constexpr char kMixerKeySoftwareReturnSolo[] = "Software Return Solo";
inline constexpr char kMixerKeySoftwareReturnLevels[] = "Software Return Levels";
inline constexpr char kMixerKeyMasterLevels[] = "Master Levels";

// Readers of a stored mixer dictionary shared by the mixer data and the
// matrix. Each answers false (and leaves *out alone) when the key is
// missing, is not an array or has not exactly `count` entries; otherwise
// fills `out` with `count` values. A boolean entry is true only when it
// is the true constant; a number entry that cannot be read as a float, or
// a label entry that is not a string, reads as NaN / null (its value is
// then left as it is by the caller).
bool ZelnarMixerReadBoolArray(CFDictionaryRef settings, const char* key, UInt32 count, std::vector<bool>* out);
bool ZelnarMixerReadFloatArray(CFDictionaryRef settings, const char* key, UInt32 count, std::vector<Float64>* out);
bool ZelnarMixerReadStringArray(CFDictionaryRef settings, const char* key, UInt32 count, std::vector<CFStringRef>* out);
// A single boolean or 32-bit number; false when the key is missing (or,
// for the number, not a number).
bool ZelnarMixerReadBool(CFDictionaryRef settings, const char* key, bool* out);
bool ZelnarMixerReadUInt32(CFDictionaryRef settings, const char* key, UInt32* out);
