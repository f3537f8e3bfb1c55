// The client's side of remote IO against a stand-in for the server: the
// test publishes cycles into the region as the server's IO thread does,
// and checks what the client's IO thread answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "RemoteIOClient.h"
#include "hal/RemoteIORegion.h"

namespace remoteioclienttest {
namespace {

constexpr AudioObjectID kDevice = 7;
constexpr std::uint32_t kFrames = 4;

// The server's part: the region and the requests.
class StandInServer {
 public:
  explicit StandInServer(std::uint32_t version = hal::remote::kRegionVersion) {
    memfd_ = ::memfd_create("remote-io-client-test", MFD_CLOEXEC);
    EXPECT_EQ(::ftruncate(memfd_, static_cast<off_t>(hal::remote::kRegionSize)), 0);
    void* map = ::mmap(nullptr, hal::remote::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    EXPECT_NE(map, MAP_FAILED);
    region_ = static_cast<hal::remote::Region*>(map);
    auto& h = region_->header;
    h.magic = hal::remote::kRegionMagic;
    h.version = version;
    h.frames = kFrames;
    h.inputStreams = h.outputStreams = 1;
    h.inputChannels[0] = h.outputChannels[0] = 1;
    h.generation.store(2);
  }
  ~StandInServer() {
    ::munmap(region_, hal::remote::kRegionSize);
    ::close(memfd_);
  }

  hal::RemoteIOClient::Request request() {
    return [this](hal::wire::MessageType type, AudioObjectID, int* memfd, std::uint32_t* size) -> OSStatus {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(type);
      }
      if (type != hal::wire::MessageType::AttachIO) return kAudioHardwareNoError;
      *memfd = ::fcntl(memfd_, F_DUPFD_CLOEXEC, 0);
      *size = static_cast<std::uint32_t>(hal::remote::kRegionSize);
      return kAudioHardwareNoError;
    };
  }
  std::vector<hal::wire::MessageType> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Cycle k: its input is k on every frame; the client is woken.
  void publish(std::uint64_t k) {
    hal::remote::Slot& slot = region_->slots[k & 1];
    slot.answered.store(0);
    slot.frames = kFrames;
    slot.now.mSampleTime = static_cast<double>(k * kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) slot.input[i] = static_cast<float>(k);
    slot.cycle.store(k, std::memory_order_release);
    region_->header.newestCycle.store(k, std::memory_order_release);
    hal::remote::Wake(region_->header.wake);
  }
  std::uint32_t wakeWord() const { return region_->header.wake.load(); }
  // Waits up to two seconds for the client's answer to cycle k.
  bool answered(std::uint64_t k) {
    for (int i = 0; i < 2000; ++i) {
      if (region_->slots[k & 1].answered.load(std::memory_order_acquire) == k) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  float output(std::uint64_t k, std::uint32_t frame) const { return region_->slots[k & 1].output[frame]; }

 private:
  int memfd_ = -1;
  hal::remote::Region* region_ = nullptr;
  std::mutex mutex_;
  std::vector<hal::wire::MessageType> requests_;
};

struct Calls {
  std::atomic<int> count{0};
  float gain = 1;
};

OSStatus ScaleProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                   AudioBufferList* out, const AudioTimeStamp*, void* data) {
  auto* calls = static_cast<Calls*>(data);
  const auto* src = static_cast<const float*>(in->mBuffers[0].mData);
  auto* dst = static_cast<float*>(out->mBuffers[0].mData);
  for (std::uint32_t i = 0; i < kFrames; ++i) dst[i] = src[i] * calls->gain;
  calls->count.fetch_add(1);
  return 0;
}

// Control calls reach the IO thread through the region's wake word, as the
// server's cycles do: a proc added, removed or started while cycles run
// takes effect from the next cycle, and a wake-up that brings no new cycle
// runs no proc.
TEST(RemoteIOClient, ControlCallsWakeTheIOThreadThroughTheWakeWordAndRunNoExtraCycle) {
  StandInServer server;
  hal::RemoteIOClient client(server.request(), [] { return std::uint64_t{1}; });
  Calls first, second;
  second.gain = 10;
  AudioDeviceIOProcID a = nullptr, b = nullptr;
  ASSERT_EQ(client.create(kDevice, ScaleProc, &first, &a), kAudioHardwareNoError);
  ASSERT_EQ(client.start(kDevice, a), kAudioHardwareNoError);
  server.publish(1);
  ASSERT_TRUE(server.answered(1));
  EXPECT_EQ(server.output(1, 0), 1.0f);

  // Each of these parks the IO thread through the wake word.
  const std::uint32_t before = server.wakeWord();
  ASSERT_EQ(client.create(kDevice, ScaleProc, &second, &b), kAudioHardwareNoError);
  ASSERT_EQ(client.start(kDevice, b), kAudioHardwareNoError);
  EXPECT_NE(server.wakeWord(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(first.count.load(), 1) << "a wake-up without a new cycle runs nothing";
  EXPECT_EQ(second.count.load(), 0);

  server.publish(2);
  ASSERT_TRUE(server.answered(2));
  EXPECT_EQ(server.output(2, 3), 2.0f + 20.0f);
  ASSERT_EQ(client.destroy(kDevice, a), kAudioHardwareNoError);
  server.publish(3);
  ASSERT_TRUE(server.answered(3));
  EXPECT_EQ(server.output(3, 0), 30.0f);
  EXPECT_EQ(first.count.load(), 2);
  EXPECT_EQ(second.count.load(), 2);
  ASSERT_EQ(client.destroy(kDevice, b), kAudioHardwareNoError);
}

// A region of another layout than this client knows is refused: the
// attachment is given up and no IO thread runs on it.
TEST(RemoteIOClient, ARegionOfAnotherLayoutVersionIsRefusedAndGivenUp) {
  StandInServer server(hal::remote::kRegionVersion + 1);
  hal::RemoteIOClient client(server.request(), [] { return std::uint64_t{1}; });
  Calls calls;
  AudioDeviceIOProcID proc = nullptr;
  EXPECT_EQ(client.create(kDevice, ScaleProc, &calls, &proc), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(proc, nullptr);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], hal::wire::MessageType::AttachIO);
  EXPECT_EQ(requests[1], hal::wire::MessageType::DetachIO);
  EXPECT_EQ(server.wakeWord(), 0u) << "nothing was woken on it";
}

}  // namespace
}  // namespace remoteioclienttest
