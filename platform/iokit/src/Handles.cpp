// Port names, user references and the calls every object shares.

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "Internal.h"

namespace iokit::detail {

// Allocated once and not destroyed, so the lock still works for calls made while static objects
// are torn down at exit. It is recursive, so a thread that holds it can enter another locking
// call.
std::recursive_mutex& RegistryLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex();
  return *lock;
}

namespace {
// The shared pointer keeps the object alive for as long as a name is held.
struct Slot {
  HandleObjectPtr object;
  std::uint32_t userReferences = 0;
};
// The two maps mirror each other and must change together. byObject uses raw addresses as keys,
// which is sound only while the slot owns the object; a stale key could give a new object at the
// same address the old name.
struct HandleTable {
  std::unordered_map<mach_port_t, Slot> byName;
  std::unordered_map<const HandleObject*, mach_port_t> byObject;
};
HandleTable& Table() {
  static HandleTable* table = new HandleTable();
  return *table;
}
std::atomic<mach_port_t> gNextName{0x1003};
}  // namespace

// The counter is atomic, so this needs no registry lock. Names run 0x1003, 0x1103, 0x1203; 0 is
// reserved for "no object".
mach_port_t NewPortName() {
  mach_port_t name = gNextName.fetch_add(0x100);
  if (name == 0) name = gNextName.fetch_add(0x100);
  return name;
}

// The first hand-out makes a name with count 1; a second returns the same name with count 2. A
// null object gives 0.
mach_port_t RetainName(const HandleObjectPtr& object) {
  if (!object) return 0;
  HandleTable& table = Table();
  auto it = table.byObject.find(object.get());
  if (it != table.byObject.end()) {
    table.byName[it->second].userReferences++;
    return it->second;
  }
  mach_port_t name = NewPortName();
  table.byName[name] = Slot{object, 1};
  table.byObject[object.get()] = name;
  return name;
}

bool ReleaseName(mach_port_t name) {
  HandleTable& table = Table();
  auto it = table.byName.find(name);
  if (it == table.byName.end()) return false;
  if (--it->second.userReferences > 0) return true;
  // Moved out of the slot so the object outlives the erase. Its hook then runs when the table no
  // longer knows the name.
  HandleObjectPtr object = std::move(it->second.object);
  table.byObject.erase(object.get());
  table.byName.erase(it);
  object->lastReferenceDropped();
  return true;
}

// Adds no user reference, but the returned pointer keeps the object alive even if the name is
// released meanwhile.
HandleObjectPtr Lookup(mach_port_t name) {
  HandleTable& table = Table();
  auto it = table.byName.find(name);
  return it == table.byName.end() ? nullptr : it->second.object;
}

// Counts names, not references: one entry handed out twice counts as 1.
std::size_t HandleCountLocked() { return Table().byName.size(); }

std::uint32_t UserReferences(mach_port_t name) {
  HandleTable& table = Table();
  auto it = table.byName.find(name);
  return it == table.byName.end() ? 0 : it->second.userReferences;
}

// Runs when the name goes, even if other code still holds a shared pointer; clearing valid tells
// that code the iterator has ended.
void IteratorImpl::lastReferenceDropped() {
  valid = false;
  if (!notificationType.empty()) RemoveMatchingNotification(this);
  items.clear();
}

// Released here and not with the name, so remaining holders can still read the dictionary.
IteratorImpl::~IteratorImpl() {
  if (matching) CFRelease(matching);
}

}  // namespace iokit::detail

using namespace iokit::detail;

namespace {
// Cuts long text to fit: a size of 128 keeps at most 127 bytes plus the terminator. The size must
// be at least 1, or size - 1 wraps around.
void CopyName(const std::string& text, char* out, std::size_t size) {
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}
}  // namespace

mach_port_t mach_task_self() { return 0x103; }

kern_return_t IOMasterPort(mach_port_t, mach_port_t* mainPort) {
  if (!mainPort) return kIOReturnBadArgument;
  *mainPort = kIOMainPortDefault;
  return KERN_SUCCESS;
}

kern_return_t IOMainPort(mach_port_t bootstrapPort, mach_port_t* mainPort) {
  return IOMasterPort(bootstrapPort, mainPort);
}

kern_return_t IOObjectRelease(io_object_t object) {
  if (object == 0) return KERN_INVALID_ARGUMENT;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  return ReleaseName(object) ? KERN_SUCCESS : KERN_INVALID_NAME;
}

kern_return_t IOObjectRetain(io_object_t object) {
  if (object == 0) return KERN_INVALID_ARGUMENT;
  // Held over both lookup and retain; otherwise a release in between could make RetainName issue a
  // different name.
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  HandleObjectPtr o = Lookup(object);
  if (!o) return KERN_INVALID_NAME;
  RetainName(o);
  return KERN_SUCCESS;
}

std::size_t iokit::HandleCount() {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  return HandleCountLocked();
}

std::uint32_t IOObjectGetUserRetainCount(io_object_t object) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  return UserReferences(object);
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
  if (!className) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  HandleObjectPtr o = Lookup(object);
  if (!o) return KERN_INVALID_NAME;
  // The array parameter is really a pointer, so the size must come from the type.
  CopyName(o->objectClassName(), className, sizeof(io_name_t));
  return KERN_SUCCESS;
}

boolean_t IOObjectConformsTo(io_object_t object, const char* className) {
  if (!className) return false;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  HandleObjectPtr o = Lookup(object);
  return o && o->objectConformsTo(className);
}

boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  HandleObjectPtr a = Lookup(object);
  // The first test keeps two unknown names from comparing equal as null pointers.
  return a && a == Lookup(anObject);
}

// Returns 0 at the end of the list and also for a bad or invalid iterator; IOIteratorIsValid tells
// them apart. The caller must release each entry it gets.
io_object_t IOIteratorNext(io_iterator_t iterator) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  IteratorPtr it = LookupAs<IteratorImpl>(iterator, HandleObject::Kind::Iterator);
  if (!it || !it->valid) return 0;
  if (it->position >= it->items.size()) {
    // A notification's list only keeps what the caller has not taken yet.
    if (!it->notificationType.empty()) {
      // After A and B are taken, the next call empties the list, so a C appended later sits at
      // index 0 and is returned next. Plain iterators keep their items for IOIteratorReset.
      it->items.clear();
      it->position = 0;
    }
    return 0;
  }
  iokit::EntryPtr entry = it->items[it->position++];
  // Entry does not derive from HandleObject, so this casts across to the object's other base.
  return RetainName(std::dynamic_pointer_cast<HandleObject>(entry));
}

void IOIteratorReset(io_iterator_t iterator) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  IteratorPtr it = LookupAs<IteratorImpl>(iterator, HandleObject::Kind::Iterator);
  // Rewinds only over items still in the list; a drained notification has none to repeat.
  if (it) it->position = 0;
}

boolean_t IOIteratorIsValid(io_iterator_t iterator) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  IteratorPtr it = LookupAs<IteratorImpl>(iterator, HandleObject::Kind::Iterator);
  return it && it->valid;
}
