// An audio client for the server benchmarks: runs one IO proc that does
// nothing on the first device of the server at the socket given, through
// the client library as any application would.
//
//   bench_idle_io_client SOCKET RATE FRAMES
//
// It sets the device's nominal rate and buffer frame size, starts the proc
// and, once the proc ran, prints "started RATE FRAMES INPUT_BYTES
// OUTPUT_BYTES" (the bytes of the proc's buffers); each line "count" on standard input is answered
// with "count N" (the proc's calls so far). It stops the proc and ends when
// its standard input closes.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"

namespace {

std::atomic<unsigned long long> gCalls{0};
// The bytes of the buffers the proc sees (the cycle's size each way).
std::atomic<unsigned> gInputBytes{0}, gOutputBytes{0};

unsigned Bytes(const AudioBufferList* list) {
  unsigned bytes = 0;
  for (UInt32 i = 0; list && i < list->mNumberBuffers; ++i) bytes += list->mBuffers[i].mDataByteSize;
  return bytes;
}

OSStatus NothingProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                     AudioBufferList* output, const AudioTimeStamp*, void*) {
  if (gCalls.fetch_add(1, std::memory_order_relaxed) == 0) {
    gInputBytes.store(Bytes(input), std::memory_order_relaxed);
    gOutputBytes.store(Bytes(output), std::memory_order_relaxed);
  }
  return 0;
}

AudioObjectID FirstDevice() {
  const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectID ids[16];
  UInt32 size = sizeof ids;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids) != 0 || size < sizeof ids[0])
    return 0;
  return ids[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_idle_io_client SOCKET RATE FRAMES\n");
    return 2;
  }
  Float64 rate = std::strtod(argv[2], nullptr);
  UInt32 frames = static_cast<UInt32>(std::strtoul(argv[3], nullptr, 10));
  hal::SetClientBundleIdentifier("com.marivane.bench.IdleIOClient");
  auto transport = hal::InstallSocketTransport(argv[1]);
  for (int i = 0; i < 2000 && !transport->isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The units are matched and start up a few seconds after the server.
  AudioObjectID device = 0;
  for (int i = 0; i < 600 && (device = FirstDevice()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (device == 0) {
    std::fprintf(stderr, "no device on the server at %s\n", argv[1]);
    return 1;
  }
  const AudioObjectPropertyAddress rateAddress{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                               0};
  const AudioObjectPropertyAddress framesAddress{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                                 0};
  // The rate change reaches the units through their commands: wait until
  // the device reports it.
  AudioObjectSetPropertyData(device, &rateAddress, 0, nullptr, sizeof rate, &rate);
  for (int i = 0; i < 200; ++i) {
    Float64 now = 0;
    UInt32 size = sizeof now;
    if (AudioObjectGetPropertyData(device, &rateAddress, 0, nullptr, &size, &now) == 0 && now == rate) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  AudioObjectSetPropertyData(device, &framesAddress, 0, nullptr, sizeof frames, &frames);
  AudioDeviceIOProcID proc = nullptr;
  OSStatus status = AudioDeviceCreateIOProcID(device, NothingProc, nullptr, &proc);
  if (status == 0) status = AudioDeviceStart(device, proc);
  if (status != 0) {
    std::fprintf(stderr, "cannot start a proc on device %u: %d\n", device, static_cast<int>(status));
    return 1;
  }
  Float64 gotRate = 0;
  UInt32 gotFrames = 0, size = sizeof gotRate;
  AudioObjectGetPropertyData(device, &rateAddress, 0, nullptr, &size, &gotRate);
  size = sizeof gotFrames;
  AudioObjectGetPropertyData(device, &framesAddress, 0, nullptr, &size, &gotFrames);
  for (int i = 0; i < 400 && gCalls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::cout << "started " << gotRate << " " << gotFrames << " " << gInputBytes.load() << " " << gOutputBytes.load()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "count") std::cout << "count " << gCalls.load() << std::endl;
  }
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  return 0;
}
