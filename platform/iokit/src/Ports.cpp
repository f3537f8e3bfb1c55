// Message delivery: notification ports, receive ports and the table of
// port names that messages are addressed to.

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "Internal.h"
#include "cf/CFRuntime.h"

namespace iokit::detail {

namespace {
// Queues callbacks on delivery ports and routes raw messages to receivers by port name. SendToPort
// looks a name up in the receiver table and hands the message to its receiver, which either drops
// it or posts a closure to a DeliveryPort. The delivery port runs that closure on its dispatch
// queue if it has one, or else holds it until its run-loop source fires and drains the backlog.
// Both tables hold weak references, so the port objects decide lifetime, and teardown unregisters
// the name before it invalidates delivery. The atomic counter below tallies drops from several of
// these paths.
std::atomic<std::uint64_t> gDropped{0};

// Run-loop sources carry a token, not a pointer, so a source that outlives
// its port finds nothing instead of freed memory.
std::mutex& TokenMutex() {
  // Allocated once and not freed, so a port destroyed during program exit can still lock it.
  static std::mutex* m = new std::mutex();
  return *m;
}
std::unordered_map<std::uintptr_t, std::weak_ptr<DeliveryPort>>& Tokens() {
  static auto* tokens = new std::unordered_map<std::uintptr_t, std::weak_ptr<DeliveryPort>>();
  return *tokens;
}
// Guarded by TokenMutex. Counting up from 1 keeps a live token from being a null info pointer and
// gives later ports different tokens.
std::uintptr_t gNextToken = 1;

std::mutex& ReceiverMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::unordered_map<mach_port_t, std::weak_ptr<MessageReceiver>>& Receivers() {
  static auto* receivers = new std::unordered_map<mach_port_t, std::weak_ptr<MessageReceiver>>();
  return *receivers;
}
}  // namespace

void CountDroppedMessage() { gDropped.fetch_add(1); }

DeliveryPort::DeliveryPort() {
  std::lock_guard<std::mutex> lock(TokenMutex());
  // Only the number is taken here. The table entry waits for runLoopSource, because weak_from_this
  // is still empty inside a constructor.
  token_ = gNextToken++;
}

DeliveryPort::~DeliveryPort() {
  {
    std::lock_guard<std::mutex> lock(TokenMutex());
    // Erasing a token that was never entered, because no source was asked for, does nothing.
    Tokens().erase(token_);
  }
  if (source_) {
    CFRunLoopSourceInvalidate(source_);
    CFRelease(source_);
  }
  if (queue_) dispatch_release(queue_);
}

// Validity is tested here and again at delivery, so work accepted before an invalidation is still
// dropped after it.
void DeliveryPort::post(std::function<void()> work) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!valid_) {
    CountDroppedMessage();
    return;
  }
  if (queue_) {
    dispatch_queue_t queue = queue_;
    // The block holds the port weakly, so queued work does not keep a destroyed port alive.
    std::weak_ptr<DeliveryPort> weak = weak_from_this();
    lock.unlock();
    dispatch_async(queue, [weak, work = std::move(work)] {
      DeliveryPortPtr self = weak.lock();
      if (self && self->valid()) {
        work();
      } else {
        CountDroppedMessage();
      }
    });
    return;
  }
  // A port nobody serves keeps a bounded queue, as a message port does.
  if (pending_.size() >= kMaxPending) {
    CountDroppedMessage();
    return;
  }
  pending_.push_back(std::move(work));
  CFRunLoopSourceRef source = source_;
  // This extra reference keeps the source alive once the mutex is released, even if the port goes
  // away before the signal.
  if (source) CFRetain(source);
  lock.unlock();
  if (source) {
    CFRunLoopSourceSignal(source);
    CFRelease(source);
  }
}

void DeliveryPort::setQueue(dispatch_queue_t queue) {
  std::deque<std::function<void()>> flush;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Retaining the new queue before releasing the old one keeps the count above zero when the
    // same queue is set twice.
    if (queue) dispatch_retain(queue);
    if (queue_) dispatch_release(queue_);
    queue_ = queue;
    // With a null queue the backlog stays put and later posts join it, to be served by the
    // run-loop source.
    if (queue_) flush.swap(pending_);
  }
  // Runs after the lock is released because post takes the same mutex, which is not recursive.
  for (auto& work : flush) post(std::move(work));
}

