// The unit's custom properties: monitor outputs, output routing, S/PDIF
// and optical settings, inserts, versions and identifiers, meters, the
// firmware update and the functional test, and the hand-over of channel
// and mixer properties to the channel objects and the mixers. Every value
// travels in the property value envelope with data size 8.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "Quorinth2AudioSystemEnvelope.h"
#include "ZelnarCustomPropertyTable.h"
#include "ZelnarSharedConstants.h"
#include "cf/FourCharCode.h"
#include "tolvierSharedUtilities.h"
#include "ZelnarPropertySelectors.h"

namespace {

using Ctx = _eChangeContext;

using namespace q2envelope;

// Clients may address an item with or without this bit: 0x400001 and 1 mean the same element. The
// get and set clear it for the unit's and the mixers' properties, but channel requests use the
// element as it came.
constexpr UInt32 kElementBit22 = 1u << 22;
constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;
// 250 milliseconds, the time settleMainOutputMode waits before it tells clients of the new
// routing.
constexpr std::uint64_t kMainOutputModeSettleNanos = 250'000'000ull;

// Returns a new string that belongs to the caller.
CFStringRef PropertiesText(const char* text) { return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8); }

// The pair of channels (0-based, of its slot) a S/PDIF replace or mirror
// choice covers; -1 for none.
int PairOfChoice(UInt32 choice) {
  // The choices lie in two ranges with a gap between them: 8 to 11 are pairs 0 to 3, and 16 to 19
  // are pairs 4 to 7. Choice 17 is thus pair 5, the slot's channels 10 and 11.
  if (choice >= 8 && choice <= 11) return static_cast<int>(choice - 8);
  if (choice >= 16 && choice <= 19) return static_cast<int>(choice - 16 + 4);
  return -1;
}

// Clients see a dense ID instead of the stored choice. ID 0 is None, so the pairs are shifted up
// by one: choice 17 is pair 5 and reads as ID 6.
UInt32 ReplaceIDForChoice(UInt32 choice) {
  const int pair = PairOfChoice(choice);
  return pair < 0 ? 0 : static_cast<UInt32>(pair + 1);
}

// The inverse of ReplaceIDForChoice: ID 4 gives choice 11 and ID 5 jumps the gap to 16. ID 0 and
// IDs above 8 give 0, which covers no pair.
UInt32 ReplaceChoiceForID(UInt32 id) {
  if (id >= 1 && id <= 4) return id + 7;
  if (id >= 5 && id <= 8) return id + 11;
  return 0;
}

// Mirror IDs have no None, so the ID is the pair itself, one less than a replace ID for the same
// choice. A stored choice that covers no pair reads as ID 0, the same as choice 8.
UInt32 MirrorIDForChoice(UInt32 choice) {
  const int pair = PairOfChoice(choice);
  return pair < 0 ? 0 : static_cast<UInt32>(pair);
}

// The position in the table is the pair number, which makes this the inverse of MirrorIDForChoice:
// ID 5 gives 17, and 17 reads back as 5. An ID outside the table gives 0.
UInt32 MirrorChoiceForID(UInt32 id) {
  static const UInt32 kChoices[8] = {8, 9, 10, 11, 16, 17, 18, 19};
  return id < 8 ? kChoices[id] : 0;
}

// Applied to slot 1 only. The get and the set both ask it before they touch that slot's S/PDIF
// settings, so the two must keep using the same test.
bool IsUnusableSlot1Module(UInt32 type) { return type == 0 || type == 5 || type == 255; }

// The S/PDIF replace IDs a slot's module offers ('AEs1'): None and its
// input pairs.
UInt32 ReplaceIDCount(UInt32 moduleType) { return moduleType == 7 || moduleType == 11 ? 7 : 9; }
// IDs 0 to 7, one for each entry of the table in MirrorChoiceForID. Unlike the replace IDs, the
// count does not depend on the module.
constexpr UInt32 kMirrorIDCount = 8;

// The S/PDIF selectors come in pairs, one for each module slot: the slot a
// selector reads, or -1 for any other selector.
int SPDIFSelectorSlot(AudioObjectPropertySelector selector) {
  // The column of a match is the answer: each row holds slot 0's selector first and slot 1's
  // second. A row entered the other way round would make a client read the wrong slot.
  static const FourCharCode kPairs[][2] = {{kZelnarCustomProperty_SPDIFReplaceID, kZelnarCustomProperty_SPDIFReplace2ID}, {kZelnarCustomProperty_SPDIFReplaceIDs, kZelnarCustomProperty_SPDIFReplace2IDs},
                                           {kZelnarCustomProperty_SPDIFReplaceNameForID, kZelnarCustomProperty_SPDIFReplace2NameForID}, {kZelnarCustomProperty_SPDIFMirrorID, kZelnarCustomProperty_SPDIFMirror2ID},
                                           {kZelnarCustomProperty_SPDIFMirrorIDs, kZelnarCustomProperty_SPDIFMirror2IDs}, {kZelnarCustomProperty_SPDIFMirrorNameForID, kZelnarCustomProperty_SPDIFMirror2NameForID}};
  for (const auto& pair : kPairs) {
    if (selector == pair[0]) return 0;
    if (selector == pair[1]) return 1;
  }
  return -1;
}

// The index is the main output mode itself, 0 to 7, so the order is fixed by the mode numbers. The
// get refuses an ID above 7 before it indexes here.
const char* const kOutputModeNames[8] = {"Line",          "Speaker",       "2 Speaker Sets", "3 Speaker Sets",
                                         "5.1 (Out 1-6)", "7.1 (Out 1-8)", "9.1 (Out 1-10)", "11.1 (Out 1-12)"};

}  // namespace

// ---------------------------------------------------------------------------
// Channel selectors

bool Kesto2TAudioDevice::isChannelBasedProperty(AudioObjectPropertySelector selector) {
  // A selector in this list is answered by the channel object that the scope and the 1-based
  // element pick, not by the unit. The element name and the analog query are left out because the
  // get and set have special cases for them, such as elements past the last input.
  static const FourCharCode kChannel[] = {
      kZelnarCustomProperty_DigitalReferenceLevelIDList, kZelnarCustomProperty_DigitalReferenceLevelNameForID, kZelnarCustomProperty_DigitalReferenceLevelID, kZelnarCustomProperty_GroupIDList, kZelnarCustomProperty_GroupNameForID, kZelnarCustomProperty_GroupID,
      kZelnarCustomProperty_InputGainRange, kZelnarCustomProperty_HighPassFilter, kZelnarCustomProperty_InsertEnable, kZelnarCustomProperty_InsertID, kZelnarCustomProperty_InputGain, kZelnarCustomProperty_PhantomPower,
      kZelnarCustomProperty_AnalogIOTypeIDList, kZelnarCustomProperty_AnalogIOTypeNameForID, kZelnarCustomProperty_PhaseInverse, kZelnarCustomProperty_AnalogIOTypeID, kZelnarCustomProperty_SoftLimitIDList, kZelnarCustomProperty_SoftLimitNameForID,
      kZelnarCustomProperty_SoftLimitID, kZelnarCustomProperty_TrimValue, kZelnarCustomProperty_TrimValueRange, kZelnarCustomProperty_ModuleIndex, kZelnarCustomProperty_ModuleType};
  return std::find(std::begin(kChannel), std::end(kChannel), selector) != std::end(kChannel);
}

// These selectors go on to the mixers object with bit 22 cleared from the element. The two mixer
// ID lists are not among them and are answered by the unit's own switch.
bool Kesto2TAudioDevice::isMixerProperty(AudioObjectPropertySelector selector) {
  static const FourCharCode kMixer[] = {kZelnarCustomProperty_MixerID, kZelnarCustomProperty_MixerChannelLabel, kZelnarCustomProperty_MixerChannelLevelRange, kZelnarCustomProperty_MixerChannelIsStereo, kZelnarCustomProperty_MixerIsPreFader,
                                        kZelnarCustomProperty_MixerChannelLevel, kZelnarCustomProperty_MixerChannelMute, kZelnarCustomProperty_MixerChannelPan, kZelnarCustomProperty_MixerChannelSolo, kZelnarCustomProperty_MixerChannelIsVisible,
                                        kZelnarCustomProperty_MixerChannelSoloSafe, kZelnarCustomProperty_MixerSoftwareReturnID, kZelnarCustomProperty_MixerSoftwareReturnNameForID};
  return std::find(std::begin(kMixer), std::end(kMixer), selector) != std::end(kMixer);
}

