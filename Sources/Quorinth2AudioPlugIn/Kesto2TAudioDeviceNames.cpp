// The names the audio system gives the channels it routes to this unit,
// the stereo names of its playback pairs, and the unit's own share of the
// device latency (its converter delays).

#include <cstdio>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"

namespace {

CFStringRef Text(const char* text) { return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8); }

// Index 0-5 of a sample rate by the midpoints between the rates.
UInt32 RateIndexForLatency(double rate) {
  static const double kThresholds[] = {46050, 68100, 92100, 136200, 184200};
  UInt32 index = 0;
  for (double threshold : kThresholds) {
    if (rate < threshold) break;
    ++index;
  }
  return index;
}

}  // namespace

CFStringRef Kesto2TAudioDevice::createChannelName(bool input, UInt32 index) {
  Quorinth2AudioSystem* system = getSystem();
  if (!input) return system != nullptr ? system->createPlaybackLabel(index + 1) : nullptr;

  char prefix[8] = "";
  if (isMultiUnit()) std::snprintf(prefix, sizeof prefix, "%c ", static_cast<int>('A' + getRole().unitIndex));

  CFStringRef name = nullptr;
  const UInt32 inputs = static_cast<UInt32>(inputChannels_.size());
  if (index < inputs) {
    Kesto2DeviceChannel* channel = inputChannels_[index];
    if (inputIsSPDIFReplaced(channel)) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "SPDIF Cx %u",
                    static_cast<unsigned>(channel->moduleChannel() % 2 + channel->moduleSlot() * 2 + 1));
      name = Text(buffer);
    } else {
      name = channel->createChannelName();
    }
  } else if (index < inputs + 4) {
    static const char* const kMixNames[] = {"Mix 1 L", "Mix 1 R", "FX Send L", "FX Send R"};
    name = Text(kMixNames[index - inputs]);
  } else {
    name = Text("N/A");
  }
  if (name == nullptr || prefix[0] == '\0') return name;
  CFStringRef lettered = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("%s%@"), prefix, name);
  CFRelease(name);
  return lettered;
}

CFStringRef Kesto2TAudioDevice::createStereoPlaybackStringForChannel(int channel) {
  Quorinth2AudioSystem* system = getSystem();
  if (system == nullptr) return Text("NoSystem");
  if (channel < 0) return Text("StrErr");
  const UInt32 k = static_cast<UInt32>(channel) / 2;
  CFStringRef left = system->createPlaybackLabel(2 * k + 1);
  CFStringRef right = system->createPlaybackLabel(2 * k + 2);
  if (left == nullptr || right == nullptr) {
    if (left != nullptr) CFRelease(left);
    if (right != nullptr) CFRelease(right);
    return Text("StrErr");
  }
  return Quorinth2AudioSystem::createStereoPlaybackString(left, right);  // takes both labels
}

UInt32 Kesto2TAudioDevice::_getUnitSpecificLatencyOffset(bool input, double sampleRate) {
  const UInt32 index = RateIndexForLatency(sampleRate);
  if (!input) return converterDelay(false, index) + 2u;
  UInt32 offset = converterDelay(true, index);
  offset += index <= 1 ? 3u : (index <= 3 ? 4u : 6u);
  const bool zevaAnalog16 = moduleTypes_[0] == 11 && (moduleTypes_[1] == 11 || moduleTypes_[1] == 0);
  if (index <= 3 && zevaAnalog16) offset += 1;
  return offset;
}
