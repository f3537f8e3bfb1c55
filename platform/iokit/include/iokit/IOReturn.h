/*
 * Packs a system, a subsystem and a code into one status number, and takes such a number apart
 * again. The constants go through the same constexpr builder, so they differ only in their low 14
 * bits and can be used in constant expressions. Success is the exception: it is plain 0, the same
 * value as KERN_SUCCESS, so one test against 0 covers both I/O Kit and kern_return_t results.
 */
#pragma once
// Status codes of the I/O registry calls.
//
// Layout: system in bits 26-31, subsystem in bits 14-25, code in bits 0-13.
// The I/O Kit system is 0x38, its common subsystem 0.

#include "iokit/IOTypes.h"

// IOReturn is a signed int and the top bit of the system value 0x38 lands in bit 31, so these
// errors are negative. Code 0x2bc gives 0xE00002BC, which is -536870212 as an int. Test for
// failure with != 0, not with > 0.
constexpr IOReturn iokit_common_err(unsigned code) {
  return static_cast<IOReturn>((0x38u << 26) | (code & 0x3FFFu));
}
// Takes unsigned so that the shift brings in zeros; a negative IOReturn converts without losing
// bits. 0xE00002BC gives system 0x38, while KERN_INVALID_ARGUMENT (4) gives system 0.
constexpr unsigned err_get_system(unsigned code) { return (code >> 26) & 0x3F; }
// Twelve bits wide; 0 for the constants below, since the builder leaves bits 14-25 clear.
constexpr unsigned err_get_sub(unsigned code) { return (code >> 14) & 0xFFF; }
constexpr unsigned err_get_code(unsigned code) { return code & 0x3FFF; }

inline constexpr IOReturn kIOReturnSuccess = 0;
// Stands apart from the run of codes that starts at 0x2bc.
inline constexpr IOReturn kIOReturnInvalid = iokit_common_err(1);
inline constexpr IOReturn kIOReturnError = iokit_common_err(0x2bc);            // 700
inline constexpr IOReturn kIOReturnNoMemory = iokit_common_err(0x2bd);
inline constexpr IOReturn kIOReturnNoResources = iokit_common_err(0x2be);
inline constexpr IOReturn kIOReturnIPCError = iokit_common_err(0x2bf);
inline constexpr IOReturn kIOReturnNoDevice = iokit_common_err(0x2c0);
inline constexpr IOReturn kIOReturnNotPrivileged = iokit_common_err(0x2c1);
inline constexpr IOReturn kIOReturnBadArgument = iokit_common_err(0x2c2);
inline constexpr IOReturn kIOReturnLockedRead = iokit_common_err(0x2c3);
inline constexpr IOReturn kIOReturnLockedWrite = iokit_common_err(0x2c4);
inline constexpr IOReturn kIOReturnExclusiveAccess = iokit_common_err(0x2c5);
inline constexpr IOReturn kIOReturnBadMessageID = iokit_common_err(0x2c6);
inline constexpr IOReturn kIOReturnUnsupported = iokit_common_err(0x2c7);
inline constexpr IOReturn kIOReturnVMError = iokit_common_err(0x2c8);
inline constexpr IOReturn kIOReturnInternalError = iokit_common_err(0x2c9);
inline constexpr IOReturn kIOReturnIOError = iokit_common_err(0x2ca);
// The numbering skips 0x2cb (715), so a code can't be worked out by counting lines from
// kIOReturnError.
inline constexpr IOReturn kIOReturnCannotLock = iokit_common_err(0x2cc);     // 716
inline constexpr IOReturn kIOReturnNotOpen = iokit_common_err(0x2cd);
inline constexpr IOReturn kIOReturnNotReadable = iokit_common_err(0x2ce);
inline constexpr IOReturn kIOReturnNotWritable = iokit_common_err(0x2cf);
inline constexpr IOReturn kIOReturnNotAligned = iokit_common_err(0x2d0);
inline constexpr IOReturn kIOReturnBadMedia = iokit_common_err(0x2d1);
inline constexpr IOReturn kIOReturnStillOpen = iokit_common_err(0x2d2);
inline constexpr IOReturn kIOReturnRLDError = iokit_common_err(0x2d3);
inline constexpr IOReturn kIOReturnDMAError = iokit_common_err(0x2d4);
inline constexpr IOReturn kIOReturnBusy = iokit_common_err(0x2d5);           // 725
inline constexpr IOReturn kIOReturnTimeout = iokit_common_err(0x2d6);
inline constexpr IOReturn kIOReturnOffline = iokit_common_err(0x2d7);
inline constexpr IOReturn kIOReturnNotReady = iokit_common_err(0x2d8);
inline constexpr IOReturn kIOReturnNotAttached = iokit_common_err(0x2d9);
inline constexpr IOReturn kIOReturnNoChannels = iokit_common_err(0x2da);
inline constexpr IOReturn kIOReturnNoSpace = iokit_common_err(0x2db);
// A second gap: 0x2dc (732) has no constant here.
inline constexpr IOReturn kIOReturnPortExists = iokit_common_err(0x2dd);     // 733
inline constexpr IOReturn kIOReturnCannotWire = iokit_common_err(0x2de);
inline constexpr IOReturn kIOReturnNoInterrupt = iokit_common_err(0x2df);
inline constexpr IOReturn kIOReturnNoFrames = iokit_common_err(0x2e0);
inline constexpr IOReturn kIOReturnMessageTooLarge = iokit_common_err(0x2e1);
inline constexpr IOReturn kIOReturnNotPermitted = iokit_common_err(0x2e2);
inline constexpr IOReturn kIOReturnNoPower = iokit_common_err(0x2e3);
inline constexpr IOReturn kIOReturnNoMedia = iokit_common_err(0x2e4);
inline constexpr IOReturn kIOReturnUnformattedMedia = iokit_common_err(0x2e5);
inline constexpr IOReturn kIOReturnUnsupportedMode = iokit_common_err(0x2e6);
inline constexpr IOReturn kIOReturnUnderrun = iokit_common_err(0x2e7);
inline constexpr IOReturn kIOReturnOverrun = iokit_common_err(0x2e8);
inline constexpr IOReturn kIOReturnDeviceError = iokit_common_err(0x2e9);
inline constexpr IOReturn kIOReturnNoCompletion = iokit_common_err(0x2ea);
inline constexpr IOReturn kIOReturnAborted = iokit_common_err(0x2eb);
inline constexpr IOReturn kIOReturnNoBandwidth = iokit_common_err(0x2ec);
inline constexpr IOReturn kIOReturnNotResponding = iokit_common_err(0x2ed);
inline constexpr IOReturn kIOReturnIsoTooOld = iokit_common_err(0x2ee);
inline constexpr IOReturn kIOReturnIsoTooNew = iokit_common_err(0x2ef);
inline constexpr IOReturn kIOReturnNotFound = iokit_common_err(0x2f0);       // 752
