// The system's nominal sample rate and its changes through the host's
// configuration change, the clock-source and meter-hold questions handed to
// the master, sleep and wake, and the alignment of the units' DMA rings in
// a multi-unit system.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "Quorinth2TimeStampRecord.h"
#include "ZelnarTBTAudioDevice.h"
#include "ZelnarPropertySelectors.h"

namespace {

// The converter delays a unit reported, and the largest delay of the
// system sent to it (by the unit, or through its command set).
template <typename Unit>
UInt32 ConverterDelay(Unit* unit, bool input, UInt32 rateIndex) {
  // The choice is made at compile time: for a unit class that lacks the tested method the
  // discarded branch is not instantiated, so one template serves classes with different method
  // names.
  if constexpr (requires { unit->getUnitConverterDelay(input, rateIndex); }) {
    return static_cast<UInt32>(unit->getUnitConverterDelay(input, rateIndex));
  } else if constexpr (requires { unit->converterDelay(input, rateIndex); }) {
    return static_cast<UInt32>(unit->converterDelay(input, rateIndex));
  } else {
    (void)unit, (void)input, (void)rateIndex;
    // A class with neither method counts as zero delay, so it can never raise the maximum that
    // refreshIntraUnitDelays looks for.
    return 0;
  }
}

template <typename Unit>
void SetMaxDelay(Unit* unit, bool input, UInt32 rateIndex, UInt32 delay) {
  if constexpr (requires { unit->setMaxDelayInSystem(input, rateIndex, delay); }) {
    unit->setMaxDelayInSystem(input, rateIndex, delay);
  } else {
    // The command takes one byte, so the delay is capped first: 300 goes out as 255, where a bare
    // cast would wrap it to 44.
    unit->command().setMaxDelayInSystem(input, rateIndex, static_cast<UInt8>(std::min<UInt32>(delay, 255)));
  }
}

// The action numbers travel with a change request and come back to the perform or abort call. Only
// the rate change carries a heap block.
constexpr UInt64 kRateChangeAction = 1;
constexpr UInt64 kDeviceListAction = 2;
// One period between two measurements is divided into this many steps, the unit in which
// performSyncAdjustments expresses and corrects an offset.
constexpr Float64 kSyncResolution = 8192.0;
// The pause count of a command is a UInt8, so a larger correction has to be split.
constexpr UInt32 kMaxPausesPerCommand = 255;

}  // namespace

// Besides mapping rates, this is the test for a supported rate: _performSampleRateChange refuses
// whatever comes back as kSampleRateNone.
UInt32 Quorinth2AudioSystem::_SampleRateIndexForIntSampleRate(UInt64 rate) {
  switch (rate) {
    case 44100: return kSampleRate44100;
    case 48000: return kSampleRate48000;
    case 88200: return kSampleRate88200;
    case 96000: return kSampleRate96000;
    case 176400: return kSampleRate176400;
    case 192000: return kSampleRate192000;
    default: return kSampleRateNone;
  }
}

// ---------------------------------------------------------------------------
// Rate changes

OSStatus Quorinth2AudioSystem::_requestSampleRateChange(UInt64 rate) {
  // The shortcut holds only once a rate has been set. Until then a request for the value
  // nominalRate_ already has still goes through the host.
  if (rateSet_ && rate == static_cast<UInt64>(nominalRate_)) return 0;
  auto* block = static_cast<UInt64*>(std::malloc(sizeof(UInt64)));
  if (block == nullptr) return kAudioHardwareUnspecifiedError;
  *block = rate;
  if (delegate_ != nullptr) {
    // Ownership of the block goes along with the request. It is freed in
    // performDeviceConfigurationChange or abortDeviceConfigurationChange, so it must not be
    // touched here afterwards.
    delegate_->RequestDeviceConfigurationChange(audioObjectID_, kRateChangeAction, block);
  } else {
    // Without a delegate nobody will hand the block back, so it is released at once and the rate
    // stays as it was.
    std::free(block);
  }
  return 0;
}

OSStatus Quorinth2AudioSystem::performDeviceConfigurationChange(UInt64 action, void* changeInfo) {
  if (action == kRateChangeAction) {
    if (changeInfo == nullptr) return kAudioHardwareIllegalOperationError;
    // The rate is copied out before the block is freed, and the block is freed before the change
    // is tried, so a refused rate leaks nothing.
    const UInt64 rate = *static_cast<const UInt64*>(changeInfo);
    std::free(changeInfo);
    return _performSampleRateChange(rate);
  }
  // This action needs no data, so changeInfo is left unread. An unknown action is accepted and
  // does nothing.
  if (action == kDeviceListAction) _performDeviceListUpdate();
  return 0;
}

