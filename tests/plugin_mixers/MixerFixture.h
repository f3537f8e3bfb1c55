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
#include "../support/Envelopes.h"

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

class RecordingDelegate : public ZelnarPlugInDelegate {
 public:
  using ZelnarPlugInDelegate::NotifyPropertyChanges;
  std::vector<AudioObjectPropertyAddress> notices;
  void DeviceIsOnlineNotification(AudioObjectID, UInt32) override {}
  void DeviceIsOfflineNotification(AudioObjectID) override {}
  void NotifyPropertyChanges(AudioObjectID id, const AudioObjectPropertyAddress* a, UInt32 n) override {
    if (id == kUnitID) notices.insert(notices.end(), a, a + n);
  }
  OSStatus CopyFromStorage(CFStringRef, CFPropertyListRef* out) override {
    *out = nullptr;
    return 0;
  }
  OSStatus WriteToStorage(CFStringRef, CFPropertyListRef) override { return 0; }
  OSStatus DeleteFromStorage(CFStringRef) override { return 0; }
  void RequestDeviceConfigurationChange(AudioObjectID, UInt64, void*) override {}

  // Whether a notice for the selector and element arrived.
  bool has(const char (&selector)[5], UInt32 element) const {
    for (const auto& a : notices)
      if (a.mSelector == FourCC(selector) && a.mElement == element) return true;
    return false;
  }
  size_t count(const char (&selector)[5]) const {
    size_t n = 0;
    for (const auto& a : notices) n += a.mSelector == FourCC(selector) ? 1 : 0;
    return n;
  }
};

// The unit base around a command set; it hands the unit's packets to its
// mixers as the unit's decoder does.
class TestUnit : public ZelnarTBTAudioDevice {
 public:
  TestUnit(ZelnarPlugInDelegate* delegate, Kesto2TCommand* command)
      : ZelnarTBTAudioDevice(delegate, 0, 36, 42, UnitRoleDescription{}, false), command_(command) {
    _initializeZelnarTBTAudioDevice();
    initialize({kUnitID}, 4);
  }
  UInt32 TBTDeviceType() override { return 1; }
  bool startHardware(UInt32) override { return true; }
  bool stopHardware() override { return true; }
  io_registry_entry_t getThunderboltSwitchObject() override { return 0; }
  OSStatus _deviceSetPropertyData(AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32,
                                  const void*) override {
    return 0;
  }
  ZelnarTBTCommand* getCommand() override { return command_; }
  void setSnapshotDirty(bool dirty) override { dirtyMarks += dirty ? 1 : 0; }
  OSStatus packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) override {
    if (mixers != nullptr && packet != nullptr && Kesto2TMixerMatrix::isMixerDeviceProperty(packet->deviceProperty)) {
      return mixers->packetFromHardwareArrived(packet) ? 1 : 0;
    }
    return ZelnarTBTAudioDevice::packetFromHardwareArrived(packet);
  }

  Kesto2TMixerMatrix* mixers = nullptr;
  int dirtyMarks = 0;

 private:
  Kesto2TCommand* command_;
};

// A simulated unit plugged in with an open command set.
class SimulatedLink {
 public:
  SimulatedLink() {
    sim::UnitConfig config;
    config.unitUID = 0xB0;
    unit_ = std::make_unique<sim::SimulatedUnit>(config);
    unit_->plug();
    service_ = IORegistryEntryFromPath(kIOMainPortDefault, unit_->service()->path().c_str());
    command_ = std::make_unique<Kesto2TCommand>(service_);
    opened_ = command_->openConnection();
  }
  ~SimulatedLink() {
    command_->unregisterNotification();
    command_->closeConnection();
    command_.reset();
    IOObjectRelease(service_);
    unit_->unplug();
  }
  bool opened() const { return opened_; }
  Kesto2TCommand* command() { return command_.get(); }
  sim::SimulatedUnit& unit() { return *unit_; }
  // Command packets of one device property received since the last clear.
  std::vector<sim::Packet> sent(Prop property) const {
    std::vector<sim::Packet> out;
    for (const auto& p : unit_->receivedPackets())
      if (p.property() == static_cast<std::uint8_t>(property)) out.push_back(p);
    return out;
  }
  size_t sentCount() const { return unit_->receivedPackets().size(); }
  void clear() { unit_->clearRecords(); }

 private:
  std::unique_ptr<sim::SimulatedUnit> unit_;
  io_service_t service_ = 0;
  std::unique_ptr<Kesto2TCommand> command_;
  bool opened_ = false;
};

// The element of a mixer channel as the applications address it.
inline UInt32 Element(UInt32 mixer, UInt32 channel) { return (mixer << 16) | (channel + 1); }
inline UInt32 MasterElement(UInt32 mixer, UInt32 index) { return (mixer << 16) | 0x2000 | (index + 1); }

using namespace envelopes;

}  // namespace mixertest
