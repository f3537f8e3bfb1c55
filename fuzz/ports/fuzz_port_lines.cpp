// Bytes of any kind sent to one of the applications' test ports, built
// twice from this file: the helper's port (FUZZ_HELPER_PORT: served from
// the Qt event loop, over a headless application with a window of
// buttons) and the firmware updater's (a thread per peer that hands each
// command to the main queue, over the updater's application with its
// window on show and no unit). Each input is what a peer sends: to the
// helper, a peer that connects, sends its bytes, closes its side and reads
// until the port closes the connection; to the updater, the peer of the
// run, which reads until every answer to the input's lines is in (see
// LLVMFuzzerTestOneInput). The shared connection code splits the bytes into lines (and
// ends a connection whose line is too long); the port parses every line
// into a command and answers it. No line may crash the port's code or
// leave the peer waiting without end (a hang is libFuzzer's timeout).
//
// Input: what the peer sends. Some kinds of line are changed before they
// are sent, as they would reach outside this process or take long: "grab"
// (writes a picture at any path) loses its name, and an "advance" of more
// than 100 ms becomes one of 100 ms: one poll of the updater's scans (an
// advance costs a settled process per 10 ms step; longer waits take
// several lines). To the updater, the presses past the 16th of an input
// become unknown commands: a press may start a scan that holds a worker
// of the global queues until its time-out on the clock, and 64 of them
// (the queues' workers) stop everything else queued there, so that the
// process never settles and every "advance" waits 20 seconds for it (see
// EndScans).
//
// Speed: the updater's port answers each peer on a thread of its own and
// each command on the main queue. A thread started and ended per input was
// most of an input's time, so the updater's peer stands across inputs
// (see LLVMFuzzerTestOneInput); what is left is the commands' own work: a
// pressed button that changes the page builds its views, and an "advance"
// lets the scans and timers it makes due run, each step settling the
// process. Profiled over 3,000 inputs of its corpus: some 3 ms of CPU an
// input, a third of it the kernel switching threads (each line crosses
// the port's thread and the main queue, both ways), a sixth libFuzzer's
// own bookkeeping of the 86,000 counters of the updater's libraries; the
// rest is the application's work (views, Qt's painting of them).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "FuzzFlags.h"
#include "dispatch/Clock.h"
#include "ui/TestPortSocket.h"
#include "ui/Testing.h"
#ifdef FUZZ_HELPER_PORT
#include "MarivaneHelper/TestPort.h"
#include "ui/NSButton.h"
#include "ui/NSWindow.h"
#else
#include "FirmwareUpdaterAppDelegate.h"
#include "TestPort.h"
#include "UpdaterAppFakes.h"
#endif

namespace {

struct PortsWorld {
  std::string dir;
  std::string path;
#ifdef FUZZ_HELPER_PORT
  std::unique_ptr<TestPort> port;
  std::shared_ptr<NSWindow> window;
#else
  enginetest::FixtureBundle bundle;
  std::shared_ptr<apptest::FakeManager> units = std::make_shared<apptest::FakeManager>();
  std::shared_ptr<apptest::FakeManager> cards = std::make_shared<apptest::FakeManager>();
  std::shared_ptr<fwupdater::AppDelegate> app;
  std::shared_ptr<NSWindow> window;
#endif
};

PortsWorld* gPorts = nullptr;

PortsWorld* StartPorts() {
  auto* w = new PortsWorld;
  char pattern[] = "/tmp/fuzz-test-port-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) std::abort();
  w->dir = dir;
  w->path = w->dir + "/port.socket";
  // What the application keeps (its defaults) stays in the scratch folder.
  ::setenv("HOME", dir, 1);
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  ::setenv("MARIVANE_SCREENSHOT_DIR", dir, 1);
  ws::test::SetUpHeadless();
  std::string error;
#ifdef FUZZ_HELPER_PORT
  // A window of the helper's kind: a title and buttons to press.
  w->window = std::make_shared<NSWindow>(NSRect(100, 100, 300, 120), NSWindowStyleMaskTitled);
  w->window->setTitle("Firmware Mismatch");
  NSRect frame(10, 10, 80, 30);
  for (const char* title : {"Update", "Maybe", "Yes"}) {
    auto button = std::make_shared<NSButton>(frame);
    button->setTitle(title);
    w->window->contentView()->addSubview(button);
    frame.origin.x += 90;
  }
  w->window->makeKeyAndOrderFront(nullptr);
  ws::test::Drain();
  w->port = TestPort::open(w->path, true, &error);
  if (!w->port) std::abort();
#else
  w->bundle.catalogue(enginetest::CatalogueSpec().text());
  w->app = std::make_shared<fwupdater::AppDelegate>();
  w->app->services().makeCoreAudioManager = [w] { return w->units; };
  w->app->services().makeHDManager = [w] { return w->cards; };
  w->app->services().engine = fwupdater::MarivaneIO2FirmwareUpdateController::create(w->bundle.bundle());
  w->app->services().restart = [] { return true; };
  w->app->services().driver.extensionsDirectory = w->dir;
  w->window = fwupdater::MakeUpdaterWindow(w->app);
  w->window->makeKeyAndOrderFront(nullptr);
  w->app->applicationDidFinishLaunching();
  ws::test::Drain();
  if (!fwupdater::StartTestPort(w->app, w->path, &error)) std::abort();
#endif
  return w;
}

#ifndef FUZZ_HELPER_PORT
// Presses per input (see EndScans): each may start a scan that holds a
// worker of the global queues for the rest of the input.
constexpr int kMaxPresses = 16;
#endif

// The peer's bytes with the kinds of line above made harmless.
std::string Tame(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out;
  out.reserve(in.size());
  std::size_t from = 0;
  [[maybe_unused]] int presses = 0;
  while (from < in.size()) {
    std::size_t end = in.find('\n', from);
    const bool last = end == std::string::npos;
    if (last) end = in.size();
    std::string line = in.substr(from, end - from);
    if (line.rfind("grab", 0) == 0) line[3] = '_';
#ifndef FUZZ_HELPER_PORT
    if (line.rfind("press", 0) == 0 && ++presses > kMaxPresses) line[4] = '_';
#endif
    if (line.rfind("advance", 0) == 0 && line.size() > 8) {
      std::string time = line.substr(8);
      if (!time.empty() && time.back() == '\r') time.pop_back();
      const auto nanoseconds = ws::testport::ParseAdvance(time);
      if (nanoseconds && *nanoseconds > 100'000'000ull) line = line.substr(0, 8) + "100";
    }
    out += line;
    if (!last) out += '\n';
    from = end + 1;
  }
  return out;
}

int ConnectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

}  // namespace