OSStatus Quorinth2AudioSystem::abortDeviceConfigurationChange(UInt64 action, void* changeInfo) {
  // The request's block is ours: left here, every aborted change would leak it.
  if (action == kRateChangeAction && changeInfo != nullptr) std::free(changeInfo);
  return 0;
}

// Applies a rate in a fixed order: check it, store it and pass it to the units, then refresh what
// depends on it, and last queue the notices. An unsupported rate is refused before any state
// changes.
OSStatus Quorinth2AudioSystem::_performSampleRateChange(UInt64 rate) {
  const UInt32 index = _SampleRateIndexForIntSampleRate(rate);
  if (index == kSampleRateNone) return kAudioHardwareIllegalOperationError;
  // Set before the equality test, so that confirming the current rate also counts as setting it
  // and later identical requests end early in _requestSampleRateChange.
  rateSet_ = true;
  if (static_cast<Float64>(rate) == nominalRate_) return 0;
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(rateLock_);
    // Changes that come in quick succession share one queued block of notices: only the call that
    // finds the flag clear queues it.
    if (!rateNoticePending_) {
      rateNoticePending_ = true;
      post = true;
    }
  }
  {
    // The stored rate and the units' rates change under one hold of the lock, so another holder of
    // halLock_ does not find some units switched and others not.
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    nominalRate_ = static_cast<Float64>(rate);
    for (ZelnarAudioDevice* u : unitList_) {
      if (auto* unit = dynamic_cast<ZelnarTBTAudioDevice*>(u)) unit->setSampleRate(index, false);
    }
  }
  // Both calls must follow the new nominalRate_: the delays are looked up by its index, and the
  // sync has to start over because its filter and countdown come from the old rate.
  refreshIntraUnitDelays();
  clearMultiUnitSyncParameters(false);
  if (post) {
    dispatch_async(deviceQueue_, [this] {
      {
        // The next rate change posts its notices again.
        std::lock_guard<std::mutex> lock(rateLock_);
        // Cleared before the notices go out, not after: a change arriving while they are being
        // sent then queues a block of its own instead of being lost.
        rateNoticePending_ = false;
      }
      AudioObjectID control = 0;
      if (_getAudioControllerObjectID(ClockSource, 0, &control)) {
        const AudioObjectPropertyAddress items[2] = {
            {kAudioSelectorControlPropertyCurrentItem, kAudioObjectPropertyScopeGlobal, 0},
            {kAudioSelectorControlPropertyAvailableItems, kAudioObjectPropertyScopeGlobal, 0},
        };
        if (delegate_ != nullptr) delegate_->NotifyPropertyChanges(control, items, 2);
      }
      relay(audioObjectID_, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0});
      const std::vector<AudioObjectID> ids = getRelatedAudioObjectIDList();
      // Entries 1 and 2 are used below, so a shorter list must skip the stream notices.
      if (ids.size() >= 3 && delegate_ != nullptr) {
        const AudioObjectPropertyAddress input[2] = {
            {kAudioStreamPropertyAvailableVirtualFormats, kAudioObjectPropertyScopeGlobal, 0},
            {kAudioStreamPropertyAvailablePhysicalFormats, kAudioObjectPropertyScopeGlobal, 0},
        };
        const AudioObjectPropertyAddress output[2] = {
            {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0},
            {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, 0},
        };
        delegate_->NotifyPropertyChanges(ids[1], input, 2);
        delegate_->NotifyPropertyChanges(ids[2], output, 2);
      }
    });
  }
  return 0;
}

