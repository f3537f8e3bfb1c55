// One instance per user: the lock file, the socket and the hand-over of a
// later start's files.
#include "ui/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "ServicesInternal.h"
#include "cf/CoreFoundation.h"
#include "dispatch/dispatch.h"
#include "hal/RuntimeDirectory.h"

namespace ws {

// Settles which of a user's processes is the primary for an identifier and carries the files of
// later starts to it. start() takes the folder's lock and then tries a non-blocking flock on the
// identifier's lock file: the process that gets it listens on the socket beside it, and one that
// does not connects there and sends its messages. In the primary, the Server's thread cuts the
// incoming bytes into messages and posts them to the main queue, where the handler runs. The flock
// decides whether an instance runs; the pid in the file only informs.
std::string InstanceDirectory() { return hal::UserRuntimeDirectory() + "/marivane"; }
std::string InstanceLockPath(const std::string& id) { return InstanceDirectory() + "/" + id + ".lock"; }
std::string InstanceSocketPath(const std::string& id) { return InstanceDirectory() + "/" + id + ".socket"; }

// The identifier becomes a file name, so a slash is refused, and so is a leading dot, which rules
// out "." and "..". At 200 bytes the longest name, with ".socket", has 207, within the usual limit
// of 255.
bool IsUsableBundleIdentifier(const std::string& id) {
  if (id.empty() || id.size() > 200 || id[0] == '.') return false;
  // unsigned char, because std::isalnum is undefined for the negative values that bytes above 127
  // have where char is signed.
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

namespace {

using services::DirectoryLock;
using services::Log;

// The address of the socket file at `path`. A path too long for a socket
// address (a long runtime directory) is reached through its folder, held
// open while the address is in use: /proc/self/fd/<folder>/<name>. The
// socket itself stays where the path says, beside its lock.
class SocketAddress {
 public:
  // Tries the path itself first, then the way through the folder. sun_path has 108 bytes on Linux:
  // a path of 107 fits with its terminator, one of 108 takes the second way. When both fail
  // sun_path stays zeroed, which is what usable() tests.
  explicit SocketAddress(const std::string& path) {
    address_.sun_family = AF_UNIX;
    if (Fill(path)) return;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return;
    // substr(slash) keeps the slash: with folder_ 7, ".../a.socket" becomes
    // "/proc/self/fd/7/a.socket".
    if (!Fill("/proc/self/fd/" + std::to_string(folder_) + path.substr(slash))) {
      ::close(folder_);
      folder_ = -1;
    }
  }
  // The object must outlive the bind or connect that uses its address, since the /proc path leads
  // nowhere once the folder is closed.
  ~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool usable() const { return address_.sun_path[0] != '\0'; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }

 private:
  bool Fill(const std::string& path) {
    if (path.empty() || path.size() >= sizeof address_.sun_path) return false;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    return true;
  }

  sockaddr_un address_{};
  int folder_ = -1;
};

// Returns a blocking descriptor that the caller must close, or -1. A socket file left behind
// without a listener refuses the connection and gives -1 too.
int Connect(const std::string& path) {
  SocketAddress address(path);
  if (!address.usable()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address.get(), address.size()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Parsing stops at the first character that is no digit, so "4321\n" gives 4321. An empty file, as
// an ended primary leaves it, gives nothing.
std::optional<pid_t> ReadPid(int fd) {
  char text[32];
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  auto result = std::from_chars(text, text + n, pid);
  if (result.ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// The pid of the process holding the lock file, when one holds it.
std::optional<pid_t> LockHolder(const std::string& lockPath) {
  // Non-blocking, and a regular file only: a FIFO in the lock file's
  // place cannot hang the start.
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<pid_t> holder;
  // Only a lock held elsewhere fails with EWOULDBLOCK. A holder whose pid cannot be read counts as
  // 0, so callers can tell "runs, pid unknown" from "does not run", which is nullopt.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) holder = ReadPid(fd).value_or(0);
  ::close(fd);  // also drops our own probe's lock
  return holder;
}

// Frames each message as a four-byte length, highest byte first, and the body; a Reopen is a bare
// zero length. A path of 300 bytes starts with 00 00 01 2C. takeMessages() is the reverse. When
// this returns false, earlier messages may already have arrived.
bool SendFrames(int fd, const std::vector<InstanceMessage>& messages) {
  for (const auto& message : messages) {
    std::string body = message.kind == InstanceMessage::Kind::OpenFile ? message.path : std::string();
    auto length = static_cast<std::uint32_t>(body.size());
    std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
    frame += body;
    // send() may take only part of a frame, so the loop goes on behind the bytes already taken.
    for (std::size_t sent = 0; sent < frame.size();) {
      // MSG_NOSIGNAL turns a closed peer into an error; a SIGPIPE would by default end this
      // process.
      ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
  }
  return true;
}

// A message as it arrived, or nothing (and a log line) when it must be
// dropped.
std::optional<InstanceMessage> ReadMessage(const std::string& body) {
  if (body.empty()) return InstanceMessage{InstanceMessage::Kind::Reopen, {}};
  // The string is made only to test that the bytes are UTF-8; the message keeps the bytes
  // themselves. NUL is valid UTF-8 but would cut the path short in C calls, so it is looked for
  // separately.
  cf::CFPtr<CFStringRef> text(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(body.data()),
                                                      static_cast<CFIndex>(body.size()), kCFStringEncodingUTF8,
                                                      false));
  if (!text || body.find('\0') != std::string::npos) {
    Log("dropped a malformed message from a later start");
    return std::nullopt;
  }
  // A relative path would be resolved against the primary's directory, not the sender's; start()
  // sends absolute ones.
  if (body[0] != '/') {
    Log("dropped a relative path from a later start: " + body);
    return std::nullopt;
  }
  return InstanceMessage{InstanceMessage::Kind::OpenFile, body};
}

}  // namespace

// ---------------------------------------------------------------------------
// The primary's socket, served by a thread of its own.

struct SingleInstance::Server {
  // Held by shared_ptr apart from the Server, because blocks waiting on the main queue may run
  // after the Server is gone. They then find an empty handler.
  struct Delivery {
    std::mutex mutex;
    Handler handler;
  };
  // buffer keeps the bytes that do not yet make a whole message.
  struct Client {
    int fd;
    std::string buffer;
  };

  std::string path;
  int listenFd = -1;
  // An eventfd that stop() writes to, so that the poll() in serve() returns.
  int wakeFd = -1;
  std::thread thread;
  std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();

  ~Server() { stop(); }

  // Call it with the folder's lock and the lock file's flock held: only then is a socket file at
  // the path a leftover that may be removed, and bind() would fail while it exists. After a
  // failure the descriptors stay in the members until stop() closes them.
  bool listen(std::string socketPath, std::string* error) {
    path = std::move(socketPath);
    SocketAddress address(path);
    if (!address.usable()) {
      *error = "the socket path " + path + " is too long for a socket address and its folder cannot stand in";
      return false;
    }
    ::unlink(path.c_str());  // left by an instance that ended without cleaning up
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakeFd = ::eventfd(0, EFD_CLOEXEC);
    // The folder lets nobody else in, so nobody can reach the socket
    // before it is made private.
    if (listenFd < 0 || wakeFd < 0 || ::bind(listenFd, address.get(), address.size()) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listenFd, 16) != 0) {
      *error = "cannot listen on " + path + ": " + std::strerror(errno);
      ::unlink(path.c_str());
      return false;
    }
    // Started last, so the thread finds path and descriptors set; they change only after stop()
    // has joined it.
    thread = std::thread([this] { serve(); });
    return true;
  }

  // Clears the handler first, so blocks still queued deliver nothing, and joins the thread before
  // closing the descriptors it polls. A second call finds nothing left to do.
  void stop() {
    {
      std::lock_guard lock(delivery->mutex);
      delivery->handler = nullptr;
    }
    if (thread.joinable()) {
      // An eventfd takes exactly eight bytes; any count above zero makes it readable.
      std::uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    if (listenFd >= 0) {
      ::close(listenFd);
      ::unlink(path.c_str());
    }
    if (wakeFd >= 0) ::close(wakeFd);
    listenFd = wakeFd = -1;
  }

  // Runs on the server's thread. The block captures the shared Delivery and not this, so it does
  // not depend on the Server's life.
  void deliver(InstanceMessage message) {
    dispatch_async(dispatch_get_main_queue(), [delivery = delivery, message = std::move(message)] {
      // Copied under the mutex but called outside it: a handler may call setHandler() or destroy
      // the instance, and both lock this mutex.
      Handler handler;
      {
        std::lock_guard lock(delivery->mutex);
        handler = delivery->handler;
      }
      if (handler) handler(message);
    });
  }

  // Takes every whole message off the client's buffer; false when the
  // connection must end (an oversize message leaves no way to go on).
  bool takeMessages(Client& client) {
    for (;;) {
      // One read can bring several messages or part of one; an incomplete length or body waits in
      // the buffer for the next read.
      if (client.buffer.size() < 4) return true;
      // By way of unsigned char, since a signed 0xFF would widen to 0xFFFFFFFF and swamp the other
      // bytes.
      auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(client.buffer[i])); };
      std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
      // Checked before the body is awaited, so a huge length cannot make the buffer grow to match
      // it.
      if (length > kInstanceMessageMaxBytes) {
        Log("dropped an oversize message (" + std::to_string(length) + " bytes) from a later start");
        return false;
      }
      if (client.buffer.size() < 4 + length) return true;
      // A message that ReadMessage() drops still has a known length, so the next one is found in
      // its place.
      if (auto message = ReadMessage(client.buffer.substr(4, length))) deliver(std::move(*message));
      client.buffer.erase(0, 4 + length);
    }
  }

  // The client list belongs to this thread alone and needs no lock. The poll set is rebuilt each
  // round: the wake descriptor, the listener, then client i at index i + 2.
  void serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        Log(std::string("the instance socket stopped: ") + std::strerror(errno));
        break;
      }
      if (fds[0].revents) break;
      // Backwards, so erasing client i moves only clients already handled and the others keep
      // their index in fds. New clients are accepted after the loop because fds has no entry for
      // them yet.
      for (std::size_t i = clients.size(); i-- > 0;) {
        // Any event counts, not just POLLIN: after a hang-up or an error the read() reports the
        // end.
        if (!fds[i + 2].revents) continue;
        char chunk[8192];
        ssize_t n = ::read(clients[i].fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        bool keep = n > 0;
        if (keep) {
          clients[i].buffer.append(chunk, static_cast<std::size_t>(n));
          keep = takeMessages(clients[i]);
        } else if (!clients[i].buffer.empty()) {
          Log("dropped a truncated message from a later start");
        }
        if (!keep) {
          ::close(clients[i].fd);
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[1].revents & POLLIN) {
        // Non-blocking, so a read that finds nothing returns EAGAIN instead of holding up the
        // other clients.
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) clients.push_back({fd, {}});
      }
    }
    for (const auto& c : clients) ::close(c.fd);
  }
};

// ---------------------------------------------------------------------------

std::optional<pid_t> RunningInstancePid(const std::string& id) {
  if (!IsUsableBundleIdentifier(id)) return std::nullopt;
  // start() holds this lock exclusively, so the brief shared flock of the probe cannot make a
  // starting process believe that a primary exists.
  DirectoryLock directory(InstanceDirectory(), false);
  if (!directory.held()) return std::nullopt;
  return LockHolder(InstanceLockPath(id));
}

// True means that all bytes were written to the socket, not that the primary has handled them;
// there is no reply.
bool SendToRunningInstance(const std::string& id, const std::vector<InstanceMessage>& messages, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!IsUsableBundleIdentifier(id)) {
    *error = "\"" + id + "\" cannot name an application";
    return false;
  }
  int fd = -1;
  {
    // Covers the check and the connect together, so the primary cannot go through its destructor
    // between them. It is released before the sending, which may block.
    DirectoryLock directory(InstanceDirectory(), false);
    if (!directory.held() || !LockHolder(InstanceLockPath(id))) {
      *error = id + " does not run";
      return false;
    }
    fd = Connect(InstanceSocketPath(id));
  }
  if (fd < 0) {
    *error = id + " does not answer on " + InstanceSocketPath(id);
    return false;
  }
  bool sent = SendFrames(fd, messages);
  ::close(fd);
  if (!sent) *error = "the running " + id + " went away";
  return sent;
}

SingleInstance::SingleInstance(std::string bundleIdentifier) : bundleIdentifier_(std::move(bundleIdentifier)) {}

SingleInstance::~SingleInstance() {
  if (lockFd_ < 0) return;
  // Ends under the folder's lock: a later start sees a primary that still
  // answers or none at all.
  DirectoryLock directory(InstanceDirectory(), true);
  // The socket goes while the lock file is still held, and closing that file releases the flock.
  // The file itself stays: were it removed, two processes could hold locks on different files of
  // the same name.
  server_.reset();
  (void)!::ftruncate(lockFd_, 0);
  ::close(lockFd_);
}

// Does nothing unless this process is the primary. Messages that reach the main queue while the
// handler is empty are dropped, not kept for a later one.
void SingleInstance::setHandler(Handler handler) {
  if (!server_) return;
  std::lock_guard lock(server_->delivery->mutex);
  server_->delivery->handler = std::move(handler);
}

SingleInstance::Result SingleInstance::start(const std::vector<std::string>& files, Handler handler,
                                             std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  // A repeated call on a primary ignores its files and its handler.
  if (lockFd_ >= 0) return Result::Primary;
  if (!IsUsableBundleIdentifier(bundleIdentifier_)) {
    *error = "the bundle identifier \"" + bundleIdentifier_ + "\" cannot name a lock file";
    return Result::Failed;
  }
  std::vector<InstanceMessage> messages;
  for (const auto& file : files) {
    if (file.empty()) continue;
    std::error_code ec;
    // Made absolute here because the primary may run in another directory. "." and ".." are folded
    // as text, without following links: "../a.txt" from /home/u/docs gives /home/u/a.txt.
    std::string path = std::filesystem::absolute(file, ec).lexically_normal().string();
    // The receiver's own limit: one longer message would make it close the connection and lose
    // those behind it.
    if (ec || path.size() > kInstanceMessageMaxBytes) {
      Log("cannot hand over the file " + file);
      continue;
    }
    messages.push_back({InstanceMessage::Kind::OpenFile, path});
  }
  // With no file to open, the primary still learns of the new start.
  if (messages.empty()) messages.push_back({InstanceMessage::Kind::Reopen, {}});
  if (!services::PrepareInstanceDirectory(error)) return Result::Failed;

  const std::string lockPath = InstanceLockPath(bundleIdentifier_);
  std::optional<pid_t> unanswering;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Lives for one attempt: going round the loop releases the folder, which an ending primary
    // needs for its destructor.
    std::optional<DirectoryLock> directory;
    directory.emplace(InstanceDirectory(), true);
    if (!directory->held()) {
      *error = "cannot lock " + InstanceDirectory() + ": " + std::strerror(errno);
      return Result::Failed;
    }
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, and with it a flock
    // that would outlast this process.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = "cannot open " + lockPath + ": " + std::strerror(errno);
      return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      auto server = std::make_shared<Server>();
      // Set before listen() starts the thread, so the first message finds it. This branch returns
      // in every case, so no later attempt meets the moved-from handler.
      server->delivery->handler = std::move(handler);
      if (!server->listen(InstanceSocketPath(bundleIdentifier_), error)) {
        ::close(fd);
        return Result::Failed;
      }
      std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        Log("cannot write the pid into " + lockPath + ": " + std::strerror(errno));
      // Kept open as long as the instance lives, since closing it gives up the flock.
      lockFd_ = fd;
      server_ = std::move(server);
      return Result::Primary;
    }
    if (errno != EWOULDBLOCK) {
      *error = "cannot lock " + lockPath + ": " + std::strerror(errno);
      ::close(fd);
      return Result::Failed;
    }
    unanswering = ReadPid(fd);
    ::close(fd);
    int socket = Connect(InstanceSocketPath(bundleIdentifier_));
    if (socket < 0) continue;  // its holder is ending: look again
    // Once connected, the folder is no longer needed, and sending may block until the primary
    // reads.
    directory.reset();
    bool sent = SendFrames(socket, messages);
    ::close(socket);
    runningPid_ = unanswering.value_or(0);
    if (sent) return Result::HandedOver;
    *error = "the running instance (pid " + std::to_string(runningPid_) + ") went away";
    return Result::Failed;
  }
  *error = "the running instance (pid " + std::to_string(unanswering.value_or(0)) + ") does not answer on " +
           InstanceSocketPath(bundleIdentifier_);
  return Result::Failed;
}

// The caller must keep the returned object, since its destructor gives up the primary's place.
// After a hand-over the function does not return; null means that the program goes on unguarded.
std::unique_ptr<SingleInstance> RunAsSingleInstance(const std::string& bundleIdentifier,
                                                    const std::vector<std::string>& files,
                                                    SingleInstance::Handler handler) {
  auto instance = std::make_unique<SingleInstance>(bundleIdentifier);
  std::string error;
  switch (instance->start(files, std::move(handler), &error)) {
    case SingleInstance::Result::Primary:
      return instance;
    case SingleInstance::Result::HandedOver:
      std::fprintf(stderr, "%s: already running (pid %d)\n", services::ProgramName().c_str(),
                   static_cast<int>(instance->runningPid()));
      std::fflush(stderr);
      std::exit(0);
    case SingleInstance::Result::Failed:
      break;
  }
  Log(error + "; running without the single-instance guard");
  return nullptr;
}

}  // namespace ws
