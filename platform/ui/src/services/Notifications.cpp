// The notification centre: synchronous delivery to observers by name and
// sender.
#include <algorithm>
#include <atomic>

#include "ui/NSNotificationCenter.h"

NSNotification::NSNotification(std::string name, const void* object, CFDictionaryRef userInfo)
    : name_(std::move(name)), object_(object), userInfo_(cf::CFPtr<CFDictionaryRef>::retain(userInfo)) {}

struct NSNotificationCenter::Registration {
  const void* observer;
  Handler handler;
  std::string name;     // empty: every name
  const void* object;   // null: any sender
  std::atomic<bool> removed{false};

  bool matches(const NSNotification& n) const {
    return (name.empty() || name == n.name()) && (!object || object == n.object());
  }
};

std::shared_ptr<NSNotificationCenter> NSNotificationCenter::defaultCenter() {
  // Never destroyed: objects that stop observing as they go may go at the
  // program's end, after a static of this function would have.
  static const auto* center = new std::shared_ptr<NSNotificationCenter>(std::make_shared<NSNotificationCenter>());
  return *center;
}

void NSNotificationCenter::addObserver(const void* observer, Handler handler, const std::string& name,
                                       const void* object) {
  if (!handler) return;
  auto registration = std::make_shared<Registration>();
  registration->observer = observer;
  registration->handler = std::move(handler);
  registration->name = name;
  registration->object = object;
  std::lock_guard lock(mutex_);
  registrations_.push_back(std::move(registration));
}

void NSNotificationCenter::removeObserver(const void* observer) { removeObserver(observer, std::string(), nullptr); }

void NSNotificationCenter::removeObserver(const void* observer, const std::string& name, const void* object) {
  // The registrations go after the lock is let go: a handler may hold the
  // last reference to something that uses the centre as it goes.
  std::vector<std::shared_ptr<Registration>> removed;
  {
    std::lock_guard lock(mutex_);
    auto gone = std::stable_partition(registrations_.begin(), registrations_.end(), [&](const auto& r) {
      return !(r->observer == observer && (name.empty() || r->name == name) && (!object || r->object == object));
    });
    for (auto it = gone; it != registrations_.end(); ++it) {
      (*it)->removed = true;
      removed.push_back(std::move(*it));
    }
    registrations_.erase(gone, registrations_.end());
  }
}

void NSNotificationCenter::postNotification(const NSNotification& notification) {
  std::vector<std::shared_ptr<Registration>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : registrations_) {
      if (r->matches(notification)) matching.push_back(r);
    }
  }
  for (const auto& r : matching) {
    if (!r->removed) r->handler(notification);
  }
}

void NSNotificationCenter::postNotificationName(const std::string& name, const void* object,
                                                CFDictionaryRef userInfo) {
  postNotification(NSNotification(name, object, userInfo));
}
