#pragma once
// One HID device, as its manager hands it to the matching callback (a CF
// object the manager owns: retain it to keep it).
//
// Its input reports reach the registered callback on the run loop of its
// manager, each cut to the registered buffer; none arrive before the
// device is opened, after it is closed or after it was removed.
// IOHIDDeviceSetReport is synchronous and may be called from any thread.

#include <cstdint>

#include "cf/CoreFoundation.h"
#include "hid/IOHIDKeys.h"

CFTypeID IOHIDDeviceGetTypeID();
// A property of the device (kIOHIDVendorIDKey ...); null when it has none.
// Not retained.
CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key);
// kIOReturnNoDevice once the device was removed; kIOReturnExclusiveAccess
// while another client holds it seized; kIOReturnNotPermitted when the
// system does not let this user open it.
IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options);
IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options);
// The buffer must stay valid until the device is closed or the callback
// registered again (null callback: none).
void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, std::uint8_t* report, CFIndex reportLength,
                                            IOHIDReportCallback callback, void* context);
// Sends one report (for report ID 0 the bytes carry no report-ID byte).
// kIOReturnNoDevice on a removed or closed device, kIOReturnNotOpen on one
// never opened, kIOReturnBadArgument for a bad type, ID or length.
IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                              const std::uint8_t* report, CFIndex reportLength);
