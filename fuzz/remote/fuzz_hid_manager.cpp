// The managers' side of the simulated-device bus: a device socket planted
// in the bus folder by another process of the user, which says anything.
// An HID manager of this process matching every device finds the socket,
// connects, reads the properties the device sends first, then its input
// reports and its answers to opens; its matching callback opens the
// device, reads its properties and asks for its reports as an
// application does. Nothing may crash, read outside a buffer or hang (a
// hang is libFuzzer's timeout, also for a device that arrived and does
// not leave once its socket ends); a report handed to a callback fits the
// callback's buffer.
//
// Input: byte 0: bit 0 a well-formed properties message (its numbers
// from the next 20 bytes: vendor, product, location, the largest input
// and output report sizes), else the first message is the input's as
// below. Then one message after the other: a length byte (255: one of the
// bus's bound, one past it, or two), then the bytes (kind first; 'I' an
// input report, 'A' an open's answer, anything else drops the
// connection). A byte past the end reads 0. The device's socket then
// ends.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hid/IOHIDLib.h"
#include "support/MainLoopStart.h"

namespace {

constexpr std::size_t kBound = 16384 + 16;  // the bus's largest message
constexpr CFIndex kReportBuffer = 64;

struct World {
  std::string dir;
  std::string socketPath;
  IOHIDManagerRef manager = nullptr;
  std::atomic<int> present{0};
  std::uint8_t buffer[kReportBuffer] = {};
};
World* gWorld = nullptr;

void Input(void*, IOReturn, void*, IOHIDReportType, std::uint32_t, std::uint8_t* report, CFIndex length) {
  if (report != gWorld->buffer || length < 0 || length > kReportBuffer) std::abort();
}

void Matched(void*, IOReturn, void*, IOHIDDeviceRef device) {
  ++gWorld->present;
  // What an application reads of a device it found.
  for (const char* name : {kIOHIDVendorIDKey, kIOHIDProductIDKey, kIOHIDLocationIDKey, kIOHIDMaxInputReportSizeKey,
                           kIOHIDMaxOutputReportSizeKey}) {
    cf::CFPtr<CFStringRef> key(CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8));
    CFTypeRef value = IOHIDDeviceGetProperty(device, key.get());
    std::int32_t number = 0;
    if (value && CFGetTypeID(value) == CFNumberGetTypeID())
      CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number);
  }
  if (IOHIDDeviceOpen(device, 0) != kIOReturnSuccess) return;
  IOHIDDeviceRegisterInputReportCallback(device, gWorld->buffer, kReportBuffer, &Input, nullptr);
  const std::uint8_t report[kReportBuffer] = {1, 2, 3};
  IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, report, sizeof report);
}

void Removed(void*, IOReturn, void*, IOHIDDeviceRef) { --gWorld->present; }

World* Start() {
  auto* w = new World;
  char pattern[] = "/tmp/marivane-fuzz-hidmanager-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  ::setenv("MARIVANE_HID_BUS_DIR", pattern, 1);
  ::setenv("MARIVANE_HID_BACKEND", "sim", 1);
  w->dir = pattern;
  w->socketPath = w->dir + "/14500000.hid";
  mainloop::Start().detach();
  dispatch_sync(dispatch_get_main_queue(), [w] {
    w->manager = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    IOHIDManagerSetDeviceMatching(w->manager, nullptr);
    IOHIDManagerRegisterDeviceMatchingCallback(w->manager, &Matched, nullptr);
    IOHIDManagerRegisterDeviceRemovalCallback(w->manager, &Removed, nullptr);
    IOHIDManagerScheduleWithRunLoop(w->manager, CFRunLoopGetMain(), kCFRunLoopDefaultMode);
    IOHIDManagerOpen(w->manager, 0);
  });
  return w;
}

// A device's socket as the bus has them appear: bound under a hidden name
// and listening before it takes its own (a manager connects at once).
int Listen(const std::string& dir, const std::string& path) {
  const std::string temporary = dir + "/.planted";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, temporary.c_str(), temporary.size() + 1);
  ::unlink(temporary.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0)
    std::abort();
  return fd;
}

void AddNumber(CFMutableDictionaryRef dict, const char* key, std::int32_t value) {
  cf::CFPtr<CFStringRef> name(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
  cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
  CFDictionarySetValue(dict, name.get(), number.get());
}

std::vector<std::uint8_t> PropertiesMessage(fuzz::Reader& in) {
  cf::CFPtr<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  AddNumber(dict.get(), kIOHIDVendorIDKey, static_cast<std::int32_t>(in.u32()));
  AddNumber(dict.get(), kIOHIDProductIDKey, static_cast<std::int32_t>(in.u32()));
  AddNumber(dict.get(), kIOHIDLocationIDKey, static_cast<std::int32_t>(in.u32()));
  AddNumber(dict.get(), kIOHIDMaxInputReportSizeKey, static_cast<std::int32_t>(in.u32()));
  AddNumber(dict.get(), kIOHIDMaxOutputReportSizeKey, static_cast<std::int32_t>(in.u32()));
  cf::CFPtr<CFDataRef> xml(CFPropertyListCreateData(nullptr, dict.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  std::vector<std::uint8_t> message{'P'};
  message.insert(message.end(), CFDataGetBytePtr(xml.get()), CFDataGetBytePtr(xml.get()) + CFDataGetLength(xml.get()));
  return message;
}

// Drops what the manager sent (opens, closes, output reports).
void Discard(int fd) {
  std::vector<std::uint8_t> sink(kBound + 64);
  while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A connection's reader thread frees its buffer a moment after the
  // device's end closes, which is when an input returns: leaks are
  // checked once, at exit.
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  gWorld = Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *gWorld;
  fuzz::Reader in(data, size);
  const int listener = Listen(w.dir, w.socketPath);
  // The manager connects as soon as the socket appears.
  int fd;
  do fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
    std::abort();
  }
  std::vector<std::uint8_t> message;
  if (in.u8() & 1) {
    message = PropertiesMessage(in);
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  }
  while (in.more()) {
    std::size_t length = in.u8();
    if (length == 255) length = kBound + in.u8() % 3;
    message = in.bytes(length);
    message.resize(length, 0);
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) break;  // dropped
    Discard(fd);
  }
  ::close(fd);
  ::close(listener);
  ::unlink(w.socketPath.c_str());
  // The manager hears the device go (and the opener its end); a device
  // that stays matched is a wait without end: libFuzzer's timeout.
  do {
    dispatch::WaitUntilQuiet();
    dispatch_sync(dispatch_get_main_queue(), [] {});
  } while (w.present.load() != 0);
  return 0;
}