void Quorinth2AudioSystem::_performDeviceListUpdate() {
  // The routing grids take their new sizes before the notices go out, so a listener that reacts by
  // reading them finds sizes that match the new channel counts.
  routingManager_.updateSizeOfSoftwareInputRoutingGrid(getNumberOfInputChannels(1));
  routingManager_.updateSizeOfSoftwareOutputRoutingGrid(getNumberOfOutputChannels(1));
  relay(audioObjectID_, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0});
  const std::vector<AudioObjectID> ids = getRelatedAudioObjectIDList();
  if (ids.size() >= 3 && delegate_ != nullptr) {
    const AudioObjectPropertyAddress formats[4] = {
        {kAudioStreamPropertyAvailableVirtualFormats, kAudioObjectPropertyScopeGlobal, 0},
        {kAudioStreamPropertyAvailablePhysicalFormats, kAudioObjectPropertyScopeGlobal, 0},
        {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0},
        {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, 0},
    };
    delegate_->NotifyPropertyChanges(ids[1], formats, 4);
    delegate_->NotifyPropertyChanges(ids[2], formats, 4);
  }
  const AudioObjectPropertyAddress power[2] = {
      {kZelnarCustomProperty_OwnedObjects, kAudioObjectPropertyScopeGlobal, 0},
      {kZelnarCustomProperty_DeviceList, kAudioObjectPropertyScopeGlobal, 0},
  };
  if (delegate_ != nullptr) delegate_->NotifyPropertyChanges(audioObjectID_, power, 2);
}

// ---------------------------------------------------------------------------
// Clock source, meter holds, volume: the master's

OSStatus Quorinth2AudioSystem::setClockSourceID(UInt32 id) {
  UnitRef master = getMasterDevice();
  if (master == nullptr) return kAudioHardwareBadDeviceError;
  // A master that is away keeps its stored source until it comes back.
  if (master->isDisconnected()) return kAudioHardwareIllegalOperationError;
  return master->setClockSourceID(id, _eChangeContext::AppSet);
}

// The hold modes are the chain's: every unit that is there takes them, a
// unit that is away keeps its own until it comes back.
OSStatus Quorinth2AudioSystem::setMeterPeakHold(UInt32 mode, bool clientSet) { return setMeterHold(true, mode, clientSet); }

OSStatus Quorinth2AudioSystem::setMeterOverHold(UInt32 mode, bool clientSet) { return setMeterHold(false, mode, clientSet); }

// Shared by both hold setters, with peak choosing between them. Entries that are not
// ZelnarTBTAudioDevice are passed over.
OSStatus Quorinth2AudioSystem::setMeterHold(bool peak, UInt32 mode, bool clientSet) {
  for (ZelnarAudioDevice* u : units()) {
    auto* unit = dynamic_cast<ZelnarTBTAudioDevice*>(u);
    if (unit == nullptr || unit->isDisconnected()) continue;
    auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(u);
    // A client's change goes to a Kesto2TAudioDevice through meterHoldTaken. The plain setters
    // serve the other units, and this one too when the change is not a client's.
    if (clientSet && kesto != nullptr) {
      kesto->meterHoldTaken(peak, static_cast<_CommonMeterHold>(mode));
    } else if (peak) {
      unit->setMeterPeakHold(mode, 0, false);
    } else {
      unit->setMeterOverHold(mode, 0, false);
    }
  }
  return 0;
}

OSStatus Quorinth2AudioSystem::getMeterPeakHold(UInt32* outMode) {
  // One unit's value answers for the whole chain. The reference is a named local so that it lasts
  // as long as the plain pointer taken from it.
  const UnitRef keeperRef = chainSettingsUnit();
  auto* keeper = keeperRef.as<ZelnarTBTAudioDevice>();
  if (keeper != nullptr && outMode != nullptr) *outMode = keeper->getMeterPeakHold();
  return 0;
}

OSStatus Quorinth2AudioSystem::getMeterOverHold(UInt32* outMode) {
  const UnitRef keeperRef = chainSettingsUnit();
  auto* keeper = keeperRef.as<ZelnarTBTAudioDevice>();
  if (keeper == nullptr || outMode == nullptr) return kAudioHardwareBadDeviceError;
  *outMode = keeper->getMeterOverHold();
  return 0;
}

Float32 Quorinth2AudioSystem::_minimumOutputVolume() {
  UnitRef master = getMasterDevice();
  return master != nullptr ? master->_minimumOutputVolume() : 0.0f;
}

// ---------------------------------------------------------------------------
// Converter delays and the multi-unit sync

