#pragma once
// The I/O registry as user programs see it: registry entries with class
// names, properties and a place in the "IOService" plane; matching and
// interest notifications delivered through notification ports; user
// clients with method calls, mapped memory and a notification port;
// system power notifications.
//
// Notification ports deliver on the dispatch queue set with
// IONotificationPortSetDispatchQueue, or else on the run loop their source
// (IONotificationPortGetRunLoopSource) was added to. Callbacks never run
// inside the call that caused them.

#include <cstddef>
#include <cstdint>

#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "iokit/IOMessage.h"
#include "iokit/IOReturn.h"
#include "iokit/IOTypes.h"
#include "iokit/MachPort.h"

// Planes and keys.
inline constexpr char kIOServicePlane[] = "IOService";
inline constexpr char kIOProviderClassKey[] = "IOProviderClass";
inline constexpr char kIONameMatchKey[] = "IONameMatch";
inline constexpr char kIOPropertyMatchKey[] = "IOPropertyMatch";
inline constexpr char kIOBSDNameKey[] = "BSD Name";

// Notification types.
inline constexpr char kIOPublishNotification[] = "IOServicePublish";
inline constexpr char kIOFirstPublishNotification[] = "IOServiceFirstPublish";
inline constexpr char kIOMatchedNotification[] = "IOServiceMatched";
inline constexpr char kIOFirstMatchNotification[] = "IOServiceFirstMatch";
inline constexpr char kIOTerminatedNotification[] = "IOServiceTerminate";
inline constexpr char kIOGeneralInterest[] = "IOGeneralInterest";

// Options of the registry searches.
enum : IOOptionBits {
  kIORegistryIterateRecursively = 0x00000001,
  kIORegistryIterateParents = 0x00000002,
};

// Options of IOConnectMapMemory64.
enum : IOOptionBits {
  kIOMapAnywhere = 0x00000001,
  kIOMapDefaultCache = 0x00000000,
  kIOMapInhibitCache = 0x00000100,
  kIOMapWriteThruCache = 0x00000200,
  kIOMapCopybackCache = 0x00000300,
  kIOMapWriteCombineCache = 0x00000400,
  kIOMapCacheMask = 0x00000700,
  kIOMapReadOnly = 0x00001000,
};

using IONotificationPortRef = struct IONotificationPort*;
using IOServiceMatchingCallback = void (*)(void* refcon, io_iterator_t iterator);
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, std::uint32_t messageType,
                                           void* messageArgument);

// Main port.
kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* mainPort);
kern_return_t IOMainPort(mach_port_t bootstrapPort, mach_port_t* mainPort);

// Objects.
kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);
// The class or any of its superclasses is className.
boolean_t IOObjectConformsTo(io_object_t object, const char* className);
boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject);
// User references held on the object's name (0 when the name is unknown).
std::uint32_t IOObjectGetUserRetainCount(io_object_t object);

// Iterators. IOIteratorNext hands out a new reference (release it) or 0
// at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);
void IOIteratorReset(io_iterator_t iterator);
boolean_t IOIteratorIsValid(io_iterator_t iterator);

// Matching dictionaries (mutable; the caller may add keys). The calls that
// take one consume a reference to it.
CFMutableDictionaryRef IOServiceMatching(const char* name);
CFMutableDictionaryRef IOServiceNameMatching(const char* name);
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching, io_iterator_t* existing);
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, CFDictionaryRef matching);

// Notification ports.
IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort);
void IONotificationPortDestroy(IONotificationPortRef notify);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);  // not retained
mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify);
void IONotificationPortSetDispatchQueue(IONotificationPortRef notify, dispatch_queue_t queue);

// Matching notification: the iterator holds the services that already
// match (for the publish kinds) and must be drained once to arm the
// notification; later matches call back with the same iterator.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification);
// Interest notification (kIOGeneralInterest): messages about one service,
// among them kIOMessageServiceIsTerminated. Release the notification
// object to remove it.
kern_return_t IOServiceAddInterestNotification(IONotificationPortRef notifyPort, io_service_t service,
                                               const char* interestType, IOServiceInterestCallback callback,
                                               void* refCon, io_object_t* notification);

// Registry entries.
io_registry_entry_t IORegistryGetRootEntry(mach_port_t mainPort);
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef allocator, IOOptionBits options);
// Looks at the entry, then (with kIORegistryIterateRecursively) at its
// children depth first, or with kIORegistryIterateParents also at its
// parents upwards.
CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane, CFStringRef key,
                                          CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator);
kern_return_t IORegistryEntryGetChildEntry(io_registry_entry_t entry, const char* plane,
                                           io_registry_entry_t* child);
// "IOService:/name@location/name" ; the root is "IOService:/".
kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, io_string_t path);
io_registry_entry_t IORegistryEntryFromPath(mach_port_t mainPort, const char* path);
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
kern_return_t IORegistryEntryGetLocationInPlane(io_registry_entry_t entry, const char* plane, io_name_t location);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, std::uint64_t* entryID);
boolean_t IORegistryEntryInPlane(io_registry_entry_t entry, const char* plane);

// User clients.
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOConnectCallMethod(mach_port_t connection, std::uint32_t selector, const std::uint64_t* input,
                                  std::uint32_t inputCnt, const void* inputStruct, std::size_t inputStructCnt,
                                  std::uint64_t* output, std::uint32_t* outputCnt, void* outputStruct,
                                  std::size_t* outputStructCnt);
kern_return_t IOConnectCallStructMethod(mach_port_t connection, std::uint32_t selector, const void* inputStruct,
                                        std::size_t inputStructCnt, void* outputStruct,
                                        std::size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(mach_port_t connection, std::uint32_t selector, const std::uint64_t* input,
                                        std::uint32_t inputCnt, std::uint64_t* output, std::uint32_t* outputCnt);
kern_return_t IOConnectMapMemory64(io_connect_t connect, std::uint32_t memoryType, task_port_t intoTask,
                                   mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options);
kern_return_t IOConnectUnmapMemory64(io_connect_t connect, std::uint32_t memoryType, task_port_t fromTask,
                                     mach_vm_address_t atAddress);
// The port that receives the user client's messages (a CFMachPort's port
// or a notification port's).
kern_return_t IOConnectSetNotificationPort(io_connect_t connect, std::uint32_t type, mach_port_t port,
                                           std::uintptr_t reference);
kern_return_t IOConnectGetService(io_connect_t connect, io_service_t* service);

// System power. The returned connection is the root power domain's; pass
// it to IOAllowPowerChange / IOCancelPowerChange with the message argument
// of kIOMessageCanSystemSleep and kIOMessageSystemWillSleep.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);
IOReturn IOCancelPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);

namespace iokit {
// What this process holds now: object handles (services, iterators,
// notifications, connections) and ports that receive messages
// (notification ports, CFMachPorts). Tests compare them before and after a
// code path to prove it leaks nothing.
std::size_t HandleCount();
std::size_t PortCount();
}  // namespace iokit
