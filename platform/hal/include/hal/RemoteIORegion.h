#pragma once
// The memory that a client process shares with the audio server for the
// IO of one device (one region per client and device), and the rules both
// sides follow on it.
//
// The server creates the region as a sealed memfd of kRegionSize bytes and
// hands it to the client with a non-blocking eventfd (AttachIO). The
// region holds a header (the layout of the device's streams and its
// generation) and two slots. Cycle k of the device uses slot k % 2:
//
//  server, on its IO thread: takes the output of k - 1 from the other slot
//    when that slot's answered cycle equals k - 1 (else plays zeros and
//    counts a late cycle), writes k's input, frame count and time stamps
//    into slot k % 2, stores the slot's cycle and the header's newest cycle
//    (release) and adds 1 to the eventfd;
//  client, on its IO thread for the device: wakes on the eventfd, reads the
//    newest cycle (acquire), runs its started IO procs on the slot's input,
//    mixes their output into the slot's output and stores the slot's
//    answered cycle (release). The client may add to the eventfd itself to
//    wake its IO thread for a control call; the server never reads it.
//
// Samples are interleaved Float32, one stream after another in each
// direction, as IO procs see them in process. The server sizes the region
// for the largest layout it accepts and rewrites the layout only while the
// device's IO thread is parked, so the region never grows. It reads from
// the region only the answered cycles and samples at offsets it computed
// itself: a client that writes nonsense there spoils only its own audio.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hal/AudioHardwareBase.h"

namespace hal::remote {

inline constexpr std::uint32_t kRegionMagic = 0x6D72696F;  // 'mrio'
inline constexpr std::uint32_t kRegionVersion = 1;
inline constexpr std::uint32_t kMaxFrames = 8192;
inline constexpr std::uint32_t kMaxChannels = 256;  // each way, over all streams
inline constexpr std::uint32_t kMaxStreams = 64;    // each way
// Devices one connection may attach at a time.
inline constexpr std::uint32_t kMaxAttachments = 16;

struct alignas(64) Header {
  std::uint32_t magic;
  std::uint32_t version;
  // Odd while the server rewrites the layout; bumped again after it.
  std::atomic<std::uint32_t> generation;
  std::uint32_t frames;  // the device's buffer frame size
  std::uint32_t inputStreams;
  std::uint32_t outputStreams;
  std::uint32_t inputChannels[kMaxStreams];
  std::uint32_t outputChannels[kMaxStreams];
  alignas(64) std::atomic<std::uint64_t> newestCycle;  // 0: none yet
  // Cycles whose output the client did not answer in time (the server's
  // count, copied here for the client).
  std::atomic<std::uint64_t> lateCycles;
};

struct alignas(64) Slot {
  std::atomic<std::uint64_t> cycle;  // which cycle the slot holds
  std::uint32_t frames;
  std::uint32_t reserved;
  // The device's "now" and input time of the cycle, and the output time
  // of the next cycle: the output of this one plays one buffer later.
  AudioTimeStamp now;
  AudioTimeStamp inputTime;
  AudioTimeStamp outputTime;
  alignas(64) std::atomic<std::uint64_t> answered;  // the client's last answered cycle in this slot
  alignas(64) float input[kMaxFrames * kMaxChannels];
  float output[kMaxFrames * kMaxChannels];
};

struct Region {
  Header header;
  Slot slots[2];
};

inline constexpr std::size_t kRegionSize = sizeof(Region);

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "region atomics must work across processes");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "region atomics must work across processes");

}  // namespace hal::remote
