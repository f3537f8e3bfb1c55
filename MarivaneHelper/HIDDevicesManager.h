#pragma once
// The remote-control unit's transport: finds the attached units through the
// HID manager (matched by vendor and product ID), opens each and hands its
// input reports to one receiver, tells its listeners when the set of units
// changes and sends output reports to every unit. It knows nothing of what
// the reports say.
//
// Everything runs on the main run loop, where the manager is scheduled; the
// list of units is changed there under the transport's lock, so a thread
// that sends reports itself (the LED flash) works on a copy taken under it.
//
// A unit is opened on the main loop as it is matched, and listed with the
// open's result. An open the unit does not answer holds the main loop for
// the HID layer's patience; the units matched while it waited (the rest of
// the pass: units plugged together) are opened side by side off the main
// loop instead, each listed as its open ends, so that a pass of units that
// do not answer holds the main loop for that one patience in all.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cf/CoreFoundation.h"
#include "hid/IOHIDLib.h"

class hidDataReceiverProtocol {
 public:
  virtual ~hidDataReceiverProtocol() = default;
  virtual void dataReceived(const UInt8* report, CFIndex reportLength) = 0;
};

class devicesChangedNotificationProtocol {
 public:
  virtual ~devicesChangedNotificationProtocol() = default;
  virtual void devicesChanged() = 0;
};

// One attached unit.
class HIDDevice : public std::enable_shared_from_this<HIDDevice> {
 public:
  // Reads the device's properties, opens it and registers for its input
  // reports; null for a device lacking "LocationID", "MaxInputReportSize",
  // "ProductID" or "VendorID", or whose IDs do not fit 16 bits.
  static std::shared_ptr<HIDDevice> create(IOHIDDeviceRef device);
  // The same without the open: the caller opens the device (on any thread)
  // and hands the open's result to adoptOpen on the main thread.
  static std::shared_ptr<HIDDevice> createUnopened(IOHIDDeviceRef device);
  // Takes the result of the device's open: once it succeeded, the device is
  // opened and its input reports come to dataReceived.
  void adoptOpen(IOReturn result);
  ~HIDDevice();  // closes the device
  HIDDevice(const HIDDevice&) = delete;
  HIDDevice& operator=(const HIDDevice&) = delete;

  // Hands the report to the receiver, when one is set.
  void dataReceived(const UInt8* report, CFIndex reportLength);
  // Closes the device: no report arrives afterwards and every send answers
  // kIOReturnNoDevice.
  void close();
  // One output report (report ID 0).
  IOReturn send(const UInt8* bytes, CFIndex length);

  UInt16 pid = 0;
  UInt16 vid = 0;
  UInt32 location = 0;
  IOHIDDeviceRef deviceRef = nullptr;  // retained
  UInt32 maxInputReportLength = 0;
  std::vector<UInt8> inputReceiveBuffer;
  std::weak_ptr<hidDataReceiverProtocol> dataReceivedDelegate;
  // The firmware progress status: Idle (0), never changed by the helper.
  UInt32 status = 0;
  bool opened = false;

 private:
  HIDDevice() = default;
  static void InputReport(void* context, IOReturn result, void* sender, IOHIDReportType type, std::uint32_t reportID,
                          std::uint8_t* report, CFIndex reportLength);
};

class HIDDevicesManager : public std::enable_shared_from_this<HIDDevicesManager> {
 public:
  // Stores the IDs and sets up the matching on the calling thread's run loop.
  static std::shared_ptr<HIDDevicesManager> create(UInt16 vendorID, UInt16 productID);
  ~HIDDevicesManager();
  HIDDevicesManager(const HIDDevicesManager&) = delete;
  HIDDevicesManager& operator=(const HIDDevicesManager&) = delete;

  void setupDeviceMatching();
  void hidDeviceMatch(IOHIDDeviceRef device);
  void hidDeviceRemove(IOHIDDeviceRef device);

  // A copy of the attached units, taken under the transport's lock.
  std::vector<std::shared_ptr<HIDDevice>> devicesSnapshot() const;
  // Sends one output report of 64 bytes to every unit of the list given, in
  // list order (a shorter report is padded with zeros, a longer one cut).
  // Results are ignored. Nothing goes out once the transport is closed.
  void sendReport(const std::vector<std::shared_ptr<HIDDevice>>& devices, const std::vector<UInt8>& bytes);
  void sendReport(const std::vector<std::shared_ptr<HIDDevice>>& devices, const UInt8* bytes, std::size_t length);
  // Sends `finalReport` to every unit, then stops for good: the HID manager
  // is closed, every unit closed and dropped, and no report is sent again.
  void closeAfter(const std::vector<UInt8>& finalReport);

  std::vector<std::weak_ptr<devicesChangedNotificationProtocol>> deviceChangeListeners;
  UInt16 matchPID = 0;
  UInt16 matchVID = 0;
  IOHIDManagerRef hidMgr = nullptr;  // owned
  // Changed on the main thread under the lock; read there without it.
  std::vector<std::shared_ptr<HIDDevice>> hidDevices;

 private:
  HIDDevicesManager() = default;
  void tellListeners();
  // Lists the unit and tells the listeners, unless the transport closed.
  void list(const std::shared_ptr<HIDDevice>& device);
  // The pass's patience is spent: the opens of the units matched before the
  // main loop turns again go aside.
  void spendPass();
  // Opens the unit off the main loop; it is listed once the open ends.
  void openAside(const std::shared_ptr<HIDDevice>& device);
  void openedAside(IOHIDDeviceRef device, IOReturn result);

  mutable std::mutex lock_;
  std::mutex sendMutex_;  // orders the sends and the final report
  bool closed_ = false;
  // Main thread only:
  CFRunLoopRef loop_ = nullptr;  // where the HID manager is scheduled
  bool passSpent_ = false;
  std::vector<std::shared_ptr<HIDDevice>> opening_;  // opens under way aside
};

// The length of every output report.
inline constexpr std::size_t kRemoteOutputReportLength = 64;
