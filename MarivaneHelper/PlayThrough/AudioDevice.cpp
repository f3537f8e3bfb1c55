// The play-through engine's device record.

#include "AudioDevice.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace playthrough {

// An input at 96000 Hz wants 1024 frames; a range of 64 to 512 does not hold that, so the answer
// is 64. The rate is ignored for output.
UInt32 AudioDevice::ChooseBufferSize(bool isInput, Float64 nominalRate, Float64 rangeMin, Float64 rangeMax) {
  UInt32 choice = 512;
  if (isInput) {
    if (nominalRate >= 176400) choice = 2048;
    else if (nominalRate >= 88200) choice = 1024;
  }
  if (rangeMin <= choice && choice <= rangeMax) return choice;
  // A range left at {0, 0} by a failed read ends here and gives 0. Infinity and NaN are kept from
  // the integer conversion, whose result would be undefined.
  return rangeMin > 0 && std::isfinite(rangeMin) ? static_cast<UInt32>(rangeMin) : 0;
}

namespace {

// A property call that failed: said on the engine's log with the property,
// so that a play-through built on a default value is explained.
bool Failed(OSStatus status, const char* what) {
  if (status == 0) return false;
  std::fprintf(stdout, "CAPlayThrough Error: %ld reading the device's %s\n", static_cast<long>(status), what);
  std::fflush(stdout);
  return true;
}

}  // namespace

void AudioDevice::Init(AudioDeviceID devid, bool isInput) {
  // Both are set before any property is read, since scope() picks the input or output side from
  // mIsInput.
  mID = devid;
  mIsInput = isInput;
  if (mID == kAudioDeviceUnknown) return;

  AudioObjectPropertyAddress a{kAudioDevicePropertySafetyOffset, scope(), 0};
  UInt32 size = sizeof mSafetyOffset;
  if (Failed(AudioObjectGetPropertyData(mID, &a, 0, nullptr, &size, &mSafetyOffset), "safety offset"))
    mSafetyOffset = 0;

  Float64 rate = 0;
  a = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  size = sizeof rate;
  if (Failed(AudioObjectGetPropertyData(mID, &a, 0, nullptr, &size, &rate), "nominal rate")) rate = 0;
  AudioValueRange range{0, 0};
  a = {kAudioDevicePropertyBufferFrameSizeRange, scope(), 0};
  size = sizeof range;
  if (Failed(AudioObjectGetPropertyData(mID, &a, 0, nullptr, &size, &range), "buffer size range")) range = {0, 0};

  // Needs the rate and range read above. The field starts at the chosen size, then SetBufferSize
  // overwrites it with the size the device reports.
  mBufferSizeFrames = ChooseBufferSize(mIsInput, rate, range.mMinimum, range.mMaximum);
  Failed(SetBufferSize(mBufferSizeFrames), "buffer size");

  a = {kAudioDevicePropertyStreamFormat, scope(), 0};
  size = sizeof(AudioStreamBasicDescription);
  if (Failed(AudioObjectGetPropertyData(mID, &a, 0, nullptr, &size, static_cast<AudioStreamBasicDescription*>(&mFormat)),
             "stream format"))
    mFormat = CAStreamBasicDescription();
}

OSStatus AudioDevice::SetBufferSize(UInt32 size) {
  AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize, scope(), 0};
  const OSStatus set = AudioObjectSetPropertyData(mID, &a, 0, nullptr, sizeof size, &size);
  UInt32 propsize = sizeof mBufferSizeFrames;
  // Read back even when the set failed: if a device at 1024 frames refuses 512, the field says
  // 1024 and the caller gets the set's error.
  const OSStatus read = AudioObjectGetPropertyData(mID, &a, 0, nullptr, &propsize, &mBufferSizeFrames);
  return set != 0 ? set : read;
}

UInt32 AudioDevice::CountChannels() const {
  AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, scope(), 0};
  UInt32 propSize = 0;
  // The size is asked first because a buffer list ends in an array whose length depends on the
  // device's streams.
  if (AudioObjectGetPropertyDataSize(mID, &a, 0, nullptr, &propSize) != 0 || propSize < sizeof(UInt32)) return 0;
  // At least one whole AudioBufferList, so that viewing the bytes as that structure stays inside
  // the allocation even for a shorter answer.
  std::vector<unsigned char> bytes(std::max<std::size_t>(propSize, sizeof(AudioBufferList)));
  if (AudioObjectGetPropertyData(mID, &a, 0, nullptr, &propSize, bytes.data()) != 0) return 0;
  const auto* buflist = reinterpret_cast<const AudioBufferList*>(bytes.data());
  // Limits the loop to buffers that were really returned, whatever mNumberBuffers says. With an
  // 8-byte header and 16-byte buffers, 40 bytes hold (40 - 8) / 16 = 2.
  const std::size_t fits = propSize >= offsetof(AudioBufferList, mBuffers)
                               ? (propSize - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer)
                               : 0;
  UInt32 result = 0;
  for (UInt32 i = 0; i < buflist->mNumberBuffers && i < fits; ++i) result += buflist->mBuffers[i].mNumberChannels;
  return result;
}

char* AudioDevice::GetName(char* buf, UInt32 maxlen) const {
  if (!buf || maxlen == 0) return buf;
  // Emptied first, so a failed read leaves an empty string.
  buf[0] = 0;
  AudioObjectPropertyAddress a{kAudioObjectPropertyName, scope(), 0};
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  if (AudioObjectGetPropertyData(mID, &a, 0, nullptr, &size, &name) == 0 && name) {
    const std::string text = cf::ToStdString(name);
    std::strncpy(buf, text.c_str(), maxlen - 1);
    // strncpy writes no terminator when the name fills the space; a maxlen of 8 keeps 7 bytes and
    // this zero.
    buf[maxlen - 1] = 0;
    // The property read hands its caller a reference to the string, which is given up here.
    CFRelease(name);
  }
  return buf;
}

}  // namespace playthrough
