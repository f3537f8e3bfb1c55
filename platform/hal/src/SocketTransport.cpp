// The client side of the audio server's Unix socket: one connection, a
// reader thread for change notices and the server's hang-up (one thread
// for the transport's life, serving each connection in turn), and a
// watcher thread that reconnects when the server comes back.
//
// Callers read their own replies: one caller at a time reads the request
// socket, and hands any reply it finds for another caller to that caller
// (each call waits on a condition of its own), so a reply wakes its caller
// and nothing else. Change notices come on a socket of their own, which the
// server hands over with the hello's reply; the reader thread waits on it,
// and on the request socket for the hang-up alone. Each reply says how many
// notices the server had sent before it: a value a notice left answers a
// get only once the reader has taken in every notice sent before the
// replies callers already hold, as if both came on one stream.
//
// A server that hands over no notice socket sends notices among the
// replies: once the client listens to some property, the reader thread
// then owns the request socket for as long as the connection lasts,
// reads every reply and wakes the one caller that waits for it.
//
// Two things save round trips without changing what a call answers:
//  - Settability: a property the server called settable is taken as
//    settable for a short while; a set that follows such an answer carries
//    "only if settable", so the server answers the pair as it would have
//    (the question's error, or no set and kAudioHardwareIllegalOperationError).
//  - Small values: a notice carries the value of each small property it
//    names, and the reply to a set the value the set left; a get (or size
//    question) without a qualifier is answered from it until a later
//    change is known (another notice, a set of this client, the connection
//    going) or a short while has passed. Only the values of properties the
//    client listens to are kept: of any other, a later change would never
//    be known. A notice whose values the server
//    read before this client's set of the property finished is older than
//    that set and changes nothing. Likewise a notice (or a set's reply)
//    whose values the server read before it took in the start of
//    listening that the client hears the property by leaves no value: the
//    client may have stopped listening before that start, and a change
//    made meanwhile reached it with no notice. Starts of listening are
//    numbered as requests are, and a notice says which of this client's
//    sets and starts the server had taken in when it read its values.

#include "hal/SocketTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "hal/AudioServerPlugIn.h"
#include "hal/WireProtocol.h"
#include "ListenedAddresses.h"
#include "RemoteIOClient.h"

