// The audio server's Unix socket: listening, peer checks, one reader and
// one notice writer per client, and the marshalling of property values.

#include "SocketServer.h"

#include <cmath>

#include <malloc.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardwareBase.h"
#include "hal/RuntimeDirectory.h"

namespace server {

using hal::wire::MessageType;
using hal::wire::Shape;
using hal::wire::Value;

namespace {

// Descriptors below the limit that no client gets.
constexpr int kDescriptorReserve = 16;

int DescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
}

// Notices waiting for a client that does not read; beyond this the client
// is dropped rather than the server growing without bound.
constexpr std::size_t kMaxNoticeBacklog = 8u << 20;
// Listener registrations one client may hold.
constexpr std::size_t kMaxListenersPerClient = 65536;
// A test client's clock advance moves at most ten minutes, in at most as
// many steps as ten minutes of 10 ms steps (60,000): the request thread
// runs every step, settling the process where something was due; a step
// and an amount of any u64 looped without end.
constexpr std::uint64_t kMaxAdvanceNanos = 10ull * 60 * 1'000'000'000;
constexpr std::uint64_t kMaxAdvanceSteps = kMaxAdvanceNanos / 10'000'000;

using hal::wire::SendAll;

// A value from the wire made ready for the server core: the bytes a
// plug-in expects, holding a reference that lives as long as this.
struct Prepared {
  std::vector<std::uint8_t> bytes;
  CFTypeRef reference = nullptr;
  ~Prepared() {
    if (reference) CFRelease(reference);
  }
  UInt32 size() const { return static_cast<UInt32>(bytes.size()); }
  const void* data() const { return bytes.empty() ? nullptr : bytes.data(); }
};

OSStatus Prepare(Shape shape, const Value& value, Prepared* out) {
  if (value.kind == Value::Kind::None) return kAudioHardwareNoError;  // no qualifier, or no value
  if (shape == Shape::Reference) {
    // A property-list datum must hold a real value: a client never hands
    // a plug-in a null or foreign pointer.
    if (value.kind != Value::Kind::PropertyList) return kAudioHardwareIllegalOperationError;
    if (!hal::wire::MaterialiseReference(value, &out->reference) || !out->reference)
      return kAudioHardwareIllegalOperationError;
    out->bytes.resize(sizeof(CFTypeRef));
    std::memcpy(out->bytes.data(), &out->reference, sizeof(CFTypeRef));
    return kAudioHardwareNoError;
  }
  if (value.kind != Value::Kind::Raw) return kAudioHardwareIllegalOperationError;
  out->bytes = value.bytes;
  return kAudioHardwareNoError;
}

// What a plug-in answered, for the wire. A reference is released here.
OSStatus Answer(Shape shape, const std::uint8_t* data, UInt32 size, Value* out) {
  if (shape == Shape::Reference) {
    if (size != sizeof(CFTypeRef)) return kAudioHardwareUnspecifiedError;
    CFTypeRef reference;
    std::memcpy(&reference, data, sizeof reference);
    bool ok = hal::wire::SerialiseReference(reference, out);
    if (reference) CFRelease(reference);
    return ok ? kAudioHardwareNoError : kAudioHardwareUnsupportedOperationError;
  }
  if (size == 0) {
    out->kind = Value::Kind::None;
    return kAudioHardwareNoError;
  }
  out->kind = Value::Kind::Raw;
  out->bytes.assign(data, data + size);
  return kAudioHardwareNoError;
}

}  // namespace

void Log(const std::string& line) { std::fprintf(stderr, "marivane-audio-server: %s\n", line.c_str()); }

namespace {
// A line of a flood is written at most this often (process clock).
constexpr std::uint64_t kFloodLogIntervalNanos = 5'000'000'000ull;
}  // namespace

// Lines of one kind that can come in floods (clients that try again and
// again while the server serves as many as it takes, connections that
// never speak): the first is written; those that follow within the
// interval are counted, and the next one after it is written with the
// count of those held back. What is still held back when the server goes
// is written as a count.
class SocketServer::FloodLog {
 public:
  explicit FloodLog(std::string what) : what_(std::move(what)) {}
  ~FloodLog() {
    if (held_ > 0) Log(std::to_string(held_) + " more " + what_ + " since the last such line");
  }
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = dispatch::HostTimeNanos();
    if (written_ && now - writtenAt_ < kFloodLogIntervalNanos) {
      ++held_;
      return;
    }
    Log(held_ == 0 ? line : line + " (and " + std::to_string(held_) + " more " + what_ + " since the last such line)");
    written_ = true;
    writtenAt_ = now;
    held_ = 0;
  }

 private:
  const std::string what_;
  std::mutex mutex_;
  bool written_ = false;
  std::uint64_t writtenAt_ = 0;
  std::uint64_t held_ = 0;
};

std::mutex& ClockMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// ---------------------------------------------------------------------------
// One client.

