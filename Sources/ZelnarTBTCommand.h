#pragma once
// The plug-in's only channel to the interface's kernel driver: opens the
// driver's user client on a unit's service, calls its six methods (with
// retries), sends the 120-byte command packet, issues the miscellaneous
// requests, maps the four shared memory regions, receives the driver's
// notification messages on the main run loop and hands each incoming
// packet to the unit, and reads a few registry properties of the service.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "MarivaneIO2DeviceProperty.h"
#include "cf/CoreFoundation.h"
#include "iokit/IOKitLib.h"

// ---------------------------------------------------------------------------
// The command and notification packet. Multi-byte integers are
// little-endian; a multi-byte value inside the data area has the byte order
// its property defines.
struct _Quorinth2DriverCommandPacket {
  UInt64 leadingWord;     // 1 in every packet the plug-in sends
  UInt8 messageType;      // _Quorinth2CommandMessageType
  UInt8 deviceProperty;   // _MarivaneIO2DeviceProperty
  UInt8 index1;           // channel, output, module slot, insert, ... per property
  UInt8 index2;           // mixer, trim kind, ...; 0 when the property has none
  UInt8 dataLength;       // 0 to 107
  UInt8 data[107];        // bytes after dataLength carry no meaning
};
static_assert(sizeof(_Quorinth2DriverCommandPacket) == 120, "the driver exchanges 120-byte packets");
static_assert(offsetof(_Quorinth2DriverCommandPacket, leadingWord) == 0);
static_assert(offsetof(_Quorinth2DriverCommandPacket, messageType) == 8);
static_assert(offsetof(_Quorinth2DriverCommandPacket, deviceProperty) == 9);
static_assert(offsetof(_Quorinth2DriverCommandPacket, index1) == 10);
static_assert(offsetof(_Quorinth2DriverCommandPacket, index2) == 11);
static_assert(offsetof(_Quorinth2DriverCommandPacket, dataLength) == 12);
static_assert(offsetof(_Quorinth2DriverCommandPacket, data) == 13);

inline constexpr UInt32 kQuorinth2PacketSize = 120;
inline constexpr UInt32 kQuorinth2PacketHeaderSize = 13;
inline constexpr UInt32 kQuorinth2MaxPacketDataLength = 107;
// A notification message carries a 24-byte message header, then the packet.
inline constexpr UInt32 kQuorinth2NotificationHeaderSize = 24;

enum _Quorinth2CommandMessageType : UInt8 {
  kCommandMessageSet = 1,       // set a property, one data byte
  kCommandMessageSetData = 2,   // set a property with a data block
  kCommandMessageGet = 3,       // ask for one property; the answer arrives as a packet
  kCommandMessageGetAll = 4,    // ask for all persistent properties
  kCommandMessageUnitGone = 5,  // from the driver: the unit is going away
};

// Method selectors of the user client (type 0).
enum _Quorinth2DriverMethods : UInt32 {
  kDriverMethodOpen = 0,
  kDriverMethodClose = 1,
  kDriverMethodStartHardware = 2,  // structure input: u32 sample depth
  kDriverMethodStopHardware = 3,
  kDriverMethodSendCommand = 4,    // structure input: one packet
  kDriverMethodMiscRequest = 5,    // structure input: a request block
};

// Miscellaneous requests (driver method 5); the block begins with the
// u32 request number.
enum _Quorinth2MiscRequestType : UInt32 {
  kMiscRequestRemoteI2CConnection = 0,    // S
  kMiscRequestReadRemoteI2C = 1,          // I
  kMiscRequestWriteRemoteI2C = 2,         // W
  kMiscRequestBootloaderStatus = 3,       // R, 4 bytes
  kMiscRequestPrepareFirmwareUpdate = 4,  // S
  kMiscRequestResumePSoCQueue = 5,        // S
  kMiscRequestEnableTimeStamp = 6,        // S
  kMiscRequestSetSneaky = 7,              // S
  kMiscRequestKextVersion = 8,            // V
  kMiscRequestMultiUnitPhase = 9,         // R
  kMiscRequestSetSyncPauses = 10,         // S
  kMiscRequestOverUnderflow = 11,         // R, 4 bytes
  kMiscRequestUnused12 = 12,              // R
  kMiscRequestBAR0Registers = 13,         // R, 132 bytes
  kMiscRequestCurrentAIM = 14,            // R, 4 bytes
  kMiscRequestSneakyBit = 15,             // R, 4 bytes
};

// Memory types of the user client, with the options the unit maps them with.
enum _Quorinth2MemoryType : UInt32 {
  kMemoryTypePlaybackBuffer = 0,  // options 1 (anywhere)
  kMemoryTypeRecordBuffer = 1,    // options 1 (anywhere)
  kMemoryTypeTimeStamp = 2,       // options 0x1001 (anywhere, read-only): u64 sample time, u64 host time
  kMemoryTypeMeters = 3,          // options 0x1001 (anywhere, read-only)
};

// State of the unit's microcontroller (request 3).
enum _Quorinth2BootloaderStatus : UInt32 {
  kBootloaderStatusRunningApplication = 1,
  kBootloaderStatusInBootloader = 2,
};

// What the unit is told of its place in a multi-unit system.
struct _MultiUnitSettings {
  bool multiUnit;       // the unit belongs to a multi-unit system
  UInt32 roleNumber;    // the 32-bit number of the unit's role; its low byte is sent
};

// The receiver of the driver's packets: the unit. The driver link calls it
// on the main thread, one packet at a time, in arrival order; the packet
// is valid only during the call. The result is the unit's own (0 when
// nothing in particular happened).
class ZelnarTBTPacketReceiver {
 public:
  virtual ~ZelnarTBTPacketReceiver() = default;
  virtual OSStatus packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) = 0;
};

