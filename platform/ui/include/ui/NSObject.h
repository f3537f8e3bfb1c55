#pragma once
// The root of the window system's reference objects.
//
// Reference objects live in std::shared_ptr (make them with
// std::make_shared); NSObject derives from enable_shared_from_this, so a
// method can hand out a strong reference to itself once the object is
// owned. Selectors are strings such as "saveSnapshot:"; an object answers
// the ones it registers with registerAction, and the application's
// sendAction finds the receiver by them. Main thread only.
//
// ws::WeakRef is the non-owning reference for fields the platform keeps
// weak (delegates, targets, owners): unlike std::weak_ptr it can be made
// from a plain pointer at any time, also inside a constructor, and reads
// null once the object is gone.

#include <cstdarg>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "ui/Geometry.h"

using SEL = std::string;

class NSMenuItem;

class NSObject : public std::enable_shared_from_this<NSObject> {
 public:
  using ActionHandler = std::function<void(NSObject* sender)>;

  NSObject();
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;
  virtual ~NSObject();

  // Actions this object answers, by selector. Registering a selector again
  // replaces its handler.
  void registerAction(const SEL& selector, ActionHandler handler);
  void unregisterAction(const SEL& selector);
  virtual bool respondsToSelector(const SEL& selector) const;
  // Runs the registered action; false when the object does not answer it.
  virtual bool performSelector(const SEL& selector, NSObject* sender = nullptr);

  // Menu validation: asked before a menu item that targets this object is
  // shown or its key equivalent runs. Default: enabled.
  virtual bool validateMenuItem(NSMenuItem* item) { return true; }

  virtual std::string description() const;

  // A token that lives exactly as long as this object (for ws::WeakRef).
  std::weak_ptr<const void> lifetimeToken() const { return lifetime_; }

 private:
  std::shared_ptr<const void> lifetime_;
  std::map<SEL, ActionHandler> actions_;
};

// A strong reference to an object that is owned by a shared_ptr; null for
// null or for an object still under construction.
template <class T>
std::shared_ptr<T> retainObject(T* object) {
  if (!object) return nullptr;
  const NSObject* base = nullptr;
  if constexpr (std::is_base_of_v<NSObject, T>) {
    base = object;
  } else {
    base = dynamic_cast<const NSObject*>(object);
  }
  if (!base) return nullptr;
  auto weak = base->weak_from_this();
  auto strong = std::const_pointer_cast<NSObject>(weak.lock());
  if (!strong) return nullptr;
  return std::shared_ptr<T>(strong, object);
}

namespace ws {

// A non-owning reference that knows when its object is gone. T may be any
// class whose objects are NSObjects (also an interface a class implements
// besides NSObject).
template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  WeakRef(std::nullptr_t) {}
  WeakRef(T* object) { reset(object); }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  WeakRef(const std::shared_ptr<U>& object) {
    reset(object.get());
  }
  void reset(T* object = nullptr) {
    object_ = object;
    token_.reset();
    if (!object) return;
    const NSObject* base = nullptr;
    if constexpr (std::is_base_of_v<NSObject, T>) {
      base = object;
    } else {
      base = dynamic_cast<const NSObject*>(object);
    }
    if (base) {
      token_ = base->lifetimeToken();
      tracked_ = true;
    } else {
      tracked_ = false;  // not an NSObject: the holder keeps it alive
    }
  }
  T* get() const {
    if (!object_) return nullptr;
    if (tracked_ && token_.expired()) return nullptr;
    return object_;
  }
  std::shared_ptr<T> lock() const { return retainObject(get()); }
  T* operator->() const { return get(); }
  explicit operator bool() const { return get() != nullptr; }
  bool operator==(const T* other) const { return get() == other; }

 private:
  T* object_ = nullptr;
  std::weak_ptr<const void> token_;
  bool tracked_ = false;
};

}  // namespace ws

// Writes a printf-style line to standard error (a newline is added).
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
