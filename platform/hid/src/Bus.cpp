// The simulated-device bus as the managers see it: the folder, its
// sockets, and the source that connects to every device socket there.

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "Internal.h"
#include "dispatch/Clock.h"
#include "dispatch/Locks.h"
#include "hal/RuntimeDirectory.h"
#include "hid/SimulatedHID.h"

namespace hid {

namespace {
std::atomic<std::uint64_t> gDropped{0};
std::atomic<std::uint64_t> gNextConnection{1};
std::atomic<int> gPatienceMs{2000};

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Makes `dir` when missing (mode 0700) and checks that it is a folder of
// this user, narrowing its mode to 0700.
bool EnsurePrivateFolder(const std::string& dir, std::string* error) {
  if (!hal::PrepareRuntimeDirectory(dir, error)) return false;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    *error = "cannot make " + dir + " private: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Makes the missing folders above `dir` (0700); those already there are
// left as they are.
void MakeParents(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
    ::mkdir(dir.substr(0, slash).c_str(), 0700);
}

std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

namespace sim {

std::string BusDirectory() {
  if (const char* dir = std::getenv("MARIVANE_HID_BUS_DIR"); dir && *dir) return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return std::string(runtime) + "/marivane/hid";
  return hal::FallbackRuntimeDirectory() + "/hid";
}

std::uint64_t DroppedConnectionCount() { return gDropped.load(); }

std::chrono::milliseconds SetBusPatience(std::chrono::milliseconds patience) {
  const auto bounded = std::clamp<std::chrono::milliseconds::rep>(patience.count(), 1, 60'000);
  return std::chrono::milliseconds(gPatienceMs.exchange(static_cast<int>(bounded)));
}

}  // namespace sim

namespace detail {

void CountDroppedConnection() { gDropped.fetch_add(1); }

int BusPatienceMs() { return gPatienceMs.load(std::memory_order_relaxed); }

// How long the close after an open the device did not answer may wait for
// room in the device's socket (real time, at most the bus's patience).
constexpr int kCloseAfterOpenPatienceMs = 100;

std::string PrepareBusDirectory(std::string* error) {
  const std::string dir = sim::BusDirectory();
  if (dir.empty() || dir[0] != '/') {
    *error = "the bus folder \"" + dir + "\" is not an absolute path";
    return {};
  }
  if (std::getenv("MARIVANE_HID_BUS_DIR") && *std::getenv("MARIVANE_HID_BUS_DIR")) {
    MakeParents(dir);
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (!EnsurePrivateFolder(std::string(runtime) + "/marivane", error)) return {};
  } else if (!hal::PrepareRuntimeDirectory(hal::FallbackRuntimeDirectory(), error)) {
    return {};
  }
  return EnsurePrivateFolder(dir, error) ? dir : std::string();
}

std::string BusSocketName(std::uint32_t locationID) {
  char name[32];
  std::snprintf(name, sizeof name, "%08x.hid", locationID);
  return name;
}

bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred &&
         cred.uid == ::getuid();
}

std::optional<std::size_t> ReceiveMessage(int fd, std::vector<std::uint8_t>& buffer) {
  buffer.resize(kMaxBusMessage + 1);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
}

bool SendMessage(int fd, std::uint8_t kind, const std::uint8_t* body, std::size_t length, int patienceMs) {
  if (1 + length > kMaxBusMessage) {
    errno = EMSGSIZE;
    return false;
  }
  std::vector<std::uint8_t> message(1 + length);
  message[0] = kind;
  if (length) std::memcpy(message.data() + 1, body, length);
  const int flags = MSG_NOSIGNAL | (patienceMs >= 0 ? MSG_DONTWAIT : 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(patienceMs, 0));
  for (;;) {
    const ssize_t n = ::send(fd, message.data(), message.size(), flags);
    if (n == static_cast<ssize_t>(message.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && patienceMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && (::poll(&p, 1, static_cast<int>(left)) > 0 || errno == EINTR)) continue;
      errno = EAGAIN;
    } else if (n >= 0) {
      errno = EIO;  // a message cut short: not a full socket
    }
    return false;
  }
}

namespace {

class BusSource;

// One connection to a device socket: reads the device's properties, then
// its messages, on a thread of its own; the link of that device for one
// manager.
class BusConnection : public ListenedLink, public std::enable_shared_from_this<BusConnection> {
 public:
  BusConnection(BusSource* source, std::string name, std::string path)
      : source_(source),
        name_(std::move(name)),
        path_(std::move(path)),
        key_("bus:" + name_ + "#" + std::to_string(gNextConnection++)) {}
  ~BusConnection() override { closeFd(); }

  void start() { thread_ = std::thread([self = shared_from_this()] { self->run(); }); }
  // Ends the connection; the reader thread then ends by itself.
  void shutDown() {
    std::lock_guard lock(mutex_);
    shutDownLocked();
  }
  void join() { JoinOrDetach(thread_); }
  bool finished() const { return finished_.load(); }
  const std::string& name() const { return name_; }
  const std::string& key() const { return key_; }

  CFDictionaryRef properties() const override { return properties_.get(); }
  // The device answers at once. One that does not answer within the bus's
  // patience (on the process clock, as every wait of the system) is not
  // opened: the caller goes on, and is told kIOReturnNotResponding.
  IOReturn open(IOOptionBits options) override {
    std::unique_lock lock(mutex_);
    if (gone_ || fd_ < 0) return kIOReturnNoDevice;
    std::uint8_t body[4];
    for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(options >> (8 * i));
    answer_.reset();
    if (!sendLocked(kBusOpen, body, sizeof body)) return kIOReturnNoDevice;
    const int patienceMs = BusPatienceMs();
    const std::uint64_t deadline = dispatch::HostTimeNanos() + static_cast<std::uint64_t>(patienceMs) * 1'000'000ull;
    while (!answer_ && !gone_) {
      const std::uint64_t now = dispatch::HostTimeNanos();
      if (now >= deadline) break;
      answered_.waitFor(lock, deadline - now);
    }
    if (answer_) return *answer_;
    if (gone_) return kIOReturnNoDevice;
    // Should the device come to the open after all, its answer answers
    // nothing, and the close after it leaves the device as it was. A
    // device whose socket stays full a short while longer would lose that
    // close and count itself opened by this client: its connection ends
    // instead, and with it the device's client.
    ++unansweredOpens_;
    if (fd_ >= 0 && !SendMessage(fd_, kBusClose, nullptr, 0, std::min(patienceMs, kCloseAfterOpenPatienceMs)) &&
        (errno == EAGAIN || errno == EWOULDBLOCK)) {
      CountDroppedConnection();
      LogOnce(key_ + ":full", "the device " + name_ + " takes no messages; its connection ends");
      shutDownLocked();
    }
    LogOnce(key_ + ":open", "the device " + name_ + " did not answer an open within " + std::to_string(patienceMs) +
                                " ms; it is not opened");
    return kIOReturnNotResponding;
  }
  void close() override {
    std::lock_guard lock(mutex_);
    if (!gone_ && fd_ >= 0) sendLocked(kBusClose, nullptr, 0);
  }
  IOReturn setReport(IOHIDReportType type, std::uint32_t reportID, const std::uint8_t* bytes,
                     std::size_t length) override {
    if (length + 3 > kMaxBusMessage) return kIOReturnBadArgument;
    std::vector<std::uint8_t> body(2 + length);
    body[0] = static_cast<std::uint8_t>(type);
    body[1] = static_cast<std::uint8_t>(reportID);
    if (length) std::memcpy(body.data() + 2, bytes, length);
    std::lock_guard lock(mutex_);
    if (gone_ || fd_ < 0) return kIOReturnNoDevice;
    return sendLocked(kBusOutput, body.data(), body.size()) ? kIOReturnSuccess : kIOReturnNoDevice;
  }

 private:
  void run();
  bool connectAndReadProperties();
  void shutDownLocked() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    gone_ = true;
    answered_.notifyAll();
  }
  // Sends with the bus's patience. A device whose socket stays full that
  // long takes no messages: its connection ends (a removal), as a client
  // that stops reading is dropped on the device's side.
  bool sendLocked(std::uint8_t kind, const std::uint8_t* body, std::size_t length) {
    if (SendMessage(fd_, kind, body, length, BusPatienceMs())) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      CountDroppedConnection();
      LogOnce(key_ + ":full", "the device " + name_ + " takes no messages; its connection ends");
      shutDownLocked();
    }
    return false;
  }
  void closeFd() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  BusSource* const source_;  // outlives the thread: the source joins it
  const std::string name_;
  const std::string path_;
  const std::string key_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  cf::CFPtr<CFDictionaryRef> properties_;

  mutable std::mutex mutex_;  // guards the fields below
  int fd_ = -1;
  bool gone_ = false;
  std::optional<IOReturn> answer_;
  // Opens that gave up waiting: the answers still owed to them.
  std::uint32_t unansweredOpens_ = 0;
  dispatch::ConditionVariable answered_;
};

class BusSource : public Source {
 public:
  ~BusSource() override { stop(); }

  void start(std::shared_ptr<SourceListener> listener) override {
    std::string error;
    const std::string dir = PrepareBusDirectory(&error);
    if (dir.empty()) {
      LogOnce("bus:" + error, "no simulated-device bus: " + error);
      return;
    }
    {
      std::lock_guard lock(notifyMutex_);
      listener_ = std::move(listener);
      running_ = true;
    }
    dir_ = dir;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd_ >= 0 && ::inotify_add_watch(inotifyFd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      ::close(inotifyFd_);
      inotifyFd_ = -1;
    }
    if (inotifyFd_ < 0) LogOnce("bus-watch:" + dir, "cannot watch " + dir + "; devices plugged later are not seen");
    // Watch first, then list: a socket made in between is seen twice at
    // worst, and a second connection to one device replaces the first.
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) consider(e->d_name);
      ::closedir(d);
    }
    watcher_ = std::thread([this] { watch(); });
  }

