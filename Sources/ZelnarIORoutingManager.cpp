/*
 * Keeps routes between host software channels and unit channels and turns them into the block
 * lists for copying audio. Each public plug is converted through two maps, object ID to routing
 * index and routing index to routing ID, and only the converted form is stored; lookups convert
 * back on the way out. Conversion uses the maps as they stand at that moment, so the system ID and
 * the unit list have to be set before routes are stored or searched. The block lists also need the
 * registered device infos for channel and mixer counts. Nothing here takes a lock, so callers have
 * to serialise changes and reads.
 */
#include "ZelnarIORoutingManager.h"

#include <algorithm>

#include "ZelnarAudioDevice.h"

// ---------------------------------------------------------------------------
// ZelnarAudioDeviceInfo

UInt32 ZelnarAudioDeviceInfo::getNumberOfMixers() const { return device_ ? device_->getNumberOfMixers() : 0; }

// The device test comes first in the condition, so a null device is never dereferenced and simply
// answers 0.
UInt32 ZelnarAudioDeviceInfo::getSoftwareReturnIDForMixer(UInt32 mixer) const {
  return device_ && mixer < device_->getNumberOfMixers() ? device_->getSoftwareReturnIDForMixer(mixer) : 0;
}

UInt32 ZelnarAudioDeviceInfo::getModelSpecificSWReturnDMABufferChannelIndex(UInt32 mixer) const {
  return device_ && mixer < device_->getNumberOfMixers()
             ? device_->getModelSpecificSWReturnDMABufferChannelIndex(mixer)
             : 0;
}

UInt32 ZelnarAudioDeviceInfo::getModelSpecificMutedSource() const {
  return device_ ? device_->getModelSpecificMutedSource() : 0;
}

// ---------------------------------------------------------------------------
// ZelnarIORoutingManager

namespace {
// The software returns of a unit: one per mixer, at most four, each fed by
// a pair of the host's software outputs 1-8.
constexpr UInt32 kSoftwareReturns = 4;
}  // namespace

// A count of 2 leaves indexes 1 and 2 with routing IDs 0x01000000 and 0x02000000; index 0 stays
// free until the system ID is set.
ZelnarIORoutingManager::ZelnarIORoutingManager(UInt32 count) {
  for (UInt32 i = 0; i < count; ++i) _appendDeviceIndexToRoutingID();
}

UInt32 ZelnarIORoutingManager::_appendDeviceIndexToRoutingID() {
  // The next index after the highest one: index 0 (the system) never
  // leaves a gap among the units' indexes.
  const UInt32 index = routingIDMap_.empty() ? 1 : std::max<UInt32>(routingIDMap_.rbegin()->first + 1, 1);
  routingIDMap_[index] = (index & 0xFFu) << 24;
  return index;
}

bool ZelnarIORoutingManager::initializeWithSystemAudioObjectID(AudioObjectID systemID) {
  systemObjectID_ = systemID;
  indexMap_[systemID] = 0;
  routingIDMap_[0] = systemID;
  return true;
}

bool ZelnarIORoutingManager::updateActiveRoutingDeviceList(const std::vector<AudioObjectID>& objectIDs) {
  if (objectIDs.size() == indexMap_.size() &&
      std::all_of(objectIDs.begin(), objectIDs.end(), [&](AudioObjectID id) { return indexMap_.count(id) != 0; }))
    return false;
  activeDevices_.clear();
  indexMap_.clear();
  // The system ID lives outside the cleared map so that it can be put back at index 0 before the
  // units are numbered from 1. The routing IDs and the stored routes are left alone: with the list
  // 50, 60 replaced by 60 alone, unit 60 moves from index 2 to index 1 and takes over the routes
  // stored for index 1.
  initializeWithSystemAudioObjectID(systemObjectID_);
  UInt32 next = 1;
  for (AudioObjectID id : objectIDs) {
    indexMap_[id] = next++;
    activeDevices_.push_back(id);
  }
  return true;
}

bool ZelnarIORoutingManager::registerDeviceInfo(const ZelnarAudioDeviceInfo& info) {
  if (deviceInfo_.count(info.getAudioObjectID())) return false;
  deviceInfo_[info.getAudioObjectID()] = info;
  // Every unit with an info has a routing index (index 0 is the system's).
  const std::size_t unitIndexes = routingIDMap_.size() - routingIDMap_.count(0);
  // With two indexes reserved, the third registered unit adds index 3. Unregistering leaves the
  // index in place, so registering a unit again after that adds none.
  if (unitIndexes < deviceInfo_.size()) _appendDeviceIndexToRoutingID();
  return true;
}

bool ZelnarIORoutingManager::unregisterDeviceInfo(const ZelnarAudioDeviceInfo& info) {
  return deviceInfo_.erase(info.getAudioObjectID()) != 0;
}

