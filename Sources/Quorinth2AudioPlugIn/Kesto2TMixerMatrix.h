#pragma once
// The unit's hardware mixers: four monitor mixes (0-3) and the effects
// send (4). Every mixer takes each input of the unit and the eight software
// returns (playback channels from the computer) and has a master.
//
// The matrix keeps the state of all mixers, sends each change to the unit
// through its command set when the change context allows, marks the
// snapshot dirty by the unit's rule, tells the host, serves the unit's
// mixer custom properties, applies the mixer packets the unit reports, and
// stores and recalls the mixer settings inside the unit's dictionary.
//
// Mixer channels: 0 .. I-1 are the unit's inputs (analog first), I .. I+7
// the software returns, I+8 and I+9 the two master levels (fader only).
// Pairs are (2k, 2k+1); a stereo channel acts on its pair and is sent to
// the unit as the pair's even channel. Hardware channels: an input c is c,
// a software return c is c - I + 32, the master 40 (mute) and 40 / 41 (the
// two master levels).
//
// Solo, solo-safe and labels are unit-wide and kept in mixer 0; visibility
// and stereo links apply to all mixers together; level, pan, mute,
// pre-fader and master mute belong to each mixer.
//
// Thread safety: custom properties arrive on host threads, packets on the
// main thread and store / recall on the audio system's threads. The state
// is guarded by the matrix's own lock, which is held only while values are
// compared, stored and sent; the dirty flag and the change notices go out
// after it is released, so the matrix never calls the audio system with
// its lock held.

#include <atomic>
#include <mutex>
#include <vector>

#include "Kesto2TCommand.h"
#include "ZelnarMixerData.h"
#include "ZelnarTBTAudioDevice.h"

class Kesto2TMixerMatrix {
 public:
  // The unit passes (5, its analog inputs, its other inputs, 8, itself).
  Kesto2TMixerMatrix(UInt32 mixerCount, UInt32 analogInputs, UInt32 otherInputs, UInt32 softwareReturns,
                     ZelnarTBTAudioDevice* unit);
  virtual ~Kesto2TMixerMatrix();
  Kesto2TMixerMatrix(const Kesto2TMixerMatrix&) = delete;
  Kesto2TMixerMatrix& operator=(const Kesto2TMixerMatrix&) = delete;

  // {"Mixers": [one dictionary per mixer, in mixer order]}, a new
  // dictionary for the caller.
  virtual CFDictionaryRef storeCreate();
  // Applies an array of mixer dictionaries (what storeCreate put under
  // "Mixers"). Labels in every context; the rest only in
  // SnapshotFileRecall. A value that is not an array is ignored.
  virtual void recall(CFArrayRef mixers, _eChangeContext context);
  // While set, a recall sends its values to the unit also where they look
  // unchanged (the unit may not hold what is shown).
  void setSendUnchanged(bool on) { sendUnchanged_ = on; }

  // --- Counts ----------------------------------------------------------------
  UInt32 mixerCount() const { return mixerCount_; }
  UInt32 inputCount() const { return inputCount_; }
  UInt32 softwareReturnCount() const { return softwareReturnCount_; }
  // Inputs + software returns: the channels each mixer data holds.
  UInt32 channelCount() const { return inputCount_ + softwareReturnCount_; }
  UInt32 getMixerSelection();
  // The software-return ID of a mixer; 0 beyond the mixers.
  UInt32 getSoftwareReturnID(UInt32 mixer);

  // --- Setters -----------------------------------------------------------
  // Each answers whether it acted: false for a mixer or channel beyond the
  // counts (or a mixer other than 0 for solo and solo-safe) and for a value
  // it refuses (a level that is not a number, a pan outside -64 .. +64);
  // then nothing is stored, sent or notified.
  bool _setMixerChannelFaderLevel(UInt32 mixer, UInt32 channel, _eChangeContext context, Float64 dB);
  bool _setMixerChannelPan(UInt32 mixer, UInt32 channel, _eChangeContext context, Float64 pan);
  bool _setMixerChannelSolo(UInt32 mixer, UInt32 channel, bool on, _eChangeContext context);
  bool _setMixerChannelSoloSafe(UInt32 mixer, UInt32 channel, bool on, _eChangeContext context);
  bool _setMixerChannelMute(UInt32 mixer, UInt32 channel, bool on, _eChangeContext context);
  bool _setMixerMasterMute(UInt32 mixer, bool on, _eChangeContext context);
  bool _setMixerChannelIsVisible(UInt32 channel, bool on, _eChangeContext context);
  bool _setMixerChannelIsStereo(UInt32 channel, bool on, _eChangeContext context, bool copy);
  bool _setMixerIsPreFader(UInt32 mixer, bool on, _eChangeContext context);
  // Labels have no packet; a null label is refused.
  bool _setMixerChannelLabel(UInt32 channel, CFStringRef label, _eChangeContext context);
  void setDefaultInputLabels(_eChangeContext context);

  // Mixer 0's stereo flag of software return `index`.
  bool playbackIsStereo(UInt32 index);

  // --- Reads (under the lock; false / 0 / null beyond the counts) ----------
  Float64 getLevel(UInt32 mixer, UInt32 channel);  // I+8 and I+9: the master levels
  Float64 getPan(UInt32 mixer, UInt32 channel);
  bool getMute(UInt32 mixer, UInt32 channel);
  bool getMasterMute(UInt32 mixer);
  bool getSolo(UInt32 channel);      // unit-wide (mixer 0)
  bool getSoloSafe(UInt32 channel);  // unit-wide (mixer 0)
  bool getVisible(UInt32 mixer, UInt32 channel);
  bool getStereo(UInt32 mixer, UInt32 channel);
  bool getPreFader(UInt32 mixer);
  // A new string for the caller (unit-wide, mixer 0); null beyond the
  // channels.
  CFStringRef copyLabel(UInt32 channel);

