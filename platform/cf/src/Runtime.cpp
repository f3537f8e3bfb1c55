// The object base, the type registry and the generic CF calls.
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "Internal.h"

namespace cf {
namespace {

// Provides reference counting, default identity and type IDs for CF objects, and routes the
// C-style calls to virtual methods on Object. CFEqual, CFHash, CFCopyDescription and their like
// turn the reference into an Object with FromRef and call its method, so a type changes its
// behaviour by overriding equals, hash or describe, as __CFError does. A mutex-guarded registry
// maps type IDs to names, and an atomic counter follows the live objects that are not immortal.
std::atomic<std::size_t> gLiveObjects{0};

struct TypeRegistry {
  // Guards names and next once the registry has been constructed.
  std::mutex mutex;
  std::unordered_map<CFTypeID, std::string> names;
  CFTypeID next = detail::kFirstCustomTypeID;

  TypeRegistry() {
    names[detail::kStringTypeID] = "CFString";
    names[detail::kDictionaryTypeID] = "CFDictionary";
    names[detail::kArrayTypeID] = "CFArray";
    names[detail::kDataTypeID] = "CFData";
    names[detail::kNumberTypeID] = "CFNumber";
    names[detail::kBooleanTypeID] = "CFBoolean";
    names[detail::kDateTypeID] = "CFDate";
    names[detail::kUUIDTypeID] = "CFUUID";
    names[detail::kURLTypeID] = "CFURL";
    names[detail::kBundleTypeID] = "CFBundle";
    names[detail::kErrorTypeID] = "CFError";
  }
};

TypeRegistry& Registry() {
  static TypeRegistry* registry = new TypeRegistry();  // never destroyed: used during exit
  return *registry;
}

}  // namespace

Object::Object(CFTypeID type) noexcept : type_(type) { gLiveObjects.fetch_add(1, std::memory_order_relaxed); }

Object::~Object() {
  // An immortal object already left the count in makeImmortal, so subtracting here would count it
  // twice.
  if (!immortal()) gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

// Identity is the default. A type that overrides this must override hash as well, so that equal
// objects hash alike.
bool Object::equals(const Object& other) const { return this == &other; }

// The shift drops low address bits that hardly vary between aligned allocations: 0x1230 becomes
// 0x123.
CFHashCode Object::hash() const { return static_cast<CFHashCode>(reinterpret_cast<std::uintptr_t>(this) >> 4); }

std::string Object::describe() const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, " %p>", static_cast<const void*>(this));
  return "<" + TypeName(type_) + buffer;
}

// Relaxed order is enough, because the caller already holds a reference that keeps the object
// alive.
void Object::retain() const noexcept {
  if (immortal()) return;
  refs_.fetch_add(1, std::memory_order_relaxed);
}

void Object::release() const noexcept {
  if (immortal()) return;
  // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
  // order makes writes by other former holders visible before the delete.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Takes a reference only while the count is above zero, so an object already being destroyed is
// not revived. A failed exchange reloads count, and the loop tests it again.
bool Object::tryRetain() const noexcept {
  if (immortal()) return true;
  long count = refs_.load(std::memory_order_relaxed);
  while (count > 0) {
    if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

CFIndex Object::retainCount() const noexcept {
  if (immortal()) return 0x7fffffff;
  return refs_.load(std::memory_order_relaxed);
}

void Object::makeImmortal() noexcept {
  // exchange returns the earlier flag, so repeated calls lower the live count only once.
  if (!immortal_.exchange(true)) gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
}

// Each call hands out a new ID, even for a name already registered. A null name is stored as
// empty, which CFCopyTypeIDDescription reports as null.
CFTypeID RegisterType(const char* name) {
  TypeRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  CFTypeID id = r.next++;
  r.names[id] = name ? name : "";
  return id;
}

std::string TypeName(CFTypeID type) {
  TypeRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto it = r.names.find(type);
  // The name is copied while the lock is held. An unknown ID gives an empty string.
  return it == r.names.end() ? std::string() : it->second;
}

std::string Describe(CFTypeRef object) {
  if (!object) return "(null)";
  return FromRef(object)->describe();
}

std::size_t LiveObjectCount() { return gLiveObjects.load(std::memory_order_relaxed); }

CFErrorRef CreateError(CFStringRef domain, CFIndex code, const std::string& description) {
  return detail::NewError(domain, code, description);
}

namespace detail {
void ReportImmutable(const char* what) { std::fprintf(stderr, "cf: ignored a change to an immutable %s\n", what); }
}  // namespace detail

}  // namespace cf

using namespace cf;
using namespace cf::detail;

CFTypeRef CFRetain(CFTypeRef object) {
  if (!object) return nullptr;
  FromRef(object)->retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object) FromRef(object)->release();
}

CFIndex CFGetRetainCount(CFTypeRef object) { return object ? FromRef(object)->retainCount() : 0; }

CFTypeID CFGetTypeID(CFTypeRef object) { return object ? FromRef(object)->typeID() : 0; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const Object* x = FromRef(a);
  const Object* y = FromRef(b);
  // This test has to come before equals, since overrides cast the other object to their own type
  // without checking.
  if (x->typeID() != y->typeID()) return false;
  return x->equals(*y);
}

CFHashCode CFHash(CFTypeRef object) { return object ? FromRef(object)->hash() : 0; }

CFStringRef CFCopyDescription(CFTypeRef object) {
  if (!object) return nullptr;
  return NewString(FromRef(object)->describe());
}

CFStringRef CFCopyTypeIDDescription(CFTypeID type) {
  std::string name = TypeName(type);
  if (name.empty()) return nullptr;
  return NewString(name);
}

// Shows the four bytes from high to low: 0x54455854 becomes 'TEXT' in quotes. One byte outside
// 0x20 to 0x7e switches the whole code to hexadecimal, so 1 becomes 0x00000001.
std::string FourCCString(FourCharCode code) {
  char text[16];
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned c = (code >> shift) & 0xff;
    if (c < 0x20 || c > 0x7e) printable = false;
  }
  if (printable) {
    std::snprintf(text, sizeof text, "'%c%c%c%c'", static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                  static_cast<char>(code >> 8), static_cast<char>(code));
  } else {
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  }
  return text;
}

