// Registry entries, the "IOService" plane, matching and interest
// notifications.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Internal.h"

namespace iokit::detail {

// Keeps a tree of registry entries and tells clients when entries appear, send messages or go
// away. An entry is created, attached under an attached parent, registered so that matching can
// find it, and at last terminated, which cannot be undone. Parents own their children, while
// children point back weakly. The handle functions turn a name into an entry, work on the tree
// under the recursive registry lock, and return new names or retained values. Notifications are
// queued on delivery ports under that lock, and their callbacks run later, after it is released.
class InterestNotification;

// The flags and tree links change under the registry lock. The class name, name, location and ID
// are const, so they can be read without it.
class EntryImpl : public Entry, public HandleObject, public std::enable_shared_from_this<EntryImpl> {
 public:
  EntryImpl(std::string className, std::vector<std::string> superclasses, std::string name, std::string location)
      : HandleObject(Kind::Entry),
        className_(std::move(className)),
        superclasses_(std::move(superclasses)),
        name_(name.empty() ? className_ : std::move(name)),
        location_(std::move(location)),
        id_(NextID()),
        properties_(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks)) {}
  ~EntryImpl() override { CFRelease(properties_); }

  std::uint64_t registryEntryID() const override { return id_; }
  const std::string& className() const override { return className_; }
  bool conformsTo(const std::string& name) const override {
    // Compares exact names against the class and the listed superclasses; the list must be
    // complete, as nothing is inherited from other entries.
    return name == className_ || std::find(superclasses_.begin(), superclasses_.end(), name) != superclasses_.end();
  }
  std::string objectClassName() const override { return className_; }
  bool objectConformsTo(const std::string& name) const override { return conformsTo(name); }
  std::string name() const override { return name_; }
  std::string location() const override { return location_; }
  void setProperty(CFStringRef key, CFTypeRef value) override {
    if (!key) return;
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    if (value) {
      CFDictionarySetValue(properties_, key, value);
    } else {
      CFDictionaryRemoveValue(properties_, key);
    }
  }
  CFTypeRef copyProperty(CFStringRef key) const override {
    if (!key) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    CFTypeRef value = CFDictionaryGetValue(properties_, key);
    // Retained under the lock, because a setProperty on another thread could otherwise free the
    // value before the caller uses it.
    return value ? CFRetain(value) : nullptr;
  }
  void setDriver(std::shared_ptr<UserClientDriver> driver) override {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    driver_ = std::move(driver);
  }
  EntryPtr parent() const override {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    return parent_.lock();
  }
  std::vector<EntryPtr> children() const override {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    // Returns a copy, so the caller can walk it while the tree changes.
    return std::vector<EntryPtr>(children_.begin(), children_.end());
  }
  // Climbs from this entry to the root and then joins the parts in reverse. An entry named Hub at
  // location 14 directly under the root gives "IOService:/Hub@14"; one that is not attached gives
  // an empty string.
  std::string path() const override {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    if (isRoot_) return std::string(kIOServicePlane) + ":/";
    if (!attached_) return std::string();
    std::vector<std::string> parts;
    // The root adds no component of its own, because its path is just the leading slash.
    for (auto e = shared_from_this(); e && !e->isRoot_; e = e->parent_.lock()) parts.push_back(e->component());
    std::string out = std::string(kIOServicePlane) + ":";
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "/" + *it;
    return out;
  }
  bool isAttached() const override {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    return attached_;
  }
  bool isRegistered() const override {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    return registered_;
  }
  bool isTerminated() const override {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    return terminated_;
  }
  std::vector<ConnectionPtr> connections() const override {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    return connections_;
  }

  // The form used in paths, and what IORegistryEntryFromPath compares against when a part contains
  // an @.
  std::string component() const { return location_.empty() ? name_ : name_ + "@" + location_; }

  static std::uint64_t NextID() {
    // Atomic because entries are constructed without the registry lock.
    static std::atomic<std::uint64_t> next{0x100000100ull};
    return next.fetch_add(1);
  }

