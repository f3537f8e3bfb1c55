#pragma once
// The solo of one input, over its two hardware flags: solo ('AEMs') and
// solo safe ('AEs4'), both on mixer 0 and applied by the model to the soft
// mutes of every mixer. Bit 0 of the state is the solo flag and bit 1 the
// solo-safe flag.

#include <memory>
#include <optional>
#include <string>

#include "ZelnarMixerMuteControl.h"

class ZelnarMixerSoloControl : public mixerSoloPropertyProtocol,
                               public std::enable_shared_from_this<ZelnarMixerSoloControl> {
 public:
  // Builds both flags on the channel's device at the channel's element.
  // Use create(), which also takes their state and follows their changes.
  explicit ZelnarMixerSoloControl(const std::shared_ptr<MixerControlChannel>& channel);
  static std::shared_ptr<ZelnarMixerSoloControl> create(const std::shared_ptr<MixerControlChannel>& channel);
  ~ZelnarMixerSoloControl() override;
  ZelnarMixerSoloControl(const ZelnarMixerSoloControl&) = delete;
  ZelnarMixerSoloControl& operator=(const ZelnarMixerSoloControl&) = delete;

  // Absent while the hardware solo flag is not known.
  std::optional<soloState> value() override;
  // Writes both flags as needed and lets every mute of the unit re-evaluate
  // its soft mute. A flag the hardware refuses keeps its bit of the state
  // as the hardware has it.
  void setValue(std::optional<soloState> newValue) override;
  void addChangeNotificationForName(const std::string& name, ChangeNotification notification) override;

  virtual void updateSoloStateFromHardware();
  virtual void updateSoloSafeStateFromHardware();
  virtual void notifyChangeListeners();

  const std::shared_ptr<CoreAudioBoolProperty>& soloFlag() const { return _solo; }
  const std::shared_ptr<CoreAudioBoolProperty>& soloSafeFlag() const { return _soloSafe; }

 private:
  // Every mute control of every input of the unit re-evaluates its soft
  // mute; updateOwnMutes: only those of this control's input.
  void updateAllMutes();
  void updateOwnMutes();

  std::weak_ptr<MixerControlChannel> _channel;
  std::shared_ptr<CoreAudioBoolProperty> _solo;
  std::shared_ptr<CoreAudioBoolProperty> _soloSafe;
  soloState _value = soloState::off;
  bool changeFromHardware = false;
  bool intialHWUpdate = true;
  // Whether the solo flag was known at its last update.
  bool _soloKnown = false;
  MixerControlChangeListeners _changeListeners;
};
