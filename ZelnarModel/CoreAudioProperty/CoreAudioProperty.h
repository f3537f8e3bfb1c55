#pragma once
// The base of every property wrapper. A wrapper stands for one property of
// one audio-server object (its owner, held weakly), installs a listener
// block with the audio server on the main queue, and keeps lists of change
// closures that model objects and views register under an owner tag
// ("default", "MarivaneControl", "PravenaControl", "hidRemoteManager").
// The subclasses hold the cached value.
//
// Wrappers are made with their class's create(...), which runs the steps a
// constructor cannot (listener blocks hold the wrapper weakly, and the
// first read goes through the subclass). Everything runs on the main thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioObject.h"
#include "ZelnarModelTypes.h"
#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"

// One-shot run-loop timers in the common modes of the current thread's loop.
struct RunLoopTimer {
  // Fires `delay` seconds from now, once. The loop keeps the timer while it
  // is scheduled; the returned reference is the caller's.
  static cf::CFPtr<CFRunLoopTimerRef> schedule(Float64 delay, std::function<void(CFRunLoopTimerRef)> handler);
};

class CoreAudioProperty : public std::enable_shared_from_this<CoreAudioProperty>,
                          public virtual PropertyChangeNotificationProtocol {
 public:
  using ChangeNotification = PropertyChangeNotificationProtocol::ChangeNotification;

  // Stores the owner weakly and the address parts; installs nothing.
  CoreAudioProperty(const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el = std::nullopt,
                    OptionalUInt32 scope = std::nullopt);
  // Removes the installed listener block.
  ~CoreAudioProperty() override;
  CoreAudioProperty(const CoreAudioProperty&) = delete;
  CoreAudioProperty& operator=(const CoreAudioProperty&) = delete;

  void addChangeNotificationForName(const std::string& name, ChangeNotification notification) override;
  virtual void removeChangeNotificationsForName(const std::string& name);
  virtual void notifyChangeListeners();
  // Registers groupedNotification(id, notification) under "PravenaControl".
  virtual void addGroupedChangeNotification(int id, ChangeNotification notification);
  // A closure that, however often it is called, calls `notification` once,
  // 1.0 s after the first call of a run; identifiers are process-wide.
  static ChangeNotification groupedNotification(int id, ChangeNotification notification);

  // Re-reads the property; the base holds no value.
  virtual void updateFromHardware();
  virtual void installListener();
  virtual void removeListener();

  UInt32 selector() const { return _selector; }
  OptionalUInt32 element() const { return _element; }
  OptionalUInt32 scope() const { return _scope; }
  std::shared_ptr<AudioObject> owner() const { return _owner.lock(); }

  // The whole table of change closures, to carry it over to a wrapper that
  // takes this one's place.
  using ChangeListenerTable = std::map<std::string, std::vector<ChangeNotification>>;
  const ChangeListenerTable& changeListeners() const { return _changeListeners; }
  void setChangeListeners(ChangeListenerTable table) { _changeListeners = std::move(table); }

  // The identifiers of grouped notices that wait for their timer.
  static const std::vector<int>& notificationsBeingCalled();

 protected:
  // A new wrapper with its listener installed, the first step of every
  // wrapper's create.
  template <typename Wrapper, typename... Args>
  static std::shared_ptr<Wrapper> makeListening(Args&&... args) {
    auto wrapper = std::make_shared<Wrapper>(std::forward<Args>(args)...);
    wrapper->installListener();
    return wrapper;
  }
  // The same, with its cache filled by a first, silent read.
  template <typename Wrapper, typename... Args>
  static std::shared_ptr<Wrapper> makeListeningAndRead(Args&&... args) {
    auto wrapper = makeListening<Wrapper>(std::forward<Args>(args)...);
    wrapper->updateFromHardware();
    return wrapper;
  }

  // Registers `block` for the owner's object and the address it builds for
  // `sel`; fills the object ID and address used. False without an owner.
  bool addListenerBlock(UInt32 sel, const AudioObjectPropertyListenerBlock& block, UInt32& objectID,
                        AudioObjectPropertyAddress& address);
  static void removeListenerBlock(const std::optional<AudioObjectPropertyListenerBlock>& block, UInt32 objectID,
                                  const AudioObjectPropertyAddress& address);
  // The listener's removal as the base does it; destructors call it.
  void removeOwnListenerBlock();

  // An inner wrapper on this wrapper's owner, made on first use with
  // Inner::create(owner, args...); null once the owner is gone.
  template <typename Inner, typename... Args>
  std::shared_ptr<Inner> makeInner(std::shared_ptr<Inner>& member, Args&&... args) {
    if (!member) {
      auto owner = _owner.lock();
      if (!owner) return nullptr;
      member = Inner::create(owner, std::forward<Args>(args)...);
    }
    return member;
  }
  // Runs this wrapper's closures whenever `inner` announces a change (under
  // "default"), and stops doing so.
  void forwardChangesFrom(CoreAudioProperty* inner);
  static void stopForwardingFrom(CoreAudioProperty* inner);

  std::weak_ptr<AudioObject> _owner;
  const UInt32 _selector;
  const OptionalUInt32 _element;
  const OptionalUInt32 _scope;
  bool _changeComingFromHAL = false;
  std::map<std::string, std::vector<ChangeNotification>> _changeListeners;
  std::optional<AudioObjectPropertyListenerBlock> propertyChangedBlock;
  AudioObjectPropertyAddress listenerAddress{0, 0, 0};
  UInt32 theObjectID = 0;
};

// A closure that forwards to `target`'s change closures while it lives.
inline CoreAudioProperty::ChangeNotification ForwardChangesTo(const std::weak_ptr<CoreAudioProperty>& target) {
  return [target] {
    if (auto strong = target.lock()) strong->notifyChangeListeners();
  };
}
