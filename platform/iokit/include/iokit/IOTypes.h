#pragma once
// Basic types of the I/O registry and its ports.
//
// Every registry entry, iterator, connection and notification handed to a
// caller is a port name (a 32-bit number). One object has one name in the
// process; each hand-out adds a user reference that IOObjectRelease drops,
// so two handles of the same entry compare equal with ==.

#include <cstddef>
#include <cstdint>

#include "cf/CFBase.h"

using kern_return_t = int;
using IOReturn = kern_return_t;
using boolean_t = int;
using natural_t = std::uint32_t;
using mach_port_t = natural_t;
using mach_port_name_t = natural_t;
using task_port_t = mach_port_t;
using task_t = mach_port_t;
using io_object_t = mach_port_t;
using io_service_t = io_object_t;
using io_connect_t = io_object_t;
using io_iterator_t = io_object_t;
using io_registry_entry_t = io_object_t;
using io_enumerator_t = io_object_t;
using IOOptionBits = std::uint32_t;
using IOByteCount = std::size_t;
using mach_vm_address_t = std::uint64_t;
using mach_vm_size_t = std::uint64_t;

using io_name_t = char[128];
using io_string_t = char[512];
using io_struct_inband_t = char[4096];

inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr io_object_t IO_OBJECT_NULL = 0;
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;

// The main port of the I/O registry: any value works, 0 is the default.
inline constexpr mach_port_t kIOMainPortDefault = 0;
inline constexpr mach_port_t kIOMasterPortDefault = 0;

// The calling task (there is one task: this process).
mach_port_t mach_task_self();
