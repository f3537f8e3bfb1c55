#pragma once
// One monitor output of a device or unit ("Main", "HP", "HP2"): its level
// (an attenuation in steps, 0 = none), level range, mute, dim and sum to
// mono, and its source. The level reads as a value of 0 or below and as a
// 0 to 1 position for knobs. Changes reach callbacks registered per kind
// under a caller's tag, each in its own block on the main queue.
//
// The main output is a MonitorControlWithAltSource, which adds an
// alternate source and the switch that selects it. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioObject.h"
#include "CoreAudioTripletProperty.h"
#include "CoreAudioValueProperty.h"
#include "Focusable.h"
#include "ZelnarModelTypes.h"

class MonitorControl : public std::enable_shared_from_this<MonitorControl>, public Focusable {
 public:
  using ChangeNotification = std::function<void()>;
  using ListenerTable = std::map<std::string, std::vector<ChangeNotification>>;

  // init(withOwner:el:dest:monitorName:monitorType:monitorIdx:): stores the
  // fields; create(...) then makes the five wrappers.
  MonitorControl(const std::shared_ptr<AudioObject>& owner, UInt32 el, UInt32 dest, std::string monitorName,
                 MonitorControlType monitorType, int monitorIdx);
  ~MonitorControl() override = default;
  static std::shared_ptr<MonitorControl> create(const std::shared_ptr<AudioObject>& owner, UInt32 el, UInt32 dest,
                                                const std::string& monitorName, MonitorControlType monitorType,
                                                int monitorIdx);

  // Minus the raw level; absent while the level is not known.
  std::optional<Float64> value();
  // Clamps into the range (-64 ... 0 while it is not known) and writes the
  // raw attenuation; absent and NaN write nothing.
  void setValue(std::optional<Float64> v);
  // 1 at the smallest attenuation, 0 at the largest; absent while the level
  // is not known or the range is empty.
  std::optional<Float64> normalizedValue();
  void setNormalizedValue(std::optional<Float64> n);
  // The largest attenuation (-mMinimum, 64 while the range is not known).
  Float64 maxValue();
  // The smallest attenuation (-mMaximum, 0 while the range is not known).
  Float64 minValue();
  const std::string& name() const { return _name; }

  std::optional<bool> mute();
  void setMute(std::optional<bool> on);
  std::optional<bool> dim();
  void setDim(std::optional<bool> on);
  std::optional<bool> sumToMono();
  void setSumToMono(std::optional<bool> on);

  // The output's source ('AErO', scope 'outp', element `_dest`).
  std::shared_ptr<CoreAudioNestedProperty> source();

  std::shared_ptr<CoreAudioValueProperty<UInt32>> _Level() const { return _level; }
  std::shared_ptr<CoreAudioValueProperty<AudioValueRange>> _Range() const { return _range; }
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _Mute() const { return _mute; }
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _Dim() const { return _dim; }
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _Sum() const { return _sum; }

  void updateLevel();
  void updateMute();
  void updateSum();
  void updateDim();
  // One main-queue block per callback, in tag order and then list order.
  static void updateForListeners(const ListenerTable& listeners);
  void addChangeNotificationForLevel(const std::string& name, ChangeNotification notification);
  void addChangeNotificationMute(const std::string& name, ChangeNotification notification);
  void addChangeNotificationDim(const std::string& name, ChangeNotification notification);
  void addChangeNotificationSumToMono(const std::string& name, ChangeNotification notification);
  // Drops every callback registered under the tag, of every kind.
  void removeChangeNotificationsForName(const std::string& name);

  // --- focus ring ---------------------------------------------------------
  // The mute value is known.
  bool focusable() override;
  void setFocusNumber(int n) override;
  int getFocusNumber() override;
  // Moves the level by `steps` (positive: less attenuation).
  void increment(int steps) override;
  // The owner device's control focus is this output's number.
  bool inFocus();

  const std::string _name;
  bool _setFromHardware = false;
  const MonitorControlType type;
  const int monitorIndex;
  const UInt32 _element;
  const std::weak_ptr<AudioObject> _owner;
  const UInt32 _dest;
  ListenerTable _changeListeners;
  ListenerTable _changeListenersMute;
  ListenerTable _changeListenersDim;
  ListenerTable _changeListenersSumToMono;
  std::optional<int> focusNumber;

 protected:
  // Makes the wrappers and their "default" closures.
  void setUp();
  // A wrapper on the owner, made as Wrapper::create(owner, sel, element,
  // scope) on first read; null while the owner is gone.
  template <typename Wrapper>
  std::shared_ptr<Wrapper> ownerWrapperOnFirstUse(std::shared_ptr<Wrapper>& slot, UInt32 sel, UInt32 element,
                                                  UInt32 scope) {
    if (!slot) {
      auto owner = _owner.lock();
      if (!owner) return nullptr;
      slot = Wrapper::create(owner, sel, element, scope);
    }
    return slot;
  }
  static std::optional<bool> FlagOf(const std::shared_ptr<CoreAudioValueProperty<UInt32>>& wrapper);
  static void SetFlag(const std::shared_ptr<CoreAudioValueProperty<UInt32>>& wrapper, std::optional<bool> on);

 private:
  std::shared_ptr<CoreAudioNestedProperty> _source;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _level;
  std::shared_ptr<CoreAudioValueProperty<AudioValueRange>> _range;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _mute;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _dim;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _sum;
};

class MonitorControlWithAltSource : public MonitorControl {
 public:
  MonitorControlWithAltSource(const std::shared_ptr<AudioObject>& owner, UInt32 el, UInt32 dest, UInt32 altDest,
                              UInt32 altSelect, std::string monitorName, MonitorControlType monitorType,
                              int monitorIdx);
  static std::shared_ptr<MonitorControlWithAltSource> create(const std::shared_ptr<AudioObject>& owner, UInt32 el,
                                                             UInt32 dest, UInt32 altDest, UInt32 altSelect,
                                                             const std::string& monitorName,
                                                             MonitorControlType monitorType, int monitorIdx);

  // The switch to the alternate source ('AEDs', scope 'glob', `_altSelect`).
  std::shared_ptr<CoreAudioBoolProperty> useAltSource();
  // The alternate source ('AErO', scope 'outp', `_altDest`).
  std::shared_ptr<CoreAudioNestedProperty> altSource();

  const UInt32 _altDest;
  const UInt32 _altSelect;

 private:
  std::shared_ptr<CoreAudioBoolProperty> _useAltSource;
  std::shared_ptr<CoreAudioNestedProperty> _altSource;
};
