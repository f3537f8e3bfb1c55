// The system device's IO: start and stop of the units' hardware, the zero
// time stamps of the master unit, the processing-info lists that say which
// channel blocks move between the host's buffer and each unit's DMA ring,
// the copies of each cycle, and the latency and safety offsets of the
// plug-in bundle's information file.


#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "Quorinth2TimeStampRecord.h"
#include "ZelnarIOBlockCopy.h"
#include "ZelnarPlugInBundleResource.h"
#include "ZelnarSharedConstants.h"
#include "ZelnarTBTAudioDevice.h"
#include "cf/CFBundle.h"
#include "cf/CFPropertyList.h"

namespace {

constexpr UInt32 kDefaultRingSize = 8192;
constexpr OSStatus kIOReturnNoMemoryStatus = static_cast<OSStatus>(0xE00002BD);
constexpr int kTimeStampReadAttempts = 1000;

// A consistent (sample time, host time) pair of a record the kernel driver
// writes while we read.
void ReadTimeStamp(const volatile UInt64* record, UInt64* outSampleTime, UInt64* outHostTime) {
  Quorinth2ReadTimeStamp(record, outSampleTime, outHostTime, kTimeStampReadAttempts);
}

// The ring position of a cycle: the sample time modulo the ring size, also
// for a time before zero.
UInt64 RingPosition(Float64 sampleTime, UInt32 ringSize) {
  if (!std::isfinite(sampleTime)) return 0;
  const auto t = static_cast<SInt64>(std::floor(std::clamp(sampleTime, -9.0e18, 9.0e18)));
  const SInt64 r = static_cast<SInt64>(ringSize);
  return static_cast<UInt64>(((t % r) + r) % r);
}

}  // namespace

// ---------------------------------------------------------------------------
// The IO thread's view of the units

void Quorinth2AudioSystem::_publishIOUnits() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  const size_t n = std::min(unitList_.size(), Quorinth2IOUnitView::kMaxUnits);
  ioUnits_.count.store(0, std::memory_order_release);
  for (size_t i = 0; i < Quorinth2IOUnitView::kMaxUnits; ++i) {
    ioUnits_.units[i].store(i < n ? dynamic_cast<ZelnarTBTAudioDevice*>(unitList_[i]) : nullptr,
                            std::memory_order_release);
  }
  ioUnits_.count.store(static_cast<UInt32>(n), std::memory_order_release);
}

void Quorinth2AudioSystem::_forgetIOUnit(ZelnarAudioDevice* unit) {
  for (auto& slot : ioUnits_.units) {
    if (slot.load(std::memory_order_acquire) == unit) slot.store(nullptr, std::memory_order_release);
  }
}

UInt32 Quorinth2AudioSystem::getRingBufferSize() {
  UnitRef master = getMasterDevice();
  return master != nullptr ? master->getRingBufferSize() : kDefaultRingSize;
}

UInt32 Quorinth2AudioSystem::ioClientCount() {
  std::lock_guard<std::mutex> io(ioLock_);
  return ioClientCount_;
}

UInt32 Quorinth2AudioSystem::ioSeed() { return ioSeed_; }

// ---------------------------------------------------------------------------
// Start and stop

OSStatus Quorinth2AudioSystem::startIO(UInt32) {
  std::lock_guard<std::mutex> io(ioLock_);
  if (ioClientCount_ != 0) {
    ++ioClientCount_;
    return 0;
  }
  const OSStatus status = _startUnitsLocked();
  if (status == 0) ++ioClientCount_;
  return status;
}

