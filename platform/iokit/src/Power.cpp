// System power notifications: the root power domain, its clients and their
// replies.

#include <condition_variable>
#include <map>
#include <mutex>

#include "Internal.h"

namespace iokit::detail {

namespace {

// Sends power messages to registered clients and tallies their replies by notification ID.
// SendSystemPowerMessage opens a tally, counts the active clients it can reach and posts a
// callback to their delivery ports. Clients answer through IOAllowPowerChange or
// IOCancelPowerChange, and WaitForSystemPowerReplies sleeps until the tally is full or time runs
// out. Clients and tallies are guarded by the registry lock. The condition variable has its own
// mutex, which may be held while taking the registry lock but not the other way round.
class PowerClient : public HandleObject {
 public:
  PowerClient() : HandleObject(Kind::PowerNotifier) {}
  std::string objectClassName() const override { return "IOUserNotification"; }
  void lastReferenceDropped() override {
    active = false;
    if (rootName) ReleaseName(rootName);
    rootName = 0;
  }
  bool active = true;
  std::weak_ptr<DeliveryPort> port;
  IOServiceInterestCallback callback = nullptr;
  void* refCon = nullptr;
  mach_port_t rootName = 0;
};

// Carries no state; its kind is what lets Reply tell a power connection from other handles.
class PowerConnection : public HandleObject {
 public:
  PowerConnection() : HandleObject(Kind::PowerConnection) {}
  std::string objectClassName() const override { return "RootDomainUserClient"; }
};

struct PowerState {
  // Weak, so a client lives as long as its notifier name or a passing strong reference, and
  // expired ones are swept at the next send.
  std::vector<std::weak_ptr<PowerClient>> clients;
  std::map<std::intptr_t, PowerReplies> replies;
  std::intptr_t nextID = 1;
  // Wakes WaitForSystemPowerReplies after each reply.
  std::mutex replyMutex;
  std::condition_variable replied;
};
PowerState& State() {
  static auto* state = new PowerState();
  return *state;
}

}  // namespace

EntryPtr RootDomainEntry() {
  // The static initializer builds, attaches and registers the entry once, and later calls return
  // the same one.
  static EntryPtr* entry = [] {
    auto* e = new EntryPtr(Entry::Create("IOPMrootDomain", {"IOService", "IORegistryEntry"}));
    Attach(*e, nullptr);
    RegisterService(*e);
    return e;
  }();
  return *entry;
}

}  // namespace iokit::detail

namespace iokit {

std::intptr_t SendSystemPowerMessage(std::uint32_t messageType) {
  using namespace detail;
  // Done before locking: the first call runs a static initializer that takes the registry lock, so
  // entering it with that lock held could deadlock against another thread inside it.
  RootDomainEntry();
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  PowerState& state = State();
  std::intptr_t id = state.nextID++;
  PowerReplies& replies = state.replies[id];
  auto& list = state.clients;
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  for (const auto& weak : list) {
    auto client = weak.lock();
    if (!client || !client->active) continue;
    DeliveryPortPtr port = client->port.lock();
    if (!port) continue;
    // Counted under the registry lock, which Reply also needs, so a fast client cannot answer
    // before the total is complete.
    replies.clients++;
    std::weak_ptr<PowerClient> target = client;
    port->post([target, messageType, id] {
      IOServiceInterestCallback callback = nullptr;
      void* refCon = nullptr;
      mach_port_t root = 0;
      {
        std::lock_guard<std::recursive_mutex> innerLock(RegistryLock());
        // Looked up afresh at delivery, so a client that deregistered after the send is not
        // called.
        auto c = target.lock();
        if (!c || !c->active) return;
        callback = c->callback;
        refCon = c->refCon;
        root = c->rootName;
      }
      // The ID travels as the message argument, and the client passes it back in its reply. The
      // lock is already released, so the callback may reply directly.
      if (callback) callback(refCon, root, messageType, reinterpret_cast<void*>(id));
    });
  }
  return id;
}

PowerReplies SystemPowerReplies(std::intptr_t notificationID) {
  using namespace detail;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  auto it = State().replies.find(notificationID);
  return it == State().replies.end() ? PowerReplies{} : it->second;
}

bool WaitForSystemPowerReplies(std::intptr_t notificationID, std::chrono::milliseconds limit) {
  using namespace detail;
  auto answered = [notificationID] {
    const PowerReplies r = SystemPowerReplies(notificationID);
    // With 2 clients, one allow and one cancel give 1 + 1 >= 2, so a refusal completes the wait
    // just as consent does.
    return r.allowed + r.cancelled >= r.clients;
  };
  PowerState& state = State();
  std::unique_lock<std::mutex> lock(state.replyMutex);
  // The predicate is checked before sleeping, after wakeups and at the time limit, so the result
  // tells whether all replies came in.
  return state.replied.wait_for(lock, limit, answered);
}

int SystemPowerClientCount() {
  using namespace detail;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  int count = 0;
  for (const auto& weak : State().clients) {
    auto c = weak.lock();
    if (c && c->active) count++;
  }
  return count;
}

}  // namespace iokit

using namespace iokit;
using namespace iokit::detail;

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
  if (!thePortRef || !notifier || !callback) return 0;
  EntryPtr root = RootDomainEntry();
  IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  auto client = std::make_shared<PowerClient>();
  client->port = DeliveryOf(port);
  client->callback = callback;
  client->refCon = refcon;
  // This name is passed to the callbacks as the root domain and is released in
  // lastReferenceDropped.
  client->rootName = RetainName(std::dynamic_pointer_cast<HandleObject>(root));
  State().clients.push_back(client);
  *thePortRef = port;
  *notifier = RetainName(client);
  return RetainName(std::make_shared<PowerConnection>());
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier) {
  if (!notifier) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  auto client = LookupAs<PowerClient>(*notifier, HandleObject::Kind::PowerNotifier);
  if (!client) return kIOReturnBadArgument;
  // Cleared before the name is released, so callbacks already queued find the client inactive even
  // if something still holds it.
  client->active = false;
  ReleaseName(*notifier);
  *notifier = 0;
  return kIOReturnSuccess;
}

namespace {
IOReturn Reply(io_connect_t kernelPort, std::intptr_t notificationID, bool allow) {
  {
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    if (!LookupAs<PowerConnection>(kernelPort, HandleObject::Kind::PowerConnection)) return kIOReturnBadArgument;
    auto it = State().replies.find(notificationID);
    if (it == State().replies.end()) return kIOReturnBadArgument;
    (allow ? it->second.allowed : it->second.cancelled)++;
  }
  // Outside the registry lock: a waiter looks at the replies under its own.
  std::lock_guard<std::mutex> waiters(State().replyMutex);
  State().replied.notify_all();
  return kIOReturnSuccess;
}
}  // namespace

IOReturn IOAllowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID) {
  return Reply(kernelPort, notificationID, true);
}

IOReturn IOCancelPowerChange(io_connect_t kernelPort, std::intptr_t notificationID) {
  return Reply(kernelPort, notificationID, false);
}
