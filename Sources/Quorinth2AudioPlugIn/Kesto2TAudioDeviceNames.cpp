// The names the audio system gives the channels it routes to this unit,
// the stereo names of its playback pairs, and the unit's own share of the
// device latency (its converter delays).

#include <cstdio>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "tolvierSharedUtilities.h"

namespace {

// Returns a new string the caller owns and must release.
CFStringRef Text(const char* text) { return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8); }

// The dictionary retains its three values, so the ID text made here is released at once while the
// name and description stay the caller's. The caller owns the returned record.
CFDictionaryRef CreateRegistrationRecord(UInt64 uid, CFStringRef name, CFStringRef description) {
  char id[24];
  // The UID goes out as two 32-bit halves with leading zeros kept: a UID of 1 reads
  // "0x0000000000000001", 18 characters plus the terminator in a buffer of 24.
  std::snprintf(id, sizeof id, "0x%08X%08X", static_cast<unsigned>(uid >> 32), static_cast<unsigned>(uid & 0xFFFFFFFFu));
  CFStringRef idText = Text(id);
  const void* keys[] = {CFSTR("PRODUCT_ID"), CFSTR("PRODUCT_NAME"), CFSTR("PRODUCT_DESC")};
  const void* values[] = {idText, name, description};
  CFDictionaryRef record = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
  CFRelease(idText);
  return record;
}

// Index 0-5 of a sample rate by the midpoints between the rates.
UInt32 RateIndexForLatency(double rate) {
  // 96000 passes the first three thresholds and stops at 136200, giving index 3; 44100 stops at
  // once with 0, and 192000 passes all five for 5.
  static const double kThresholds[] = {46050, 68100, 92100, 136200, 184200};
  UInt32 index = 0;
  for (double threshold : kThresholds) {
    if (rate < threshold) break;
    ++index;
  }
  return index;
}

}  // namespace

// The index counts from 0, while playback labels count from 1. Inputs run in three stretches: the
// unit's own channels, four fixed mix and send names, then "N/A". The caller owns the result,
// which is null for an output without a system.
CFStringRef Kesto2TAudioDevice::createChannelName(bool input, UInt32 index) {
  Quorinth2AudioSystem* system = getSystem();
  if (!input) return system != nullptr ? system->createPlaybackLabel(index + 1) : nullptr;
  StateLock lock(this);

  // Unit index 1 of a chain gives "B ". The prefix stays empty for a single unit, and that
  // emptiness is tested below.
  char prefix[8] = "";
  if (isMultiUnit()) std::snprintf(prefix, sizeof prefix, "%c ", static_cast<int>('A' + getRole().unitIndex));

  CFStringRef name = nullptr;
  const UInt32 inputs = static_cast<UInt32>(inputChannels_.size());
  if (index < inputs) {
    Kesto2DeviceChannel* channel = inputChannels_[index].get();
    if (inputIsSPDIFReplaced(channel)) {
      char buffer[32];
      // Module channel 5 of slot 1 gives 1 + 2 + 1, so "SPDIF Cx 4"; slot 0 has numbers 1 and 2.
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
  // The formatted string holds its own copy of the text, so the plain name is released and only
  // the lettered one is handed out.
  CFStringRef lettered = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("%s%@"), prefix, name);
  CFRelease(name);
  return lettered;
}

// Either channel of a pair gives the same text: 4 and 5 both give k = 2 and so the labels 5 and 6.
CFStringRef Kesto2TAudioDevice::createStereoPlaybackStringForChannel(int channel) {
  Quorinth2AudioSystem* system = getSystem();
  if (system == nullptr) return Text("NoSystem");
  if (channel < 0) return Text("StrErr");
  const UInt32 k = static_cast<UInt32>(channel) / 2;
  CFStringRef left = system->createPlaybackLabel(2 * k + 1);
  CFStringRef right = system->createPlaybackLabel(2 * k + 2);
  if (left == nullptr || right == nullptr) {
    // One label may exist without the other, so each is released on its own.
    if (left != nullptr) CFRelease(left);
    if (right != nullptr) CFRelease(right);
    return Text("StrErr");
  }
  // The trailing number of each label is its last word when that begins
  // with a digit ("Out 3a" and "Out 3b" give "Out 3a-3b").
  CFStringRef stereo = CreateStereoStringFromMonos(left, right);
  CFRelease(left);
  CFRelease(right);
  return stereo;
}

// At 96 kHz the index is 3, so the input side adds 4 to the converter delay, or 5 with the type 11
// modules tested below. The output side adds 2 at each rate.
UInt32 Kesto2TAudioDevice::_getUnitSpecificLatencyOffset(bool input, double sampleRate) {
  const UInt32 index = RateIndexForLatency(sampleRate);
  if (!input) return converterDelay(false, index) + 2u;
  UInt32 offset = converterDelay(true, index);
  offset += index <= 1 ? 3u : (index <= 3 ? 4u : 6u);
  const bool zevaAnalog16 = moduleTypes_[0] == 11 && (moduleTypes_[1] == 11 || moduleTypes_[1] == 0);
  if (index <= 3 && zevaAnalog16) offset += 1;
  return offset;
}

// The unit reports its own UID at index 3 and its module slots' at 7 and 9.
CFDictionaryRef Kesto2TAudioDevice::createRegistrationInfo() {
  return CreateRegistrationRecord(reportedUID(3), CFSTR("Kesto2T"), CFSTR("Marivane I/O Mk II audio interface"));
}

// The caller owns the array. A slot with an unknown type, type 0 or no type name is left out, so a
// record's position does not tell its slot.
CFArrayRef Kesto2TAudioDevice::createSubBoardRegistrationArray() {
  CFMutableArrayRef boards = CFArrayCreateMutable(kCFAllocatorDefault, 2, &kCFTypeArrayCallBacks);
  for (UInt32 slot = 0; slot < 2; ++slot) {
    const _IOModuleType type = moduleTypes_[slot];
    if (type == kIOModuleTypeUnknown || static_cast<UInt32>(type) == 0) continue;
    CFStringRef name = moduleTypeName(type);
    if (name == nullptr) continue;
    CFStringRef description = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr,
                                                       CFSTR("Marivane I/O Mk II module %@"), name);
    CFDictionaryRef record = CreateRegistrationRecord(reportedUID(slot == 0 ? 7 : 9), name, description);
    // The array retains the record, so the local reference is dropped, as is the description the
    // record already holds.
    CFArrayAppendValue(boards, record);
    CFRelease(record);
    CFRelease(description);
  }
  return boards;
}