  // --- The unit's rules --------------------------------------------------
  bool needToSetHardware(_eChangeContext context, bool changed);
  void updateDirtyFlag(_eChangeContext context, bool changed);

  // --- Custom properties (handed on by the unit, bit 22 of the element
  // cleared). Values travel in the property envelope, data size 8.
  OSStatus _customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, UInt32* outSize, void* outData);
  OSStatus _customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, const void* data);

  // --- Packets from the unit ---------------------------------------------
  // Applies a mixer packet in context Hardware (nothing is sent back).
  // Other properties and malformed packets are ignored. Always true.
  bool packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet);

  // Whether the device property is one this matrix applies.
  static bool isMixerDeviceProperty(UInt8 deviceProperty);

  // Hardware value of a fader level: dB clamped to -60 .. +6, times 10,
  // rounded to nearest, plus 600 (0 .. 660).
  static UInt16 faderHardwareValue(Float64 dB);
  // The level and pan the unit holds for a value set: the level in the
  // fader's 0.1 dB steps within -60 .. +6, the pan in whole steps as it is
  // sent (64 + pan, truncated).
  static Float64 steppedLevel(Float64 dB);
  static Float64 steppedPan(Float64 pan);

 private:
  // What a setter found to tell once the lock is released.
  struct Outcome {
    explicit Outcome(_eChangeContext c) : context(c) {}
    _eChangeContext context;
    bool changed = false;
    std::vector<AudioObjectPropertyAddress> notices;
  };

  // Runs `body` under the lock, then applies the unit's dirty rule and
  // sends the notices it collected, with the lock released.
  template <typename Body>
  void change(_eChangeContext context, Body&& body) {
    Outcome outcome(context);
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      body(outcome);
    }
    finish(outcome);
  }

  // Reads one value of a mixer under the lock; `fallback` for a mixer
  // beyond the counts.
  template <typename T, typename Read>
  T readMixer(UInt32 mixer, T fallback, Read&& read) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mixer < mixerCount_ ? read(static_cast<const ZelnarMixerData&>(*mixers_[mixer])) : fallback;
  }

  void setDefaults();
  Kesto2TCommand* command();
  // The element of a mixer channel (channel + 1 in bits 0-11) or of the
  // master (descriptor 0x2000, master index + 1).
  static UInt32 channelElement(UInt32 mixer, UInt32 channel);
  static UInt32 masterElement(UInt32 mixer, UInt32 index);
  void notice(Outcome& outcome, AudioObjectPropertySelector selector, UInt32 element);
  // The unit's dirty rule and the notices, outside the lock.
  void finish(const Outcome& outcome);
  static UInt32 partnerOf(UInt32 channel) { return (channel & 1u) ? channel - 1 : channel + 1; }
  // The hardware channel of a mixer channel; the pair's even channel when
  // the channel is stereo in that mixer.
  UInt32 hardwareChannel(UInt32 mixer, UInt32 channel) const;
  // The mixer channel of a hardware channel; false when it names none.
  bool mixerChannelForHardware(UInt32 hardwareChannel, UInt32* outChannel) const;

  // Whether a change of `channel` in this context acts on its pair too.
  bool actsOnPair(_eChangeContext context, const ZelnarMixerData* data, UInt32 channel) const;
  // Channel `to` of a mixer takes the values of `from` that a link keeps
  // alike (level, pan, mute, visibility; in mixer 0 solo and solo-safe).
  void takePairValues(Outcome& o, UInt32 mixer, UInt32 from, UInt32 to);
  // Sends a channel's values (level, pan, mute, visibility; in mixer 0 solo
  // and solo-safe) to the unit, on the pair's even channel when it is
  // linked.
  void sendChannelValues(Kesto2TCommand* cmd, UInt32 mixer, UInt32 channel);
  // The same for a pair just linked (on its even channel) or unlinked (each
  // channel on its own).
  void sendPairValues(Kesto2TCommand* cmd, UInt32 mixer, UInt32 channel, bool linked);
  // Sets one value of a channel and, when it is stereo, of its partner:
  // `get` / `set` read and store the value in `data`, `send` hands it to
  // the unit (with the hardware channel) when the context asks. The
  // partner's notice goes out before the channel's when `partnerNoticeFirst`.
  template <typename T, typename Get, typename Set, typename Send>
  void applyLinked(Outcome& o, ZelnarMixerData* data, UInt32 mixer, UInt32 channel, T value,
                   AudioObjectPropertySelector selector, bool partnerNoticeFirst, Get get, Set set, Send send);
  void applyFaderLevel(Outcome& o, UInt32 mixer, UInt32 channel, Float64 dB);
  void applyMute(Outcome& o, UInt32 mixer, UInt32 channel, bool on);
  void applySolo(Outcome& o, UInt32 channel, bool on, bool safe);

  ZelnarTBTAudioDevice* unit_;
  std::atomic<bool> sendUnchanged_{false};
  UInt32 mixerCount_;
  UInt32 mixerSelection_ = 1;
  UInt32 inputCount_;
  UInt32 softwareReturnCount_;
  UInt32 analogInputCount_;
  UInt32 otherInputCount_;
  std::vector<ZelnarMixerData*> mixers_;
  std::recursive_mutex mutex_;
};
