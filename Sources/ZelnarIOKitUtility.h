#pragma once
// Plain helpers of the hardware link: readers of I/O registry properties
// and two registry searches, the place of a Thunderbolt switch on the
// computer's Thunderbolt buses, and the text of an IOKit status code.
// None of them keeps state; strings and entries they return belong to the
// caller.

#include "cf/CoreFoundation.h"
#include "iokit/IOKitLib.h"

class ZelnarIOKitUtility {
 public:
  // A string property of the entry (the caller releases it); false when the
  // entry is 0, the key null, the property absent or not a string.
  static bool CreateCFStringProperty(io_registry_entry_t entry, CFStringRef key, CFStringRef* value);
  // The first 4 bytes (host order) of a data property.
  static bool ReadCFDataUInt32(io_registry_entry_t entry, CFStringRef key, UInt32* value);
  // A number property converted to `type`; answers whether the conversion
  // was exact.
  static bool ReadCFNumberProperty(io_registry_entry_t entry, CFStringRef key, CFNumberType type, void* value);
  // The first registered service of the class whose path in the plane is
  // exactly `path` (the caller releases it), or 0.
  static io_registry_entry_t EntryFromPath(const char* path, const char* className, const char* planeName);
  // Whether b is somewhere below a in the plane.
  static bool isInChildTreeOf(io_registry_entry_t a, io_registry_entry_t b, const char* planeName);
};

class Thunderbolt {
 public:
  // The topmost port ("Socket ID") and switch ("UID" & 0xF) below the
  // controller above a switch. False (outputs untouched) for 0 or an entry
  // that is not an "IOThunderboltSwitch".
  static bool MacPortAndBusNumberForIOThunderboltSwitch(io_registry_entry_t thunderboltSwitch, int* port,
                                                        int* bus);
  // Whether switch a is further from the computer than switch b.
  static bool isFurtherFromMac(io_registry_entry_t a, io_registry_entry_t b);
  static bool isCloserToMac(io_registry_entry_t a, io_registry_entry_t b);
};

// The text of an IOKit status code: its system, subsystem and code fields,
// then the names of those that are known, one per line. A code of 0 writes
// (prints) nothing.
extern "C" {
__attribute__((visibility("default"))) void IOReturnSnprintUtil(UInt32 code, char* buffer, int size);
__attribute__((visibility("default"))) void IOReturnPrintUtil(UInt32 code);
}