namespace hal {

using wire::MessageType;
using wire::Shape;
using wire::Value;

namespace {

constexpr std::uint64_t kRetryIntervalNanos = 1'000'000'000ull;
// A call (or the hello) the server leaves unanswered this long, on the
// process clock, ends the connection: the caller gets NotRunning and the
// watcher connects again. A healthy server answers in milliseconds, also
// loaded or under a sanitizer; this only frees callers of a server that
// hangs, or of something else that took its socket path.
constexpr std::uint64_t kCallTimeLimitNanos = 60'000'000'000ull;
// How long a settable answer and a value from a notice stand without a
// word from the server (on the process clock).
constexpr std::uint64_t kSettableAnswerNanos = 5'000'000'000ull;
constexpr std::uint64_t kNoticeValueNanos = 1'000'000'000ull;
// A get that finds notices on their way to the reader waits for it rather
// than ask the server, while the reader takes notices in: it gives up
// after this long without one taken in, and after the whole of the
// second limit. In real time: the reader hands notices on without
// waiting for listeners, so this only lets it be scheduled on a loaded
// machine, where a runnable thread may wait tens of milliseconds for a
// core; the limits stop a reader that is stuck from holding gets up.
constexpr std::chrono::microseconds kNoticeCatchUpStall{100'000};
constexpr std::chrono::microseconds kNoticeCatchUpLimit{500'000};
// The connection whose notices this thread reads, on the reader thread.
thread_local const void* tSocketTransportReaderOf = nullptr;
// Raw values and qualifiers a client may send (the rest of a body is small).
constexpr std::size_t kMaxRawValue = wire::kMaxBodySize - 4096;

constexpr AudioObjectPropertyAddress GlobalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// What the system object says about itself while no server answers.
const AudioObjectPropertySelector kSystemListSelectors[] = {
    kAudioObjectPropertyOwnedObjects, kAudioHardwarePropertyDevices, kAudioHardwarePropertyPlugInList};
const AudioObjectPropertySelector kSystemScalarSelectors[] = {
    kAudioObjectPropertyClass, kAudioObjectPropertyBaseClass, kAudioObjectPropertyOwner,
    kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyDefaultOutputDevice,
    kAudioHardwarePropertyDefaultSystemOutputDevice};

bool IsIn(AudioObjectPropertySelector s, const AudioObjectPropertySelector* list, std::size_t n) {
  return std::find(list, list + n, s) != list + n;
}
bool IsSystemList(AudioObjectPropertySelector s) { return IsIn(s, kSystemListSelectors, std::size(kSystemListSelectors)); }
bool IsSystemScalar(AudioObjectPropertySelector s) {
  return IsIn(s, kSystemScalarSelectors, std::size(kSystemScalarSelectors));
}

using wire::ReadAll;
using wire::SendAll;

// One read of the socket (waiting for bytes when `wait`), with the
// descriptors that came along appended to `fds`. Returns what recvmsg
// returned (EINTR retried); errno tells a failure.
ssize_t ReceiveSome(int fd, std::uint8_t* buffer, std::size_t size, bool wait, std::vector<int>* fds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  ssize_t n;
  msghdr message{};
  do {
    iovec iov{buffer, size};
    message = msghdr{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  if (n >= 0) wire::ReceivedDescriptors(message, fds);
  return n;
}

// Reads exactly `size` bytes (blocking), keeping the descriptors that
// come with them.
bool ReadAllWithDescriptors(int fd, void* data, std::size_t size, std::vector<int>* fds) {
  auto* p = static_cast<std::uint8_t*>(data);
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ReceiveSome(fd, p + got, size - got, true, fds);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool IsLocalStreamSocket(int fd) {
  int type = 0, domain = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  length = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

// Marshals a reference or raw bytes for the wire.
OSStatus MarshalOut(Shape shape, UInt32 size, const void* data, Value* out) {
  if (size == 0) {  // no qualifier, or no value
    out->kind = Value::Kind::None;
    return kAudioHardwareNoError;
  }
  if (shape == Shape::Reference) {
    if (size != sizeof(CFTypeRef) || !data) return kAudioHardwareBadPropertySizeError;
    CFTypeRef ref;
    std::memcpy(&ref, data, sizeof ref);
    if (!ref) return kAudioHardwareIllegalOperationError;
    return wire::SerialiseReference(ref, out) ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
  }
  if (size > kMaxRawValue) return kAudioHardwareBadPropertySizeError;
  out->kind = Value::Kind::Raw;
  auto p = static_cast<const std::uint8_t*>(data);
  out->bytes.assign(p, p + size);
  return kAudioHardwareNoError;
}

// Writes a value from the wire into the caller's buffer: a new reference
// the caller owns, or the bytes that fit. A value of the other form than
// the property's `shape` is the server's error: the caller never takes
// plain bytes for a reference, nor finds a reference among plain bytes.
OSStatus MarshalIn(Shape shape, const Value& value, UInt32 capacity, void* out, UInt32* outSize) {
  const bool isReference = value.kind == Value::Kind::PropertyList || value.kind == Value::Kind::NullReference;
  if (value.kind != Value::Kind::None && isReference != (shape == Shape::Reference))
    return kAudioHardwareUnspecifiedError;
  switch (value.kind) {
    case Value::Kind::PropertyList:
    case Value::Kind::NullReference: {
      if (capacity < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
      CFTypeRef ref = nullptr;
      if (!wire::MaterialiseReference(value, &ref)) return kAudioHardwareUnspecifiedError;
      std::memcpy(out, &ref, sizeof ref);
      *outSize = sizeof ref;
      return kAudioHardwareNoError;
    }
    case Value::Kind::Raw: {
      auto n = static_cast<UInt32>(std::min<std::size_t>(value.bytes.size(), capacity));
      if (n) std::memcpy(out, value.bytes.data(), n);
      *outSize = n;
      return kAudioHardwareNoError;
    }
    case Value::Kind::None:
      *outSize = 0;
      return kAudioHardwareNoError;
  }
  return kAudioHardwareUnspecifiedError;
}

// The custom-property list as its readers take it: the value of every
// property it names is a property list. The value crosses in the form the
// hello gave its selector, so a record of a property the hello did not
// name as carrying a property list would have plain bytes read as a
// reference: such a record is left out, the records after it move up.
// Answers the size of the records kept.
UInt32 KeepCustomPropertiesCarriedAsReferences(void* records, UInt32 size, const wire::CustomShapes& shapes) {
  auto* p = static_cast<std::uint8_t*>(records);
  UInt32 kept = 0;
  for (UInt32 at = 0; at + sizeof(AudioServerPlugInCustomPropertyInfo) <= size;
       at += sizeof(AudioServerPlugInCustomPropertyInfo)) {
    AudioServerPlugInCustomPropertyInfo info;
    std::memcpy(&info, p + at, sizeof info);
    const auto it = shapes.find(info.mSelector);
    if (it == shapes.end() || !it->second.dataIsReference) continue;
    std::memmove(p + kept, &info, sizeof info);
    kept += sizeof info;
  }
  return kept;
}

// For measuring: with MARIVANE_CALL_LOG naming a file, every call to the
// server appends a line there once answered, "pid tid thread type
// selector status start microseconds" (thread: main or other; selector:
// the property's four characters, or - for a call about no property;
// start: the host time it began, in microseconds). Read once; unset, a
// call pays one test of a number.
int CallLog() {
  static const int fd = [] {
    const char* path = std::getenv("MARIVANE_CALL_LOG");
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

void LogCall(int fd, MessageType type, const wire::Writer& body, OSStatus status, std::uint64_t start,
             std::uint64_t end) {
  char selector[5] = "-";
  if (type >= MessageType::HasProperty && type <= MessageType::SetData && body.body().size() >= 8) {
    std::uint32_t code = 0;
    std::memcpy(&code, body.body().data() + 4, sizeof code);
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
      selector[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    selector[4] = 0;
  }
  const long tid = ::gettid();
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%d %ld %s %u %s %d %llu %llu\n", static_cast<int>(::getpid()), tid,
                              tid == ::getpid() ? "main" : "other", static_cast<unsigned>(type), selector,
                              static_cast<int>(status), static_cast<unsigned long long>(start / 1000),
                              static_cast<unsigned long long>((end - start) / 1000));
  if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

}  // namespace

class SocketTransport::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(std::string path) : path_(std::move(path)) {}
  // A property of an object, as the caches know it.
  using Key = std::tuple<AudioObjectID, UInt32, UInt32, UInt32>;
  static Key KeyOf(AudioObjectID objectID, const AudioObjectPropertyAddress& a) {
    return {objectID, a.mSelector, a.mScope, a.mElement};
  }
  ~Impl();
  // Round trips sent (read by SocketTransport::roundTrips).
  std::atomic<std::uint64_t> roundTrips_{0};
  // Set by SocketTransport::setNoticeWaitHook (tests only).
  std::mutex noticeWaitHookMutex_;
  std::function<void()> noticeWaitHook_;
  std::chrono::milliseconds noticeWaitPatience_{0};

  void start();
  void stop();

  // One request and its reply body (after the status). A missing reply
  // (no connection, or the connection went) answers NotRunning.
  // A set: the property, and the sequence number call() gave it.
  struct SetTicket {
    Key key;
    std::uint32_t sequence = 0;
  };
  OSStatus call(MessageType type, const wire::Writer& body, std::vector<std::uint8_t>* reply,
                std::vector<int>* fds = nullptr, SetTicket* set = nullptr);
  // call() but for its timing (MARIVANE_CALL_LOG).
  OSStatus roundTrip(MessageType type, const wire::Writer& body, std::vector<std::uint8_t>* reply,
                     std::vector<int>* fds, SetTicket* set);
  // A call whose reply body `read` takes apart; a body it cannot read is
  // the server's error.
  template <typename Read>
  OSStatus callAndRead(MessageType type, const wire::Writer& body, Read read) {
    std::vector<std::uint8_t> reply;
    OSStatus status = call(type, body, &reply);
    if (status != kAudioHardwareNoError) return status;
    wire::Reader r(reply.data(), reply.size());
    return read(r) ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
  }
  void send(MessageType type, const wire::Writer& body);  // no reply expected

  bool connected() {
    std::lock_guard lock(mutex_);
    return socket_ != nullptr;
  }
  // The live connection's number (0: none).
  std::uint64_t liveEpoch() {
    std::lock_guard lock(mutex_);
    return socket_ ? socket_->epoch : 0;
  }
  std::shared_ptr<const wire::CustomShapes> shapes() {
    std::lock_guard lock(mutex_);
    return shapes_;
  }

  const std::string path_;
  std::atomic<std::uint64_t> connectionCount{0};
  // Hellos the server refused as busy, and their count when a connection
  // was last made.
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<std::uint64_t> refusalsWhenConnected_{0};

  std::mutex sinkMutex;
  ChangeSink sink;
  std::mutex listenMutex;
  std::map<std::tuple<AudioObjectID, UInt32, UInt32, UInt32>, int> listening;
  // Sends a start of listening to the property (the listener lock held),
  // numbered among this client's requests, though the server answers
  // nothing to it; without a connection the next one sends it.
  void sendStartListening(const Key& key, bool again);

 private:
  struct Pending {
    std::condition_variable wake;  // the reply came, or this caller may read the socket now
    bool done = false;
    OSStatus status = kAudioHardwareNotRunningError;
    std::vector<std::uint8_t> body;
    bool wantsFds = false;  // a successful reply carries two descriptors
    std::vector<int> fds;
    std::uint64_t deadline = 0;  // host time after which the call is given up
  };
  // One connection. The descriptor is closed when the last thread using
  // it lets go, never under a thread that still polls or writes it.
  struct Socket {
    int fd = -1;
    std::uint64_t epoch = 0;
    wire::FrameReader frames;  // touched only by the thread that reads
    // Descriptors received and not yet taken by their reply, oldest first
    // (touched only by the thread that reads).
    std::vector<int> fds;
    // The notices' own socket (-1: notices come among the replies), read
    // by the reader thread alone.
    int noticeFd = -1;
    wire::FrameReader noticeFrames;
    // Notices taken in from the notice socket, and the most any reply read
    // so far said the server had sent before it (both wrap around).
    std::atomic<std::uint32_t> noticesRead{0};
    std::atomic<std::uint32_t> noticesBefore{0};
    // The reader holds bytes from the notice socket it has not taken in
    // yet; and the wake-up of gets that wait for it.
    std::atomic<bool> takingNotices{false};
    std::mutex noticeProgressMutex;
    std::condition_variable noticeProgress;
    void noticesMoved() {
      { std::lock_guard lock(noticeProgressMutex); }
      noticeProgress.notify_all();
    }
    // Bytes on the notice socket the reader has not read yet.
    int noticeBytesWaiting() const {
      int bytes = 0;
      return noticeFd >= 0 && ::ioctl(noticeFd, FIONREAD, &bytes) == 0 ? bytes : 0;
    }
    // Whether every notice sent before the replies read so far is taken in.
    bool noticesCaughtUp() const {
      return static_cast<std::int32_t>(noticesRead.load(std::memory_order_acquire) -
                                       noticesBefore.load(std::memory_order_acquire)) >= 0;
    }
    ~Socket() {
      if (fd >= 0) ::close(fd);
      if (noticeFd >= 0) ::close(noticeFd);
      for (int d : fds) ::close(d);
    }
  };

  bool tryConnect();
  // The reader thread: each connection's readerLoop in turn, until stop.
  void readerMain();
  void readerLoop(const std::shared_ptr<Socket>& socket);
  // Reads from the socket and handles what came: at least some bytes
  // (waiting for them) or what the socket holds now. The caller is the
  // reading thread. False when the connection ended or sent nonsense.
  bool pump(Socket& socket, bool wait);
  // Reads the notice socket (the reader thread, after poll): false when
  // it ended or carried anything but notices.
  bool pumpNotices(Socket& socket);
  // Takes in one notice's body and hands it to the client library; false
  // for a body that is no notice. `apart`: the connection whose notice
  // socket it came on, whose count of notices taken in grows before the
  // listeners hear of it.
  bool takeNotice(wire::Reader& r, Socket* apart = nullptr);
  // Whether the reader takes in, soon, every notice sent before the
  // replies read so far (waits while it does; false at once on the
  // reader thread and when no notice is on its way to it).
  bool catchUpWithNotices(Socket& socket);
  void disconnect(std::uint64_t epoch);
  void watcherLoop();
  void wakeWatcher();
  void armRetry();
  void notifySystemLists();
  // One message: header and body, in one write when the body is small.
  bool sendMessage(Socket& socket, MessageType type, std::uint32_t sequence, const wire::Writer& body);
  bool sendBytes(Socket& socket, const std::uint8_t* data, std::size_t size);
  // The time limit of calls and of the hello: one clock event at a time,
  // at the earliest deadline of what waits.
  void armDeadlineLocked(std::uint64_t deadline);
  void deadlineReached();

  std::mutex mutex_;  // connection state
  std::condition_variable readerWake_;  // the reader thread: a caller let go of the socket
  std::shared_ptr<Socket> socket_;   // the live connection, or null
  std::shared_ptr<Socket> connecting_;  // a connection saying hello
  bool stopping_ = false;
  // One thread at a time reads the socket: a caller waiting for its reply
  // (or the reader thread once the server hangs up) while the client has
  // listened to nothing on this connection, and the reader thread for
  // good once it has.
  bool reading_ = false;
  bool wantNotices_ = false;   // the client listens to some property
  // What the reader thread waits for; the client's first listener kicks it
  // out of its poll for the hang-up, to take the socket over.
  enum class ReaderMode { None, HangUp, Notices };
  ReaderMode readerMode_ = ReaderMode::None;
  int kickFd_ = -1;
  void updateReaderLocked() {
    if (readerMode_ == ReaderMode::HangUp && wantNotices_ && socket_ && socket_->noticeFd < 0) {
      readerMode_ = ReaderMode::None;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(kickFd_, &one, sizeof one);
    }
  }
  // The socket is free again: the reader thread may read it, and when the
  // callers read for themselves, the oldest waiting call takes it over.
  void letGoLocked() {
    readerWake_.notify_one();
    if (!pending_.empty()) pending_.begin()->second->wake.notify_one();
  }

 public:
  // Whether the client listens to any property (the listener lock held).
  void setWantNotices(bool want) {
    std::lock_guard lock(mutex_);
    if (wantNotices_ == want) return;
    wantNotices_ = want;
    updateReaderLocked();
  }

  // What the transport knows without asking (see the top of this file).
  // A settable answer that stands; marks it as given from here when so.
  bool knownSettable(const Key& key);
  void rememberSettable(const Key& key, bool settable);
  // Whether a set of the property carries "only if settable" (the last
  // settable answer came from here), and the end of such a set.
  bool takeSettableAnswer(const Key& key);
  void settableSetDone(const Key& key, OSStatus status);
  // A value a notice brought that still stands.
  bool knownValue(const Key& key, wire::NoticeValue* out);
  // A set of the property is about to go with this sequence number:
  // values from before it no longer stand.
  void setGoing(const Key& key, std::uint32_t sequence);
  // The value the set's reply carried, unless a later set of it went.
  void setAnswered(const Key& key, std::uint32_t sequence, wire::NoticeValue value);
  void forgetKnown();
  // This client listens to the property from the start numbered
  // `sequence` on (0: a start not sent, which the connection sends again);
  // `again`: the start a new connection sends for a property listened to.
  void listenStarts(const Key& key, std::uint32_t sequence, bool again);
  // This client no longer listens to the property: its value goes, and no
  // notice read from here on brings one back.
  void listenEnds(const Key& key);

 private:
  // Takes in the values a notice brought (lastSet: the client's last set
  // the server had finished when it read them).
  void rememberNotice(AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>& addresses,
                      std::uint32_t lastSet, std::vector<wire::NoticeValue>& values);
  struct KnownValue {
    wire::NoticeValue value;
    std::uint64_t at = 0;
  };
  struct KnownSettable {
    std::uint64_t at = 0;
    bool answeredHere = false;
  };
  // Whether this client heard every change of the property from the
  // moment the server read a value with `lastRequest` as the last of this
  // client's numbered requests it had taken in: it listens to the property,
  // or to a wildcard that covers it, by a start the server had taken in
  // by then (knownMutex_ held). Without `lastRequest`: by any start.
  bool hearsChangesSinceLocked(const Key& key, std::optional<std::uint32_t> lastRequest) const;
  bool hearsChangesLocked(const Key& key) const { return hearsChangesSinceLocked(key, std::nullopt); }
  std::mutex knownMutex_;  // taken after mutex_ when both are
  // The properties this client listens to (a copy of `listening`'s keys,
  // which the reader thread reads without the listener lock), each with
  // the number of the start it listens by.
  std::map<Key, std::uint32_t> heard_;
  std::map<Key, KnownValue> values_;
  std::map<Key, std::uint32_t> setsGoing_;  // the last set of each property sent
  std::map<Key, KnownSettable> settable_;

 private:
  std::uint64_t epoch_ = 0;
  std::uint32_t nextSequence_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  std::shared_ptr<const wire::CustomShapes> shapes_ = std::make_shared<wire::CustomShapes>();
  std::thread reader_;  // started with the first connection
  bool readerBusy_ = false;  // the reader thread still serves a connection
  std::condition_variable readerIdle_;  // it let one go
  bool retryArmed_ = false;
  std::uint64_t connectingDeadline_ = 0;  // of the hello in progress
  std::uint64_t deadlineArmedFor_ = 0;    // 0: no clock event armed

  std::mutex writeMutex_;  // one frame at a time on the socket
  std::thread watcher_;
  int wakeFd_ = -1;
  int inotifyFd_ = -1;
};

SocketTransport::Impl::~Impl() = default;

void SocketTransport::Impl::start() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  kickFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ >= 0) {
    std::string dir = wire::SocketDirectory(path_);
    if (::inotify_add_watch(inotifyFd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
      ::close(inotifyFd_);
      inotifyFd_ = -1;
    }
  }
  tryConnect();
  watcher_ = std::thread([self = shared_from_this()] { self->watcherLoop(); });
}

void SocketTransport::Impl::stop() {
  std::thread reader;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (socket_) ::shutdown(socket_->fd, SHUT_RDWR);
    if (connecting_) ::shutdown(connecting_->fd, SHUT_RDWR);  // a hello never answered
    socket_.reset();
    for (auto& [seq, p] : pending_) {
      p->done = true;
      p->wake.notify_one();
    }
    pending_.clear();
    readerWake_.notify_all();
    readerIdle_.notify_all();  // a connection waiting for the reader thread gives up
  }
  wakeWatcher();
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard lock(mutex_);
    reader = std::move(reader_);
  }
  if (reader.joinable()) {
    if (reader.get_id() != std::this_thread::get_id()) {
      reader.join();
    } else {
      reader.detach();
    }
  }
  std::lock_guard lock(mutex_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (kickFd_ >= 0) ::close(kickFd_);
  wakeFd_ = inotifyFd_ = kickFd_ = -1;
}

bool SocketTransport::Impl::tryConnect() {
  {
    std::lock_guard lock(mutex_);
    if (socket_ || stopping_) return socket_ != nullptr;
  }
  sockaddr_un addr{};
  if (path_.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  auto socket = std::make_shared<Socket>();
  socket->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int fd = socket->fd;
  if (fd < 0) return false;
  // Non-blocking connect: a server that cannot take the connection now is
  // tried again later, never waited for.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Only a server of this user is believed: another user could have put a
  // socket of its own where this one is looked for.
  ucred cred{};
  socklen_t credLength = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0 || credLength != sizeof cred ||
      cred.uid != ::getuid())
    return false;

  // Hello (blocking): the bundle ID this process presents; the server
  // answers with the custom properties that carry property lists. A stop
  // meanwhile shuts the socket, which ends the wait.
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    connecting_ = socket;
    connectingDeadline_ = dispatch::HostTimeNanos() + kCallTimeLimitNanos;
    armDeadlineLocked(connectingDeadline_);
  }
  struct Done {
    Impl* impl;
    ~Done() {
      std::lock_guard lock(impl->mutex_);
      impl->connecting_.reset();
    }
  } done{this};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  wire::Writer hello;
  hello.u32(wire::kProtocolVersion).string(ClientBundleIdentifier()).u8(wire::kHelloNoticesApart);
  wire::Header header;
  std::uint8_t head[wire::kHeaderSize];
  std::vector<std::uint8_t> body;
  // The reply may carry the notice socket (any other descriptor is closed
  // with the Socket).
  std::vector<int> received;
  // A server that cannot serve this client answers before it reads the
  // hello and closes: its answer is read even when the hello did not go.
  const bool sent = SendAll(fd, hello.frame(MessageType::Hello, 0));
  bool ok = ReadAllWithDescriptors(fd, head, sizeof head, &received) && wire::DecodeHeader(head, &header) &&
            header.type == MessageType::Reply;
  if (ok) {
    body.resize(header.bodySize);
    ok = ReadAllWithDescriptors(fd, body.data(), body.size(), &received);
  }
  if (ok && body.size() >= 4) {
    std::uint32_t status = 0;
    std::memcpy(&status, body.data(), sizeof status);
    if (status == wire::kHelloRefusedBusy) {
      // Said once until a connection is made again.
      if (refusals_.fetch_add(1) == refusalsWhenConnected_.load())
        std::fprintf(stderr, "hal: the audio server refused the connection: it serves as many clients as it can "
                             "now; trying again later\n");
      return false;
    }
  }
  ok = ok && sent;
  socket->fds = std::move(received);
  auto shapes = std::make_shared<wire::CustomShapes>();
  if (ok) {
    wire::Reader r(body.data(), body.size());
    std::uint32_t status = 1, clientID = 0, count = 0;
    std::uint8_t testMode = 0;
    ok = r.u32(&status) && status == 0 && r.u32(&clientID) && r.u8(&testMode) && r.u32(&count) &&
         count <= wire::kMaxCustomEntries;
    for (std::uint32_t i = 0; ok && i < count; ++i) {
      std::uint32_t selector;
      std::uint8_t dataRef, qualifierRef;
      ok = r.u32(&selector) && r.u8(&dataRef) && r.u8(&qualifierRef);
      if (ok) (*shapes)[selector] = {dataRef != 0, qualifierRef != 0};
    }
    // Notices on a socket of their own: the reply says so and carries
    // that one descriptor, a stream socket of this machine. A server that
    // says nothing of it sends its notices among the replies.
    if (ok && !r.atEnd()) {
      std::uint8_t apart = 0;
      ok = r.u8(&apart) && apart == 1 && r.atEnd() && socket->fds.size() == 1 &&
           IsLocalStreamSocket(socket->fds.front());
      if (ok) {
        socket->noticeFd = socket->fds.front();
        socket->fds.clear();
      }
    } else if (ok) {
      ok = socket->fds.empty();
    }
  }
  if (!ok) return false;
  // From here on the socket is read by whoever waits: a caller in a
  // blocking read, the reader thread after poll without waiting.

  {
    // The reader thread has let the last connection go.
    std::unique_lock lock(mutex_);
    readerIdle_.wait(lock, [&] { return stopping_ || !readerBusy_; });
    if (stopping_) return false;
  }
  {
    // The server forgets everything with the connection: listen again.
    // Under the listener lock, so that a registration made meanwhile is
    // sent exactly once.
    std::lock_guard listenLock(listenMutex);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      // The socket and the count of connections change in one step: a
      // reader that sees the connection also sees it counted.
      socket->epoch = ++epoch_;
      socket_ = socket;
      shapes_ = std::move(shapes);
      ++connectionCount;
      refusalsWhenConnected_ = refusals_.load();
    }
    forgetKnown();
    for (const auto& entry : listening) sendStartListening(entry.first, true);
  }
  {
    std::lock_guard lock(mutex_);
    if (!reader_.joinable() && !stopping_) {
      readerBusy_ = true;  // until it has looked at the connection
      reader_ = std::thread([self = shared_from_this()] { self->readerMain(); });
    }
    readerWake_.notify_all();
  }
  notifySystemLists();
  return true;
}

bool SocketTransport::Impl::pump(Socket& socket, bool wait) {
  std::uint8_t buffer[64 * 1024];
  // Descriptors arrive with the first bytes of the reply that owns them.
  const ssize_t n = ReceiveSome(socket.fd, buffer, sizeof buffer, wait, &socket.fds);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0 || !socket.frames.append(buffer, static_cast<std::size_t>(n))) return false;
  wire::Header header;
  std::vector<std::uint8_t> body;
  while (socket.frames.next(&header, &body)) {
    wire::Reader r(body.data(), body.size());
    if (header.type == MessageType::Reply) {
      std::uint32_t status;
      if (!r.u32(&status)) return false;
      if (socket.noticeFd >= 0) {
        // The notices sent before this reply: a get answers from a
        // notice's value only once they are all taken in. Before the
        // caller hears of its reply.
        std::uint32_t before;
        if (!r.u32(&before)) return false;
        std::uint32_t known = socket.noticesBefore.load(std::memory_order_relaxed);
        while (static_cast<std::int32_t>(before - known) > 0 &&
               !socket.noticesBefore.compare_exchange_weak(known, before, std::memory_order_acq_rel)) {
        }
        body.erase(body.begin() + 4, body.begin() + 8);  // the status stays in front of the rest
      }
      std::shared_ptr<Pending> answered;
      {
        std::lock_guard lock(mutex_);
        if (auto it = pending_.find(header.sequence); it != pending_.end()) {
          answered = std::move(it->second);
          pending_.erase(it);
          answered->done = true;
          answered->status = static_cast<OSStatus>(status);
          if (answered->wantsFds && status == 0) {
            const std::size_t take = std::min<std::size_t>(2, socket.fds.size());
            answered->fds.assign(socket.fds.begin(), socket.fds.begin() + static_cast<std::ptrdiff_t>(take));
            socket.fds.erase(socket.fds.begin(), socket.fds.begin() + static_cast<std::ptrdiff_t>(take));
          }
          answered->body = std::move(body);  // the status stays in front
          body.clear();
        }
      }
      // The one caller this reply is for, and nobody else.
      if (answered) answered->wake.notify_one();
    } else if (header.type == MessageType::Notice) {
      if (!takeNotice(r)) return false;
    } else {
      return false;
    }
  }
  return !socket.frames.failed();
}

bool SocketTransport::Impl::takeNotice(wire::Reader& r, Socket* apart) {
  std::uint32_t object, count;
  if (!r.u32(&object) || !r.u32(&count) || count > wire::kMaxNoticeAddresses) return false;
  std::vector<AudioObjectPropertyAddress> addresses(count);
  for (auto& a : addresses)
    if (!r.address(&a)) return false;
  // The values, when the server sent them.
  std::uint32_t lastSet = 0;
  std::vector<wire::NoticeValue> values;
  if (!r.atEnd()) {
    if (!r.u32(&lastSet)) return false;
    values.resize(count);
    for (auto& v : values) {
      std::uint8_t present = 0;
      if (!r.u8(&present) || present > 1) return false;
      if (present && !(r.u32(&v.size) && r.value(&v.value))) return false;
      v.present = present != 0;
    }
  }
  rememberNotice(object, addresses, lastSet, values);
  // Taken in: a get made once a listener ran may answer from its values.
  if (apart) {
    apart->noticesRead.fetch_add(1, std::memory_order_acq_rel);
    apart->noticesMoved();
  }
  if (count == 0) return true;
  ChangeSink sinkCopy;
  {
    std::lock_guard lock(sinkMutex);
    sinkCopy = sink;
  }
  if (sinkCopy) sinkCopy(object, count, addresses.data());
  return true;
}

bool SocketTransport::Impl::pumpNotices(Socket& socket) {
  std::uint8_t buffer[64 * 1024];
  // From before the bytes leave the socket until they are taken in, a get
  // sees them on their way.
  socket.takingNotices.store(true, std::memory_order_release);
  struct Taken {
    Socket& socket;
    ~Taken() {
      socket.takingNotices.store(false, std::memory_order_release);
      socket.noticesMoved();
    }
  } taken{socket};
  // No notice carries descriptors.
  std::vector<int> stray;
  const ssize_t n = ReceiveSome(socket.noticeFd, buffer, sizeof buffer, false, &stray);
  for (int d : stray) ::close(d);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0 || !socket.noticeFrames.append(buffer, static_cast<std::size_t>(n))) return false;
  wire::Header header;
  std::vector<std::uint8_t> body;
  while (socket.noticeFrames.next(&header, &body)) {
    if (header.type != MessageType::Notice) return false;
    wire::Reader r(body.data(), body.size());
    if (!takeNotice(r, &socket)) return false;
  }
  return !socket.noticeFrames.failed();
}

void SocketTransport::Impl::readerMain() {
  std::uint64_t served = 0;  // the epoch of the last connection served
  for (;;) {
    std::shared_ptr<Socket> socket;
    {
      std::unique_lock lock(mutex_);
      readerBusy_ = false;
      readerIdle_.notify_all();
      readerWake_.wait(lock, [&] { return stopping_ || (socket_ && socket_->epoch != served); });
      if (stopping_) return;
      socket = socket_;
      served = socket->epoch;
      readerBusy_ = true;
    }
    readerLoop(socket);
  }
}

void SocketTransport::Impl::readerLoop(const std::shared_ptr<Socket>& socket) {
  tSocketTransportReaderOf = socket.get();
  for (;;) {
    short events;
    {
      std::unique_lock lock(mutex_);
      if (socket_ != socket) return;  // this connection is over
      if (wantNotices_ && socket->noticeFd < 0) {
        // The client listens: from now on this thread alone reads the
        // socket, for as long as the connection lasts (after a caller
        // that reads for itself is done).
        readerWake_.wait(lock, [&] { return socket_ != socket || !reading_; });
        if (socket_ != socket) return;
        reading_ = true;
        readerMode_ = ReaderMode::Notices;
        break;
      }
      readerMode_ = ReaderMode::HangUp;
      events = POLLRDHUP;
    }
    pollfd fds[3] = {{socket->fd, events, 0}, {kickFd_, POLLIN, 0}, {socket->noticeFd, POLLIN, 0}};
    const int n = ::poll(fds, socket->noticeFd >= 0 ? 3 : 2, -1);
    if (n < 0 && errno != EINTR) {
      disconnect(socket->epoch);
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(kickFd_, &count, sizeof count);
    }
    // Notices; the notice socket's end, or anything on it but notices,
    // ends the connection as the server's hang-up does.
    const bool noticesEnded = n > 0 && fds[2].revents != 0 && !pumpNotices(*socket);
    {
      std::unique_lock lock(mutex_);
      readerMode_ = ReaderMode::None;
      if (socket_ != socket) return;
      if (!noticesEnded && (n <= 0 || fds[0].revents == 0)) continue;  // kicked, or notices read
      if (noticesEnded && reading_) {
        pollfd end{socket->fd, POLLRDHUP, 0};
        if (::poll(&end, 1, 0) <= 0 || !(end.revents & (POLLRDHUP | POLLHUP))) {
          // A caller reads from a server that still holds the request
          // socket open: ending the connection frees it.
          lock.unlock();
          disconnect(socket->epoch);
          return;
        }
        // The server hung up both sockets: the caller reads the replies
        // sent before, and the end, itself.
        readerWake_.wait(lock, [&] { return socket_ != socket || !reading_; });
        if (socket_ != socket) return;
      }
      if (reading_) {
        // A caller reads and finds the hang-up itself.
        readerWake_.wait(lock, [&] { return socket_ != socket || !reading_; });
        continue;
      }
      reading_ = true;
    }
    // The server hung up: what it sent before goes to its callers.
    bool alive = pump(*socket, false);
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      letGoLocked();
    }
    if (!alive || noticesEnded) {
      disconnect(socket->epoch);
      return;
    }
  }
  // The socket is this thread's: each reply goes to its caller, each
  // notice to the client library, until the connection ends.
  while (pump(*socket, true)) {
  }
  disconnect(socket->epoch);
  std::lock_guard lock(mutex_);
  reading_ = false;  // for the next connection
}

void SocketTransport::Impl::disconnect(std::uint64_t epoch) {
  {
    std::lock_guard lock(mutex_);
    if (!socket_ || socket_->epoch != epoch) return;
    ::shutdown(socket_->fd, SHUT_RDWR);
    socket_.reset();
    for (auto& [seq, p] : pending_) {
      p->done = true;  // status stays NotRunning
      p->wake.notify_one();
    }
    pending_.clear();
    shapes_ = std::make_shared<wire::CustomShapes>();
    readerWake_.notify_all();
  }
  forgetKnown();
  notifySystemLists();
  wakeWatcher();
}

void SocketTransport::Impl::notifySystemLists() {
  ChangeSink sinkCopy;
  {
    std::lock_guard lock(sinkMutex);
    sinkCopy = sink;
  }
  if (!sinkCopy) return;
  const AudioObjectPropertyAddress addresses[] = {
      GlobalAddress(kAudioObjectPropertyOwnedObjects), GlobalAddress(kAudioHardwarePropertyDevices),
      GlobalAddress(kAudioHardwarePropertyPlugInList), GlobalAddress(kAudioHardwarePropertyDefaultInputDevice),
      GlobalAddress(kAudioHardwarePropertyDefaultOutputDevice),
      GlobalAddress(kAudioHardwarePropertyDefaultSystemOutputDevice)};
  sinkCopy(kAudioObjectSystemObject, static_cast<UInt32>(std::size(addresses)), addresses);
}

void SocketTransport::Impl::wakeWatcher() {
  std::uint64_t one = 1;
  // Under the lock: stop() closes the descriptor (the write never blocks).
  std::lock_guard lock(mutex_);
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void SocketTransport::Impl::armRetry() {
  {
    std::lock_guard lock(mutex_);
    if (retryArmed_ || stopping_) return;
    retryArmed_ = true;
  }
  // A fallback beside the directory watch (the directory may not exist
  // yet), on the process clock.
  std::weak_ptr<Impl> weak = weak_from_this();
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(kRetryIntervalNanos)),
                 dispatch_get_global_queue(0, 0), [weak] {
                   if (auto self = weak.lock()) {
                     {
                       std::lock_guard lock(self->mutex_);
                       self->retryArmed_ = false;
                     }
                     self->wakeWatcher();
                   }
                 });
}

void SocketTransport::Impl::armDeadlineLocked(std::uint64_t deadline) {
  if (stopping_ || (deadlineArmedFor_ != 0 && deadlineArmedFor_ <= deadline)) return;
  deadlineArmedFor_ = deadline;
  const std::uint64_t now = dispatch::HostTimeNanos();
  std::weak_ptr<Impl> weak = weak_from_this();
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(deadline > now ? deadline - now : 0)),
                 dispatch_get_global_queue(0, 0), [weak, deadline] {
                   auto self = weak.lock();
                   if (!self) return;
                   {
                     // An earlier deadline armed since has its own event.
                     std::lock_guard lock(self->mutex_);
                     if (self->deadlineArmedFor_ != deadline) return;
                     self->deadlineArmedFor_ = 0;
                   }
                   self->deadlineReached();
                 });
}