void Quorinth2AudioSystem::refreshIntraUnitDelays() {
  // The delays are only levelled between units, so a system that is not multi-unit has nothing to
  // do here.
  if (!multiUnit_) return;
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  const UInt32 index = _SampleRateIndexForIntSampleRate(static_cast<UInt64>(nominalRate_));
  // Each direction takes two passes, because the largest delay is known only after all units were
  // asked. With delays of 12 and 39, both units are sent 39.
  for (bool input : {false, true}) {
    UInt32 largest = 0;
    for (ZelnarAudioDevice* u : unitList_) {
      if (auto* unit = dynamic_cast<Kesto2TAudioDevice*>(u)) largest = std::max(largest, ConverterDelay(unit, input, index));
    }
    for (ZelnarAudioDevice* u : unitList_) {
      if (auto* unit = dynamic_cast<Kesto2TAudioDevice*>(u)) SetMaxDelay(unit, input, index, largest);
    }
  }
}

// Restarts the alignment from nothing. Pass lockHeld as true when the caller already owns ioLock_:
// it is not recursive, and locking it twice on one thread would deadlock.
void Quorinth2AudioSystem::clearMultiUnitSyncParameters(bool lockHeld) {
  std::unique_lock<std::mutex> io(ioLock_, std::defer_lock);
  if (!lockHeld) io.lock();
  if (!multiUnit_) {
    sync_.complete = true;
    return;
  }
  sync_.x0 = sync_.x1 = sync_.x2 = 0;
  sync_.y0 = sync_.y1 = sync_.y2 = 0;
  // The filter coefficients are given as bit patterns so that they are exact to the last bit.
  // Since a0 is 1, performSyncAdjustments leaves out the division by it.
  sync_.b0 = std::bit_cast<Float64>(UInt64{0x3F2FA2AA05EFD07Full});
  sync_.b1 = std::bit_cast<Float64>(UInt64{0x3F3FA2AA73E34FE7ull});
  sync_.b2 = std::bit_cast<Float64>(UInt64{0x3F2FA2AA05EFD07Full});
  sync_.a0 = 1.0;
  sync_.a1 = std::bit_cast<Float64>(UInt64{0xBFFF4A0C5DDC5429ull});
  sync_.a2 = std::bit_cast<Float64>(UInt64{0x3FEE9C0188963C17ull});
  sync_.reload = getRingBufferSize();
  // The first measurement falls half a ring after the restart and later ones a full ring apart:
  // with a ring of 16384 frames, at frame 8192, then at 24576.
  sync_.countdown = sync_.reload / 2;
  sync_.complete = false;
  sync_.readSideRole = false;
  sync_.writeSideRole = false;
  sync_.measurements = 0;
  const UnitList list = units();
  // The first unit is the reference, so the loop starts at 1, as does the one that switches the
  // stamps off again.
  for (size_t i = 1; i < list.size(); ++i) {
    if (auto* unit = dynamic_cast<ZelnarTBTAudioDevice*>(list[i])) unit->enableTimeStamp(true);
  }
}

bool Quorinth2AudioSystem::_sendMultiUnitSyncPauses(ZelnarTBTAudioDevice* unit, UInt8 pauses) {
  return unit->setMultiUnitSyncPauses(pauses);
}

