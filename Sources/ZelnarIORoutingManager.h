#pragma once
// The routing between the audio system's software channels and the units'
// hardware (DMA ring) channels, and the processing-info lists built from it:
// per direction, the blocks of channels the IO cycle copies between the
// host buffer and each unit's ring.
//
// Routes are kept in an internal form that names a unit by its position in
// the active unit list (routing ID k << 24), not by its object ID, so a
// route follows its position when the units are renumbered.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ZelnarAudioProcessingInfoManager.h"
#include "hal/AudioHardwareBase.h"

class ZelnarAudioDevice;

// One end of a route: an object (the system for a software channel, a unit
// for a unit channel), a 1-based channel index (it may carry the mixer
// descriptor bits of the element layout) and a direction.
struct ZelnarRoutingPlug {
  UInt32 audioObjectID = 0;
  UInt32 channelIndex = 0;
  bool input = false;

  ZelnarRoutingPlug() = default;
  ZelnarRoutingPlug(UInt32 objectID, UInt32 channel, bool isInput)
      : audioObjectID(objectID), channelIndex(channel), input(isInput) {}

  bool operator==(const ZelnarRoutingPlug& other) const {
    return audioObjectID == other.audioObjectID && channelIndex == other.channelIndex && input == other.input;
  }
  bool operator!=(const ZelnarRoutingPlug& other) const { return !(*this == other); }
  // By object ID; for equal IDs an input plug before an output plug; then
  // by channel.
  bool operator<(const ZelnarRoutingPlug& other) const {
    if (audioObjectID != other.audioObjectID) return audioObjectID < other.audioObjectID;
    if (input != other.input) return input;
    return channelIndex < other.channelIndex;
  }
  bool isZero() const { return audioObjectID == 0 && channelIndex == 0 && !input; }
};

// A routing end point as clients read and write it ('AEsA'): 16 bytes.
struct _ZelnarRoutingInfo {
  UInt32 audioObjectID = 0;
  UInt64 channel = 0;  // 1-based
};
static_assert(sizeof(_ZelnarRoutingInfo) == 16);

// A unit as the routing manager needs it.
class ZelnarAudioDeviceInfo {
 public:
  ZelnarAudioDeviceInfo() = default;
  ZelnarAudioDeviceInfo(AudioObjectID objectID, std::string routingModelUID, UInt32 softwareInputChannels,
                        UInt32 softwareOutputChannels, ZelnarAudioDevice* device)
      : audioObjectID_(objectID),
        routingModelUID_(std::move(routingModelUID)),
        softwareInputChannels_(softwareInputChannels),
        softwareOutputChannels_(softwareOutputChannels),
        device_(device) {}

  AudioObjectID getAudioObjectID() const { return audioObjectID_; }
  const std::string& getRoutingModelUID() const { return routingModelUID_; }
  UInt32 getNumberOfSoftwareInputChannels() const { return softwareInputChannels_; }
  UInt32 getNumberOfSoftwareOutputChannels() const { return softwareOutputChannels_; }
  ZelnarAudioDevice* getDevice() const { return device_; }

  UInt32 getNumberOfMixers() const;
  // The device's answers for a mixer below its mixer count, else 0.
  UInt32 getSoftwareReturnIDForMixer(UInt32 mixer) const;
  UInt32 getModelSpecificSWReturnDMABufferChannelIndex(UInt32 mixer) const;
  UInt32 getModelSpecificMutedSource() const;

 private:
  AudioObjectID audioObjectID_ = 0;
  std::string routingModelUID_;
  UInt32 softwareInputChannels_ = 0;
  UInt32 softwareOutputChannels_ = 0;
  ZelnarAudioDevice* device_ = nullptr;  // not owned
};

class ZelnarIORoutingManager {
 public:
  // Destination index -> source index (0-based), per unit.
  using ChannelIndexMap = std::map<UInt32, UInt32>;
  using PerUnitRoutingMap = std::map<AudioObjectID, ChannelIndexMap>;

  // Reserves routing indexes 1 to count.
  explicit ZelnarIORoutingManager(UInt32 count);

  UInt32 _appendDeviceIndexToRoutingID();
  bool initializeWithSystemAudioObjectID(AudioObjectID systemID);

  void updateSizeOfSoftwareInputRoutingGrid(UInt32 n) { softwareInputGridSize_ = n; }
  void updateSizeOfSoftwareOutputRoutingGrid(UInt32 n) { softwareOutputGridSize_ = n; }
  UInt32 getSizeOfSoftwareInputRoutingGrid() const { return softwareInputGridSize_; }
  UInt32 getSizeOfSoftwareOutputRoutingGrid() const { return softwareOutputGridSize_; }

  // Gives the units their routing indexes 1, 2, ... in list order. False
  // (nothing changes) when the list has as many IDs as the index map has
  // entries and every one of them is already in it.
  bool updateActiveRoutingDeviceList(const std::vector<AudioObjectID>& objectIDs);
  const std::vector<AudioObjectID>& getActiveRoutingDeviceList() const { return activeDevices_; }

  bool registerDeviceInfo(const ZelnarAudioDeviceInfo& info);
  bool unregisterDeviceInfo(const ZelnarAudioDeviceInfo& info);
  // What the tables hold: registered devices, routing indexes, routes.
  std::size_t registeredDeviceCount() const { return deviceInfo_.size(); }
  std::size_t routingIndexCount() const { return routingIDMap_.size(); }
  std::size_t routeCount() const { return inputRouting_.size() + outputRouting_.size(); }

  void clearRouting(bool input);
  // Stores source for destination. When a route existed and previousSource
  // is given, it receives the replaced source (external form).
  bool updateRouting(const ZelnarRoutingPlug& destination, const ZelnarRoutingPlug& source,
                     ZelnarRoutingPlug* previousSource = nullptr);
  ZelnarRoutingPlug findRoutingSourceGivenDestination(const ZelnarRoutingPlug& destination) const;
  std::vector<ZelnarRoutingPlug> findRoutingDestinationsGivenSource(const ZelnarRoutingPlug& source) const;

  // The direction's blocks in channels (the audio system turns them into
  // bytes and fills in the rings) and, per unit, the pairs of destination
  // and source indexes the unit applies to its own routing.
  void getAudioStreamProcessingInfoList(bool input, PerUnitRoutingMap* perUnit,
                                        std::vector<AudioStreamProcessingInfo>* entries) const;

  // Conversions between object IDs and routing IDs (0 when there is none).
  AudioObjectID _getInternalAudioObjectID(AudioObjectID objectID) const;
  AudioObjectID _getExternalAudioObjectID(AudioObjectID routingID) const;
  ZelnarRoutingPlug _toInternal(const ZelnarRoutingPlug& plug) const;
  ZelnarRoutingPlug _toExternal(const ZelnarRoutingPlug& plug) const;

 private:
  bool isActive(AudioObjectID objectID) const;

  UInt32 softwareInputGridSize_ = 0;
  UInt32 softwareOutputGridSize_ = 0;
  std::vector<AudioObjectID> activeDevices_;
  std::map<AudioObjectID, UInt32> indexMap_;      // object ID -> routing index
  std::map<UInt32, AudioObjectID> routingIDMap_;  // routing index -> routing ID
  std::map<AudioObjectID, ZelnarAudioDeviceInfo> deviceInfo_;
  std::map<ZelnarRoutingPlug, ZelnarRoutingPlug> inputRouting_;   // destination -> source, internal form
  std::map<ZelnarRoutingPlug, ZelnarRoutingPlug> outputRouting_;  // destination -> source, internal form
  AudioObjectID systemObjectID_ = 0;
};
