#pragma once
// The memory that a client process shares with the audio server for the
// IO of one device (one region per client and device), and the rules both
// sides follow on it.
//
// The server creates the region as a sealed memfd of kRegionSize bytes and
// hands it to the client (AttachIO). The region holds a header (the layout
// of the device's streams, its generation and the wake word) and two
// slots. Cycle k of the device uses slot k % 2:
//
//  server, on its IO thread: takes the output of k - 1 from the other slot
//    when that slot's answered cycle equals k - 1 (else plays zeros and
//    counts a late cycle), writes k's input, frame count and time stamps
//    into slot k % 2, stores the slot's cycle and the header's newest cycle
//    (release) and wakes the client (Wake on the header's wake word);
//  client, on its IO thread for the device: reads the wake word, then the
//    newest cycle (acquire); when that is new, runs its started IO procs on
//    the slot's input, mixes their output into the slot's output and
//    stores the slot's answered cycle (release); otherwise sleeps until the
//    wake word moves from what it read (WaitForWake). The client may Wake
//    its IO thread itself for a control call.
//
// The wake word is a futex shared by the two processes. The server only
// adds to it and wakes one waiter, which never blocks whatever the client
// does to the word; the server never waits on it. (A descriptor shared
// with the client could not give that promise: the client could make it
// blocking and fill it.)
//
// Samples are interleaved Float32, one stream after another in each
// direction, as IO procs see them in process. The server sizes the region
// for the largest layout it accepts and rewrites the layout only while the
// device's IO thread is parked, so the region never grows. It reads from
// the region only the answered cycles and samples at offsets it computed
// itself, and never reads back the layout it wrote: a client that writes
// nonsense there, at any moment, spoils only its own audio.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hal/AudioHardwareBase.h"

namespace hal::remote {

inline constexpr std::uint32_t kRegionMagic = 0x6D72696F;  // 'mrio'
inline constexpr std::uint32_t kRegionVersion = 2;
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
  // Moves on every cycle the server publishes and every wake-up the client
  // asks for its own IO thread (see Wake).
  std::atomic<std::uint32_t> wake;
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
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the wake word is a futex");

// Moves the wake word and wakes the thread sleeping on it, if any. Never
// blocks: the futex is shared between processes (no private flag), and at
// most one waiter is woken, so a peer with waiters of its own gains nothing.
inline void Wake(std::atomic<std::uint32_t>& word) {
  word.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Sleeps while the wake word still reads `seen` (returns at once when it
// has moved already, and may return early for no reason: the caller looks
// at what it waits for again).
inline void WaitForWake(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

}  // namespace hal::remote
