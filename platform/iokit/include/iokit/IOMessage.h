/*
 * Builds the 32-bit message types by setting a 14-bit code under the system prefix that the I/O
 * Kit status codes also use, so the values here start from 0xE0000000. One group reports changes
 * in a service's state, the other steps of a system power change. They are plain unsigned
 * constants, fixed at compile time.
 */
#pragma once
// Messages delivered to interest notifications and to system power
// clients.

#include "iokit/IOReturn.h"

// The mask stops a large code from spilling into the subsystem bits: 0x4010 would give the same
// value as 0x010.
constexpr std::uint32_t iokit_common_msg(std::uint32_t message) { return (0x38u << 26) | (message & 0x3FFFu); }

inline constexpr std::uint32_t kIOMessageServiceIsTerminated = iokit_common_msg(0x010);   // 0xE0000010
inline constexpr std::uint32_t kIOMessageServiceIsSuspended = iokit_common_msg(0x020);
inline constexpr std::uint32_t kIOMessageServiceIsResumed = iokit_common_msg(0x030);
inline constexpr std::uint32_t kIOMessageServiceIsRequestingClose = iokit_common_msg(0x100);
inline constexpr std::uint32_t kIOMessageServiceIsAttemptingOpen = iokit_common_msg(0x101);
inline constexpr std::uint32_t kIOMessageServiceWasClosed = iokit_common_msg(0x110);
inline constexpr std::uint32_t kIOMessageServiceBusyStateChange = iokit_common_msg(0x120);

// System power.
inline constexpr std::uint32_t kIOMessageCanSystemPowerOff = iokit_common_msg(0x240);
inline constexpr std::uint32_t kIOMessageSystemWillPowerOff = iokit_common_msg(0x250);
inline constexpr std::uint32_t kIOMessageSystemWillNotPowerOff = iokit_common_msg(0x260);
inline constexpr std::uint32_t kIOMessageCanSystemSleep = iokit_common_msg(0x270);
inline constexpr std::uint32_t kIOMessageSystemWillSleep = iokit_common_msg(0x280);
inline constexpr std::uint32_t kIOMessageSystemWillNotSleep = iokit_common_msg(0x290);
inline constexpr std::uint32_t kIOMessageSystemHasPoweredOn = iokit_common_msg(0x300);
inline constexpr std::uint32_t kIOMessageSystemWillRestart = iokit_common_msg(0x310);
inline constexpr std::uint32_t kIOMessageSystemWillPowerOn = iokit_common_msg(0x320);