// With the IO lock held: every unit's hardware starts on a new time line,
// the copies follow the current lists.
OSStatus Quorinth2AudioSystem::_startUnitsLocked() {
  ioSeed_ = (ioSeed_ + 1) % 100;
  std::vector<ZelnarTBTAudioDevice*> list;
  bool anyUnit = false;
  bool ringsMissing = false;
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    for (ZelnarAudioDevice* u : unitList_) {
      if (u == nullptr) continue;
      anyUnit = true;
      auto* unit = dynamic_cast<ZelnarTBTAudioDevice*>(u);
      if (unit == nullptr) continue;
      list.push_back(unit);
      if (!unit->isHidden(false) && !unit->isDisconnected() &&
          (unit->getInputAudioBuffer() == nullptr || unit->getOutputAudioBuffer() == nullptr))
        ringsMissing = true;
    }
  }
  if (!anyUnit || ringsMissing) return kAudioHardwareUnspecifiedError;
  _publishIOUnits();
  _preprocessAudioStreamingInfo(true, false);
  _preprocessAudioStreamingInfo(false, false);
  clearMultiUnitSyncParameters(true);
  const SInt32 depth = getLatencyConstant(false, false, nominalRate_);
  for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)->enableTimeStamp(true);
  for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)->startHardware(static_cast<UInt32>(depth));
  processingInfo_.setAudioIsStreaming(true);
  relay(audioObjectID_, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0});
  return 0;
}

// A unit that comes online while IO runs (one put back into a chain whose
// other units kept the device shown): the removal of the unit stopped the
// copies, and the unit's hardware was never started. Every unit starts
// again as at the start of IO, the returned one among them, on a new time
// line that the host follows.
void Quorinth2AudioSystem::_restartUnitsIfRunning() {
  std::lock_guard<std::mutex> io(ioLock_);
  if (ioClientCount_ == 0) return;
  processingInfo_.setAudioIsStreaming(false);
  const UnitList list = units();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (auto* unit = dynamic_cast<ZelnarTBTAudioDevice*>(*it)) unit->stopHardware();
  }
  // Refused (a unit's rings not there yet): the copies stay off, as after
  // the removal, until the next unit comes online or IO starts again.
  _startUnitsLocked();
}

OSStatus Quorinth2AudioSystem::stopIO(UInt32) {
  std::lock_guard<std::mutex> io(ioLock_);
  if (ioClientCount_ == 0) return 0;
  if (--ioClientCount_ != 0) return 0;
  const UnitList list = units();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (auto* unit = dynamic_cast<ZelnarTBTAudioDevice*>(*it)) unit->stopHardware();
  }
  processingInfo_.setAudioIsStreaming(false);
  relay(audioObjectID_, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0});
  return 0;
}

// ---------------------------------------------------------------------------
// Time stamps and IO operations

OSStatus Quorinth2AudioSystem::getZeroTimeStamp(UInt32, Float64* outSampleTime, UInt64* outHostTime,
                                                UInt64* outSeed) {
  if (ioUnits_.count.load(std::memory_order_acquire) == 0) return kAudioHardwareUnspecifiedError;
  if (outSeed != nullptr) *outSeed = ioSeed_;
  ZelnarTBTAudioDevice* master = ioUnits_.units[0].load(std::memory_order_acquire);
  UInt64 record[2] = {0, 0};
  if (master == nullptr) return kIOReturnNoMemoryStatus;
  if (!master->isDisconnected()) {
    const volatile UInt64* stamp = master->getTimeStamp();
    if (stamp == nullptr) return kIOReturnNoMemoryStatus;
    ReadTimeStamp(stamp, &record[0], &record[1]);
  }
  processingInfo_.updateTimeStamp(record);
  if (outSampleTime != nullptr) *outSampleTime = static_cast<Float64>(record[0]);
  if (outHostTime != nullptr) *outHostTime = record[1];
  return 0;
}

OSStatus Quorinth2AudioSystem::willDoIOOperation(UInt32, UInt32 operationID, Boolean* outWillDo,
                                                 Boolean* outWillDoInPlace) {
  const bool ours =
      operationID == kAudioServerPlugInIOOperationReadInput || operationID == kAudioServerPlugInIOOperationWriteMix;
  if (outWillDo != nullptr) *outWillDo = ours;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = ours;
  return 0;
}

