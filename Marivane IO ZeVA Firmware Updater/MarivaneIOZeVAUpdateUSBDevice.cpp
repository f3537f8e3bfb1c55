// The option card in its USB mode.

#include "MarivaneIOZeVAUpdateUSBDevice.h"

#include <algorithm>
#include <cstring>

#include "dispatch/Clock.h"

namespace fwupdater {

namespace {
// Nanoseconds in a millisecond, the factor for the sleep and deadline values below.
constexpr std::uint64_t kMs = 1'000'000ull;
using I = MarivaneIO2FirmwareIndex;
}  // namespace

// Returns a copy taken under the lock. Its status comes from the atomic, because state_.status is
// not kept up to date.
USBUpdateableDevice::ImageUpdateState USBUpdateableDevice::currentImageUpdateState() const {
  std::lock_guard lock(stateMutex_);
  ImageUpdateState state = state_;
  state.status = imageStatus();
  return state;
}

// Type and subtype change under one lock, so a snapshot cannot pair the new type with the old
// subtype.
void USBUpdateableDevice::setImage(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType) {
  std::lock_guard lock(stateMutex_);
  state_.imageType = type;
  state_.imageSubType = subType;
}

// Names the images whose steps the card acknowledges with a counter. For the others,
// setFirmwareUpdateMode and sendDataPacketToFirmware return without waiting for it.
bool USBUpdateableDevice::IsBinaryImage(MarivaneIO2FirmwareIndex index) {
  return index == I::MainResource || index == I::MainFPGA || index == I::OptionFPGA || index == I::PrimaryFPGA ||
         index == I::SecondaryFPGA;
}

// The answer follows the image set last, and the initial state is already the main PSoC image. It
// takes stateMutex_, which is not recursive, so it must not be called with that lock held.
bool USBUpdateableDevice::mainPSoCRoute() const {
  std::lock_guard lock(stateMutex_);
  return state_.imageType == MarivaneIO2FirmwareType::Main && state_.imageSubType == MarivaneIO2FirmwareSubType::PSoC;
}

// Made on first use and then kept, so the flash row ranges cached in the bootloader host carry
// over from one row to the next.
USBUpdateableDevice::PSoC5UpdateState& USBUpdateableDevice::psocUpdateState() {
  if (!psocUpdateState_) psocUpdateState_ = std::make_unique<PSoC5UpdateState>(this);
  return *psocUpdateState_;
}

// Polls one property until the card marks its reply ready. The reply is one byte longer than the
// data, with the marker in front. A transfer error ends the polling at once, while an unready or
// short reply is retried until kCardNotReady is returned. `data` is written only on success, so a
// caller's preset survives a failure.
USBUpdateableDevice::PropertyResult USBUpdateableDevice::getDeviceProperty(std::uint8_t property, int param1,
                                                                           int param2, void* data, long length) {
  // One more byte is requested than `length`, and the sum has to fit 16 bits: 65534 gives 65535,
  // the largest that does.
  if (length < 0 || length >= 65535) return {kNoInterface, 0};
  Bytes reply(static_cast<std::size_t>(length) + 1);
  // The property sits in the low byte and the low byte of param2 above it: property 128 with
  // param2 1 gives 0x0180.
  const auto index = static_cast<std::uint16_t>(((param2 & 0xFF) << 8) | property);
  const auto value = static_cast<std::uint16_t>(param1);
  // 2 * 1000 / 1 makes 2000 attempts with 1 ms between them.
  for (int attempt = 0; attempt < TIMEOUT_USB_SECONDS * 1000 / USB_RETRY_MS; ++attempt) {
    if (attempt > 0) dispatch::SleepFor(USB_RETRY_MS * kMs);
    // Cleared before each attempt, so a marker left by an earlier short reply cannot pass for a
    // new one.
    std::fill(reply.begin(), reply.end(), 0);
    const InResult in = sendInVendorRequest(kCardRequestProperty, index, value, reply.data(), length + 1);
    if (in.ret != 0) return {kNoInterface, 0};
    if (in.lengRead == length + 1 && reply[0] == kCardReadyMarker) {
      if (length > 0 && data) std::memcpy(data, reply.data() + 1, static_cast<std::size_t>(length));
      return {0, length};
    }
  }
  return {kCardNotReady, 0};
}

// Packs property and parameters as getDeviceProperty does, but sends once: there is no ready
// marker to poll and no retry, and the request's result goes straight to the caller.
std::int32_t USBUpdateableDevice::setDeviceProperty(std::uint8_t property, int param1, int param2,
                                                    const void* data, long length) {
  const auto index = static_cast<std::uint16_t>(((param2 & 0xFF) << 8) | property);
  return sendOutVendorRequest(kCardRequestProperty, index, static_cast<std::uint16_t>(param1), data, length);
}

std::int32_t USBUpdateableDevice::setSimpleDeviceProperty(std::uint8_t property, std::uint8_t value) {
  return setDeviceProperty(property, 0, &value, 1);
}

_IOModuleType USBUpdateableDevice::getIOModuleType(int slot) {
  std::uint8_t type = 0;
  // The slot travels as param1; getVersionInfoFromHardware asks for 0 as primary and 1 as
  // secondary.
  return getDeviceProperty(IOModuleType, slot, &type, 1).ret == 0 ? type : kTypeNotRead;
}

OptionCardType USBUpdateableDevice::getOptionCardType() {
  std::uint8_t type = 0;
  return getDeviceProperty(OptionCardTypeProperty, 0, &type, 1).ret == 0 ? type : kTypeNotRead;
}

void USBUpdateableDevice::fullPowerDown() { setSimpleDeviceProperty(RestartPSoCFirmware, 3); }

// Shared by entering the update mode and completing an image; `property` tells which. The image
// index goes out as a single byte. For binary images, success also needs the card's first
// acknowledgement, so this can block for the full acknowledgement wait.
bool USBUpdateableDevice::setFirmwareUpdateMode(MarivaneIO2FirmwareIndex index, std::uint8_t property) {
  const std::uint8_t raw = static_cast<std::uint8_t>(rawValue(index));
  if (setDeviceProperty(property, 0, &raw, 1) != 0) return false;
  dispatch::SleepFor(1000 * kMs);
  {
    // The count starts again from zero for this step. The inner scope drops the lock before
    // waitForACKValueNewerThan, which takes the same mutex to store the new count.
    std::lock_guard lock(stateMutex_);
    state_.fwuACKValue = 0;
  }
  if (IsBinaryImage(index)) return waitForACKValueNewerThan(0);
  return true;
}

// Makes `index` the current image before the card is asked to switch, because the bootloader route
// and the packet checks depend on it. An index without a case leaves the current image as it was
// but is still sent to the card.
bool USBUpdateableDevice::setFirmwareUpdateDFUMode(MarivaneIO2FirmwareIndex index) {
  using T = MarivaneIO2FirmwareType;
  using S = MarivaneIO2FirmwareSubType;
  switch (index) {
    case I::MainPSoC:
      setImage(T::Main, S::PSoC);
      break;
    case I::MainResource:
      setImage(T::Main, S::Resource);
      break;
    case I::MainFPGA:
      setImage(T::Main, S::FPGA);
      break;
    case I::OptionPSoC:
      setImage(T::Option, S::PSoC);
      break;
    case I::OptionFPGA:
      setImage(T::Option, S::FPGA);
      break;
    case I::PrimaryFPGA:
      setImage(T::Primary, S::FPGA);
      break;
    case I::SecondaryFPGA:
      setImage(T::Secondary, S::FPGA);
      break;
    default:
      break;
  }
  return setFirmwareUpdateMode(index, FirmwareUpdateDFUMode);
}

// Waits until the card's step counter passes `value`, then stores it as the baseline for the next
// step. With a stored count of 4, the wait ends when the card reports 5 or more.
bool USBUpdateableDevice::waitForACKValueNewerThan(std::uint32_t value) {
  std::uint32_t counter = value;
  int budget = MAX_FWU_ACK_WAIT_SEC * FWU_ACK_WAITS_PER_SEC;
  // The polls take 95 s when the card answers at once. A card that stops
  // answering makes every read last its own time limit (2 s of retries, or
  // 5 s of a transfer that never completes), which would stretch the 9500
  // polls over hours: the wait also ends after 95 s of clock.
  const std::uint64_t deadline = dispatch::HostTimeNanos() + std::uint64_t{MAX_FWU_ACK_WAIT_SEC} * 1000 * kMs;
  do {
    dispatch::SleepFor(static_cast<std::uint64_t>(FWU_WAIT_USEC) * 1000);
    --budget;
    std::uint32_t read = 0;
    // A failed read leaves `counter` alone, so it counts as no progress and does not end the wait.
    if (getDeviceProperty(FirmwareUpdateStepACK, 0, &read, 4).ret == 0) counter = read;
  } while (budget > 0 && counter <= value && dispatch::HostTimeNanos() < deadline);
  if (budget <= 0 || counter <= value) return false;
  std::lock_guard lock(stateMutex_);
  state_.fwuACKValue = counter;
  return true;
}

// Sends one slice and, for binary images, holds back until the card has acknowledged it. The slice
// length goes along as param1.
bool USBUpdateableDevice::sendDataPacketToFirmware(const Bytes& data) {
  if (data.size() > static_cast<std::size_t>(FPGA_FIRMWARE_UPDATE_MAX_PACKET_SIZE)) return false;
  if (setDeviceProperty(FirmwareUpdateWritePacket, static_cast<int>(data.size()), data.data(),
                        static_cast<long>(data.size())) != 0)
    return false;
  const ImageUpdateState state = currentImageUpdateState();
  // The baseline is the count stored by the previous wait, so an acknowledgement of the preceding
  // slice cannot be taken for this one.
  if (IsBinaryImage(state.imageIndex())) return waitForACKValueNewerThan(state.fwuACKValue);
  return true;
}

bool USBUpdateableDevice::sendUpdatePacketViaMessages(MarivaneIO2FirmwareType type,
                                                      MarivaneIO2FirmwareSubType subType, const Bytes& data) {
  // Empty data marks the end of the image and becomes the completion request instead of a write.
  if (data.empty()) {
    const std::optional<I> index = FirmwareIndexFor(type, subType);
    if (!index) return false;
    return setFirmwareUpdateMode(*index, FirmwareUpdateComplete);
  }
  const ImageUpdateState state = currentImageUpdateState();
  // Data for an image other than the current one is refused before anything is sent, and the
  // status stays as it was.
  if (type != state.imageType || subType != state.imageSubType) return false;
  for (std::size_t offset = 0; offset < data.size(); offset += FPGA_FIRMWARE_UPDATE_MAX_PACKET_SIZE) {
    // Full slices and then the remainder: 150 bytes go out as 64, 64 and 22.
    const std::size_t n = std::min<std::size_t>(FPGA_FIRMWARE_UPDATE_MAX_PACKET_SIZE, data.size() - offset);
    if (!sendDataPacketToFirmware(Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                        data.begin() + static_cast<std::ptrdiff_t>(offset + n)))) {
      setImageStatus(eZelnarProgressStatus_Failed);
      return false;
    }
  }
  return true;
}

