#pragma once
// A signal that follows the ring frames of a device whose unit loops its
// playback back to its record side, and an IO proc that plays it and
// checks what comes back, moved by the device's latencies.

#include <mutex>

#include "hal/AudioHardware.h"

namespace loopback {

// The played value of a ring frame: exact in both sample formats.
inline float Signal(SInt64 ringFrame) {
  const SInt64 m = ((ringFrame % 4096) + 4096) % 4096;
  return static_cast<float>(m + 1) / 8192.0f;
}

// A proc that plays the signal by the ring frame its output lands on and
// checks what comes back on the record side.
struct LoopClient {
  UInt32 latencyIn = 0;
  UInt32 latencyOut = 0;
  std::mutex mutex;
  long matched = 0;
  long mismatched = 0;
  long cycles = 0;
  double lead = -1;  // output time - now of the first call

  static OSStatus Proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input,
                       const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                       void* data) {
    auto* client = static_cast<LoopClient*>(data);
    std::lock_guard<std::mutex> lock(client->mutex);
    if (client->cycles++ == 0) client->lead = outputTime->mSampleTime - now->mSampleTime;
    if (output->mNumberBuffers > 0 && output->mBuffers[0].mData) {
      const AudioBuffer& b = output->mBuffers[0];
      auto* samples = static_cast<float*>(b.mData);
      const UInt32 channels = b.mNumberChannels;
      const UInt32 frames = b.mDataByteSize / (4 * channels);
      const auto first = static_cast<SInt64>(outputTime->mSampleTime) - client->latencyOut;
      for (UInt32 i = 0; i < frames; ++i) {
        samples[i * channels] = Signal(first + i);
        if (channels > 1) samples[i * channels + 1] = -Signal(first + i);
      }
    }
    if (input->mNumberBuffers > 0 && input->mBuffers[0].mData) {
      const AudioBuffer& b = input->mBuffers[0];
      const auto* samples = static_cast<const float*>(b.mData);
      const UInt32 channels = b.mNumberChannels;
      const UInt32 frames = b.mDataByteSize / (4 * channels);
      const auto first = static_cast<SInt64>(inputTime->mSampleTime) + client->latencyIn;
      for (UInt32 i = 0; i < frames && channels > 1; ++i) {
        const float left = samples[i * channels];
        if (left == 0.0f) continue;  // not played yet
        if (left == Signal(first + i) && samples[i * channels + 1] == -Signal(first + i)) {
          ++client->matched;
        } else {
          ++client->mismatched;
        }
      }
    }
    return 0;
  }
};

}  // namespace loopback
