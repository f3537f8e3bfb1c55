// Which source feeds each of the unit's output destinations: the main
// monitor (with its alternate source), the headphone (which may follow
// main) and every hardware output pair; the unit's routing maps that the
// audio system's routing model reads; the routing packets of sources on
// the unit itself; and the notices of changed source names.

#include <cstdio>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "tolvierSharedUtilities.h"
#include "ZelnarPropertySelectors.h"

namespace {

using Ctx = _eChangeContext;

constexpr AudioObjectPropertyScope kRoutingInputScope = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kRoutingOutputScope = kAudioObjectPropertyScopeOutput;
constexpr UInt32 kRoutingChannelBit = 1u << 20;
constexpr UInt32 kSourceKindPlayback = 0;
constexpr UInt32 kSourceKindMixer = 1;
constexpr UInt32 kSourceKindHardwareInput = 2;
// The output routing packet names the pair after the hardware pairs 16 and
// the four after it 17-20.
constexpr UInt32 kFirstExtraRouteDestination = 16;
constexpr UInt32 kExtraRouteDestinations = 5;

}  // namespace

std::string Kesto2TAudioDevice::nameForDest(UInt32 destination) {
  switch (destination) {
    case kRouteMain:
      return "Main";
    case kRouteAux:
      return "Aux";
    case kRouteHP1:
      return "HP1";
    case kRouteHP2:
      return "HP2";
    case kRouteMainAlt:
      return "MainAlt";
    default:
      break;
  }
  if (destination < kRouteFirstPair) return "Unknown";
  const UInt32 k = destination - kRouteFirstPair;
  char name[32];
  std::snprintf(name, sizeof name, "HWOut%u_%u", 2 * k + 1, 2 * k + 2);
  return name;
}

// ---------------------------------------------------------------------------
// Routing end points

bool Kesto2TAudioDevice::endpointForSource(UInt32 source, _ZelnarRoutingInfo* out) {
  const UInt32 kind = source >> 28;
  const UInt32 n = source & 0x0FFFFFFFu;
  switch (kind) {
    case kSourceKindHardwareInput:
      *out = {audioObjectID_, static_cast<UInt64>((2 * n | kZelnarElementHardwareInputBit) + 1)};
      return true;
    case kSourceKindMixer:
      *out = {audioObjectID_, static_cast<UInt64>(kZelnarElementMasterFaderBit | 1u | (n << 16))};
      return true;
    case kSourceKindPlayback: {
      Quorinth2AudioSystem* system = getSystem();
      if (system == nullptr) return false;
      *out = {system->getAudioObjectID(), static_cast<UInt64>(2 * n + 1)};
      return true;
    }
    default:
      return false;
  }
}

outputRouteSource Kesto2TAudioDevice::getOutputRoutingSourceForIndex(UInt32 index) {
  const UInt32 p = index & ~1u;
  if (tolvierSharedUtilitiesIsMasterFaderChannel(p)) {
    return {tolvierSharedUtilitiesGetMixerIndex(p) * 2, kSourceKindMixer};
  }
  if (tolvierSharedUtiltiesIsHardwareInputChannel(p)) return {p, kSourceKindHardwareInput};
  return {index & 0xFEu, kSourceKindPlayback};
}

bool Kesto2TAudioDevice::routeHardwareOutputStereo(UInt32 destinationChannel, const _ZelnarRoutingInfo& source) {
  // The audio system keeps which source feeds each unit output, moves the
  // playback audio there and has a source on a unit itself (a mixer or a
  // hardware input) routed inside that unit.
  Quorinth2AudioSystem* system = getSystem();
  if (system == nullptr) return false;
  return system->setHardwareOutputStereoRouting({audioObjectID_, destinationChannel}, source) == 0;
}

UInt32 Kesto2TAudioDevice::speakerSetPairs() const {
  if (mainOutMode_ == 2) return 2;
  if (mainOutMode_ == 3) return 3;
  return 1;
}

