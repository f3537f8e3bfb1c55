// A client process of the audio server for the tests and benchmarks:
//
//   server_test_client SOCKET set OBJECT SELECTOR VALUE
//       sets a UInt32 property; exit status 0 when the server took it.
//   server_test_client SOCKET setf64 OBJECT SELECTOR VALUE
//       the same for a Float64 property (a nominal sample rate).
//   server_test_client SOCKET setenvelope OBJECT SELECTOR ELEMENT VALUE
//       sets a custom property of the plug-in: a UInt32 in its envelope.
//   server_test_client SOCKET get|getf64 OBJECT SELECTOR
//       writes the property's value on one line: a list of UInt32, or a
//       Float64; exit status 1 when the server refused the get.
//   server_test_client SOCKET listen OBJECT SELECTOR [OTHERS]
//       listens to the property; writes "ready" once the server knows,
//       then one line per notice with the monotonic time (ns) at which
//       the listener block ran; ends when its standard input closes.
//       OTHERS: listens besides to that many other properties of the
//       object (selector 'axtr', elements 1 to OTHERS), as an application
//       listens to many.
//
// OBJECT is a number (0x... allowed); SELECTOR a four-character code.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "tolvierSharedUtilities.h"

namespace {

std::uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

AudioObjectPropertySelector Selector(const std::string& text) {
  if (text.size() != 4) return 0;
  return (static_cast<UInt32>(static_cast<unsigned char>(text[0])) << 24) |
         (static_cast<UInt32>(static_cast<unsigned char>(text[1])) << 16) |
         (static_cast<UInt32>(static_cast<unsigned char>(text[2])) << 8) |
         static_cast<UInt32>(static_cast<unsigned char>(text[3]));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s SOCKET set|setf64|setenvelope|get|getf64|listen OBJECT SELECTOR [...]\n", argv[0]);
    return 2;
  }
  std::string command = argv[2];
  auto object = static_cast<AudioObjectID>(std::strtoul(argv[3], nullptr, 0));
  AudioObjectPropertyAddress address{Selector(argv[4]), kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  hal::SetClientBundleIdentifier("com.marivane.test.ServerTestClient");
  auto transport = hal::InstallSocketTransport(argv[1]);
  if (!transport->isConnected()) return 3;
  if (command == "set" && argc == 6) {
    auto value = static_cast<UInt32>(std::strtoul(argv[5], nullptr, 0));
    int rc = AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof value, &value) == 0 ? 0 : 1;
    std::_Exit(rc);
  }
  if (command == "setf64" && argc == 6) {
    const Float64 value = std::strtod(argv[5], nullptr);
    int rc = AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof value, &value) == 0 ? 0 : 1;
    std::_Exit(rc);
  }
  if (command == "setenvelope" && argc == 7) {
    address.mElement = static_cast<AudioObjectPropertyElement>(std::strtoul(argv[5], nullptr, 0));
    const auto value = static_cast<UInt32>(std::strtoul(argv[6], nullptr, 0));
    CFPropertyListRef envelope = nullptr;
    if (!writeDataToCFPropertyList(&envelope, &value, sizeof value)) std::_Exit(1);
    int rc = AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof envelope, &envelope) == 0 ? 0 : 1;
    std::_Exit(rc);
  }
  if (command == "getf64") {
    Float64 value = 0;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0) std::_Exit(1);
    std::printf("%.17g\n", value);
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (command == "get") {
    UInt32 values[256];
    UInt32 size = sizeof values;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, values) != 0) std::_Exit(1);
    for (UInt32 i = 0; i < size / sizeof(UInt32); ++i) std::printf(i ? " %u" : "%u", values[i]);
    std::printf("\n");
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (command == "listen") {
    dispatch_queue_t queue = dispatch_queue_create("server-test-client.listener", DISPATCH_QUEUE_SERIAL);
    const unsigned long others = argc > 5 ? std::strtoul(argv[5], nullptr, 0) : 0;
    for (unsigned long i = 1; i <= others; ++i) {
      const AudioObjectPropertyAddress other{Selector("axtr"), kAudioObjectPropertyScopeGlobal,
                                             static_cast<AudioObjectPropertyElement>(i)};
      AudioObjectAddPropertyListenerBlock(object, &other, queue,
                                          AudioObjectPropertyListenerBlock([](UInt32, const AudioObjectPropertyAddress*) {}));
    }
    AudioObjectAddPropertyListenerBlock(object, &address, queue,
                                        AudioObjectPropertyListenerBlock([](UInt32, const AudioObjectPropertyAddress*) {
                                          std::printf("%llu\n", static_cast<unsigned long long>(MonotonicNanos()));
                                          std::fflush(stdout);
                                        }));
    // A call after the registration: the server has it once this answers.
    UInt32 size = 0;
    AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  return 2;
}
