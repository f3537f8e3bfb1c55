#pragma once
// Message ports: the header every message starts with, and receive ports
// whose messages are handed to a callback on the run loop the port's
// run-loop source was added to.
//
// A message is a 24-byte header followed by its body. Messages to a port
// are kept in arrival order until the port's source runs; they are never
// handed over while the sender is still inside its send call.

#include <cstdint>

#include "cf/CFBase.h"
#include "dispatch/RunLoop.h"
#include "iokit/IOTypes.h"

using mach_msg_bits_t = std::uint32_t;
using mach_msg_size_t = std::uint32_t;
using mach_msg_id_t = std::int32_t;

struct mach_msg_header_t {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;  // header plus body, in bytes
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_name_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
};
static_assert(sizeof(mach_msg_header_t) == 24, "a message header is 24 bytes");

using CFMachPortRef = struct __CFMachPort*;

struct CFMachPortContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
};
// msg points to the header; size is the whole message (header + body).
using CFMachPortCallBack = void (*)(CFMachPortRef port, void* msg, CFIndex size, void* info);
using CFMachPortInvalidationCallBack = void (*)(CFMachPortRef port, void* info);

CFTypeID CFMachPortGetTypeID();
// A new receive port (a CF object, CFRelease it). shouldFreeInfo, when
// given, is set false.
CFMachPortRef CFMachPortCreate(CFAllocatorRef alloc, CFMachPortCallBack callout, CFMachPortContext* context,
                               Boolean* shouldFreeInfo);
mach_port_t CFMachPortGetPort(CFMachPortRef port);
void CFMachPortGetContext(CFMachPortRef port, CFMachPortContext* context);
// The port's run-loop source (one per port; the caller releases it).
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef alloc, CFMachPortRef port, CFIndex order);
// Stops delivery: messages not yet handed over are dropped, later sends
// fail. Its source is invalidated too.
void CFMachPortInvalidate(CFMachPortRef port);
Boolean CFMachPortIsValid(CFMachPortRef port);
void CFMachPortSetInvalidationCallBack(CFMachPortRef port, CFMachPortInvalidationCallBack callout);