void Kesto2TAudioDevice::routeHardwarePair(UInt32 pair, UInt32 source, const _ZelnarRoutingInfo& endpoint,
                                           bool* changed) {
  if (pair >= outputSourceIDs_.size()) return;
  if (outputSourceIDs_[pair] != source) *changed = true;
  outputSourceIDs_[pair] = source;
  routeHardwareOutputStereo(2 * pair + 1, endpoint);
}

// ---------------------------------------------------------------------------
// The router

bool Kesto2TAudioDevice::_setOutputSourceID(UInt32 destination, UInt32 source, int client, _eChangeContext context,
                                            bool fromClient) {
  StateLock lock(this);
  if (getSystem() == nullptr) return false;
  const UInt32 pairs = outputPairCount();
  const bool master = unitIsMaster();

  // 1. A hardware pair keeps its source (stored once the source is known
  // to be one the unit can route).
  bool changed = true;
  if (destination >= kRouteFirstPair) {
    const UInt32 k = destination - kRouteFirstPair;
    if (k >= pairs) return false;
    changed = outputSourceIDs_[k] != source;
  }

  // 2. The headphone of the master may follow the main source.
  if (destination == kRouteHP1 && fromClient && master) {
    const bool follow = source == kOutputSourceFollowMain;
    if (follow && headphoneFollowsMain_) {
      // Already following: nothing to route.
      notifyScoped(kZelnarCustomProperty_OutputSourceID, kRoutingOutputScope, destination);
      return true;
    }
    if (setHeadphoneFollowMain(follow, client, context)) return true;
  }
  if (destination == kRouteAux || destination == kRouteHP2) return false;

  // 3. Where the source is.
  _ZelnarRoutingInfo endpoint;
  if (!endpointForSource(source, &endpoint)) return false;
  if (destination >= kRouteFirstPair) outputSourceIDs_[destination - kRouteFirstPair] = source;

  // 4. The master's main and alternate main sources.
  if (master && fromClient && (destination == kRouteMain || destination == kRouteMainAlt)) {
    if (destination == kRouteMainAlt) {
      changed = alternateMainSource_ != source;
      alternateMainSource_ = source;
      // The stored source is told and marks the snapshot dirty: else no
      // client would hear of it and it could miss the next store.
      if (!mainUsesAlternate_) {
        notifyScoped(kZelnarCustomProperty_OutputSourceID, kRoutingOutputScope, destination);
        updateDirtyFlag(context, changed);
        return true;
      }
    } else {
      changed = mainSource_ != source;
      mainSource_ = source;
      if (mainUsesAlternate_) {
        notifyScoped(kZelnarCustomProperty_OutputSourceID, kRoutingOutputScope, destination);
        updateDirtyFlag(context, changed);
        return true;
      }
    }
    notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, 7);
    destination = kRouteMain;
  } else if (destination == kRouteMainAlt) {
    // Not from a client (a recall): the source is kept, and the master's
    // main output follows it when main uses the alternate source, else the
    // recall could never route the main output to it.
    changed = alternateMainSource_ != source;
    alternateMainSource_ = source;
    if (master && mainUsesAlternate_) destination = kRouteMain;
  }

  // 5. By destination.
  if (destination == kRouteMain) {
    if (!master) return true;
    // The first pair carries the main source and routes the further
    // speaker-set pairs with it.
    _setOutputSourceID(kRouteFirstPair, source, client, context, false);
    _notifyMonitorRoutingChannels();
  } else if (destination == kRouteHP1) {
    routeHardwareOutputStereo(static_cast<UInt32>(outputChannels_.size()) + 1, endpoint);
    changed = headphoneSource_ != source;
    headphoneSource_ = source;
  } else if (destination == kRouteFirstPair) {
    if (master) {
      if (mainUsesAlternate_) {
        alternateMainSource_ = source;
      } else {
        mainSource_ = source;
      }
    }
    if (outputChannels_.size() < 2) return false;
    routeHardwareOutputStereo(1, endpoint);
    if (master) {
      for (UInt32 k = 1; k < speakerSetPairs(); ++k) routeHardwarePair(k, source, endpoint, &changed);
      if (context == Ctx::AppSet && headphoneFollowsMain_) _setOutputSourceID(kRouteHP1, source, client, context, false);
    }
    _notifyMonitorRoutingChannels();
  } else if (destination > kRouteFirstPair) {
    routeHardwareOutputStereo(2 * (destination - kRouteFirstPair) + 1, endpoint);
  }

  // 6.
  notifyScoped(kZelnarCustomProperty_OutputSourceID, kRoutingOutputScope, destination);
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::setMainUsesAlternateRouteSource(UInt32 output, bool on, int client, _eChangeContext context) {
  if (output > 1) return false;
  const bool changed = on != mainUsesAlternate_;
  if (changed) {
    mainUsesAlternate_ = on;
    if (context == Ctx::AppSet) {
      _setOutputSourceID(output == kMonitorMain ? kRouteMain : kRouteHP1, on ? alternateMainSource_.load() : mainSource_.load(),
                         client, Ctx::AppSet, false);
    }
    notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, 7);
  }
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::setHeadphoneFollowMain(bool on, int client, _eChangeContext context) {
  if (on == headphoneFollowsMain_) return false;
  headphoneFollowsMain_ = on;
  updateDirtyFlag(context, true);
  if (!on) return false;
  _setOutputSourceID(kRouteHP1, mainUsesAlternate_ ? alternateMainSource_.load() : mainSource_.load(), client, context, false);
  return true;
}