// Creates the source on first use and returns it without a reference for the caller; the port owns
// it until its destructor.
CFRunLoopSourceRef DeliveryPort::runLoopSource() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!source_) {
    {
      std::lock_guard<std::mutex> tokenLock(TokenMutex());
      Tokens()[token_] = weak_from_this();
    }
    CFRunLoopSourceContext context{};
    // The zeroed context has no retain or release callbacks, so Core Foundation treats the token
    // as a plain value and does not follow it.
    context.info = reinterpret_cast<void*>(token_);
    context.perform = &DeliveryPort::Perform;
    source_ = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    // Work posted before the source existed signalled nothing, so the new source is signalled once
    // here or that backlog would wait for the next post.
    if (source_ && !pending_.empty()) {
      CFRunLoopSourceRef source = source_;
      lock.unlock();
      CFRunLoopSourceSignal(source);
      return source;
    }
  }
  return source_;
}

void DeliveryPort::invalidate() {
  // Declared outside the locked block so that the dropped closures, and whatever they captured,
  // are destroyed after the mutex is released.
  std::deque<std::function<void()>> dropped;
  CFRunLoopSourceRef source = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_ = false;
    dropped.swap(pending_);
    source = source_;
    if (source) CFRetain(source);
  }
  for (std::size_t i = 0; i < dropped.size(); ++i) CountDroppedMessage();
  if (source) {
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
  }
}

bool DeliveryPort::valid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

// Runs the backlog in posting order and looks at valid_ before each item, so a callback that
// invalidates the port stops the ones behind it.
void DeliveryPort::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!valid_ || pending_.empty()) return;
      work = std::move(pending_.front());
      pending_.pop_front();
    }
    // The mutex must be free here: work may post to this port again, and may take the registry
    // lock, under which other threads call post.
    work();
  }
}

void DeliveryPort::Perform(void* info) {
  // Declared outside the block because dropping the last reference runs the destructor, which
  // locks TokenMutex itself.
  DeliveryPortPtr port;
  {
    std::lock_guard<std::mutex> lock(TokenMutex());
    auto it = Tokens().find(reinterpret_cast<std::uintptr_t>(info));
    if (it != Tokens().end()) port = it->second.lock();
  }
  if (port) port->drain();
}

void RegisterReceiver(mach_port_t name, std::weak_ptr<MessageReceiver> receiver) {
  std::lock_guard<std::mutex> lock(ReceiverMutex());
  // A name registered twice keeps the later receiver. The table does not own it, so the caller
  // must hold the strong reference.
  Receivers()[name] = std::move(receiver);
}

std::size_t ReceiverCount() {
  std::lock_guard<std::mutex> lock(ReceiverMutex());
  // Entries count until they are unregistered, even if their receiver has already expired.
  return Receivers().size();
}

void UnregisterReceiver(mach_port_t name) {
  std::lock_guard<std::mutex> lock(ReceiverMutex());
  Receivers().erase(name);
}

// Returns false if no live receiver has the name. True means that the message was handed over, not
// that a callback ran; the receiver may still drop it.
bool SendToPort(mach_port_t port, const void* body, std::size_t size, bool fromUserClient, mach_msg_id_t id) {
  std::shared_ptr<MessageReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(ReceiverMutex());
    auto it = Receivers().find(port);
    if (it != Receivers().end()) receiver = it->second.lock();
  }
  if (!receiver) return false;
  // The vector starts zeroed, so a null body with a nonzero size yields a body of zero bytes.
  std::vector<std::uint8_t> message(sizeof(mach_msg_header_t) + size);
  mach_msg_header_t header{};
  header.msgh_size = static_cast<mach_msg_size_t>(message.size());
  header.msgh_remote_port = port;
  header.msgh_id = id;
  std::memcpy(message.data(), &header, sizeof header);
  if (size > 0 && body) std::memcpy(message.data() + sizeof header, body, size);
  receiver->receive(std::move(message), fromUserClient);
  return true;
}

