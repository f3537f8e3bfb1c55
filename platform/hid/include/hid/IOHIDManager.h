#pragma once
// The HID manager: finds the HID devices whose properties match a
// dictionary and tells its callbacks when they come and go.
//
// Where devices come from is chosen by MARIVANE_HID_BACKEND: "sim" (the
// default: simulated devices of this process and of the simulated-device
// bus, see hid/SimulatedHID.h), "hidraw" (the computer's own HID devices
// through udev and /dev/hidraw*) or both, "sim,hidraw".
//
// Every callback runs on the run loop the manager is scheduled on, never
// inside the call that caused it. Devices present when the manager is
// scheduled (or when its matching is set) are matched too. The manager is
// a CF object: CFRelease it.

#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "hid/IOHIDDevice.h"
#include "hid/IOHIDKeys.h"

CFTypeID IOHIDManagerGetTypeID();
IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options);
// Opens the manager for use. Fails only when no backend can be reached
// (kIOReturnNotPermitted, kIOReturnError).
IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, IOOptionBits options);
// Stops the manager: no device is matched or removed any more, every
// device it matched is closed, and callbacks not yet run are dropped.
IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options);
// The properties a device must have, each equal (numbers by value); null
// matches every device. Until it is set nothing matches.
void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching);
void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context);
void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context);
void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode);
void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode);