  const std::string className_;
  const std::vector<std::string> superclasses_;
  const std::string name_;
  const std::string location_;
  const std::uint64_t id_;
  CFMutableDictionaryRef properties_;
  std::shared_ptr<UserClientDriver> driver_;
  // Weak, since the parent already owns this entry through children_; a strong link back would
  // keep both alive for good.
  std::weak_ptr<EntryImpl> parent_;
  std::vector<std::shared_ptr<EntryImpl>> children_;
  bool attached_ = false;
  bool registered_ = false;
  // Not reset once set; Attach and RegisterService refuse such an entry.
  bool terminated_ = false;
  bool isRoot_ = false;
  // Strong references, kept until RemoveConnection drops one or TakeConnections empties the list
  // at termination.
  std::vector<ConnectionPtr> connections_;
  // Weak, so the client's name for a notification decides how long it lives. MessageInterest
  // sweeps out the expired ones.
  std::vector<std::weak_ptr<InterestNotification>> interest_;
};
using EntryImplPtr = std::shared_ptr<EntryImpl>;

// A general-interest notification on one service.
class InterestNotification : public HandleObject {
 public:
  InterestNotification() : HandleObject(Kind::InterestNotification) {}
  std::string objectClassName() const override { return "IOUserNotification"; }
  void lastReferenceDropped() override {
    // A callback already queued checks this flag under the lock and gives up.
    active = false;
    if (serviceName) ReleaseName(serviceName);
    serviceName = 0;
  }
  bool active = true;
  std::weak_ptr<DeliveryPort> port;
  IOServiceInterestCallback callback = nullptr;
  void* refCon = nullptr;
  mach_port_t serviceName = 0;  // a user reference kept for the callbacks
};
using InterestPtr = std::shared_ptr<InterestNotification>;

namespace {

// The root is marked attached at creation because Attach accepts only attached parents; without
// that flag nothing could ever join the tree.
EntryImplPtr& RootStorage() {
  static EntryImplPtr* root = [] {
    auto* r = new EntryImplPtr(
        std::make_shared<EntryImpl>("IORegistryEntry", std::vector<std::string>{}, "Root", std::string()));
    (*r)->isRoot_ = true;
    (*r)->attached_ = true;
    (*r)->registered_ = true;
    return r;
  }();
  return *root;
}

// Changed and walked under the registry lock. The references are weak, so a notification ends when
// its iterator does.
std::vector<std::weak_ptr<IteratorImpl>>& MatchingNotifications() {
  static auto* list = new std::vector<std::weak_ptr<IteratorImpl>>();
  return *list;
}

// Null for a null entry, and also for an Entry that is not an EntryImpl.
EntryImplPtr Impl(const EntryPtr& entry) { return std::dynamic_pointer_cast<EntryImpl>(entry); }

// Accepts a string or an array, where one matching element is enough. Arrays may nest, and values
// of other types match nothing.
bool StringMatches(CFTypeRef wanted, const std::string& text) {
  if (!wanted) return false;
  if (CFGetTypeID(wanted) == CFStringGetTypeID()) return cf::ToStdString(static_cast<CFStringRef>(wanted)) == text;
  if (CFGetTypeID(wanted) == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(wanted);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      if (StringMatches(CFArrayGetValueAtIndex(array, i), text)) return true;
    }
  }
  return false;
}

// Carries the result out of CFDictionaryApplyFunction, which cannot be stopped early: a mismatch
// clears the flag and nothing sets it again.
struct MatchContext {
  const EntryImpl* entry;
  bool matches = true;
};