// A replace covers a pair of its slot's inputs: with choice 9 the pair is 1, so module channels 2
// and 3 count as replaced. The slot check keeps the index into the kept choices at 0 or 1, and a
// choice without a pair matches no channel.
bool Kesto2TAudioDevice::inputIsSPDIFReplaced(const Kesto2DeviceChannel* channel) const {
  if (channel == nullptr || channel->moduleSlot() > 1) return false;
  const int pair = PairOfChoice(spdifReplaces_[channel->moduleSlot()]);
  return pair >= 0 && channel->moduleChannel() / 2 == pair;
}

Boolean Kesto2TAudioDevice::_customPropertyHasProperty(AudioObjectID objectID, pid_t clientPID,
                                                       const AudioObjectPropertyAddress* address) {
  StateLock lock(this);
  if (address == nullptr) return false;
  const AudioObjectPropertySelector s = address->mSelector;
  if (isChannelBasedProperty(s) && (address->mScope == kIn || address->mScope == kOut)) {
    // Elements count from 1, so 0 names no channel.
    if (address->mElement == 0) return false;
    const auto& list = address->mScope == kIn ? inputChannels_ : outputChannels_;
    if (address->mElement - 1 >= list.size()) return false;
    return list[address->mElement - 1]->_customPropertyHasProperty(objectID, clientPID, address);
  }
  // The unit's own selectors are matched without looking at scope or element; those are judged by
  // the get and the set. A channel selector that comes with neither input nor output scope also
  // ends here, is not in the list and gets false.
  static const FourCharCode kUnit[] = {
      kZelnarCustomProperty_FirmwareUpdate, kZelnarCustomProperty_VersionInfo, kZelnarCustomProperty_PopupEnabled, kZelnarCustomProperty_MiscChannelProperty1, kZelnarCustomProperty_MiscDeviceSettings, kZelnarCustomProperty_FunctionalTest, kZelnarCustomProperty_MixerID,
      kZelnarCustomProperty_MixerChannelLabel, kZelnarCustomProperty_MixerChannelLevelRange, kZelnarCustomProperty_MixerChannelIsStereo, kZelnarCustomProperty_MixerIsPreFader, kZelnarCustomProperty_MixerChannelLevel, kZelnarCustomProperty_MixerChannelMute, kZelnarCustomProperty_MixerChannelPan,
      kZelnarCustomProperty_MixerChannelSolo, kZelnarCustomProperty_MixerChannelIsVisible, kZelnarCustomProperty_OutputSourceNameForID, kZelnarCustomProperty_Identify, kZelnarCustomProperty_InsertEnableForID, kZelnarCustomProperty_OutputLevel, kZelnarCustomProperty_OutputMute,
      kZelnarCustomProperty_OutputDim, kZelnarCustomProperty_OutputSumToMono, kZelnarCustomProperty_MixerIDList, kZelnarCustomProperty_OpticalFormat, kZelnarCustomProperty_OutputSettingID, kZelnarCustomProperty_OutputSettingIDList, kZelnarCustomProperty_OutputSettingNameForID,
      kZelnarCustomProperty_OutputLevelRange, kZelnarCustomProperty_Prefix, kZelnarCustomProperty_OutputSourceIDList, kZelnarCustomProperty_OutputSourceID, kZelnarCustomProperty_SPDIFReplaceID, kZelnarCustomProperty_SPDIFReplaceIDs, kZelnarCustomProperty_SPDIFReplaceNameForID,
      kZelnarCustomProperty_ClockStatus, kZelnarCustomProperty_MixerChannelSoloSafe, kZelnarCustomProperty_SPDIFMirrorID, kZelnarCustomProperty_SPDIFMirrorIDs, kZelnarCustomProperty_SPDIFMirrorNameForID, kZelnarCustomProperty_SPDIFReplace2ID, kZelnarCustomProperty_SPDIFReplace2IDs,
      kZelnarCustomProperty_SPDIFReplace2NameForID, kZelnarCustomProperty_SPDIFMirror2ID, kZelnarCustomProperty_SPDIFMirror2IDs, kZelnarCustomProperty_SPDIFMirror2NameForID, kZelnarCustomProperty_MixerSoftwareReturnID, kZelnarCustomProperty_MixerSoftwareReturnIDList, kZelnarCustomProperty_MixerSoftwareReturnNameForID,
      kZelnarCustomProperty_DeviceUID, kZelnarCustomProperty_AutoLaunchTolvier, kZelnarCustomProperty_ElementName, kZelnarCustomProperty_UnitName};
  return std::find(std::begin(kUnit), std::end(kUnit), s) != std::end(kUnit);
}

// ---------------------------------------------------------------------------
// Names of output sources

CFStringRef Kesto2TAudioDevice::createOutputSourceName(UInt32 source, OSStatus* outStatus) {
  // The channels and the replace labels read below belong to the unit's state. The get already
  // holds this lock when it calls here, so the lock has to allow nesting.
  StateLock lock(this);
  *outStatus = 0;
  // A source ID carries its kind in the top four bits and an index in the low 28: 0x20000003 is
  // kind 2, index 3, the input channels 6 and 7. offeredOutputSources builds IDs by the same
  // layout, so both must change together.
  const UInt32 kind = source >> 28;
  const UInt32 n = source & 0x0FFFFFFF;
  const bool multi = isMultiUnit();
  const char letter = static_cast<char>('A' + getRole().unitIndex);
  char buffer[256];
  switch (kind) {
    case 0: {
      Quorinth2AudioSystem* s = getSystem();
      // Playback names are asked of the system's master device, whichever unit the request came
      // to. Without a master of this type the result is null with status 0, which the get treats
      // apart from an error.
      const UnitRef masterRef = s != nullptr ? s->getMasterDevice() : UnitRef();
      auto* master = masterRef.as<ZelnarTBTAudioDevice>();
      if (master == nullptr) return nullptr;
      // The index counts pairs and the call wants a channel, so pair 2 asks for channel 4.
      CFStringRef pair = master->createStereoPlaybackStringForChannel(static_cast<int>(2 * n));
      if (pair == nullptr) return nullptr;
      CFStringRef name = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("Playbacks_%@"), pair);
      CFRelease(pair);
      return name;
    }
    case 1:
      // Indexes 0 to 3 read as mixers 1 to 4, and index 4 is the FX send. The name is a group
      // word, an underscore and the source's own name, as in the other kinds.
      if (n < 4) {
        if (multi)
          std::snprintf(buffer, sizeof buffer, "Mixers_%c Mixer %u", letter, n + 1);
        else
          std::snprintf(buffer, sizeof buffer, "Mixers_Mixer %u", n + 1);
      } else if (multi) {
        std::snprintf(buffer, sizeof buffer, "Mixers_%c FX Send", letter);
      } else {
        std::snprintf(buffer, sizeof buffer, "Mixers_FX Send");
      }
      return PropertiesText(buffer);
    case 2: {
      // Both channels of the pair must exist: with 16 inputs, index 7 needs channel 15 and passes,
      // while index 8 needs 17 and is refused.
      if (2 * static_cast<size_t>(n) + 1 >= inputChannels_.size()) {
        *outStatus = kAudioHardwareUnspecifiedError;
        return nullptr;
      }
      const Kesto2DeviceChannel* left = inputChannels_[2 * n].get();
      const Kesto2DeviceChannel* right = inputChannels_[2 * n + 1].get();
      CFStringRef pair = nullptr;
      // A replace covers a whole pair, so the left channel answers for both.
      if (inputIsSPDIFReplaced(left)) {
        const UInt32 slot = left->moduleSlot();
        CFStringRef label = getSPDIFReplacesLabel(slot);
        if (label != nullptr && CFStringGetLength(label) > 0) {
          // Copied because pair is released further down, while the label itself stays with the
          // unit.
          pair = CFStringCreateCopy(kCFAllocatorDefault, label);
        } else {
          // Without a label of its own, slot 0 reads "SPDIF Cx 1-2" and slot 1 "SPDIF Cx 3-4".
          std::snprintf(buffer, sizeof buffer, "SPDIF Cx %u-%u", slot * 2 + 1, slot * 2 + 2);
          pair = PropertiesText(buffer);
        }
      } else {
        // The pair's name is a new string; the two names it is made of are
        // released here.
        CFStringRef leftName = left->createChannelName();
        CFStringRef rightName = right->createChannelName();
        pair = CreateStereoStringFromMonos(leftName, rightName);
        if (leftName != nullptr) CFRelease(leftName);
        if (rightName != nullptr) CFRelease(rightName);
      }
      if (pair == nullptr) return nullptr;
      if (multi) {
        // The letter goes in front of the pair's name inside the group, giving for example
        // "Hardware Inputs_B " and then the pair. The unlettered string is released before pair
        // takes the new one.
        CFStringRef lettered = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("%c %@"), letter, pair);
        CFRelease(pair);
        pair = lettered;
      }
      CFStringRef name = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("Hardware Inputs_%@"), pair);
      CFRelease(pair);
      return name;
    }
    case 4:
      return PropertiesText("Follow Main_Follow Main");
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Get