void SocketTransport::Impl::deadlineReached() {
  const std::uint64_t now = dispatch::HostTimeNanos();
  std::uint64_t expiredEpoch = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    std::uint64_t next = 0;
    auto consider = [&](std::uint64_t deadline) {
      if (deadline > now && (next == 0 || deadline < next)) next = deadline;
    };
    for (const auto& [sequence, pending] : pending_) {
      if (pending->deadline <= now) {
        if (socket_) expiredEpoch = socket_->epoch;
      } else {
        consider(pending->deadline);
      }
    }
    if (connecting_) {
      if (connectingDeadline_ <= now) {
        // A hello never answered: its blocking read ends, the connection
        // is tried again later.
        ::shutdown(connecting_->fd, SHUT_RDWR);
      } else {
        consider(connectingDeadline_);
      }
    }
    if (next != 0) armDeadlineLocked(next);
  }
  if (expiredEpoch != 0) {
    std::fprintf(stderr, "hal: the audio server left a call unanswered for %llu s; the connection is dropped\n",
                 static_cast<unsigned long long>(kCallTimeLimitNanos / 1'000'000'000ull));
    disconnect(expiredEpoch);
  }
}

void SocketTransport::Impl::watcherLoop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (!connected() && !tryConnect()) armRetry();
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    int n = ::poll(fds, inotifyFd_ >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return;
    std::uint8_t drain[4096];
    if (fds[0].revents & POLLIN) [[maybe_unused]] auto r = ::read(wakeFd_, drain, sizeof(std::uint64_t));
    if (inotifyFd_ >= 0 && (fds[1].revents & POLLIN))
      while (::read(inotifyFd_, drain, sizeof drain) > 0) {
      }
  }
}

