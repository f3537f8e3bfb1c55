/*
 * Talks to a unit's kernel service over one user-client connection. Packets and request blocks are
 * built here in the driver's byte layout and go out through _callMethod, which retries failures
 * and reads the shared mConnection afresh for each attempt, so a close on another thread ends the
 * retries. Incoming packets travel the other way: a Mach port on the main run loop receives them,
 * and a reference-counted Registration passes them to the receiver. openConnection comes before
 * sending, mapping or registering, and endNotifications must return before the receiver is
 * destroyed. Registry reads need only the service.
 */
#include "ZelnarTBTCommand.h"

#include <syslog.h>

#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ZelnarIOKitUtility.h"
#include "dispatch/Clock.h"

// PutU32 and the packet copies move host-order bytes unchanged, so a big-endian host would need
// byte swaps there.
static_assert(std::endian::native == std::endian::little,
              "the packet's multi-byte fields are little-endian, as this host's are");

namespace {

// If every call answers busy, the 9999 pauses of 200 us hold the calling thread for about 2 s,
// besides the calls themselves.
constexpr UInt32 kMaxMethodCalls = 10000;
constexpr std::uint64_t kBusyPauseNanos = 200'000;  // 200 us
constexpr UInt32 kUserClientType = 0;
constexpr UInt32 kBAR0RegisterCount = 33;

enum class MiscForm { S, R, I, W, V };

// Requests 3, 9 and 11 to 15 reach the default. A new request that sends data must get its own
// case, or its buffer would be taken as room for a reply.
MiscForm FormOfRequest(UInt32 request) {
  switch (request) {
    case kMiscRequestRemoteI2CConnection:
    case kMiscRequestPrepareFirmwareUpdate:
    case kMiscRequestResumePSoCQueue:
    case kMiscRequestEnableTimeStamp:
    case kMiscRequestSetSneaky:
    case kMiscRequestSetSyncPauses:
      return MiscForm::S;
    case kMiscRequestReadRemoteI2C:
      return MiscForm::I;
    case kMiscRequestWriteRemoteI2C:
      return MiscForm::W;
    case kMiscRequestKextVersion:
      return MiscForm::V;
    default:
      return MiscForm::R;
  }
}

// Rounds up to a multiple of four: 5 gives 8, while 8 and 0 stay as they are.
constexpr UInt32 RoundUp4(UInt32 n) { return (n + 3u) & ~3u; }

// The block must already hold at + 4 bytes, as nothing is checked here. Copying bytes also avoids
// any alignment demand on the position.
void PutU32(std::vector<UInt8>& block, size_t at, UInt32 value) { std::memcpy(block.data() + at, &value, 4); }

}  // namespace

// The receiver the command's ports deliver to. The port's callout runs on
// the main loop while the unit may go on another thread: a delivery takes
// the receiver under the lock and counts itself, and the end of the
// deliveries waits for the count to fall before the unit may go. The
// command and each of its ports hold a reference.
struct ZelnarTBTCommand::Registration {
  // Starts at 1 for the command that creates it, so the command calls Release once without a
  // matching Retain.
  std::atomic<int> references{1};
  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by the mutex; null means that packets are dropped.
  ZelnarTBTPacketReceiver* receiver = nullptr;
  // Calls into the receiver now in progress, guarded by the mutex.
  int delivering = 0;

  // The registration whose packet this thread is handing over, if any.
  static thread_local Registration* tCurrent;

  static const void* Retain(const void* info) {
    static_cast<Registration*>(const_cast<void*>(info))->references.fetch_add(1);
    return info;
  }
  static void Release(const void* info) {
    auto* registration = static_cast<Registration*>(const_cast<void*>(info));
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (registration->references.fetch_sub(1) == 1) delete registration;
  }

  // No receiver from now on; with `wait`, also none still being called on
  // another thread when this returns.
  void end(bool wait) {
    std::unique_lock<std::mutex> lock(mutex);
    receiver = nullptr;
    if (!wait) return;
    // A call made from inside packetFromHardwareArrived finds its own delivery in the count. With
    // that as the one delivery, 1 <= 1 returns at once instead of waiting for itself.
    const int own = tCurrent == this ? 1 : 0;
    if (delivering <= own) return;
    ++sWaitingEnds;
    // The wait gives up the mutex while it sleeps, which lets the delivery on the other thread
    // lock it and lower the count.
    idle.wait(lock, [&] { return delivering <= own; });
    --sWaitingEnds;
  }

