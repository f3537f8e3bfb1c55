// The system device's software channels and where they come from: the
// routing grid sized from the units, the default routing, clients' stereo
// routing requests, the monitor pairs that follow the master's main output
// mode, the names of the software channels, the custom playback labels and
// the choice of the talkback microphone.

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarTBTAudioDevice.h"
#include "tolvierSharedUtilities.h"
#include "ZelnarPropertySelectors.h"

namespace {

constexpr UInt32 kMaxSoftwareOutputChannels = 64;
// ORed onto a channel number in a property address to mark a system routing channel. Unit bits can
// be added as well: unit 0x02000000, channel 3 and this bit give 0x02100003, so the three parts
// never overlap for small channel numbers.
constexpr UInt32 kSystemRoutingChannelBit = 1u << 20;
constexpr UInt32 kUnitBits = 0xFF000000u;

// The format must take exactly one unsigned long long. Output beyond 63 characters is cut off, and
// the caller owns the returned string.
CFStringRef Format(const char* format, unsigned long long value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// Null and objects of another type give an empty text, so callers can pass property values
// unchecked. Lengths count UTF-16 units, not visible characters.
std::u16string Characters(CFStringRef s) {
  if (s == nullptr || CFGetTypeID(s) != CFStringGetTypeID()) return {};
  const CFIndex n = CFStringGetLength(s);
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (n > 0) CFStringGetCharacters(s, CFRangeMake(0, n), reinterpret_cast<UniChar*>(out.data()));
  return out;
}

CFStringRef Create(const std::u16string& chars) {
  return CFStringCreateWithCharacters(kCFAllocatorDefault, reinterpret_cast<const UniChar*>(chars.data()),
                                      static_cast<CFIndex>(chars.size()));
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0x00A0; }

// The last whitespace-separated word when it is all decimal digits (the
// whole text when it has no whitespace); empty otherwise.
std::u16string TrailingNumber(const std::u16string& text) {
  // Walks back from the end to the last whitespace. "Analog 12" gives "12", while "Out12" gives
  // nothing because its last word also holds letters, and a text ending in a space has no last
  // word at all.
  size_t start = text.size();
  while (start > 0 && !IsSpace(text[start - 1])) --start;
  if (start == text.size()) return {};
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return {};
  }
  return text.substr(start);
}

// The talkback microphone calls of units that have one.
template <typename Unit>
bool SetTalkbackMic(Unit* unit, bool on, SInt32 channel, bool caller) {
  // The test is made at compile time, so a unit type without this call still builds. It then
  // reports success, which keeps setGangedTalkbackMic going to the next unit.
  if constexpr (requires { unit->_setTalkbackMic(on, channel, caller); }) {
    return static_cast<bool>(unit->_setTalkbackMic(on, channel, caller));
  } else {
    (void)unit, (void)on, (void)channel, (void)caller;
    return true;
  }
}

std::string Utf8(CFStringRef s) {
  if (s == nullptr || CFGetTypeID(s) != CFStringGetTypeID()) return {};
  // The maximum size leaves out the terminating zero, hence the extra byte. The buffer is cut back
  // afterwards to the length really written.
  const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(max), '\0');
  if (!CFStringGetCString(s, out.data(), max, kCFStringEncodingUTF8)) return {};
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Channel counts

UInt32 Quorinth2AudioSystem::getNumberOfInputChannels(UInt32 channelContext) {
  // Context 3 is summed live from the units under the lock. Other contexts get the count cached by
  // _updateSystemDeviceIOCount.
  if (channelContext != 3) return softwareInputCount_;
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  UInt32 sum = 0;
  for (ZelnarAudioDevice* u : unitList_) {
    if (u != nullptr) sum += u->getNumberOfInputChannels(3);
  }
  return sum;
}

UInt32 Quorinth2AudioSystem::getNumberOfOutputChannels(UInt32) { return softwareOutputCount_; }

// Recomputes the cached software channel counts from the units. Must run before code that relies
// on those counts, such as _resetRouting, which stops at the cached input count, and
// setCustomPlaybackLabel, which refuses channels above the output count.
void Quorinth2AudioSystem::_updateSystemDeviceIOCount() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  UInt32 inputs = 0;
  UInt32 outputs = 0;
  for (ZelnarAudioDevice* u : unitList_) {
    if (u == nullptr) continue;
    inputs += u->getNumberOfInputChannels(1);
    outputs += u->getNumberOfOutputChannels(1);
  }
  // Only outputs are capped: units offering 40 and 32 channels give 64, not 72. Inputs keep their
  // full sum.
  outputs = std::min(outputs, kMaxSoftwareOutputChannels);
  // With no units in the list the counts drop to zero, but the routing grids keep their size, so
  // routes are not cut away merely because the list is empty.
  const bool haveUnits = !unitList_.empty();
  if (inputs != softwareInputCount_) {
    softwareInputCount_ = inputs;
    if (haveUnits) routingManager_.updateSizeOfSoftwareInputRoutingGrid(inputs);
  }
  if (outputs != softwareOutputCount_) {
    softwareOutputCount_ = outputs;
    if (haveUnits) routingManager_.updateSizeOfSoftwareOutputRoutingGrid(outputs);
  }
  // The label list only grows. Labels of channels that vanish stay stored and apply again when the
  // channels return.
  std::lock_guard<std::mutex> labels(playbackLabels_.lock);
  while (playbackLabels_.labels.size() < outputs) playbackLabels_.labels.push_back(CFSTR(""));
}