// The status decides what a packet means. While InProgress it is image data, as it is after
// sendUpdateStart; Invalid refuses it. In the other states, Failed and Done included, the call
// opens the image named by type and subtype, and for the main PSoC the data must then be the
// .cyacd header line.
bool USBUpdateableDevice::sendUpdatePacket(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType,
                                           const Bytes& data) {
  switch (imageStatus()) {
    case eZelnarProgressStatus_InProgress:
      if (currentImageUpdateState().imageIndex() == I::MainPSoC) return sendPSoC5UpdatePacket(data);
      return sendUpdatePacketViaMessages(type, subType, data);
    case eZelnarProgressStatus_Invalid:
      return false;
    default:
      break;
  }
  setImage(type, subType);
  const I index = FirmwareIndexFor(type, subType).value_or(I::MainHardware);
  if (index == I::MainPSoC) {
    std::optional<Cyacd_HeaderRecord> header = Cyacd_HeaderRecord::CreateFromTextFileLine(data);
    // A bad header is refused before the card is asked to switch to its update mode.
    if (!header) return false;
    psocUpdateState().psocHeaderRecord = *header;
    if (!setFirmwareUpdateDFUMode(I::MainPSoC)) return false;
    // Comes on top of the second spent in setFirmwareUpdateMode, so about 6 s pass between the
    // mode request and the first bootloader command.
    dispatch::SleepFor(5000 * kMs);
    sentEnterBootloader();
    sendSyncBootloader();
  } else if (!setFirmwareUpdateDFUMode(index)) {
    return false;
  }
  setImageStatus(eZelnarProgressStatus_InProgress);
  return true;
}

