/*
 * Ties a wrapper to the audio server and to the closures that want to hear of changes.
 * installListener registers a block on the main queue; when the server calls it, it flags the
 * change and runs updateFromHardware, which subclasses override to re-read. notifyChangeListeners
 * runs the registered closures, and a wrapper built on an inner one is reached through a
 * forwarding closure in the inner one's table. Grouped notices share one process-wide list of
 * waiting identifiers, by which repeated calls collapse into one delayed call.
 */
#include "CoreAudioProperty.h"

#include <algorithm>

#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"

namespace {
// Identifiers of grouped notices whose timer is running; main thread only.
std::vector<int>& WaitingGroupedNotices() {
  static std::vector<int> waiting;
  return waiting;
}
}  // namespace

cf::CFPtr<CFRunLoopTimerRef> RunLoopTimer::schedule(Float64 delay, std::function<void(CFRunLoopTimerRef)> handler) {
  // An interval of 0 makes the timer fire once.
  cf::CFPtr<CFRunLoopTimerRef> timer(CFRunLoopTimerCreateWithHandler(
      kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + delay, 0, 0, 0, std::move(handler)));
  if (timer) CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer.get(), kCFRunLoopCommonModes);
  return timer;
}

CoreAudioProperty::CoreAudioProperty(const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el,
                                     OptionalUInt32 scope)
    : _owner(owner), _selector(sel), _element(el), _scope(scope) {}

// Calls the non-virtual helper, since a subclass's removeListener can no longer be reached from
// here.
CoreAudioProperty::~CoreAudioProperty() { removeOwnListenerBlock(); }

const std::vector<int>& CoreAudioProperty::notificationsBeingCalled() { return WaitingGroupedNotices(); }

// ---------------------------------------------------------------------------
// Listener blocks.

bool CoreAudioProperty::addListenerBlock(UInt32 sel, const AudioObjectPropertyListenerBlock& block,
                                         UInt32& objectID, AudioObjectPropertyAddress& address) {
  auto owner = _owner.lock();
  if (!owner) return false;
  address = owner->audioObjectPropertyAddress(sel, _scope, _element);
  objectID = owner->audioObjectID();
  AudioObjectAddPropertyListenerBlock(objectID, &address, dispatch_get_main_queue(), block);
  return true;
}

void CoreAudioProperty::removeListenerBlock(const std::optional<AudioObjectPropertyListenerBlock>& block,
                                            UInt32 objectID, const AudioObjectPropertyAddress& address) {
  if (!block) return;
  AudioObjectRemovePropertyListenerBlock(objectID, &address, dispatch_get_main_queue(), *block);
}

void CoreAudioProperty::installListener() {
  if (_owner.expired()) return;
  // This pointer is filled only once a shared_ptr holds the wrapper, so the method must run after
  // construction; from a constructor the block would find nothing to call.
  std::weak_ptr<CoreAudioProperty> weakSelf = weak_from_this();
  AudioObjectPropertyListenerBlock block([weakSelf](UInt32, const AudioObjectPropertyAddress*) {
    if (auto self = weakSelf.lock()) {
      self->_changeComingFromHAL = true;
      self->updateFromHardware();
    }
  });
  UInt32 objectID = 0;
  AudioObjectPropertyAddress address{0, 0, 0};
  if (!addListenerBlock(_selector, block, objectID, address)) return;
  // The address and object ID are kept because removal has to work after the owner is gone, when
  // neither could be asked for again.
  listenerAddress = address;
  theObjectID = objectID;
  propertyChangedBlock = block;
}

void CoreAudioProperty::removeOwnListenerBlock() { removeListenerBlock(propertyChangedBlock, theObjectID, listenerAddress); }

void CoreAudioProperty::removeListener() { removeOwnListenerBlock(); }

void CoreAudioProperty::updateFromHardware() {}

void CoreAudioProperty::forwardChangesFrom(CoreAudioProperty* inner) {
  if (inner) inner->addChangeNotificationForName("default", ForwardChangesTo(weak_from_this()));
}

void CoreAudioProperty::stopForwardingFrom(CoreAudioProperty* inner) {
  // Clears the inner wrapper's whole "default" list, not just the forwarding closure, so an inner
  // wrapper should serve one outer wrapper.
  if (inner) inner->removeChangeNotificationsForName("default");
}

// ---------------------------------------------------------------------------
// Change closures.

void CoreAudioProperty::addChangeNotificationForName(const std::string& name, ChangeNotification notification) {
  _changeListeners[name].push_back(std::move(notification));
}

void CoreAudioProperty::removeChangeNotificationsForName(const std::string& name) { _changeListeners.erase(name); }

void CoreAudioProperty::notifyChangeListeners() {
  // A closure may add or remove closures (or release this wrapper): the
  // round runs on a snapshot, and changes count from the next round.
  auto keepAlive = weak_from_this().lock();
  auto snapshot = _changeListeners;
  for (auto& [name, closures] : snapshot)
    for (auto& closure : closures)
      if (closure) closure();
}

void CoreAudioProperty::addGroupedChangeNotification(int id, ChangeNotification notification) {
  addChangeNotificationForName("PravenaControl", groupedNotification(id, std::move(notification)));
}

CoreAudioProperty::ChangeNotification CoreAudioProperty::groupedNotification(int id,
                                                                             ChangeNotification notification) {
  return [id, notification] {
    auto& waiting = WaitingGroupedNotices();
    // With calls at 0, 0.3 and 0.9 s, the first starts the timer, the others return here, and the
    // notification runs at about 1.0 s. Two closures with the same identifier also count as one:
    // the one called first runs.
    if (std::find(waiting.begin(), waiting.end(), id) != waiting.end()) return;
    waiting.push_back(id);
    RunLoopTimer::schedule(1.0, [id, notification](CFRunLoopTimerRef) {
      // Runs while the identifier still waits, so a call for the same identifier made from inside
      // the notification is dropped rather than starting a new timer.
      if (notification) notification();
      auto& list = WaitingGroupedNotices();
      auto it = std::find(list.begin(), list.end(), id);
      if (it != list.end()) list.erase(it);
    });
  };
}
