// The HID manager: the devices its sources report, filtered by its
// matching dictionary, handed to its callbacks on its run loop.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "Internal.h"
#include "cf/CFRuntime.h"
#include "hid/IOHIDManager.h"

namespace {

CFTypeID ManagerTypeID() {
  static const CFTypeID id = cf::RegisterType("IOHIDManager");
  return id;
}

// The manager's state, kept apart from the CF object so that sources and queued callbacks can
// outlive that object. Sources call deviceArrived and deviceLeft from their threads while holding
// their own lock, so the lock order is source first, then mutex: start and stop of a source must
// never be called with mutex held.
struct ManagerCore : hid::detail::SourceListener, std::enable_shared_from_this<ManagerCore> {
  struct Entry {
    std::shared_ptr<hid::detail::Link> link;
    IOHIDDeviceRef device = nullptr;  // retained while matched
  };

  void deviceArrived(const std::string& key, std::shared_ptr<hid::detail::Link> link) override;
  void deviceLeft(const std::string& key) override;

  // Starts the sources once the manager is scheduled and has a matching;
  // called without the mutex.
  void startSourcesIfReady();
  // Stops and drops the sources and every device; called without the mutex.
  void stopEverything();
  // Matches or unmatches every known device after the matching changed.
  void rematch();

  // Queues a matching or removal callback (mutex held).
  void post(bool matched, IOHIDDeviceRef device);

  std::mutex mutex;
  // Not retained, since that would keep the manager alive forever; the manager's destructor clears
  // it.
  IOHIDManagerRef self = nullptr;
  bool closed = false;
  // Kept apart from matching, because a null matching is a valid choice that accepts every device.
  bool matchingSet = false;
  cf::CFPtr<CFDictionaryRef> matching;
  IOHIDDeviceCallback matchCallback = nullptr;
  void* matchContext = nullptr;
  IOHIDDeviceCallback removalCallback = nullptr;
  void* removalContext = nullptr;
  CFRunLoopRef loop = nullptr;
  // Changes on every unschedule and close: callbacks queued before are
  // dropped.
  std::uint64_t generation = 0;
  // Set before the sources start and cleared before they stop; arrivals outside that span are
  // ignored.
  bool sourcesRunning = false;
  std::vector<std::unique_ptr<hid::detail::Source>> sources;
  // Holds unmatched devices too, with a null device, so that rematch can pick them up later
  // without asking the sources again.
  std::map<std::string, Entry> entries;
};

}  // namespace

struct __IOHIDManager : cf::Object {
  __IOHIDManager() : cf::Object(ManagerTypeID()), core(std::make_shared<ManagerCore>()) { core->self = this; }
  // Sources are stopped first, so no new callback is queued; clearing self then stops blocks that
  // still hold the core.
  ~__IOHIDManager() override {
    core->stopEverything();
    std::lock_guard lock(core->mutex);
    core->self = nullptr;
  }
  std::string describe() const override { return "<IOHIDManager>"; }

  const std::shared_ptr<ManagerCore> core;
};

namespace {

ManagerCore* CoreOf(IOHIDManagerRef manager) {
  auto* m = cf::MutableCast<__IOHIDManager>(manager, ManagerTypeID());
  return m ? m->core.get() : nullptr;
}

// The block keeps its own references to the core and the device, so callers may release the device
// right after posting. It also remembers the generation: one queued at generation 3 does nothing
// once a close has made it 4.
void ManagerCore::post(bool matched, IOHIDDeviceRef device) {
  if (!loop || !self) return;
  CFRetain(device);
  CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode,
                        [core = shared_from_this(), expected = generation, matched, device] {
                          IOHIDDeviceCallback call = nullptr;
                          void* context = nullptr;
                          IOHIDManagerRef sender = nullptr;
                          {
                            std::lock_guard lock(core->mutex);
                            if (core->generation == expected && !core->closed && core->self &&
                                cf::FromRef(core->self)->tryRetain()) {
                              sender = core->self;
                              // Looked up when the block runs, not when it was queued: a callback
                              // registered in between is still called, and with none registered
                              // the event is lost.
                              call = matched ? core->matchCallback : core->removalCallback;
                              context = matched ? core->matchContext : core->removalContext;
                            }
                          }
                          // Called without the mutex, so the callback may itself call manager
                          // functions that lock it.
                          if (call) call(context, kIOReturnSuccess, sender, device);
                          if (sender) CFRelease(sender);
                          CFRelease(device);
                        });
}