class SocketServer::Client : public std::enable_shared_from_this<Client> {
 public:
  Client(SocketServer* owner, int fd, pid_t pid) : owner_(owner), fd_(fd), pid_(pid) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
    if (const int notices = noticeFd_.load(); notices >= 0) ::close(notices);
  }

  // False when its threads cannot be made: the client is then refused
  // and counts as finished.
  bool start() {
    auto self = shared_from_this();
    try {
      reader_ = std::thread([self] { self->readLoop(); });
    } catch (const std::system_error&) {
      const auto frame = hal::wire::Writer{}.u32(hal::wire::kHelloRefusedBusy).frame(MessageType::Reply, 0);
      [[maybe_unused]] auto n = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      close();
      finished_ = true;
      return false;
    }
    try {
      writer_ = std::thread([self] { self->writeLoop(); });
    } catch (const std::system_error&) {
      // The reader ends the connection and says so like any other end.
      close();
      return false;
    }
    return true;
  }
  // Ends the connection from any thread; the threads finish on their own.
  void close() {
    {
      std::lock_guard lock(queueMutex_);
      if (closing_) return;
      closing_ = true;
    }
    queued_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    if (const int notices = noticeFd_.load(); notices >= 0) ::shutdown(notices, SHUT_RDWR);
  }
  // Reads no further message: the call it is serving ends and is answered,
  // then the reader ends the connection. A client's later call finds the
  // connection closed and is not made.
  void stopReading() { ::shutdown(fd_, SHUT_RD); }
  void join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }
  bool finished() const { return finished_; }
  // Its messages held large buffers at some time (read once it finished).
  bool heldLarge() const { return heldLarge_; }
  // Counted among the clients served (under the server's clients mutex).
  bool greeted() const { return greeted_; }
  void markGreeted() { greeted_ = true; }

 private:
  void readLoop();
  void writeLoop();
  bool handle(const hal::wire::Request& request);
  // A reply, with descriptors for the client when fdCount > 0.
  void reply(std::uint32_t sequence, OSStatus status, const hal::wire::Writer& rest = {}, const int* fds = nullptr,
             std::size_t fdCount = 0);
  void queueNotice(AudioObjectID objectID, UInt32 count, const AudioObjectPropertyAddress* addresses);
  // The value of a small property as a notice carries it; false for one
  // that is large, unreadable or addressed with a wildcard.
  bool noticeValue(AudioObjectID objectID, const AudioObjectPropertyAddress& address, hal::wire::NoticeValue* out);
  OSStatus getData(const hal::wire::Request& request, Value* out);
  OSStatus setData(const hal::wire::Request& request);

  // Where notices go: the socket of their own the client asked for in its
  // hello, or the request socket; and the lock of writes there.
  int noticeFd() const {
    const int notices = noticeFd_.load(std::memory_order_acquire);
    return notices >= 0 ? notices : fd_;
  }
  std::mutex& noticeWriteMutex() { return noticeFd_.load(std::memory_order_acquire) >= 0 ? noticeWriteMutex_ : writeMutex_; }

  SocketServer* owner_;
  int fd_;
  std::atomic<int> noticeFd_{-1};
  // Replies say how many notices went before them (the reader thread alone
  // reads and sets it).
  bool noticesApart_ = false;
  std::atomic<std::uint32_t> noticesSent_{0};
  std::mutex noticeWriteMutex_;
  const pid_t pid_;
  std::shared_ptr<hal::ServerConnection> connection_;
  std::size_t listeners_ = 0;
  // The sequence number of the client's last set that finished, or of its
  // last start of listening taken in when that came later: a notice whose
  // values were read after it says so, so that the client can tell them
  // from values read before its own set or start.
  std::atomic<std::uint32_t> lastSet_{0};
  std::thread reader_, writer_;
  std::mutex writeMutex_;
  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::deque<std::vector<std::uint8_t>> notices_;
  std::size_t backlog_ = 0;
  bool writing_ = false;  // the writer thread sends a notice it took
  bool closing_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<bool> greeted_{false};
  std::atomic<bool> heldLarge_{false};
  bool refused_ = false;  // its hello came with the most clients served (reader thread)
};

namespace {

// Before the hello, and inside a message: whether the connection has
// something to read (or has ended) before the deadline, in real time.
// What waits there already when the deadline has passed is still read: a
// reader late to look does not hold its own lateness against the peer.
bool ReadableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // a failure is the read's to tell
    if (ready == 0 && left <= 0) return false;
  }
}

// A connection that held at least this much for its messages hands the
// heap's free memory back to the system when it ends.
constexpr std::size_t kLargeHolding = 1u << 20;

// Gives the heap's free pages back to the system: after a large message
// (or many) is gone, the allocator would otherwise keep them.
void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace

void SocketServer::Client::readLoop() {
  // On the test clock a client waiting for its reply cannot move the
  // clock: a pause the plug-in takes while serving it (a mode change
  // settling, say) advances the clock by itself, unless a test holds the
  // clock (HoldClock): then only its advances move it. Looked at as each
  // request begins.
  const bool pausesMayAdvance = owner_->options_.testMode && dispatch::IsManualClock();
  hal::wire::FrameReader frames;
  std::vector<std::uint8_t> buffer(64 * 1024);
  hal::wire::Header header;
  std::vector<std::uint8_t> body;
  std::string why;
  // A connection that does not say hello in time is closed: connections
  // that never speak hold no descriptor or thread for long.
  const auto helloDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(owner_->options_.helloPatienceMs);
  // Nor does a message that stops half-way: once its first bytes came, the
  // rest must follow within the patience, or the connection and what it
  // holds go. Between messages a connection may wait as long as it likes.
  const auto messagePatience = std::chrono::milliseconds(owner_->options_.messagePatienceMs);
  std::optional<std::chrono::steady_clock::time_point> messageDeadline;
  bool silent = false, stalled = false;
  for (;;) {
    if (!connection_ && !ReadableBefore(fd_, helloDeadline)) {
      silent = true;
      break;
    }
    if (connection_ && messageDeadline && !ReadableBefore(fd_, *messageDeadline)) {
      stalled = true;
      break;
    }
    // Descriptors have no business coming from a client: any that arrive
    // are closed at once.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
    iovec iov{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0) {
      std::vector<int> received;
      hal::wire::ReceivedDescriptors(message, &received);
      for (int d : received) ::close(d);
    }
    if (n <= 0) break;
    if (!frames.append(buffer.data(), static_cast<std::size_t>(n))) {
      why = "a message above the size bound";
      break;
    }
    if (frames.heldBytes() >= kLargeHolding) heldLarge_ = true;
    bool ok = true, took = false;
    while (ok && frames.next(&header, &body)) {
      took = true;
      hal::wire::Request request;
      dispatch::SetSleepsAdvanceTheClock(pausesMayAdvance && !owner_->clockHeld_.load());
      if (!hal::wire::DecodeRequest(header, body.data(), body.size(), &request)) {
        why = "a malformed message";
        ok = false;
      } else if (!handle(request)) {
        if (!refused_) why = "a message out of order";
        ok = false;
      }
    }
    // A large body is not kept for the next message.
    if (body.capacity() > hal::wire::FrameReader::kPieceSize) {
      heldLarge_ = true;
      std::vector<std::uint8_t>().swap(body);
    }
    if (!ok) break;
    if (frames.failed()) {
      why = "a message above the size bound";
      break;
    }
    if (!frames.midFrame()) {
      messageDeadline.reset();
    } else if (!messageDeadline || took) {
      messageDeadline = std::chrono::steady_clock::now() + messagePatience;
    }
  }
  if (silent) {
    owner_->silentConnections_->write("closed the connection of process " + std::to_string(pid_) +
                                      ": it said no hello within " +
                                      std::to_string(owner_->options_.helloPatienceMs) + " ms");
  } else if (stalled) {
    owner_->stalledMessages_->write("closed the connection of process " + std::to_string(pid_) +
                                    ": a message it began did not arrive whole within " +
                                    std::to_string(owner_->options_.messagePatienceMs) + " ms");
  } else if (!why.empty()) {
    Log("closing the connection of process " + std::to_string(pid_) + ": " + why);
  }
  // What the connection held goes now, before the server hears it ended.
  frames = {};
  std::vector<std::uint8_t>().swap(body);
  close();
  if (connection_) connection_->close();
  finished_ = true;
  // Its descriptors and threads go now, not when the next client comes.
  owner_->clientEnded();
}

void SocketServer::Client::writeLoop() {
  for (;;) {
    std::vector<std::uint8_t> frame;
    {
      std::unique_lock lock(queueMutex_);
      writing_ = false;
      queued_.wait(lock, [&] { return closing_ || !notices_.empty(); });
      if (closing_) return;
      frame = std::move(notices_.front());
      notices_.pop_front();
      backlog_ -= frame.size();
      writing_ = true;
    }
    std::lock_guard lock(noticeWriteMutex());
    if (!SendAll(noticeFd(), frame)) {
      close();
      return;
    }
  }
}

void SocketServer::Client::queueNotice(AudioObjectID objectID, UInt32 count,
                                       const AudioObjectPropertyAddress* addresses) {
  hal::wire::Writer w;
  count = std::min<UInt32>(count, hal::wire::kMaxNoticeAddresses);
  w.u32(objectID).u32(count);
  for (UInt32 i = 0; i < count; ++i) w.address(addresses[i]);
  {
    // The values as they are now, so that the client need not ask for
    // them; a few addresses' worth (a larger batch is a configuration
    // change, after which clients read much more anyway).
    constexpr UInt32 kMaxValues = 16;
    w.u32(lastSet_.load(std::memory_order_acquire));
    for (UInt32 i = 0; i < count; ++i) {
      hal::wire::NoticeValue value;
      if (i < kMaxValues && connection_ && noticeValue(objectID, addresses[i], &value)) {
        w.u8(1).u32(value.size).value(value.value);
      } else {
        w.u8(0);
      }
    }
  }
  auto frame = w.frame(MessageType::Notice, 0);
  bool overflow = false;
  {
    std::lock_guard lock(queueMutex_);
    if (closing_) return;
    // Counted as sent once it is on its way: a reply written after this
    // says so (the notice reaches the client before anything that follows
    // on its socket, or the connection ends).
    noticesSent_.fetch_add(1, std::memory_order_acq_rel);
    // Nothing queued or being sent, and no reply being written: the
    // notice goes out from here, without waking the writer thread, as far
    // as the socket takes it now; the rest waits for the writer.
    std::unique_lock write(noticeWriteMutex(), std::try_to_lock);
    if (notices_.empty() && !writing_ && write.owns_lock()) {
      ssize_t sent;
      do {
        sent = ::send(noticeFd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent == static_cast<ssize_t>(frame.size())) return;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        write.unlock();
        closing_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (const int notices = noticeFd_.load(); notices >= 0) ::shutdown(notices, SHUT_RDWR);
        queued_.notify_all();
        return;
      }
      if (sent > 0) frame.erase(frame.begin(), frame.begin() + sent);
    }
    if (backlog_ + frame.size() > kMaxNoticeBacklog) {
      overflow = true;
    } else {
      backlog_ += frame.size();
      notices_.push_back(std::move(frame));
    }
  }
  if (overflow) {
    Log("closing the connection of process " + std::to_string(pid_) + ": it does not read its change notices");
    close();
    return;
  }
  queued_.notify_one();
}