// ---------------------------------------------------------------------------
// Routes

bool Quorinth2AudioSystem::_findRoutingSourceGivenDestination(bool input, AudioObjectID destinationID, UInt32 channel,
                                                              _ZelnarRoutingInfo* outSource) {
  // True means that outSource was filled in, not that a route exists; callers have to look at the
  // channel and object they get back.
  if (outSource == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  const ZelnarRoutingPlug source =
      routingManager_.findRoutingSourceGivenDestination(ZelnarRoutingPlug(destinationID, channel, input));
  outSource->audioObjectID = source.audioObjectID;
  outSource->channel = source.channelIndex;
  return true;
}

// Writes one destination channel into the routing grid. Channel numbers are 1-based here, while
// the unit helpers take index channel - 1. The result is false only when the headphone rule
// replaced the source channel; it does not tell whether the grid changed.
bool Quorinth2AudioSystem::_updateRoutingfor(const _ZelnarRoutingInfo& destination, const _ZelnarRoutingInfo& source,
                                             bool input, bool rebuildList, bool headphoneRule) {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  const UInt32 destinationChannel = static_cast<UInt32>(destination.channel);
  ZelnarRoutingPlug to(destination.audioObjectID, destinationChannel, input);
  ZelnarRoutingPlug from(source.audioObjectID, static_cast<UInt32>(source.channel), input);
  bool result = true;
  // Channel 0 must stay out of this block, since channel - 1 would wrap around to the largest
  // UInt32.
  if (!input && destinationChannel > 0) {
    const UInt32 pair = ZelnarTBTAudioDevice::getOutputRoutingDestinationForIndex(destinationChannel - 1);
    const UnitRef destinationUnitRef = unitForObjectID(destination.audioObjectID);
    auto* destinationUnit = destinationUnitRef.as<ZelnarTBTAudioDevice>();
    if (headphoneRule && destinationUnit != nullptr && destinationUnit->isHPChannel(pair)) {
      // The headphone plays the first pair of the source.
      from.channelIndex = (destinationChannel & 1u) != 0 ? 1 : 2;
      result = false;
    }
    if (from.channelIndex > 0 && (tolvierSharedUtilitiesIsMasterFaderChannel(from.channelIndex) ||
                                  tolvierSharedUtiltiesIsHardwareInputChannel(from.channelIndex))) {
      // A source on the unit itself is routed inside that unit.
      const UnitRef sourceUnitRef = unitForObjectID(from.audioObjectID);
      if (auto* sourceUnit = sourceUnitRef.as<Kesto2TAudioDevice>()) {
        sourceUnit->setOutputRouting(Kesto2TAudioDevice::getOutputRoutingSourceForIndex(from.channelIndex - 1), pair,
                                     0, false, false);
      }
    }
  }
  // The streaming info is rebuilt only if the grid really changed and the caller wants it. Callers
  // that route a pair pass false for the first channel and true for the second, so the rebuild
  // sees both channels in place.
  if (routingManager_.updateRouting(to, from) && rebuildList) _preprocessAudioStreamingInfo(input, true);
  return result;
}

OSStatus Quorinth2AudioSystem::setHardwareOutputStereoRouting(const _ZelnarRoutingInfo& destination,
                                                              const _ZelnarRoutingInfo& source) {
  const _ZelnarRoutingInfo secondDestination{destination.audioObjectID, destination.channel + 1};
  const _ZelnarRoutingInfo secondSource{source.audioObjectID, source.channel + 1};
  // Both calls run before the results are combined, so the second channel is routed even when the
  // first returns false. The headphone rule is on here, unlike in setStereoRouting.
  const bool first = _updateRoutingfor(destination, source, false, false, true);
  const bool second = _updateRoutingfor(secondDestination, secondSource, false, true, true);
  return first && second ? 0 : kAudioHardwareUnspecifiedError;
}

bool Quorinth2AudioSystem::getHardwareOutputStereoRouting(const _ZelnarRoutingInfo& destination,
                                                          _ZelnarRoutingInfo* outSource) {
  return _findRoutingSourceGivenDestination(false, destination.audioObjectID, static_cast<UInt32>(destination.channel),
                                            outSource);
}

OSStatus Quorinth2AudioSystem::setStereoRouting(AudioObjectPropertyScope scope, UInt32 element,
                                                const _ZelnarRoutingInfo& source) {
  const UInt32 sourceChannel = static_cast<UInt32>(source.channel);
  // Channels are 1-based, so an element or a low 16-bit source channel of 0 names nothing and is
  // refused before any route changes.
  if (element == 0 || (sourceChannel & 0xFFFFu) == 0) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  if (scope == kAudioObjectPropertyScopeInput) {
    const UInt32 channel = element & 0xFFFFu;
    AudioObjectID sourceID = source.audioObjectID;
    // An ID with a unit part is reduced to that unit's own ID. One without is kept as it is,
    // because masking would turn it into 0.
    if ((sourceID & kUnitBits) != 0) sourceID &= kUnitBits;
    _updateRoutingfor({audioObjectID_, channel}, {sourceID, sourceChannel}, true, false, false);
    _updateRoutingfor({audioObjectID_, channel + 1}, {sourceID, sourceChannel + 1}, true, true, false);
    return 0;
  }
  if (scope != kAudioObjectPropertyScopeOutput) return kAudioHardwareUnsupportedOperationError;
  // For outputs the element carries both unit and channel: 0x02000003 means channel 3 of unit
  // 0x02000000, and the request then routes channels 3 and 4. An element without unit bits has no
  // destination.
  const AudioObjectID unitID = element & kUnitBits;
  if (unitID == 0) return kAudioHardwareUnsupportedOperationError;
  const UInt32 channel = element & 0x00FFFFFFu;
  AudioObjectID sourceID = audioObjectID_;
  UInt32 from = sourceChannel & 0xFFFFu;
  // By default an output plays the system device's software channels. Master fader and hardware
  // input sources belong to a unit instead, and keep the full channel value, because
  // _updateRoutingfor applies the same two tests to it to route inside the unit.
  if (tolvierSharedUtilitiesIsMasterFaderChannel(sourceChannel) ||
      tolvierSharedUtiltiesIsHardwareInputChannel(sourceChannel)) {
    sourceID = source.audioObjectID & kUnitBits;
    from = sourceChannel;
  }
  _updateRoutingfor({unitID, channel}, {sourceID, from}, false, false, false);
  _updateRoutingfor({unitID, channel + 1}, {sourceID, from + 1}, false, true, false);
  return 0;
}

// Restores the default routing of one direction. Outputs are left to the units themselves, inputs
// are numbered through across the visible units. The streaming info is rebuilt once at the end,
// not per channel.
void Quorinth2AudioSystem::_resetRouting(bool input, int, bool notify) {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  if (!input) {
    UInt32 next = 0;
    // Walks a copy of the list, so a call made from the loop that changes unitList_ cannot
    // invalidate the iteration. Each unit returns the value that the next one starts from.
    for (ZelnarAudioDevice* u : std::vector<ZelnarAudioDevice*>(unitList_)) {
      if (auto* unit = dynamic_cast<Kesto2TAudioDevice*>(u)) next = unit->resetOutputRouting(next);
    }
    _preprocessAudioStreamingInfo(false, true);
    return;
  }
  const UInt32 count = softwareInputCount_;
  UInt32 channel = 1;
  for (ZelnarAudioDevice* u : std::vector<ZelnarAudioDevice*>(unitList_)) {
    if (u == nullptr || u->isHidden(false)) continue;
    const UInt32 unitInputs = u->getNumberOfInputChannels(2);
    // The software channel runs on from unit to unit while c restarts at 1. With 12 software
    // inputs and units of 8 and 4, the second unit's inputs 1 to 4 land on channels 9 to 12.
    // Hidden units take up no channels, and routing stops at the software input count.
    for (UInt32 c = 1; c <= unitInputs && channel <= count; ++c, ++channel) {
      _updateRoutingfor({audioObjectID_, channel}, {u->getAudioObjectID(), c}, true, false, false);
      if (!notify || (channel & 1u) == 0) continue;
      // One notice per routed pair, on its two channels.
      for (UInt32 e = channel; e <= std::min(channel + 1, count); ++e) {
        UInt32 element = e | kSystemRoutingChannelBit;
        tolvierSharedUtilitiesSetSubDeviceID(&element, audioObjectID_);
        relay(audioObjectID_, {kZelnarCustomProperty_Routing, kAudioObjectPropertyScopeInput, element});
      }
    }
  }
  _preprocessAudioStreamingInfo(true, true);
}

void Quorinth2AudioSystem::resetRouting(ZelnarAudioDevice*) {
  _resetRouting(true, 0, true);
  _resetRouting(false, 0, true);
}

// Brings the routing in line with the units now present. Hidden and disconnected units do not
// count as active, and nothing further happens if none is left or if the routing manager reports
// no change in the active list.
void Quorinth2AudioSystem::_updateRouting() {
  std::unique_lock<std::recursive_mutex> lock(halLock_);
  std::vector<AudioObjectID> active;
  bool emptySlot = false;
  for (ZelnarAudioDevice* u : unitList_) {
    if (u == nullptr) {
      emptySlot = true;
      continue;
    }
    if (!u->isHidden(false) && !u->isDisconnected()) active.push_back(u->getAudioObjectID());
  }
  if (active.empty()) return;
  if (!routingManager_.updateActiveRoutingDeviceList(active)) return;
  if (routingReset_) {
    // A requested full reset waits until each slot holds a unit and nothing is pending, because
    // the default routing numbers channels across the units present. Until then routingReset_
    // stays set and a later call tries again.
    if (!emptySlot && pending_.empty()) {
      routingReset_ = false;
      routingManager_.clearRouting(true);
      routingManager_.clearRouting(false);
      _resetRouting(true, 0, false);
      _resetRouting(false, 0, false);
      // The settings are stored with this hold on halLock_ released, and the lock is taken again
      // before the counts are read. State guarded by the lock may have changed in between.
      lock.unlock();
      storeAllSettings();
      lock.lock();
    }
  } else {
    // Without a requested reset only the inputs go back to their defaults; the output routes are
    // left alone.
    _resetRouting(true, 0, false);
  }
  const UInt32 inputs = softwareInputCount_;
  const UInt32 outputs = softwareOutputCount_;
  std::vector<AudioObjectPropertyAddress> addresses;
  for (UInt32 c = 1; c <= inputs; ++c) {
    addresses.push_back({kAudioObjectPropertyElementName, kAudioObjectPropertyScopeInput, c});
    addresses.push_back({kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput, c | kSystemRoutingChannelBit});
  }
  for (UInt32 c = 1; c <= outputs; ++c) {
    addresses.push_back({kAudioObjectPropertyElementName, kAudioObjectPropertyScopeOutput, c});
    addresses.push_back({kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeOutput, c | kSystemRoutingChannelBit});
  }
  // Two addresses were added per channel, the plain name and the custom one, so steps of two send
  // both names of a channel in one notice.
  for (size_t i = 0; i < addresses.size(); i += 2) {
    if (delegate_ != nullptr) delegate_->NotifyPropertyChanges(audioObjectID_, &addresses[i], 2);
  }
}

// Reroutes the first three output pairs of the unit in slot 0. Nothing happens if that slot is
// empty or holds another type of device.
void Quorinth2AudioSystem::updateRoutingForSpeakerModeChange() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  auto* master = dynamic_cast<ZelnarTBTAudioDevice*>(unitList_.empty() ? nullptr : unitList_[0]);
  if (master == nullptr) return;
  const UInt32 mode = master->getMainOutMode();
  const AudioObjectID masterID = master->getAudioObjectID();
  for (UInt32 i = 0; i < 3; ++i) {
    const UInt32 c = 1 + 2 * i;
    UInt32 from = c;
    // Mode 3 feeds all three pairs from software channels 1 and 2. Mode 2 does so for the first
    // two pairs and gives the third 5 and 6. In other modes each pair gets its own channels: 1-2,
    // 3-4 and 5-6.
    if (mode == 3) {
      from = 1;
    } else if (mode == 2) {
      from = i < 2 ? 1 : 5;
    }
    _updateRoutingfor({masterID, c}, {audioObjectID_, from}, false, false, false);
    // Only the last channel of the third pair asks for a rebuild of the streaming info, after the
    // other five routes are written.
    _updateRoutingfor({masterID, c + 1}, {audioObjectID_, from + 1}, false, i == 2, false);
    // The pair's own two channels, plain and as routing channels.
    for (UInt32 bit : {0u, kSystemRoutingChannelBit}) {
      const AudioObjectPropertyAddress addresses[2] = {
          {kZelnarCustomProperty_Routing, kAudioObjectPropertyScopeOutput, (masterID & kUnitBits) | c | bit},
          {kZelnarCustomProperty_Routing, kAudioObjectPropertyScopeOutput, (masterID & kUnitBits) | (c + 1) | bit},
      };
      if (delegate_ != nullptr) delegate_->NotifyPropertyChanges(audioObjectID_, addresses, 2);
    }
  }
}