// Under the lock.
bool Matches(const EntryImpl& entry, CFDictionaryRef matching) {
  if (!matching) return false;
  CFTypeRef providerClass = CFDictionaryGetValue(matching, CFSTR("IOProviderClass"));
  if (providerClass) {
    if (CFGetTypeID(providerClass) != CFStringGetTypeID()) return false;
    if (!entry.conformsTo(cf::ToStdString(static_cast<CFStringRef>(providerClass)))) return false;
  }
  CFTypeRef nameMatch = CFDictionaryGetValue(matching, CFSTR("IONameMatch"));
  // Compares the bare name without the location, so entries that differ in location alone all
  // match.
  if (nameMatch && !StringMatches(nameMatch, entry.name_)) return false;
  CFTypeRef propertyMatch = CFDictionaryGetValue(matching, CFSTR("IOPropertyMatch"));
  if (propertyMatch) {
    if (CFGetTypeID(propertyMatch) != CFDictionaryGetTypeID()) return false;
    MatchContext context{&entry};
    CFDictionaryApplyFunction(
        static_cast<CFDictionaryRef>(propertyMatch),
        [](const void* key, const void* value, void* ctx) {
          auto* c = static_cast<MatchContext*>(ctx);
          CFTypeRef have = CFDictionaryGetValue(c->entry->properties_, key);
          // A property the entry lacks counts as a mismatch, just like one with a different value.
          if (!have || !CFEqual(have, value)) c->matches = false;
        },
        &context);
    if (!context.matches) return false;
  }
  // The USB family matches its devices on further keys of the dictionary
  // itself: "idVendor" and "idProduct" as 16-bit values (a number made as
  // SInt16 from an ID above 0x7FFF is negative), any other key by value.
  if (entry.conformsTo("IOUSBDevice")) {
    MatchContext context{&entry};
    CFDictionaryApplyFunction(
        matching,
        [](const void* key, const void* value, void* ctx) {
          auto* c = static_cast<MatchContext*>(ctx);
          if (CFGetTypeID(key) != CFStringGetTypeID()) {
            c->matches = false;
            return;
          }
          const std::string name = cf::ToStdString(static_cast<CFStringRef>(key));
          // Keys that begin with IO, such as IOProviderClass, are instructions to the matcher and
          // not device properties, so they are not looked up on the entry.
          if (name.rfind("IO", 0) == 0) return;
          CFTypeRef have = CFDictionaryGetValue(c->entry->properties_, key);
          if (!have) {
            c->matches = false;
          } else if ((name == "idVendor" || name == "idProduct") && CFGetTypeID(have) == CFNumberGetTypeID() &&
                     CFGetTypeID(value) == CFNumberGetTypeID()) {
            SInt64 a = 0, b = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(have), kCFNumberSInt64Type, &a);
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &b);
            // The mask drops the sign extension. An ID of 0x8087 is 32903 when stored as SInt64
            // and -32633 when made as SInt16, and both leave 0x8087 here.
            if ((a & 0xFFFF) != (b & 0xFFFF)) c->matches = false;
          } else if (!CFEqual(have, value)) {
            c->matches = false;
          }
        },
        &context);
    if (!context.matches) return false;
  }
  return true;
}

// Puts a parent before its children. For A with children B and C, and D under B, the order is A,
// B, D, C; Terminate reverses this to C, D, B, A.
void CollectSubtree(const EntryImplPtr& entry, std::vector<EntryImplPtr>& out) {
  out.push_back(entry);
  for (const auto& child : entry->children_) CollectSubtree(child, out);
}

// Under the lock: adds the entry to every notification of the given types
// that it matches and queues their callbacks.
void Notify(const EntryImplPtr& entry, std::initializer_list<const char*> types) {
  auto& list = MatchingNotifications();
  // Expired iterators are swept here, so the list does not need a hook at every place where an
  // iterator could die.
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
  for (const auto& weak : list) {
    IteratorPtr it = weak.lock();
    if (!it || !it->valid) continue;
    bool wanted = false;
    // A notification has a single type, so the entry is added once at most even when several types
    // are announced together.
    for (const char* type : types) wanted = wanted || it->notificationType == type;
    if (!wanted || !Matches(*entry, it->matching)) continue;
    // Added before the delivery port is checked: the iterator collects the entry even if its port
    // is gone and no callback can be queued.
    it->items.push_back(entry);
    DeliveryPortPtr port = it->port.lock();
    if (!port) continue;
    std::weak_ptr<IteratorImpl> target = it;
    // Only queues the callback. It does not run inside this loop, so it cannot change the list
    // being walked.
    port->post([target] {
      IOServiceMatchingCallback callback = nullptr;
      void* refCon = nullptr;
      mach_port_t name = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(RegistryLock());
        // The iterator may have been released between queueing and delivery; the weak reference
        // and the valid flag both guard against calling back for it.
        IteratorPtr iterator = target.lock();
        if (!iterator || !iterator->valid) return;
        callback = iterator->callback;
        refCon = iterator->refCon;
        name = iterator->name;
      }
      // Called after the lock is released, so the callback can use the registry without holding up
      // other threads. It gets the iterator's own name, from which the new entries are read.
      if (callback) callback(refCon, name);
    });
  }
}