// Handles one .cyacd data line: parse, program the row, then compare the checksum the card reports
// with the one from the line. A malformed line returns false without touching the status, whereas
// a row that fails on the card marks the image Failed.
bool USBUpdateableDevice::sendPSoC5UpdatePacket(const Bytes& data) {
  std::optional<Cyacd_DataRecord> record = Cyacd_DataRecord::CreateFromTextFileLine(data);
  if (!record) return false;
  dispatch::SleepFor(350 * kMs);
  PSoCBootloaderCommunication& host = psocUpdateState().bootloaderCom;
  // A record without payload is passed on as an empty row, which the host accepts without writing;
  // the checksum comparison still follows.
  if (!host.programPSoCFirmwareRow(record->rowID, record->rowNumber, record->payload.value_or(Bytes()))) {
    setImageStatus(eZelnarProgressStatus_Failed);
    return false;
  }
  if (!host.verifyChecksumForRow(record->rowID, record->rowNumber, record->rowChecksum)) {
    setImageStatus(eZelnarProgressStatus_Failed);
    return false;
  }
  return true;
}

bool USBUpdateableDevice::setUpdatesEnd() {
  // Idle also replaces an earlier Failed or Done, and setUpdatesBegin relies on that to start from
  // a clear status.
  setImageStatus(eZelnarProgressStatus_Idle);
  return true;
}