// ---------------------------------------------------------------------------
// Names and labels

CFStringRef Quorinth2AudioSystem::_getRoutedChannelName(UInt32 channel, bool input) {
  // An input is named after the unit channel routed to it, an output after the same channel of the
  // master device. The caller owns the result, and for inputs must expect null when no unit or
  // channel is found.
  if (input) {
    _ZelnarRoutingInfo source;
    _findRoutingSourceGivenDestination(true, audioObjectID_, channel, &source);
    UnitRef unit = unitForObjectID(source.audioObjectID);
    // Channel 0 names no unit channel: the unit is never asked for channel -1.
    if (unit == nullptr || source.channel == 0) return nullptr;
    if (CFStringRef name = unit->createChannelName(true, static_cast<UInt32>(source.channel - 1))) return name;
    return Format("notrouted %llu", static_cast<unsigned long long>(source.channel));
  }
  UnitRef master = getMasterDevice();
  if (master != nullptr && channel > 0) {
    if (CFStringRef name = master->createChannelName(false, channel - 1)) return name;
  }
  return Format("N/A %llu", channel);
}

CFStringRef Quorinth2AudioSystem::createNumericalStringAtEndOfString(CFStringRef string) {
  return Create(TrailingNumber(Characters(string)));
}

CFIndex Quorinth2AudioSystem::stringCommonPrefixLength(CFStringRef a, CFStringRef b) {
  const std::u16string ca = Characters(a);
  const std::u16string cb = Characters(b);
  size_t i = 0;
  while (i < ca.size() && i < cb.size() && ca[i] == cb[i]) ++i;
  return static_cast<CFIndex>(i);
}

