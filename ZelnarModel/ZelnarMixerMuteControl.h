#pragma once
// The mute of one input in one hardware mixer. Besides off and on it shows
// soft-muted: the input is not muted itself, but another input of the unit
// is soloed, so it is silent in that mixer. Soft mute lives in the model
// only and is never written to the hardware.
//
// The mute and solo controls reach their input channel and its device
// through the two small interfaces below, which the input channel and the
// device implement.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioObject.h"
#include "CoreAudioValueProperty.h"
#include "ZelnarModelTypes.h"

// What a mute or solo control needs of its input channel.
class MixerControlChannel {
 public:
  virtual ~MixerControlChannel() = default;
  // The channel's element (channel index + 1; 0x2000 for the mixer master).
  virtual UInt32 mixerControlElement() = 0;
  virtual HardwareChannelType mixerControlHardwareType() = 0;
  // The channel's owner (its unit), null once gone. It owns the controls'
  // flag wrappers; when it is a MixerControlDevice it has mixers.
  virtual std::shared_ptr<AudioObject> mixerControlDevice() = 0;
  // The channel's solo control and its mute controls (one per mixer), each
  // created on first use.
  virtual std::shared_ptr<mixerSoloPropertyProtocol> mixerControlSolo() = 0;
  virtual std::vector<std::shared_ptr<mixerMutePropertyProtocol>> mixerControlMutes() = 0;
};

// What the controls need of the channel's device (a unit).
class MixerControlDevice {
 public:
  virtual ~MixerControlDevice() = default;
  // The input channel list (created on first use), in list order.
  virtual std::vector<std::shared_ptr<MixerControlChannel>> mixerControlInputChannels() = 0;
  // One pre-fader flag per mixer, in mixer order (created on first use;
  // empty while the device has no mixers).
  virtual std::vector<std::shared_ptr<BoolPropertyProtocol>> mixerControlPreFaders() = 0;
};

// Every mute control of every input of the device re-evaluates its soft
// mute: inputs in list order, mutes in mixer order.
void UpdateAllMuteStates(MixerControlDevice& device);

// The change callbacks of a mute, solo or gain control, by owner tag. Each
// callback runs later in a block of its own on the main queue.
class MixerControlChangeListeners {
 public:
  void add(const std::string& name, std::function<void()> notification);
  void notify() const;

 private:
  std::map<std::string, std::vector<std::function<void()>>> _changeListeners;
};

class ZelnarMixerMuteControl : public mixerMutePropertyProtocol,
                               public std::enable_shared_from_this<ZelnarMixerMuteControl> {
 public:
  // Builds the hardware flag ('AEMm', the mixer index in element bits
  // 16-19 over the channel's element, on the channel's device). Use
  // create(), which also takes the flag's state and follows its changes.
  ZelnarMixerMuteControl(const std::shared_ptr<MixerControlChannel>& channel, int mixerIndex);
  static std::shared_ptr<ZelnarMixerMuteControl> create(const std::shared_ptr<MixerControlChannel>& channel,
                                                        int mixerIndex);
  ~ZelnarMixerMuteControl() override;
  ZelnarMixerMuteControl(const ZelnarMixerMuteControl&) = delete;
  ZelnarMixerMuteControl& operator=(const ZelnarMixerMuteControl&) = delete;

  // Absent while the hardware flag is not known.
  std::optional<muteState> value() override;
  // Off and on are written to the hardware; soft-muted only marks an
  // input that is off. A write the hardware refuses leaves the state the
  // hardware flag shows.
  void setValue(std::optional<muteState> newValue) override;
  void updateMuteStateForSoloChange() override;
  void addChangeNotificationForName(const std::string& name, ChangeNotification notification) override;

  // Takes the hardware flag's state (muted: on; not muted: off, or
  // soft-muted while the rule holds).
  virtual void updateFromHardware();
  // True when the input is silent in this mixer because another input of
  // its unit is soloed.
  virtual bool mutedDueToASolo();
  virtual void notifyChangeListeners();

  int mixerIndex() const { return _mixerIndex; }
  const std::shared_ptr<CoreAudioBoolProperty>& muteFlag() const { return _mute; }

 private:
  // Writes the flag; false when the hardware refused it (the wrapper's
  // cache then still differs).
  bool writeMuteFlag(bool muted);
  // The state the flag's cached value shows; unchanged while it is unknown.
  void stateFromCachedFlag();

  const int _mixerIndex;
  std::weak_ptr<MixerControlChannel> _channel;
  std::shared_ptr<CoreAudioBoolProperty> _mute;
  muteState _muteState = muteState::off;
  bool changeFromHardware = false;
  MixerControlChangeListeners _changeListeners;
};
