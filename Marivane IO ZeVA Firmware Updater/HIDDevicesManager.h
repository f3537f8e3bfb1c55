#pragma once
// The option card in its HID bootloader mode: the manager that finds it and
// the device that carries bootloader packets in HID reports and programs
// the card's microcontroller row by row. Create and drop the manager on the
// thread whose run loop it is scheduled on (the main thread).
//
// A card is seized on the main loop as it is matched, and listed with the
// open's result. A seize the card does not answer holds the main loop for
// the HID layer's patience; the cards matched while it waited (the rest of
// the pass) are seized side by side off the main loop instead, each listed
// as its open ends, so that a pass of cards that do not answer holds the
// main loop for that one patience in all.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "PSoc/PSoCBootloaderCommunication.h"
#include "UpdateDeviceProtocol.h"
#include "dispatch/Locks.h"
#include "hid/IOHIDLib.h"

namespace fwupdater {

class HIDDevice : public PSoCBootloaderCommProtocol {
 public:
  struct PSoCUpdateState {
    explicit PSoCUpdateState(PSoCBootloaderCommProtocol* comms) : bootloaderCom(comms) {}
    std::vector<bool> validPSoCFirmwareRows = std::vector<bool>(64, false);
    Cyacd_HeaderRecord psocHeaderRecord;
    PSoCBootloaderCommunication bootloaderCom;
  };
  static constexpr double kBootloaderReadSeconds = 2.0;

  // Seizes the device.
  explicit HIDDevice(IOHIDDeviceRef device);
  // A device whose seize the caller made, with its result.
  HIDDevice(IOHIDDeviceRef device, IOReturn openResult);
  ~HIDDevice() override;
  HIDDevice(const HIDDevice&) = delete;
  HIDDevice& operator=(const HIDDevice&) = delete;

  std::uint16_t pid() const { return pid_; }
  std::uint16_t vid() const { return vid_; }
  std::uint32_t location() const { return location_; }
  bool operator==(const HIDDevice& other) const {
    return vid_ == other.vid_ && pid_ == other.pid_ && location_ == other.location_;
  }

  // One output report of exactly these bytes, report ID 0.
  bool sendData(const Bytes& data);
  // The oldest input report not yet read, waiting at most `seconds` of
  // process clock for one.
  std::optional<Bytes> readData(double seconds);
  void dataReceived(const std::uint8_t* report, long reportLength);

  // PSoCBootloaderCommProtocol.
  void PSoCBootloaderComm_Open() override {}
  void PSoCBootloaderComm_Close() override {}
  bool PSoCBootloaderComm_IsConnected() override { return true; }
  std::size_t PSoCBootloaderComm_MaxPayloadSize() override { return 57; }
  bool PSoCBootloaderComm_WritePacket(const Bytes& packet) override { return sendData(packet); }
  // The first n bytes of the next report, when it is longer than n.
  std::optional<Bytes> PSoCBootloaderComm_ReadPacketWithLength(std::size_t n) override;

  // The image operations the option card object forwards.
  bool setUpdatesBegin();
  bool setUpdatesEnd();
  bool sendUpdateStart(MarivaneIO2FirmwareIndex index);
  bool sendUpdateStop(MarivaneIO2FirmwareIndex index);
  bool sendUpdatePacket(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType, const Bytes& data);
  bool sendPSoCUpdatePacket(const Bytes& data);
  ZelnarProgressStatus getFirmwareStatus(MarivaneIO2FirmwareIndex) const { return status(); }
  bool sendSyncBootloader() { return psocUpdateState().bootloaderCom.SyncBootloader(); }
  bool sentEnterBootloader() { return psocUpdateState().bootloaderCom.EnterBootloader(); }

  ZelnarProgressStatus status() const;
  void setStatus(ZelnarProgressStatus status);
  PSoCUpdateState& psocUpdateState();

  static std::uint32_t getHIDIntProperty(IOHIDDeviceRef device, const char* key);

 private:
  struct Inbox;
  static void InputReport(void* context, IOReturn, void*, IOHIDReportType, std::uint32_t, std::uint8_t* report,
                          CFIndex reportLength);

  std::uint16_t pid_ = 0;
  std::uint16_t vid_ = 0;
  std::uint32_t location_ = 0;
  IOHIDDeviceRef deviceRef_ = nullptr;
  std::uint32_t maxInputReportLength_ = 0;
  std::shared_ptr<Inbox> inbox_;
  bool opened_ = false;
  mutable std::mutex statusMutex_;
  ZelnarProgressStatus status_ = eZelnarProgressStatus_Idle;
  std::unique_ptr<PSoCUpdateState> psocUpdateState_;
};

class HIDDevicesManager {
 public:
  HIDDevicesManager(std::uint16_t vendorID, std::uint16_t productID);
  ~HIDDevicesManager();
  HIDDevicesManager(const HIDDevicesManager&) = delete;
  HIDDevicesManager& operator=(const HIDDevicesManager&) = delete;

  // A snapshot, one device per location ID in order of arrival (a card
  // seized aside comes in when its seize ends).
  std::vector<std::shared_ptr<HIDDevice>> hidDevices() const;
  std::vector<ListenerPtr> deviceChangeListeners() const;
  void addDeviceChangeListener(ListenerPtr listener);

  void hidDeviceMatch(IOHIDDeviceRef device);
  void hidDeviceRemove(IOHIDDeviceRef device);

 private:
  void setupDeviceMatching();
  void tellListeners();
  void list(std::shared_ptr<HIDDevice> device);
  // The pass's patience is spent: the seizes of the cards matched before
  // the main loop turns again go aside.
  void spendPass();
  // Seizes the card off the main loop; it is listed once the open ends.
  void seizeAside(IOHIDDeviceRef device, std::uint32_t location);
  void seizedAside(IOHIDDeviceRef device, IOReturn result);
  static void Matched(void* context, IOReturn, void*, IOHIDDeviceRef device);
  static void Removed(void* context, IOReturn, void*, IOHIDDeviceRef device);

  mutable std::mutex mutex_;
  std::vector<ListenerPtr> listeners_;
  std::uint16_t matchPID_;
  std::uint16_t matchVID_;
  IOHIDManagerRef hidMgr_ = nullptr;
  std::vector<std::shared_ptr<HIDDevice>> hidDevices_;
  // The thread of the manager's run loop only:
  CFRunLoopRef loop_ = nullptr;
  bool passSpent_ = false;
  struct Opening {
    std::uint32_t location;
    IOHIDDeviceRef device;  // retained
  };
  std::vector<Opening> opening_;  // seizes under way aside
  // Lives as long as the manager: what the run loop is handed afterwards
  // finds it gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace fwupdater
