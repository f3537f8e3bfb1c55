// What the audio server does with any request once it has decoded it: a
// client on the server's socket sends requests of every kind with bodies
// from the input (most decode; one that does not ends the connection),
// waiting for each answer, and writes any bytes into the IO region a
// device's AttachIO shared with it while the device's IO runs (a thread
// per region answers each cycle, as a client's IO thread does). The server
// hosts the shipped plug-in bundle with one simulated unit, in this
// process, on the manual clock, in test mode (the clock requests answer).
// Nothing may crash, read outside a buffer or hang (a hang is libFuzzer's
// timeout); the server must serve the next client after each input.
//
// Input: byte 0 bit 0 asks for the notices on a socket of their own; then
// one step after the other (a byte past the end reads 0):
//   op % 8: 0-5 a request: a type (the client's kinds, by the next byte),
//               a length byte and that many bytes of body, sent as one
//               frame; the answer is waited for (but for the two kinds
//               that have none)
//           6   a write into the last IO region shared: u32 offset (in the
//               region), a length byte and the bytes
//           7   the clock moved on by (byte % 16) x 10 ms
// An AdvanceClock request moves the clock by at most 100 ms here (its
// amount is cut to that before it is sent): its bound of ten minutes is a
// settled process per 10 ms step, which the target cannot afford per
// input.
//
// Speed: every request crosses the connection's threads; a clock step
// with something due waits for the server, plug-in and unit to settle.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <atomic>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "SocketServer.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioServer.h"
#include "hal/RemoteIORegion.h"
#include "hal/WireProtocol.h"
#include "simulator/SimulatedUnit.h"
#include "support/MainLoopStart.h"

