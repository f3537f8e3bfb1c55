// The single-instance hand-over from outside the process: any bytes a
// later start (or any process of the user) writes to the primary's socket,
// read by the primary's own thread and delivered on the main queue; and
// any content of another application's lock file, read as its pid while a
// lock is held on it. Nothing may crash or hang; a delivered file is an
// absolute path without a NUL.
//
// Input: the first byte picks the part (even: the socket, odd: the lock
// file) and, for the socket, the size of the writes (1-64 bytes); the rest
// is what is written.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatch/RunLoop.h"
#include "ui/SingleInstance.h"

namespace {

constexpr char kPrimary[] = "com.marivane.fuzz.Primary";
constexpr char kOther[] = "com.marivane.fuzz.Other";

struct World {
  World() {
    char pattern[] = "/tmp/marivane-fuzz-instance-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    std::string error;
    if (instance.start({}, [](const ws::InstanceMessage& message) {
          if (message.kind == ws::InstanceMessage::Kind::OpenFile &&
              (message.path.empty() || message.path[0] != '/' || message.path.find('\0') != std::string::npos))
            std::abort();
        }, &error) != ws::SingleInstance::Result::Primary)
      std::abort();
    // Another application's lock, held through an open file of its own.
    otherLock = ::open(ws::InstanceLockPath(kOther).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (otherLock < 0 || ::flock(otherLock, LOCK_EX) != 0) std::abort();
  }
  ws::SingleInstance instance{kPrimary};
  int otherLock = -1;
};

int Connect() {
  const std::string path = ws::InstanceSocketPath(kPrimary);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  ++data;
  --size;
  if (pick & 1) {
    if (::ftruncate(world->otherLock, 0) != 0) return 0;
    if (size && ::pwrite(world->otherLock, data, size, 0) < 0) return 0;
    (void)ws::RunningInstancePid(kOther);
    return 0;
  }
  const int fd = Connect();
  if (fd < 0) std::abort();  // the primary stopped answering
  const std::size_t chunk = (pick >> 1) % 64 + 1;
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t n = at + chunk <= size ? chunk : size - at;
    if (::send(fd, data + at, n, MSG_NOSIGNAL) < 0) break;  // the primary ended the connection
  }
  ::shutdown(fd, SHUT_WR);
  // The primary closes its end once it has read everything (or given up
  // on an oversize message); its deliveries are queued by then.
  char sink[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // No deadline of its own: a wait without end is libFuzzer's timeout,
    // and a machine under load may stall a sound run for seconds.
    if (::poll(&p, 1, -1) < 0) continue;
    const ssize_t n = ::read(fd, sink, sizeof sink);
    if (n <= 0) break;
  }
  ::close(fd);
  while (dispatch::RunMainLoopOnce() > 0) {
  }
  return 0;
}
