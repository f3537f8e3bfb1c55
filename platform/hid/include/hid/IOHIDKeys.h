#pragma once
// Keys, report types, options and callback shapes of the HID manager and
// HID devices.

#include <cstdint>

#include "cf/CoreFoundation.h"
#include "iokit/IOReturn.h"

// Device properties (numbers).
inline constexpr char kIOHIDVendorIDKey[] = "VendorID";
inline constexpr char kIOHIDProductIDKey[] = "ProductID";
inline constexpr char kIOHIDLocationIDKey[] = "LocationID";
inline constexpr char kIOHIDMaxInputReportSizeKey[] = "MaxInputReportSize";
inline constexpr char kIOHIDMaxOutputReportSizeKey[] = "MaxOutputReportSize";

enum IOHIDReportType : std::uint32_t {
  kIOHIDReportTypeInput = 0,
  kIOHIDReportTypeOutput = 1,
  kIOHIDReportTypeFeature = 2,
  kIOHIDReportTypeCount = 3,
};

// Options of IOHIDManagerOpen and IOHIDDeviceOpen.
enum : IOOptionBits {
  kIOHIDOptionsTypeNone = 0,
  // Exclusive use: while one client holds the device seized, every other
  // open of it is refused.
  kIOHIDOptionsTypeSeizeDevice = 1,
};

using IOHIDManagerRef = struct __IOHIDManager*;
using IOHIDDeviceRef = struct __IOHIDDevice*;

using IOHIDCallback = void (*)(void* context, IOReturn result, void* sender);
using IOHIDDeviceCallback = void (*)(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
using IOHIDReportCallback = void (*)(void* context, IOReturn result, void* sender, IOHIDReportType type,
                                     std::uint32_t reportID, std::uint8_t* report, CFIndex reportLength);
