// The option card's answers in its USB mode, outside the bootloader
// protocol's own checks: device-property replies of any length, readiness
// marker and status (getDeviceProperty and what reads through it: versions,
// module and card types, the update steps' acknowledgements), the
// bootloader route's replies (ReadPacketWithLength, the link check) and a
// microcontroller image sent line by line through the card (header and row
// records parsed, rows programmed and verified through the bootloader
// host). Every reply comes from the input; nothing may crash, read or
// write past a buffer, or loop without end.
//
// Input: a list of operations (below), each taking its arguments from the
// input; the card's replies are taken from the input too, as the requests
// come. Each reply starts with a control byte:
//   bits 0-2 == 0   the request fails (an IOReturn error)
//   bit 3           an IN reply starts with the ready marker
//   bit 4           an IN reply fills the whole request; else a length byte
// then the reply's bytes. When the input is used up, property reads answer
// ready with a rising count and every other request fails.
// The clock is the manual one; the device's pauses move it themselves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzReader.h"
#include "MarivaneIOZeVAUpdateUSBDevice.h"
#include "PSoc/PSoCBootloaderCommunication.h"
#include "dispatch/Clock.h"

using namespace fwupdater;
using I = MarivaneIO2FirmwareIndex;

namespace {

fuzz::Reader* gCardInput = nullptr;

std::uint32_t gCardCounter = 0;

IOReturn CardDeviceRequest(void*, IOUSBDevRequest* request) {
  fuzz::Reader& in = *gCardInput;
  if (!in.more()) {
    // Used up: property reads answer ready with a rising count (so that an
    // acknowledgement wait ends at once), everything else fails.
    if (!(request->bmRequestType & 0x80) || request->bRequest != kCardRequestProperty || request->wLength == 0)
      return kIOReturnNoDevice;
    auto* out = static_cast<std::uint8_t*>(request->pData);
    out[0] = kCardReadyMarker;
    ++gCardCounter;
    for (std::size_t i = 1; i < request->wLength; ++i)
      out[i] = static_cast<std::uint8_t>(gCardCounter >> (8 * ((i - 1) % 4)));
    request->wLenDone = request->wLength;
    return kIOReturnSuccess;
  }
  const std::uint8_t control = in.u8();
  if ((control & 7) == 0) return kIOReturnTimeout;
  const bool inward = (request->bmRequestType & 0x80) != 0;
  if (!inward) {
    request->wLenDone = request->wLength;
    return kIOReturnSuccess;
  }
  std::size_t n = (control & 0x10) ? request->wLength : std::min<std::size_t>(in.u8(), request->wLength);
  auto* out = static_cast<std::uint8_t*>(request->pData);
  const std::vector<std::uint8_t> bytes = in.bytes(n);
  n = bytes.size();
  if (n > 0) std::memcpy(out, bytes.data(), n);
  if ((control & 0x08) && request->wLength > 0) {
    out[0] = kCardReadyMarker;
    n = std::max<std::size_t>(n, 1);
  }
  request->wLenDone = static_cast<UInt32>(n);
  return kIOReturnSuccess;
}
ULONG CardAddRef(void*) { return 1; }
ULONG CardRelease(void*) { return 0; }
HRESULT CardQueryInterface(void*, REFIID, LPVOID*) { return E_NOINTERFACE; }
IOReturn CardVendor(void*, UInt16* v) { return *v = 0, kIOReturnSuccess; }
IOReturn CardLocation(void*, UInt32* v) { return *v = 0, kIOReturnSuccess; }

IOUSBDeviceInterface gCardTable{nullptr,   &CardQueryInterface, &CardAddRef, &CardRelease, &CardVendor,
                                &CardVendor, &CardLocation,      &CardDeviceRequest};
IOUSBDeviceInterface* gCardInterface = &gCardTable;

// A .cyacd line: the header or a row record, well formed or not.
Bytes CardImageLine(fuzz::Reader& in) {
  const auto b = in.bytes(in.u8() % 160);
  return Bytes(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    dispatch::UseManualClock();
    dispatch::SetSleepsMoveTheClock(true);
    PSoCBootloaderCommunication::setLogSink(nullptr);
    return true;
  }();
  (void)once;

  fuzz::Reader in(data, size);
  gCardInput = &in;
  USBDeviceInfo info;
  info.interface = &gCardInterface;
  info.locationID = 0x14200000;
  USBUpdateableDevice card(std::move(info));

  for (int step = 0; step < 24 && in.more(); ++step) {
    switch (in.u8() % 10) {
      case 0: {  // a property of any length into a buffer of exactly that size
        const std::uint8_t property = in.u8();
        const int param1 = in.u8(), param2 = in.u8();
        const long length = in.u8() % 70;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
        const auto result = card.getDeviceProperty(property, param1, param2, buffer.empty() ? nullptr : buffer.data(),
                                                   length);
        if (result.ret == 0 && result.lengRead != length) std::abort();
        break;
      }
      case 1:
        if (auto index = FirmwareIndexFromRaw(in.u8() % 16)) (void)card.getVersionInfoFromHardware(*index);
        break;
      case 2:
        (void)card.getIOModuleType(in.u8() % 3);
        (void)card.getOptionCardType();
        break;
      case 3: {  // the bootloader route's reply of any announced length
        card.setFirmwareUpdateDFUMode(I::MainPSoC);
        const std::size_t n = in.u8() % 2 ? in.u8() : (std::size_t{in.u8()} << 8 | in.u8());
        if (auto reply = card.PSoCBootloaderComm_ReadPacketWithLength(n))
          if (reply->size() > n) std::abort();
        break;
      }
      case 4:
        (void)card.PSoCBootloaderComm_IsConnected();
        break;
      case 5:
        (void)card.waitForACKValueNewerThan(in.u32() % 8);
        break;
      case 6: {  // the microcontroller image: a header line, then rows
        card.setUpdatesEnd();
        if (!card.sendUpdatePacket(MarivaneIO2FirmwareType::Main, MarivaneIO2FirmwareSubType::PSoC,
                                   CardImageLine(in)))
          break;
        for (int row = in.u8() % 4; row > 0 && in.more(); --row)
          if (!card.sendUpdatePacket(MarivaneIO2FirmwareType::Main, MarivaneIO2FirmwareSubType::PSoC,
                                     CardImageLine(in)))
            break;
        card.sendUpdateStop(I::MainPSoC);
        break;
      }
      case 7: {  // a binary image's packets and their acknowledgements
        const auto index = FirmwareIndexFromRaw(in.u8() % 14).value_or(I::OptionFPGA);
        if (!card.sendUpdateStart(index)) break;
        const auto piece = in.bytes(in.u8());
        const auto state = card.currentImageUpdateState();
        card.sendUpdatePacket(state.imageType, state.imageSubType, Bytes(piece.begin(), piece.end()));
        card.sendUpdateStop(index);
        break;
      }
      case 8: {  // a bootloader command's reply through the host
        card.setFirmwareUpdateDFUMode(I::MainPSoC);
        PSoCBootloaderCommunication& host = card.psocUpdateState().bootloaderCom;
        switch (in.u8() % 3) {
          case 0: host.EnterBootloader(); break;
          case 1: host.SyncBootloader(); break;
          default: host.getResponseForCommandSent(0x30 + in.u8() % 16); break;
        }
        break;
      }
      default:
        card.setUpdatesEnd();
        break;
    }
  }
  gCardInput = nullptr;
  return 0;
}