// Joins two channel names into one and consumes both arguments: they are released here, so the
// caller must not use or release them afterwards. The caller owns the result.
CFStringRef Quorinth2AudioSystem::createStereoPlaybackString(CFStringRef left, CFStringRef right) {
  const std::u16string l = Characters(left);
  const std::u16string r = Characters(right);
  if (left != nullptr) CFRelease(left);
  if (right != nullptr) CFRelease(right);
  if (l == r) return Create(r);
  const std::u16string leftNumber = TrailingNumber(l);
  const std::u16string rightNumber = TrailingNumber(r);
  // The numbers come off before the common prefix is sought, so that they stay whole. "Out 11" and
  // "Out 12" share "Out " and give "Out 11-12"; comparing the full texts would give "Out 11-2".
  // Without numbers, "Mic L" and "Mic R" become "Mic L-R".
  const std::u16string leftRest = l.substr(0, l.size() - leftNumber.size());
  const std::u16string rightRest = r.substr(0, r.size() - rightNumber.size());
  size_t p = 0;
  while (p < leftRest.size() && p < rightRest.size() && leftRest[p] == rightRest[p]) ++p;
  const std::u16string prefix = leftRest.substr(0, p);
  const std::u16string leftTail = leftRest.substr(p);
  const std::u16string rightTail = rightRest.substr(p);
  std::u16string out = prefix + leftTail + leftNumber;
  if (!(rightTail.empty() && rightNumber.empty())) out += u"-" + rightTail + rightNumber;
  return Create(out);
}

