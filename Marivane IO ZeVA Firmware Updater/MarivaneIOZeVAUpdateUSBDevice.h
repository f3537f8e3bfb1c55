/*
 * Carries a firmware update to one USB card by turning the update protocol's calls into vendor
 * requests. sendUpdateStart fixes the current image and asks the card for its update mode,
 * sendUpdatePacket passes the data on, and sendUpdateStop ends the image and settles its status.
 * The current image, set under a mutex, decides whether data goes out as property writes or
 * through the bootloader host, which calls back into this same object to move its packets. The
 * status is an atomic beside that state, so another thread can follow progress without the lock.
 */
#pragma once
// The option card in its USB mode: device-property requests, binary images
// in acknowledged 64-byte write requests, and the main board's
// microcontroller image through the bootloader carried in vendor requests.

#include <atomic>
#include <memory>
#include <mutex>

#include "PSoc/PSoCBootloaderCommunication.h"
#include "USBDevicesManager.h"
#include "UpdateDeviceProtocol.h"

namespace fwupdater {

// With USB_RETRY_MS this sets the number of attempts, 2000, not a clock limit; slow transfers make
// a property read last longer.
inline constexpr int TIMEOUT_USB_SECONDS = 2;
inline constexpr int USB_RETRY_MS = 1;
// Divided into USBI2C_TIMEOUT_MS it gives 25 attempts for a bootloader read.
inline constexpr int USBI2C_RETRY_MS = 20;
inline constexpr int USBI2C_TIMEOUT_MS = 500;
// Used twice: 95 * 100 polls form the budget, and 95 s of clock form the deadline.
inline constexpr int MAX_FWU_ACK_WAIT_SEC = 95;
inline constexpr int FWU_ACK_WAITS_PER_SEC = 100;
// Has to match FWU_ACK_WAITS_PER_SEC: 100 waits of 10000 microseconds make one second. Changing
// one alone shifts the poll budget away from the clock deadline.
inline constexpr int FWU_WAIT_USEC = 10000;
inline constexpr int FPGA_FIRMWARE_UPDATE_MAX_PACKET_SIZE = 64;
inline constexpr int MAX_PSOC5_FLASH_ARRAYS = 64;
// Payload limit on the main board's route; the write check adds 7 bytes of framing to it.
inline constexpr int MAX_PSOC5_I2C_DATA_TRANSFER_SIZE = 128;

// The device properties of the card's requests (the unit's own numbers).
enum _MarivaneIO2DeviceProperty : std::uint8_t {
  // These numbers travel in the low byte of the request's index, so each has to fit eight bits.
  FirmwareUpdateDFUMode = 96,
  FirmwareUpdateComplete = 97,
  FirmwareUpdateWritePacket = 98,
  RestartPSoCFirmware = 99,
  VersionInfo = 128,
  IOModuleType = 129,
  OptionCardTypeProperty = 130,
  FirmwareUpdateStepACK = 140,
};

// The card's vendor requests and their answers.
inline constexpr std::uint8_t kCardRequestProperty = 2;
inline constexpr std::uint8_t kCardRequestBootloader = 3;
inline constexpr std::uint8_t kCardRequestLinkCheck = 4;
// First byte of a finished reply to the property and bootloader requests. It equals
// kCardRequestLinkCheck only by value: one is a reply byte, the other a request number.
inline constexpr std::uint8_t kCardReadyMarker = 4;
inline constexpr std::uint8_t kCardLinkUp = 0x37;
// Result of a property read whose polling ran out, distinct from kNoInterface, which reports a
// refused length or a failed transfer.
inline constexpr std::int32_t kCardNotReady = 49;

// Plays three parts: the USB device, the update target, and the transport under its own bootloader
// host.
class USBUpdateableDevice : public USBDevice, public UpdateDeviceProtocol, public PSoCBootloaderCommProtocol {
 public:
  // Snapshot type as well as storage. The defaults name the main PSoC image, so the bootloader
  // route is open before any image has been chosen.
  struct ImageUpdateState {
    ZelnarProgressStatus status = eZelnarProgressStatus_Idle;
    MarivaneIO2FirmwareType imageType = MarivaneIO2FirmwareType::Main;
    MarivaneIO2FirmwareSubType imageSubType = MarivaneIO2FirmwareSubType::PSoC;
    std::uint32_t fwuACKValue = 0;
    // A pair without an index falls back to MainHardware, which is not a binary image and so
    // brings no acknowledgement wait.
    MarivaneIO2FirmwareIndex imageIndex() const {
      return FirmwareIndexFor(imageType, imageSubType).value_or(MarivaneIO2FirmwareIndex::MainHardware);
    }
  };
  struct PSoC5UpdateState {
    // The host gets the device itself as transport; as a member of the device, this state goes
    // away together with it.
    explicit PSoC5UpdateState(PSoCBootloaderCommProtocol* comms) : bootloaderCom(comms) {}
    std::vector<bool> validPSoCFirmwareRows = std::vector<bool>(MAX_PSOC5_FLASH_ARRAYS, false);
    Cyacd_HeaderRecord psocHeaderRecord;
    PSoCBootloaderCommunication bootloaderCom;
  };