namespace {

using hal::wire::MessageType;

constexpr std::uint64_t kMs = 1'000'000ull;

struct World {
  std::shared_ptr<hal::AudioServer> core;
  std::unique_ptr<sim::SimulatedUnit> unit;
  std::unique_ptr<server::SocketServer> socket;
  std::string path;
};
World* gWorld = nullptr;

void Run(std::uint64_t ms) {
  std::lock_guard lock(server::ClockMutex());
  dispatch::AdvanceClock(ms * kMs, 10 * kMs);
}

World* Start() {
  auto* w = new World;
  const auto dir = std::filesystem::temp_directory_path() / ("fuzz-server-dispatch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("MARIVANE_STATE_DIR", dir.c_str(), 1);
  ::setenv("MARIVANE_EXTENSIONS_DIR", (dir / "extensions").c_str(), 1);
  dispatch::UseManualClock();
  mainloop::Start().detach();

  hal::AudioServer::Options options;
  options.stateDirectory = dir.string();
  options.realTimeIO = false;
  w->core = std::make_shared<hal::AudioServer>(options);
  if (!w->core->loadPlugIn(ZELNAR_PLUGIN_BUNDLE_DIR)) std::abort();
  sim::UnitConfig config;
  config.deviceUID = "SERVER-DISPATCH-FUZZ";
  config.stateDirectory = (dir / "units").string();
  w->unit = std::make_unique<sim::SimulatedUnit>(config);
  w->unit->plug();

  server::SocketServer::Options socketOptions;
  w->path = (dir / "server.socket").string();
  socketOptions.socketPath = w->path;
  socketOptions.testMode = true;
  sim::SimulatedUnit* unit = w->unit.get();
  socketOptions.unitSetting = [unit](std::uint32_t u, std::uint8_t property, std::uint8_t index1,
                                     std::uint8_t index2, std::vector<std::uint8_t>* data, bool* found) {
    if (u != 0) return false;
    auto setting = unit->setting(property, index1, index2);
    *found = setting.has_value();
    if (setting) *data = std::move(*setting);
    return true;
  };
  socketOptions.unitFrontPanelChange = [unit](std::uint32_t u, std::uint8_t property, std::uint8_t index1,
                                              std::uint8_t index2, const std::vector<std::uint8_t>& data) {
    if (u != 0) return false;
    unit->sendFrontPanelChange(property, index1, index2, data);
    return true;
  };
  socketOptions.unitPacketCount = [unit](std::uint32_t u, std::uint8_t property, std::uint8_t index1,
                                         std::uint8_t index2, std::uint32_t* count) {
    if (u != 0) return false;
    *count = unit->setPacketCount(property, index1, index2);
    return true;
  };
  w->socket = std::make_unique<server::SocketServer>(w->core, socketOptions);
  std::string error;
  if (!w->socket->start(&error)) {
    std::fprintf(stderr, "fuzz_server_dispatch: %s\n", error.c_str());
    std::abort();
  }
  // Matching takes two seconds; the unit then starts up.
  Run(10'000);
  if (w->core->deviceIDs().empty()) std::abort();
  return w;
}

// The client's kinds of request, each once.
constexpr MessageType kKinds[] = {
    MessageType::Hello,          MessageType::HasProperty,    MessageType::IsSettable,
    MessageType::GetSize,        MessageType::GetData,        MessageType::SetData,
    MessageType::GetCurrentTime, MessageType::StartListening, MessageType::StopListening,
    MessageType::AdvanceClock,   MessageType::WaitUntilQuiet, MessageType::UnitSetting,
    MessageType::UnitFrontPanel, MessageType::UnitPacketCount, MessageType::UnitPlayback,
    MessageType::AttachIO,       MessageType::StartIO,        MessageType::StopIO,
    MessageType::DetachIO,       MessageType::UnitSignal,     MessageType::UnitLosePackets,
};

// One client's connection: its frames in, the answers and descriptors out.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  }
  ~Client() {
    stop_ = true;
    for (auto* region : regions_) hal::remote::Wake(reinterpret_cast<hal::remote::Region*>(region)->header.wake);
    for (auto& t : answerers_) t.join();
    for (int fd : fds_) ::close(fd);
    for (auto* region : regions_) ::munmap(region, hal::remote::kRegionSize);
    ::close(fd_);
  }

  // Sends one frame; when `answered`, waits for the reply of its number.
  // False once the server has ended the connection.
  bool call(MessageType type, const std::vector<std::uint8_t>& body, bool answered) {
    hal::wire::Header header;
    header.bodySize = static_cast<std::uint32_t>(body.size());
    header.type = type;
    header.sequence = ++sequence_;
    std::uint8_t bytes[hal::wire::kHeaderSize];
    hal::wire::EncodeHeader(header, bytes);
    std::vector<std::uint8_t> frame(bytes, bytes + sizeof bytes);
    frame.insert(frame.end(), body.begin(), body.end());
    if (!hal::wire::SendAll(fd_, frame)) return false;
    if (!answered) return true;
    return readUntilReply(header.sequence);
  }

  // The newest region the server shared, if any.
  std::uint8_t* region() const { return regions_.empty() ? nullptr : regions_.back(); }

  // Reads until the server ends the connection.
  void drain() {
    ::shutdown(fd_, SHUT_WR);
    while (readSome()) {
    }
  }

 private:
  bool readUntilReply(std::uint32_t sequence) {
    for (;;) {
      hal::wire::Header header;
      std::vector<std::uint8_t> body;
      while (frames_.next(&header, &body))
        if (header.type == MessageType::Reply && header.sequence == sequence) return true;
      if (frames_.failed() || !readSome()) return false;
    }
  }

  // One read, blocking; descriptors that come with it are kept (the first
  // region mapped). False at the end of the connection.
  bool readSome() {
    std::uint8_t buffer[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      int fds[4] = {-1, -1, -1, -1};
      for (std::size_t i = 0; i < count && i < 4; ++i) {
        std::memcpy(&fds[i], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds_.push_back(fds[i]);
      }
      // An attachment: the region.
      if (count == 1) {
        void* mapped = ::mmap(nullptr, hal::remote::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
        if (mapped != MAP_FAILED) answer(static_cast<std::uint8_t*>(mapped));
      }
    }
    frames_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Answers each cycle of the region as a client's IO thread does (with
  // no IO proc: the output stays as it is); the server waits up to two
  // seconds of real time for an owed answer before it settles.
  void answer(std::uint8_t* bytes) {
    regions_.push_back(bytes);
    auto* region = reinterpret_cast<hal::remote::Region*>(bytes);
    answerers_.emplace_back([this, region] {
      for (;;) {
        const std::uint32_t seen = region->header.wake.load(std::memory_order_acquire);
        if (stop_) return;
        const std::uint64_t k = region->header.newestCycle.load(std::memory_order_acquire);
        region->slots[k & 1].answered.store(k, std::memory_order_release);
        hal::remote::WaitForWake(region->header.wake, seen);
      }
    });
  }

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  hal::wire::FrameReader frames_;
  std::vector<int> fds_;
  std::vector<std::uint8_t*> regions_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> answerers_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The server, its plug-in and unit live across inputs and keep what
  // the inputs set: leaks are checked once, at exit.
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  gWorld = Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *gWorld;
  fuzz::Reader in(data, size);
  Client client(w.path);
  hal::wire::Writer hello;
  hello.u32(hal::wire::kProtocolVersion).string("com.marivane.fuzz").u8(in.u8() & 1);
  if (!client.call(MessageType::Hello, hello.body(), true)) std::abort();  // the server serves every client
  bool open = true;
  while (open && in.more()) {
    const std::uint8_t op = in.u8() % 8;
    if (op < 6) {
      const MessageType type = kKinds[in.u8() % (sizeof kKinds / sizeof kKinds[0])];
      std::vector<std::uint8_t> body = in.bytes(in.u8());
      if (type == MessageType::AdvanceClock && body.size() >= 8) {
        std::uint64_t nanoseconds;
        std::memcpy(&nanoseconds, body.data(), sizeof nanoseconds);
        if (nanoseconds > 100 * kMs) nanoseconds = 100 * kMs;
        std::memcpy(body.data(), &nanoseconds, sizeof nanoseconds);
      }
      const bool answered = type != MessageType::StartListening && type != MessageType::StopListening;
      open = client.call(type, body, answered);
    } else if (op == 6) {
      const std::uint32_t offset = in.u32() % hal::remote::kRegionSize;
      const std::vector<std::uint8_t> bytes = in.bytes(in.u8());
      std::uint8_t* region = client.region();
      if (region && !bytes.empty())
        std::memcpy(region + offset, bytes.data(), std::min(bytes.size(), hal::remote::kRegionSize - offset));
    } else {
      Run(10 * (in.u8() % 16));
    }
  }
  client.drain();
  dispatch::WaitUntilQuiet();
  return 0;
}