// The font configuration library keeps what it reads at start without a
// reference LeakSanitizer can see.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
#ifndef FUZZ_HELPER_PORT
  // The updater answers each peer on a thread of its own that ends after
  // the input, and what a pressed button starts (a scan polling on the
  // clock) runs on a worker: allocations do not balance per input, so
  // leaks are checked once, at exit.
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
#else
  (void)argc;
  (void)argv;
#endif
  gPorts = StartPorts();
  return 0;
}

namespace {

// Sends `bytes` to the port on fd (closing the sending side after them
// when `close` says so) and reads what comes back, until the port ends the
// connection or, when `until` is given, its answers hold it. False when
// the port ended the connection.
bool Exchange(int fd, const std::string& bytes, bool close, const std::string& until = {}) {
  std::size_t sent = 0;
  bool closed = false, answered = false;
  std::string got;
  if (bytes.empty() && close) ::shutdown(fd, SHUT_WR);
  QSocketNotifier reader(fd, QSocketNotifier::Read);
  QSocketNotifier writer(fd, QSocketNotifier::Write);
  writer.setEnabled(!bytes.empty());
  QObject::connect(&reader, &QSocketNotifier::activated, [&] {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (!until.empty()) {
          // Only the tail can still end with the awaited answer.
          got.append(buffer, static_cast<std::size_t>(n));
          if (got.find(until) != std::string::npos) answered = true;
          if (got.size() > 2 * until.size()) got.erase(0, got.size() - 2 * until.size());
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      closed = true;  // the port ended the connection
      reader.setEnabled(false);
      writer.setEnabled(false);
      return;
    }
  });
  QObject::connect(&writer, &QSocketNotifier::activated, [&] {
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // the port closed before taking everything
    }
    if (close) ::shutdown(fd, SHUT_WR);
    writer.setEnabled(false);
  });
  QEventLoop loop;
  while (!closed && !answered) loop.processEvents(QEventLoop::WaitForMoreEvents);
  return !closed;
}

#ifndef FUZZ_HELPER_PORT
// The updater's peer of the run: its port serves each peer on a thread of
// its own, whose start and end under the address sanitizer cost more
// than the lines.
int gPeer = -1;
std::uint64_t gInputs = 0;

// Stops the scans an input left running, as the scanning page's Back
// does. A scan runs on a worker of the global queues until its unit count
// or its time-out comes, on a clock the inputs move little: left to run,
// the scans of one input after another took every worker of the queues
// (64), after which nothing queued there ran, the process never settled
// and each "advance" waited out AdvanceClock's 20-second settle: a hang
// made by the inputs' sum, which no input alone showed. Each input
// starts without a scan of an earlier one.
void EndScans(PortsWorld& w) {
  ws::test::Drain();
  if (w.app->runningScans() == 0) return;
  w.app->abortScanningForUnit();
  ws::test::Drain();
}
#endif

}  // namespace

// Each input is what one peer sends. The updater's port keeps one peer
// across inputs: each input's lines, the last one ended, then a request
// whose answer names this input, read back with every answer before it.
// A peer the port ended (a line too long) is made again, and an input
// that ends in an end-of-transmission byte (0x04) is sent by a peer of its
// own that closes its side after it, as the helper's inputs all are.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PortsWorld& w = *gPorts;
#ifndef FUZZ_HELPER_PORT
  if (size == 0 || data[size - 1] != 0x04) {
    std::string bytes = Tame(data, size);
    if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
    const std::string mark = "fuzz-end-" + std::to_string(++gInputs);
    bytes += "press " + mark + "\n";
    if (gPeer < 0) gPeer = ConnectTo(w.path);
    if (!Exchange(gPeer, bytes, false, "error no button " + mark + "\n")) {
      ::close(gPeer);
      gPeer = -1;
    }
    EndScans(w);
    return 0;
  }
  --size;
#endif
  const std::string bytes = Tame(data, size);
  const int fd = ConnectTo(w.path);
  Exchange(fd, bytes, true);
  ::close(fd);
#ifdef FUZZ_HELPER_PORT
  ws::test::Drain();
#else
  EndScans(w);
#endif
  return 0;
}