void ZelnarIORoutingManager::clearRouting(bool input) { (input ? inputRouting_ : outputRouting_).clear(); }

AudioObjectID ZelnarIORoutingManager::_getInternalAudioObjectID(AudioObjectID objectID) const {
  auto index = indexMap_.find(objectID);
  if (index == indexMap_.end()) return 0;
  auto routingID = routingIDMap_.find(index->second);
  return routingID == routingIDMap_.end() ? 0 : routingID->second;
}

// Searches both maps by value, since they are keyed for the opposite direction. A routing ID whose
// index has no unit at present gives 0, though its routes stay stored and resolve again once a
// unit takes that position.
AudioObjectID ZelnarIORoutingManager::_getExternalAudioObjectID(AudioObjectID routingID) const {
  for (const auto& [index, id] : routingIDMap_) {
    if (id != routingID) continue;
    for (const auto& [objectID, objectIndex] : indexMap_)
      if (objectIndex == index) return objectID;
    return 0;
  }
  return 0;
}

ZelnarRoutingPlug ZelnarIORoutingManager::_toInternal(const ZelnarRoutingPlug& plug) const {
  AudioObjectID id = _getInternalAudioObjectID(plug.audioObjectID);
  return id ? ZelnarRoutingPlug(id, plug.channelIndex, plug.input) : ZelnarRoutingPlug();
}

ZelnarRoutingPlug ZelnarIORoutingManager::_toExternal(const ZelnarRoutingPlug& plug) const {
  AudioObjectID id = _getExternalAudioObjectID(plug.audioObjectID);
  return id ? ZelnarRoutingPlug(id, plug.channelIndex, plug.input) : ZelnarRoutingPlug();
}

bool ZelnarIORoutingManager::updateRouting(const ZelnarRoutingPlug& destination, const ZelnarRoutingPlug& source,
                                           ZelnarRoutingPlug* previousSource) {
  // Both ends are converted before the table is touched, and the destination's direction alone
  // picks the table.
  const ZelnarRoutingPlug dst = _toInternal(destination);
  const ZelnarRoutingPlug src = _toInternal(source);
  auto& table = dst.input ? inputRouting_ : outputRouting_;
  auto it = table.find(dst);
  if (it == table.end()) {
    table.emplace(dst, src);
  } else {
    // The old source has to be read out before the next line overwrites it. For a new route
    // previousSource is left untouched, so the caller should preset it.
    if (previousSource) *previousSource = _toExternal(it->second);
    it->second = src;
  }
  return true;
}

ZelnarRoutingPlug ZelnarIORoutingManager::findRoutingSourceGivenDestination(
    const ZelnarRoutingPlug& destination) const {
  const ZelnarRoutingPlug dst = _toInternal(destination);
  const auto& table = dst.input ? inputRouting_ : outputRouting_;
  auto it = table.find(dst);
  return it == table.end() ? ZelnarRoutingPlug() : _toExternal(it->second);
}

// The tables are keyed by destination, so this scans a whole table. The source's direction picks
// which one, so a route is found only when both its ends carry the same direction.
std::vector<ZelnarRoutingPlug> ZelnarIORoutingManager::findRoutingDestinationsGivenSource(
    const ZelnarRoutingPlug& source) const {
  const ZelnarRoutingPlug src = _toInternal(source);
  const auto& table = src.input ? inputRouting_ : outputRouting_;
  std::vector<ZelnarRoutingPlug> out;
  for (const auto& [dst, s] : table)
    if (s == src) out.push_back(_toExternal(dst));
  return out;
}

bool ZelnarIORoutingManager::isActive(AudioObjectID objectID) const {
  // An ID of 0 is what a failed conversion gives, so it is refused before the search.
  return objectID != 0 && std::find(activeDevices_.begin(), activeDevices_.end(), objectID) != activeDevices_.end();
}