// Under the lock.
void MessageInterest(const EntryImplPtr& entry, std::uint32_t type, void* argument) {
  auto& list = entry->interest_;
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
  for (const auto& weak : list) {
    InterestPtr n = weak.lock();
    if (!n || !n->active) continue;
    DeliveryPortPtr port = n->port.lock();
    if (!port) continue;
    std::weak_ptr<InterestNotification> target = n;
    port->post([target, type, argument] {
      IOServiceInterestCallback callback = nullptr;
      void* refCon = nullptr;
      mach_port_t service = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(RegistryLock());
        InterestPtr notification = target.lock();
        if (!notification || !notification->active) return;
        callback = notification->callback;
        refCon = notification->refCon;
        // Read at delivery under the lock, as lastReferenceDropped sets it to zero when the
        // notification ends.
        service = notification->serviceName;
      }
      if (callback) callback(refCon, service, type, argument);
    });
  }
}

// Truncates to fit and always terminates: with size 4, "abcdef" becomes "abc". Size must be at
// least 1, because size - 1 would wrap around at zero.
void CopyText(const std::string& text, char* out, std::size_t size) {
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// For callers that already hold the registry lock; EntryFromHandle is the form that takes it.
EntryImplPtr EntryHandle(io_object_t handle) {
  return LookupAs<EntryImpl>(handle, HandleObject::Kind::Entry);
}

// This is the one plane kept here, so the functions that take a plane name reject any other,
// including null.
bool IsServicePlane(const char* plane) { return plane && std::strcmp(plane, kIOServicePlane) == 0; }

mach_port_t NewIterator(std::vector<EntryPtr> items) {
  auto it = std::make_shared<IteratorImpl>();
  it->items = std::move(items);
  // The returned name belongs to the caller and keeps the iterator alive after the local pointer
  // is gone.
  return RetainName(it);
}

// Walks parents before children. An entry that is unregistered or does not match is left out
// itself, but its children are still visited.
void CollectMatching(const EntryImplPtr& entry, CFDictionaryRef matching, std::vector<EntryPtr>& out) {
  if (!entry->isRoot_ && entry->registered_ && !entry->terminated_ && Matches(*entry, matching)) out.push_back(entry);
  for (const auto& child : entry->children_) CollectMatching(child, matching, out);
}

}  // namespace

// Takes no lock, so the caller must hold the registry lock. Expired references go as well, which
// also covers an iterator whose last strong reference has already been dropped.
void RemoveMatchingNotification(IteratorImpl* iterator) {
  auto& list = MatchingNotifications();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [iterator](const auto& w) {
                              auto p = w.lock();
                              return !p || p.get() == iterator;
                            }),
             list.end());
}

std::shared_ptr<EntryImpl> EntryFromHandle(io_object_t handle) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  return EntryHandle(handle);
}

std::shared_ptr<UserClientDriver> DriverOf(const std::shared_ptr<EntryImpl>& entry) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  // A terminated entry reports no driver even though the pointer is still stored, so callers see
  // null as soon as termination begins.
  return entry && !entry->terminated_ ? entry->driver_ : nullptr;
}

void AddConnection(const std::shared_ptr<EntryImpl>& entry, const ConnectionPtr& connection) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  entry->connections_.push_back(connection);
}

void RemoveConnection(const std::shared_ptr<EntryImpl>& entry, const Connection* connection) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  auto& list = entry->connections_;
  // Compares by address and does nothing if the connection is absent, for instance because
  // TakeConnections has already removed it.
  list.erase(std::remove_if(list.begin(), list.end(), [connection](const auto& c) { return c.get() == connection; }),
             list.end());
}

