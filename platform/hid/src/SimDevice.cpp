// Simulated HID devices: the device side (its clients in this process and,
// through its bus socket, in others) and the source that hands this
// process's managers the devices plugged in this process.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Internal.h"
#include "hid/SimulatedHID.h"

namespace hid::sim {

namespace {
// One counter serves client IDs, plug serials and temporary socket names. It starts at 1, so 0
// means that no number was given yet.
std::atomic<std::uint64_t> gNextSerial{1};

// One client's connection from another process.
struct RemoteClient {
  std::mutex sendMutex;  // guards fd
  int fd = -1;
  std::thread reader;
  std::atomic<bool> finished{false};
  std::uint64_t id = 0;

  // False when the client is gone, or did not take the message within the
  // bus's patience: it is then dropped (its reader ends and removes it). A
  // client that stops reading would otherwise hold up the device for good,
  // and with it every other client (an input report goes to each in turn);
  // a client that reads takes a message in microseconds.
  bool send(std::uint8_t kind, const std::uint8_t* body, std::size_t length) {
    // Held for the whole send: input reports and the reader's open answers come from different
    // threads, and closeFd() must not take the descriptor away in between.
    std::lock_guard lock(sendMutex);
    if (fd < 0) return false;
    if (detail::SendMessage(fd, kind, body, length, detail::BusPatienceMs())) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      detail::CountDroppedConnection();
      ::shutdown(fd, SHUT_RDWR);
    }
    return false;
  }
  // Ends the connection but keeps the descriptor, so the reader wakes up while its copy of the
  // number still means this socket.
  void shutDown() {
    std::lock_guard lock(sendMutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Called after join(), or before a reader was started. Setting fd to -1 makes later calls of
  // send() and shutDown() do nothing, and a second close harmless.
  void closeFd() {
    std::lock_guard lock(sendMutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Waits for the reader (or lets it end by itself when called from it).
  void join() { detail::JoinOrDetach(reader); }
};

// Little-endian, the inverse of SimDeviceGetU32: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t SimDeviceGetU32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

// The state behind a Device, shared with its links and bus threads, which may outlive the Device.
// Three locks divide it: mutex for plugged, clients and seizedBy, handlerMutex for the handler,
// busMutex for the socket fields. Where locks nest, the registry's mutex or busMutex is taken
// first and mutex second; the opposite order could deadlock.
struct Device::Core : std::enable_shared_from_this<Device::Core> {
  // A null remote marks a client of this process. The listener is weak, so being listed here
  // doesn't keep it alive.
  struct Client {
    std::uint64_t id = 0;
    bool open = false;
    std::weak_ptr<detail::LinkListener> listener;  // a client of this process
    std::shared_ptr<RemoteClient> remote;          // a client of another process
  };

  explicit Core(DeviceProperties p, Reach r)
      : props(p),
        reach(r),
        properties(detail::MakeProperties(p.vendorID, p.productID, p.locationID, p.maxInputReportSize,
                                          p.maxOutputReportSize)) {}

  std::uint64_t addClient(std::shared_ptr<RemoteClient> remote) {
    std::lock_guard lock(mutex);
    Client c;
    c.id = gNextSerial++;
    c.remote = std::move(remote);
    // Set before the client's reader starts, because serve() uses this id for every call it makes.
    if (c.remote) c.remote->id = c.id;
    clients.push_back(c);
    return c.id;
  }
  void removeClient(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(clients, [id](const Client& c) { return c.id == id; });
    // A client that goes away without closing must give up its seizure, or no other client could
    // open the device again.
    if (seizedBy == id) seizedBy.reset();
  }
  // The caller holds mutex, and must not use the pointer once clients has changed, since the
  // vector may move its elements.
  Client* find(std::uint64_t id) {
    auto it = std::find_if(clients.begin(), clients.end(), [id](const Client& c) { return c.id == id; });
    return it == clients.end() ? nullptr : &*it;
  }
  void setListener(std::uint64_t id, std::weak_ptr<detail::LinkListener> listener) {
    std::lock_guard lock(mutex);
    if (Client* c = find(id)) c->listener = std::move(listener);
  }
  // A seizure refuses later opens by other clients but doesn't close those already open. The
  // client that holds it may open again, and keeps it even if the seize option is then missing.
  IOReturn openClient(std::uint64_t id, IOOptionBits options) {
    std::lock_guard lock(mutex);
    Client* c = plugged ? find(id) : nullptr;
    if (!c) return kIOReturnNoDevice;
    if (seizedBy && *seizedBy != id) return kIOReturnExclusiveAccess;
    if (options & kIOHIDOptionsTypeSeizeDevice) seizedBy = id;
    c->open = true;
    return kIOReturnSuccess;
  }
  // The client stays listed and may open again, but its seizure ends here.
  void closeClient(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (Client* c = find(id)) c->open = false;
    if (seizedBy == id) seizedBy.reset();
  }
  IOReturn output(std::uint64_t id, IOHIDReportType type, std::uint32_t reportID, const std::uint8_t* bytes,
                  std::size_t length) {
    {
      std::lock_guard lock(mutex);
      Client* c = plugged ? find(id) : nullptr;
      if (!c || !c->open) return kIOReturnNoDevice;
    }
    // The handler is copied and called with no lock held, so it may itself send an input report or
    // replace the handler without deadlock. Without a handler the report is dropped and still
    // counts as success.
    OutputHandler call;
    {
      std::lock_guard lock(handlerMutex);
      call = handler;
    }
    if (call) call(type, reportID, bytes, length);
    return kIOReturnSuccess;
  }

  // --- the bus side ---------------------------------------------------------
  bool publish(std::string* error);
  void withdraw();
  void acceptLoop(int listen, int wake);
  void serve(const std::shared_ptr<RemoteClient>& client);
  void joinFinishedClients();

  const DeviceProperties props;
  const Reach reach;
  const cf::CFPtr<CFDictionaryRef> properties;
  // New at each plugging, so a device plugged in again is announced under another key.
  std::uint64_t plugSerial = 0;

  mutable std::mutex mutex;
  bool plugged = false;
  std::vector<Client> clients;
  std::optional<std::uint64_t> seizedBy;

  std::mutex handlerMutex;
  OutputHandler handler;

  std::mutex busMutex;  // the fields below
  // Going back to -1 is also how acceptLoop() learns that withdraw() has taken the fields.
  int listenFd = -1;
  int wakeFd = -1;
  std::string socketName;
  std::string socketPath;
  std::thread acceptThread;
  // Kept apart from clients because the reader removes itself from there, while its thread still
  // has to be joined and its descriptor closed.
  std::vector<std::shared_ptr<RemoteClient>> remotes;
};

}  // namespace hid::sim

namespace hid::detail {

namespace {

using sim::Device;

class SimLink;

// The simulated devices plugged in this process and the sources that want
// to hear of them. Sources are told under the registry's lock, so a stopped
// source is told nothing more.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Device::Core>> plugged;
  std::vector<std::pair<Source*, std::shared_ptr<SourceListener>>> sources;
  // A multiset because one name can be held twice for a moment: withdraw() unlinks the socket
  // before it gives up the name, so another device may publish the same location in between.
  std::multiset<std::string> socketNames;
};
// Never deleted, so sources and devices destroyed during program exit still find it.
Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

std::string KeyOf(const Device::Core& core) { return "sim:" + std::to_string(core.plugSerial); }

// One client of the device for as long as the link lives: the constructor registers it and the
// destructor removes it. The link keeps the core alive after an unplug, but its id is no longer
// listed then, so open() and setReport() return kIOReturnNoDevice, even if the device is plugged
// in again.
class SimLink : public Link {
 public:
  explicit SimLink(std::shared_ptr<Device::Core> core) : core_(std::move(core)), id_(core_->addClient(nullptr)) {}
  ~SimLink() override { core_->removeClient(id_); }
  CFDictionaryRef properties() const override { return core_->properties.get(); }
  void setListener(std::weak_ptr<LinkListener> listener) override { core_->setListener(id_, std::move(listener)); }
  IOReturn open(IOOptionBits options) override { return core_->openClient(id_, options); }
  void close() override { core_->closeClient(id_); }
  IOReturn setReport(IOHIDReportType type, std::uint32_t reportID, const std::uint8_t* bytes,
                     std::size_t length) override {
    return core_->output(id_, type, reportID, bytes, length);
  }

 private:
  // Must stay declared before id_, whose initializer calls addClient() through it.
  const std::shared_ptr<Device::Core> core_;
  const std::uint64_t id_;
};

class LocalSimSource : public Source {
 public:
  // Listing the present devices and registering happen under one lock, so a device plugged at the
  // same moment is announced once, not missed or repeated. The listener is called with that lock
  // held and must not plug, unplug or stop a source from inside the call.
  void start(std::shared_ptr<SourceListener> listener) override {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (const auto& core : r.plugged) listener->deviceArrived(KeyOf(*core), std::make_shared<SimLink>(core));
    r.sources.emplace_back(this, std::move(listener));
  }
  // Waits for an announcement in progress, since those run under the same lock. Calling it twice
  // is harmless, and the destructor relies on that.
  void stop() override {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.sources, [this](const auto& s) { return s.first == this; });
  }
  ~LocalSimSource() override { stop(); }
};

}  // namespace

std::unique_ptr<Source> MakeLocalSimSource() { return std::make_unique<LocalSimSource>(); }

bool IsLocalSocketName(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.socketNames.count(name) > 0;
}

}  // namespace hid::detail

namespace hid::sim {

using detail::TheRegistry;

Device::Device(DeviceProperties properties, Reach reach) : core_(std::make_shared<Core>(properties, reach)) {}

Device::~Device() { unplug(); }

const DeviceProperties& Device::properties() const { return core_->props; }

// A report already being delivered may still reach the old handler after this returns, because
// output() calls a copy.
void Device::setOutputHandler(OutputHandler handler) {
  std::lock_guard lock(core_->handlerMutex);
  core_->handler = std::move(handler);
}

// The bus comes first and the sources of this process second, so a failed publish has announced
// nothing to them. Plugging a plugged device succeeds and changes nothing.
bool Device::plug(std::string* error) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->plugged) return true;
    // Plugged before the socket exists, so no early client is turned away.
    core_->plugged = true;
    core_->plugSerial = gNextSerial++;
  }
  if (core_->reach == Reach::ProcessAndBus) {
    // publish() writes its error without checking the pointer, while the caller's may be null.
    std::string message;
    if (!core_->publish(&message)) {
      {
        std::lock_guard lock(core_->mutex);
        core_->plugged = false;
        core_->clients.clear();
      }
      if (error) *error = message;
      return false;
    }
  }
  auto& r = TheRegistry();
  std::lock_guard registryLock(r.mutex);
  r.plugged.push_back(core_);
  for (const auto& [source, listener] : r.sources)
    listener->deviceArrived(detail::KeyOf(*core_), std::make_shared<detail::SimLink>(core_));
  return true;
}

