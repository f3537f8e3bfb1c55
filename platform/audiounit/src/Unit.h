#pragma once
// The inside of an audio unit instance: one class per component behind the
// opaque ComponentInstanceRecord. Property, parameter and life-cycle calls
// come from the application's threads (one at a time per unit); render
// and the parameters the IO thread sets come from the IO thread.

#include <atomic>
#include <cstring>
#include <vector>

#include "audiounit/AudioUnit.h"

struct ComponentInstanceRecord {
  virtual ~ComponentInstanceRecord() = default;

  AudioComponentDescription description{};

  virtual OSStatus initialize() = 0;
  virtual OSStatus uninitialize() = 0;
  virtual OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                   UInt32* outSize, Boolean* outWritable) = 0;
  virtual OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* out,
                               UInt32* ioSize) = 0;
  virtual OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                               const void* data, UInt32 size) = 0;
  virtual OSStatus getParameter(AudioUnitParameterID, AudioUnitScope, AudioUnitElement, AudioUnitParameterValue*) {
    return kAudioUnitErr_InvalidParameter;
  }
  virtual OSStatus setParameter(AudioUnitParameterID, AudioUnitScope, AudioUnitElement, AudioUnitParameterValue) {
    return kAudioUnitErr_InvalidParameter;
  }
  virtual OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus, UInt32 frames,
                          AudioBufferList* ioData) = 0;
  virtual OSStatus reset() { return 0; }
  virtual OSStatus start() { return kAudioUnitErr_InvalidProperty; }
  virtual OSStatus stop() { return kAudioUnitErr_InvalidProperty; }
  virtual bool isOutputUnit() const { return false; }
};

namespace audiounit::detail {

// The new units of the two components.
ComponentInstanceRecord* NewOutputUnit();
ComponentInstanceRecord* NewVarispeedUnit();

// The client-side format every unit uses: non-interleaved Float32.
inline AudioStreamBasicDescription ClientFormat(Float64 rate, UInt32 channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
  f.mBytesPerPacket = 4;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

inline constexpr UInt32 kMaxChannels = 256;
inline constexpr UInt32 kMaxFramesLimit = 8192;

// A client format the units take: linear PCM, native Float32, packed,
// non-interleaved, 1-256 channels, a finite positive rate.
inline bool IsClientFormat(const AudioStreamBasicDescription& f) {
  const AudioFormatFlags wanted = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
  return f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & wanted) == wanted &&
         (f.mFormatFlags & (kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsSignedInteger)) == 0 &&
         f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 && f.mBytesPerPacket == 4 && f.mFramesPerPacket == 1 &&
         f.mChannelsPerFrame >= 1 && f.mChannelsPerFrame <= kMaxChannels && f.mSampleRate > 0 &&
         f.mSampleRate <= 1e6;
}

// Answers a plain value of a property read.
template <typename T>
OSStatus AnswerValue(const T& value, void* out, UInt32* ioSize) {
  if (*ioSize < sizeof(T)) return kAudio_ParamError;
  std::memcpy(out, &value, sizeof(T));
  *ioSize = sizeof(T);
  return 0;
}
// Reads a plain value of a property write.
template <typename T>
bool TakeValue(const void* data, UInt32 size, T* out) {
  if (size != sizeof(T)) return false;
  std::memcpy(out, data, sizeof(T));
  return true;
}

// A buffer list with room for n buffers, in caller-kept storage.
inline AudioBufferList* MakeList(std::vector<unsigned char>& storage, UInt32 n) {
  storage.assign(sizeof(AudioBufferList) + (n > 1 ? n - 1 : 0) * sizeof(AudioBuffer), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = n;
  return list;
}

}  // namespace audiounit::detail