bool SocketTransport::Impl::sendMessage(Socket& socket, MessageType type, std::uint32_t sequence,
                                        const wire::Writer& body) {
  std::uint8_t small[1024];
  const auto& bytes = body.body();
  if (wire::kHeaderSize + bytes.size() > sizeof small) {
    const auto frame = body.frame(type, sequence);
    return sendBytes(socket, frame.data(), frame.size());
  }
  wire::EncodeHeader({static_cast<std::uint32_t>(bytes.size()), type, sequence}, small);
  if (!bytes.empty()) std::memcpy(small + wire::kHeaderSize, bytes.data(), bytes.size());
  return sendBytes(socket, small, wire::kHeaderSize + bytes.size());
}

bool SocketTransport::Impl::sendBytes(Socket& socket, const std::uint8_t* data, std::size_t size) {
  std::lock_guard writeLock(writeMutex_);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(socket.fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A large request: wait until the server has read some of it.
      pollfd p{socket.fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

OSStatus SocketTransport::Impl::call(MessageType type, const wire::Writer& body, std::vector<std::uint8_t>* reply,
                                     std::vector<int>* fds, SetTicket* set) {
  if (const int log = CallLog(); log >= 0) {
    const std::uint64_t start = dispatch::HostTimeNanos();
    const OSStatus status = roundTrip(type, body, reply, fds, set);
    LogCall(log, type, body, status, start, dispatch::HostTimeNanos());
    return status;
  }
  return roundTrip(type, body, reply, fds, set);
}

OSStatus SocketTransport::Impl::roundTrip(MessageType type, const wire::Writer& body,
                                          std::vector<std::uint8_t>* reply, std::vector<int>* fds, SetTicket* set) {
  roundTrips_.fetch_add(1, std::memory_order_relaxed);
  auto pending = std::make_shared<Pending>();
  pending->wantsFds = fds != nullptr;
  std::shared_ptr<Socket> socket;
  std::uint32_t sequence;
  {
    std::lock_guard lock(mutex_);
    if (!socket_) return kAudioHardwareNotRunningError;
    socket = socket_;
    sequence = nextSequence_++;
    if (nextSequence_ == 0) nextSequence_ = 1;
    pending_[sequence] = pending;
    pending->deadline = dispatch::HostTimeNanos() + kCallTimeLimitNanos;
    armDeadlineLocked(pending->deadline);
    // Before the request goes, so that no notice can come in between.
    if (set) {
      set->sequence = sequence;
      setGoing(set->key, sequence);
    }
  }
  if (!sendMessage(*socket, type, sequence, body)) disconnect(socket->epoch);
  // Wait for the reply: the reader thread hands it over while the client
  // listens to some property; otherwise this caller reads the socket
  // itself when nobody else does, and the reply wakes it directly.
  std::unique_lock lock(mutex_);
  while (!pending->done) {
    if (reading_ || socket_ != socket) {
      pending->wake.wait(lock);
      continue;
    }
    reading_ = true;
    lock.unlock();
    bool alive = pump(*socket, true);
    lock.lock();
    reading_ = false;
    letGoLocked();
    if (!alive) {
      lock.unlock();
      disconnect(socket->epoch);
      lock.lock();
    }
  }
  lock.unlock();
  if (fds) {
    *fds = std::move(pending->fds);
  } else {
    for (int d : pending->fds) ::close(d);
  }
  if (pending->status == kAudioHardwareNoError && reply) {
    *reply = std::move(pending->body);
    reply->erase(reply->begin(), reply->begin() + 4);
  }
  return pending->status;
}

void SocketTransport::Impl::send(MessageType type, const wire::Writer& body) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
  }
  if (socket && !sendMessage(*socket, type, 0, body)) disconnect(socket->epoch);
}

void SocketTransport::Impl::sendStartListening(const Key& key, bool again) {
  std::shared_ptr<Socket> socket;
  std::uint32_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
    if (socket) {
      sequence = nextSequence_++;
      if (nextSequence_ == 0) nextSequence_ = 1;
    }
  }
  // Known before the start goes, so that no notice read before the server
  // took it in can leave a value.
  listenStarts(key, sequence, again);
  if (!socket) return;
  const auto& [object, selector, scope, element] = key;
  wire::Writer w;
  w.u32(object).address({selector, scope, element});
  if (!sendMessage(*socket, MessageType::StartListening, sequence, w)) disconnect(socket->epoch);
}