// The clients are cleared before the sources hear of it, so a link used from then on already gets
// kIOReturnNoDevice. A second call returns early, which lets the destructor call it regardless.
void Device::unplug() {
  {
    auto& r = TheRegistry();
    std::lock_guard registryLock(r.mutex);
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->plugged) return;
      core_->plugged = false;
      core_->clients.clear();
      core_->seizedBy.reset();
    }
    std::erase(r.plugged, core_);
    for (const auto& [source, listener] : r.sources) listener->deviceLeft(detail::KeyOf(*core_));
  }
  // Runs with both locks released: it waits for bus threads that may need the core's mutex, and
  // takes the registry's mutex itself.
  core_->withdraw();
}

bool Device::plugged() const {
  std::lock_guard lock(core_->mutex);
  return core_->plugged;
}

// True means that the device was plugged, not that some client took the report; clients that
// aren't open are passed over.
bool Device::sendInputReport(const std::uint8_t* bytes, std::size_t length, std::uint32_t reportID) {
  if (length && !bytes) return false;
  std::vector<std::shared_ptr<RemoteClient>> remote;
  {
    // Clients of this process only queue the report: told under the lock.
    std::lock_guard lock(core_->mutex);
    if (!core_->plugged) return false;
    for (const auto& c : core_->clients) {
      if (!c.open) continue;
      if (c.remote) {
        remote.push_back(c.remote);
      } else if (auto l = c.listener.lock()) {
        l->linkInput(reportID, bytes, length);
      }
    }
  }
  // Sent after the lock is released, because a slow client may hold up a send for the bus's
  // patience. The shared pointers keep the clients alive meanwhile.
  if (!remote.empty()) {
    std::vector<std::uint8_t> body(1 + length);
    // The ID goes first, as one byte, even when it is 0: report 5 with the data AA BB travels as
    // 05 AA BB.
    body[0] = static_cast<std::uint8_t>(reportID);
    if (length) std::memcpy(body.data() + 1, bytes, length);
    for (const auto& c : remote) c->send(detail::kBusInput, body.data(), body.size());
  }
  return true;
}