  void stop() override {
    {
      std::lock_guard lock(notifyMutex_);
      if (!running_) return;
      running_ = false;
      listener_.reset();
    }
    Signal(wakeFd_);
    JoinOrDetach(watcher_);
    std::vector<std::shared_ptr<BusConnection>> all;
    {
      std::lock_guard lock(connectionsMutex_);
      all.swap(connections_);
    }
    for (auto& c : all) c->shutDown();
    for (auto& c : all) c->join();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    inotifyFd_ = wakeFd_ = -1;
  }

  // From a connection's thread, once the device's properties are read.
  void arrived(const std::shared_ptr<BusConnection>& connection) {
    std::lock_guard lock(notifyMutex_);
    if (!running_) return;
    // A new device at a name replaces the one the name held before.
    auto& current = announced_[connection->name()];
    if (auto old = current.lock(); old && old != connection) {
      listener_->deviceLeft(old->key());
      old->shutDown();
    }
    current = connection;
    listener_->deviceArrived(connection->key(), connection);
  }
  void left(const std::shared_ptr<BusConnection>& connection) {
    std::lock_guard lock(notifyMutex_);
    if (!running_) return;
    auto it = announced_.find(connection->name());
    if (it == announced_.end() || it->second.lock() != connection) return;
    announced_.erase(it);
    listener_->deviceLeft(connection->key());
  }