bool UserClientMessageIsWellFormed(const std::uint8_t* message, std::size_t size) {
  // The minimum size comes first because it makes both the header copy and the length byte read
  // below stay inside the buffer.
  if (!message || size < kUserClientMessageHeaderSize + kUserClientPacketSize) return false;
  mach_msg_header_t header;
  // Copied out rather than cast, since a byte buffer need not be aligned for the header type.
  std::memcpy(&header, message, sizeof header);
  if (header.msgh_size != size) return false;
  return message[kUserClientMessageHeaderSize + kUserClientPacketLengthOffset] <= kUserClientPacketMaxData;
}

}  // namespace iokit::detail

std::uint64_t iokit::DroppedMessageCount() { return detail::gDropped.load(); }

using namespace iokit::detail;

// ---------------------------------------------------------------------------
// Notification ports.

namespace {
// Messages sent straight to a notification port's name have no callback to
// go to: they are dropped, as the platform drops messages it cannot demux.
class DroppingReceiver : public MessageReceiver {
 public:
  void receive(std::vector<std::uint8_t>, bool) override { CountDroppedMessage(); }
};
}  // namespace

struct IONotificationPort {
  DeliveryPortPtr delivery = std::make_shared<DeliveryPort>();
  mach_port_t name = NewPortName();
  // The receiver table holds a weak reference, so this member is what keeps the receiver
  // registered and alive.
  std::shared_ptr<MessageReceiver> receiver = std::make_shared<DroppingReceiver>();
};

namespace iokit::detail {
DeliveryPortPtr DeliveryOf(IONotificationPortRef port) { return port ? port->delivery : nullptr; }
}  // namespace iokit::detail

IONotificationPortRef IONotificationPortCreate(mach_port_t) {
  auto* port = new IONotificationPort();
  RegisterReceiver(port->name, port->receiver);
  return port;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (!notify) return;
  UnregisterReceiver(notify->name);
  // Others may still hold the delivery port, so it is made inert before the notification port is
  // deleted.
  notify->delivery->invalidate();
  delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  // The caller gets a borrowed source and must retain it to keep it beyond the port.
  return notify ? notify->delivery->runLoopSource() : nullptr;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify) { return notify ? notify->name : 0; }

void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch_queue_t queue) {
  if (notify) notify->delivery->setQueue(queue);
}

// ---------------------------------------------------------------------------
// Receive ports with a callout.

namespace {
CFTypeID MachPortTypeID() {
  static const CFTypeID id = cf::RegisterType("CFMachPort");
  return id;
}

// Split from __CFMachPort so that the receiver table and queued closures can hold it weakly while
// the outer object follows Core Foundation reference counting.
struct MachPortCore : MessageReceiver, std::enable_shared_from_this<MachPortCore> {
  std::mutex mutex;
  // A bare back pointer, read under the mutex and cleared by the owner's destructor.
  __CFMachPort* owner = nullptr;
  CFMachPortCallBack callout = nullptr;
  CFMachPortInvalidationCallBack invalidation = nullptr;
  CFMachPortContext context{};
  DeliveryPortPtr delivery = std::make_shared<DeliveryPort>();
  mach_port_t name = NewPortName();
  bool valid = true;

  void receive(std::vector<std::uint8_t> message, bool fromUserClient) override;
};
}  // namespace

struct __CFMachPort : cf::Object {
  __CFMachPort() : cf::Object(MachPortTypeID()) {}
  ~__CFMachPort() override;
  std::shared_ptr<MachPortCore> core = std::make_shared<MachPortCore>();
};