// Counts frames until a measurement is due, then compares a unit's host time with the master's,
// smooths the offset and finally sends it as pauses. It works on the same sync_ state that
// clearMultiUnitSyncParameters resets under ioLock_.
void Quorinth2AudioSystem::performSyncAdjustments(UInt32 frames) {
  Quorinth2MultiUnitSync& s = sync_;
  if (s.countdown > frames) {
    s.countdown -= frames;
    return;
  }
  // The overshoot is carried over so that the spacing does not drift: 100 left, 512 frames and a
  // reload of 16384 give 15972.
  s.countdown = s.countdown - frames + s.reload;
  ++s.measurements;

  const UInt32 n = ioUnits_.count.load(std::memory_order_acquire);
  if (n == 0) return;
  ZelnarTBTAudioDevice* master = ioUnits_.units[0].load(std::memory_order_acquire);
  UInt64 masterSample = 0;
  UInt64 masterHost = 0;
  if (master != nullptr && !master->isDisconnected() && master->getTimeStamp() != nullptr) {
    Quorinth2ReadTimeStamp(master->getTimeStamp(), &masterSample, &masterHost, 1000);
  }
  const UInt64 previousHost = s.previousHostTime;
  // Stored before the checks below, so the next period is counted from this measurement even when
  // this one is dropped.
  s.previousSampleTime = masterSample;
  s.previousHostTime = masterHost;
  if (n < 2) return;
  // The signed cast turns a time that went backwards into a negative period. A master that could
  // not be read leaves 0 here, which gives no positive period against an earlier stamp.
  const Float64 period = static_cast<Float64>(static_cast<SInt64>(masterHost - previousHost));
  // A measurement without a usable revolution tells nothing.
  if (!(period > 0) || !std::isfinite(period)) return;

  const Float64 rate = nominalRate_;
  // The limits lie midway between the rate families: 68100 between 48000 and 88200, 136200 between
  // 96000 and 176400. More measurements are thus collected at 88200 and above, and most from
  // 176400 up.
  const UInt32 needed = rate < 68100 ? 10 : rate < 136200 ? 20 : 40;
  for (UInt32 i = 1; i < n; ++i) {
    // When no connected unit remains from this index on, there is nothing left to align, and the
    // sync is marked complete.
    bool liveLeft = false;
    for (UInt32 j = i; j < n; ++j) {
      ZelnarTBTAudioDevice* other = ioUnits_.units[j].load(std::memory_order_acquire);
      if (other != nullptr && !other->isDisconnected()) liveLeft = true;
    }
    if (!liveLeft) {
      s.complete = true;
      return;
    }
    ZelnarTBTAudioDevice* unit = ioUnits_.units[i].load(std::memory_order_acquire);
    if (unit == nullptr || unit->isDisconnected()) continue;
    const volatile UInt64* stamp = unit->getTimeStamp();
    if (stamp == nullptr) continue;
    const UInt64 unitHost = Quorinth2TimeStampWord(stamp, 1);
    // The lag becomes a share of the period: 250000 ticks out of 1000000 give 2048 steps. It is
    // negative when the unit's stamp is later than the master's.
    const Float64 x = static_cast<Float64>(static_cast<SInt64>(masterHost - unitHost)) * kSyncResolution / period;
    if (!std::isfinite(x)) continue;
    // The fifth measurement overwrites the whole filter history with the current offset, so the
    // filter continues from a real value instead of climbing from the zeros of the reset.
    if (s.measurements == 5) {
      s.x0 = s.x1 = s.x2 = s.y0 = s.y1 = s.y2 = x;
    } else {
      const Float64 y = s.b0 * x + s.b1 * s.x0 + s.b2 * s.x1 - s.a1 * s.y0 - s.a2 * s.y1;
      s.x2 = s.x1;
      s.x1 = s.x0;
      s.x0 = x;
      s.y2 = s.y1;
      s.y1 = s.y0;
      s.y0 = y;
    }
    if (s.measurements < needed) return;
    // Rounding a value that is not finite to an integer has no defined result, so it must not
    // reach the pause count.
    if (!std::isfinite(s.y2)) continue;
    // The offset within one revolution, however far the filter strayed: a
    // whole revolution more aligns nothing further, and a wild time stamp
    // would keep the IO thread sending pauses without end.
    SInt64 g = std::llround(std::fmod(s.y2, kSyncResolution));
    while (g < 0) g += static_cast<SInt64>(kSyncResolution);
    // Pauses can only be added, so a negative offset has become its complement: -100 turns into
    // 8092, sent as 31 commands of 255 and one of 187.
    while (g > 0) {
      const SInt64 p = std::min<SInt64>(g, kMaxPausesPerCommand);
      _sendMultiUnitSyncPauses(unit, static_cast<UInt8>(p));
      g -= p;
    }
    s.complete = true;
    for (UInt32 j = 1; j < n; ++j) {
      if (ZelnarTBTAudioDevice* other = ioUnits_.units[j].load(std::memory_order_acquire)) other->enableTimeStamp(false);
    }
  }
}

// ---------------------------------------------------------------------------
// Sleep and wake

void Quorinth2AudioSystem::SystemSleep() {
  // Settings are stored before the units go to sleep, and the buffer is cleared once they have
  // been told.
  ZelnarAudioDevice::SystemSleep();
  storeAllSettings();
  for (ZelnarAudioDevice* u : units()) {
    if (u != nullptr) u->SystemSleep();
  }
  _clearDMABuffer();
}

void Quorinth2AudioSystem::SystemWake() {
  // The reverse of the sleep order: the buffer is cleared before any unit wakes, and the base
  // class follows last.
  _clearDMABuffer();
  for (ZelnarAudioDevice* u : units()) {
    if (u != nullptr) u->SystemWake();
  }
  // Each wake gives a new seed, which runs through 0 to 99 and then starts again at 0.
  ioSeed_ = (ioSeed_ + 1) % 100;
  ZelnarAudioDevice::SystemWake();
}
