#pragma once
// The object model under every CF reference, for libraries that define
// their own CF types (run-loop timers and sources, plug-in instances ...).
//
// A CF reference is a pointer to a cf::Object. Derive a new type from
// cf::Object as its first and only polymorphic base, so that a pointer to
// the derived object converts to the same address as its CFTypeRef:
//
//   static const CFTypeID kTimerTypeID = cf::RegisterType("CFRunLoopTimer");
//   struct __CFRunLoopTimer : cf::Object {
//     __CFRunLoopTimer() : cf::Object(kTimerTypeID) {}
//     ...
//   };
//   CFRunLoopTimerRef t = new __CFRunLoopTimer();   // retain count 1
//   CFRelease(t);                                   // deletes it
//
// CFRetain, CFRelease, CFGetRetainCount, CFGetTypeID, CFEqual, CFHash and
// CFCopyDescription then handle the new type like the built-in ones, and
// the object is counted by cf::LiveObjectCount() while it lives.

#include <atomic>
#include <string>

#include "cf/CFBase.h"

namespace cf {

class Object {
 public:
  explicit Object(CFTypeID type) noexcept;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  CFTypeID typeID() const noexcept { return type_; }

  // Value equality. CFEqual calls this only for two objects of the same
  // type ID; the default is identity.
  virtual bool equals(const Object& other) const;
  // Must agree with equals(): equal objects hash equal. Default: address.
  virtual CFHashCode hash() const;
  // Readable text for logs and %@ (a string describes itself as its text).
  virtual std::string describe() const;

  void retain() const noexcept;
  // Drops one reference; deletes the object when it was the last one.
  void release() const noexcept;
  // Retains only while the object is still alive (count above zero); for
  // caches that hand out objects they do not own.
  bool tryRetain() const noexcept;
  CFIndex retainCount() const noexcept;

  // Immortal objects (constant strings, the booleans, constant UUIDs) are
  // never freed, ignore retain/release and leave the live-object count.
  bool immortal() const noexcept { return immortal_.load(std::memory_order_relaxed); }
  void makeImmortal() noexcept;

 private:
  mutable std::atomic<long> refs_{1};
  std::atomic<bool> immortal_{false};
  const CFTypeID type_;
};

// Registers a new type and returns its ID (never 0); thread-safe. The name
// is what CFCopyTypeIDDescription returns.
CFTypeID RegisterType(const char* name);
// The registered name of a type ID ("" when unknown).
std::string TypeName(CFTypeID type);

inline CFTypeRef ToRef(const Object* object) noexcept { return static_cast<const void*>(object); }
inline const Object* FromRef(CFTypeRef ref) noexcept { return static_cast<const Object*>(ref); }
inline Object* FromMutableRef(CFTypeRef ref) noexcept {
  return const_cast<Object*>(static_cast<const Object*>(ref));
}

// The object behind ref as T when its type ID is `type`; null otherwise.
template <typename T>
const T* Cast(CFTypeRef ref, CFTypeID type) noexcept {
  const Object* o = FromRef(ref);
  if (!o || o->typeID() != type) return nullptr;
  return static_cast<const T*>(o);
}
template <typename T>
T* MutableCast(CFTypeRef ref, CFTypeID type) noexcept {
  return const_cast<T*>(Cast<T>(ref, type));
}

// Description of any CF object as UTF-8 ("(null)" for null); a string
// gives its own text. This is what %@ prints.
std::string Describe(CFTypeRef object);

}  // namespace cf