std::vector<ConnectionPtr> TakeConnections(const std::shared_ptr<EntryImpl>& entry) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  std::vector<ConnectionPtr> out;
  // Swapping empties the list in the same locked step, so two callers cannot receive the same
  // connection.
  out.swap(entry->connections_);
  return out;
}

}  // namespace iokit::detail

// ---------------------------------------------------------------------------
// Kernel side.

namespace iokit {

using namespace detail;

IOReturn UserClientDriver::open(Connection&, std::uint32_t type) {
  // The default for drivers that do not override open: connection type 0 is accepted and any other
  // is refused.
  return type == 0 ? kIOReturnSuccess : kIOReturnBadArgument;
}

EntryPtr Entry::Create(const std::string& className, std::vector<std::string> superclasses, const std::string& name,
                       const std::string& location) {
  return std::make_shared<EntryImpl>(className, std::move(superclasses), name, location);
}

void Entry::setProperty(const std::string& key, CFTypeRef value) {
  // The dictionary retains the key it stores, so the temporary string can be released on return.
  cf::CFPtr<CFStringRef> k(cf::CreateString(key));
  setProperty(k.get(), value);
}

void Entry::setStringProperty(const std::string& key, const std::string& value) {
  cf::CFPtr<CFStringRef> v(cf::CreateString(value));
  setProperty(key, v.get());
}

void Entry::setNumberProperty(const std::string& key, std::int64_t value) {
  cf::CFPtr<CFNumberRef> v(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
  setProperty(key, v.get());
}

void Entry::setDataProperty(const std::string& key, const void* bytes, std::size_t size) {
  // CFDataCreate copies the bytes, so the caller's buffer may go away afterwards.
  cf::CFPtr<CFDataRef> v(CFDataCreate(nullptr, static_cast<const UInt8*>(bytes), static_cast<CFIndex>(size)));
  setProperty(key, v.get());
}

void Entry::setBooleanProperty(const std::string& key, bool value) {
  // The two constants are shared objects, so unlike the setters above there is no temporary to
  // release.
  setProperty(key, value ? kCFBooleanTrue : kCFBooleanFalse);
}

EntryPtr RootEntry() { return RootStorage(); }

// A null parent means the root. Returns false and changes nothing if the entry is already placed
// or finished, or if the parent is not in the tree.
bool Attach(const EntryPtr& entry, const EntryPtr& parent) {
  EntryImplPtr e = Impl(entry);
  EntryImplPtr p = parent ? Impl(parent) : RootStorage();
  if (!e || !p || e == p) return false;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  // Children can only join an attached parent, so an unattached entry has none. That is why
  // testing e == p above is enough to rule out cycles.
  if (e->attached_ || e->terminated_ || e->isRoot_ || p->terminated_ || !p->attached_) return false;
  e->parent_ = p;
  e->attached_ = true;
  p->children_.push_back(e);
  return true;
}

// Takes effect once, and only on an attached entry; calling it before Attach does nothing, so it
// must be repeated afterwards.
void RegisterService(const EntryPtr& entry) {
  EntryImplPtr e = Impl(entry);
  if (!e) return;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  if (e->registered_ || e->terminated_ || !e->attached_) return;
  // Set in the same locked section as Notify, so a scan by another thread sees the entry either
  // before both steps or after both.
  e->registered_ = true;
  Notify(e, {kIOPublishNotification, kIOFirstPublishNotification, kIOMatchedNotification, kIOFirstMatchNotification});
}

// Takes the entry and everything below it out of the tree. Messages go out while the links are
// intact, the links are then cut, and connections are closed last, without the lock.
void Terminate(const EntryPtr& entry) {
  EntryImplPtr e = Impl(entry);
  if (!e || e->isRoot_) return;
  // Holds strong references to the whole subtree, so clearing children_ further down cannot free
  // an entry that is still to be handled.
  std::vector<EntryImplPtr> subtree;
  {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    if (e->terminated_) return;
    CollectSubtree(e, subtree);
    // Deepest entries first, as a provider goes after its clients.
    std::reverse(subtree.begin(), subtree.end());
    for (const auto& t : subtree) {
      t->terminated_ = true;
      MessageInterest(t, kIOMessageServiceIsTerminated, nullptr);
      // Entries that were never registered were never announced, so their end is not announced to
      // matching notifications either.
      if (t->registered_) Notify(t, {kIOTerminatedNotification});
    }
    // Must come before the loop below, which resets parent_. Only the top entry needs removing
    // from a surviving parent; the others go with their own parents.
    if (auto p = e->parent_.lock()) {
      auto& siblings = p->children_;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), e), siblings.end());
    }
    for (const auto& t : subtree) {
      t->attached_ = false;
      t->parent_.reset();
      t->children_.clear();
    }
  }
  // Runs after the registry lock is released. The loop walks a detached list, so a
  // RemoveConnection made while closing cannot disturb it.
  for (const auto& t : subtree) {
    for (const auto& connection : TakeConnections(t)) CloseConnectionForTermination(connection);
  }
}