UInt32 Kesto2TAudioDevice::resetOutputRouting(UInt32 first) {
  const UInt32 pairs = outputPairCount();
  for (UInt32 k = 0; k < pairs; ++k) {
    _setOutputSourceID(kRouteFirstPair + k, first + k, 0, Ctx::ConfigurationChange, false);
  }
  _setOutputSourceID(kRouteHP1, first, 0, Ctx::ConfigurationChange, false);
  return first + pairs;
}

void Kesto2TAudioDevice::_resetRouting(bool inputs, int client, bool fromHardware) {
  StateLock lock(this);
  if (!fromHardware) command_.setResetRouting(inputs);
  if (inputs) {
    const UInt32 pairs = getNumberOfInputChannels(1) / 2;
    for (UInt32 i = 0; i < pairs; ++i) setInputRouting(i, i, client, true, false);
    return;
  }
  // The unit puts its own outputs back to the playback channels; the map
  // follows without packets.
  const UInt32 hardwarePairs = static_cast<UInt32>(outputChannels_.size() / 2);
  outputRouting_[hardwarePairs] = outputRouteSource{0, kSourceKindPlayback};
  for (UInt32 p = 0; p < hardwarePairs; ++p) outputRouting_[p] = outputRouteSource{2 * p, kSourceKindPlayback};
}

// ---------------------------------------------------------------------------
// Routing maps of the audio system's routing model

void Kesto2TAudioDevice::setInputRouting(UInt32 sourcePair, UInt32 destinationPair, int, bool notify, bool force) {
  const auto it = inputRouting_.find(destinationPair);
  if (it != inputRouting_.end() && it->second == sourcePair && !force) return;
  inputRouting_[destinationPair] = sourcePair;
  if (!notify) return;
  for (UInt32 channel : {2 * destinationPair + 1, 2 * destinationPair + 2}) {
    const AudioObjectPropertyAddress addresses[2] = {
        {kAudioObjectPropertyElementName, kRoutingInputScope, channel | kRoutingChannelBit},
        {kZelnarCustomProperty_ElementName, kRoutingInputScope, channel | kRoutingChannelBit},
    };
    _notifyPropertyChanges(audioObjectID_, addresses, 2);
  }
}

