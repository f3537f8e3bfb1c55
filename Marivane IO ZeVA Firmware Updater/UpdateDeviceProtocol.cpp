// Firmware identifiers, the version re-read every device shares and the
// managers' listener lists.

#include "UpdateDeviceProtocol.h"

#include "ZelnarModuleCatalogueKeys.h"

namespace fwupdater {

// Maps firmware types and raw numbers to firmware indexes, rebuilds a device's version table from
// the hardware, and keeps the managers' listener lists. Conversions answer nothing for values
// outside their range, so callers must test the result. The version re-read relies on index order,
// as module and card types decide whether entries stored earlier in the same pass stay. Listener
// lists are guarded by a mutex and copied out before use. The text given to myprint is discarded.
void myprint(const std::string&) {}

// The range is tested before the cast, so a raw number read from elsewhere never becomes an index
// past the tables sized by kFirmwareIndexCount.
std::optional<MarivaneIO2FirmwareIndex> FirmwareIndexFromRaw(long long raw) {
  if (raw < 0 || raw >= kFirmwareIndexCount) return std::nullopt;
  return static_cast<MarivaneIO2FirmwareIndex>(raw);
}

// Pairs without an index give nothing; Primary and Secondary, for instance, accept only FPGA.
std::optional<MarivaneIO2FirmwareIndex> FirmwareIndexFor(MarivaneIO2FirmwareType type,
                                                         MarivaneIO2FirmwareSubType subType) {
  using T = MarivaneIO2FirmwareType;
  using S = MarivaneIO2FirmwareSubType;
  using I = MarivaneIO2FirmwareIndex;
  switch (type) {
    case T::Main:
      if (subType == S::PSoC) return I::MainPSoC;
      if (subType == S::FPGA) return I::MainFPGA;
      if (subType == S::Resource) return I::MainResource;
      return std::nullopt;
    case T::Option:
      if (subType == S::PSoC) return I::OptionPSoC;
      if (subType == S::FPGA) return I::OptionFPGA;
      if (subType == S::Model) return I::OptionCardType;
      return std::nullopt;
    case T::Primary:
      if (subType == S::FPGA) return I::PrimaryFPGA;
      return std::nullopt;
    case T::Secondary:
      if (subType == S::FPGA) return I::SecondaryFPGA;
      return std::nullopt;
  }
  return std::nullopt;
}

const char* FirmwareIndexName(MarivaneIO2FirmwareIndex index) {
  // The names stand in raw index order, so a change to the enumeration must be repeated here.
  static const char* const kNames[kFirmwareIndexCount] = {
      "MainHardware",  "MainPSoC",        "MainResource",  "MainFPGA",          "OptionPSoC",
      "OptionFPGA",    "OptionHardware",  "PrimaryFPGA",   "PrimaryHardware",   "SecondaryFPGA",
      "SecondaryHardware", "PrimaryModuleType", "SecondaryModuleType", "OptionCardType"};
  const int raw = rawValue(index);
  return raw >= 0 && raw < kFirmwareIndexCount ? kNames[raw] : "";
}

std::optional<MarivaneIO2IOModuleType> ModuleTypeFromRaw(long long raw) {
  // Raw values 0 to 11 are accepted, while 12 or -1 gives nothing.
  if (raw < 0 || raw > 11) return std::nullopt;
  return static_cast<MarivaneIO2IOModuleType>(raw);
}

std::string versionsFileKey(MarivaneIO2IOModuleType type) {
  return ZelnarModuleCatalogueKey(static_cast<std::uint32_t>(type));
}

void UpdateDeviceProtocol::updateHardwareVersionsAndTypes() {
  using I = MarivaneIO2FirmwareIndex;
  myprint("updateHardwareVersionsAndTypes");
  VersionTable& table = vers();
  for (int raw = 0; raw < kFirmwareIndexCount; ++raw) {
    const I index = static_cast<I>(raw);
    // Erasing first means that an index the hardware no longer answers for does not keep its old
    // version.
    table.erase(index);
    std::optional<_ZelnarVersionInfo> version = getVersionInfoFromHardware(index);
    if (!version) continue;
    table[index] = version;
    // For the module type indexes, build carries the module type. A value outside the known range
    // converts to nothing, which does not equal IOModuleNone, so an unknown module keeps its
    // entries.
    const bool emptySlot = ModuleTypeFromRaw(version->build) == MarivaneIO2IOModuleType::IOModuleNone;
    if (index == I::PrimaryModuleType && emptySlot) {
      table.erase(I::PrimaryHardware);
      table.erase(I::PrimaryFPGA);
      table.erase(I::PrimaryModuleType);
    } else if (index == I::SecondaryModuleType && emptySlot) {
      table.erase(I::SecondaryHardware);
      table.erase(I::SecondaryFPGA);
      table.erase(I::SecondaryModuleType);
    } else if (index == I::OptionCardType && version->build == 0) {
      table.erase(I::OptionCardType);
      table.erase(I::OptionPSoC);
      table.erase(I::OptionFPGA);
    }
  }
}

std::vector<ListenerPtr> UpdateDevicesManagerProtocol::deviceChangeListeners() const {
  std::lock_guard lock(listenersMutex_);
  return listeners_;
}

void UpdateDevicesManagerProtocol::setDeviceChangeListeners(std::vector<ListenerPtr> listeners) {
  std::lock_guard lock(listenersMutex_);
  listeners_ = std::move(listeners);
}

void UpdateDevicesManagerProtocol::addDeviceChangeListener(ListenerPtr listener) {
  std::lock_guard lock(listenersMutex_);
  listeners_.push_back(std::move(listener));
}

void UpdateDevicesManagerProtocol::tellListeners() const {
  // The loop runs over a copy with the mutex already released, so a listener may add or replace
  // listeners from devicesChanged without deadlocking.
  for (const ListenerPtr& listener : deviceChangeListeners())
    if (listener) listener->devicesChanged();
}

bool IsTheUnit(const UpdateDevicePtr& unit, const UpdateDevicePtr& candidate) {
  if (!candidate) return false;
  if (!unit || unit == candidate) return true;
  const std::optional<std::string> identity = unit->unitIdentity();
  // A unit without an identity accepts any candidate; once it has one, a candidate that reports
  // none is refused.
  return !identity || candidate->unitIdentity() == identity;
}

}  // namespace fwupdater