CFStringRef Quorinth2AudioSystem::createPlaybackLabel(UInt32 channel) {
  {
    std::lock_guard<std::mutex> lock(playbackLabels_.lock);
    if (channel >= 1 && channel <= playbackLabels_.labels.size()) {
      CFStringRef label = playbackLabels_.labels[channel - 1];
      if (label != nullptr && CFStringGetLength(label) > 0) return CFStringCreateCopy(kCFAllocatorDefault, label);
    }
  }
  return Format("Playback %llu", channel);
}

bool Quorinth2AudioSystem::setCustomPlaybackLabel(UInt32 channel, CFStringRef label, _eChangeContext context) {
  if (channel == 0 || channel > softwareOutputCount_) return false;
  if (label != nullptr && CFGetTypeID(label) != CFStringGetTypeID()) return false;
  // A change set by an application is bracketed by this call and chainSettingTaken below; other
  // contexts skip both. The checks come first, so a refused label never opens the bracket.
  if (context == _eChangeContext::AppSet) takeStoredChainSettingsBeforeAChange();
  {
    std::lock_guard<std::mutex> lock(playbackLabels_.lock);
    auto& labels = playbackLabels_.labels;
    while (labels.size() < channel) labels.push_back(CFSTR(""));
    // Null is stored as an empty label, for which createPlaybackLabel falls back to "Playback" and
    // the number. The copy is made before the old label is released, so passing in the stored
    // string itself works.
    CFStringRef copy = label != nullptr ? CFStringCreateCopy(kCFAllocatorDefault, label) : CFSTR("");
    if (labels[channel - 1] != nullptr) CFRelease(labels[channel - 1]);
    labels[channel - 1] = copy;
  }
  // The units are told after the label lock is released, so a unit that asks for a label in return
  // does not block on this non-recursive mutex.
  for (ZelnarAudioDevice* u : units()) {
    if (u != nullptr) u->setCustomPlaybackLabel(channel, label, context);
  }
  if (context == _eChangeContext::AppSet) chainSettingTaken();
  relay(audioObjectID_, {kZelnarCustomProperty_TalkbackDestinationNameForID, kAudioObjectPropertyScopeGlobal, 0});
  return true;
}

