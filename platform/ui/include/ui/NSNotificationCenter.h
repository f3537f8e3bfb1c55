#pragma once
// Notifications by name and sender, delivered synchronously on the posting
// thread to every matching observer in the order they were added.
//
// A sender (the notification's object) is identified by its address only:
// a window posts with its own pointer, code that posts a CF value passes
// the CF reference. The centre never dereferences it. userInfo is
// retained for the notification's life.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cf/CoreFoundation.h"

class NSNotification {
 public:
  NSNotification(std::string name, const void* object, CFDictionaryRef userInfo = nullptr);

  const std::string& name() const { return name_; }
  const void* object() const { return object_; }
  CFDictionaryRef userInfo() const { return userInfo_.get(); }

 private:
  std::string name_;
  const void* object_;
  cf::CFPtr<CFDictionaryRef> userInfo_;
};

class NSNotificationCenter {
 public:
  using Handler = std::function<void(const NSNotification&)>;

  // The process's default centre. It lasts as long as the process: an
  // object may stop observing it as it goes, also at the program's end.
  static std::shared_ptr<NSNotificationCenter> defaultCenter();

  NSNotificationCenter() = default;
  NSNotificationCenter(const NSNotificationCenter&) = delete;
  NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

  // Calls handler for notifications named `name` (empty: every name) from
  // `object` (null: any sender). The observer is the key that removes the
  // registration again; it is never dereferenced. Remove it before it
  // goes away.
  void addObserver(const void* observer, Handler handler, const std::string& name, const void* object);
  // Every registration of the observer.
  void removeObserver(const void* observer);
  // The observer's registrations for this name and sender (empty name or
  // null object: any).
  void removeObserver(const void* observer, const std::string& name, const void* object);

  // Observers added while a notification is being delivered see only later
  // posts; observers removed during delivery are not called any more (a
  // delivery already in a handler on another thread finishes that call).
  // A handler goes once its observer is removed and no delivery holds it,
  // outside the centre's lock: what it holds may use the centre as it goes.
  void postNotification(const NSNotification& notification);
  void postNotificationName(const std::string& name, const void* object, CFDictionaryRef userInfo = nullptr);

 private:
  struct Registration;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Registration>> registrations_;
};
