#pragma once
// A stream format record: an AudioStreamBasicDescription that starts out
// zeroed, with a few readers.

#include <cstring>

#include "hal/AudioHardwareBase.h"

class CAStreamBasicDescription : public AudioStreamBasicDescription {
 public:
  CAStreamBasicDescription() { std::memset(static_cast<AudioStreamBasicDescription*>(this), 0, sizeof(AudioStreamBasicDescription)); }
  CAStreamBasicDescription(const AudioStreamBasicDescription& desc) { *this = desc; }
  CAStreamBasicDescription& operator=(const AudioStreamBasicDescription& desc) {
    std::memcpy(static_cast<AudioStreamBasicDescription*>(this), &desc, sizeof(AudioStreamBasicDescription));
    return *this;
  }

  UInt32 NumberChannels() const { return mChannelsPerFrame; }
  bool IsInterleaved() const { return (mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0; }
  // Buffers of an AudioBufferList in this format: one per channel when not
  // interleaved.
  UInt32 NumberChannelStreams() const { return IsInterleaved() ? 1 : mChannelsPerFrame; }
};
