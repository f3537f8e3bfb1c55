#pragma once
// A simulated unit plugged in for the length of a test, the registry
// service the plug-in opens it by, and the command packets it received.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "MarivaneIO2DeviceProperty.h"
#include "iokit/IOKitLib.h"
#include "simulator/SimulatedUnit.h"

namespace plugged {

// Command packets of one device property a simulated unit received since
// its records were last cleared.
inline std::vector<sim::Packet> SentTo(const sim::SimulatedUnit& unit, _MarivaneIO2DeviceProperty property) {
  std::vector<sim::Packet> out;
  for (const auto& p : unit.receivedPackets())
    if (p.property() == static_cast<std::uint8_t>(property)) out.push_back(p);
  return out;
}

class PluggedUnit {
 public:
  explicit PluggedUnit(const sim::UnitConfig& config) : sim_(std::make_unique<sim::SimulatedUnit>(config)) {
    sim_->plug();
    service_ = IORegistryEntryFromPath(kIOMainPortDefault, sim_->service()->path().c_str());
  }
  ~PluggedUnit() {
    if (service_ != 0) IOObjectRelease(service_);
    sim_->unplug();
  }
  PluggedUnit(const PluggedUnit&) = delete;
  PluggedUnit& operator=(const PluggedUnit&) = delete;

  io_service_t service() const { return service_; }
  sim::SimulatedUnit& simulated() { return *sim_; }
  const sim::SimulatedUnit& simulated() const { return *sim_; }

  // Command packets of one device property received since the last clear.
  std::vector<sim::Packet> sent(_MarivaneIO2DeviceProperty property) const { return SentTo(*sim_, property); }
  std::size_t sentCount() const { return sim_->receivedPackets().size(); }

 private:
  std::unique_ptr<sim::SimulatedUnit> sim_;
  io_service_t service_ = 0;
};

}  // namespace plugged