// Reaches interest notifications on this one entry; its children and parents are not told.
void MessageClients(const EntryPtr& entry, std::uint32_t messageType, void* argument) {
  EntryImplPtr e = Impl(entry);
  if (!e) return;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  MessageInterest(e, messageType, argument);
}

EntryPtr EntryForHandle(io_object_t handle) { return EntryFromHandle(handle); }

}  // namespace iokit

// ---------------------------------------------------------------------------
// User side.

using namespace iokit;
using namespace iokit::detail;

// The caller owns the dictionary. Passing it to one of the matching functions below hands that
// reference over.
CFMutableDictionaryRef IOServiceMatching(const char* name) {
  if (!name) return nullptr;
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  cf::CFPtr<CFStringRef> value(cf::CreateString(name));
  CFDictionarySetValue(dict, CFSTR("IOProviderClass"), value.get());
  return dict;
}

// Matches on the entry name rather than the class, and the result is owned in the same way as that
// of IOServiceMatching.
CFMutableDictionaryRef IOServiceNameMatching(const char* name) {
  if (!name) return nullptr;
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  cf::CFPtr<CFStringRef> value(cf::CreateString(name));
  CFDictionarySetValue(dict, CFSTR("IONameMatch"), value.get());
  return dict;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing) {
  // Adopts the caller's reference before any check, so the dictionary is released on the error
  // returns too.
  cf::CFPtr<CFDictionaryRef> consumed(matching);
  if (!matching || !existing) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  std::vector<EntryPtr> found;
  CollectMatching(RootStorage(), matching, found);
  *existing = NewIterator(std::move(found));
  return kIOReturnSuccess;
}

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  cf::CFPtr<CFDictionaryRef> consumed(matching);
  if (!matching) return 0;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  std::vector<EntryPtr> found;
  CollectMatching(RootStorage(), matching, found);
  if (found.empty()) return 0;
  // The first match in tree order, with a parent ahead of its children. The new name belongs to
  // the caller.
  return RetainName(Impl(found.front()));
}

// Sets up an iterator that doubles as the notification. For the publish kinds it starts with the
// entries that already match, and later ones are added by Notify.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification) {
  cf::CFPtr<CFDictionaryRef> consumed(matching);
  if (!notifyPort || !notificationType || !matching || !notification) return kIOReturnBadArgument;
  std::string type(notificationType);
  bool publishKind = type == kIOPublishNotification || type == kIOFirstPublishNotification ||
                     type == kIOMatchedNotification || type == kIOFirstMatchNotification;
  // Unknown types are refused here, since Notify compares type strings and would never find a
  // match for them.
  if (!publishKind && type != kIOTerminatedNotification) return kIOReturnUnsupported;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  auto it = std::make_shared<IteratorImpl>();
  it->notificationType = type;
  // A second reference for the iterator, because the caller's is released when this function
  // returns.
  it->matching = static_cast<CFDictionaryRef>(CFRetain(matching));
  it->callback = callback;
  it->refCon = refCon;
  it->port = DeliveryOf(notifyPort);
  // The scan and the insertion into the list share one lock, so an entry that registers meanwhile
  // is neither missed nor seen twice. No callback is queued for these first entries. A termination
  // notification starts empty.
  if (publishKind) CollectMatching(RootStorage(), matching, it->items);
  it->name = RetainName(it);
  MatchingNotifications().push_back(it);
  *notification = it->name;
  return kIOReturnSuccess;
}

kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const char* interestType, IOServiceInterestCallback callback,
                                               void* refCon, io_object_t* notification) {
  if (!notifyPort || !interestType || !notification) return kIOReturnBadArgument;
  if (std::strcmp(interestType, kIOGeneralInterest) != 0) return kIOReturnUnsupported;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  EntryImplPtr entry = EntryHandle(service);
  if (!entry) return kIOReturnBadArgument;
  // A terminated entry can still be reached through an old handle, but its termination message has
  // already been sent, so waiting for one would be pointless.
  if (entry->terminated_) return kIOReturnNoDevice;
  auto n = std::make_shared<InterestNotification>();
  n->port = DeliveryOf(notifyPort);
  n->callback = callback;
  n->refCon = refCon;
  // A separate reference to the service, so the handle given to callbacks stays good even if the
  // client releases its own.
  n->serviceName = RetainName(entry);
  // The entry keeps a weak reference, so the name returned below is what holds the notification
  // alive.
  entry->interest_.push_back(n);
  *notification = RetainName(n);
  return kIOReturnSuccess;
}

io_registry_entry_t IORegistryGetRootEntry(mach_port_t) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  return RetainName(RootStorage());
}

// The caller owns the returned value. Null covers a bad handle, a null key and a missing property
// alike.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits) {
  EntryImplPtr e = EntryFromHandle(entry);
  return e ? e->copyProperty(key) : nullptr;
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef, IOOptionBits) {
  if (!properties) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  EntryImplPtr e = EntryHandle(entry);
  if (!e) return kIOReturnBadArgument;
  *properties = CFDictionaryCreateMutableCopy(nullptr, 0, e->properties_);
  return kIOReturnSuccess;
}

namespace {
// Searches depth first, a child and all its descendants before the next sibling. The caller holds
// the lock and owns the value returned.
CFTypeRef SearchChildren(const EntryImplPtr& entry, CFStringRef key) {
  for (const auto& child : entry->children_) {
    if (CFTypeRef v = CFDictionaryGetValue(child->properties_, key)) return CFRetain(v);
    // The recursive call has already retained its result, so another retain here would leak it.
    if (CFTypeRef v = SearchChildren(child, key)) return v;
  }
  return nullptr;
}
}  // namespace

// Looks at the entry itself first and then, if asked to recurse, either up through its parents or
// down through its children.
CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits options) {
  if (!key) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  EntryImplPtr e = EntryHandle(entry);
  if (!e) return nullptr;
  if (CFTypeRef v = CFDictionaryGetValue(e->properties_, key)) return CFRetain(v);
  // The plane is only tested once the entry's own properties have failed, so a key found on the
  // entry is returned whatever plane was named.
  if (!(options & kIORegistryIterateRecursively) || !IsServicePlane(plane)) return nullptr;
  if (options & kIORegistryIterateParents) {
    // The nearest ancestor with the key wins, and the root's own properties are the last to be
    // tried.
    for (auto p = e->parent_.lock(); p; p = p->parent_.lock()) {
      if (CFTypeRef v = CFDictionaryGetValue(p->properties_, key)) return CFRetain(v);
    }
    return nullptr;
  }
  return SearchChildren(e, key);
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent) {
  if (!parent) return kIOReturnBadArgument;
  *parent = 0;
  if (!IsServicePlane(plane)) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  EntryImplPtr e = EntryHandle(entry);
  if (!e) return kIOReturnBadArgument;
  EntryImplPtr p = e->parent_.lock();
  // The root has no parent, and termination clears the link, so both end up here.
  if (!p) return kIOReturnNoDevice;
  *parent = RetainName(p);
  return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator) {
  if (!iterator) return kIOReturnBadArgument;
  *iterator = 0;
  if (!IsServicePlane(plane)) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  EntryImplPtr e = EntryHandle(entry);
  if (!e) return kIOReturnBadArgument;
  *iterator = NewIterator(std::vector<EntryPtr>(e->children_.begin(), e->children_.end()));
  return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetChildEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* child) {
  if (!child) return kIOReturnBadArgument;
  *child = 0;
  if (!IsServicePlane(plane)) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  EntryImplPtr e = EntryHandle(entry);
  if (!e) return kIOReturnBadArgument;
  if (e->children_.empty()) return kIOReturnNoDevice;
  *child = RetainName(e->children_.front());
  return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, io_string_t path) {
  if (!path) return kIOReturnBadArgument;
  if (!IsServicePlane(plane)) return kIOReturnBadArgument;
  EntryImplPtr e = EntryFromHandle(entry);
  if (!e) return kIOReturnBadArgument;
  std::string text = e->path();
  // An empty path is how path() reports an entry outside the tree.
  if (text.empty()) return kIOReturnNotAttached;
  // A path that does not fit with its terminator is refused, because a cut path would name a
  // different entry or none.
  if (text.size() >= sizeof(io_string_t)) return kIOReturnBadArgument;
  // The size is taken from the type, because an array parameter is really a pointer and sizeof
  // path would give the pointer's size.
  CopyText(text, path, sizeof(io_string_t));
  return kIOReturnSuccess;
}