OSStatus Kesto2TAudioDevice::_customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                            const AudioObjectPropertyAddress* address,
                                                            UInt32 qualifierSize, const void* qualifier,
                                                            UInt32 dataSize, UInt32* outSize, void* outData) {
  // Held for the whole read, so the channel counts taken below still fit the lists when they are
  // indexed, and the mode does not change between a check and its answer.
  StateLock lock(this);
  if (address == nullptr || dataSize != kEnvelopeSize || outData == nullptr)
    return Nothing(outSize, kAudioHardwareIllegalOperationError);
  const AudioObjectPropertySelector s = address->mSelector;
  const AudioObjectPropertyScope scope = address->mScope;
  const UInt32 rawElement = address->mElement;
  const UInt32 inputs = static_cast<UInt32>(inputChannels_.size());
  const UInt32 outputs = static_cast<UInt32>(outputChannels_.size());

  // Channel requests.
  if (s == kZelnarCustomProperty_ElementName && scope == kIn) {
    // Three kinds of input name are settled before the channel objects are asked: the master
    // fader, the playback channels that follow the inputs, and inputs replaced by S/PDIF. A normal
    // input matches none of them and falls through to its channel.
    if (tolvierSharedUtilitiesIsMasterFaderChannel(rawElement)) return PutText(PropertiesText("Master"), outSize, outData);
    if (rawElement > inputs) {
      if (Quorinth2AudioSystem* system = getSystem()) {
        // Playback elements continue after the inputs: with 16 inputs, element 19 is playback 3.
        // Without a label the request falls through and ends as an unknown property.
        if (CFStringRef label = system->createPlaybackLabel(rawElement - inputs)) return PutText(label, outSize, outData);
      }
    } else if (rawElement >= 1) {
      const Kesto2DeviceChannel* channel = inputChannels_[rawElement - 1].get();
      if (inputIsSPDIFReplaced(channel)) {
        const UInt32 slot = channel->moduleSlot();
        CFStringRef label = getSPDIFReplacesLabel(slot);
        // The label a client gave the replaced pair wins over the built name. A copy is passed on,
        // so the kept label stays with the unit.
        if (label != nullptr && CFStringGetLength(label) > 0)
          return PutText(CFStringCreateCopy(kCFAllocatorDefault, label), outSize, outData);
        char buffer[32];
        // The raw element decides the side: on slot 1 an odd element reads "SPDIF Cx 3" and an
        // even one "SPDIF Cx 4".
        std::snprintf(buffer, sizeof buffer, "SPDIF Cx %u", (rawElement % 2 == 1) ? slot * 2 + 1 : slot * 2 + 2);
        return PutText(PropertiesText(buffer), outSize, outData);
      }
    }
  }
  // The first eight playback channels answer here, elements 17 to 24 when there are 16 inputs.
  // This has to stand before the channel hand-over, which refuses input elements beyond the unit's
  // own channels.
  if (s == kZelnarCustomProperty_IsAnalog && scope == kIn && rawElement >= inputs + 1 && rawElement <= inputs + 8)
    return PutU32(3, outSize, outData);
  if (isChannelBasedProperty(s) || s == kZelnarCustomProperty_ElementName || s == kZelnarCustomProperty_IsAnalog) {
    // Checked before the subtractions below, which would wrap an element of 0 round to the largest
    // value.
    if (rawElement == 0) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
    if (scope == kOut) {
      // The channel receives the address unchanged, bit 22 included, and its status is returned as
      // it is.
      if (rawElement - 1 < outputs)
        return outputChannels_[rawElement - 1]->_customPropertyGetPropertyData(objectID, clientPID, address,
                                                                              qualifierSize, qualifier, dataSize,
                                                                              outSize, outData);
      // Only the name property answers the two headphone names: any other
      // channel property would read a name as its value.
      if (s == kZelnarCustomProperty_ElementName && (rawElement == outputs + 1 || rawElement == outputs + 2))
        return PutText(PropertiesText(rawElement == outputs + 1 ? "HP L" : "HP R"), outSize, outData);
      return Nothing(outSize, kAudioHardwareUnknownPropertyError);
    }
    if (scope == kIn) {
      if (rawElement - 1 < inputs)
        return inputChannels_[rawElement - 1]->_customPropertyGetPropertyData(objectID, clientPID, address,
                                                                             qualifierSize, qualifier, dataSize,
                                                                             outSize, outData);
      return Nothing(outSize, kAudioHardwareUnknownPropertyError);
    }
    // With a scope that is neither input nor output, only the element name goes on from here; the
    // switch below has no case for it and answers unknown property.
    if (isChannelBasedProperty(s) || s == kZelnarCustomProperty_IsAnalog) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
  }

  // Mixer properties.
  if (isMixerProperty(s)) {
    if (mixers_ == nullptr) return Nothing(outSize, kAudioHardwareUnspecifiedError);
    // The caller's address is constant, so bit 22 is cleared in a copy.
    AudioObjectPropertyAddress inner = *address;
    inner.mElement &= ~kElementBit22;
    return mixers_->_customPropertyGetPropertyData(objectID, clientPID, &inner, qualifierSize, qualifier, dataSize,
                                                   outSize, outData);
  }

  // From here on an element with bit 22 and one without reach the same case.
  const UInt32 e = rawElement & ~kElementBit22;
  const UInt32 mode = getMainOutMode();
  // Modes 4 to 7 send the main block out over several pairs, so the single main source, its
  // alternate and the switch between them have no value to report.
  const bool surround = mode >= 4 && mode <= 7;
  // Shared by mute, dim and sum-to-mono. The main output, element 1, has no such state in Line
  // mode (mode 0), while the headphone, element 2, answers in each mode.
  auto monitorFlag = [&](bool main, bool head) -> OSStatus {
    if (e == 1) return mode == 0 ? Nothing(outSize, kAudioHardwareIllegalOperationError) : PutU32(main ? 1 : 0, outSize, outData);
    if (e == 2) return PutU32(head ? 1 : 0, outSize, outData);
    return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
  };
  // Filled in only by the mute case; they stand here because a declaration with a starting value
  // inside the switch would be jumped over by later cases.
  bool mainMuted = false;
  bool headMuted = false;
  // Slot 1's S/PDIF selectors answer nothing while it holds no usable module.
  const int spdifSlot = SPDIFSelectorSlot(s);
  if (spdifSlot == 1 && IsUnusableSlot1Module(moduleType(1))) return Nothing(outSize, kAudioHardwareBadObjectError);
  // Used by the S/PDIF cases only. For any other selector spdifSlot is -1, which becomes a
  // harmless 0 here.
  const UInt32 slot = spdifSlot == 1 ? 1 : 0;

  switch (s) {
    case kZelnarCustomProperty_MiscDeviceSettings:
      // The element picks the setting: 1 the word clock termination, 2 the mode, 3 the active
      // speaker set, 7 the alternate main source.
      switch (e) {
        case 1:
          return PutU32(getWordClockInputTermination() ? 1 : 0, outSize, outData);
        case 2:
          // The mode answers here only while it has speaker sets, that is two sets in mode 2 or
          // three in mode 3. Other modes are read through the output setting ID.
          if (mode != 2 && mode != 3) return Nothing(outSize, kAudioHardwareIllegalOperationError);
          return PutU32(mode, outSize, outData);
        case 3:
          if (mode != 2 && mode != 3) return Nothing(outSize, kAudioHardwareIllegalOperationError);
          // The value is the mask of the set, 1, 2 or 4, not its number: the third set reads as 4.
          return PutU32(activeSpeakerSet_, outSize, outData);
        case 7:
          if (surround) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
          return PutU32(mainUsesAlternate_ ? 1 : 0, outSize, outData);
        default:
          return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
      }
    case kZelnarCustomProperty_FunctionalTest: {
      UInt32 command = 0;
      // The qualifier carries a test command in an envelope of its own, and the command decides
      // whether the element matters.
      if (qualifier == nullptr || qualifierSize != kEnvelopeSize) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      if (!ReadU32(qualifier, &command)) return Nothing(outSize);
      if (command == 2 && e == 1) {
        UInt32 packed = 0;
        // Counter 0 lands in the lowest byte: counters 1, 2, 3, 4 read as 0x04030201.
        for (int i = 0; i < 4; ++i) packed |= UInt32(functionalTest_.counters[i]) << (8 * i);
        return PutU32(packed, outSize, outData);
      }
      // The limit keeps the index into the flags at 0 to 12.
      if (command == 4 && e < 13) return PutU32(functionalTest_.flags[e] ? 1 : 0, outSize, outData);
      // All bits set means that no reading has arrived since the last request. The set clears the
      // valid flag when it asks for a reading, so a client can poll until another value appears.
      if (command == 5)
        return PutU32(functionalTest_.temperatureValid ? functionalTest_.temperature : 0xFFFFFFFF, outSize, outData);
      return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
    }
    case kZelnarCustomProperty_FirmwareUpdate: {
      UInt32 status = 0;
      // Only these elements have an update status; any other is refused before the status is asked
      // for.
      if (e != 2 && e != 3 && e != 4 && e != 8 && e != 10) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      if (const OSStatus result = _getFirmwareUpdateStatus(e, &status); result != 0) return Nothing(outSize, result);
      return PutU32(status, outSize, outData);
    }
    case kZelnarCustomProperty_LockHomeView:
      return PutU32(0, outSize, outData);
    case kZelnarCustomProperty_GUIComponentDisable:
      return PutU32(0, outSize, outData);
    case kZelnarCustomProperty_OutputSourceNameForID: {
      // The destination is checked as for 'AErI'.
      if ((e == 1 || e == 5) && surround) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
      if (e == 2 || e == 4) return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
      // Besides the fixed destinations, an element is an output pair when it lies from
      // kRouteFirstPair up to that plus the pair count, the end excluded. The lower limit is
      // tested first because the subtraction is unsigned and would wrap.
      if (e != 1 && e != 3 && e != 5 && (e < kRouteFirstPair || e - kRouteFirstPair >= outputPairCount()))
        return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
      if (qualifier == nullptr || qualifierSize != kEnvelopeSize) return Nothing(outSize, kAudioHardwareBadPropertySizeError);
      UInt32 source = 0;
      UInt32 length = 0;
      // The source ID must arrive as exactly four bytes of data. A shorter or longer value is an
      // error and not a partial ID.
      if (!readDataFromCFPropertyList(static_cast<const CFPropertyListRef*>(qualifier), &source, 4, &length) ||
          length != 4)
        return Nothing(outSize, kAudioHardwareBadPropertySizeError);
      OSStatus status = 0;
      CFStringRef name = createOutputSourceName(source, &status);
      // A source the unit lacks comes back with a status of its own; a name that is merely not
      // available comes back null with status 0 and gives an empty answer.
      if (status != 0) return Nothing(outSize, status);
      if (name == nullptr) return Nothing(outSize);
      return PutText(name, outSize, outData);
    }
    case kZelnarCustomProperty_Identify:
      return PutU32(getIdentify() ? 1 : 0, outSize, outData);
    // Tells whether an insert can be chosen for the channel in the element. An insert serves one
    // channel at a time, so it is free only when no other input sends to it.
    case kZelnarCustomProperty_InsertEnableForID: {
      UInt32 id = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &id)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      // ID 0 stands for no insert, which any number of channels may have.
      if (id == 0) return PutU32(1, outSize, outData);
      bool free = true;
      for (size_t i = 0; i < inputChannels_.size(); ++i) {
        // The asking channel is passed over so that its present insert stays on offer to it. If
        // input 3 holds insert 5, element 3 reads 1 for ID 5 and element 4 reads 0.
        if (i + 1 == e) continue;
        // Only analog inputs with a microphone preamplifier have an insert send; for the others
        // one of the two pointers is null and the channel holds nothing.
        auto* analog = dynamic_cast<Kesto2DeviceAnalogInputChannel*>(inputChannels_[i].get());
        Kesto2DeviceMicPreChannel* pre = analog != nullptr ? analog->micPreChannel() : nullptr;
        if (pre != nullptr && pre->getInsertSendID() == id) free = false;
      }
      return PutU32(free ? 1 : 0, outSize, outData);
    }
    case kZelnarCustomProperty_InsertIDList: {
      if (e == 0 || e > inputs) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
      auto* analog = dynamic_cast<Kesto2DeviceAnalogInputChannel*>(inputChannels_[e - 1].get());
      if (analog == nullptr || analog->micPreChannel() == nullptr) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
      // The same nine IDs for each input with a preamplifier: 0 for none and 1 to 8 for the
      // inserts. Whether one is taken is asked separately, by ID.
      return PutU32List({0, 1, 2, 3, 4, 5, 6, 7, 8}, outSize, outData);
    }
    case kZelnarCustomProperty_InsertNameForID: {
      UInt32 id = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &id)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      return PutText(createInsertLabel(id), outSize, outData);
    }
    case kZelnarCustomProperty_OutputLevel:
      if (e == 1) {
        // The main output has no level of its own in Line mode, the same rule by which
        // _setOutputAttenuation refuses a client's value there. The headphone's level is readable
        // in each mode.
        if (mode == 0) return Nothing(outSize, kAudioHardwareIllegalOperationError);
        // The value is an attenuation, so it grows as the output gets quieter: 0 is full level and
        // 64 the lowest.
        return PutU32(getOutputAttenuation(kMonitorMain), outSize, outData);
      }
      if (e == 2) return PutU32(getOutputAttenuation(kMonitorHeadphone), outSize, outData);
      return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
    case kZelnarCustomProperty_OutputMute:
      // An output counts as muted when its mute is on or its attenuation is at the maximum, so
      // this can read 1 although no client set a mute.
      _getOutputMuteState(kMonitorMain, &mainMuted);
      _getOutputMuteState(kMonitorHeadphone, &headMuted);
      return monitorFlag(mainMuted, headMuted);
    case kZelnarCustomProperty_OutputDim:
      // Talkback dims the main output without changing the kept dim, so both are joined here. Once
      // talkback ends, the read falls back to the user's own setting.
      return monitorFlag(dimmedForTalkback_ || getOutputDim(kMonitorMain), getOutputDim(kMonitorHeadphone));
    case kZelnarCustomProperty_OutputSumToMono:
      // Summing the main output to mono applies to the stereo modes 1 to 3 only. monitorFlag
      // refuses just Line mode, so the surround modes have to be turned away here.
      if (e == 1 && (mode < 1 || mode > 3)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      return monitorFlag(getOutputSumToMono(kMonitorMain), getOutputSumToMono(kMonitorHeadphone));
    case kZelnarCustomProperty_MeterData: {
      CFPropertyListRef envelope = nullptr;
      // The data is made for the asking process. A success that delivers no envelope is reported
      // as an error, so PutEnvelope is never given null.
      if (const OSStatus status = copyMeterDataForClient(clientPID, &envelope); status != 0 || envelope == nullptr)
        return Nothing(outSize, status != 0 ? status : kAudioHardwareUnspecifiedError);
      return PutEnvelope(envelope, outSize, outData);
    }
    case kZelnarCustomProperty_MixerIDList:
    case kZelnarCustomProperty_MixerSoftwareReturnIDList:
    case kZelnarCustomProperty_MiscChannelProperty1:
      return Nothing(outSize, kAudioHardwareUnknownPropertyError);
    case kZelnarCustomProperty_MonitorOutputID:
      return PutU32(getKeyboardVolumeOutput(), outSize, outData);
    case kZelnarCustomProperty_OverMeterClear:
    case kZelnarCustomProperty_PeakMeterClear:
      return PutU32(0, outSize, outData);
    case kZelnarCustomProperty_OpticalFormat: {
      if (e == 0 || e > inputs) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
      const Kesto2DeviceChannel* channel = inputChannels_[e - 1].get();
      // The optical format belongs to a whole slot, so just one input of the slot, its first
      // optical one, carries the property. The set applies the same test.
      if (!isFirstOpticalInputOfSlot(channel)) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
      return PutU32(getOpticalFormat(channel->moduleSlot()), outSize, outData);
    }
    case kZelnarCustomProperty_OutputSettingID:
      // Only the master has a mode to choose. The value is the bare mode number, which is also the
      // ID in the list and the index of its name.
      if (e == 1 && unitIsMaster()) return PutU32(mode, outSize, outData);
      return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
    case kZelnarCustomProperty_OutputSettingIDList:
      if (e != 1) return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
      // A unit that is not the master has one mode in its list. For a master the count follows its
      // analog channels: with 8 it is six, so the IDs run from 0 to 5 and end at 7.1.
      return PutIndexList(mainOutputModeCount(), outSize, outData);
    case kZelnarCustomProperty_OutputSettingNameForID: {
      UInt32 id = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &id)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      // Keeps the index within the eight names. An ID can have a name here although the unit's own
      // list is too short to offer it.
      if (id > 7) return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
      return PutText(PropertiesText(kOutputModeNames[id]), outSize, outData);
    }
    case kZelnarCustomProperty_MonitorOutputNameForID: {
      UInt32 id = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &id)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      if (id > 1) return Nothing(outSize, kAudioHardwareUnsupportedOperationError);
      return PutText(PropertiesText(id == 1 ? "Speaker" : "Headphone"), outSize, outData);
    }
    case kZelnarCustomProperty_OutputLevelRange: {
      // In decibels, lowest first. The level property itself is the positive attenuation, so a
      // value of 20 there is -20 on this range.
      const Float64 range[2] = {-64.0, 0.0};
      return PutBytes(range, sizeof range, outSize, outData);
    }
    case kZelnarCustomProperty_MonitorOutputIDList:
      return PutU32List({1, 0}, outSize, outData);
    case kZelnarCustomProperty_Prefix: {
      if (delegate_ == nullptr) return Nothing(outSize, kAudioHardwareUnspecifiedError);
      // One character and its terminator make the prefix a C string.
      const char text[2] = {_getPrefix(), 0};
      return PutText(PropertiesText(text), outSize, outData);
    }
    case kZelnarCustomProperty_OutputSourceIDList: {
      std::vector<UInt32> list;
      // The set checks a new source against this same list, so what a client reads here is what it
      // may write.
      if (const OSStatus status = offeredOutputSources(e, &list)) return Nothing(outSize, status);
      return PutU32List(list, outSize, outData);
    }
    case kZelnarCustomProperty_OutputSourceID: {
      if (getSystem() == nullptr) return Nothing(outSize, kAudioHardwareUnspecifiedError);
      switch (e) {
        case kRouteMain:
          if (surround) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
          return PutU32(mainSource_, outSize, outData);
        case kRouteHP1:
          // Following the main output is kept as a flag beside the headphone's own source, so that
          // source is not lost while the flag is on. Clients see the flag as a special source ID.
          return PutU32(headphoneFollowsMain_ ? kOutputSourceFollowMain : headphoneSource_.load(), outSize, outData);
        case kRouteMainAlt:
          if (surround) return Nothing(outSize, kAudioHardwareUnknownPropertyError);
          return PutU32(alternateMainSource_, outSize, outData);
        default:
          // The subtraction turns the destination into the 0-based pair number that
          // getOutputSourceID takes.
          if (e >= kRouteFirstPair && e - kRouteFirstPair < outputPairCount())
            return PutU32(getOutputSourceID(e - kRouteFirstPair), outSize, outData);
          return Nothing(outSize, kAudioHardwareUnknownPropertyError);
      }
    }
    case kZelnarCustomProperty_SPDIFReplaceID:
    case kZelnarCustomProperty_SPDIFReplace2ID:
      // The kept choice is never shown to clients: choice 17 reads as ID 6, and a slot with
      // nothing replaced as 0.
      return PutU32(ReplaceIDForChoice(getSPDIFReplaces(slot)), outSize, outData);
    case kZelnarCustomProperty_SPDIFReplaceIDs:
    case kZelnarCustomProperty_SPDIFReplace2IDs:
      // The list holds None and the input pairs: seven IDs for module types 7 and 11, nine for the
      // others. The set refuses an ID at or above the same count.
      return PutIndexList(ReplaceIDCount(moduleType(slot)), outSize, outData);
    case kZelnarCustomProperty_SPDIFReplaceNameForID:
    case kZelnarCustomProperty_SPDIFReplace2NameForID: {
      UInt32 id = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &id)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      if (id == 0) return PutText(PropertiesText("None"), outSize, outData);
      for (const auto& each : inputChannels_) {
        const Kesto2DeviceChannel* c = each.get();
        // IDs count from 1 after None, so ID 3 looks for module channel 4, the left channel of the
        // slot's third pair.
        if (c->moduleSlot() != slot || c->moduleChannel() != static_cast<SInt32>(2 * id - 2)) continue;
        if (auto* input = dynamic_cast<const Kesto2DeviceInputChannel*>(c)) {
          // A matching channel without such a name does not end the search; if no other one
          // answers, the text is "ERR".
          if (CFStringRef name = input->spdifReplaceName()) return PutText(name, outSize, outData);
        }
      }
      return PutText(PropertiesText("ERR"), outSize, outData);
    }
    case kZelnarCustomProperty_SPDIFMirrorID:
    case kZelnarCustomProperty_SPDIFMirror2ID:
      // A slot whose kept choice covers no pair reads as ID 0, which is also the ID of the first
      // pair.
      return PutU32(MirrorIDForChoice(getSPDIFMirrors(slot)), outSize, outData);
    case kZelnarCustomProperty_SPDIFMirrorIDs:
    case kZelnarCustomProperty_SPDIFMirror2IDs:
      return PutIndexList(kMirrorIDCount, outSize, outData);
    case kZelnarCustomProperty_SPDIFMirrorNameForID:
    case kZelnarCustomProperty_SPDIFMirror2NameForID: {
      UInt32 id = 0;
      if (!ReadQualifierU32(qualifierSize, qualifier, &id)) return Nothing(outSize, kAudioHardwareIllegalOperationError);
      for (const auto& each : outputChannels_) {
        const Kesto2DeviceChannel* c = each.get();
        // Mirror IDs begin with the first pair, so ID 3 looks for module channel 6, where the
        // replace ID 3 looks for 4.
        if (c->moduleSlot() != slot || c->moduleChannel() != static_cast<SInt32>(2 * id)) continue;
        if (auto* output = dynamic_cast<const Kesto2DeviceOutputChannel*>(c)) {
          if (CFStringRef name = output->spdifMirrorName()) return PutText(name, outSize, outData);
        }
      }
      return PutText(PropertiesText("ERR"), outSize, outData);
    }
    case kZelnarCustomProperty_ClockStatus:
      return PutText(PropertiesText(clockIsLocked() ? "Ready" : "Clock Mismatch"), outSize, outData);
    case kZelnarCustomProperty_OverHoldMode:
      return PutU32(getMeterOverHold(), outSize, outData);
    case kZelnarCustomProperty_PeakHoldMode:
      return PutU32(getMeterPeakHold(), outSize, outData);
    case kZelnarCustomProperty_Debug:
      return PutData(copyDebugInfoData(), outSize, outData, kAudioHardwareUnspecifiedError);
    case kZelnarCustomProperty_VersionInfo: {
      // Element 0 returns the version data as one block, while the other elements return three
      // bytes for a single part.
      if (e == 0) return PutData(copyVersionInfoData(), outSize, outData);
      // Element 7 has no version of its own and is left out, but the numbering keeps its place:
      // element 8 reads index 7.
      if ((e >= 1 && e <= 6) || (e >= 8 && e <= 13)) {
        const _ZelnarVersionInfo v = versionInfo(e - 1);
        const UInt8 bytes[3] = {v.major, v.minor, v.build};
        return PutBytes(bytes, 3, outSize, outData);
      }
      if (e == 14) {
        // The option card has only a type, carried in the third byte where the others have their
        // build.
        const UInt8 bytes[3] = {0, 0, static_cast<UInt8>(optionCardType_)};
        return PutBytes(bytes, 3, outSize, outData);
      }
      return Nothing(outSize);
    }
    case kZelnarCustomProperty_DeviceUID: {
      // An element without a UID is not an error; it reads as the text of UID 0, sixteen zeros
      // after "0x".
      const UInt64 uid = (e == 3 || e == 5 || e == 7 || e == 9) ? reportedUID(e) : 0;
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "0x%08X%08X", static_cast<unsigned>(uid >> 32),
                    static_cast<unsigned>(uid & 0xFFFFFFFFu));
      return PutText(PropertiesText(buffer), outSize, outData);
    }
    case kZelnarCustomProperty_AutoLaunchTolvier:
      return PutU32(autoLaunch_ ? 1 : 0, outSize, outData);
    case kZelnarCustomProperty_PopupEnabled:
      return PutU32(popupEnabled_ ? 1 : 0, outSize, outData);
    case kZelnarCustomProperty_UnitName:
      return PutText(createModelName(), outSize, outData);
    case kZelnarCustomProperty_UnitOffline:
      // A unit that is hidden counts as offline just like one that is disconnected.
      return PutU32(isDisconnected() || isHidden(false) ? 1 : 0, outSize, outData);
    default:
      return Nothing(outSize, kAudioHardwareUnknownPropertyError);
  }
}