 private:
  void consider(const std::string& name) {
    if (!EndsWith(name, ".hid") || name[0] == '.' || IsLocalSocketName(name)) return;
    auto connection = std::make_shared<BusConnection>(this, name, dir_ + "/" + name);
    std::vector<std::shared_ptr<BusConnection>> done;
    {
      std::lock_guard lock(connectionsMutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->finished()) {
          done.push_back(*it);
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      connections_.push_back(connection);
    }
    for (auto& c : done) c->join();
    connection->start();
  }

  void watch() {
    alignas(inotify_event) char buffer[4096];
    while (WaitReadable(wakeFd_, inotifyFd_)) {
      for (;;) {
        const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0) consider(event->name);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
  }

  std::string dir_;
  int wakeFd_ = -1;
  int inotifyFd_ = -1;
  std::thread watcher_;

  std::mutex notifyMutex_;  // the listener is called under it
  bool running_ = false;
  std::shared_ptr<SourceListener> listener_;
  std::map<std::string, std::weak_ptr<BusConnection>> announced_;

  std::mutex connectionsMutex_;
  std::vector<std::shared_ptr<BusConnection>> connections_;
};

bool BusConnection::connectAndReadProperties() {
  sockaddr_un address{};
  if (path_.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  {
    std::lock_guard lock(mutex_);
    if (gone_) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;  // a stale file
  if (!PeerIsThisUser(fd)) return false;
  std::vector<std::uint8_t> buffer;
  const auto n = ReceiveMessage(fd, buffer);
  if (!n) return false;
  cf::CFPtr<CFDataRef> xml;
  cf::CFPtr<CFPropertyListRef> plist;
  if (*n <= kMaxBusMessage && buffer[0] == kBusProperties) {
    xml.reset(CFDataCreate(kCFAllocatorDefault, buffer.data() + 1, static_cast<CFIndex>(*n - 1)));
    plist.reset(CFPropertyListCreateWithData(kCFAllocatorDefault, xml.get(), kCFPropertyListImmutable, nullptr,
                                             nullptr));
  }
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) {
    CountDroppedConnection();
    return false;
  }
  properties_.reset(static_cast<CFDictionaryRef>(plist.release()));
  return true;
}

void BusConnection::run() {
  auto self = shared_from_this();
  if (connectAndReadProperties()) {
    source_->arrived(self);
    std::vector<std::uint8_t> buffer;
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = fd_;
    }
    while (const auto n = ReceiveMessage(fd, buffer)) {
      const std::size_t length = *n;
      const std::uint8_t* m = buffer.data();
      if (length <= kMaxBusMessage && m[0] == kBusInput && length >= 2) {
        if (auto l = listener()) l->linkInput(m[1], m + 2, length - 2);
        continue;
      }
      if (length == 5 && m[0] == kBusOpenAnswer) {
        std::lock_guard lock(mutex_);
        if (unansweredOpens_ > 0) {
          --unansweredOpens_;
          continue;
        }
        answer_ = static_cast<IOReturn>(GetU32(m + 1));
        answered_.notifyAll();
        continue;
      }
      CountDroppedConnection();
      break;
    }
    shutDown();
    source_->left(self);
  }
  shutDown();
  finished_ = true;
}

}  // namespace

std::unique_ptr<Source> MakeBusSource() { return std::make_unique<BusSource>(); }

}  // namespace detail

}  // namespace hid