void Quorinth2AudioSystem::clearAllCustomLabels() {
  const UInt32 outputs = softwareOutputCount_;
  // Goes through setCustomPlaybackLabel, so the units and listeners hear of each cleared channel.
  // The Hardware context keeps the stored chain settings out of it.
  for (UInt32 c = 1; c <= outputs; ++c) setCustomPlaybackLabel(c, nullptr, _eChangeContext::Hardware);
  for (ZelnarAudioDevice* u : units()) {
    if (u != nullptr) u->clearCustomLabels();
  }
}

// ---------------------------------------------------------------------------
// Talkback

void Quorinth2AudioSystem::setTalkbackDevices(CFArrayRef devices) {
  std::lock_guard<std::recursive_mutex> lock(talkback_.lock);
  // Null or a value of another type clears the list. The deep copy cuts the tie to the caller's
  // array, and is made before the old one is released.
  CFArrayRef copy = devices != nullptr && CFGetTypeID(devices) == CFArrayGetTypeID()
                        ? static_cast<CFArrayRef>(CFPropertyListCreateDeepCopy(kCFAllocatorDefault, devices, 0))
                        : nullptr;
  if (talkback_.devices != nullptr) CFRelease(talkback_.devices);
  talkback_.devices = copy;
}

void Quorinth2AudioSystem::setTalkbackUserSelectedDevice(CFDictionaryRef device) {
  std::lock_guard<std::recursive_mutex> lock(talkback_.lock);
  CFDictionaryRef copy =
      device != nullptr && CFGetTypeID(device) == CFDictionaryGetTypeID()
          ? static_cast<CFDictionaryRef>(CFPropertyListCreateDeepCopy(kCFAllocatorDefault, device, 0))
          : nullptr;
  if (talkback_.userSelected != nullptr) CFRelease(talkback_.userSelected);
  talkback_.userSelected = copy;
}

