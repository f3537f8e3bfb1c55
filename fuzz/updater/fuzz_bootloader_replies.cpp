// The bootloader host against replies of any length and content: the
// response check on the raw input, then every host operation over a
// transport whose writes succeed or fail and whose reads answer the next
// piece of the input, or nothing. The sleeps of the host move the manual
// clock themselves, so retries cost no time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "FuzzReader.h"
#include "PSoc/PSoCBootloaderCommunication.h"
#include "dispatch/Clock.h"

using namespace fwupdater;
using Host = PSoCBootloaderCommunication;

namespace {

class FuzzTransport : public PSoCBootloaderCommProtocol {
 public:
  explicit FuzzTransport(fuzz::Reader& in) : in_(in), payload_(in.u8() % 2 ? 57 : 128) {}
  void PSoCBootloaderComm_Open() override {}
  void PSoCBootloaderComm_Close() override {}
  bool PSoCBootloaderComm_WritePacket(const Bytes& packet) override {
    if (packet.size() < 7 || packet.size() > payload_ + 7) std::abort();  // the host keeps to the payload
    return in_.u8() != 0xFF;
  }
  std::optional<Bytes> PSoCBootloaderComm_ReadPacketWithLength(std::size_t) override {
    const std::uint8_t length = in_.u8();
    if (length == 0xFF || !in_.more()) return std::nullopt;
    return in_.bytes(length);
  }
  bool PSoCBootloaderComm_IsConnected() override { return in_.u8() != 0xFF; }
  std::size_t PSoCBootloaderComm_MaxPayloadSize() override { return payload_; }

 private:
  fuzz::Reader& in_;
  std::size_t payload_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool clock = [] {
    dispatch::UseManualClock();
    dispatch::SetSleepsMoveTheClock(true);
    Host::setLogSink(nullptr);  // the system log would take most of the time
    return true;
  }();
  (void)clock;

  const int check = Host::basicResponseCheck(Bytes(data, data + size));
  if (check < 0 || check > 0xFF) std::abort();

  fuzz::Reader in(data, size);
  Host::setCheckSumType(in.u8() & 1);
  FuzzTransport transport(in);
  Host host(&transport);
  for (int step = 0; step < 16 && in.more(); ++step) {
    const std::uint8_t array = in.u8() % 66;  // also past the last array
    const std::uint16_t row = static_cast<std::uint16_t>(in.u8() << 8 | in.u8());
    switch (in.u8() % 8) {
      case 0:
        host.EnterBootloader();
        break;
      case 1:
        host.SyncBootloader();
        break;
      case 2:
        host.ExitBootloader();
        break;
      case 3:
        host.validatePSOCFirmwareRow(array, row);
        break;
      case 4:
        host.programPSoCFirmwareRow(array, row, in.bytes(in.u8() * 2u));
        break;
      case 5:
        host.verifyChecksumForRow(array, row, in.u8());
        break;
      case 6:
        host.getResponseForCommandSent(0x30 + in.u8() % 16);
        break;
      default:
        Host::basicResponseCheck(in.bytes(in.u8()));
        break;
    }
  }
  Host::setCheckSumType(0);
  return 0;
}