class ZelnarTBTCommand {
 public:
  // The service is not retained; the caller keeps it alive.
  explicit ZelnarTBTCommand(io_service_t service);
  virtual ~ZelnarTBTCommand();
  ZelnarTBTCommand(const ZelnarTBTCommand&) = delete;
  ZelnarTBTCommand& operator=(const ZelnarTBTCommand&) = delete;

  io_service_t service() const { return mService; }
  io_connect_t connection() const { return mConnection.load(); }
  // How many packets never reached the unit (its connection closed or the
  // driver refused them) since the command set was made.
  std::uint32_t undeliveredPackets() const { return mUndelivered.load(); }

  // --- Connection ----------------------------------------------------------
  bool openConnection();
  bool closeConnection();
  bool startHardware(UInt32 sampleDepth);
  bool stopHardware();

  // The single road to the driver: calls the method and retries any
  // failure, pausing 200 us on the process clock after a busy answer, up to
  // 10000 calls in all. Returns the status of the last call.
  IOReturn _callMethod(UInt32 selector, const UInt64* scalarInput, UInt32 scalarInputCount,
                       const void* structInput, size_t structInputSize, UInt64* scalarOutput,
                       UInt32* scalarOutputCount, void* structOutput, size_t* structOutputSize) const;

  // --- Packets -------------------------------------------------------------
  // Fills a packet (leading word 1, the five header bytes, `length` bytes of
  // data) and sends it with method 4. A length above 107, or data missing
  // for a nonzero length, is refused without a call.
  virtual bool _sendIOKitCommand(UInt8 messageType, _MarivaneIO2DeviceProperty property, UInt8 index1,
                                 UInt8 index2, UInt32 length, const void* data);
  bool _sendCommand(_MarivaneIO2DeviceProperty property, UInt8 value);
  bool _sendCommand(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 value);
  bool _sendCommand(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt32 length, const void* data);
  bool _sendCommand(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 index2, UInt32 length,
                    const void* data);
  bool _sendGetRequest(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 index2);
  bool _sendGetAllRequest();

  // Fixed senders.
  virtual bool setSampleRate(UInt32 sampleRateIndex);
  bool setMeterPeakHold(UInt32 mode);
  bool setMeterOverHold(UInt32 mode);
  bool setIdentify(bool on);
  bool setWordClockInputTermination(bool on);
  bool setMultiUnitSettings(const _MultiUnitSettings& settings);

  // --- Miscellaneous requests ------------------------------------------------
  // Builds the block of the request's form and calls method 5. Form S needs
  // exactly one byte; forms R and I read `length` bytes into the buffer;
  // form W writes them; form V reads 4 bytes. A request above 15 fails.
  bool _sendMiscellaneousIOKitCommand(UInt32 request, void* buffer, UInt32 length) const;
  bool enableTimeStamp(bool on);
  bool _setMultiUnitSyncPauses(UInt8 pauses);
  // major << 16 | minor << 8 | third number; 0 when the request fails.
  UInt32 _getKextVersion() const;
  void _getOverUnderFlow(bool* overflow, bool* underflow) const;
  // Copies min(count, 33) device registers when count > 0.
  void getBAR0Registers(UInt32* registers, int count) const;

  // --- Memory --------------------------------------------------------------
  bool mapIOKitMemory(UInt32 type, IOOptionBits options, mach_vm_size_t* size, mach_vm_address_t* address);
  void unmapIOKitMemory(UInt32 type, mach_vm_address_t address);

  // --- Notifications -------------------------------------------------------
  // Registers the receiver for the driver's packets, delivered on the main
  // run loop. Any earlier registration is dropped first.
  bool registerNotification(ZelnarTBTPacketReceiver* unit);
  // Stops the deliveries: a packet still queued is dropped. A packet being
  // handed over on the main loop right now still reaches the receiver.
  bool unregisterNotification();
  // The same, and waits until a packet being handed over on another thread
  // has been taken: afterwards the receiver is never called again, so it
  // may go. The caller holds no lock the receiver takes for a packet. From
  // inside a delivery it does not wait for that delivery itself.
  void endNotifications();
  // How many endNotifications calls, of any command, wait now for a packet
  // being handed over on another thread.
  static int EndsWaitingForADelivery();
  // Hands the packet behind the message header to the receiver `info`.
  // A message too short to hold the header and a packet, or a packet whose
  // data length is above 107, is dropped.
  static void driverMessageDeliveryCallback(CFMachPortRef port, void* message, CFIndex size, void* info);

  // --- Registry ------------------------------------------------------------
  void readRingBufferSize(SInt32* frames) const;
  void readDeviceUID(CFStringRef* uid) const;
  io_registry_entry_t getIOThunderboltSwitchObject(bool refresh);
  UInt64 getThunderboltUID();

 protected:
  io_service_t mService;
  io_registry_entry_t mSwitchObject;
  // Opened and closed on the plug-in's queues while packets from the unit
  // use it on the main loop: every read takes it once.
  std::atomic<io_connect_t> mConnection;
  std::atomic<std::uint32_t> mUndelivered{0};
  CFRunLoopSourceRef mRunLoopSource;
  CFMachPortRef mNotificationPort;

 private:
  struct Registration;
  // The port's callout: the same, to the receiver the registration `info`
  // holds, unless the deliveries have ended.
  static void registeredMessageCallback(CFMachPortRef port, void* message, CFIndex size, void* info);
  // The receiver the port delivers to and the deliveries under way; the
  // port keeps it for as long as a delivery may still look at it.
  Registration* mRegistration = nullptr;
};
