#pragma once
// Device properties the server answers where a device's plug-in does not:
// the IO buffer frame size 'fsiz' (settable within 'fsz#'), its range
// 'fsz#', the stream configuration 'slay' and the device-scope stream
// format 'sfmt' (the first stream of that direction), the last two read
// from the plug-in's streams.

#include "hal/AudioServerPlugIn.h"

namespace hal {

inline constexpr UInt32 kServerMinBufferFrameSize = 16;
inline constexpr UInt32 kServerMaxBufferFrameSize = 8192;

// Whether the server can answer the address for a device.
bool ServerAnswersDeviceProperty(const AudioObjectPropertyAddress& address);

// Size and data of such an address; `keptFrames` is the device's buffer
// frame size as the server keeps it.
OSStatus ServerDevicePropertySize(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  const AudioObjectPropertyAddress& address, UInt32* outSize);
OSStatus ServerDevicePropertyData(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  const AudioObjectPropertyAddress& address, UInt32 keptFrames, UInt32* ioSize,
                                  void* out);
// Checks a write of 'fsiz': the frames, or a status for a bad value.
OSStatus ServerCheckBufferFrameSize(UInt32 dataSize, const void* data, UInt32* outFrames);

}  // namespace hal
