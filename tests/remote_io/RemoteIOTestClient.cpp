// A client process for the remote IO tests: runs one IO proc on a device
// of the server at the socket given, and answers the test on its standard
// streams.
//
//   remote_io_test_client SOCKET DEVICE block
//     the proc writes 0.5 into its output and then blocks for good on its
//     first call, so the server never gets its answer.
//
// It prints "started" once the proc runs; each line "late" on standard
// input is answered with "late N" (the device's cycles it answered too
// late). It ends when its standard input closes.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"

namespace {

OSStatus BlockingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                      AudioBufferList* output, const AudioTimeStamp*, void*) {
  for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
    auto* samples = static_cast<float*>(output->mBuffers[b].mData);
    for (UInt32 i = 0; i < output->mBuffers[b].mDataByteSize / 4; ++i) samples[i] = 0.5f;
  }
  for (;;) ::pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[3], "block") != 0) {
    std::fprintf(stderr, "usage: remote_io_test_client SOCKET DEVICE block\n");
    return 2;
  }
  const auto device = static_cast<AudioObjectID>(std::strtoul(argv[2], nullptr, 0));
  hal::SetClientBundleIdentifier("com.marivane.test.RemoteIOClient");
  auto transport = hal::InstallSocketTransport(argv[1]);
  for (int i = 0; i < 2000 && !transport->isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!transport->isConnected()) {
    std::fprintf(stderr, "no server at %s\n", argv[1]);
    return 1;
  }
  AudioDeviceIOProcID proc = nullptr;
  OSStatus status = AudioDeviceCreateIOProcID(device, BlockingProc, nullptr, &proc);
  if (status == 0) status = AudioDeviceStart(device, proc);
  if (status != 0) {
    std::fprintf(stderr, "cannot start a proc on device %u: %d\n", device, static_cast<int>(status));
    return 1;
  }
  std::cout << "started" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "late") std::cout << "late " << transport->lateCycles(device) << std::endl;
  }
  // The proc never returns: leave without waiting for its thread.
  std::fflush(stdout);
  ::_exit(0);
}