void SocketServer::Client::reply(std::uint32_t sequence, OSStatus status, const hal::wire::Writer& rest,
                                 const int* fds, std::size_t fdCount) {
  // Header, status and the rest in one buffer, written once.
  const std::size_t restSize = status == kAudioHardwareNoError ? rest.body().size() : 0;
  const std::size_t front = noticesApart_ ? 8 : 4;  // the status, and the notices sent before
  std::vector<std::uint8_t> frame(hal::wire::kHeaderSize + front + restSize);
  hal::wire::EncodeHeader({static_cast<std::uint32_t>(front + restSize), MessageType::Reply, sequence},
                          frame.data());
  const auto statusWord = static_cast<std::uint32_t>(status);
  std::memcpy(frame.data() + hal::wire::kHeaderSize, &statusWord, 4);
  if (noticesApart_) {
    const std::uint32_t sent = noticesSent_.load(std::memory_order_acquire);
    std::memcpy(frame.data() + hal::wire::kHeaderSize + 4, &sent, 4);
  }
  if (restSize) std::memcpy(frame.data() + hal::wire::kHeaderSize + front, rest.body().data(), restSize);
  std::lock_guard lock(writeMutex_);
  // The client went in the middle of its call: its connection ends.
  if (!hal::wire::SendWithDescriptors(fd_, frame.data(), frame.size(), fds, fdCount)) close();
}

bool SocketServer::Client::noticeValue(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                       hal::wire::NoticeValue* out) {
  if (address.mSelector == kAudioObjectPropertySelectorWildcard || address.mScope == kAudioObjectPropertyScopeWildcard ||
      address.mElement == kAudioObjectPropertyElementWildcard)
    return false;
  auto shape = hal::wire::ShapeOf(address.mSelector, *owner_->shapes_);
  if (shape.data != Shape::Raw && shape.data != Shape::Reference) return false;
  // The size as a size question answers it (a plug-in may answer any size
  // for a property-list value, whose get always takes one reference).
  UInt32 size = 0;
  if (connection_->getPropertyDataSize(objectID, &address, 0, nullptr, &size) != kAudioHardwareNoError) return false;
  std::uint8_t buffer[std::max<std::size_t>(hal::wire::kMaxNoticeRawValue, sizeof(CFTypeRef))];
  UInt32 capacity = size;
  if (shape.data == Shape::Reference) {
    capacity = sizeof(CFTypeRef);
  } else if (size > hal::wire::kMaxNoticeRawValue) {
    return false;
  }
  UInt32 got = capacity;
  if (connection_->getPropertyData(objectID, &address, 0, nullptr, &got, buffer) != kAudioHardwareNoError)
    return false;
  // A raw answer of another size than the size question's is not what a
  // get of that size would see every time: no value.
  if (shape.data == Shape::Raw && got != size) return false;
  if (Answer(shape.data, buffer, got, &out->value) != kAudioHardwareNoError) return false;
  if (out->value.bytes.size() > hal::wire::kMaxNoticeListValue) return false;
  out->present = true;
  out->size = size;
  return true;
}

OSStatus SocketServer::Client::setData(const hal::wire::Request& request) {
  auto shape = hal::wire::ShapeOf(request.address.mSelector, *owner_->shapes_);
  Prepared qualifier, data;
  OSStatus status = shape.data == Shape::Translation ? kAudioHardwareIllegalOperationError
                                                     : Prepare(shape.qualifier, request.qualifier, &qualifier);
  if (status == kAudioHardwareNoError) status = Prepare(shape.data, request.data, &data);
  if (status == kAudioHardwareNoError && (request.setFlags & hal::wire::kSetOnlyIfSettable)) {
    // As the client's question and its set would have gone: the question's
    // error, or no set at all.
    Boolean settable = false;
    status = connection_->isPropertySettable(request.objectID, &request.address, &settable);
    if (status == kAudioHardwareNoError && !settable) status = kAudioHardwareIllegalOperationError;
  }
  if (status == kAudioHardwareNoError)
    status = connection_->setPropertyData(request.objectID, &request.address, qualifier.size(), qualifier.data(),
                                          data.size(), data.data());
  lastSet_.store(request.sequence, std::memory_order_release);
  return status;
}

