#pragma once
// The audio system over an in-memory host storage, and units built on
// simulated units behind it. The owner plays the plug-in object: it holds
// the system, is the system's delegate and keeps the storage, counting the
// writes and deletes of every key.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kesto2DeviceChannel.h"
#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarDeviceOwner.h"
#include "dispatch/Clock.h"
#include "simulator/SimulatedUnit.h"
#include "../support/CountingUnit.h"
#include "../support/PlugInStandIns.h"
#include "../support/StorageOwner.h"

namespace storagetest {

using Prop = _MarivaneIO2DeviceProperty;
using Ctx = _eChangeContext;

inline constexpr AudioObjectID kUnitID = 0x01000000;
inline constexpr std::uint64_t kMs = 1'000'000ull;
inline const UnitRoleDescription kMaster{0, 0, 1, 0, 1};
inline const UnitRoleDescription kSlave{1, 0, 0, 1, 1};

inline CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }
inline std::string Text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return "<none>";
  return cf::ToStdString(static_cast<CFStringRef>(value));
}
inline CFNumberRef Num(SInt32 value) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value); }
inline SInt32 IntOf(CFTypeRef value) {
  SInt32 out = -99999;
  if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID())
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &out);
  return out;
}

using StorageOwner = standins::StorageOwner;

// A delegate for the units that swallows their notices.
using QuietDelegate = standins::QuietDelegate;

// The real unit on a simulated unit's service, its command set open and its
// configuration built from the given module types.
class BuiltUnit {
 public:
  BuiltUnit(sim::SimulatedUnit& simulated, const UnitRoleDescription& role, _IOModuleType slot0 = 1,
            _IOModuleType slot1 = 2) {
    service_ = IORegistryEntryFromPath(kIOMainPortDefault, simulated.service()->path().c_str());
    unit_ = std::make_unique<Kesto2TAudioDevice>(&delegate_, service_, false, role);
    unit_->initialize({kUnitID}, 1);
    opened_ = standins::OpenWithModules(*unit_, slot0, slot1);
    unit_->constructConfiguration();
  }
  ~BuiltUnit() {
    unit_->command().closeConnection();
    unit_.reset();
    IOObjectRelease(service_);
  }
  Kesto2TAudioDevice* operator->() { return unit_.get(); }
  Kesto2TAudioDevice& get() { return *unit_; }
  bool opened() const { return opened_; }

 private:
  QuietDelegate delegate_;
  io_service_t service_ = 0;
  std::unique_ptr<Kesto2TAudioDevice> unit_;
  bool opened_ = false;
};

inline sim::UnitConfig SimConfig() {
  static std::uint64_t nextUID = 0x7A0;
  sim::UnitConfig config;
  config.unitUID = nextUID++;
  config.deviceUID = "STORE-" + std::to_string(config.unitUID);
  return config;
}

}  // namespace storagetest
