#pragma once
// A unit with its mixers on a simulated unit: the unit base with a real
// command set opened on the simulated unit's service, a delegate that
// records the change notices, and a count of the snapshot-dirty marks.
// The packets the simulated unit receives are what the mixers sent.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Kesto2TCommand.h"
#include "Kesto2TMixerMatrix.h"
#include "ZelnarTBTAudioDevice.h"
#include "simulator/SimulatedUnit.h"
#include "tolvierSharedUtilities.h"
#include "../support/CommandPackets.h"
#include "../support/Envelopes.h"
#include "../support/PlugInStandIns.h"
#include "../support/PluggedUnit.h"
#include "../support/UnitBaseStandIn.h"

namespace mixertest {

using Prop = _MarivaneIO2DeviceProperty;
using Ctx = _eChangeContext;

inline constexpr AudioObjectID kUnitID = 0x01000000;
// 8 analog and 8 digital inputs: mixer channels 0-15 inputs, 16-23
// software returns, 24-25 the master levels.
inline constexpr UInt32 kAnalog = 8;
inline constexpr UInt32 kOther = 8;
inline constexpr UInt32 kInputs = kAnalog + kOther;
inline constexpr UInt32 kChannels = kInputs + 8;

// Records the change notices on the unit's object.
class RecordingDelegate : public standins::NoticeRecorder {
 public:
  RecordingDelegate() : NoticeRecorder(kUnitID) {}
};

// The unit base around a command set; it hands the unit's packets to its
// mixers as the unit's decoder does.
class TestUnit : public standins::CommandUnit {
 public:
  TestUnit(ZelnarPlugInDelegate* delegate, Kesto2TCommand* command) : CommandUnit(delegate, command) {
    _initializeZelnarTBTAudioDevice();
    initialize({kUnitID}, 4);
  }
  OSStatus packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) override {
    if (mixers != nullptr && packet != nullptr && Kesto2TMixerMatrix::isMixerDeviceProperty(packet->deviceProperty)) {
      return mixers->packetFromHardwareArrived(packet) ? 1 : 0;
    }
    return ZelnarTBTAudioDevice::packetFromHardwareArrived(packet);
  }

  Kesto2TMixerMatrix* mixers = nullptr;
};

// A simulated unit plugged in with an open command set.
class SimulatedLink {
 public:
  SimulatedLink() : unit_(Config()) {
    command_ = std::make_unique<Kesto2TCommand>(unit_.service());
    opened_ = command_->openConnection();
  }
  ~SimulatedLink() {
    command_->unregisterNotification();
    command_->closeConnection();
    command_.reset();
  }
  bool opened() const { return opened_; }
  Kesto2TCommand* command() { return command_.get(); }
  sim::SimulatedUnit& unit() { return unit_.simulated(); }
  // Command packets of one device property received since the last clear.
  std::vector<sim::Packet> sent(Prop property) const { return unit_.sent(property); }
  size_t sentCount() const { return unit_.sentCount(); }
  void clear() { unit_.simulated().clearRecords(); }

 private:
  static sim::UnitConfig Config() {
    sim::UnitConfig config;
    config.unitUID = 0xB0;
    return config;
  }

  plugged::PluggedUnit unit_;
  std::unique_ptr<Kesto2TCommand> command_;
  bool opened_ = false;
};

// The element of a mixer channel as the applications address it.
inline UInt32 Element(UInt32 mixer, UInt32 channel) { return (mixer << 16) | (channel + 1); }
inline UInt32 MasterElement(UInt32 mixer, UInt32 index) { return (mixer << 16) | 0x2000 | (index + 1); }

using namespace envelopes;

}  // namespace mixertest
