// Device properties the server answers for plug-ins that do not.

#include "DeviceFallbacks.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace hal {
namespace {

// Answers buffer size, buffer size range, stream format and stream configuration for a device,
// building the last two from the streams and formats its plug-in reports.
// ServerAnswersDeviceProperty tells which addresses qualify, and the size and data functions then
// serve them. No state is kept: the caller passes in the current buffer size, and
// ServerCheckBufferFrameSize validates a new one without storing it.
constexpr UInt32 kMaxStreams = 64;

bool DirectionScope(AudioObjectPropertyScope scope) {
  return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

// The device's streams of one direction, as its plug-in lists them.
std::vector<AudioStreamID> Streams(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   AudioObjectPropertyScope scope) {
  // The driver reference is a pointer to a pointer to the plug-in's function table, hence the
  // double dereference.
  const auto& t = **driver;
  const pid_t self = ::getpid();
  AudioObjectPropertyAddress a{kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain};
  if (!t.HasProperty(driver, device, self, &a)) return {};
  std::vector<AudioStreamID> ids(kMaxStreams);
  UInt32 got = 0;
  if (t.GetPropertyData(driver, device, self, &a, 0, nullptr, static_cast<UInt32>(ids.size() * sizeof(AudioStreamID)),
                        &got, ids.data()) != kAudioHardwareNoError)
    return {};
  // Trusts the reported byte count no further than the room given: 8 bytes make two IDs, and a
  // count beyond the buffer is cut to kMaxStreams.
  ids.resize(std::min<std::size_t>(ids.size(), got / sizeof(AudioStreamID)));
  return ids;
}

// Succeeds only if the plug-in fills the whole structure, so a short answer is not taken for a
// format.
bool StreamFormat(AudioServerPlugInDriverRef driver, AudioStreamID stream, AudioStreamBasicDescription* out) {
  const auto& t = **driver;
  AudioObjectPropertyAddress a{kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0};
  UInt32 got = 0;
  return t.GetPropertyData(driver, stream, ::getpid(), &a, 0, nullptr, sizeof *out, &got, out) ==
             kAudioHardwareNoError &&
         got == sizeof *out;
}

// AudioBufferList declares one buffer but is of variable length, so sizeof would be wrong for
// other counts. With an 8-byte header and 16-byte buffers, two streams take 40 bytes and none
// takes 8.
std::size_t ConfigurationSize(std::size_t streams) {
  return offsetof(AudioBufferList, mBuffers) + streams * sizeof(AudioBuffer);
}

}  // namespace

bool ServerAnswersDeviceProperty(const AudioObjectPropertyAddress& a) {
  switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyBufferFrameSizeRange:
      return true;
    case kAudioDevicePropertyStreamConfiguration:
    case kAudioDevicePropertyStreamFormat:
      // Streams belong to a direction, so other scopes, such as global, are not answered.
      return DirectionScope(a.mScope);
    default:
      return false;
  }
}

OSStatus ServerDevicePropertySize(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  const AudioObjectPropertyAddress& a, UInt32* outSize) {
  switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize:
      *outSize = sizeof(UInt32);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyBufferFrameSizeRange:
      *outSize = sizeof(AudioValueRange);
      return kAudioHardwareNoError;
    case kAudioDevicePropertyStreamFormat:
      *outSize = sizeof(AudioStreamBasicDescription);
      return kAudioHardwareNoError;
    // Must use the same formula as the data function, so that a buffer of this size fits while the
    // stream list is unchanged.
    case kAudioDevicePropertyStreamConfiguration:
      *outSize = static_cast<UInt32>(ConfigurationSize(Streams(driver, device, a.mScope).size()));
      return kAudioHardwareNoError;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus ServerDevicePropertyData(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  const AudioObjectPropertyAddress& a, UInt32 keptFrames, UInt32* ioSize, void* out) {
  // Too small a buffer is refused with nothing written. A larger one is accepted, and the size is
  // lowered to what was written: 16 bytes offered for a UInt32 come back as 4.
  auto answer = [&](const void* value, std::size_t size) {
    if (*ioSize < size) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, value, size);
    *ioSize = static_cast<UInt32>(size);
    return kAudioHardwareNoError;
  };
  switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize:
      return answer(&keptFrames, sizeof keptFrames);
    case kAudioDevicePropertyBufferFrameSizeRange: {
      const AudioValueRange range{static_cast<Float64>(kServerMinBufferFrameSize),
                                  static_cast<Float64>(kServerMaxBufferFrameSize)};
      return answer(&range, sizeof range);
    }
    case kAudioDevicePropertyStreamFormat: {
      AudioStreamBasicDescription format{};
      const auto streams = Streams(driver, device, a.mScope);
      // The first stream's format stands for the whole direction; without a stream or a readable
      // format the property counts as unknown.
      if (streams.empty() || !StreamFormat(driver, streams.front(), &format))
        return kAudioHardwareUnknownPropertyError;
      return answer(&format, sizeof format);
    }
    case kAudioDevicePropertyStreamConfiguration: {
      const auto streams = Streams(driver, device, a.mScope);
      // Never smaller than the declared structure, even without streams. Zero-filling leaves the
      // data pointers null and the byte sizes 0.
      std::vector<unsigned char> bytes(std::max(ConfigurationSize(streams.size()), sizeof(AudioBufferList)), 0);
      auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
      list->mNumberBuffers = static_cast<UInt32>(streams.size());
      for (std::size_t i = 0; i < streams.size(); ++i) {
        AudioStreamBasicDescription format{};
        // One buffer per stream. A stream whose format cannot be read keeps its place with 0
        // channels, so the later ones do not shift.
        list->mBuffers[i].mNumberChannels = StreamFormat(driver, streams[i], &format) ? format.mChannelsPerFrame : 0;
      }
      return answer(bytes.data(), ConfigurationSize(streams.size()));
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus ServerCheckBufferFrameSize(UInt32 dataSize, const void* data, UInt32* outFrames) {
  if (dataSize != sizeof(UInt32) || !data) return kAudioHardwareBadPropertySizeError;
  UInt32 frames = 0;
  // Copied rather than read through a cast, since the caller's pointer need not be aligned.
  std::memcpy(&frames, data, sizeof frames);
  // Both limits are themselves allowed. On failure outFrames is left as it was.
  if (frames < kServerMinBufferFrameSize || frames > kServerMaxBufferFrameSize)
    return kAudioHardwareIllegalOperationError;
  *outFrames = frames;
  return kAudioHardwareNoError;
}

}  // namespace hal
