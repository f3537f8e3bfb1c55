#pragma once
// What a HID device says of itself on Linux: its report descriptor (the
// sizes of its reports), the HID_ID of its udev entry and the USB port path
// its location ID is made from. Input of any content is answered with
// nothing, never read past its end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hid {

// The largest report of each kind in bytes, report-ID byte included when
// the device numbers its reports.
struct ReportSizes {
  std::uint32_t maxInput = 0;
  std::uint32_t maxOutput = 0;
  std::uint32_t maxFeature = 0;
  bool usesReportIDs = false;
};
// Nothing for a descriptor that is empty, truncated, unbalanced (collections,
// push and pop), names report ID 0, uses a reserved item type, describes no
// report of any size or one larger than a HID report can be (16384 bytes).
std::optional<ReportSizes> ParseReportDescriptor(const std::uint8_t* bytes, std::size_t length);

// "0003:0000046D:0000C52B": bus type, vendor and product in hex. Nothing
// when the text has another shape or an ID does not fit 16 bits.
struct HIDIdentity {
  std::uint32_t busType = 0;
  std::uint16_t vendorID = 0;
  std::uint16_t productID = 0;
};
std::optional<HIDIdentity> ParseHIDID(const std::string& value);

// The location ID of a USB device from its name in sysfs ("3-1.4"): the bus
// number in bits 24-31, then one nibble per port of the path from bit 20
// down (3-1.4 gives 0x03140000); at most six ports, each 1 to 15. Nothing
// for any other name.
std::optional<std::uint32_t> USBLocationID(const std::string& usbDeviceName);

}  // namespace hid
