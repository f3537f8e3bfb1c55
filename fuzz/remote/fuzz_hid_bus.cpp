// A simulated HID device's bus socket, from the other end: any messages a
// client process of the same user sends (opens with any options, closes,
// output and feature reports of any type, ID and length, messages of a
// kind it does not know, messages at and past the size bound), in any
// order. Nothing may crash or hang; the device answers or drops the
// connection, and takes the next client as before.
//
// Input, one message after the other: a length byte (255: a message of
// the bound's size, one byte past it, or two; see below), then the bytes
// of the message (kind first). A byte past the end reads 0.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "hid/SimulatedHID.h"

namespace {

constexpr std::uint32_t kLocation = 0x14300000;
constexpr std::size_t kBound = 16384 + 16;  // the bus's largest message

struct World {
  World() {
    char pattern[] = "/tmp/marivane-fuzz-hidbus-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    ::setenv("MARIVANE_HID_BUS_DIR", pattern, 1);
    device.setOutputHandler([](IOHIDReportType, std::uint32_t, const std::uint8_t*, std::size_t length) {
      if (length > kBound) std::abort();
    });
    std::string error;
    if (!device.plug(&error)) std::abort();
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.hid", kLocation);
    socketPath = std::string(pattern) + name;
  }
  hid::sim::Device device{{.vendorID = 0x1234, .productID = 0x23, .locationID = kLocation,
                           .maxInputReportSize = 64, .maxOutputReportSize = 64}};
  std::string socketPath;
};

int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The device's reader thread for a connection frees its buffer a moment
// after it closes its end, which is when an input returns: libFuzzer's
// leak check after each input would race with that. Leaks are still
// reported when the process ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;
  const int fd = Connect(world->socketPath);
  if (fd < 0) std::abort();  // the device stopped taking clients
  fuzz::Reader in(data, size);
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> sink(kBound + 64);
  while (in.more()) {
    std::size_t length = in.u8();
    if (length == 255) length = kBound + in.u8() % 3;
    message = in.bytes(length);
    message.resize(length, 0);
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) break;  // dropped
    // Takes the answers as they come, as a client does: one that reads
    // nothing is dropped once its socket is full.
    while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
  }
  ::shutdown(fd, SHUT_WR);
  // The device ends the connection once it has read everything (or
  // dropped it); its answers come before.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // No deadline of its own: a wait without end is libFuzzer's timeout,
    // and a machine under load may stall a sound run for seconds.
    if (::poll(&p, 1, -1) < 0) continue;
    if (::recv(fd, sink.data(), sink.size(), 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