  explicit USBUpdateableDevice(USBDeviceInfo info) : USBDevice(std::move(info)) {}

  // UpdateDeviceProtocol.
  updateTransportType transportType() override { return updateTransportType::USB; }
  bool setUpdatesBegin() override { return setUpdatesEnd(); }
  bool setUpdatesEnd() override;
  bool sendUpdateStart(MarivaneIO2FirmwareIndex index) override;
  bool sendUpdateStop(MarivaneIO2FirmwareIndex index) override;
  bool sendUpdatePacket(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType,
                        const Bytes& data) override;
  // The index is ignored: one status covers whichever image is current.
  ZelnarProgressStatus getFirmwareStatus(MarivaneIO2FirmwareIndex) override { return imageStatus(); }
  std::optional<_ZelnarVersionInfo> getVersionInfoFromHardware(MarivaneIO2FirmwareIndex index) override;
  // Returns true whatever the card answered; the result of the request is not looked at.
  bool automaticPowerDownIfCapable() override {
    fullPowerDown();
    return true;
  }
  // A fixed answer; no request is made to find out.
  bool isOnline() override { return true; }
  bool deleteDevice() override { return false; }
  bool setEnablePopup(bool) override { return false; }

  // The image state; its status may be read and written from another
  // thread (the option card object).
  ImageUpdateState currentImageUpdateState() const;
  // Reads the atomic alone, which lets currentImageUpdateState call it while holding stateMutex_.
  ZelnarProgressStatus imageStatus() const { return static_cast<ZelnarProgressStatus>(status_.load()); }
  void setImageStatus(ZelnarProgressStatus status) { status_ = status; }

  // Device properties.
  struct PropertyResult {
    std::int32_t ret = 0;
    long lengRead = 0;
  };
  PropertyResult getDeviceProperty(std::uint8_t property, int param1, int param2, void* data, long length);
  PropertyResult getDeviceProperty(std::uint8_t property, int param1, void* data, long length) {
    return getDeviceProperty(property, param1, 0, data, length);
  }
  std::int32_t setDeviceProperty(std::uint8_t property, int param1, int param2, const void* data, long length);
  std::int32_t setDeviceProperty(std::uint8_t property, int param1, const void* data, long length) {
    return setDeviceProperty(property, param1, 0, data, length);
  }
  std::int32_t setSimpleDeviceProperty(std::uint8_t property, std::uint8_t value);
  _IOModuleType getIOModuleType(int slot);
  OptionCardType getOptionCardType();
  void fullPowerDown();

  // Image transfer steps.
  bool setFirmwareUpdateMode(MarivaneIO2FirmwareIndex index, std::uint8_t property);
  bool setFirmwareUpdateDFUMode(MarivaneIO2FirmwareIndex index);
  bool setFirmwareUpdateComplete(MarivaneIO2FirmwareIndex index) {
    return setFirmwareUpdateMode(index, FirmwareUpdateComplete);
  }
  bool waitForACKValueNewerThan(std::uint32_t value);
  bool sendDataPacketToFirmware(const Bytes& data);
  bool sendUpdatePacketViaMessages(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType,
                                   const Bytes& data);
  bool sendPSoC5UpdatePacket(const Bytes& data);
  bool sendSyncBootloader() { return psocUpdateState().bootloaderCom.SyncBootloader(); }
  bool sentEnterBootloader() { return psocUpdateState().bootloaderCom.EnterBootloader(); }
  void startFirmwareUpdate() {}

  // PSoCBootloaderCommProtocol: the main board's route while the current
  // image is the main board's microcontroller image, none otherwise.
  void PSoCBootloaderComm_Open() override {}
  // Opening and closing do nothing, since each bootloader packet is a vendor request of its own.
  void PSoCBootloaderComm_Close() override {}
  bool PSoCBootloaderComm_WritePacket(const Bytes& packet) override;
  std::optional<Bytes> PSoCBootloaderComm_ReadPacketWithLength(std::size_t n) override;
  bool PSoCBootloaderComm_IsConnected() override;
  // The host subtracts 11 from this to get its slice of row data: 117 bytes on the main PSoC
  // route, 46 otherwise.
  std::size_t PSoCBootloaderComm_MaxPayloadSize() override {
    return mainPSoCRoute() ? MAX_PSOC5_I2C_DATA_TRANSFER_SIZE : 57;
  }
  bool PSoCBootloaderComm_MainPSoC5_WritePacket(const Bytes& packet);
  std::optional<Bytes> PSoCBootloaderComm_MainPSoC5_ReadPacketWithLength(std::size_t n);

  PSoC5UpdateState& psocUpdateState();

 private:
  bool mainPSoCRoute() const;
  void setImage(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType);
  static bool IsBinaryImage(MarivaneIO2FirmwareIndex index);

  // Guards the image type, subtype and acknowledgement count in state_; mutable so that const
  // readers can lock it.
  mutable std::mutex stateMutex_;
  ImageUpdateState state_;  // its status lives in status_
  std::atomic<std::uint32_t> status_{eZelnarProgressStatus_Idle};
  std::unique_ptr<PSoC5UpdateState> psocUpdateState_;
};

}  // namespace fwupdater