bool USBUpdateableDevice::sendUpdateStart(MarivaneIO2FirmwareIndex index) {
  dispatch::SleepFor(1000 * kMs);
  // The part is under way whatever the card answered: a card that did not
  // take the update mode fails the image at its first unacknowledged write.
  const bool accepted = setFirmwareUpdateDFUMode(index);
  setImageStatus(eZelnarProgressStatus_InProgress);
  return accepted;
}

bool USBUpdateableDevice::sendUpdateStop(MarivaneIO2FirmwareIndex index) {
  bool ended = false;
  // The way out follows the current image, not `index`. It is taken even when the image has
  // already failed, so the card is still asked to leave its update mode.
  if (mainPSoCRoute())
    ended = psocUpdateState().bootloaderCom.ExitBootloader();
  else
    ended = setFirmwareUpdateMode(index, FirmwareUpdateComplete);
  // A part that failed, or whose end the card did not take, is no success.
  if (!ended || imageStatus() == eZelnarProgressStatus_Failed) {
    setImageStatus(eZelnarProgressStatus_Failed);
    return false;
  }
  setImageStatus(eZelnarProgressStatus_Done);
  return true;
}

// Hardware indexes are answered with zeros and no request. Type indexes carry the type in the
// third byte, and a type that could not be read still yields a value there, made from
// kTypeNotRead. Only the real version reads can return nothing.
std::optional<_ZelnarVersionInfo> USBUpdateableDevice::getVersionInfoFromHardware(MarivaneIO2FirmwareIndex index) {
  switch (index) {
    case I::MainHardware:
    case I::OptionHardware:
    case I::PrimaryHardware:
    case I::SecondaryHardware:
      return _ZelnarVersionInfo{0, 0, 0};
    case I::PrimaryModuleType:
      return _ZelnarVersionInfo{0, 0, static_cast<std::uint8_t>(getIOModuleType(0))};
    case I::SecondaryModuleType:
      return _ZelnarVersionInfo{0, 0, static_cast<std::uint8_t>(getIOModuleType(1))};
    case I::OptionCardType:
      return _ZelnarVersionInfo{0, 0, static_cast<std::uint8_t>(getOptionCardType())};
    default: {
      std::uint8_t bytes[3] = {0, 0, 0};
      const PropertyResult result = getDeviceProperty(VersionInfo, rawValue(index), bytes, 3);
      if (result.ret != 0 || result.lengRead != 3) return std::nullopt;
      return _ZelnarVersionInfo{bytes[0], bytes[1], bytes[2]};
    }
  }
}