OSStatus SocketServer::Client::getData(const hal::wire::Request& request, Value* out) {
  auto shape = hal::wire::ShapeOf(request.address.mSelector, *owner_->shapes_);
  Prepared qualifier;
  OSStatus status = Prepare(shape.qualifier, request.qualifier, &qualifier);
  if (status != kAudioHardwareNoError) return status;
  if (shape.data == Shape::Translation) {
    if (!request.translation || !IsAudioValueTranslationSize(request.capacity))
      return kAudioHardwareBadPropertySizeError;
    Prepared input;
    status = Prepare(shape.translationInput, request.translationInput, &input);
    if (status != kAudioHardwareNoError) return status;
    UInt32 outputCapacity = shape.translationOutput == Shape::Reference ? static_cast<UInt32>(sizeof(CFTypeRef))
                                                                        : request.translationOutputCapacity;
    if (shape.translationOutput == Shape::Reference && request.translationOutputCapacity < sizeof(CFTypeRef))
      return kAudioHardwareBadPropertySizeError;
    std::vector<std::uint8_t> output(std::max<UInt32>(outputCapacity, 1));
    AudioValueTranslation translation{const_cast<void*>(input.data()), input.size(), output.data(), outputCapacity};
    UInt32 size = sizeof translation;
    status = connection_->getPropertyData(request.objectID, &request.address, qualifier.size(), qualifier.data(),
                                          &size, &translation);
    if (status != kAudioHardwareNoError) return status;
    UInt32 outSize = std::min(translation.mOutputDataSize, outputCapacity);
    return Answer(shape.translationOutput, output.data(), outSize, out);
  }
  if (request.translation || request.inOut != (shape.data == Shape::InOut)) return kAudioHardwareIllegalOperationError;
  UInt32 capacity = request.capacity;
  if (shape.data == Shape::Reference) {
    if (capacity < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
    capacity = sizeof(CFTypeRef);
  }
  // Most answers are a few bytes: those need no allocation.
  std::uint8_t small[256];
  std::vector<std::uint8_t> large(capacity > sizeof small ? capacity : 0);
  std::uint8_t* const buffer = capacity > sizeof small ? large.data() : small;
  if (request.inOut) {
    // A conversion in place reads the caller's value from the buffer.
    if (request.input.kind != Value::Kind::Raw && request.input.kind != Value::Kind::None)
      return kAudioHardwareIllegalOperationError;
    if (request.input.bytes.size() > capacity) return kAudioHardwareBadPropertySizeError;
    std::copy(request.input.bytes.begin(), request.input.bytes.end(), buffer);
  }
  UInt32 size = capacity;
  status = connection_->getPropertyData(request.objectID, &request.address, qualifier.size(), qualifier.data(), &size,
                                        buffer);
  if (status != kAudioHardwareNoError) return status;
  return Answer(shape.data, buffer, std::min(size, capacity), out);
}

bool SocketServer::Client::handle(const hal::wire::Request& request) {
  if (!connection_) {
    if (request.type != MessageType::Hello) return false;
    if (request.version != hal::wire::kProtocolVersion) {
      reply(request.sequence, kAudioHardwareIllegalOperationError);
      return false;
    }
    if (!owner_->admit(*this)) {
      owner_->refusals_->write("refused process " + std::to_string(pid_) + ": " +
                               std::to_string(owner_->options_.maxClients) +
                               " clients are served, the most the server serves");
      reply(request.sequence, static_cast<OSStatus>(hal::wire::kHelloRefusedBusy));
      refused_ = true;
      return false;
    }
    // Notices on a socket of their own, when the client asks: one end
    // stays here, the other goes with the hello's reply.
    int pair[2] = {-1, -1};
    if ((request.helloFlags & hal::wire::kHelloNoticesApart) &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      // The client never writes there; a full buffer is a client that
      // does not read its notices, as on the request socket.
      ::shutdown(pair[0], SHUT_RD);
      noticeFd_.store(pair[0], std::memory_order_release);
    }
    // The process ID is the kernel's; only the bundle ID is the client's word.
    connection_ = owner_->core_->connect(pid_, request.bundleID);
    std::weak_ptr<Client> weak = weak_from_this();
    connection_->setChangeSink([weak](AudioObjectID objectID, UInt32 n, const AudioObjectPropertyAddress* a) {
      if (auto self = weak.lock()) self->queueNotice(objectID, n, a);
    });
    hal::wire::Writer w;
    w.u32(connection_->clientID()).u8(owner_->options_.testMode ? 1 : 0);
    w.u32(static_cast<std::uint32_t>(owner_->shapes_->size()));
    for (auto& [selector, shape] : *owner_->shapes_)
      w.u32(selector).u8(shape.dataIsReference ? 1 : 0).u8(shape.qualifierIsReference ? 1 : 0);
    if (pair[1] >= 0) {
      w.u8(1);
      reply(request.sequence, kAudioHardwareNoError, w, &pair[1], 1);
      ::close(pair[1]);
      noticesApart_ = true;
    } else {
      reply(request.sequence, kAudioHardwareNoError, w);
    }
    return true;
  }
  hal::wire::Writer w;
  switch (request.type) {
    case MessageType::Hello:
      return false;
    case MessageType::HasProperty:
      w.u8(connection_->hasProperty(request.objectID, &request.address) ? 1 : 0);
      reply(request.sequence, kAudioHardwareNoError, w);
      return true;
    case MessageType::IsSettable: {
      Boolean settable = false;
      OSStatus status = connection_->isPropertySettable(request.objectID, &request.address, &settable);
      w.u8(settable ? 1 : 0);
      reply(request.sequence, status, w);
      return true;
    }
    case MessageType::GetSize: {
      auto shape = hal::wire::ShapeOf(request.address.mSelector, *owner_->shapes_);
      Prepared qualifier;
      OSStatus status = Prepare(shape.qualifier, request.qualifier, &qualifier);
      UInt32 size = 0;
      if (status == kAudioHardwareNoError)
        status = connection_->getPropertyDataSize(request.objectID, &request.address, qualifier.size(),
                                                  qualifier.data(), &size);
      w.u32(size);
      reply(request.sequence, status, w);
      return true;
    }
    case MessageType::GetData: {
      Value value;
      OSStatus status = getData(request, &value);
      w.value(value);
      reply(request.sequence, status, w);
      return true;
    }
    case MessageType::SetData: {
      OSStatus status = setData(request);
      if (status == kAudioHardwareNoError) {
        owner_->lastChange_ = dispatch::HostTimeNanos();
        // The value as the set left it, as a notice would carry it: the
        // client need not read back what it just wrote.
        hal::wire::NoticeValue value;
        if (noticeValue(request.objectID, request.address, &value)) {
          w.u8(1).u32(value.size).value(value.value);
        } else {
          w.u8(0);
        }
      }
      reply(request.sequence, status, w);
      return true;
    }
    case MessageType::GetCurrentTime: {
      AudioTimeStamp time{};
      OSStatus status = connection_->getCurrentTime(request.objectID, &time);
      w.bytes(&time, sizeof time);
      reply(request.sequence, status, w);
      return true;
    }
    case MessageType::StartListening:
      if (++listeners_ > kMaxListenersPerClient) return false;
      connection_->startListening(request.objectID, request.address);
      // Values read from here on come after the start; the client tells
      // them from those of notices read before it.
      if (request.sequence != 0) lastSet_.store(request.sequence, std::memory_order_release);
      return true;
    case MessageType::StopListening:
      if (listeners_ > 0) --listeners_;
      connection_->stopListening(request.objectID, request.address);
      return true;
    case MessageType::AdvanceClock: {
      if (!owner_->options_.testMode || !dispatch::IsManualClock()) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
        return true;
      }
      const std::uint64_t step = request.step ? request.step : 10'000'000ull;
      if (request.nanoseconds > kMaxAdvanceNanos || request.nanoseconds / step > kMaxAdvanceSteps) {
        // Refused with the clock unmoved: the steps would hold this thread.
        reply(request.sequence, kAudioHardwareIllegalOperationError);
        return true;
      }
      // Work due on a main run loop that does not run yet cannot hold the
      // clock back: the first advance waits until it runs, so that the
      // clock never runs ahead of a server still starting.
      if (!owner_->mainLoopRuns_.load()) {
        dispatch_sync(dispatch_get_main_queue(), [] {});
        owner_->mainLoopRuns_ = true;
      }
      std::uint64_t now;
      {
        std::lock_guard lock(ClockMutex());
        now = dispatch::AdvanceClock(request.nanoseconds, step);
      }
      w.u64(now);
      reply(request.sequence, kAudioHardwareNoError, w);
      return true;
    }
    case MessageType::HoldClock:
      if (!owner_->options_.testMode || !dispatch::IsManualClock()) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
        return true;
      }
      owner_->clockHeld_ = request.clockHeld != 0;
      reply(request.sequence, kAudioHardwareNoError);
      return true;
    case MessageType::UnitSetting: {
      std::vector<std::uint8_t> data;
      bool found = false;
      if (!owner_->options_.testMode || !owner_->options_.unitSetting) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
      } else if (!owner_->options_.unitSetting(request.unit, request.unitProperty, request.unitIndex1,
                                               request.unitIndex2, &data, &found)) {
        reply(request.sequence, kAudioHardwareBadObjectError);
      } else if (!found) {
        reply(request.sequence, kAudioHardwareUnknownPropertyError);
      } else {
        w.bytes(data.data(), data.size());
        reply(request.sequence, kAudioHardwareNoError, w);
      }
      return true;
    }
    case MessageType::UnitFrontPanel: {
      if (!owner_->options_.testMode || !owner_->options_.unitFrontPanelChange) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
      } else if (!owner_->options_.unitFrontPanelChange(request.unit, request.unitProperty, request.unitIndex1,
                                                        request.unitIndex2, request.unitData)) {
        reply(request.sequence, kAudioHardwareBadObjectError);
      } else {
        reply(request.sequence, kAudioHardwareNoError);
      }
      return true;
    }
    case MessageType::UnitPacketCount: {
      std::uint32_t count = 0;
      if (!owner_->options_.testMode || !owner_->options_.unitPacketCount) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
      } else if (!owner_->options_.unitPacketCount(request.unit, request.unitProperty, request.unitIndex1,
                                                   request.unitIndex2, &count)) {
        reply(request.sequence, kAudioHardwareBadObjectError);
      } else {
        w.u32(count);
        reply(request.sequence, kAudioHardwareNoError, w);
      }
      return true;
    }
    case MessageType::UnitPlayback: {
      std::vector<std::int32_t> samples;
      if (!owner_->options_.testMode || !owner_->options_.unitPlayback ||
          request.unitFrames > hal::wire::kMaxUnitPlaybackFrames) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
      } else if (!owner_->options_.unitPlayback(request.unit, request.unitChannel, request.unitFrames, &samples)) {
        reply(request.sequence, kAudioHardwareBadObjectError);
      } else {
        w.bytes(samples.data(), samples.size() * sizeof(std::int32_t));
        reply(request.sequence, kAudioHardwareNoError, w);
      }
      return true;
    }
    case MessageType::UnitPlug: {
      // The server hosts only simulated units: accepted on either clock.
      if (!owner_->options_.unitPlug) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
      } else if (!owner_->options_.unitPlug(request.unit, request.unitPlugged != 0)) {
        reply(request.sequence, kAudioHardwareBadObjectError);
      } else {
        reply(request.sequence, kAudioHardwareNoError);
      }
      return true;
    }
    case MessageType::UnitSignal: {
      const bool sine = request.signalKind == 2;
      if (!owner_->options_.unitSignal || (sine && !(std::isfinite(request.signalHz) && request.signalHz > 0))) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
      } else if (!owner_->options_.unitSignal(request.unit, request.unitChannel, request.signalKind,
                                              request.signalAmplitude, request.signalHz)) {
        reply(request.sequence, kAudioHardwareBadObjectError);
      } else {
        reply(request.sequence, kAudioHardwareNoError);
      }
      return true;
    }
    case MessageType::UnitLosePackets: {
      if (!owner_->options_.unitLosePackets) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
      } else if (!owner_->options_.unitLosePackets(request.unit, request.unitLoseCount)) {
        reply(request.sequence, kAudioHardwareBadObjectError);
      } else {
        reply(request.sequence, kAudioHardwareNoError);
      }
      return true;
    }
    case MessageType::AttachIO: {
      int memfd = -1;
      UInt32 size = 0;
      OSStatus status = connection_->attachIO(request.objectID, &memfd, &size);
      w.u32(size);
      if (status == kAudioHardwareNoError) {
        reply(request.sequence, status, w, &memfd, 1);
        ::close(memfd);
      } else {
        reply(request.sequence, status);
      }
      return true;
    }
    case MessageType::StartIO:
      reply(request.sequence, connection_->startRemoteIO(request.objectID));
      return true;
    case MessageType::StopIO:
      reply(request.sequence, connection_->stopRemoteIO(request.objectID));
      return true;
    case MessageType::DetachIO:
      reply(request.sequence, connection_->detachIO(request.objectID));
      return true;
    case MessageType::WaitUntilQuiet:
      if (!owner_->options_.testMode) {
        reply(request.sequence, kAudioHardwareIllegalOperationError);
        return true;
      }
      dispatch::WaitUntilQuiet();
      reply(request.sequence, kAudioHardwareNoError);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// The server.

