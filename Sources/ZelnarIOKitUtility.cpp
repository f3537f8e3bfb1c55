/*
 * Reads typed properties from I/O Registry entries, searches the registry by path or by descent,
 * orders Thunderbolt switches by their place in the chain, and turns IOReturn status words into
 * text. The typed readers go through one fetch helper and check the Core Foundation type before
 * they touch the value. The chain comparison first asks the tree search whether one switch lies
 * below the other, and falls back on bus and port numbers gathered by walking up the parents. The
 * two status printers share one split into fields and differ in where the lines go.
 */
#include "ZelnarIOKitUtility.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A property of the entry, owned by the caller, or null.
CFTypeRef CopyProperty(io_registry_entry_t entry, CFStringRef key) {
  if (entry == 0 || key == nullptr) return nullptr;
  // Options 0 looks at this entry alone, without searching its parents or children.
  return IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry readers

bool ZelnarIOKitUtility::CreateCFStringProperty(io_registry_entry_t entry, CFStringRef key, CFStringRef* value) {
  // On success the reference passes to the caller, who must CFRelease it; on failure `*value` is
  // left as it was. A null `value` is noticed after the fetch, so that path has to release the
  // property too.
  CFTypeRef property = CopyProperty(entry, key);
  if (property == nullptr) return false;
  if (CFGetTypeID(property) != CFStringGetTypeID() || value == nullptr) {
    CFRelease(property);
    return false;
  }
  *value = static_cast<CFStringRef>(property);
  return true;
}

// False when the property is absent or is not CFData, with `*value` untouched. Empty data counts
// as success and gives 0.
bool ZelnarIOKitUtility::ReadCFDataUInt32(io_registry_entry_t entry, CFStringRef key, UInt32* value) {
  if (value == nullptr) return false;
  CFTypeRef property = CopyProperty(entry, key);
  if (property == nullptr) return false;
  bool ok = false;
  if (CFGetTypeID(property) == CFDataGetTypeID()) {
    CFDataRef data = static_cast<CFDataRef>(property);
    // Shorter data is read as far as it goes, the rest of the word is zero.
    UInt8 bytes[4] = {0, 0, 0, 0};
    CFIndex n = CFDataGetLength(data);
    if (n > 4) n = 4;
    if (n > 0) std::memcpy(bytes, CFDataGetBytePtr(data), static_cast<size_t>(n));
    // The bytes are taken in memory order, with no swap: on a little-endian host the data 34 12
    // becomes 0x00001234. Bytes past the fourth are ignored.
    std::memcpy(value, bytes, 4);
    ok = true;
  }
  CFRelease(property);
  return ok;
}

bool ZelnarIOKitUtility::ReadCFNumberProperty(io_registry_entry_t entry, CFStringRef key, CFNumberType type,
                                              void* value) {
  if (value == nullptr) return false;
  CFTypeRef property = CopyProperty(entry, key);
  if (property == nullptr) return false;
  bool ok = false;
  if (CFGetTypeID(property) == CFNumberGetTypeID()) {
    // `value` must point to storage of the size `type` names. CFNumberGetValue also answers false
    // when the conversion loses information, so a false result does not mean that `*value` is
    // unchanged.
    ok = CFNumberGetValue(static_cast<CFNumberRef>(property), type, value);
  }
  CFRelease(property);
  return ok;
}

// ---------------------------------------------------------------------------
// Registry searches

io_registry_entry_t ZelnarIOKitUtility::EntryFromPath(const char* path, const char* className,
                                                      const char* planeName) {
  // `path` must match in full, including the plane prefix that IORegistryEntryGetPath writes, as
  // in "IOService:/...". The caller owns the entry returned and must release it; 0 means no match.
  if (path == nullptr || className == nullptr || planeName == nullptr) return 0;
  io_iterator_t iterator = 0;
  // The matching dictionary is consumed by the call.
  if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className), &iterator) !=
          KERN_SUCCESS ||
      iterator == 0) {
    return 0;
  }
  io_registry_entry_t found = 0;
  while (io_object_t candidate = IOIteratorNext(iterator)) {
    if (found == 0) {
      io_string_t candidatePath;
      if (IORegistryEntryGetPath(candidate, planeName, candidatePath) == KERN_SUCCESS &&
          std::strcmp(candidatePath, path) == 0) {
        found = candidate;
        // Skips the release below, so the iterator's reference to the match becomes the caller's.
        // The loop still runs on, releasing the remaining candidates.
        continue;
      }
    }
    IOObjectRelease(candidate);
  }
  IOObjectRelease(iterator);
  return found;
}