// Packets are refused unless the main PSoC image is current, so bootloader traffic cannot go out
// during another image.
bool USBUpdateableDevice::PSoCBootloaderComm_WritePacket(const Bytes& packet) {
  return mainPSoCRoute() && PSoCBootloaderComm_MainPSoC5_WritePacket(packet);
}

std::optional<Bytes> USBUpdateableDevice::PSoCBootloaderComm_ReadPacketWithLength(std::size_t n) {
  if (!mainPSoCRoute()) return std::nullopt;
  return PSoCBootloaderComm_MainPSoC5_ReadPacketWithLength(n);
}

bool USBUpdateableDevice::PSoCBootloaderComm_MainPSoC5_WritePacket(const Bytes& packet) {
  // 128 data bytes plus the 7 framing bytes of a bootloader packet: 135 is the longest accepted.
  if (packet.size() > MAX_PSOC5_I2C_DATA_TRANSFER_SIZE + 7) return false;
  const std::int32_t ret = sendOutVendorRequest(kCardRequestBootloader, static_cast<std::uint16_t>(packet.size()), 0,
                                                packet.data(), static_cast<long>(packet.size()));
  // The pause follows a failed request as well, so the retries in the bootloader host are spaced
  // by it too.
  dispatch::SleepFor(100 * kMs);
  return ret == 0;
}

// Polls for the ready marker like getDeviceProperty but accepts a short reply, since an answer
// without the expected payload is shorter than n. With n = 10 and 8 bytes received, the 7 bytes
// after the marker are returned.
std::optional<Bytes> USBUpdateableDevice::PSoCBootloaderComm_MainPSoC5_ReadPacketWithLength(std::size_t n) {
  if (n >= 65535) return std::nullopt;
  Bytes reply(n + 1);
  // 500 / 20 gives 25 attempts with 24 pauses between them, 480 ms of waiting besides the
  // transfers.
  for (int attempt = 0; attempt < USBI2C_TIMEOUT_MS / USBI2C_RETRY_MS; ++attempt) {
    if (attempt > 0) dispatch::SleepFor(USBI2C_RETRY_MS * kMs);
    std::fill(reply.begin(), reply.end(), 0);
    const InResult in = sendInVendorRequest(kCardRequestBootloader, static_cast<std::uint16_t>(n), 0, reply.data(),
                                            static_cast<long>(n + 1));
    if (in.ret != 0 || in.lengRead <= 0) return std::nullopt;
    if (reply[0] == kCardReadyMarker)
      return Bytes(reply.begin() + 1, reply.begin() + std::min<long>(in.lengRead, static_cast<long>(n + 1)));
  }
  return std::nullopt;
}

// Asks the card directly whatever the current image is, so it can be polled before a route is set.
bool USBUpdateableDevice::PSoCBootloaderComm_IsConnected() {
  std::uint8_t byte = 0;
  const InResult in = sendInVendorRequest(kCardRequestLinkCheck, 0, 0, &byte, 1);
  return in.ret == 0 && in.lengRead == 1 && byte == kCardLinkUp;
}

}  // namespace fwupdater