// The caller gets its own reference and must release it. The list stays valid for the caller even
// if setTalkbackDevices replaces it meanwhile.
CFArrayRef Quorinth2AudioSystem::copyTalkbackDevices() {
  std::lock_guard<std::recursive_mutex> lock(talkback_.lock);
  return talkback_.devices != nullptr ? static_cast<CFArrayRef>(CFRetain(talkback_.devices)) : nullptr;
}

CFDictionaryRef Quorinth2AudioSystem::copyTalkbackUserSelectedDevice() {
  std::lock_guard<std::recursive_mutex> lock(talkback_.lock);
  return talkback_.userSelected != nullptr ? static_cast<CFDictionaryRef>(CFRetain(talkback_.userSelected)) : nullptr;
}

// Picks the source by the user's choice, matched by deviceUID, and falls back to the default
// scoring when there is no choice or the chosen device is not in the list. True means that the
// source index changed.
bool Quorinth2AudioSystem::selectTalkbackSourceDevice() {
  // Only a source that differs from the one in force changes the snapshot:
  // the helper publishes the same devices again at each of its starts.
  bool changed = false;
  {
    // setDefaultTalkbackSourceDevice takes this lock again from inside the block, which works only
    // because the mutex is recursive. The snapshot is marked dirty after the block, with this hold
    // released.
    std::lock_guard<std::recursive_mutex> lock(talkback_.lock);
    if (talkback_.devices == nullptr) return false;
    CFTypeRef uid = talkback_.userSelected != nullptr
                        ? CFDictionaryGetValue(talkback_.userSelected, CFSTR("deviceUID"))
                        : nullptr;
    if (uid != nullptr) {
      CFIndex found = -1;
      const CFIndex count = CFArrayGetCount(talkback_.devices);
      for (CFIndex i = 0; i < count && found < 0; ++i) {
        CFTypeRef entry = CFArrayGetValueAtIndex(talkback_.devices, i);
        if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
        CFTypeRef other = CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), CFSTR("deviceUID"));
        if (other != nullptr && CFEqual(other, uid)) found = i;
      }
      if (found >= 0) {
        if (static_cast<UInt32>(found) == talkback_.sourceIndex) return false;
        talkback_.sourceIndex = static_cast<UInt32>(found);
        relay(audioObjectID_, {kZelnarCustomProperty_TalkbackSourceID, kAudioObjectPropertyScopeGlobal, 0});
        changed = true;
      } else {
        changed = setDefaultTalkbackSourceDevice();
      }
    } else {
      changed = setDefaultTalkbackSourceDevice();
    }
  }
  if (!changed) return false;
  setSnapshotDirty(true);
  return true;
}

