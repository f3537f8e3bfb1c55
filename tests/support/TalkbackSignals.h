#pragma once
// What the talkback tests play and measure on the interface: an IO proc
// that marks each software output with its own level (to find which ring
// channel of the unit each feeds), custom values written in their
// envelope, and levels in dBFS.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "cf/CoreFoundation.h"
#include "hal/AudioHardware.h"

namespace talkbacksignals {

// Plays (k + 1) / 256 on software output k.
inline OSStatus SoftwareOutputMarks(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                    const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*, void*) {
  UInt32 channel = 0;
  for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
    auto* samples = static_cast<float*>(out->mBuffers[b].mData);
    const UInt32 nch = out->mBuffers[b].mNumberChannels;
    const UInt32 frames = out->mBuffers[b].mDataByteSize / (4 * nch);
    for (UInt32 f = 0; f < frames; ++f)
      for (UInt32 j = 0; j < nch; ++j) samples[f * nch + j] = static_cast<float>(channel + j + 1) / 256.0f;
    channel += nch;
  }
  return 0;
}

// The software output a ring sample marks ((k + 1) / 256 of full scale),
// or -1 for any other sample.
inline int MarkedOutput(std::int32_t sample) {
  const double k = sample / 2147483648.0 * 256.0 - 1.0;
  return sample != 0 && std::abs(k - std::round(k)) < 1e-3 ? static_cast<int>(std::lround(k)) : -1;
}

// A custom value of the device (global scope), in its envelope.
template <typename T>
OSStatus SetCustom(AudioObjectID device, UInt32 selector, UInt32 element, T value) {
  cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&value), sizeof value));
  const void* key = CFSTR("PropertyData");
  const void* v = data.get();
  cf::CFPtr<CFDictionaryRef> envelope(
      CFDictionaryCreate(nullptr, &key, &v, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionaryRef ref = envelope.get();
  const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, element};
  return AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof ref, &ref);
}

// The peak in dBFS; -999 for silence.
inline double PeakDb(const std::vector<double>& samples) {
  double peak = 0;
  for (double s : samples) peak = std::max(peak, std::abs(s));
  return peak > 0 ? 20 * std::log10(peak) : -999;
}
// The peak a sine of that RMS has, in dBFS, over samples [from, from + count).
inline double RmsPeakDb(const std::vector<double>& samples, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count; ++i) sum += samples[i] * samples[i];
  const double rms = count ? std::sqrt(sum / static_cast<double>(count)) : 0;
  return rms > 0 ? 20 * std::log10(rms * std::sqrt(2.0)) : -999;
}

}  // namespace talkbacksignals