void ZelnarIORoutingManager::getAudioStreamProcessingInfoList(bool input, PerUnitRoutingMap* perUnit,
                                                              std::vector<AudioStreamProcessingInfo>* entries) const {
  PerUnitRoutingMap unused;
  if (!perUnit) perUnit = &unused;
  std::vector<AudioStreamProcessingInfo> scratch;
  if (!entries) entries = &scratch;
  entries->clear();

  if (input) {
    for (AudioObjectID unit : activeDevices_) {
      auto info = deviceInfo_.find(unit);
      if (!indexMap_.count(unit) || info == deviceInfo_.end()) continue;
      ChannelIndexMap identity;
      for (UInt32 i = 0; i < info->second.getNumberOfSoftwareInputChannels(); ++i) identity[i] = i;
      (*perUnit)[unit] = std::move(identity);
    }
    // Host positions are counted, not taken from the destination's channel number: each accepted
    // route gets the next position in destination order, and a skipped one uses none up. Unit A
    // channels 3 and 4 followed by unit B channel 1 give A with source offset 2, host offset 0, 2
    // channels, then B with source offset 0, host offset 2, 1 channel.
    UInt32 hostPosition = 0;
    for (const auto& [destination, stored] : inputRouting_) {
      const ZelnarRoutingPlug source = _toExternal(stored);
      // Channel 0 names no channel: its offset would wrap.
      if (!isActive(source.audioObjectID) || source.channelIndex == 0) continue;
      // A host position beyond the software input count would land outside
      // the host's frame: such routes are dropped.
      if (softwareInputGridSize_ != 0 && hostPosition >= softwareInputGridSize_) break;
      auto info = deviceInfo_.find(source.audioObjectID);
      // A block never grows past the unit's software input count; without an info each channel
      // gets a block of its own.
      const UInt32 limit = info == deviceInfo_.end() ? 1 : info->second.getNumberOfSoftwareInputChannels();
      AudioStreamProcessingInfo* last = entries->empty() ? nullptr : &entries->back();
      if (last && last->mAudioObjectID == source.audioObjectID &&
          source.channelIndex - 1 == last->mSourceChannelOffset + last->mNumberChannels &&
          last->mNumberChannels < limit) {
        ++last->mNumberChannels;
      } else {
        AudioStreamProcessingInfo e;
        e.mAudioObjectID = source.audioObjectID;
        e.mSourceChannelOffset = source.channelIndex - 1;
        e.mDestinationChannelOffset = hostPosition;
        e.mNumberChannels = 1;
        entries->push_back(e);
      }
      ++hostPosition;
    }
    return;
  }

  for (AudioObjectID unit : activeDevices_) {
    auto index = indexMap_.find(unit);
    if (index == indexMap_.end()) continue;
    auto routingID = routingIDMap_.find(index->second);
    if (routingID == routingIDMap_.end()) continue;
    const AudioObjectID internalID = routingID->second;
    std::map<UInt32, UInt32> channelMap;  // destination channel -> source channel, 1-based
    ChannelIndexMap routingMap;
    for (const auto& [destination, source] : outputRouting_) {
      // Stored routes name units by routing ID, hence the comparison with the internal ID. A route
      // from the unit to itself enters neither map.
      if (destination.audioObjectID != internalID || source.audioObjectID == internalID) continue;
      const UInt32 d = destination.channelIndex;
      if (d == 0) continue;
      channelMap.emplace(d, source.channelIndex);  // the first route wins
      routingMap[d - 1] = d - 1;
    }
    auto info = deviceInfo_.find(unit);
    if (info != deviceInfo_.end()) {
      // The host's software outputs 1-8 always feed the unit's software
      // returns, one pair per mixer the unit has: a return the unit lacks
      // has no DMA index and would take the ring's first pair.
      const UInt32 returns = std::min(kSoftwareReturns, info->second.getNumberOfMixers());
      for (UInt32 r = 0; r < returns; ++r) {
        const UInt32 m = info->second.getModelSpecificSWReturnDMABufferChannelIndex(r);
        // Plain assignment replaces a stored route to the same channel, unlike the emplace above.
        // For r = 1 and m = 9, unit channels 19 and 20 take host channels 3 and 4, and the 0-based
        // routing map gains 18 and 19.
        channelMap[2 * m + 1] = 2 * r + 1;
        channelMap[2 * m + 2] = 2 * r + 2;
        routingMap[2 * m] = 2 * m;
        routingMap[2 * m + 1] = 2 * m + 1;
      }
    }
    (*perUnit)[unit] = routingMap;
    UInt32 previousD = 0, previousS = 0;
    // Starts false for each unit: otherwise channel 1 fed by host channel 1 would look like the
    // successor of the initial zeros and extend another unit's block, or call back() on an empty
    // list.
    bool continuing = false;
    for (const auto& [d, s] : channelMap) {
      // A source outside the host's frame (no software channel, or beyond
      // the software output count) is never copied.
      if (s == 0 || (softwareOutputGridSize_ != 0 && s > softwareOutputGridSize_)) {
        continuing = false;
        continue;
      }
      // Both sides must advance by one. The pairs 1-1, 2-2, 3-5 give a block of 2 channels at
      // offsets 0 and 0, then one of 1 channel at source offset 4, destination offset 2.
      if (continuing && d == previousD + 1 && s == previousS + 1) {
        ++entries->back().mNumberChannels;
      } else {
        AudioStreamProcessingInfo e;
        e.mAudioObjectID = unit;
        e.mSourceChannelOffset = s - 1;
        e.mDestinationChannelOffset = d - 1;
        e.mNumberChannels = 1;
        entries->push_back(e);
      }
      previousD = d;
      previousS = s;
      continuing = true;
    }
  }
}