// Scores each device by manufacturer, terminal type, transport and name, and takes the highest. An
// Apple built-in microphone with "Mic" in its name reaches 2 + 2 + 2 + 2 = 8; another maker's USB
// microphone with such a name reaches 2 + 1 + 2 = 5.
bool Quorinth2AudioSystem::setDefaultTalkbackSourceDevice() {
  std::lock_guard<std::recursive_mutex> lock(talkback_.lock);
  if (talkback_.devices == nullptr) return false;
  const CFIndex count = CFArrayGetCount(talkback_.devices);
  // If no device scores, including when the list is empty, index 0 is the choice.
  CFIndex best = 0;
  int bestScore = 0;
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef value = CFArrayGetValueAtIndex(talkback_.devices, i);
    if (value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) continue;
    auto entry = static_cast<CFDictionaryRef>(value);
    auto manufacturer = static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("manufName")));
    // An entry without a manufacturer string is passed over entirely, however well its other
    // values would score.
    if (manufacturer == nullptr || CFGetTypeID(manufacturer) != CFStringGetTypeID()) continue;
    int score = 0;
    if (Utf8(manufacturer).rfind("Apple", 0) == 0) score += 2;
    auto number = [&](const char* key) -> SInt64 {
      CFTypeRef n = CFDictionaryGetValue(entry, __CFStringMakeConstantString(key));
      // A missing or non-numeric value reads as -1, which matches none of the codes below and so
      // adds nothing to the score.
      SInt64 v = -1;
      if (n != nullptr && CFGetTypeID(n) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt64Type, &v);
      return v;
    };
    const SInt64 terminal = number("terminalType");
    if (terminal == FourCC("hmic") || terminal == FourCC("micr") || terminal == FourCC("rmic")) score += 2;
    const SInt64 transport = number("transportType");
    if (transport == FourCC("bltn")) {
      score += 2;
    } else if (transport == FourCC("usb ")) {
      score += 1;
    }
    std::string name = Utf8(static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("name"))));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (name.find("MIC") != std::string::npos) score += 2;
    // The comparison is strict, so on a tie the earlier device in the list wins.
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }
  if (static_cast<UInt32>(best) == talkback_.sourceIndex) return false;
  talkback_.sourceIndex = static_cast<UInt32>(best);
  relay(audioObjectID_, {kZelnarCustomProperty_TalkbackSourceID, kAudioObjectPropertyScopeGlobal, 0});
  return true;
}

void Quorinth2AudioSystem::setTalkbackDestination(UInt32 id) {
  talkback_.destinationID = id;
  relay(audioObjectID_, {kZelnarCustomProperty_TalkbackDestinationID, kAudioObjectPropertyScopeGlobal, 0});
}

// Switches the talkback microphone on the units that have one, telling each whether it is the
// caller. The first refusal ends the walk and is returned; units reached before it keep the new
// state. With no such unit the result is true.
bool Quorinth2AudioSystem::setGangedTalkbackMic(bool on, SInt32 channel, ZelnarAudioDevice* caller) {
  bool ok = true;
  for (ZelnarAudioDevice* u : units()) {
    auto* unit = dynamic_cast<Kesto2TAudioDevice*>(u);
    if (!ok) break;
    if (unit == nullptr || !unit->hasTalkbackMic()) continue;
    ok = SetTalkbackMic(unit, on, channel, unit == caller);
  }
  return ok;
}
