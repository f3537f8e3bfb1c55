#pragma once
// USB devices as user programs reach them: "IOUSBDevice" entries of the I/O
// registry, found with IOServiceMatching("IOUSBDevice") and the keys below,
// and the device interface a plug-in interface hands out for one.
//
//   IOCFPlugInInterface** plugIn = nullptr;
//   SInt32 score = 0;
//   IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID,
//                                     &plugIn, &score);
//   IOUSBDeviceInterface** device = nullptr;
//   (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID),
//                             reinterpret_cast<LPVOID*>(&device));
//   (*plugIn)->Release(plugIn);
//   (*device)->DeviceRequest(device, &request);
//   (*device)->Release(device);
//
// Where devices come from is chosen by MARIVANE_USB_BACKEND: "sim" (the
// default: simulated devices of this process, see usb/SimulatedUSB.h),
// "libusb" (the computer's own, through libusb) or both, "sim,libusb".
// Matching compares "idVendor" and "idProduct" as 16-bit values, so a
// number made from a UInt16 as SInt16 (negative above 0x7FFF) matches.

#include <cstdint>

#include "cf/CoreFoundation.h"
#include "iokit/IOKitLib.h"

// COM-style plumbing of plug-in interfaces.
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004);

// The registry class of USB devices and their properties (numbers).
inline constexpr char kIOUSBDeviceClassName[] = "IOUSBDevice";
inline constexpr char kUSBVendorID[] = "idVendor";
inline constexpr char kUSBProductID[] = "idProduct";
inline constexpr char kUSBDevicePropertyLocationID[] = "locationID";

// The user-client type of USB devices, the plug-in interface and the
// device interface.
// 6C1F3A52-9E04-4B7D-A8E1-2D95C0B7F413
#define kIOUSBDeviceUserClientTypeID                                                                             \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x6C, 0x1F, 0x3A, 0x52, 0x9E, 0x04, 0x4B, 0x7D, 0xA8,  \
                                 0xE1, 0x2D, 0x95, 0xC0, 0xB7, 0xF4, 0x13)
// 0B8E7D21-54C6-4F9A-9D3E-71A2C4E85B60
#define kIOCFPlugInInterfaceID                                                                                   \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x0B, 0x8E, 0x7D, 0x21, 0x54, 0xC6, 0x4F, 0x9A, 0x9D,  \
                                 0x3E, 0x71, 0xA2, 0xC4, 0xE8, 0x5B, 0x60)
// D4A95E07-3B18-4C62-B7F0-8E16A3D92C45
#define kIOUSBDeviceInterfaceID                                                                                  \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xD4, 0xA9, 0x5E, 0x07, 0x3B, 0x18, 0x4C, 0x62, 0xB7,  \
                                 0xF0, 0x8E, 0x16, 0xA3, 0xD9, 0x2C, 0x45)

// One control transfer on the default pipe.
struct IOUSBDevRequest {
  UInt8 bmRequestType = 0;
  UInt8 bRequest = 0;
  UInt16 wValue = 0;
  UInt16 wIndex = 0;
  UInt16 wLength = 0;
  void* pData = nullptr;
  UInt32 wLenDone = 0;  // bytes moved
};

// The interface of a plug-in: ask it for the interface you want, then
// release it.
struct IOCFPlugInInterface {
  void* _reserved;
  HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv);
  ULONG (*AddRef)(void* thisPointer);
  ULONG (*Release)(void* thisPointer);
  UInt16 version;
  UInt16 revision;
};

// The device interface of one USB device. DeviceRequest is synchronous;
// a device that does not answer within 5 s of process clock ends it with
// kIOReturnTimeout, a device that left with kIOReturnNoDevice; a device the
// system does not let this user open answers kIOReturnNotPermitted.
struct IOUSBDeviceInterface {
  void* _reserved;
  HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv);
  ULONG (*AddRef)(void* thisPointer);
  ULONG (*Release)(void* thisPointer);
  IOReturn (*GetDeviceVendor)(void* self, UInt16* vendor);
  IOReturn (*GetDeviceProduct)(void* self, UInt16* product);
  IOReturn (*GetLocationID)(void* self, UInt32* locationID);
  IOReturn (*DeviceRequest)(void* self, IOUSBDevRequest* request);
};

// The plug-in interface of a service for the given plug-in type:
// kIOReturnUnsupported for another type or interface, kIOReturnNoDevice for
// a service that is no USB device or is gone, kIOReturnNoResources for a
// device whose user client cannot be made. *theInterface holds one
// reference on success.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface, SInt32* theScore);
