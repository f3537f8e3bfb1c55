#pragma once
// A simulated unit plugged in and the real unit on its service: its command
// set opened and its two module slots filled directly, as the probe would,
// with a delegate of the rig's choosing that records what the unit tells
// it. The packets the simulated unit receives are what the unit sent;
// forget() drops them and the unit's snapshot-dirty marks.

#include <cstddef>
#include <memory>
#include <vector>

#include "CountingUnit.h"
#include "PluggedUnit.h"
#include "simulator/SimulatedUnit.h"

namespace unitrig {

// Names the tests on such a rig share.
using Prop = _MarivaneIO2DeviceProperty;
using Ctx = _eChangeContext;
inline constexpr AudioObjectID kUnitID = 0x01000000;  // the rig's unit
inline constexpr AudioObjectPropertyScope kGlob = kAudioObjectPropertyScopeGlobal;
inline constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
inline constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;

// Unit: a standins::CountingUnit taking (delegate, service, role).
template <class Unit, class Delegate>
class PluggedUnitRig {
 public:
  PluggedUnitRig(const sim::UnitConfig& config, _IOModuleType slot0, _IOModuleType slot1,
                 const UnitRoleDescription& role)
      : plugged_(config) {
    unit_ = std::make_unique<Unit>(&delegate, plugged_.service(), role);
    opened_ = standins::OpenWithModules(*unit_, slot0, slot1);
  }
  ~PluggedUnitRig() {
    unit_->command().closeConnection();
    unit_.reset();
  }
  PluggedUnitRig(const PluggedUnitRig&) = delete;
  PluggedUnitRig& operator=(const PluggedUnitRig&) = delete;

  bool opened() const { return opened_; }
  Unit& unit() { return *unit_; }
  sim::SimulatedUnit& simulated() { return plugged_.simulated(); }
  std::vector<sim::Packet> sent(_MarivaneIO2DeviceProperty property) const { return plugged_.sent(property); }
  std::size_t sentCount() const { return plugged_.sentCount(); }

  // Made before the unit, which reports to it.
  Delegate delegate;

 protected:
  // Forgets the packets sent and the dirty marks so far.
  void forget() {
    plugged_.simulated().clearRecords();
    unit_->dirtyMarks = 0;
  }

 private:
  plugged::PluggedUnit plugged_;
  std::unique_ptr<Unit> unit_;
  bool opened_ = false;
};

}  // namespace unitrig