namespace {
void MachPortCore::receive(std::vector<std::uint8_t> message, bool fromUserClient) {
  if (fromUserClient && !UserClientMessageIsWellFormed(message.data(), message.size())) {
    CountDroppedMessage();
    return;
  }
  std::weak_ptr<MachPortCore> weak = weak_from_this();
  delivery->post([weak, message = std::move(message)]() mutable {
    std::shared_ptr<MachPortCore> core = weak.lock();
    if (!core) return;
    __CFMachPort* port = nullptr;
    CFMachPortCallBack callout = nullptr;
    void* info = nullptr;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      // The owner may be on its way to destruction on another thread. A retain that succeeds keeps
      // it alive through the callout; one that fails drops the message.
      if (!core->valid || !core->owner || !core->owner->tryRetain()) {
        CountDroppedMessage();
        return;
      }
      port = core->owner;
      callout = core->callout;
      info = core->context.info;
    }
    // Called without the mutex, so the callout may itself invalidate or query the port.
    if (callout) callout(port, message.data(), static_cast<CFIndex>(message.size()), info);
    port->release();
  });
}

void InvalidateCore(const std::shared_ptr<MachPortCore>& core, CFMachPortRef port) {
  CFMachPortInvalidationCallBack invalidation = nullptr;
  void* info = nullptr;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    // The flag flips once under the mutex, so a repeated or concurrent call returns here and the
    // invalidation callback runs at most once.
    if (!core->valid) return;
    core->valid = false;
    invalidation = core->invalidation;
    info = core->context.info;
  }
  UnregisterReceiver(core->name);
  core->delivery->invalidate();
  if (invalidation && port) invalidation(port, info);
}
}  // namespace

__CFMachPort::~__CFMachPort() {
  // The null port suppresses the invalidation callback, which would otherwise receive an object
  // already being destroyed.
  InvalidateCore(core, nullptr);
  std::lock_guard<std::mutex> lock(core->mutex);
  core->owner = nullptr;
  if (core->context.release && core->context.info) core->context.release(core->context.info);
}

CFTypeID CFMachPortGetTypeID() { return MachPortTypeID(); }

CFMachPortRef CFMachPortCreate(CFAllocatorRef, CFMachPortCallBack callout, CFMachPortContext* context,
                               Boolean* shouldFreeInfo) {
  if (shouldFreeInfo) *shouldFreeInfo = false;
  auto* port = new __CFMachPort();
  port->core->owner = port;
  port->core->callout = callout;
  if (context) {
    port->core->context = *context;
    if (context->retain && context->info) context->retain(context->info);
  }
  // Registered last, so a message cannot reach the core before its owner, callout and context are
  // set.
  RegisterReceiver(port->core->name, port->core);
  return port;
}

mach_port_t CFMachPortGetPort(CFMachPortRef port) {
  auto* p = cf::MutableCast<__CFMachPort>(port, MachPortTypeID());
  return p ? p->core->name : 0;
}

void CFMachPortGetContext(CFMachPortRef port, CFMachPortContext* context) {
  auto* p = cf::MutableCast<__CFMachPort>(port, MachPortTypeID());
  // Copies the struct without retaining info for the caller.
  if (p && context) *context = p->core->context;
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
  auto* p = cf::MutableCast<__CFMachPort>(port, MachPortTypeID());
  if (!p || !CFMachPortIsValid(port)) return nullptr;
  CFRunLoopSourceRef source = p->core->delivery->runLoopSource();
  // The delivery port keeps its own reference; this one belongs to the caller, as the Create in
  // the name promises. Repeated calls return the same source.
  if (source) CFRetain(source);
  return source;
}

void CFMachPortInvalidate(CFMachPortRef port) {
  auto* p = cf::MutableCast<__CFMachPort>(port, MachPortTypeID());
  if (p) InvalidateCore(p->core, port);
}

Boolean CFMachPortIsValid(CFMachPortRef port) {
  auto* p = cf::MutableCast<__CFMachPort>(port, MachPortTypeID());
  if (!p) return false;
  std::lock_guard<std::mutex> lock(p->core->mutex);
  return p->core->valid;
}

void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout) {
  auto* p = cf::MutableCast<__CFMachPort>(port, MachPortTypeID());
  if (!p) return;
  std::lock_guard<std::mutex> lock(p->core->mutex);
  p->core->invalidation = callout;
}

// Counts notification ports and receive ports together, since both register in the one table.
std::size_t iokit::PortCount() { return ReceiverCount(); }
