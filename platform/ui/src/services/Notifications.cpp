// The notification centre: synchronous delivery to observers by name and
// sender.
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
  static const auto center = std::make_shared<NSNotificationCenter>();
  return center;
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
  std::lock_guard lock(mutex_);
  std::erase_if(registrations_, [&](const std::shared_ptr<Registration>& r) {
    bool match = r->observer == observer && (name.empty() || r->name == name) && (!object || r->object == object);
    if (match) r->removed = true;
    return match;
  });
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