// Lists the sources a destination may take: playback pairs, then mixers, input pairs and, for the
// headphone, following the main output. The get shows this list and the set checks against it. On
// an error the caller's list is left as it was.
OSStatus Kesto2TAudioDevice::offeredOutputSources(UInt32 e, std::vector<UInt32>* out) {
  StateLock lock(this);
  const UInt32 mode = getMainOutMode();
  const bool surround = mode >= 4 && mode <= 7;
  // The main output and its alternate take no single source in the surround modes, so they offer
  // none there.
  if ((e == 1 || e == 5) && surround) return kAudioHardwareUnknownPropertyError;
  if (e == 2 || e == 4) return kAudioHardwareUnsupportedOperationError;
  if (e != 1 && e != 3 && e != 5 && (e < kRouteFirstPair || e - kRouteFirstPair >= outputPairCount()))
    return kAudioHardwareUnsupportedOperationError;
  Quorinth2AudioSystem* system = getSystem();
  if (system == nullptr) return kAudioHardwareUnspecifiedError;
  const UInt32 inputs = static_cast<UInt32>(inputChannels_.size());
  out->clear();
  // The count comes from the system and not from this unit, so a chain's playback pairs are
  // offered on each of its units. Their IDs are the bare pair numbers, as kind 0 needs no top
  // bits.
  const UInt32 playbackPairs = system->getNumberOfOutputChannels(1) / 2;
  for (UInt32 p = 0; p < playbackPairs; ++p) out->push_back(p);
  // Four mixers and the FX send, the indexes 0 to 4 that createOutputSourceName can name.
  for (UInt32 m = 0; m < 5; ++m) out->push_back(0x10000000 | m);
  // With 16 inputs these run from 0x20000000 to 0x20000007. The division drops an odd last input,
  // which has no partner.
  for (UInt32 k = 0; k < inputs / 2; ++k) out->push_back(0x20000000 | k);
  // Offered for the headphone alone, and within a chain only on the master.
  if (e == kRouteHP1 && (!isMultiUnit() || unitIsMaster())) out->push_back(kOutputSourceFollowMain);
  return 0;
}