// ---- errors

__CFError::__CFError(CFStringRef domain, CFIndex code, std::string description)
    : cf::Object(kErrorTypeID),
      domain(domain ? static_cast<CFStringRef>(CFRetain(domain)) : nullptr),
      code(code),
      description(std::move(description)) {}

// Gives back the reference taken in the constructor; a null domain is accepted.
__CFError::~__CFError() { CFRelease(domain); }

// The description does not count: errors with the same domain and code are equal whatever their
// text. The cast relies on CFEqual having compared the types.
bool __CFError::equals(const cf::Object& other) const {
  const auto& o = static_cast<const __CFError&>(other);
  return code == o.code && CFEqual(domain, o.domain);
}

// Leaves the domain out, which still agrees with equals: equal errors have equal codes.
CFHashCode __CFError::hash() const { return static_cast<CFHashCode>(code); }

std::string __CFError::describe() const {
  std::string text = "Error Domain=" + Describe(domain) + " Code=" + std::to_string(code);
  if (!description.empty()) text += " \"" + description + "\"";
  return text;
}

namespace cf::detail {
CFErrorRef NewError(CFStringRef domain, CFIndex code, std::string description) {
  return new __CFError(domain, code, std::move(description));
}
}  // namespace cf::detail

const CFStringRef kCFErrorDomainPOSIX = CFSTR("NSPOSIXErrorDomain");
const CFStringRef kCFErrorDomainOSStatus = CFSTR("NSOSStatusErrorDomain");
const CFStringRef kCFErrorDomainCocoa = CFSTR("NSCocoaErrorDomain");
const CFStringRef kCFErrorLocalizedDescriptionKey = CFSTR("NSLocalizedDescription");

CFTypeID CFErrorGetTypeID() { return kErrorTypeID; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo) {
  if (!domain) return nullptr;
  std::string description;
  if (userInfo) {
    // Only the localized description is taken from userInfo; other entries are not kept.
    if (auto* s = AsString(CFDictionaryGetValue(userInfo, kCFErrorLocalizedDescriptionKey))) description = s->utf8;
  }
  return NewError(domain, code, std::move(description));
}

CFIndex CFErrorGetCode(CFErrorRef error) { return error ? error->code : 0; }

// Returns the error's own reference without retaining it, so the caller must not release it.
CFStringRef CFErrorGetDomain(CFErrorRef error) { return error ? error->domain : nullptr; }

CFStringRef CFErrorCopyDescription(CFErrorRef error) {
  if (!error) return nullptr;
  if (!error->description.empty()) return NewString(error->description);
  // Without a description, a sentence is built from domain and code, ending for example in
  // "(NSCocoaErrorDomain error 4.)".
  return NewString("The operation couldn't be completed. (" + Describe(error->domain) + " error " +
                   std::to_string(error->code) + ".)");
}
