#pragma once
// The one interface between the update engine, the wizard and every
// transport: the identifiers of firmware parts and their versions, the
// device protocol, the device-manager protocols and the routine that
// re-reads every version of a device.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelnarVersionInfo.h"

inline bool operator==(const _ZelnarVersionInfo& a, const _ZelnarVersionInfo& b) {
  return a.major == b.major && a.minor == b.minor && a.build == b.build;
}

namespace fwupdater {

// The updater's log: takes one text and discards it.
void myprint(const std::string& text);

enum class updateTransportType { Thunderbolt, USB };
enum class MarivaneIO2FirmwareType { Main, Option, Primary, Secondary };
enum class MarivaneIO2FirmwareSubType { PSoC, FPGA, Resource, Model };
enum class MarivaneIOZeVAOptionCardType { none, ProToolsHD };

// The firmware items and version slots of one unit, numbered as the
// plug-in numbers them.
enum class MarivaneIO2FirmwareIndex : int {
  MainHardware = 0,
  MainPSoC = 1,
  MainResource = 2,
  MainFPGA = 3,
  OptionPSoC = 4,
  OptionFPGA = 5,
  OptionHardware = 6,
  PrimaryFPGA = 7,
  PrimaryHardware = 8,
  SecondaryFPGA = 9,
  SecondaryHardware = 10,
  PrimaryModuleType = 11,
  SecondaryModuleType = 12,
  OptionCardType = 13,
};
inline constexpr int kFirmwareIndexCount = 14;
inline int rawValue(MarivaneIO2FirmwareIndex index) { return static_cast<int>(index); }
// 0 to 13; nothing for anything else.
std::optional<MarivaneIO2FirmwareIndex> FirmwareIndexFromRaw(long long raw);
// The index of a (part, kind) pair; nothing for a pair that has none.
std::optional<MarivaneIO2FirmwareIndex> FirmwareIndexFor(MarivaneIO2FirmwareType type,
                                                         MarivaneIO2FirmwareSubType subType);
// The case name ("MainFPGA").
const char* FirmwareIndexName(MarivaneIO2FirmwareIndex index);

// The I/O module in a slot: 0 an empty slot, 1 to 11 the module models.
enum class MarivaneIO2IOModuleType : int {
  IOModuleNone = 0,
  IOModule1,
  IOModule2,
  IOModule3,
  IOModule4,
  IOModule5,
  IOModule6,
  IOModule7,
  IOModule8,
  IOModule9,
  IOModule10,
  IOModule11,
};
std::optional<MarivaneIO2IOModuleType> ModuleTypeFromRaw(long long raw);
// The sub-key of the module's family under the catalogue's "IOModules"
// (empty: no entry).
std::string versionsFileKey(MarivaneIO2IOModuleType type);

// The module type and option card type as the hardware reports them.
using _IOModuleType = std::uint32_t;
using OptionCardType = std::uint32_t;
inline constexpr std::uint32_t kTypeNotRead = 255;

// The state of one part's transfer, as the device reports it.
enum ZelnarProgressStatus : std::uint32_t {
  eZelnarProgressStatus_Idle = 0,
  eZelnarProgressStatus_InProgress = 1,
  eZelnarProgressStatus_Done = 2,
  eZelnarProgressStatus_Failed = 3,
  eZelnarProgressStatus_Invalid = 4,
};

// The pause the engine makes at every image packet on every transport.
inline constexpr std::uint32_t CORE_AUDIO_WRITE_DATA_SLEEP_INTERVAL_IN_US = 11000;

using Bytes = std::vector<std::uint8_t>;
using VersionTable = std::map<MarivaneIO2FirmwareIndex, std::optional<_ZelnarVersionInfo>>;

// One updatable device behind one transport. Callers serialise their calls
// to one device; `vers` is the device's cache of the versions last read.
class UpdateDeviceProtocol {
 public:
  virtual ~UpdateDeviceProtocol() = default;
  virtual updateTransportType transportType() = 0;
  virtual bool setUpdatesBegin() = 0;
  virtual bool setUpdatesEnd() = 0;
  virtual bool sendUpdateStart(MarivaneIO2FirmwareIndex index) = 0;
  virtual bool sendUpdateStop(MarivaneIO2FirmwareIndex index) = 0;
  virtual bool sendUpdatePacket(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType,
                                const Bytes& data) = 0;
  virtual ZelnarProgressStatus getFirmwareStatus(MarivaneIO2FirmwareIndex index) = 0;
  virtual std::optional<_ZelnarVersionInfo> getVersionInfoFromHardware(MarivaneIO2FirmwareIndex index) = 0;
  VersionTable& vers() { return vers_; }
  const VersionTable& vers() const { return vers_; }
  virtual bool automaticPowerDownIfCapable() = 0;
  virtual bool isOnline() = 0;
  // Whether the device is still there, online or not: a unit hidden for its
  // update is there, one pulled out is not.
  virtual bool isPresent() { return isOnline(); }
  virtual bool deleteDevice() = 0;  // the protocol's `delete`
  virtual bool setEnablePopup(bool enable) = 0;
  // What tells this unit from every other and stays the same while it
  // leaves and comes back (a Thunderbolt unit's Device UID); nothing when
  // the transport tells none. Read from what the device object holds.
  virtual std::optional<std::string> unitIdentity() { return std::nullopt; }

  // Rebuilds `vers` from the device, index by index; an empty slot or a
  // missing option card leaves no entries for its firmware.
  void updateHardwareVersionsAndTypes();

 private:
  VersionTable vers_;
};
using UpdateDevicePtr = std::shared_ptr<UpdateDeviceProtocol>;

// Whether `candidate` is `unit` (or `unit` back again): the same object, or
// one that tells the same identity. A unit that tells none, or none at all,
// cannot be told apart from any other.
bool IsTheUnit(const UpdateDevicePtr& unit, const UpdateDevicePtr& candidate);

// Told by a manager after its device list changed.
class devicesChangedNotificationProtocol {
 public:
  virtual ~devicesChangedNotificationProtocol() = default;
  virtual void devicesChanged() = 0;
};
using ListenerPtr = std::shared_ptr<devicesChangedNotificationProtocol>;

// A source of devices. The listener list is read and written under the
// manager's lock; listeners are held strongly, absent entries skipped.
class UpdateDevicesManagerProtocol {
 public:
  virtual ~UpdateDevicesManagerProtocol() = default;
  virtual std::vector<UpdateDevicePtr> devices() = 0;
  std::vector<ListenerPtr> deviceChangeListeners() const;
  void setDeviceChangeListeners(std::vector<ListenerPtr> listeners);
  void addDeviceChangeListener(ListenerPtr listener);

 protected:
  // Calls devicesChanged on every present listener, in order.
  void tellListeners() const;

 private:
  mutable std::mutex listenersMutex_;
  std::vector<ListenerPtr> listeners_;
};

}  // namespace fwupdater