// Looks for another optical input on the same slot with a lower module channel. With optical
// inputs on module channels 0 to 7 only channel 0 gets true. The place in the list plays no part,
// so a reordered list gives the same answer.
bool Kesto2TAudioDevice::isFirstOpticalInputOfSlot(const Kesto2DeviceChannel* channel) const {
  if (channel == nullptr || channel->deviceChannelType() != kChannelTypeOptical) return false;
  StateLock lock(this);
  for (const auto& each : inputChannels_) {
    const Kesto2DeviceChannel* c = each.get();
    if (c != channel && c->moduleSlot() == channel->moduleSlot() && c->deviceChannelType() == kChannelTypeOptical &&
        c->moduleChannel() < channel->moduleChannel())
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Set

OSStatus Kesto2TAudioDevice::_customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                            const AudioObjectPropertyAddress* address,
                                                            UInt32 qualifierSize, const void* qualifier,
                                                            UInt32 dataSize, const void* data) {
  // Unlike the get, this takes no lock for the whole call; the branches below that index the
  // channel lists or use the mixers take it themselves. A new branch that reads them has to do the
  // same.
  if (address == nullptr || dataSize != kEnvelopeSize || data == nullptr) return kAudioHardwareIllegalOperationError;
  const AudioObjectPropertySelector s = address->mSelector;
  // Only the registered custom selectors carry an envelope: the value of any
  // other selector is plain bytes, never read as one, and changes nothing.
  AudioServerPlugInCustomPropertyInfo info{};
  // Only the outcome of the lookup counts; the info filled in is not read. The test has to come
  // before any helper opens the data as an envelope.
  if (!ZelnarCustomPropertyInfoForSelector(s, &info)) return 0;
  const AudioObjectPropertyScope scope = address->mScope;
  const UInt32 rawElement = address->mElement;
  const int client = static_cast<int>(clientPID);

  // An input's element name is kept out of this branch because it may belong to a replaced pair or
  // a playback channel, which the switch below sorts out.
  if (isChannelBasedProperty(s) || s == kZelnarCustomProperty_IsAnalog || (s == kZelnarCustomProperty_ElementName && scope != kIn)) {
    if (rawElement == 0) return kAudioHardwareUnsupportedOperationError;
    StateLock lock(this);
    const auto* list = scope == kIn ? &inputChannels_ : scope == kOut ? &outputChannels_ : nullptr;
    // An element past the list, or a scope without a list, is not refused here but falls through
    // to the switch, where the element name is refused and the other channel selectors change
    // nothing.
    if (list != nullptr && rawElement - 1 < list->size())
      return (*list)[rawElement - 1]->_customPropertySetPropertyData(objectID, clientPID, address, qualifierSize,
                                                                      qualifier, dataSize, data);
  }

  if (isMixerProperty(s)) {
    // These three can only be read: a write reports success and changes nothing, while the get
    // passes them on to the mixers.
    if (s == kZelnarCustomProperty_MixerChannelLevelRange || s == kZelnarCustomProperty_MixerSoftwareReturnID || s == kZelnarCustomProperty_MixerSoftwareReturnNameForID) return 0;
    StateLock lock(this);
    if (mixers_ == nullptr) return kAudioHardwareUnspecifiedError;
    // The mixers get their elements without bit 22, as they do in the get.
    AudioObjectPropertyAddress inner = *address;
    inner.mElement &= ~kElementBit22;
    return mixers_->_customPropertySetPropertyData(objectID, clientPID, &inner, qualifierSize, qualifier, dataSize,
                                                   data);
  }

  const UInt32 e = rawElement & ~kElementBit22;
  UInt32 value = 0;
  // A value that is not a number is no error yet, since names and firmware requests carry other
  // types. Each case that needs a number must test readable before it uses value.
  const bool readable = ReadU32(data, &value);
  // Shared by the three on/off setters, which have the same signature. Any value but 0 means on. A
  // setter that returns false becomes an unsupported operation.
  auto monitor = [&](bool (Kesto2TAudioDevice::*setter)(UInt32, bool, int, _eChangeContext)) -> OSStatus {
    if (!readable) return kAudioHardwareIllegalOperationError;
    if (e != 1 && e != 2) return kAudioHardwareUnsupportedOperationError;
    return (this->*setter)(e == 1 ? kMonitorMain : kMonitorHeadphone, value != 0, client, Ctx::AppSet)
               ? 0
               : kAudioHardwareUnsupportedOperationError;
  };

  switch (s) {
    case kZelnarCustomProperty_Debug: {
      // A write of any value takes a fresh reading of the registers.
      UInt32 registers[kDebugRegisterCount] = {};
      // The registers are read into a local array first, so the debug lock is held just for the
      // copy and not while the unit is being asked.
      command_.getBAR0Registers(registers, kDebugRegisterCount);
      std::lock_guard<std::mutex> lock(debugLock_);
      std::memcpy(debugRegisters_, registers, sizeof registers);
      return 0;
    }
    case kZelnarCustomProperty_ElementName: {
      // Input scope only: a channel's custom label, or a playback label. A
      // name on another scope that no channel took changes nothing.
      if (scope != kIn || rawElement == 0) return kAudioHardwareUnsupportedOperationError;
      // The master fader's name is fixed; the get answers "Master" for it.
      if (tolvierSharedUtilitiesIsMasterFaderChannel(rawElement)) return kAudioHardwareUnknownPropertyError;
      CFStringRef label = nullptr;
      // The string belongs to this method from here on, so each way out has to release it. It
      // stays null when the data holds no text, and null passes the check below.
      readStringFromCFPropertyList(static_cast<const CFPropertyListRef*>(data), &label);
      if (label != nullptr && !IsStorableText(label)) {
        CFRelease(label);
        return kAudioHardwareIllegalOperationError;
      }
      StateLock lock(this);
      const UInt32 inputs = static_cast<UInt32>(inputChannels_.size());
      OSStatus status = 0;
      if (rawElement <= inputs) {
        Kesto2DeviceChannel* channel = inputChannels_[rawElement - 1].get();
        // While an input is replaced, the name goes to its slot's S/PDIF label, shared by both
        // channels of the pair. The channel's own name is untouched and shows again once the
        // replace ends.
        if (inputIsSPDIFReplaced(channel)) {
          setIOBoardSPDIFReplacesLabel(channel->moduleSlot(), label, Ctx::AppSet);
        } else {
          // The channel reads the text from the envelope itself and makes its own decision, so its
          // status is what the client gets.
          status = channel->_customPropertySetPropertyData(objectID, clientPID, address, qualifierSize, qualifier,
                                                           dataSize, data);
        }
        notifyScoped(kZelnarCustomProperty_ElementName, kIn, rawElement);
        // Output source names are built from the input names, so clients that list sources have to
        // read them again as well.
        notifyOutputSourceNamesChanged();
      } else if (Quorinth2AudioSystem* system = getSystem()) {
        // The inverse of the numbering in the get: with 16 inputs, element 19 is playback 3.
        const UInt32 playback = rawElement - inputs;
        system->setCustomPlaybackLabel(playback, label, Ctx::AppSet);
        // The two channels of a stereo playback share one name, so the partner gets it too: 3
        // names 4, and 4 names 3. The mixers count playbacks from 0, hence the subtraction, and
        // playback is tested first to keep it from wrapping.
        if (mixers_ != nullptr && playback >= 1 && mixers_->playbackIsStereo(playback - 1)) {
          const UInt32 partner = (playback % 2 == 1) ? playback + 1 : playback - 1;
          system->setCustomPlaybackLabel(partner, label, Ctx::AppSet);
        }
      }
      if (label != nullptr) CFRelease(label);
      return status;
    }
    case kZelnarCustomProperty_MiscDeviceSettings:
      if (!readable) return kAudioHardwareIllegalOperationError;
      if (e == 1) {
        _setWordClockInputTermination(value != 0, client, Ctx::AppSet);
        return 0;
      }
      if (e == 3) {
        // Cut to the low byte because that is all the unit is sent. Without the cut a value of
        // 0x104 would be kept as such while the unit received 4.
        _setActiveSpeakerSet(value & 0xFF, client, Ctx::AppSet);
        return 0;
      }
      if (e == 7)
        return setMainUsesAlternateRouteSource(kMonitorMain, value != 0, client, Ctx::AppSet)
                   ? 0
                   : kAudioHardwareUnsupportedOperationError;
      return kAudioHardwareUnsupportedOperationError;
    case kZelnarCustomProperty_FunctionalTest: {
      UInt32 command = 0;
      // A missing or unreadable command is taken as nothing to do and not as an error.
      if (qualifier == nullptr || qualifierSize != kEnvelopeSize || !ReadU32(qualifier, &command)) return 0;
      if (command == 5) {
        // Cleared before the request goes out: done the other way round, it could wipe out an
        // answer that came in between, and an old temperature could pass for the new one.
        functionalTest_.temperatureValid = false;
        command_.setFunctionalTestReadTemperatureSensor(value & 0xFF);
        return 0;
      }
      if (command == 1) {
        // Counters, flags and temperature of an earlier test are dropped whether or not the unit
        // takes the new mode. The mode is noted only when the command succeeded.
        functionalTest_ = FunctionalTestState{};
        if (command_.setFunctionalTestMode(value)) functionalTest_.mode = value;
        return 0;
      }
      return kAudioHardwareUnsupportedOperationError;
    }
    case kZelnarCustomProperty_FirmwareUpdate:
      // The property list is handed over whole, since an update request need not be a number.
      return _setFirmwareUpdate(e, *static_cast<const CFPropertyListRef*>(data));
    case kZelnarCustomProperty_Identify:
      if (!readable) return kAudioHardwareIllegalOperationError;
      _setIdentify(value != 0, client, false);
      return 0;
    case kZelnarCustomProperty_InsertNameForID: {
      CFStringRef label = nullptr;
      readStringFromCFPropertyList(static_cast<const CFPropertyListRef*>(data), &label);
      if (label != nullptr && !IsStorableText(label)) {
        CFRelease(label);
        return kAudioHardwareIllegalOperationError;
      }
      // The insert is picked by the element, counted from 0, so element 0 names insert 1; ID 0
      // means no insert and has no label to set. The get takes the ID in the qualifier instead.
      const OSStatus status = _setInsertLabel(label, e + 1, Ctx::AppSet);
      if (label != nullptr) CFRelease(label);
      return status;
    }
    case kZelnarCustomProperty_OutputLevel:
      if (!readable) return kAudioHardwareIllegalOperationError;
      if (e != 1 && e != 2) return kAudioHardwareUnsupportedOperationError;
      // The setter refuses an attenuation above 64 and any main level in Line mode, and both reach
      // the client as an unsupported operation.
      return _setOutputAttenuation(e == 1 ? kMonitorMain : kMonitorHeadphone, value, client, Ctx::AppSet)
                 ? 0
                 : kAudioHardwareUnsupportedOperationError;
    case kZelnarCustomProperty_OutputMute:
      return monitor(&Kesto2TAudioDevice::_setOutputMute);
    case kZelnarCustomProperty_OutputDim:
      return monitor(&Kesto2TAudioDevice::_setOutputDim);
    case kZelnarCustomProperty_OutputSumToMono:
      return monitor(&Kesto2TAudioDevice::_setOutputSumToMono);
    case kZelnarCustomProperty_MonitorOutputID:
      // The headphone (0) or the speakers (1), as 'AEos' offers.
      if (!readable || value > 1) return kAudioHardwareIllegalOperationError;
      _setKeyboardVolumeControl(value, Ctx::AppSet);
      return 0;
    case kZelnarCustomProperty_OpticalFormat: {
      if (e == 0) return kAudioHardwareUnsupportedOperationError;
      // Taken before the list is measured and held until the format is set, so the channel that
      // was checked is the one whose slot is used.
      StateLock lock(this);
      if (e > inputChannels_.size() || !isFirstOpticalInputOfSlot(inputChannels_[e - 1].get()))
        return kAudioHardwareUnknownPropertyError;
      if (!readable) return kAudioHardwareIllegalOperationError;
      return _setOpticalFormat(inputChannels_[e - 1]->moduleSlot(), value, client, Ctx::AppSet)
                 ? 0
                 : kAudioHardwareUnsupportedOperationError;
    }
    case kZelnarCustomProperty_OutputSettingID: {
      // As the read: a unit after the master of a chain has no mode to
      // choose (the chain keeps it in Line mode).
      if (e != 1 || !unitIsMaster()) return kAudioHardwareUnsupportedOperationError;
      // Only a mode of the unit's own list: another would be taken and
      // stored as a mode the unit does not have.
      if (!readable || value >= mainOutputModeCount()) return kAudioHardwareIllegalOperationError;
      // The wait for the unit to switch its outputs over and the news of
      // the routing it took follow once the unit's lock is let go of
      // (settleMainOutputMode).
      _setMainOutputMode(value, Ctx::AppSet);
      return 0;
    }
    case kZelnarCustomProperty_OutputSourceID: {
      if (!readable) return kAudioHardwareBadObjectError;
      // Only a source the destination offers: another (a playback pair
      // beyond the system's, a mixer or input the unit lacks) would be
      // stored, and routed, as a source the unit does not have.
      std::vector<UInt32> offered;
      // The list counts only when it could be built. For a destination that offers none, the
      // request goes on and _setOutputSourceID decides, so its refusal gives the status.
      if (offeredOutputSources(e, &offered) == 0 && std::find(offered.begin(), offered.end(), value) == offered.end())
        return kAudioHardwareIllegalOperationError;
      return _setOutputSourceID(e, value, client, Ctx::AppSet, true) ? 0 : kAudioHardwareUnspecifiedError;
    }
    case kZelnarCustomProperty_SPDIFReplaceID:
    case kZelnarCustomProperty_SPDIFReplace2ID: {
      const UInt32 slot = s == kZelnarCustomProperty_SPDIFReplaceID ? 0 : 1;
      if (slot == 1 && IsUnusableSlot1Module(moduleType(1))) return kAudioHardwareBadObjectError;
      // An ID the slot does not offer is refused, not taken as another.
      if (!readable || value >= ReplaceIDCount(moduleType(slot))) return kAudioHardwareIllegalOperationError;
      // The client's ID is turned back into the kept choice: ID 5 becomes 16, and ID 0 becomes 0,
      // which ends the replace.
      _setSPDIFReplaces(slot, ReplaceChoiceForID(value), Ctx::AppSet);
      // A replaced pair reads as S/PDIF in the source names, so these change along with the
      // choice.
      notifyOutputSourceNamesChanged();
      return 0;
    }
    case kZelnarCustomProperty_SPDIFMirrorID:
    case kZelnarCustomProperty_SPDIFMirror2ID: {
      const UInt32 slot = s == kZelnarCustomProperty_SPDIFMirrorID ? 0 : 1;
      if (slot == 1 && IsUnusableSlot1Module(moduleType(1))) return kAudioHardwareBadObjectError;
      if (!readable || value >= kMirrorIDCount) return kAudioHardwareIllegalOperationError;
      // ID 0 is the first pair, choice 8, and not a way to turn the mirror off.
      _setSPDIFMirrors(slot, MirrorChoiceForID(value), Ctx::AppSet);
      return 0;
    }
    case kZelnarCustomProperty_AutoLaunchTolvier:
      if (readable) autoLaunch_ = value != 0;
      return 0;
    case kZelnarCustomProperty_UnitOffline:
      // Removal needs this exact value; any other write reports success and does nothing, so a
      // stray one cannot drop the unit. No member is used after the system has been asked to
      // delete this device.
      if (readable && value == kZelnarUnitRemovalGuardValue) {
        if (Quorinth2AudioSystem* system = getSystem()) system->deleteOfflineDevice(this);
      }
      return 0;
    default:
      return 0;
  }
}

// After a change of the main output mode the unit takes a moment to switch
// its outputs over; the clients hear of the routing once it has. The wait
// holds no lock: the unit's reports and the clients' other calls go on
// meanwhile, and the caller routes the chain afresh only after it.
void Kesto2TAudioDevice::settleMainOutputMode() {
  dispatch::SleepFor(kMainOutputModeSettleNanos);
  std::vector<AudioObjectPropertyAddress> addresses;
  // Five pair destinations and then the main one, six addresses in a single call. Five is the most
  // that _setMainOutputMode routes beside the main pair: the widest block has 12 channels, so 12 /
  // 2 - 1.
  for (UInt32 d = 16; d <= 20; ++d) addresses.push_back({kZelnarCustomProperty_OutputSourceID, kOut, d});
  addresses.push_back({kZelnarCustomProperty_OutputSourceID, kOut, 1});
  _notifyPropertyChanges(audioObjectID_, addresses.data(), static_cast<UInt32>(addresses.size()));
}

// ---------------------------------------------------------------------------
// Debug information: the driver's over- and underflow flags, the audio
// system's sync and IO flags and the registers last read, as XML data.

CFDataRef Kesto2TAudioDevice::copyDebugInfoData() {
  bool overflow = false;
  bool underflow = false;
  command_._getOverUnderFlow(&overflow, &underflow);
  Quorinth2AudioSystem* system = getSystem();
  // Lock-free reads: this runs under the audio system's lock, which must
  // never be held while the IO lock is taken.
  const bool syncComplete = system != nullptr && system->isMultiUnitSyncComplete();
  const bool ioRunning = system != nullptr && system->processingInfoManager().isAudioStreaming();

  // The smart pointer releases the dictionary on return; the serialized data made from it stands
  // on its own.
  cf::CFPtr<CFMutableDictionaryRef> info(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(info.get(), CFSTR("A2H Overflow"), overflow ? kCFBooleanTrue : kCFBooleanFalse);
  CFDictionarySetValue(info.get(), CFSTR("H2A Underflow"), underflow ? kCFBooleanTrue : kCFBooleanFalse);
  CFDictionarySetValue(info.get(), CFSTR("Multi Unit Sync Complete"), syncComplete ? kCFBooleanTrue : kCFBooleanFalse);
  CFDictionarySetValue(info.get(), CFSTR("IO Running"), ioRunning ? kCFBooleanTrue : kCFBooleanFalse);
  cf::CFPtr<CFMutableArrayRef> registers(CFArrayCreateMutable(nullptr, kDebugRegisterCount, &kCFTypeArrayCallBacks));
  {
    // The set copies a new reading under this same lock, so the words listed here all come from
    // one reading.
    std::lock_guard<std::mutex> lock(debugLock_);
    for (UInt32 word : debugRegisters_) {
      // CFNumber has no unsigned types, so the word is widened to 64 bits: 0xFFFFFFFF is written
      // as 4294967295 and not as -1.
      const SInt64 value = word;
      cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
      CFArrayAppendValue(registers.get(), number.get());
    }
  }
  CFDictionarySetValue(info.get(), CFSTR("Registers"), registers.get());
  // Gives new XML data that the caller owns, or null if the dictionary cannot be serialized.
  return CFPropertyListCreateData(nullptr, info.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr);
}