// ---------------------------------------------------------------------------
// What the transport knows without asking.

bool SocketTransport::Impl::knownSettable(const Key& key) {
  const std::uint64_t now = dispatch::HostTimeNanos();
  std::lock_guard lock(knownMutex_);
  auto it = settable_.find(key);
  if (it == settable_.end()) return false;
  if (now - it->second.at > kSettableAnswerNanos) {
    settable_.erase(it);
    return false;
  }
  it->second.answeredHere = true;
  return true;
}

void SocketTransport::Impl::rememberSettable(const Key& key, bool settable) {
  const std::uint64_t now = dispatch::HostTimeNanos();
  std::lock_guard lock(knownMutex_);
  if (settable) {
    settable_[key] = {now, false};
  } else {
    settable_.erase(key);
  }
}

bool SocketTransport::Impl::takeSettableAnswer(const Key& key) {
  std::lock_guard lock(knownMutex_);
  auto it = settable_.find(key);
  if (it == settable_.end() || !it->second.answeredHere) return false;
  it->second.answeredHere = false;
  return true;
}

void SocketTransport::Impl::settableSetDone(const Key& key, OSStatus status) {
  const std::uint64_t now = dispatch::HostTimeNanos();
  std::lock_guard lock(knownMutex_);
  auto it = settable_.find(key);
  if (it == settable_.end()) return;
  // The server checked: settable, or ask it next time.
  if (status == kAudioHardwareNoError) {
    it->second.at = now;
  } else {
    settable_.erase(it);
  }
}