  // Ends of deliveries that wait now for a delivery on another thread.
  static std::atomic<int> sWaitingEnds;

  void deliver(const _Quorinth2DriverCommandPacket& packet) {
    ZelnarTBTPacketReceiver* unit = nullptr;
    {
      // Reading the receiver and raising the count under one lock leaves no gap: an end that comes
      // first makes this packet drop, and one that comes later sees the count and can wait.
      std::lock_guard<std::mutex> lock(mutex);
      unit = receiver;
      if (unit == nullptr) return;
      ++delivering;
    }
    // The previous value is put back after the call, so a delivery nested in another on this
    // thread does not erase the outer one's mark.
    Registration* outer = tCurrent;
    tCurrent = this;
    // Called without the mutex, so the receiver may itself unregister, which locks it again
    // through end.
    unit->packetFromHardwareArrived(&packet);
    tCurrent = outer;
    std::lock_guard<std::mutex> lock(mutex);
    if (--delivering == 0) idle.notify_all();
  }
};

thread_local ZelnarTBTCommand::Registration* ZelnarTBTCommand::Registration::tCurrent = nullptr;
std::atomic<int> ZelnarTBTCommand::Registration::sWaitingEnds{0};

int ZelnarTBTCommand::EndsWaitingForADelivery() { return Registration::sWaitingEnds.load(); }

// Zero and null mean not looked up, not open and not registered; the other methods test for them.
// No driver call happens until openConnection.
ZelnarTBTCommand::ZelnarTBTCommand(io_service_t service)
    : mService(service), mSwitchObject(0), mConnection(0), mRunLoopSource(nullptr), mNotificationPort(nullptr) {}

ZelnarTBTCommand::~ZelnarTBTCommand() {
  // The unit unregisters before it lets go of its link; a registration
  // left behind must not outlive the unit it would deliver to.
  endNotifications();
  // Drops the command's own reference; a port that still holds one keeps the object alive.
  if (mRegistration != nullptr) Registration::Release(mRegistration);
  // Closing follows the end of deliveries, so a receiver still busy with a packet does not lose
  // the connection midway.
  closeConnection();
  // This entry is owned here, unlike mService, which was never retained and so is not released.
  if (mSwitchObject != 0) {
    IOObjectRelease(mSwitchObject);
    mSwitchObject = 0;
  }
}

// ---------------------------------------------------------------------------
// Connection

bool ZelnarTBTCommand::openConnection() {
  // An open connection is refused rather than replaced, since overwriting the handle would lose
  // the one that must be closed.
  if (mService == 0 || mConnection != 0) return false;
  io_connect_t connection = 0;
  if (IOServiceOpen(mService, mach_task_self(), kUserClientType, &connection) != KERN_SUCCESS) {
    mConnection = 0;
    return false;
  }
  // Stored before the driver's open method is called, because _callMethod takes the handle from
  // mConnection. If that method fails, the handle stays, and closeConnection must run before
  // another open is accepted.
  mConnection = connection;
  return _callMethod(kDriverMethodOpen, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr) ==
         kIOReturnSuccess;
}

