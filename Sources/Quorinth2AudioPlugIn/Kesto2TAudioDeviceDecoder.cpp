// The unit's reports that neither a channel, the mixers nor the unit
// settings take: the unit leaving, its sample rate, the routing reset, the
// functional test's events and the converter delays. Everything is applied
// in the Hardware context, so nothing goes back to the unit.

#include <algorithm>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "cf/FourCharCode.h"

namespace {
using Prop = _MarivaneIO2DeviceProperty;
constexpr UInt8 kMessageUnitGone = 5;
}  // namespace

bool Kesto2TAudioDevice::decodeUnitGone(const _Quorinth2DriverCommandPacket* packet) {
  if (packet == nullptr || packet->messageType != kMessageUnitGone || currentAIM_ == 1) return false;
  _startMeterUpdate(false);
  tearDownIOModule(0);
  tearDownIOModule(1);
  sampleRateIndex_ = kSampleRateNone;
  restartMetersOnModule_ = true;
  powerSwitchOn_ = false;
  return true;
}

void Kesto2TAudioDevice::decodeUnitReport(const _Quorinth2DriverCommandPacket* packet) {
  const UInt32 length = std::min<UInt32>(packet->dataLength, sizeof packet->data);
  const UInt8 d0 = length > 0 ? packet->data[0] : 0;
  const UInt8 d1 = length > 1 ? packet->data[1] : 0;
  const UInt8 d2 = length > 2 ? packet->data[2] : 0;
  switch (static_cast<Prop>(packet->deviceProperty)) {
    case Prop::SampleRate: {
      if (length < 1) break;
      {
        std::lock_guard<std::recursive_mutex> lock(deviceLock_);
        if (sampleRateIndex_ == kSampleRateNone || sampleRateIndex_ == d0) {
          sampleRateIndex_ = d0;
        } else {
          // The plug-in's rate wins.
          command_.setSampleRate(sampleRateIndex_);
        }
      }
      _notifyPropertyChange(audioObjectID_, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0});
      break;
    }
    case Prop::FunctionalTestEvent:
      if (length < 3) break;
      switch (d1) {
        case 0:
          functionalTest_.counters[0] = static_cast<UInt8>(functionalTest_.counters[0] + d2);
          break;
        case 1:
          functionalTest_.counters[1] = static_cast<UInt8>(functionalTest_.counters[1] + d2);
          break;
        case 2:
          ++functionalTest_.counters[d2 == 0 ? 3 : 2];
          break;
        case 3:
          if (d0 < 13) functionalTest_.flags[d0] = d2 != 0;
          break;
        case 4:
          functionalTest_.temperature = d2;
          functionalTest_.temperatureValid = true;
          break;
        default:
          break;
      }
      break;
    case Prop::IOModuleType:
      // After slot 1's versions: its converter delays at every rate.
      if (packet->index1 == 1) {
        for (UInt8 rate = 0; rate < 6; ++rate) {
          command_.getPersistentProperty(Prop::UnitConverterDelay, 0, rate);
          command_.getPersistentProperty(Prop::UnitConverterDelay, 1, rate);
        }
      }
      break;
    case Prop::UnitConverterDelay:
      if (length >= 1 && packet->index2 < 6) converterDelays_[packet->index1 != 0 ? 1 : 0][packet->index2] = d0;
      break;
    default:
      break;
  }
}