std::size_t Device::openClientCount() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::size_t>(
      std::count_if(core_->clients.begin(), core_->clients.end(), [](const Core::Client& c) { return c.open; }));
}

// --- the bus side -------------------------------------------------------------

bool Device::Core::publish(std::string* error) {
  const std::string dir = detail::PrepareBusDirectory(error);
  if (dir.empty()) return false;
  const std::string name = detail::BusSocketName(props.locationID);
  const std::string path = dir + "/" + name;
  sockaddr_un address{};
  // Equal is too long as well, since the copy includes the closing zero.
  if (path.size() >= sizeof address.sun_path) {
    *error = "the bus socket path " + path + " is too long";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // A socket file already there belongs to a live device, or was left by
  // one that ended without removing it.
  {
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A leftover file refuses the connection. It needs no unlink, because the rename below
    // replaces it.
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      *error = "a device already holds the location " + name;
      return false;
    }
  }
  // Bound and listening under a passing name first, then renamed: a
  // manager that sees the name can always connect.
  const std::string temporary = dir + "/." + name + "." + std::to_string(::getpid()) + "." +
                                std::to_string(gNextSerial++);
  sockaddr_un bindAddress = address;
  // Longer than the final path, so it needs its own check.
  if (temporary.size() >= sizeof bindAddress.sun_path) {
    *error = "the bus socket path " + temporary + " is too long";
    return false;
  }
  std::memcpy(bindAddress.sun_path, temporary.c_str(), temporary.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make the bus socket: ") + std::strerror(errno);
    return false;
  }
  auto& r = TheRegistry();
  {
    std::lock_guard lock(r.mutex);
    // Entered before the rename makes the socket visible, so whoever sees the file already gets
    // the right answer from IsLocalSocketName().
    r.socketNames.insert(name);
  }
  ::unlink(temporary.c_str());
  // Leaves at most mode 0600 on the socket file, so other users can't connect to it.
  const mode_t oldMask = ::umask(0177);
  const bool ready = ::bind(fd, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) == 0 &&
                     ::listen(fd, 8) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
  // Saved at once, since the close and unlink below may overwrite errno.
  const int savedErrno = errno;
  ::umask(oldMask);
  if (!ready) {
    ::close(fd);
    ::unlink(temporary.c_str());
    std::lock_guard lock(r.mutex);
    // Erasing by iterator removes one entry; erasing by value would also drop the same name held
    // by another device.
    r.socketNames.erase(r.socketNames.find(name));
    *error = "cannot publish " + path + ": " + std::strerror(savedErrno);
    return false;
  }

  std::lock_guard lock(busMutex);
  listenFd = fd;
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  socketName = name;
  socketPath = path;
  // The thread gets its descriptors now: they stay open until it ended.
  acceptThread = std::thread([self = shared_from_this(), listen = fd, wake = wakeFd] { self->acceptLoop(listen, wake); });
  return true;
}