bool SocketTransport::Impl::knownValue(const Key& key, wire::NoticeValue* out) {
  const std::uint64_t now = dispatch::HostTimeNanos();
  {
    // A notice the server sent before a reply some caller already holds
    // may change the value: the reader takes it in first (a moment, when
    // it is on its way), or the get asks.
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard lock(mutex_);
      socket = socket_;
    }
    if (!socket) return false;
    if (!socket->noticesCaughtUp()) {
      {
        // Nothing a notice could answer: no waiting for one.
        std::lock_guard lock(knownMutex_);
        if (!values_.count(key) && !hearsChangesLocked(key)) return false;
      }
      if (!catchUpWithNotices(*socket)) return false;
    }
  }
  std::lock_guard lock(knownMutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  if (now - it->second.at > kNoticeValueNanos) {
    values_.erase(it);
    return false;
  }
  *out = it->second.value;
  return true;
}

bool SocketTransport::Impl::catchUpWithNotices(Socket& socket) {
  if (socket.noticesCaughtUp()) return true;
  // The reader's own listeners: it takes nothing in while they run.
  if (tSocketTransportReaderOf == &socket) return false;
  using Steady = std::chrono::steady_clock;
  std::function<void()> hook;
  std::chrono::microseconds stall = kNoticeCatchUpStall;
  std::chrono::microseconds limit = kNoticeCatchUpLimit;
  {
    std::lock_guard lock(noticeWaitHookMutex_);
    hook = noticeWaitHook_;
    if (noticeWaitPatience_.count() > 0) stall = limit = noticeWaitPatience_;
  }
  const auto started = Steady::now();
  auto lastMove = started;
  std::uint32_t read = socket.noticesRead.load(std::memory_order_acquire);
  int waiting = socket.noticeBytesWaiting();
  std::unique_lock lock(socket.noticeProgressMutex);
  for (;;) {
    if (socket.noticesCaughtUp()) return true;
    // Nothing on its way to the reader: the server claims notices it has
    // not sent yet, or never sends; ask it.
    const int bytes = socket.noticeBytesWaiting();
    if (bytes == 0 && !socket.takingNotices.load(std::memory_order_acquire)) return socket.noticesCaughtUp();
    const auto now = Steady::now();
    const std::uint32_t nowRead = socket.noticesRead.load(std::memory_order_acquire);
    if (nowRead != read || bytes < waiting) lastMove = now;
    read = nowRead;
    waiting = bytes;
    const auto until = std::min(lastMove + stall, started + limit);
    if (now >= until) return false;
    if (hook) {
      // Under the lock: whatever the hook sets going wakes this wait.
      std::exchange(hook, nullptr)();
    }
    socket.noticeProgress.wait_until(lock, until);
  }
}

void SocketTransport::Impl::setGoing(const Key& key, std::uint32_t sequence) {
  std::lock_guard lock(knownMutex_);
  values_.erase(key);
  setsGoing_[key] = sequence;
}

bool SocketTransport::Impl::hearsChangesSinceLocked(const Key& key, std::optional<std::uint32_t> lastRequest) const {
  auto since = [&](std::uint32_t start) {
    return !lastRequest || static_cast<std::int32_t>(*lastRequest - start) >= 0;
  };
  if (auto it = heard_.find(key); it != heard_.end() && since(it->second)) return true;
  const auto& [objectID, keySelector, keyScope, keyElement] = key;
  // Plain copies: clang before 16 cannot capture structured bindings.
  const auto selector = keySelector;
  const auto scope = keyScope;
  const auto element = keyElement;
  // A listened wildcard covers the property; a wildcard in the key covers
  // only the same wildcard listened to.
  return AnyListenedMatch(heard_, objectID, {selector, scope, element}, [&](const auto& entry) {
    const auto& [object, s, c, e] = entry.first;
    return (s == kAudioObjectPropertySelectorWildcard || s == selector) &&
           (c == kAudioObjectPropertyScopeWildcard || c == scope) &&
           (e == kAudioObjectPropertyElementWildcard || e == element) && since(entry.second);
  });
}

void SocketTransport::Impl::setAnswered(const Key& key, std::uint32_t sequence, wire::NoticeValue value) {
  const std::uint64_t now = dispatch::HostTimeNanos();
  // A value stands only while a change of it would reach this client: a
  // property nobody here listens to may change without a word (a status
  // the device moves on by itself, a device that goes away). A start of
  // listening sent after the set may follow a stop, and a change between
  // the set and the start would then have reached this client unheard.
  std::lock_guard lock(knownMutex_);
  if (!hearsChangesSinceLocked(key, sequence)) return;
  auto going = setsGoing_.find(key);
  if (going == setsGoing_.end() || going->second != sequence) return;
  values_[key] = {std::move(value), now};
}

void SocketTransport::Impl::listenStarts(const Key& key, std::uint32_t sequence, bool again) {
  std::lock_guard lock(knownMutex_);
  // A further listener of a property heard all along changes nothing.
  auto [it, fresh] = heard_.try_emplace(key, sequence);
  if (!fresh && again) it->second = sequence;
}

void SocketTransport::Impl::listenEnds(const Key& key) {
  std::lock_guard lock(knownMutex_);
  if (heard_.erase(key) == 0) return;
  std::erase_if(values_, [&](const auto& entry) { return !hearsChangesLocked(entry.first); });
}

void SocketTransport::Impl::forgetKnown() {
  std::lock_guard lock(knownMutex_);
  values_.clear();
  setsGoing_.clear();
  settable_.clear();
}

void SocketTransport::Impl::rememberNotice(AudioObjectID objectID,
                                           const std::vector<AudioObjectPropertyAddress>& addresses,
                                           std::uint32_t lastSet, std::vector<wire::NoticeValue>& values) {
  const std::uint64_t now = dispatch::HostTimeNanos();
  std::lock_guard lock(knownMutex_);
  if (values_.empty() && setsGoing_.empty() && values.empty()) return;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto& a = addresses[i];
    if (a.mSelector == kAudioObjectPropertySelectorWildcard || a.mScope == kAudioObjectPropertyScopeWildcard ||
        a.mElement == kAudioObjectPropertyElementWildcard) {
      // Anything of the object may have changed.
      std::erase_if(values_, [&](const auto& entry) {
        const auto& [object, selector, scope, element] = entry.first;
        return object == objectID &&
               (a.mSelector == kAudioObjectPropertySelectorWildcard || a.mSelector == selector) &&
               (a.mScope == kAudioObjectPropertyScopeWildcard || a.mScope == scope) &&
               (a.mElement == kAudioObjectPropertyElementWildcard || a.mElement == element);
      });
      continue;
    }
    const Key key = KeyOf(objectID, a);
    const bool stands = i < values.size() && values[i].present;
    if (auto going = setsGoing_.find(key); going != setsGoing_.end()) {
      // Read before this client's own set finished: older than the set,
      // and than what the set's reply carried.
      if (static_cast<std::int32_t>(lastSet - going->second) < 0) continue;
      setsGoing_.erase(going);
    }
    // Values the server read before it took in the start this client
    // hears the property by may be older than a change it never heard of.
    if (stands && hearsChangesSinceLocked(key, lastSet)) {
      values_[key] = {std::move(values[i]), now};
    } else {
      values_.erase(key);
    }
  }
}

