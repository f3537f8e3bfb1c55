#pragma once
// Simulated HID devices (the remote-control unit, the option card in its
// bootloader mode). A plugged device reaches the HID managers of its own
// process directly and those of other processes of the same user through
// the simulated-device bus: a folder holding one SOCK_SEQPACKET socket per
// device, named after its location ID in hex ("14200000.hid").
//
// The bus folder is $MARIVANE_HID_BUS_DIR, else $XDG_RUNTIME_DIR/marivane/hid,
// else "hid" in the audio server's fallback runtime folder
// (/tmp/marivane-<uid>/hid); it is kept at mode 0700 and both ends accept
// only peers of their own user. On a connection the device first sends its
// properties as an XML property list, then one message per input report;
// input reports go to every client that opened the device. A closed
// connection is a removal; a malformed message drops the connection.
//
//   hid::sim::Device remote({.vendorID = 0x1234, .productID = 0x23, .locationID = 0x14200000,
//                            .maxInputReportSize = 64, .maxOutputReportSize = 64});
//   remote.setOutputHandler([](IOHIDReportType, uint32_t id, const uint8_t* p, size_t n) { ... });
//   remote.plug();
//   remote.sendInputReport(report, 64);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hid/IOHIDKeys.h"

namespace hid::sim {

struct DeviceProperties {
  std::uint16_t vendorID = 0;
  std::uint16_t productID = 0;
  std::uint32_t locationID = 0;
  std::uint32_t maxInputReportSize = 64;
  std::uint32_t maxOutputReportSize = 64;
};

enum class Reach {
  ProcessAndBus,  // this process's managers and, through the bus, the others
  ProcessOnly,    // this process's managers only
};

class Device {
 public:
  // Called for every report a client sends, on the sending thread for a
  // client of this process and on a bus thread for one of another; the
  // bytes carry no report-ID byte.
  using OutputHandler =
      std::function<void(IOHIDReportType type, std::uint32_t reportID, const std::uint8_t* bytes, std::size_t length)>;

  explicit Device(DeviceProperties properties, Reach reach = Reach::ProcessAndBus);
  ~Device();  // unplugs
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceProperties& properties() const;
  void setOutputHandler(OutputHandler handler);

  // Attaches the device: managers of this process see it at once, others
  // once its bus socket exists. False (with a message) when the bus socket
  // cannot be made, for instance because a live device already holds that
  // location; the device is then not attached anywhere.
  bool plug(std::string* error = nullptr);
  // Detaches it: every manager hears of the removal and its clients are
  // closed.
  void unplug();
  bool plugged() const;

  // Sends one input report (report ID 0: no report-ID byte) to every client
  // that opened the device; false while unplugged.
  bool sendInputReport(const std::uint8_t* bytes, std::size_t length, std::uint32_t reportID = 0);

  // Clients that hold the device open now (of every process).
  std::size_t openClientCount() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The bus folder as the environment names it (not created here).
std::string BusDirectory();
// Connections either end dropped because a peer sent a malformed message
// or took no messages.
std::uint64_t DroppedConnectionCount();
// How long either end of a bus connection waits for a peer of another
// process: for room in a socket the peer does not read (in real time; the
// connection then ends), and for a device's answer to an open (on the
// process clock, see dispatch/Clock.h; the open then fails with
// kIOReturnNotResponding and the caller goes on). Two seconds unless set,
// 1 ms to 60 s; answers the patience it replaces.
std::chrono::milliseconds SetBusPatience(std::chrono::milliseconds patience);

}  // namespace hid::sim