// Depth-first search for `b` among the descendants of `a`; `a` itself does not count, so equal
// entries give false unless `b` also turns up further down. A failed child lookup reads as not
// found.
bool ZelnarIOKitUtility::isInChildTreeOf(io_registry_entry_t a, io_registry_entry_t b, const char* planeName) {
  if (a == 0 || b == 0 || planeName == nullptr) return false;
  io_iterator_t children = 0;
  if (IORegistryEntryGetChildIterator(a, planeName, &children) != KERN_SUCCESS || children == 0) return false;
  bool found = false;
  while (io_object_t child = IOIteratorNext(children)) {
    // IOObjectIsEqualTo compares the registry objects behind the handles, which a plain comparison
    // of handles need not do.
    if (!found && (IOObjectIsEqualTo(child, b) || isInChildTreeOf(child, b, planeName))) found = true;
    IOObjectRelease(child);
    if (found) break;
  }
  IOObjectRelease(children);
  return found;
}

// ---------------------------------------------------------------------------
// Thunderbolt chain order

bool Thunderbolt::MacPortAndBusNumberForIOThunderboltSwitch(io_registry_entry_t thunderboltSwitch, int* port,
                                                           int* bus) {
  // Once the entry proves to be a switch the answer is true, even if the walk finds neither
  // number; port and bus then stay 0. Either output pointer may be null.
  if (thunderboltSwitch == 0 || !IOObjectConformsTo(thunderboltSwitch, "IOThunderboltSwitch")) return false;
  int foundPort = 0;
  int foundBus = 0;
  // Walk up from the switch's parent; the topmost port and switch below
  // the controller win.
  io_registry_entry_t entry = 0;
  if (IORegistryEntryGetParentEntry(thunderboltSwitch, kIOServicePlane, &entry) != KERN_SUCCESS) entry = 0;
  while (entry != 0) {
    if (IOObjectConformsTo(entry, "IOThunderboltController") ||
        IOObjectConformsTo(entry, "IOPlatformExpertDevice")) {
      break;
    }
    if (IOObjectConformsTo(entry, "IOThunderboltPort")) {
      CFStringRef socket = nullptr;
      if (ZelnarIOKitUtility::CreateCFStringProperty(entry, CFSTR("Socket ID"), &socket)) {
        char text[64] = {0};
        if (CFStringGetCString(socket, text, sizeof text, kCFStringEncodingUTF8)) {
          // A text that does not start with a number gives 0, which still replaces a port found
          // lower down.
          foundPort = static_cast<int>(std::strtol(text, nullptr, 10));
        }
        CFRelease(socket);
      }
    } else if (IOObjectConformsTo(entry, "IOThunderboltSwitch")) {
      SInt64 uid = 0;
      if (ZelnarIOKitUtility::ReadCFNumberProperty(entry, CFSTR("UID"), kCFNumberSInt64Type, &uid)) {
        // Keeps the low four bits of the UID, so one ending in hex A3 gives bus 3.
        foundBus = static_cast<int>(uid & 0xF);
      }
    }
    io_registry_entry_t parent = 0;
    kern_return_t kr = IORegistryEntryGetParentEntry(entry, kIOServicePlane, &parent);
    // The parent is fetched before the child is let go, so the walk holds one entry at a time.
    IOObjectRelease(entry);
    entry = (kr == KERN_SUCCESS) ? parent : 0;
  }
  // Reached with a live entry when the loop broke at the controller or platform device; that
  // reference is still owned here.
  if (entry != 0) IOObjectRelease(entry);
  if (port) *port = foundPort;
  if (bus) *bus = foundBus;
  return true;
}