namespace {

// The system object while no server answers: its class, no objects, no
// devices, no plug-ins, no default devices.
OSStatus AnswerForAbsentServer(AudioObjectPropertySelector selector, UInt32* ioDataSize, void* outData) {
  if (IsSystemList(selector)) {
    *ioDataSize = 0;
    return kAudioHardwareNoError;
  }
  if (!IsSystemScalar(selector)) return kAudioHardwareNotRunningError;
  if (*ioDataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  UInt32 value = selector == kAudioObjectPropertyClass       ? kAudioSystemObjectClassID
                 : selector == kAudioObjectPropertyBaseClass ? kAudioObjectClassID
                                                             : kAudioObjectUnknown;
  std::memcpy(outData, &value, sizeof value);
  *ioDataSize = sizeof value;
  return kAudioHardwareNoError;
}

// The part every property request shares: the property's shape, then the
// object, the address and the qualifier in its wire form.
OSStatus BeginPropertyRequest(SocketTransport::Impl& impl, AudioObjectID objectID,
                              const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                              const void* qualifierData, wire::PropertyShape* shape, wire::Writer* w) {
  *shape = wire::ShapeOf(address.mSelector, *impl.shapes());
  Value qualifier;
  OSStatus status = MarshalOut(shape->qualifier, qualifierDataSize, qualifierData, &qualifier);
  if (status != kAudioHardwareNoError) return status;
  w->u32(objectID).address(address).value(qualifier);
  return kAudioHardwareNoError;
}

}  // namespace

// ---------------------------------------------------------------------------

SocketTransport::SocketTransport(std::string socketPath)
    : impl_(std::make_shared<Impl>(socketPath.empty() ? wire::DefaultSocketPath() : std::move(socketPath))) {
  impl_->start();
  std::weak_ptr<Impl> weak = impl_;
  io_ = std::make_unique<RemoteIOClient>(
      [weak](MessageType type, AudioObjectID device, int* memfd, std::uint32_t* size) -> OSStatus {
        auto impl = weak.lock();
        if (!impl) return kAudioHardwareNotRunningError;
        wire::Writer w;
        w.u32(device);
        if (type != MessageType::AttachIO) return impl->call(type, w, nullptr);
        std::vector<std::uint8_t> reply;
        std::vector<int> received;
        OSStatus status = impl->call(type, w, &reply, &received);
        wire::Reader r(reply.data(), reply.size());
        if (status == kAudioHardwareNoError && (received.size() != 1 || !r.u32(size))) {
          status = kAudioHardwareUnspecifiedError;
        }
        if (status != kAudioHardwareNoError) {
          for (int d : received) ::close(d);
          return status;
        }
        *memfd = received[0];
        return kAudioHardwareNoError;
      },
      [weak]() -> std::uint64_t {
        auto impl = weak.lock();
        return impl ? impl->liveEpoch() : 0;
      });
}

SocketTransport::~SocketTransport() {
  io_.reset();  // the IO threads end before the connection does
  impl_->stop();
}

OSStatus SocketTransport::createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                                         AudioDeviceIOProcID* outProcID) {
  return io_->create(deviceID, proc, clientData, outProcID);
}

OSStatus SocketTransport::destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return io_->destroy(deviceID, procID);
}

OSStatus SocketTransport::startIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return io_->start(deviceID, procID);
}

OSStatus SocketTransport::stopIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return io_->stop(deviceID, procID);
}

std::uint64_t SocketTransport::lateCycles(AudioObjectID deviceID) { return io_->lateCycles(deviceID); }

std::uint64_t SocketTransport::roundTrips() const { return impl_->roundTrips_.load(std::memory_order_relaxed); }

void SocketTransport::setNoticeWaitHook(std::function<void()> waiting, std::chrono::milliseconds patience) {
  std::lock_guard lock(impl_->noticeWaitHookMutex_);
  impl_->noticeWaitHook_ = std::move(waiting);
  impl_->noticeWaitPatience_ = patience;
}

const std::string& SocketTransport::socketPath() const { return impl_->path_; }
bool SocketTransport::isConnected() const { return impl_->connected(); }
std::uint64_t SocketTransport::connectionCount() const { return impl_->connectionCount; }
std::uint64_t SocketTransport::refusals() const { return impl_->refusals_; }

Boolean SocketTransport::hasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  if (!impl_->connected())
    return objectID == kAudioObjectSystemObject && (IsSystemList(address.mSelector) || IsSystemScalar(address.mSelector));
  wire::Writer w;
  w.u32(objectID).address(address);
  std::vector<std::uint8_t> reply;
  if (impl_->call(MessageType::HasProperty, w, &reply) != kAudioHardwareNoError) return false;
  wire::Reader r(reply.data(), reply.size());
  std::uint8_t has = 0;
  return r.u8(&has) && has != 0;
}

OSStatus SocketTransport::isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                             Boolean* outIsSettable) {
  if (!impl_->connected()) {
    if (objectID == kAudioObjectSystemObject &&
        (IsSystemList(address.mSelector) || IsSystemScalar(address.mSelector))) {
      *outIsSettable = false;
      return kAudioHardwareNoError;
    }
    return kAudioHardwareNotRunningError;
  }
  const auto key = Impl::KeyOf(objectID, address);
  if (impl_->knownSettable(key)) {
    *outIsSettable = true;
    return kAudioHardwareNoError;
  }
  wire::Writer w;
  w.u32(objectID).address(address);
  OSStatus status = impl_->callAndRead(MessageType::IsSettable, w, [&](wire::Reader& r) {
    std::uint8_t settable = 0;
    if (!r.u8(&settable)) return false;
    *outIsSettable = settable != 0;
    return true;
  });
  impl_->rememberSettable(key, status == kAudioHardwareNoError && *outIsSettable);
  return status;
}

OSStatus SocketTransport::getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                              UInt32 qualifierDataSize, const void* qualifierData,
                                              UInt32* outDataSize) {
  if (!impl_->connected()) {
    if (objectID != kAudioObjectSystemObject) return kAudioHardwareNotRunningError;
    // The answer a get would give, in a buffer large enough for it.
    UInt32 value = 0;
    *outDataSize = sizeof value;
    return AnswerForAbsentServer(address.mSelector, outDataSize, &value);
  }
  wire::NoticeValue known;
  if (qualifierDataSize == 0 && impl_->knownValue(Impl::KeyOf(objectID, address), &known)) {
    *outDataSize = known.size;
    return kAudioHardwareNoError;
  }
  wire::PropertyShape shape;
  wire::Writer w;
  OSStatus status = BeginPropertyRequest(*impl_, objectID, address, qualifierDataSize, qualifierData, &shape, &w);
  if (status != kAudioHardwareNoError) return status;
  return impl_->callAndRead(MessageType::GetSize, w, [&](wire::Reader& r) {
    std::uint32_t size;
    // A value larger than any the wire carries could never be read: a
    // size beyond that is the server's error, never a buffer to allocate.
    if (!r.u32(&size) || size > kMaxRawValue) return false;
    *outDataSize = size;
    return true;
  });
}