OSStatus Quorinth2AudioSystem::beginIOOperation(UInt32, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) {
  return 0;
}

OSStatus Quorinth2AudioSystem::endIOOperations(UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) { return 0; }

OSStatus Quorinth2AudioSystem::doIOOperation(AudioObjectID, UInt32, UInt32 operationID, UInt32 frameSize,
                                             const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer, void*) {
  if (cycleInfo == nullptr || mainBuffer == nullptr) return 0;
  if (operationID == kAudioServerPlugInIOOperationReadInput) {
    _readRecordingData(frameSize, cycleInfo->mInputTime.mSampleTime, mainBuffer);
  } else if (operationID == kAudioServerPlugInIOOperationWriteMix) {
    _writePlaybackData(frameSize, cycleInfo->mOutputTime.mSampleTime, mainBuffer);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The copies. The IO thread never waits for the IO lock: a cycle that
// finds it taken copies nothing.

namespace {

// One direction of a cycle: the copies once the units are in step, else
// the side's turn at the sync measurement (the side that comes first after
// a reset keeps it) while every unit's clock is locked.
template <typename Copy>
void RunCycle(Quorinth2IOUnitView& view, Quorinth2MultiUnitSync& sync, bool readSide, Copy copy,
              Quorinth2AudioSystem* system, UInt32 frames) {
  if (sync.complete.load(std::memory_order_acquire)) {
    copy();
    return;
  }
  std::atomic<bool>& mine = readSide ? sync.readSideRole : sync.writeSideRole;
  std::atomic<bool>& other = readSide ? sync.writeSideRole : sync.readSideRole;
  if (other.load(std::memory_order_acquire)) return;
  mine.store(true, std::memory_order_release);
  const UInt32 n = view.count.load(std::memory_order_acquire);
  for (UInt32 i = 0; i < n; ++i) {
    ZelnarTBTAudioDevice* unit = view.units[i].load(std::memory_order_acquire);
    if (unit != nullptr && !unit->clockIsLocked()) return;
  }
  system->performSyncAdjustments(frames);
}

}  // namespace

void Quorinth2AudioSystem::_readRecordingData(UInt32 frames, Float64 sampleTime, void* hostBuffer) {
  _copyCycle(true, frames, sampleTime, hostBuffer);
}

void Quorinth2AudioSystem::_writePlaybackData(UInt32 frames, Float64 sampleTime, const void* hostBuffer) {
  _copyCycle(false, frames, sampleTime, const_cast<void*>(hostBuffer));
}

void Quorinth2AudioSystem::_copyCycle(bool recording, UInt32 frames, Float64 sampleTime, void* hostBuffer) {
  if (!processingInfo_.isAudioStreaming()) return;
  std::unique_lock<std::mutex> io(ioLock_, std::try_to_lock);
  // A removal may have stopped the streaming between the look above and
  // the lock: its units' rings are no longer the cycle's.
  if (!io.owns_lock() || !processingInfo_.isAudioStreaming()) return;
  RunCycle(
      ioUnits_, sync_, recording,
      [&] {
        const AudioStreamProcessingInfo* list = nullptr;
        UInt32 count = 0;
        processingInfo_.getCurrentAudioProcessingInfo(recording, &list, &count);
        ZelnarTBTAudioDevice* master = ioUnits_.units[0].load(std::memory_order_acquire);
        const UInt32 ring = master != nullptr ? master->getRingBufferSize() : kDefaultRingSize;
        if (list == nullptr || count == 0 || ring == 0 || isAsleep()) return;
        const UInt32 channels = recording ? softwareInputCount_.load() : softwareOutputCount_.load();
        zelnar_io::CopyCycle(list, count, recording, RingPosition(sampleTime, ring), frames, ring, hostBuffer,
                             std::size_t{channels} * 4, *cyclePlans_[recording ? 1 : 0]);
      },
      this, frames);
}

// ---------------------------------------------------------------------------
// Processing-info lists

void Quorinth2AudioSystem::_preprocessAudioStreamingInfo(bool input, bool flag) {
  ZelnarIORoutingManager::PerUnitRoutingMap perUnit;
  std::vector<AudioStreamProcessingInfo> entries;
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    routingManager_.getAudioStreamProcessingInfoList(input, &perUnit, &entries);
    for (const auto& [unitID, pairs] : perUnit) {
      const auto it = unitMap_.find(unitID);
      if (it == unitMap_.end()) continue;
      auto* unit = dynamic_cast<Kesto2TAudioDevice*>(it->second);
      if (unit == nullptr) continue;
      for (const auto& [destination, source] : pairs) {
        if (input) {
          unit->setInputRouting(unit->getModelSpecificInputRouteSourcePairForIndex(source),
                                ZelnarTBTAudioDevice::getInputRoutingDestinationForIndex(destination), 0, false, flag);
        } else {
          unit->setOutputRouting(Kesto2TAudioDevice::getOutputRoutingSourceForIndex(source),
                                 ZelnarTBTAudioDevice::getOutputRoutingDestinationForIndex(destination), 0, false,
                                 flag);
        }
      }
    }
    const UInt32 hostBytes = (input ? softwareInputCount_.load() : softwareOutputCount_.load()) * 4;
    for (AudioStreamProcessingInfo& e : entries) {
      e.mSourceChannelOffset *= 4;
      e.mDestinationChannelOffset *= 4;
      e.mNumberChannels *= 4;
      e.mRingBuffer = nullptr;
      e.mBytesPerUnitFrame = 0;
      const auto it = unitMap_.find(e.mAudioObjectID);
      auto* unit = it != unitMap_.end() ? dynamic_cast<ZelnarTBTAudioDevice*>(it->second) : nullptr;
      if (unit == nullptr) continue;
      const UInt32 unitBytes = (input ? unit->getNumberOfInputChannels(0) : unit->getNumberOfOutputChannels(0)) * 4;
      const UInt32 ringOffset = input ? e.mSourceChannelOffset : e.mDestinationChannelOffset;
      const UInt32 hostOffset = input ? e.mDestinationChannelOffset : e.mSourceChannelOffset;
      // A block that would reach beyond a unit frame or a host frame is
      // left out of the copies.
      if (static_cast<UInt64>(ringOffset) + e.mNumberChannels > unitBytes ||
          static_cast<UInt64>(hostOffset) + e.mNumberChannels > hostBytes)
        continue;
      e.mRingBuffer = input ? unit->getInputAudioBuffer() : unit->getOutputAudioBuffer();
      e.mBytesPerUnitFrame = unitBytes;
    }
  }
  processingInfo_.updateAudioProcessingInfoList(input, entries);
  _publishIOUnits();
}

void Quorinth2AudioSystem::_clearDMABuffer() {
  for (ZelnarAudioDevice* u : units()) {
    if (auto* unit = dynamic_cast<ZelnarTBTAudioDevice*>(u)) unit->clearDMABuffer();
  }
}

// ---------------------------------------------------------------------------
// Latency and safety

CFDictionaryRef Quorinth2AudioSystem::copyPlugInInfoDictionary() {
  const std::string path = ZelnarPlugInInfoPlistPath();
  if (path.empty()) return nullptr;
  // A loaded bundle's information file does not change: it is read once
  // per bundle, not on every start of IO or latency question.
  static std::mutex* cacheLock = new std::mutex;
  static auto* cache = new std::map<std::string, CFDictionaryRef>;
  {
    std::lock_guard<std::mutex> lock(*cacheLock);
    if (auto it = cache->find(path); it != cache->end()) return static_cast<CFDictionaryRef>(CFRetain(it->second));
  }
  CFPropertyListRef plist = cf::CreatePropertyListFromFile(path);
  if (plist == nullptr) return nullptr;
  if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
    CFRelease(plist);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(*cacheLock);
  auto [it, added] = cache->emplace(path, static_cast<CFDictionaryRef>(plist));
  if (!added) CFRelease(plist);  // another thread read it meanwhile
  return static_cast<CFDictionaryRef>(CFRetain(it->second));
}

CFArrayRef Quorinth2AudioSystem::createLatencyConstantsCFArray(bool safety, bool input) {
  CFDictionaryRef info = copyPlugInInfoDictionary();
  if (info == nullptr) return nullptr;
  CFTypeRef array = nullptr;
  if (!safety) {
    array = CFDictionaryGetValue(info, CFSTR("Kesto2TSampleDepth"));
  } else {
    CFTypeRef table =
        CFDictionaryGetValue(info, multiUnit_ ? CFSTR("Kesto2TMultiSafety") : CFSTR("Kesto2TSingleSafety"));
    if (table != nullptr && CFGetTypeID(table) == CFDictionaryGetTypeID())
      array = CFDictionaryGetValue(static_cast<CFDictionaryRef>(table), input ? CFSTR("Input") : CFSTR("Output"));
  }
  CFArrayRef result = nullptr;
  if (array != nullptr && CFGetTypeID(array) == CFArrayGetTypeID())
    result = CFArrayCreateCopy(kCFAllocatorDefault, static_cast<CFArrayRef>(array));
  CFRelease(info);
  return result;
}

SInt32 Quorinth2AudioSystem::getLatencyConstant(bool safety, bool input, Float64 rate) {
  CFDictionaryRef info = copyPlugInInfoDictionary();
  if (info == nullptr) return 0;
  const SInt32 value = latencyConstantIn(info, multiUnit_, safety, input, rate);
  CFRelease(info);
  return value;
}

SInt32 Quorinth2AudioSystem::latencyConstantIn(CFDictionaryRef info, bool multiUnit, bool safety, bool input,
                                               Float64 rate) {
  if (info == nullptr) return 0;
  const UInt32 index =
      rate > 0 && rate < 1e12 ? _SampleRateIndexForIntSampleRate(static_cast<UInt64>(rate)) : 7u;
  CFTypeRef array = nullptr;
  if (!safety) {
    array = CFDictionaryGetValue(info, CFSTR("Kesto2TSampleDepth"));
  } else {
    CFTypeRef table = CFDictionaryGetValue(info, multiUnit ? CFSTR("Kesto2TMultiSafety") : CFSTR("Kesto2TSingleSafety"));
    if (table != nullptr && CFGetTypeID(table) == CFDictionaryGetTypeID())
      array = CFDictionaryGetValue(static_cast<CFDictionaryRef>(table), input ? CFSTR("Input") : CFSTR("Output"));
  }
  if (array == nullptr || CFGetTypeID(array) != CFArrayGetTypeID()) return 0;
  SInt32 value = 0;
  if (index < static_cast<UInt32>(CFArrayGetCount(static_cast<CFArrayRef>(array)))) {
    CFTypeRef element = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(array), index);
    if (element != nullptr && CFGetTypeID(element) == CFNumberGetTypeID())
      CFNumberGetValue(static_cast<CFNumberRef>(element), kCFNumberSInt32Type, &value);
  }
  return value;
}

UInt32 Quorinth2AudioSystem::_getLatencyOffset(bool input, Float64 rate) {
  const UnitRef masterRef = getMasterDevice();
  auto* master = masterRef.as<ZelnarTBTAudioDevice>();
  if (master == nullptr) return 0;
  return static_cast<UInt32>(getLatencyConstant(false, false, rate)) + master->_getUnitSpecificLatencyOffset(input, rate);
}

UInt32 Quorinth2AudioSystem::_getSafetyOffset(bool input, Float64 rate) {
  return static_cast<UInt32>(getLatencyConstant(true, input, rate));
}