// Runs on its own thread until withdraw() signals wake. A new client is sent the properties before
// it is listed, so they are the first message on its connection, ahead of any input report.
void Device::Core::acceptLoop(int listen, int wake) {
  while (detail::WaitReadable(wake, listen)) {
    int fd = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!detail::PeerIsThisUser(fd)) {
      ::close(fd);
      continue;
    }
    auto client = std::make_shared<RemoteClient>();
    client->fd = fd;
    // A reader can't join itself, so those that have ended are cleaned up when the next client
    // arrives, or by withdraw().
    joinFinishedClients();
    cf::CFPtr<CFDataRef> xml(
        CFPropertyListCreateData(kCFAllocatorDefault, properties.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    if (!xml || !client->send(detail::kBusProperties, CFDataGetBytePtr(xml.get()),
                              static_cast<std::size_t>(CFDataGetLength(xml.get())))) {
      client->closeFd();
      continue;
    }
    {
      std::lock_guard lock(mutex);
      if (!plugged) {
        client->closeFd();
        continue;
      }
    }
    std::lock_guard lock(busMutex);
    // Withdrawn meanwhile: the list this loop would add to was already
    // taken by withdraw(), which joins only the readers it took.
    if (listenFd != listen) {
      client->closeFd();
      continue;
    }
    // If unplug() has just cleared the clients, this one is listed late, but it is also in
    // remotes: withdraw() ends it there and its reader takes it off the list.
    addClient(client);
    remotes.push_back(client);
    // Started under the lock: nobody sees the client without its reader.
    client->reader = std::thread([self = shared_from_this(), client] { self->serve(client); });
  }
}

// Reads one client's messages until it goes or sends something malformed.
void Device::Core::serve(const std::shared_ptr<RemoteClient>& client) {
  std::vector<std::uint8_t> buffer;
  int fd;
  {
    // Copied so that waiting for a message doesn't hold sendMutex, which would block every send to
    // this client.
    std::lock_guard lock(client->sendMutex);
    fd = client->fd;
  }
  while (const auto n = detail::ReceiveMessage(fd, buffer)) {
    const std::size_t length = *n;
    const std::uint8_t* m = buffer.data();
    bool ok = length <= detail::kMaxBusMessage;
    // An open is the kind byte and four little-endian bytes of options, 5 in all; the answer
    // carries the IOReturn in the same byte order.
    if (ok && m[0] == detail::kBusOpen && length == 5) {
      std::uint8_t answer[4];
      PutU32(answer, static_cast<std::uint32_t>(openClient(client->id, SimDeviceGetU32(m + 1))));
      client->send(detail::kBusOpenAnswer, answer, sizeof answer);
    } else if (ok && m[0] == detail::kBusClose && length == 1) {
      closeClient(client->id);
    } else if (ok && m[0] == detail::kBusOutput && length >= 3 &&
               (m[1] == kIOHIDReportTypeOutput || m[1] == kIOHIDReportTypeFeature)) {
      // Byte 1 is the report type, byte 2 the report ID and the rest the data, which may be empty
      // at length 3. The result isn't sent back to the client.
      output(client->id, static_cast<IOHIDReportType>(m[1]), m[2], m + 3, length - 3);
    } else {
      detail::CountDroppedConnection();
      break;
    }
  }
  // Off the list first, so no further report picks this client. The finished mark comes last,
  // because from then on another thread may join this one and close the descriptor.
  removeClient(client->id);
  client->shutDown();
  client->finished = true;
}

void Device::Core::joinFinishedClients() {
  std::vector<std::shared_ptr<RemoteClient>> done;
  {
    std::lock_guard lock(busMutex);
    for (auto it = remotes.begin(); it != remotes.end();) {
      if ((*it)->finished) {
        done.push_back(*it);
        it = remotes.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without busMutex, so waiting for a reader doesn't block withdraw() or a publish.
  for (auto& c : done) {
    c->join();
    c->closeFd();
  }
}

// Takes everything out under the lock and waits without it: acceptLoop() may need busMutex to
// finish with the client in hand, so joining under the lock would deadlock.
void Device::Core::withdraw() {
  std::thread accepting;
  std::vector<std::shared_ptr<RemoteClient>> clientsToEnd;
  std::string name, path;
  int listen, wake;
  {
    std::lock_guard lock(busMutex);
    accepting = std::move(acceptThread);
    clientsToEnd.swap(remotes);
    name = std::exchange(socketName, {});
    path = std::exchange(socketPath, {});
    listen = std::exchange(listenFd, -1);
    wake = std::exchange(wakeFd, -1);
  }
  detail::Signal(wake);
  detail::JoinOrDetach(accepting);
  if (!path.empty()) ::unlink(path.c_str());
  // Closed after the accept thread was joined, since it uses both descriptors until it ends.
  if (listen >= 0) ::close(listen);
  if (wake >= 0) ::close(wake);
  // All connections are shut down before the first join, so the readers end side by side instead
  // of one after another.
  for (auto& c : clientsToEnd) c->shutDown();
  for (auto& c : clientsToEnd) {
    c->join();
    c->closeFd();
  }
  if (!name.empty()) {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.socketNames.find(name); it != r.socketNames.end()) r.socketNames.erase(it);
  }
}

}  // namespace hid::sim