bool ZelnarTBTCommand::closeConnection() {
  if (mConnection.load() == 0) return false;
  // The result is ignored: the handle is closed whatever the driver answers.
  _callMethod(kDriverMethodClose, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  // The exchange lets one of two concurrent closers take the handle; the other gets 0 and does not
  // close it twice. The zero also stops retries running in _callMethod.
  const io_connect_t connection = mConnection.exchange(0);
  if (connection == 0) return false;
  return IOServiceClose(connection) == KERN_SUCCESS;
}

// Without a connection this returns true and calls nothing, so true alone does not show that the
// hardware runs. stopHardware does the same.
bool ZelnarTBTCommand::startHardware(UInt32 sampleDepth) {
  if (mConnection == 0) return true;
  return _callMethod(kDriverMethodStartHardware, nullptr, 0, &sampleDepth, sizeof sampleDepth, nullptr, nullptr,
                     nullptr, nullptr) == kIOReturnSuccess;
}

bool ZelnarTBTCommand::stopHardware() {
  if (mConnection == 0) return true;
  return _callMethod(kDriverMethodStopHardware, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr) ==
         kIOReturnSuccess;
}

IOReturn ZelnarTBTCommand::_callMethod(UInt32 selector, const UInt64* scalarInput, UInt32 scalarInputCount,
                                       const void* structInput, size_t structInputSize, UInt64* scalarOutput,
                                       UInt32* scalarOutputCount, void* structOutput,
                                       size_t* structOutputSize) const {
  if (mConnection == 0) return kIOReturnError;
  // Each attempt starts from the caller's output capacities.
  const UInt32 scalarCapacity = scalarOutputCount ? *scalarOutputCount : 0;
  const size_t structCapacity = structOutputSize ? *structOutputSize : 0;
  IOReturn status = kIOReturnError;
  for (UInt32 call = 1; call <= kMaxMethodCalls; ++call) {
    const io_connect_t connection = mConnection.load();
    if (connection == 0) return kIOReturnError;  // closed meanwhile: nothing to retry against
    // IOConnectCallMethod overwrites these counts with what it returned, so a retry without the
    // reset could offer less room than the caller has.
    if (scalarOutputCount) *scalarOutputCount = scalarCapacity;
    if (structOutputSize) *structOutputSize = structCapacity;
    status = IOConnectCallMethod(connection, selector, scalarInput, scalarInputCount, structInput,
                                 structInputSize, scalarOutput, scalarOutputCount, structOutput, structOutputSize);
    if (status == kIOReturnSuccess) break;
    // Only a busy answer pauses; other failures are retried at once. The last call skips the pause
    // because no attempt follows it.
    if (status == kIOReturnBusy && call < kMaxMethodCalls) dispatch::SleepFor(kBusyPauseNanos);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Packets

bool ZelnarTBTCommand::_sendIOKitCommand(UInt8 messageType, _MarivaneIO2DeviceProperty property, UInt8 index1,
                                         UInt8 index2, UInt32 length, const void* data) {
  // The limit is checked before the length is narrowed to a byte below, where 300 would turn into
  // 44.
  if (length > kQuorinth2MaxPacketDataLength || (length > 0 && data == nullptr)) return false;
  _Quorinth2DriverCommandPacket packet;
  // The whole 120 bytes go to the driver, so the unused tail is cleared rather than sent with
  // stale stack contents.
  std::memset(&packet, 0, sizeof packet);
  packet.leadingWord = 1;
  packet.messageType = messageType;
  packet.deviceProperty = static_cast<UInt8>(property);
  packet.index1 = index1;
  packet.index2 = index2;
  packet.dataLength = static_cast<UInt8>(length);
  if (length > 0) std::memcpy(packet.data, data, length);
  const bool sent = _callMethod(kDriverMethodSendCommand, nullptr, 0, &packet, sizeof packet, nullptr, nullptr,
                                nullptr, nullptr) == kIOReturnSuccess;
  // Counts failed driver calls; a length or null pointer refused above returns earlier and is not
  // counted.
  if (!sent) ++mUndelivered;
  return sent;
}

// The address of the parameter is enough, as the byte is copied into the packet before this
// returns.
bool ZelnarTBTCommand::_sendCommand(_MarivaneIO2DeviceProperty property, UInt8 value) {
  return _sendIOKitCommand(kCommandMessageSet, property, 0, 0, 1, &value);
}

bool ZelnarTBTCommand::_sendCommand(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 value) {
  return _sendIOKitCommand(kCommandMessageSet, property, index1, 0, 1, &value);
}

// A block of even one byte goes out as a set-data message, unlike the single-value overloads,
// which use the plain set message.
bool ZelnarTBTCommand::_sendCommand(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt32 length,
                                    const void* data) {
  return _sendIOKitCommand(kCommandMessageSetData, property, index1, 0, length, data);
}

bool ZelnarTBTCommand::_sendCommand(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 index2,
                                    UInt32 length, const void* data) {
  return _sendIOKitCommand(kCommandMessageSetData, property, index1, index2, length, data);
}

// True means that the driver took the request, not that an answer exists; the answer needs a
// registered receiver.
bool ZelnarTBTCommand::_sendGetRequest(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 index2) {
  return _sendIOKitCommand(kCommandMessageGet, property, index1, index2, 0, nullptr);
}

bool ZelnarTBTCommand::_sendGetAllRequest() {
  return _sendIOKitCommand(kCommandMessageGetAll, _MarivaneIO2DeviceProperty::None, 0, 0, 0, nullptr);
}

// Only the low byte is sent, here and in the two meter senders below, so 256 would go out as 0.
bool ZelnarTBTCommand::setSampleRate(UInt32 sampleRateIndex) {
  return _sendCommand(_MarivaneIO2DeviceProperty::SampleRate, static_cast<UInt8>(sampleRateIndex));
}

bool ZelnarTBTCommand::setMeterPeakHold(UInt32 mode) {
  return _sendCommand(_MarivaneIO2DeviceProperty::MeterPeakHold, static_cast<UInt8>(mode));
}

bool ZelnarTBTCommand::setMeterOverHold(UInt32 mode) {
  return _sendCommand(_MarivaneIO2DeviceProperty::MeterOverHold, static_cast<UInt8>(mode));
}

bool ZelnarTBTCommand::setIdentify(bool on) {
  return _sendCommand(_MarivaneIO2DeviceProperty::Identify, static_cast<UInt8>(on ? 1 : 0));
}

bool ZelnarTBTCommand::setWordClockInputTermination(bool on) {
  return _sendCommand(_MarivaneIO2DeviceProperty::WordClockInputTermination, static_cast<UInt8>(on ? 1 : 0));
}

bool ZelnarTBTCommand::setMultiUnitSettings(const _MultiUnitSettings& settings) {
  // Flag first, then the role's low byte: multiUnit true with role 0x102 is sent as 01 02.
  const UInt8 data[2] = {static_cast<UInt8>(settings.multiUnit ? 1 : 0),
                         static_cast<UInt8>(settings.roleNumber & 0xFF)};
  return _sendCommand(_MarivaneIO2DeviceProperty::MultiUnitSettings, 0, 0, sizeof data, data);
}

// ---------------------------------------------------------------------------
// Miscellaneous requests

bool ZelnarTBTCommand::_sendMiscellaneousIOKitCommand(UInt32 request, void* buffer, UInt32 length) const {
  if (request > kMiscRequestSneakyBit) return false;  // kIOReturnError, without a call
  if (length > 0 && buffer == nullptr) return false;
  std::vector<UInt8> block(8, 0);
  PutU32(block, 0, request);
  switch (FormOfRequest(request)) {
    case MiscForm::S: {
      if (length != 1) return false;
      // The single byte is widened to a u32, so 1 becomes 01 00 00 00.
      PutU32(block, 4, *static_cast<const UInt8*>(buffer));
      return _callMethod(kDriverMethodMiscRequest, nullptr, 0, block.data(), block.size(), nullptr, nullptr,
                         nullptr, nullptr) == kIOReturnSuccess;
    }
    case MiscForm::R: {
      // Reading 132 bytes with request 13 sends 0D 00 00 00 84 00 00 00, and the reply lands
      // directly in the caller's buffer.
      PutU32(block, 4, length);
      size_t outSize = length;
      return _callMethod(kDriverMethodMiscRequest, nullptr, 0, block.data(), block.size(), nullptr, nullptr,
                         length ? buffer : nullptr, length ? &outSize : nullptr) == kIOReturnSuccess;
    }
    case MiscForm::I: {
      PutU32(block, 4, length);
      // The reply area is rounded up while the block carries the exact length. For 6 bytes the
      // driver is offered room for 8, and the caller receives 6; its buffer stays untouched on
      // failure.
      std::vector<UInt8> reply(RoundUp4(length), 0);
      size_t outSize = reply.size();
      IOReturn status = _callMethod(kDriverMethodMiscRequest, nullptr, 0, block.data(), block.size(), nullptr,
                                    nullptr, reply.empty() ? nullptr : reply.data(),
                                    reply.empty() ? nullptr : &outSize);
      if (status != kIOReturnSuccess) return false;
      if (length > 0) std::memcpy(buffer, reply.data(), length);
      return true;
    }
    case MiscForm::W: {
      // For 5 bytes the block grows to 16: eight of header, five of data and three zeroes. The
      // length field still says 5.
      block.resize(8 + RoundUp4(length), 0);
      PutU32(block, 4, length);
      if (length > 0) std::memcpy(block.data() + 8, buffer, length);
      return _callMethod(kDriverMethodMiscRequest, nullptr, 0, block.data(), block.size(), nullptr, nullptr,
                         nullptr, nullptr) == kIOReturnSuccess;
    }
    case MiscForm::V: {
      // Exactly four bytes are written on success, even when the caller offers more.
      if (length < 4) return false;
      block.resize(4);
      UInt8 reply[4] = {0, 0, 0, 0};
      size_t outSize = sizeof reply;
      IOReturn status = _callMethod(kDriverMethodMiscRequest, nullptr, 0, block.data(), block.size(), nullptr,
                                    nullptr, reply, &outSize);
      if (status != kIOReturnSuccess) return false;
      std::memcpy(buffer, reply, sizeof reply);
      return true;
    }
  }
  return false;
}

bool ZelnarTBTCommand::enableTimeStamp(bool on) {
  UInt8 value = on ? 1 : 0;
  return _sendMiscellaneousIOKitCommand(kMiscRequestEnableTimeStamp, &value, 1);
}

bool ZelnarTBTCommand::_setMultiUnitSyncPauses(UInt8 pauses) {
  return _sendMiscellaneousIOKitCommand(kMiscRequestSetSyncPauses, &pauses, 1);
}

UInt32 ZelnarTBTCommand::_getKextVersion() const {
  UInt8 reply[4] = {0, 0, 0, 0};
  if (!_sendMiscellaneousIOKitCommand(kMiscRequestKextVersion, reply, sizeof reply)) return 0;
  // A reply of 1, 4, 2 gives 0x010402; the fourth byte is left out.
  return (UInt32{reply[0]} << 16) | (UInt32{reply[1]} << 8) | UInt32{reply[2]};
}

void ZelnarTBTCommand::_getOverUnderFlow(bool* overflow, bool* underflow) const {
  UInt32 flags = 0;
  // On failure neither output is written, so the caller should set both beforehand. Flags of 3
  // report both conditions.
  if (!_sendMiscellaneousIOKitCommand(kMiscRequestOverUnderflow, &flags, sizeof flags)) return;
  if (overflow) *overflow = (flags & 0x2) != 0;
  if (underflow) *underflow = (flags & 0x1) != 0;
}

void ZelnarTBTCommand::getBAR0Registers(UInt32* registers, int count) const {
  // A failed request leaves the zeroes the buffer starts with.
  UInt32 values[kBAR0RegisterCount] = {};
  // All 33 registers are requested whatever the count, since the request length is fixed at 132
  // bytes.
  _sendMiscellaneousIOKitCommand(kMiscRequestBAR0Registers, values, sizeof values);
  if (registers == nullptr || count <= 0) return;
  // A count of 10 copies 40 bytes and a count of 50 copies 132, leaving the caller's last 17
  // entries untouched.
  UInt32 n = static_cast<UInt32>(count) < kBAR0RegisterCount ? static_cast<UInt32>(count) : kBAR0RegisterCount;
  std::memcpy(registers, values, n * sizeof(UInt32));
}

// ---------------------------------------------------------------------------
// Memory

bool ZelnarTBTCommand::mapIOKitMemory(UInt32 type, IOOptionBits options, mach_vm_size_t* size,
                                      mach_vm_address_t* address) {
  const io_connect_t connection = mConnection.load();
  if (connection == 0) return false;
  mach_vm_address_t mappedAddress = 0;
  mach_vm_size_t mappedSize = 0;
  if (IOConnectMapMemory64(connection, type, mach_task_self(), &mappedAddress, &mappedSize, options) !=
      KERN_SUCCESS) {
    syslog(LOG_ERR, "Zelnar: [ERROR] mapIOKitMemory[%d] failed!!!\n", static_cast<int>(type));
    return false;
  }
  // The outputs are written only after a successful mapping, and either may be null.
  if (address) *address = mappedAddress;
  if (size) *size = mappedSize;
  return true;
}

// Needs the open connection, so unmap before closeConnection; afterwards this returns without a
// call.
void ZelnarTBTCommand::unmapIOKitMemory(UInt32 type, mach_vm_address_t address) {
  const io_connect_t connection = mConnection.load();
  if (connection == 0) return;
  IOConnectUnmapMemory64(connection, type, mach_task_self(), address);
}

// ---------------------------------------------------------------------------
// Notifications

bool ZelnarTBTCommand::registerNotification(ZelnarTBTPacketReceiver* unit) {
  unregisterNotification();
  // The object is reused by later registrations and freed only after the command and its ports
  // have let go.
  if (mRegistration == nullptr) mRegistration = new Registration();
  {
    // The receiver is set before the port exists, so the first callout already finds it.
    std::lock_guard<std::mutex> lock(mRegistration->mutex);
    mRegistration->receiver = unit;
  }
  // Creating the port calls Retain on the registration, which gives the port a reference of its
  // own.
  CFMachPortContext context{0, mRegistration, &Registration::Retain, &Registration::Release, nullptr};
  Boolean shouldFree = false;
  mNotificationPort =
      CFMachPortCreate(kCFAllocatorDefault, &ZelnarTBTCommand::registeredMessageCallback, &context, &shouldFree);
  if (mNotificationPort == nullptr) {
    unregisterNotification();
    return false;
  }
  mRunLoopSource = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, mNotificationPort, 0);
  if (mRunLoopSource == nullptr) {
    unregisterNotification();
    return false;
  }
  CFRunLoopAddSource(CFRunLoopGetMain(), mRunLoopSource, kCFRunLoopDefaultMode);
  const io_connect_t connection = mConnection.load();
  if (connection == 0) return false;
  // The driver learns of the port last, once the receiver, port and run loop source are in place.
  return IOConnectSetNotificationPort(connection, 0, CFMachPortGetPort(mNotificationPort), 0) == KERN_SUCCESS;
}

bool ZelnarTBTCommand::unregisterNotification() {
  if (mNotificationPort != nullptr) {
    if (mRunLoopSource != nullptr) {
      // Invalidating takes the source off the main run loop; releasing alone would not, because
      // the run loop holds its own reference.
      CFRunLoopSourceInvalidate(mRunLoopSource);
      CFRelease(mRunLoopSource);
      mRunLoopSource = nullptr;
    }
    CFMachPortInvalidate(mNotificationPort);
    CFRelease(mNotificationPort);
    mNotificationPort = nullptr;
  }
  // A callout that already started despite the invalidation finds no receiver and drops its
  // packet. Repeating the call is harmless, and a half-built registration is cleared the same way.
  if (mRegistration != nullptr) mRegistration->end(false);
  return true;
}

void ZelnarTBTCommand::endNotifications() {
  unregisterNotification();
  // The receiver is already null at this point; this second end adds the wait for a delivery in
  // progress.
  if (mRegistration != nullptr) mRegistration->end(true);
}

namespace {
// The packet behind the message header; false for a message too short to
// hold the header and a whole packet, or a packet whose data do not fit
// its data area: such a message is dropped unread.
bool PacketOfMessage(const void* message, CFIndex size, _Quorinth2DriverCommandPacket* packet) {
  if (message == nullptr) return false;
  // The minimum is 24 + 120 = 144 bytes. A longer message is accepted and its tail ignored.
  if (size < static_cast<CFIndex>(kQuorinth2NotificationHeaderSize + kQuorinth2PacketSize)) return false;
  std::memcpy(packet, static_cast<const UInt8*>(message) + kQuorinth2NotificationHeaderSize, sizeof *packet);
  // The output is already filled when this is false, so callers must go by the result. After true,
  // a receiver can read dataLength bytes without leaving the data array.
  return packet->dataLength <= kQuorinth2MaxPacketDataLength;
}
}  // namespace

// Here info is the receiver itself, not a Registration, and the call is not counted, so
// endNotifications does not wait for it.
void ZelnarTBTCommand::driverMessageDeliveryCallback(CFMachPortRef, void* message, CFIndex size, void* info) {
  auto* unit = static_cast<ZelnarTBTPacketReceiver*>(info);
  _Quorinth2DriverCommandPacket packet;
  if (unit == nullptr || !PacketOfMessage(message, size, &packet)) return;
  unit->packetFromHardwareArrived(&packet);
}

void ZelnarTBTCommand::registeredMessageCallback(CFMachPortRef, void* message, CFIndex size, void* info) {
  auto* registration = static_cast<Registration*>(info);
  _Quorinth2DriverCommandPacket packet;
  if (registration == nullptr || !PacketOfMessage(message, size, &packet)) return;
  registration->deliver(packet);
}

// ---------------------------------------------------------------------------
// Registry

void ZelnarTBTCommand::readRingBufferSize(SInt32* frames) const {
  // The caller's value stays as it was when the service or property is missing or the property is
  // not a number.
  if (frames == nullptr) return;
  SInt32 value = 0;
  CFTypeRef property =
      mService ? IORegistryEntryCreateCFProperty(mService, CFSTR("Buffer Frame Size"), kCFAllocatorDefault, 0)
               : nullptr;
  if (property == nullptr) return;
  if (CFGetTypeID(property) == CFNumberGetTypeID()) {
    CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt32Type, &value);
    *frames = value;
  }
  CFRelease(property);
}

void ZelnarTBTCommand::readDeviceUID(CFStringRef* uid) const {
  if (uid == nullptr) return;
  CFStringRef value = nullptr;
  // Written only on success. The string comes from the helper whose result
  // getIOThunderboltSwitchObject releases, so the caller must release it too.
  if (ZelnarIOKitUtility::CreateCFStringProperty(mService, CFSTR("Device UID"), &value)) *uid = value;
}

// The returned entry stays owned by the command: callers do not release it, and a later refresh
// may.
io_registry_entry_t ZelnarTBTCommand::getIOThunderboltSwitchObject(bool refresh) {
  if (!refresh && mSwitchObject != 0) return mSwitchObject;
  if (mService == 0) return 0;

  // The nearest entry at or above the service that carries a path.
  CFStringRef path = nullptr;
  io_registry_entry_t entry = mService;
  // The extra reference lets the walk release every entry it leaves in the same way, the service
  // included.
  IOObjectRetain(entry);
  while (!ZelnarIOKitUtility::CreateCFStringProperty(entry, CFSTR("Thunderbolt Path"), &path)) {
    io_registry_entry_t parent = 0;
    // The parent is fetched before the child is released. Running out of parents ends the search
    // with 0.
    kern_return_t kr = IORegistryEntryGetParentEntry(entry, kIOServicePlane, &parent);
    IOObjectRelease(entry);
    if (kr != KERN_SUCCESS || parent == 0) return 0;
    entry = parent;
  }
  IOObjectRelease(entry);

  std::vector<char> text(static_cast<size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(path),
                                                                                kCFStringEncodingUTF8)) + 1, 0);
  bool ok = CFStringGetCString(path, text.data(), static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8);
  CFRelease(path);
  if (!ok) return 0;
  // Cutting the last component turns IOService:/a/b/c into IOService:/a/b, the path that is then
  // looked up as a switch.
  char* slash = std::strrchr(text.data(), '/');
  if (slash == nullptr) return 0;
  *slash = '\0';

  io_registry_entry_t found = ZelnarIOKitUtility::EntryFromPath(text.data(), "IOThunderboltSwitch", kIOServicePlane);
  // The old entry is released only once the lookup is done. If it found nothing, 0 is stored and
  // the next call searches again.
  if (mSwitchObject != 0) IOObjectRelease(mSwitchObject);
  mSwitchObject = found;
  return mSwitchObject;
}

UInt64 ZelnarTBTCommand::getThunderboltUID() {
  io_registry_entry_t switchObject = getIOThunderboltSwitchObject(false);
  if (switchObject == 0) return 0;
  SInt64 uid = 0;
  if (!ZelnarIOKitUtility::ReadCFNumberProperty(switchObject, CFSTR("UID"), kCFNumberSInt64Type, &uid)) return 0;
  // The number is read as signed and cast back, which keeps all 64 bits: -1 becomes
  // 0xFFFFFFFFFFFFFFFF. Zero also stands for a failed read.
  return static_cast<UInt64>(uid);
}
