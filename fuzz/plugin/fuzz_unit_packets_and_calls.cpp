// Runs one live unit's packets and a client's property calls at the same
// time, as the main loop and a client's reader thread do in the server.
//
// Input: a list of steps, each one byte (its low two bits pick the kind)
// and up to three bytes of arguments:
//   0 a module-type report: slot = bit 2 of the step, type = next byte
//     (mod 13; 12 stands for "unknown", 255);
//   1 the configuration built again (the mixers replaced);
//   2 the offline unit's removal (both slots torn down);
//   3 a channel or mixer packet: device property, index 1 and one data
//     byte from the next three bytes.
// The fuzzer's thread applies the steps in order while a client thread
// reads what the same bytes pick (a channel's name or a channel property
// of either scope, a mixer level, the channel counts, the names the audio
// system asks for) until the steps are done and it has read them all once.
//
// The unit (with an audio system, so that the unit's state lock comes after
// the system's HAL lock) is built once and lives across inputs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CountingUnit.h"
#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "Kesto2TAudioDevice.h"
#include "PlugInStandIns.h"
#include "PluggedUnit.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarPropertySelectors.h"
#include "dispatch/Clock.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr AudioObjectID kUnitID = 0x01000000;

class Owner : public standins::QuietOwner {
 public:
  Owner() { system_ = std::make_unique<Quorinth2AudioSystem>(this); }
  ~Owner() override { system_.reset(); }
  Quorinth2AudioSystem* getAudioSystem() override { return system_.get(); }

 private:
  std::unique_ptr<Quorinth2AudioSystem> system_;
};

struct Rig {
  Rig() : plugged(Config()) {
    unit = std::make_unique<standins::CountingUnit>(&owner, plugged.service(), UnitRoleDescription{0, 0, 1, 0, 1},
                                                    kUnitID);
    standins::OpenWithModules(*unit, 1, 5);
    unit->constructConfiguration();
    plugged.simulated().clearRecords();
  }
  static sim::UnitConfig Config() {
    sim::UnitConfig config;
    config.unitUID = 0xF0221;
    return config;
  }
  Owner owner;
  plugged::PluggedUnit plugged;
  std::unique_ptr<standins::CountingUnit> unit;
};

Rig& TheRig() {
  static Rig* rig = [] {
    dispatch::UseManualClock();
    dispatch::SetSleepsMoveTheClock(true);
    return new Rig();  // lives for the whole run
  }();
  return *rig;
}

void Report(Kesto2TAudioDevice& unit, _MarivaneIO2DeviceProperty property, std::uint8_t index1, std::uint8_t d0) {
  _Quorinth2DriverCommandPacket packet;
  std::memset(&packet, 0, sizeof packet);
  packet.deviceProperty = static_cast<UInt8>(property);
  packet.index1 = index1;
  packet.dataLength = 1;
  packet.data[0] = d0;
  unit.packetFromHardwareArrived(&packet);
}

void Step(Kesto2TAudioDevice& unit, fuzz::Reader& in) {
  const std::uint8_t step = in.u8();
  switch (step & 3) {
    case 0: {
      const std::uint8_t type = in.u8() % 13;
      Report(unit, _MarivaneIO2DeviceProperty::IOModuleType, (step >> 2) & 1, type == 12 ? 255 : type);
      break;
    }
    case 1:
      unit.constructConfiguration();
      break;
    case 2:
      unit.prepareForDeletingOfflineDevice();
      break;
    default: {
      const std::uint8_t property = in.u8();
      const std::uint8_t index1 = in.u8();
      Report(unit, static_cast<_MarivaneIO2DeviceProperty>(property), index1, in.u8());
      break;
    }
  }
}

// One client call picked by two bytes.
void Call(Kesto2TAudioDevice& unit, std::uint8_t what, std::uint8_t element) {
  static const FourCharCode kSelectors[] = {kZelnarCustomProperty_ElementName, FourCC("AEC3"), FourCC("AEtr"),
                                            FourCC("AEph"), FourCC("Amid"), FourCC("AEMl"), FourCC("AEMs")};
  const FourCharCode selector = kSelectors[(what >> 2) % std::size(kSelectors)];
  switch (what & 3) {
    case 0:
    case 1: {
      const bool mixer = selector == FourCC("AEMl") || selector == FourCC("AEMs");
      const AudioObjectPropertyScope scope = mixer              ? kAudioObjectPropertyScopeGlobal
                                             : (what & 1) != 0 ? kAudioObjectPropertyScopeOutput
                                                               : kAudioObjectPropertyScopeInput;
      const UInt32 e = mixer ? (UInt32{element % 5u} << 16) | (element / 5u % 40u + 1) : element % 40u + 1;
      const AudioObjectPropertyAddress address{selector, scope, e};
      CFPropertyListRef out = nullptr;
      UInt32 size = 0;
      unit._customPropertyGetPropertyData(kUnitID, 0, &address, 0, nullptr, 8, &size, &out);
      if (out != nullptr) CFRelease(out);
      break;
    }
    case 2:
      if (CFStringRef name = unit.createChannelName(true, element % 40u)) CFRelease(name);
      break;
    default:
      (void)unit.getNumberOfInputChannels(1);
      (void)unit.getSoftwareReturnIDForMixer(element % 5u);
      (void)unit.inputChannels();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Rig& rig = TheRig();
  Kesto2TAudioDevice& unit = *rig.unit;
  std::atomic<bool> stepsDone{false};
  std::thread client([&] {
    bool once = false;
    while (!once || !stepsDone) {
      for (std::size_t at = 0; at + 1 < size; at += 2) Call(unit, data[at], data[at + 1]);
      once = true;
    }
  });
  fuzz::Reader in(data, size);
  while (in.more()) Step(unit, in);
  stepsDone = true;
  client.join();
  rig.plugged.simulated().clearRecords();
  return 0;
}
