// Feeds the bytes of each input to one live unit on a simulated unit, as
// its kernel driver would deliver them.
//
// Input: the first byte's low bit picks the road; the rest is
//   even: 120-byte packets, one after the other, handed straight to the
//         unit's decoder (a short tail is padded with zeroes);
//   odd:  notification-port messages, each a 2-byte little-endian length
//         (taken modulo 512) and that many bytes, through the driver
//         link's delivery callback, as the notification port hands them on.
// When the first byte's bit 1 is set, the unit's settings are stored after
// the input, as a dirty snapshot is saved.
//
// The unit is built once (both module slots filled, configuration built)
// and lives across inputs, as a plugged-in unit lives across the driver's
// reports; the packets it sends back are forgotten after each input. The
// clock is the manual one and the input runs on the fuzzer's thread, whose
// sleeps move the clock themselves, so the unit's pauses (a
// reconfiguration's, say) pass at once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CountingUnit.h"
#include "Kesto2TAudioDevice.h"
#include "PlugInStandIns.h"
#include "PluggedUnit.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarTBTCommand.h"
#include "FuzzFlags.h"
#include "dispatch/Clock.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr AudioObjectID kUnitID = 0x01000000;

// The plug-in object as far as the unit asks it: it holds the audio system.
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
    standins::OpenWithModules(*unit, 1, 2);
    unit->constructConfiguration();
    plugged.simulated().clearRecords();
  }

  static sim::UnitConfig Config() {
    sim::UnitConfig config;
    config.unitUID = 0xF0220;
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

bool Feed(Rig& rig, const std::uint8_t* data, std::size_t size) {
  const bool portMessages = (data[0] & 1) != 0;
  const bool store = (data[0] & 2) != 0;
  ++data;
  --size;
  if (!portMessages) {
    for (std::size_t at = 0; at < size; at += sizeof(_Quorinth2DriverCommandPacket)) {
      // Valid only during the call, as the driver link hands it on.
      auto packet = std::make_unique<_Quorinth2DriverCommandPacket>();
      std::memset(packet.get(), 0, sizeof *packet);
      std::memcpy(packet.get(), data + at, std::min(sizeof *packet, size - at));
      rig.unit->packetFromHardwareArrived(packet.get());
    }
  } else {
    std::size_t at = 0;
    while (at + 2 <= size) {
      std::size_t length = (data[at] | std::size_t{data[at + 1]} << 8) % 512;
      at += 2;
      if (length > size - at) length = size - at;
      // Exactly the message's bytes, so a read past its end shows.
      std::vector<std::uint8_t> message(data + at, data + at + length);
      at += length;
      // The port's info is the receiver the unit registered as.
      ZelnarTBTPacketReceiver* receiver = rig.unit.get();
      ZelnarTBTCommand::driverMessageDeliveryCallback(nullptr, message.empty() ? nullptr : message.data(),
                                                      static_cast<CFIndex>(length), receiver);
    }
  }
  // What the reports left must still store.
  if (store) {
    if (CFDictionaryRef stored = rig.unit->storeCreate()) CFRelease(stored);
  }
  return true;
}

}  // namespace

// The unit lives across inputs and what they allocate does not balance per
// input (caches, queued work), so a per-input leak check would scan the
// heap after most inputs: leaks are checked once, at exit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Rig& rig = TheRig();
  Feed(rig, data, size);
  rig.plugged.simulated().clearRecords();
  return 0;
}