SocketServer::SocketServer(std::shared_ptr<hal::AudioServer> core, Options options)
    : core_(std::move(core)),
      options_(std::move(options)),
      shapes_(std::make_shared<hal::wire::CustomShapes>()),
      refusals_(std::make_unique<FloodLog>("clients refused")),
      silentConnections_(std::make_unique<FloodLog>("connections closed without a hello")),
      stalledMessages_(std::make_unique<FloodLog>("connections closed with a message half-sent")) {
  if (options_.socketPath.empty()) options_.socketPath = hal::wire::DefaultSocketPath();
}

SocketServer::~SocketServer() {
  stopAccepting();
  closeConnections();
  if (endedFd_ >= 0) ::close(endedFd_);
  if (reserveFd_ >= 0) ::close(reserveFd_);
}

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool SocketServer::start(std::string* error) {
  // The custom properties whose values are property lists, as every
  // plug-in registered them.
  {
    auto self = core_->connect(::getpid(), "");
    auto shapes = std::make_shared<hal::wire::CustomShapes>();
    AudioObjectPropertyAddress custom{kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyScopeGlobal,
                                      kAudioObjectPropertyElementMain};
    for (AudioObjectID plugIn : core_->plugInObjectIDs()) {
      UInt32 size = 0;
      if (self->getPropertyDataSize(plugIn, &custom, 0, nullptr, &size) != kAudioHardwareNoError || size == 0)
        continue;
      std::vector<std::uint8_t> info(size);
      if (self->getPropertyData(plugIn, &custom, 0, nullptr, &size, info.data()) == kAudioHardwareNoError)
        hal::wire::AddCustomShapes(info.data(), size, shapes.get());
    }
    self->close();
    std::size_t references = 0;
    for (auto& [selector, shape] : *shapes) references += shape.dataIsReference || shape.qualifierIsReference;
    Log(std::to_string(references) + " custom propert" + (references == 1 ? "y carries" : "ies carry") +
        " property lists");
    shapes_ = std::move(shapes);
  }

  const std::string& path = options_.socketPath;
  std::string dir = hal::wire::SocketDirectory(path);
  if (!hal::PrepareRuntimeDirectory(dir, error)) return false;
  sockaddr_un addr;
  std::string temporary = dir + "/.mas-" + std::to_string(::getpid());
  if (!FillAddress(path, &addr) || temporary.size() >= sizeof addr.sun_path) {
    *error = "the socket path " + path + " is too long";
    return false;
  }
  // A socket file left behind: another server still answering keeps it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (answered) {
      *error = "another audio server already listens on " + path;
      return false;
    }
    ::unlink(path.c_str());
  }
  // Bound under a temporary name, made private, listening, then moved in
  // place: a client that sees the name can connect at once.
  sockaddr_un tmpAddr;
  FillAddress(temporary, &tmpAddr);
  ::unlink(temporary.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  mode_t oldMask = ::umask(0177);
  bool bound = listenFd_ >= 0 && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&tmpAddr), sizeof tmpAddr) == 0;
  ::umask(oldMask);
  if (!bound || ::chmod(temporary.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(temporary.c_str());
    return false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (endedFd_ < 0) endedFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  accepting_ = true;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void SocketServer::acceptLoop() {
  // Out of descriptors with no reserve to refuse with: the listening
  // socket is left alone until a client ends or a moment has passed, so
  // that the waiting connection does not make the loop spin.
  constexpr int kBackOffMs = 100;
  bool backingOff = false;
  for (;;) {
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {endedFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    const int ready = ::poll(fds, backingOff ? 2 : 3, backingOff ? kBackOffMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!accepting_ || (fds[0].revents & POLLIN)) return;
    if (fds[1].revents & POLLIN) {
      std::uint64_t ended;
      [[maybe_unused]] auto n = ::read(endedFd_, &ended, sizeof ended);
      reap(false);
      backingOff = false;
    }
    if (backingOff) {
      if (ready == 0) backingOff = false;
      continue;
    }
    if (!(fds[2].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) continue;
      // No descriptor for the connection: the reserve makes room to take
      // it and refuse it, and is opened again for the next time.
      if (reserveFd_ >= 0) {
        ::close(reserveFd_);
        reserveFd_ = -1;
        fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          refusals_->write("refused a client: no descriptor is left for it");
          refuse(fd);
        }
        reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      if (reserveFd_ < 0) backingOff = true;
      continue;
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
      refusals_->write("refused a client whose credentials cannot be read");
      ::close(fd);
      continue;
    }
    if (cred.uid != ::getuid()) {
      refusals_->write("refused process " + std::to_string(cred.pid) + " of user " + std::to_string(cred.uid) +
                       ": only the server's own user may connect");
      ::close(fd);
      continue;
    }
    reap(false);
    // The last descriptors stay with the server (its storage, its plug-ins,
    // its threads' own needs): a client that would take one of them is
    // refused like one that finds none.
    if (fd >= DescriptorLimit() - kDescriptorReserve) {
      refusals_->write("refused process " + std::to_string(cred.pid) + ": the server keeps its last descriptors");
      refuse(fd);
      continue;
    }
    // The most clients served is counted at the hello: a connection that
    // never says one is closed after its patience and counts for nobody.
    auto client = std::make_shared<Client>(this, fd, cred.pid);
    {
      std::lock_guard lock(clientsMutex_);
      clients_.push_back(client);
    }
    if (!client->start())
      refusals_->write("refused process " + std::to_string(cred.pid) + ": no thread can be made for it");
  }
}

void SocketServer::clientEnded() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(endedFd_, &one, sizeof one);
}

void SocketServer::refuse(int fd) {
  // Sent before the client's hello is read: the client reads it as the
  // hello's reply. The connection's buffer takes it without waiting.
  const auto frame = hal::wire::Writer{}.u32(hal::wire::kHelloRefusedBusy).frame(MessageType::Reply, 0);
  [[maybe_unused]] auto n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

void SocketServer::reap(bool all) {
  std::vector<std::shared_ptr<Client>> done;
  {
    std::lock_guard lock(clientsMutex_);
    auto it = std::partition(clients_.begin(), clients_.end(),
                             [all](const std::shared_ptr<Client>& c) { return !all && !c->finished(); });
    done.assign(it, clients_.end());
    clients_.erase(it, clients_.end());
  }
  if (all) {
    // A call being served when the connections close is made and answered
    // as any other, never made behind an answer that says it failed. A
    // client that does not take its answer is waited for as long as a
    // message may take to arrive; its connection then closes all the same.
    for (auto& c : done) c->stopReading();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.messagePatienceMs);
    for (auto& c : done) {
      while (!c->finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool heldLarge = false;
  for (auto& c : done) {
    c->close();
    c->join();
    heldLarge = heldLarge || c->heldLarge();
  }
  // Large messages leave the heap with free pages the allocator would keep.
  if (heldLarge) ReturnFreeMemory();
}

std::size_t SocketServer::servedLocked() const {
  return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(),
                                                [](const auto& c) { return c->greeted() && !c->finished(); }));
}

std::size_t SocketServer::clientCount() {
  std::lock_guard lock(clientsMutex_);
  return servedLocked();
}

bool SocketServer::admit(Client& client) {
  std::lock_guard lock(clientsMutex_);
  if (servedLocked() >= options_.maxClients) return false;
  client.markGreeted();
  return true;
}

void SocketServer::stopAccepting() {
  if (!accepting_.exchange(false)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
  ::unlink(options_.socketPath.c_str());
}

void SocketServer::closeConnections() { reap(true); }

}  // namespace server