OSStatus SocketTransport::getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                          UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                          void* outData) {
  if (!impl_->connected()) {
    if (objectID != kAudioObjectSystemObject) return kAudioHardwareNotRunningError;
    return AnswerForAbsentServer(address.mSelector, ioDataSize, outData);
  }
  wire::PropertyShape shape;
  wire::Writer w;
  OSStatus status = BeginPropertyRequest(*impl_, objectID, address, qualifierDataSize, qualifierData, &shape, &w);
  if (status != kAudioHardwareNoError) return status;
  auto keepCarried = [&](OSStatus answered) {
    if (answered == kAudioHardwareNoError && address.mSelector == kAudioObjectPropertyCustomPropertyInfoList &&
        shape.data == Shape::Raw)
      *ioDataSize = KeepCustomPropertiesCarriedAsReferences(outData, *ioDataSize, *impl_->shapes());
    return answered;
  };
  AudioValueTranslation* translation = nullptr;
  if (shape.data == Shape::Translation) {
    // The record's pointers mean nothing to the server: its inner buffers
    // cross instead.
    if (!IsAudioValueTranslationSize(*ioDataSize)) return kAudioHardwareBadPropertySizeError;
    translation = static_cast<AudioValueTranslation*>(outData);
    if ((translation->mInputDataSize && !translation->mInputData) || !translation->mOutputData)
      return kAudioHardwareIllegalOperationError;
    if (shape.translationOutput == Shape::Reference && translation->mOutputDataSize < sizeof(CFTypeRef))
      return kAudioHardwareBadPropertySizeError;
    if (translation->mOutputDataSize > kMaxRawValue) return kAudioHardwareBadPropertySizeError;
    Value input;
    status = MarshalOut(shape.translationInput, translation->mInputDataSize, translation->mInputData, &input);
    if (status != kAudioHardwareNoError) return status;
    w.u32(*ioDataSize).u8(1).value(input).u32(translation->mOutputDataSize);
  } else if (shape.data == Shape::InOut) {
    // The caller's bytes are the input of the conversion.
    if (*ioDataSize > kMaxRawValue) return kAudioHardwareBadPropertySizeError;
    Value input;
    MarshalOut(Shape::Raw, *ioDataSize, outData, &input);
    w.u32(*ioDataSize).u8(2).value(input);
  } else {
    if (shape.data == Shape::Reference && *ioDataSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
    if (*ioDataSize > kMaxRawValue) return kAudioHardwareBadPropertySizeError;
    // The value a notice just brought, when the whole of it fits.
    wire::NoticeValue known;
    if (qualifierDataSize == 0 && impl_->knownValue(Impl::KeyOf(objectID, address), &known) &&
        (shape.data == Shape::Reference ? known.value.kind != Value::Kind::Raw
                                        : known.value.kind != Value::Kind::PropertyList &&
                                              known.value.kind != Value::Kind::NullReference &&
                                              known.value.bytes.size() == known.size && *ioDataSize >= known.size))
      return keepCarried(MarshalIn(shape.data, known.value, *ioDataSize, outData, ioDataSize));
    w.u32(shape.data == Shape::Reference ? static_cast<UInt32>(sizeof(CFTypeRef)) : *ioDataSize).u8(0);
  }
  std::vector<std::uint8_t> reply;
  status = impl_->call(MessageType::GetData, w, &reply);
  if (status != kAudioHardwareNoError) return status;
  wire::Reader r(reply.data(), reply.size());
  Value value;
  if (!r.value(&value)) return kAudioHardwareUnspecifiedError;
  if (translation) {
    UInt32 outSize = 0;
    status =
        MarshalIn(shape.translationOutput, value, translation->mOutputDataSize, translation->mOutputData, &outSize);
    if (status == kAudioHardwareNoError) translation->mOutputDataSize = outSize;
    return status;
  }
  return keepCarried(MarshalIn(shape.data, value, *ioDataSize, outData, ioDataSize));
}

OSStatus SocketTransport::setPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                          UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                          const void* data) {
  if (!impl_->connected()) return kAudioHardwareNotRunningError;
  wire::PropertyShape shape;
  wire::Writer w;
  OSStatus status = BeginPropertyRequest(*impl_, objectID, address, qualifierDataSize, qualifierData, &shape, &w);
  if (status != kAudioHardwareNoError) return status;
  if (shape.data == Shape::Translation || shape.data == Shape::InOut) return kAudioHardwareIllegalOperationError;
  Value value;
  status = MarshalOut(shape.data, dataSize, data, &value);
  if (status != kAudioHardwareNoError) return status;
  w.value(value);
  // After a settable answer given here, the server asks itself.
  Impl::SetTicket ticket{Impl::KeyOf(objectID, address)};
  const bool onlyIfSettable = impl_->takeSettableAnswer(ticket.key);
  if (onlyIfSettable) w.u8(wire::kSetOnlyIfSettable);
  std::vector<std::uint8_t> reply;
  status = impl_->call(MessageType::SetData, w, &reply, nullptr, &ticket);
  if (onlyIfSettable) impl_->settableSetDone(ticket.key, status);
  if (status != kAudioHardwareNoError) return status;
  // The value as the set left it, when the server sent it.
  wire::Reader r(reply.data(), reply.size());
  std::uint8_t present = 0;
  wire::NoticeValue known;
  if (r.u8(&present) && present == 1 && r.u32(&known.size) && r.value(&known.value)) {
    known.present = true;
    impl_->setAnswered(ticket.key, ticket.sequence, std::move(known));
  }
  return status;
}

OSStatus SocketTransport::getCurrentTime(AudioObjectID deviceID, AudioTimeStamp* outTime) {
  wire::Writer w;
  w.u32(deviceID);
  return impl_->callAndRead(MessageType::GetCurrentTime, w, [&](wire::Reader& r) {
    std::vector<std::uint8_t> bytes;
    if (!r.bytes(&bytes) || bytes.size() != sizeof(AudioTimeStamp)) return false;
    std::memcpy(outTime, bytes.data(), sizeof *outTime);
    return true;
  });
}

void SocketTransport::setChangeSink(ChangeSink sink) {
  std::lock_guard lock(impl_->sinkMutex);
  impl_->sink = std::move(sink);
}

void SocketTransport::startListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  std::lock_guard lock(impl_->listenMutex);
  const auto key = Impl::KeyOf(objectID, address);
  ++impl_->listening[key];
  impl_->setWantNotices(true);
  impl_->sendStartListening(key, false);
}

void SocketTransport::stopListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  std::lock_guard lock(impl_->listenMutex);
  const auto key = Impl::KeyOf(objectID, address);
  auto it = impl_->listening.find(key);
  if (it == impl_->listening.end()) return;
  if (--it->second <= 0) {
    impl_->listening.erase(it);
    impl_->listenEnds(key);
  }
  impl_->setWantNotices(!impl_->listening.empty());
  wire::Writer w;
  w.u32(objectID).address(address);
  impl_->send(MessageType::StopListening, w);
}

OSStatus SocketTransport::advanceServerClock(std::uint64_t nanoseconds, std::uint64_t step,
                                             std::uint64_t* outHostTime) {
  wire::Writer w;
  w.u64(nanoseconds).u64(step);
  return impl_->callAndRead(MessageType::AdvanceClock, w, [&](wire::Reader& r) {
    std::uint64_t now = 0;
    if (!r.u64(&now)) return false;
    if (outHostTime) *outHostTime = now;
    return true;
  });
}

OSStatus SocketTransport::holdServerClock(bool held) {
  wire::Writer w;
  w.u8(held ? 1 : 0);
  return impl_->call(MessageType::HoldClock, w, nullptr);
}

OSStatus SocketTransport::simulatedUnitSetting(std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                               std::uint8_t index2, std::vector<std::uint8_t>* outData) {
  wire::Writer w;
  w.u32(unit).u8(property).u8(index1).u8(index2);
  return impl_->callAndRead(MessageType::UnitSetting, w, [&](wire::Reader& r) { return r.bytes(outData); });
}

OSStatus SocketTransport::simulatedUnitFrontPanelChange(std::uint32_t unit, std::uint8_t property,
                                                        std::uint8_t index1, std::uint8_t index2,
                                                        const std::vector<std::uint8_t>& data) {
  if (data.size() > 107) return kAudioHardwareIllegalOperationError;
  wire::Writer w;
  w.u32(unit).u8(property).u8(index1).u8(index2).bytes(data.data(), data.size());
  return impl_->call(MessageType::UnitFrontPanel, w, nullptr);
}

OSStatus SocketTransport::simulatedUnitSetPlugged(std::uint32_t unit, bool plugged) {
  wire::Writer w;
  w.u32(unit).u8(plugged ? 1 : 0);
  return impl_->call(MessageType::UnitPlug, w, nullptr);
}

OSStatus SocketTransport::simulatedUnitSetSignal(std::uint32_t unit, std::uint32_t channel, std::uint8_t kind,
                                                 std::int32_t amplitude, double hz) {
  if (kind > 2) return kAudioHardwareIllegalOperationError;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &hz, sizeof bits);
  wire::Writer w;
  w.u32(unit).u32(channel).u8(kind).u32(static_cast<std::uint32_t>(amplitude)).u64(bits);
  return impl_->call(MessageType::UnitSignal, w, nullptr);
}

OSStatus SocketTransport::simulatedUnitLoseFirmwarePackets(std::uint32_t unit, std::int32_t count) {
  if (count < -1) return kAudioHardwareIllegalOperationError;
  wire::Writer w;
  w.u32(unit).u32(static_cast<std::uint32_t>(count));
  return impl_->call(MessageType::UnitLosePackets, w, nullptr);
}

OSStatus SocketTransport::simulatedUnitPacketCount(std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                                   std::uint8_t index2, std::uint32_t* outCount) {
  wire::Writer w;
  w.u32(unit).u8(property).u8(index1).u8(index2);
  return impl_->callAndRead(MessageType::UnitPacketCount, w, [&](wire::Reader& r) {
    std::uint32_t count = 0;
    if (!r.u32(&count)) return false;
    if (outCount) *outCount = count;
    return true;
  });
}

OSStatus SocketTransport::simulatedUnitPlayback(std::uint32_t unit, std::uint32_t ringChannel, std::uint32_t frames,
                                                std::vector<std::int32_t>* outSamples) {
  if (frames > wire::kMaxUnitPlaybackFrames) return kAudioHardwareIllegalOperationError;
  wire::Writer w;
  w.u32(unit).u32(ringChannel).u32(frames);
  return impl_->callAndRead(MessageType::UnitPlayback, w, [&](wire::Reader& r) {
    std::vector<std::uint8_t> bytes;
    if (!r.bytes(&bytes) || bytes.size() % 4 != 0) return false;
    if (outSamples) {
      outSamples->resize(bytes.size() / 4);
      if (!bytes.empty()) std::memcpy(outSamples->data(), bytes.data(), bytes.size());
    }
    return true;
  });
}

OSStatus SocketTransport::waitUntilServerQuiet() {
  return impl_->call(MessageType::WaitUntilQuiet, wire::Writer{}, nullptr);
}

std::shared_ptr<SocketTransport> InstallSocketTransport(const std::string& socketPath) {
  auto transport = std::make_shared<SocketTransport>(socketPath);
  SetClientTransport(transport);
  return transport;
}

}  // namespace hal