void ManagerCore::deviceArrived(const std::string& key, std::shared_ptr<hid::detail::Link> link) {
  std::lock_guard lock(mutex);
  // A source being stopped can still be inside a report; clearing sourcesRunning makes it harmless
  // here.
  if (closed || !sourcesRunning || !link) return;
  Entry& entry = entries[key];
  if (entry.device) {  // a source never reports a key twice; treat it as a replacement
    hid::detail::MarkDeviceRemoved(entry.device);
    post(false, entry.device);
    CFRelease(entry.device);
    entry.device = nullptr;
  }
  // The link is kept even when the device does not match, for a later rematch.
  entry.link = std::move(link);
  if (hid::detail::Matches(entry.link->properties(), matching.get())) {
    entry.device = hid::detail::NewDevice(entry.link, loop);
    post(true, entry.device);
  }
}

// Only a device that was matched gets a removal callback. It is marked removed before the callback
// is queued, so the client's calls fail from now on and not just once the run loop gets to the
// block.
void ManagerCore::deviceLeft(const std::string& key) {
  std::lock_guard lock(mutex);
  auto it = entries.find(key);
  if (it == entries.end()) return;
  if (IOHIDDeviceRef device = it->second.device) {
    hid::detail::MarkDeviceRemoved(device);
    post(false, device);
    CFRelease(device);
  }
  entries.erase(it);
}

// Called after scheduling and after setting a matching, in whichever order they come; the second
// of the two starts the sources.
void ManagerCore::startSourcesIfReady() {
  std::vector<hid::detail::Source*> toStart;
  {
    std::lock_guard lock(mutex);
    if (closed || !loop || !matchingSet || sourcesRunning) return;
    // IOHIDManagerOpen may have made them already. After an unschedule the list is empty and new
    // ones are made.
    if (sources.empty()) sources = hid::detail::MakeSources();
    sourcesRunning = true;
    for (auto& s : sources) toStart.push_back(s.get());
  }
  // Outside the lock, because start reports the present devices before it returns and
  // deviceArrived takes the mutex.
  for (auto* s : toStart) s->start(shared_from_this());
}

// Used by close, unschedule and the destructor. Raising the generation drops queued callbacks, and
// no removal callbacks are queued for the devices let go here. Sources are stopped without the
// mutex, since stop may wait for a thread that is itself waiting for the mutex in deviceArrived.
void ManagerCore::stopEverything() {
  std::vector<std::unique_ptr<hid::detail::Source>> stopping;
  {
    std::lock_guard lock(mutex);
    sourcesRunning = false;
    ++generation;
    stopping.swap(sources);
  }
  for (auto& s : stopping) s->stop();
  // Swapped out only after every source has stopped, when nothing can add entries any more; the
  // devices are then released outside the lock.
  std::map<std::string, Entry> dropped;
  {
    std::lock_guard lock(mutex);
    dropped.swap(entries);
  }
  for (auto& [key, entry] : dropped) {
    if (!entry.device) continue;
    hid::detail::MarkDeviceRemoved(entry.device);
    CFRelease(entry.device);
  }
}

// A device that matched before and still does keeps its object and causes no callback; only
// changes are reported. Before the sources run there are no entries to look at.
void ManagerCore::rematch() {
  std::lock_guard lock(mutex);
  if (!sourcesRunning) return;
  for (auto& [key, entry] : entries) {
    const bool wanted = hid::detail::Matches(entry.link->properties(), matching.get());
    if (wanted && !entry.device) {
      // A device matched again gets a new object, because the earlier one was marked removed for
      // good.
      entry.device = hid::detail::NewDevice(entry.link, loop);
      post(true, entry.device);
    } else if (!wanted && entry.device) {
      hid::detail::MarkDeviceRemoved(entry.device);
      post(false, entry.device);
      CFRelease(entry.device);
      entry.device = nullptr;
    }
  }
}

}  // namespace

CFTypeID IOHIDManagerGetTypeID() { return ManagerTypeID(); }

IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef, IOOptionBits) { return new __IOHIDManager(); }

// Makes the sources without starting them, to tell whether a backend can be used. It fails for
// lack of sources only when hidraw alone is selected and udev is unavailable. Opening is not
// required for devices to arrive, as startSourcesIfReady makes missing sources itself.
IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, IOOptionBits) {
  ManagerCore* core = CoreOf(manager);
  if (!core) return kIOReturnBadArgument;
  std::lock_guard lock(core->mutex);
  if (core->closed) return kIOReturnError;  // a closed manager stays closed
  if (core->sources.empty() && !core->sourcesRunning) core->sources = hid::detail::MakeSources();
  return core->sources.empty() ? kIOReturnError : kIOReturnSuccess;
}

IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits) {
  ManagerCore* core = CoreOf(manager);
  if (!core) return kIOReturnBadArgument;
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) return kIOReturnNotOpen;
    // Set before stopping, so that a matching or scheduling call made meanwhile cannot start the
    // sources again.
    core->closed = true;
  }
  core->stopEverything();
  return kIOReturnSuccess;
}

// Stores a copy, so later changes to the caller's dictionary have no effect. While the sources
// run, rematch does the work and the start returns early; before that, rematch returns early and
// the start may go ahead.
void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching) {
  ManagerCore* core = CoreOf(manager);
  if (!core) return;
  {
    std::lock_guard lock(core->mutex);
    core->matching = cf::CFPtr<CFDictionaryRef>(matching ? CFDictionaryCreateCopy(kCFAllocatorDefault, matching)
                                                         : nullptr);
    core->matchingSet = true;
  }
  core->rematch();
  core->startSourcesIfReady();
}

// Devices whose matching block has already run are not reported again to a callback registered
// later.
void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback,
                                                void* context) {
  ManagerCore* core = CoreOf(manager);
  if (!core) return;
  std::lock_guard lock(core->mutex);
  core->matchCallback = callback;
  core->matchContext = context;
}

void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback,
                                               void* context) {
  ManagerCore* core = CoreOf(manager);
  if (!core) return;
  std::lock_guard lock(core->mutex);
  core->removalCallback = callback;
  core->removalContext = context;
}

// The mode argument is ignored: callbacks are always queued in the default mode. Scheduling a
// second time changes nothing.
void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef) {
  ManagerCore* core = CoreOf(manager);
  if (!core || !runLoop) return;
  {
    std::lock_guard lock(core->mutex);
    if (core->loop) return;  // one run loop at a time
    core->loop = runLoop;
  }
  core->startSourcesIfReady();
}

// The matching and the callbacks are kept, so scheduling again starts new sources and reports the
// present devices anew. The loop is cleared last, which keeps the sources from being restarted
// while the old ones stop.
void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef) {
  ManagerCore* core = CoreOf(manager);
  if (!core) return;
  {
    std::lock_guard lock(core->mutex);
    if (core->loop != runLoop) return;
  }
  core->stopEverything();
  std::lock_guard lock(core->mutex);
  core->loop = nullptr;
}

namespace hid::detail {

// A null or empty matching accepts everything. A key absent from the properties is a mismatch,
// whatever value was wanted.
bool Matches(CFDictionaryRef properties, CFDictionaryRef matching) {
  if (!matching) return true;
  if (!properties) return false;
  const CFIndex n = CFDictionaryGetCount(matching);
  std::vector<const void*> keys(static_cast<std::size_t>(n)), values(static_cast<std::size_t>(n));
  CFDictionaryGetKeysAndValues(matching, keys.data(), values.data());
  for (CFIndex i = 0; i < n; ++i) {
    const void* have = CFDictionaryGetValue(properties, keys[static_cast<std::size_t>(i)]);
    const void* want = values[static_cast<std::size_t>(i)];
    if (!have) return false;
    // Numbers are compared by value, so a wanted 32-bit 4660 equals the stored 64-bit 4660. Two
    // integers are compared as 64-bit integers to avoid rounding; doubles are used only when one
    // side is a float.
    if (CFGetTypeID(have) == CFNumberGetTypeID() && CFGetTypeID(want) == CFNumberGetTypeID()) {
      if (CFNumberIsFloatType(static_cast<CFNumberRef>(have)) || CFNumberIsFloatType(static_cast<CFNumberRef>(want))) {
        double a = 0, b = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(have), kCFNumberFloat64Type, &a);
        CFNumberGetValue(static_cast<CFNumberRef>(want), kCFNumberFloat64Type, &b);
        if (a != b) return false;
      } else {
        SInt64 a = 0, b = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(have), kCFNumberSInt64Type, &a);
        CFNumberGetValue(static_cast<CFNumberRef>(want), kCFNumberSInt64Type, &b);
        if (a != b) return false;
      }
    } else if (!CFEqual(have, want)) {
      return false;
    }
  }
  return true;
}