void Kesto2TAudioDevice::setOutputRouting(outputRouteSource source, UInt32 pair, int, bool noSend, bool) {
  StateLock lock(this);
  outputRouting_[pair] = source;
  if (noSend) return;
  const UInt32 hardwarePairs = static_cast<UInt32>(outputChannels_.size() / 2);
  UInt32 destination = pair;
  if (pair >= hardwarePairs) {
    if (pair - hardwarePairs >= kExtraRouteDestinations) return;
    destination = kFirstExtraRouteDestination + (pair - hardwarePairs);
  }
  UInt32 code = 0;
  switch (source.sourceKind) {
    case kSourceKindHardwareInput: {
      const UInt32 channel = source.sourceIndex & 0x3FFFu;
      code = 255;
      if (channel < inputChannels_.size()) {
        const Kesto2DeviceChannel* input = inputChannels_[channel].get();
        code = (input->moduleSlot() == 1 ? 16 : 0) + static_cast<UInt32>(input->moduleChannel());
      }
      break;
    }
    case kSourceKindMixer:
      code = 100 + source.sourceIndex / 2;
      break;
    case kSourceKindPlayback:
      code = 128 + source.sourceIndex / 2;
      break;
    default:
      return;
  }
  command_.setOutputRouting(code, destination);
}

bool Kesto2TAudioDevice::_findRoutingSourceGivenDestination(bool input, UInt32 channel, UInt32* outSource) {
  if (outSource == nullptr) return false;
  const UInt32 pair = channel / 2;
  const UInt32 low = channel & 1u;
  if (input) {
    const auto it = inputRouting_.find(pair);
    if (it == inputRouting_.end()) return false;
    *outSource = it->second * 2 + low;
    return true;
  }
  const auto it = outputRouting_.find(pair);
  if (it == outputRouting_.end()) {
    *outSource = kRoutingChannelBit + low;
    return channel != 0;
  }
  switch (it->second.sourceKind) {
    case kSourceKindMixer: {
      UInt32 element = kZelnarElementMasterFaderBit;
      tolvierSharedUtilitiesSetMixerIndex(it->second.sourceIndex / 2, &element);
      *outSource = (element | kRoutingChannelBit) + low;
      return true;
    }
    case kSourceKindPlayback:
      *outSource = (it->second.sourceIndex | kRoutingChannelBit) + low;
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Notices

void Kesto2TAudioDevice::notifyOutputSourceNamesChanged() {
  std::vector<AudioObjectPropertyAddress> addresses;
  addresses.push_back({kZelnarCustomProperty_OutputSourceNameForID, kRoutingOutputScope, kRouteMain});
  addresses.push_back({kZelnarCustomProperty_OutputSourceNameForID, kRoutingOutputScope, kRouteHP1});
  for (UInt32 k = 0; k < outputPairCount(); ++k) addresses.push_back({kZelnarCustomProperty_OutputSourceNameForID, kRoutingOutputScope, kRouteFirstPair + k});
  _notifyPropertyChanges(audioObjectID_, addresses.data(), static_cast<UInt32>(addresses.size()));
}

void Kesto2TAudioDevice::_notifyMonitorRoutingChannels() {
  std::vector<AudioObjectPropertyAddress> addresses;
  for (UInt32 e = kRouteFirstPair; e <= kRouteFirstPair + 4; ++e) addresses.push_back({kZelnarCustomProperty_OutputSourceID, kRoutingOutputScope, e});
  addresses.push_back({kZelnarCustomProperty_OutputSourceID, kRoutingOutputScope, kRouteMain});
  _notifyPropertyChanges(audioObjectID_, addresses.data(), static_cast<UInt32>(addresses.size()));
}

void Kesto2TAudioDevice::notifyAllInserts() { Kesto2DeviceMicPreGroups::notifyAllInserts(this); }