bool Thunderbolt::isFurtherFromMac(io_registry_entry_t a, io_registry_entry_t b) {
  if (a == 0 || b == 0 || a == b || IOObjectIsEqualTo(a, b)) return false;
  if (ZelnarIOKitUtility::isInChildTreeOf(a, b, kIOServicePlane)) return false;  // a is upstream of b
  if (ZelnarIOKitUtility::isInChildTreeOf(b, a, kIOServicePlane)) return true;
  int portA = 0, busA = 0, portB = 0, busB = 0;
  if (!MacPortAndBusNumberForIOThunderboltSwitch(a, &portA, &busA) ||
      !MacPortAndBusNumberForIOThunderboltSwitch(b, &portB, &busB)) {
    return false;
  }
  // On different buses the higher number is further: bus 3 against bus 1 gives true. On the same
  // bus the lower port is further, so port 1 against port 2 gives true.
  if (busA != busB) return busB < busA;
  return portA < portB;
}

// A plain negation, so equal entries, null entries and switches whose numbers cannot be obtained
// all answer true.
bool Thunderbolt::isCloserToMac(io_registry_entry_t a, io_registry_entry_t b) { return !isFurtherFromMac(a, b); }

// ---------------------------------------------------------------------------
// Status texts

namespace {

const char* SystemLine(UInt32 system) {
  switch (system) {
    case 0x00: return "err_kern error: kernel";
    case 0x01: return "err_us error: user space library";
    case 0x02: return "err_server error: user space servers";
    case 0x03: return "err_ipc error: old ipc";
    case 0x04: return "err_mach_ipc error";
    case 0x07: return "err_dipc error: distributed ipc";
    case 0x38: return "sys_iokit error";
    case 0x3E: return "err_local error: user defined";
    case 0x3F: return "err_ipc_compat error:mach-ipc compatibility";
    default: return nullptr;
  }
}

const char* SubsystemLine(UInt32 sub) {
  switch (sub) {
    case 0xFFE: return "sub_iokit_vendor_specific";
    case 0xFFF: return "sub_iokit_reserved";
    case 0: return "sub_iokit_common";
    case 1: return "sub_iokit_usb";
    case 2: return "sub_iokit_firewire";
    case 4: return "sub_iokit_block_storage";
    case 5: return "sub_iokit_graphics";
    case 6: return "sub_iokit_networking";
    case 8: return "sub_iokit_bluetooth";
    case 9: return "sub_iokit_pmu";
    case 10: return "sub_iokit_acpi";
    case 11: return "sub_iokit_smbus";
    case 12: return "sub_iokit_ahci";
    case 13: return "sub_iokit_powermanagement";
    default: return nullptr;
  }
}

const char* CodeLine(UInt32 code) {
  static const char* const k700[] = {
      "kIOReturnError",        "kIOReturnNoMemory",       "kIOReturnNoResources", "kIOReturnIPCError",
      "kIOReturnNoDevice",     "kIOReturnNotPrivileged",  "kIOReturnBadArgument", "kIOReturnLockedRead",
      "kIOReturnLockedWrite",  "kIOReturnExclusiveAccess", "kIOReturnBadMessageID", "kIOReturnUnsupported",
      "kIOReturnVMError",      "kIOReturnInternalError"};
  static const char* const k716[] = {
      "kIOReturnCannotLock", "kIOReturnNotOpen",    "kIOReturnNotReadable", "kIOReturnNotWritable",
      "kIOReturnNotAligned", "kIOReturnBadMedia",   "kIOReturnStillOpen",   "kIOReturnRLDError",
      "kIOReturnDMAError",   "kIOReturnBusy",       "kIOReturnTimeout",     "kIOReturnOffline",
      "kIOReturnNotReady",   "kIOReturnNotAttached", "kIOReturnNoChannels", "kIOReturnNoSpace"};
  static const char* const k733[] = {"kIOReturnPortExists",     "kIOReturnCannotWire",
                                     "kIOReturnNoInterrupt",    "kIOReturnNoFrames",
                                     "kIOReturnMessageTooLarge", "kIOReturnNotPermitted"};
  static const char* const k741[] = {
      "kIOReturnUnformattedMedia", "kIOReturnUnsupportedMode", "kIOReturnUnderrun", "kIOReturnOverrun",
      "kIOReturnDeviceError",      "kIOReturnNoCompletion",    "kIOReturnAborted",  "kIOReturnNoBandwidth",
      "kIOReturnNotResponding",    "kIOReturnIsoTooOld",       "kIOReturnIsoTooNew", "kIOReturnNotFound"};
  // The tables are indexed by decimal code less the first code of their range, so an entry's
  // position is its meaning: 749 is k741[8], kIOReturnNotResponding. Codes in the gaps, such as
  // 714 or 732, give null and no line.
  if (code == 1) return "kIOReturnInvalid";
  if (code >= 700 && code <= 713) return k700[code - 700];
  if (code >= 716 && code <= 731) return k716[code - 716];
  if (code >= 733 && code <= 738) return k733[code - 733];
  if (code >= 741 && code <= 752) return k741[code - 741];
  return nullptr;
}

struct StatusFields {
  UInt32 system;
  UInt32 sub;
  UInt32 code;
  const char* lines[3];
};

StatusFields Split(UInt32 status) {
  StatusFields f{};
  // Six bits of system, twelve of subsystem, fourteen of code. 0xE00002BC splits into 0x38, 0 and
  // 0x2BC, which is 700, kIOReturnError.
  f.system = (status >> 26) & 0x3F;
  f.sub = (status >> 14) & 0xFFF;
  f.code = status & 0x3FFF;
  f.lines[0] = SystemLine(f.system);
  f.lines[1] = SubsystemLine(f.sub);
  f.lines[2] = CodeLine(f.code);
  return f;
}

// Appends to a terminated buffer, stopping at its size.
void Append(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Append(char* buffer, size_t size, const char* format, ...) {
  size_t used = std::strlen(buffer);
  // With no room beyond the terminator nothing is added. In a 16-byte buffer the 14 characters of
  // "System\t: 0x38\n" leave room for one more; later calls then return here.
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer + used, size - used, format, args);
  va_end(args);
}

}  // namespace

extern "C" void IOReturnSnprintUtil(UInt32 code, char* buffer, int size) {
  // Code 0 leaves the buffer untouched, so a caller that prints it regardless must terminate it
  // beforehand.
  if (code == 0 || buffer == nullptr || size <= 0) return;
  StatusFields f = Split(code);
  size_t n = static_cast<size_t>(size);
  // Append finds its place with strlen, so the buffer must hold a terminated string before the
  // first call.
  buffer[0] = '\0';
  Append(buffer, n, "System\t: 0x%x\n", f.system);
  Append(buffer, n, "Sub\t: 0x%x\n", f.sub);
  Append(buffer, n, "Code\t: 0x%x\n", f.code);
  for (const char* line : f.lines) {
    if (line) Append(buffer, n, "%s\n", line);
  }
}

extern "C" void IOReturnPrintUtil(UInt32 code) {
  if (code == 0) return;
  StatusFields f = Split(code);
  std::printf("System\t: 0x%x\n", f.system);
  std::printf("Sub\t: 0x%x\n", f.sub);
  std::printf("Code\t: 0x%x\n", f.code);
  for (const char* line : f.lines) {
    // puts adds the newline that the buffer form writes itself.
    if (line) std::puts(line);
  }
}