// The caller owns the returned dictionary and must release it.
CFDictionaryRef MakeProperties(std::uint16_t vendorID, std::uint16_t productID, std::uint32_t locationID,
                               std::uint32_t maxInputReportSize, std::uint32_t maxOutputReportSize) {
  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  SetNumber(d, kIOHIDVendorIDKey, vendorID);
  SetNumber(d, kIOHIDProductIDKey, productID);
  SetNumber(d, kIOHIDLocationIDKey, locationID);
  SetNumber(d, kIOHIDMaxInputReportSizeKey, maxInputReportSize);
  SetNumber(d, kIOHIDMaxOutputReportSizeKey, maxOutputReportSize);
  return d;
}

void SetNumber(CFMutableDictionaryRef properties, const char* key, SInt64 value) {
  cf::CFPtr<CFStringRef> k(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
  cf::CFPtr<CFNumberRef> v(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  // The dictionary retains the key and the value through its CFType callbacks, so the local
  // references can go.
  CFDictionarySetValue(properties, k.get(), v.get());
}

// Neither descriptor is read here, so a signalled wake stays signalled for later waits and other
// threads.
bool WaitReadable(int wake, int fd) {
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked first, so a stop wins over data that is also waiting. With fd -1 the second entry is
    // not polled and its revents stays 0.
    if (fds[0].revents) return false;
    // True also for a hang-up or an error on fd; the caller's read then reports it.
    if (fds[1].revents) return true;
  }
}

void Signal(int wake) {
  if (wake < 0) return;
  const std::uint64_t one = 1;
  // An eventfd takes writes of exactly 8 bytes, which are added to its counter.
  [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
}

void JoinOrDetach(std::thread& thread) {
  if (!thread.joinable()) return;
  // A thread that joined itself would wait for its own end.
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

void Log(const std::string& text) { std::fprintf(stderr, "hid: %s\n", text.c_str()); }

void LogOnce(const std::string& key, const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string>* logged = new std::set<std::string>();
  {
    std::lock_guard lock(mutex);
    // insert tells whether the key is new, so of several threads with the same key only one goes
    // on to print.
    if (!logged->insert(key).second) return;
  }
  Log(text);
}

// Unset or empty means "sim". In "sim,hidraw" the first name is characters 0 to 2, the next starts
// at 4 and ends at 10, and start becomes 11, past the length, which ends the loop.
std::vector<std::unique_ptr<Source>> MakeSources() {
  const char* env = std::getenv("MARIVANE_HID_BACKEND");
  std::string names = env && *env ? env : "sim";
  bool sim = false, hidraw = false;
  for (std::size_t start = 0; start <= names.size();) {
    std::size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(start, end - start);
    if (name == "sim") {
      sim = true;
    } else if (name == "hidraw") {
      hidraw = true;
    } else {
      LogOnce("backend:" + name, "unknown MARIVANE_HID_BACKEND \"" + name + "\" passed over (known: sim, hidraw)");
    }
    start = end + 1;
  }
  // When no known name was given, fall back to the simulated devices.
  if (!sim && !hidraw) sim = true;
  std::vector<std::unique_ptr<Source>> sources;
  if (sim) {
    sources.push_back(MakeLocalSimSource());
    sources.push_back(MakeBusSource());
  }
  if (hidraw) {
    // A null source means udev cannot be used; it is left out, so the list may end up empty.
    if (auto s = MakeHidrawSource()) sources.push_back(std::move(s));
  }
  return sources;
}

}  // namespace hid::detail