// The inverse of path(). For "IOService:/A/B@1" the prefix goes, leaving "/A/B@1"; the loop then
// takes "A" from positions 1 to 2 and "B@1" from 3 to 6, going down one level each time.
io_registry_entry_t IORegistryEntryFromPath(mach_port_t, const char* path) {
  if (!path) return 0;
  std::string text(path);
  std::string prefix = std::string(kIOServicePlane) + ":";
  if (text.compare(0, prefix.size(), prefix) != 0) return 0;
  text.erase(0, prefix.size());
  if (text.empty() || text[0] != '/') return 0;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  EntryImplPtr current = RootStorage();
  std::size_t pos = 1;
  // A path of just "/" skips the loop and gives the root.
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    pos = end + 1;
    // Repeated or trailing slashes give empty parts, which are ignored.
    if (part.empty()) continue;
    bool withLocation = part.find('@') != std::string::npos;
    EntryImplPtr next;
    for (const auto& child : current->children_) {
      // A part with an @ must equal name and location together. Without one, the first child of
      // that name is taken whatever its location, so such a path can be ambiguous.
      if (withLocation ? child->component() == part : child->name_ == part) {
        next = child;
        break;
      }
    }
    if (!next) return 0;
    current = next;
  }
  return RetainName(current);
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
  if (!name) return kIOReturnBadArgument;
  EntryImplPtr e = EntryFromHandle(entry);
  if (!e) return kIOReturnBadArgument;
  // Unlike a path, a name that is too long is cut to fit and still reported as a success.
  CopyText(e->name_, name, sizeof(io_name_t));
  return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetLocationInPlane(io_registry_entry_t entry, const char* plane, io_name_t location) {
  if (!location || !IsServicePlane(plane)) return kIOReturnBadArgument;
  EntryImplPtr e = EntryFromHandle(entry);
  if (!e) return kIOReturnBadArgument;
  // Having no location is reported separately from a bad handle, so callers can tell the two
  // apart.
  if (e->location_.empty()) return kIOReturnNotFound;
  CopyText(e->location_, location, sizeof(io_name_t));
  return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, std::uint64_t* entryID) {
  if (!entryID) return kIOReturnBadArgument;
  EntryImplPtr e = EntryFromHandle(entry);
  if (!e) {
    *entryID = 0;
    return kIOReturnBadArgument;
  }
  *entryID = e->id_;
  return kIOReturnSuccess;
}

boolean_t IORegistryEntryInPlane(io_registry_entry_t entry, const char* plane) {
  if (!IsServicePlane(plane)) return false;
  EntryImplPtr e = EntryFromHandle(entry);
  // False for an entry that was never attached and for one that has been terminated.
  return e && e->isAttached();
}
