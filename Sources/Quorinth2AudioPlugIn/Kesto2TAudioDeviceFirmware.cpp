// The unit's side of a firmware update, driven by the firmware updater
// through the unit's firmware-update property: the microcontroller through
// its bootloader over the driver's remote I2C connection, and the resource
// data, the main FPGA and the module FPGAs streamed in acknowledged 64-byte
// packets. Also the comparison of the unit's reported versions with the
// version catalogue shipped in the plug-in's bundle.

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarModuleCatalogueKeys.h"
#include "ZelnarPlugInBundleResource.h"
#include "ZelnarSharedConstants.h"
#include "cf/RegularFile.h"
#include "dispatch/Clock.h"

namespace {

// The version catalogue is a few kilobytes; a larger file is refused unread.
constexpr std::size_t kMaxCatalogueBytes = std::size_t{16} << 20;
// Durations here are counted in nanoseconds, so 500 * kMicros is half a millisecond and 3 *
// kSeconds is three billion.
constexpr std::uint64_t kMicros = 1'000ull;
constexpr std::uint64_t kMillis = 1'000'000ull;
constexpr std::uint64_t kSeconds = 1'000'000'000ull;

// Bootloader frames.
constexpr UInt8 kFrameStart = 0x01;
constexpr UInt8 kFrameEnd = 0x17;
constexpr UInt8 kCommandGetFlashSize = 0x32;
constexpr UInt8 kCommandSync = 0x35;
constexpr UInt8 kCommandSendData = 0x37;
constexpr UInt8 kCommandEnter = 0x38;
constexpr UInt8 kCommandProgramRow = 0x39;
constexpr UInt8 kCommandVerifyRow = 0x3A;
constexpr UInt8 kCommandExit = 0x3B;
// Most row data one frame carries. Framing adds seven bytes, so a full send-data frame is 124
// bytes long, and a program-row frame with its three address bytes can reach 127.
constexpr UInt32 kMaxFrameData = 117;

// The exit command is repeated at most this often while the write is refused.
constexpr int kExitAttempts = 100;

constexpr UInt32 kPlugInVersion[3] = {0, 10, 61};
constexpr char kUnitDisplayName[] = "Marivane I/O Mk II Thunderbolt";

// Returns -1 for anything that is no hexadecimal digit, which DecodeHex() uses to detect bad
// input. Upper and lower case are both taken.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal pairs to bytes; false on a character that is no digit.
bool DecodeHex(const char* text, size_t count, std::vector<UInt8>* out) {
  out->clear();
  out->reserve(count / 2);
  // Steps over whole pairs, so an odd last character is left out: "ABC" gives the single byte
  // 0xAB. The row parser refuses odd counts before it gets here.
  for (size_t i = 0; i + 1 < count; i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    // On failure the pairs decoded so far stay in the output, so a caller must not use it after
    // false.
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<UInt8>(hi << 4 | lo));
  }
  return true;
}

// The text of a line without its line end and trailing blanks.
size_t TrimmedLength(const UInt8* bytes, size_t length) {
  // The length is tested before the byte is read, so a null pointer with length 0 is never
  // dereferenced. A line made of blanks alone gives 0.
  while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r' || bytes[length - 1] == ' ' ||
                        bytes[length - 1] == '\t' || bytes[length - 1] == '\0'))
    --length;
  return length;
}

// Computes the frame checksum in the variant the firmware image asks for; bootloaderExchange()
// passes the kind taken from the image's header line. Kind 0 is a plain sum, any other value
// selects the CRC.
UInt16 FrameChecksum(const UInt8* bytes, size_t size, UInt32 kind) {
  if (kind == 0) {
    UInt16 sum = 0;
    for (size_t i = 0; i < size; ++i) sum = static_cast<UInt16>(sum + bytes[i]);
    // Two's complement of the 16-bit sum, so that adding the checksum to the sum gives zero. The
    // enter frame's bytes 01 38 00 00 add up to 0x0039, which makes the checksum 0xFFC7.
    return static_cast<UInt16>(1 + ~sum);
  }
  // A bitwise CRC-16, least significant bit first, that starts from all ones and is inverted at
  // the end.
  UInt16 crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<UInt16>((crc >> 1) ^ 0x8408) : static_cast<UInt16>(crc >> 1);
  }
  crc = static_cast<UInt16>(~crc);
  // The bytes are swapped because Frame() writes the low byte first; on the wire the CRC's high
  // byte therefore leads.
  return static_cast<UInt16>((crc << 8) | (crc >> 8));
}

// Builds one bootloader frame: start byte, command, length (low byte first), data, checksum (low
// byte first), end byte. The enter command without data and with checksum kind 0 becomes 01 38 00
// 00 C7 FF 17. With length 0 the data pointer is not touched and may be null.
std::vector<UInt8> Frame(UInt8 command, const UInt8* data, UInt32 length, UInt32 kind) {
  std::vector<UInt8> frame{kFrameStart, command, static_cast<UInt8>(length & 0xFF), static_cast<UInt8>(length >> 8)};
  if (length > 0) frame.insert(frame.end(), data, data + length);
  // Must be computed before the trailer is appended, since it covers the bytes from the start byte
  // to the last data byte.
  const UInt16 sum = FrameChecksum(frame.data(), frame.size(), kind);
  frame.push_back(static_cast<UInt8>(sum & 0xFF));
  frame.push_back(static_cast<UInt8>(sum >> 8));
  frame.push_back(kFrameEnd);
  return frame;
}

// A response of `size` bytes with success status and the data length.
bool ResponseAccepted(const UInt8* r, UInt32 size, UInt16 dataLength) {
  // The size has to be the data length plus seven bytes of framing, as the callers pass it: 15 for
  // 8, 11 for 4, 8 for 1 and 7 for 0. Otherwise the end byte is looked for in the wrong place. A
  // buffer still filled with zeros fails at the start byte.
  return r[0] == kFrameStart && r[1] == 0 && (r[2] | (r[3] << 8)) == dataLength && r[size - 1] == kFrameEnd;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf;
// the first argument after the format is number 2.
CFStringRef FirmwareText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns a new string that the caller owns, in this code mostly handed straight to SetOwned().
// Text beyond 255 bytes is cut off by the buffer.
CFStringRef FirmwareText(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return CFStringCreateWithCString(kCFAllocatorDefault, buffer, kCFStringEncodingUTF8);
}

CFMutableDictionaryRef NewDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

// dictionary[key] = value, releasing value (created for the call).
void SetOwned(CFMutableDictionaryRef dictionary, const char* key, CFTypeRef value) {
  // A null value leaves the key out, so the result of a create call can be passed on without a
  // check of its own.
  if (value == nullptr) return;
  CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
  CFDictionarySetValue(dictionary, k, value);
  CFRelease(k);
  // The dictionary holds its own reference by now, so giving up the caller's leaves it as the
  // owner. The caller must not release the value again.
  CFRelease(value);
}

// Looks up a nested dictionary. Null goes in and comes out, which lets the catalogue lookups be
// nested without a check at each level; a value of another type also counts as absent. The result
// is borrowed, so the outermost dictionary must outlive its use.
CFDictionaryRef DictionaryFor(CFDictionaryRef dictionary, const char* key) {
  if (dictionary == nullptr) return nullptr;
  CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
  CFTypeRef value = CFDictionaryGetValue(dictionary, k);
  CFRelease(k);
  return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(value)
                                                                          : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The firmware-update property

OSStatus Kesto2TAudioDevice::_getFirmwareUpdateStatus(UInt32 element, UInt32* outStatus) const {
  if (outStatus == nullptr) return kAudioHardwareIllegalOperationError;
  // An element is the part number plus one: elements 2, 3, 4, 8 and 10 stand for parts 1, 2, 3, 7
  // and 9. A known element whose part is not the current one reads as Invalid and is no error.
  switch (element) {
    case 2:
    case 3:
    case 4:
    case 8:
    case 10:
      *outStatus = element == firmware_.currentPart + 1 ? firmware_.status.load() : eZelnarProgressStatus_Invalid;
      return 0;
    default:
      return kAudioHardwareIllegalOperationError;
  }
}

// Element 0 opens or closes an update session with a 32-bit value; the other accepted elements
// carry data for one part. The result tells mainly whether the write was taken. A transfer that
// breaks down sets the status to Failed, which the updater reads through
// _getFirmwareUpdateStatus().
OSStatus Kesto2TAudioDevice::_setFirmwareUpdate(UInt32 element, CFPropertyListRef envelope) {
  if (element == 0) {
    UInt32 value = 0;
    UInt32 length = 0;
    // Exactly four bytes are required; a shorter or longer value is refused before the session
    // changes.
    if (!readDataFromCFPropertyList(&envelope, &value, sizeof value, &length) || length != sizeof value)
      return kAudioHardwareIllegalOperationError;
    if (value != 0) {
      _beginFirmwareUpdate();
    } else {
      _endFirmwareUpdate();
    }
    return 0;
  }
  if (element != 2 && element != 3 && element != 4 && element != 8 && element != 10)
    return kAudioHardwareIllegalOperationError;
  const UInt32 part = element - 1;
  CFDataRef data = nullptr;
  // Not an envelope at all: the value cannot be read.
  if (!copyDataFromCFPropertyList(&envelope, &data)) return kAudioHardwareIllegalOperationError;
  // Marked before the data is looked at, so a part counts as updated even if its envelope holds no
  // data. _endFirmwareUpdate() derives its restart request from these bits; part 7 sets 0x80.
  firmware_.updatedParts |= 1u << part;
  // An envelope without a data object ends here. A data object of length zero goes on, because an
  // empty write is what marks the end of a part.
  if (data == nullptr) return 0;
  const bool ok = _updateFirmware(part, CFDataGetBytePtr(data), static_cast<UInt32>(CFDataGetLength(data)));
  CFRelease(data);
  return ok ? 0 : kAudioHardwareUnspecifiedError;
}

// Opens a session with clean state: the bits of an earlier session would otherwise change the
// restart request, and a leftover status would change how the first write is read.
void Kesto2TAudioDevice::_beginFirmwareUpdate() {
  firmwareUpdateMode_ = true;
  firmware_.status = eZelnarProgressStatus_Idle;
  firmware_.currentPart = kFirmwareTypeNone;
  firmware_.updatedParts = 0;
  setHidden(true);
}

// Closes the session and restarts the unit's firmware with a request that depends on what was
// written: 1 if the part started last was the main FPGA, else 2 if a module FPGA was written, else
// 0. Resource data followed by the slot 1 FPGA gives 2.
void Kesto2TAudioDevice::_endFirmwareUpdate() {
  UInt32 request = 1;
  // With the main FPGA as the current part the unit is not told to leave its update preparation;
  // the request stays 1 whatever other parts the session wrote.
  if (firmware_.currentPart != kFirmwareTypeFPGA) {
    command_.prepareForFirmwareUpdate(false);
    const UInt32 moduleParts = (1u << kFirmwareTypeSlot1FPGA) | (1u << kFirmwareTypeSlot2FPGA);
    request = (firmware_.updatedParts & moduleParts) != 0 ? 2 : 0;
  }
  setHidden(false);
  firmwareUpdateMode_ = false;
  // Sent last, after the unit is shown again and update mode is off.
  command_.restartPSocFirmware(request);
}

bool Kesto2TAudioDevice::_updateFirmware(UInt32 type, const UInt8* bytes, UInt32 length) {
  // From here on length alone decides: a null pointer acts like an empty write, and the code below
  // reads bytes only while length is above zero.
  if (bytes == nullptr) length = 0;
  // A write that arrives while the status is idle and the unit still shows does its own
  // preparation. Once the unit is hidden the later writes skip this.
  if (firmware_.status == eZelnarProgressStatus_Idle && !isHidden(false)) {
    command_.prepareForFirmwareUpdate(true);
    firmwareUpdateMode_ = true;
    setHidden(true);
  }
  switch (type) {
    case kFirmwareTypePSoC:
      return _updatePSOCFirmware(bytes, length);
    case kFirmwareTypeResource:
      return _updateResourceData(bytes, length);
    case kFirmwareTypeFPGA:
      return _updateFPGAFirmware(bytes, length);
    case kFirmwareTypeSlot1FPGA:
    case kFirmwareTypeSlot2FPGA:
      return _updateLegacyIOBoardFPGA(type, bytes, length);
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Streamed parts

bool Kesto2TAudioDevice::_updateResourceData(const UInt8* bytes, UInt32 length) {
  return _updateStreamedFirmware(kFirmwareTypeResource, bytes, length);
}

bool Kesto2TAudioDevice::_updateFPGAFirmware(const UInt8* bytes, UInt32 length) {
  return _updateStreamedFirmware(kFirmwareTypeFPGA, bytes, length);
}

bool Kesto2TAudioDevice::_updateLegacyIOBoardFPGA(UInt32 type, const UInt8* bytes, UInt32 length) {
  return _updateStreamedFirmware(type, bytes, length);
}

// Works as a small state machine over successive writes of one part. The first write starts the
// part and its bytes are dropped, writes with data are sent on in packets, and an empty write ends
// the part. The result is false just for a write to a part other than the current one; other
// outcomes show in the status.
bool Kesto2TAudioDevice::_updateStreamedFirmware(UInt32 type, const UInt8* bytes, UInt32 length) {
  const UInt32 status = firmware_.status;
  // An Invalid status swallows the write without an error and without touching the unit.
  if (status == eZelnarProgressStatus_Invalid) return true;
  if (status != eZelnarProgressStatus_InProgress) {
    // A start: the unit enters update mode for the part; nothing of this
    // write is transferred.
    if (command_.setFirmwareUpdateDFUMode(type)) {
      // The part is stored before the status, so a reader that sees InProgress finds the new part
      // already in place. If the unit refuses update mode, neither changes and the updater sees no
      // progress.
      firmware_.currentPart = type;
      firmware_.status = eZelnarProgressStatus_InProgress;
    }
    return true;
  }
  if (firmware_.currentPart != type) {
    // Neither data nor the end of a part may reach the unit while another
    // part is in progress.
    syslog(LOG_ERR, "Zelnar: [ERROR] Firmware update is in progress with firmware type %d",
           static_cast<int>(firmware_.currentPart.load()));
    return false;
  }
  if (length == 0) {
    // The end; the unit's report completes the status.
    command_.setFirmwareUpdateComplete(type);
    return true;
  }
  // The last packet is shorter when the length is no multiple of the packet size: 150 bytes go out
  // as 64, 64 and 22.
  for (UInt32 offset = 0; offset < length; offset += Kesto2TFirmwareState::kPacketBytes) {
    const UInt32 chunk = std::min(Kesto2TFirmwareState::kPacketBytes, length - offset);
    if (!command_.sendFirmwareUpdatePacket(bytes + offset, chunk)) {
      // One refused packet ends the transfer, since the data after a gap would be of no use. As
      // the status is no longer InProgress, the next write counts as a new start.
      firmware_.status = eZelnarProgressStatus_Failed;
      break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reports of the unit

void Kesto2TAudioDevice::_firmwareUpdateCompleteReported(UInt8 result) {
  // A report outside a running update is ignored, so it cannot overwrite an Idle, Done or Failed
  // status.
  if (firmware_.status != eZelnarProgressStatus_InProgress) return;
  const UInt32 part = firmware_.currentPart;
  // For the main FPGA the unit's result settles the status by itself. For other parts a good
  // result just leads to a version request, and the status stays InProgress until the answer
  // arrives in _versionInfoReported().
  if (part == kFirmwareTypeFPGA) {
    firmware_.status = result == 0 ? eZelnarProgressStatus_Done : eZelnarProgressStatus_Failed;
  } else if (result != 0) {
    firmware_.status = eZelnarProgressStatus_Failed;
  } else {
    command_.getPersistentProperty(_MarivaneIO2DeviceProperty::VersionInfo, static_cast<UInt8>(part), 0);
  }
}

void Kesto2TAudioDevice::_versionInfoReported(UInt32 index, const UInt8* data, UInt32 length) {
  // Major and minor are the minimum; the build byte is optional and reads as 0 when it is left
  // out. The bound on the index also protects the array access below.
  if (index >= 10 || data == nullptr || length < 2) return;
  const UInt8 build = length >= 3 ? data[2] : 0;
  _ZelnarVersionInfo version{};
  switch (index) {
    case 0:
    case 1:
    case 4:
    case 5:
    case 7:
    case 9:
      version = _ZelnarVersionInfo{data[0], data[1], build};
      break;
    case 2:
    case 3:
      // The build stays 0 for these two indexes even if a third byte came. mainFirmwareMatches()
      // accordingly compares only major and minor for the resource data and the main FPGA.
      version = _ZelnarVersionInfo{data[0], data[1], 0};
      break;
    default:
      return;
  }
  {
    // The lock covers just the store and is released before the status is looked at.
    std::lock_guard<std::mutex> lock(firmware_.reportedLock);
    firmware_.reported.versions[index] = version;
  }
  // A fresh version is the sign that the current part finished. Index 3 stays out because the main
  // FPGA is settled by its completion report, so a version report alone must not end its update.
  if (index != 0 && index != 3 && index == firmware_.currentPart &&
      firmware_.status == eZelnarProgressStatus_InProgress)
    firmware_.status = eZelnarProgressStatus_Done;
}

void Kesto2TAudioDevice::_uidReported(UInt32 index, UInt64 uid) {
  // UIDs are kept for these four indexes; a report for another index is dropped.
  if (index != 3 && index != 5 && index != 7 && index != 9) return;
  std::lock_guard<std::mutex> lock(firmware_.reportedLock);
  firmware_.reported.uids[index] = uid;
}

// Sends requests and returns without values. The answers come in later as reports and are stored
// by _versionInfoReported() and _uidReported(), so a reader can find zeros until then.
void Kesto2TAudioDevice::requestUnitVersions() {
  using P = _MarivaneIO2DeviceProperty;
  for (UInt8 index : {1, 3, 0, 2}) command_.getPersistentProperty(P::VersionInfo, index, 0);
  command_.getPersistentProperty(P::OptionCardType, 0, 0);
  for (UInt8 index : {5, 4}) command_.getPersistentProperty(P::VersionInfo, index, 0);
  command_.getPersistentProperty(P::UID, 3, 0);
}

void Kesto2TAudioDevice::requestModuleVersions(UInt32 slot) {
  using P = _MarivaneIO2DeviceProperty;
  // The FPGA's version and the module's UID share this index; the second version request uses the
  // index after it.
  const UInt8 fpga = slot == 0 ? kFirmwareIndexSlot1FPGA : kFirmwareIndexSlot2FPGA;
  command_.getPersistentProperty(P::VersionInfo, fpga, 0);
  command_.getPersistentProperty(P::VersionInfo, static_cast<UInt8>(fpga + 1), 0);
  command_.getPersistentProperty(P::UID, fpga, 0);
}

_ZelnarVersionInfo Kesto2TAudioDevice::versionInfo(UInt32 index) const {
  // Indexes 11 and 12 are no firmware versions: they return the module type entry of slot 0 or 1
  // in the build field. The entries are loaded on their own and need no lock.
  if (index == 11 || index == 12) return _ZelnarVersionInfo{0, 0, moduleTypeEntries_[index - 11].load()};
  // An index beyond the table gives 0.0.0, the same as a version that is zero throughout.
  if (index >= kFirmwareIndexCount) return _ZelnarVersionInfo{0, 0, 0};
  std::lock_guard<std::mutex> lock(firmware_.reportedLock);
  return firmware_.reported.versions[index];
}

UInt64 Kesto2TAudioDevice::reportedUID(UInt32 index) const {
  if (index >= firmware_.reported.uids.size()) return 0;
  std::lock_guard<std::mutex> lock(firmware_.reportedLock);
  return firmware_.reported.uids[index];
}

// ---------------------------------------------------------------------------
// The microcontroller

bool Kesto2TAudioDevice::bootloaderExchange(UInt8 command, const UInt8* data, UInt32 length, UInt8* response,
                                            UInt32 responseLength) {
  // The checksum kind comes from the image's header line, so _updatePSOCFirmware() has to read
  // that line before the first exchange.
  const std::vector<UInt8> frame = Frame(command, data, length, firmware_.checksumKind);
  if (!command_.writeDataToRemoteI2C(frame.data(), static_cast<UInt32>(frame.size()))) return false;
  // A response length of 0 means the command's answer is not read, as for sync and exit. True then
  // says that the write was accepted, nothing more. For commands with an answer the caller still
  // has to check the bytes with ResponseAccepted().
  if (responseLength == 0) return true;
  return command_.readDataFromRemoteI2C(response, responseLength);
}

// Takes the image one text line per write. The first write is the header line and brings the unit
// into its bootloader, each following write holds one row that is programmed and verified, and an
// empty write ends the image and waits for the application to run again. Calls block while they
// wait, several seconds for the header. Failures set the status to Failed and still return true.
bool Kesto2TAudioDevice::_updatePSOCFirmware(const UInt8* bytes, UInt32 length) {
  const UInt32 status = firmware_.status;
  if (status == eZelnarProgressStatus_Invalid) return true;

  // A status of Idle, Done or Failed makes this write a header line, so an update can be started
  // again after a failure.
  if (status != eZelnarProgressStatus_InProgress) {
    // The image's header line.
    _startMeterUpdate(false);
    // The row ranges are cached per array and were read from the bootloader in an earlier update.
    // They are forgotten so that _validatePSOCFirmwareRow() asks again.
    firmware_.rowTable.fill(0);
    const size_t count = TrimmedLength(bytes, length);
    std::vector<UInt8> header;
    // Twelve characters are six bytes, the least that makes header[5] exist. A bad header leaves
    // the status as it was, and the unit has not been asked to do anything for the update yet.
    if (count < 12 || !DecodeHex(reinterpret_cast<const char*>(bytes), count, &header)) {
      syslog(LOG_ERR, "Zelnar: [ERROR] The size of header row for PSOC firmware is incorrect %d, aborting",
             static_cast<int>(length / 2));
      return true;
    }
    firmware_.checksumKind = header[5];
    UInt32 bootloader = 0;
    command_.readPSOCBootloaderStatus(&bootloader);
    // The state from before the update-mode request decides two things below: a unit already in
    // its bootloader skips the wait, but gets an extra sync before the enter command.
    const UInt32 remembered = bootloader;
    command_.setFirmwareUpdateDFUMode(kFirmwareTypePSoC);
    if (remembered != kBootloaderStatusInBootloader) {
      bool entered = false;
      // Polls up to 1000 times with half a millisecond between, so the pauses add up to about half
      // a second. A closed link ends the wait early and leads to Failed.
      for (int i = 0; i < 1000 && !entered && command_.linkOpen(); ++i) {
        dispatch::SleepFor(500 * kMicros);
        UInt32 now = 0;
        command_.readPSOCBootloaderStatus(&now);
        entered = now == kBootloaderStatusInBootloader;
      }
      if (!entered) {
        firmware_.status = eZelnarProgressStatus_Failed;
        return true;
      }
    }
    // The pauses end early when the unit leaves: the caller is answered
    // at once rather than after seconds of pauses and refused writes.
    command_.closeRemoteI2Connection();
    // The remote connection is reopened for the bootloader: closed above, one second of rest,
    // opened, then three seconds before the first frame. The conditions run in this order, so a
    // link lost in the first pause means no open is tried.
    if (!command_.pauseWhileLinked(1 * kSeconds) || !command_.openRemoteI2CConnection() ||
        !command_.pauseWhileLinked(3 * kSeconds)) {
      firmware_.status = eZelnarProgressStatus_Failed;
      return true;
    }
    // Sync has no answer to read, and its result does not matter here; the enter command below
    // decides whether the bootloader responds.
    if (remembered == kBootloaderStatusInBootloader) bootloaderExchange(kCommandSync, nullptr, 0, nullptr, 0);
    bool accepted = false;
    // Up to 1001 attempts, with a 5 ms pause before each one but the first. Leaving the loop
    // through a closed link keeps accepted false.
    for (int attempt = 0; attempt <= 1000 && !accepted && command_.linkOpen(); ++attempt) {
      if (attempt > 0) dispatch::SleepFor(5 * kMillis);
      // Cleared for each attempt, so that bytes of an earlier answer cannot pass as the current
      // one. Fifteen bytes are eight of data and seven of framing.
      UInt8 response[15] = {};
      accepted = bootloaderExchange(kCommandEnter, nullptr, 0, response, sizeof response) &&
                 ResponseAccepted(response, sizeof response, 8);
    }
    // The pause and the sync come even if the enter command was never accepted. A link lost during
    // the pause cancels an accepted enter, because no row could be written any more.
    if (!command_.pauseWhileLinked(3 * kSeconds)) accepted = false;
    else bootloaderExchange(kCommandSync, nullptr, 0, nullptr, 0);
    if (!accepted) {
      firmware_.status = eZelnarProgressStatus_Failed;
      return true;
    }
    firmware_.status = eZelnarProgressStatus_InProgress;
    firmware_.currentPart = kFirmwareTypePSoC;
    // The switch counts as off until the restarted unit reports it on, so
    // that report is taken as news even when no off report came first.
    powerSwitchOn_ = false;
    // The end of the image waits on getPowerSwitchReport(), so the flag is cleared here, before
    // the restart that is to bring a new report.
    powerSwitchReport_ = false;
    return true;
  }

  // A row or an empty end write for the microcontroller must not act while another part is being
  // streamed.
  if (firmware_.currentPart != kFirmwareTypePSoC) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Firmware update is in progress with firmware type %d",
           static_cast<int>(firmware_.currentPart.load()));
    return false;
  }

  if (length > 0) {
    // One row line.
    if (bytes[0] != ':') return true;
    // The colon at the front is no blank, so the trimmed length is at least 1 and taking the colon
    // off cannot wrap below zero.
    const size_t count = TrimmedLength(bytes, length) - 1;
    // The limit is given in bytes and each byte takes two characters, hence the factor.
    if (count > 2 * Kesto2TFirmwareState::kMaxRowLineBytes) {
      syslog(LOG_ERR, "Zelnar: [ERROR] PSOC firmware row of %d characters is longer than the row buffer",
             static_cast<int>(count));
      firmware_.status = eZelnarProgressStatus_Failed;
      return true;
    }
    PSoCRow row;
    if (!_parsePSOCFirmwareRowData(reinterpret_cast<const char*>(bytes) + 1, count, &row)) return true;
    if (!row.sizeMatches) {
      // A row whose length disagrees with its data is never programmed:
      // the image is broken.
      firmware_.status = eZelnarProgressStatus_Failed;
      return true;
    }
    if (!_programPSOCFirmwareRow(row.array, row.row, row.data.data(), static_cast<UInt32>(row.data.size()))) {
      syslog(LOG_ERR, "Zelnar: [ERROR] Program PSOC firmware id %d , row %d failed", row.array, row.row);
      firmware_.status = eZelnarProgressStatus_Failed;
      return true;
    }
    const UInt32 n = static_cast<UInt32>(row.data.size());
    // The row's checksum in the image is extended by the address and size bytes to get the value
    // the bootloader answers with, modulo 256. For array 0, row 0x0123, 256 data bytes and an
    // image checksum of 0x40 this is 0x40 + 0x00 + 0x23 + 0x01 + 0x00 + 0x01 = 0x65.
    const UInt8 expected =
        static_cast<UInt8>(row.checksum + row.array + (row.row & 0xFF) + (row.row >> 8) + (n & 0xFF) + (n >> 8));
    if (!_verifyPSOCFirmwareRow(row.array, row.row, expected)) {
      syslog(LOG_ERR, "Zelnar: [ERROR] Verification of PSOC firmware id %d , row %d failed", row.array, row.row);
      firmware_.status = eZelnarProgressStatus_Failed;
    }
    return true;
  }

  // The end of the image: the microcontroller leaves its bootloader.
  const UInt8 zero = 0;
  // No answer is read for exit, so a success means that the write went through. Whether the unit
  // really left is found out by the status poll below.
  bool left = false;
  for (int attempt = 0; attempt < kExitAttempts && !left && command_.linkOpen(); ++attempt)
    left = bootloaderExchange(kCommandExit, &zero, 1, nullptr, 0);
  if (!left) {
    syslog(LOG_ERR, "Zelnar: [ERROR] The PSOC bootloader refused to exit %d times", kExitAttempts);
    // This early way out has to close the connection itself, as the regular close comes further
    // down.
    command_.closeRemoteI2Connection();
    firmware_.status = eZelnarProgressStatus_Failed;
    return true;
  }
  UInt32 bootloader = 0;
  // Waits up to 1000 rounds of 10 ms, about ten seconds, for the application to run.
  for (int i = 0; i < 1000 && command_.linkOpen(); ++i) {
    // Cleared each round, so a read that delivers nothing does not leave the value of the round
    // before.
    bootloader = 0;
    command_.readPSOCBootloaderStatus(&bootloader);
    if (bootloader == kBootloaderStatusRunningApplication) break;
    dispatch::SleepFor(10 * kMillis);
  }
  // Resumed before the outcome is judged, so the messaging queue also comes back when the
  // application did not start. The version request below comes after it.
  command_.resumePSocMessagingQueue();
  if (bootloader != kBootloaderStatusRunningApplication) {
    firmware_.status = eZelnarProgressStatus_Failed;
    return true;
  }
  // Counterpart of the stop in the header phase; it is reached only once the application runs.
  _startMeterUpdate(true);
  command_.closeRemoteI2Connection();
  bool reported = false;
  // The report is read before the link is checked, so one that came in just before the link closed
  // still counts. The wait lasts about ten seconds at most.
  for (int i = 0; i < 1000 && !(reported = getPowerSwitchReport()) && command_.linkOpen(); ++i)
    dispatch::SleepFor(10 * kMillis);
  if (!reported) {
    firmware_.status = eZelnarProgressStatus_Failed;
    return true;
  }
  dispatch::SleepFor(500 * kMillis);
  command_.getPersistentProperty(_MarivaneIO2DeviceProperty::VersionInfo, 0, 0);
  return true;
}

// Decodes a row line without its colon: one byte array, two bytes row, two bytes data size, the
// data, one byte checksum. False means the text could not be decoded. A size that disagrees with
// the data returns true with sizeMatches false, which the caller turns into a Failed update.
bool Kesto2TAudioDevice::_parsePSOCFirmwareRowData(const char* text, size_t count, PSoCRow* out) {
  if (count <= 6) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Error parsing the Main firmware : Bad Size");
    return false;
  }
  if (count % 2 != 0) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Should have been even number of bytes returning");
    return false;
  }
  std::vector<UInt8> bytes;
  if (!DecodeHex(text, count, &bytes)) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Error parsing the Main firmware : Bad Size");
    return false;
  }
  out->array = bytes[0];
  // Row and size have the high byte first in the image, whereas the bootloader frames carry them
  // low byte first.
  out->row = static_cast<UInt16>(bytes[1] << 8 | bytes[2]);
  const UInt32 n = static_cast<UInt32>(bytes[3] << 8 | bytes[4]);
  out->checksum = bytes.back();
  out->data.clear();
  // Five bytes stand before the data and one behind it. A line of 10 bytes with size 4 matches;
  // the same line with size 5 does not.
  out->sizeMatches = bytes.size() == n + 6;
  if (!out->sizeMatches) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Error verifying the data size");
    // The data stays empty in this case, so the caller has to look at sizeMatches before it uses
    // the row.
    return true;
  }
  out->data.assign(bytes.begin() + 5, bytes.begin() + 5 + n);
  return true;
}

bool Kesto2TAudioDevice::_validatePSOCFirmwareRow(UInt8 array, UInt16 row) {
  // The array number comes from the image and indexes the row table, so it is bounded first.
  if (array >= Kesto2TFirmwareState::kRowTableSize) return false;
  const UInt64 entry = firmware_.rowTable[array];
  // A filled entry answers from the cache without an exchange. Its low 16 bits are the last row,
  // and a row above that is refused.
  if (entry != 0) return row <= (entry & 0xFFFF);
  // Eleven bytes are four of data, the first and last row, and seven of framing.
  UInt8 response[11] = {};
  if (!bootloaderExchange(kCommandGetFlashSize, &array, 1, response, sizeof response) ||
      !ResponseAccepted(response, sizeof response, 4))
    return false;
  const UInt16 first = static_cast<UInt16>(response[4] | response[5] << 8);
  const UInt16 last = static_cast<UInt16>(response[6] | response[7] << 8);
  // The last row sits in the low half and the first row in the high half. First row 0x0100 and
  // last row 0x01FF are stored as 0x00000100000001FF; row 0x0200 is then above the cached limit.
  firmware_.rowTable[array] = UInt64{last} | (UInt64{first} << 32);
  return true;
}

bool Kesto2TAudioDevice::_programPSOCFirmwareRow(UInt8 array, UInt16 row, const UInt8* data, UInt32 length) {
  if (!_validatePSOCFirmwareRow(array, row)) {
    syslog(LOG_ERR, "Zelnar: [ERROR] rowID %d, rowNumber %d cannot proceed because it is not validated", array, row);
    return false;
  }
  UInt32 offset = 0;
  // Sends ahead what does not fit in the last frame. A row of 256 bytes goes out as two frames of
  // 117, and the remaining 22 travel with the program command. Exactly 117 bytes need no frame
  // ahead. The difference cannot wrap, because offset moves only while more than 117 bytes are
  // left.
  while (length - offset > kMaxFrameData) {
    UInt8 response[7] = {};
    if (!bootloaderExchange(kCommandSendData, data + offset, kMaxFrameData, response, sizeof response) ||
        !ResponseAccepted(response, sizeof response, 0))
      return false;
    offset += kMaxFrameData;
  }
  // The address precedes the rest of the data in the program command, row number low byte first,
  // so this frame's data is up to 120 bytes long.
  std::vector<UInt8> program{array, static_cast<UInt8>(row & 0xFF), static_cast<UInt8>(row >> 8)};
  program.insert(program.end(), data + offset, data + length);
  UInt8 response[7] = {};
  return bootloaderExchange(kCommandProgramRow, program.data(), static_cast<UInt32>(program.size()), response,
                            sizeof response) &&
         ResponseAccepted(response, sizeof response, 0);
}

// Asks the bootloader for the checksum of a programmed row and compares it with the value worked
// out by the caller. The row has to be programmed before this.
bool Kesto2TAudioDevice::_verifyPSOCFirmwareRow(UInt8 array, UInt16 row, UInt8 expected) {
  if (!_validatePSOCFirmwareRow(array, row)) return false;
  const UInt8 address[3] = {array, static_cast<UInt8>(row & 0xFF), static_cast<UInt8>(row >> 8)};
  UInt8 response[8] = {};
  if (!bootloaderExchange(kCommandVerifyRow, address, sizeof address, response, sizeof response)) return false;
  // The status byte is looked at before the general response check so that a refusal by the
  // bootloader gets its own log entry.
  if (response[1] != 0) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Unable to verify firmware programming for id %d and row no. %d", array, row);
    return false;
  }
  if (!ResponseAccepted(response, sizeof response, 1)) return false;
  // Byte 4 is the first data byte, after the start byte, the status and the two length bytes.
  if (response[4] != expected) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Encountered difference in check sum %d vs %d", expected, response[4]);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The version catalogue

CFDictionaryRef Kesto2TAudioDevice::_dictFromUpdatePlistFile() const {
  // Returns a dictionary that the caller must release, or null after logging the reason. Nothing
  // is cached: each call reads and parses the file anew, so a check of several parts reads it
  // several times.
  bool bundleFound = false;
  const std::string path = ZelnarPlugInResourcePath(kZelnarCatalogueFileName, &bundleFound);
  if (!bundleFound) {
    syslog(LOG_ERR, "Zelnar: [ERROR] VersionCheck Could not get bundle for %s", kZelnarPlugInBundleID);
    return nullptr;
  }
  if (path.empty()) {
    syslog(LOG_ERR, "Zelnar: [ERROR] VersionCheck Could not get URL for Kesto2TUpdateVersionInfo.plist\n");
    return nullptr;
  }
  // Bounded: a FIFO or a huge file in the bundle's place cannot hang or
  // flood the plug-in.
  const cf::FileRead file = cf::ReadRegularFile(path, kMaxCatalogueBytes);
  if (!file.ok()) {
    syslog(LOG_ERR, "Zelnar: [ERROR] VersionCheck File read POSIX error:%d\n", file.error);
    return nullptr;
  }
  syslog(LOG_ERR, "Zelnar: [ERROR] VersionCheck file read ok\n");
  const std::string& bytes = file.bytes;
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                static_cast<CFIndex>(bytes.size()));
  CFErrorRef error = nullptr;
  CFPropertyListRef plist = CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr,
                                                         &error);
  CFRelease(data);
  // Covers both a file that does not parse and one whose top level is no dictionary. The second
  // case has no error object and logs code 0.
  if (plist == nullptr || CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
    syslog(LOG_ERR, "Zelnar: [ERROR] VersionCheck NULL returned from CFPropertyListCreateWithStream, error code:%ld\n",
           static_cast<long>(error != nullptr ? CFErrorGetCode(error) : 0));
    // Both objects come from the create call and belong to this function, so each one that exists
    // is released here.
    if (error != nullptr) CFRelease(error);
    if (plist != nullptr) CFRelease(plist);
    return nullptr;
  }
  return static_cast<CFDictionaryRef>(plist);
}

// Turns the three text fields of a catalogue entry into one packed number, the form
// UnpackVersionInfo() takes apart again. A single bad field makes the whole version 0, so no
// half-read version is compared.
UInt32 Kesto2TAudioDevice::_versionDictToVersionInfo(CFDictionaryRef version) {
  if (version == nullptr) return 0;
  UInt8 fields[3] = {0, 0, 0};
  const char* keys[3] = {kZelnarCatalogueKeyMajor, kZelnarCatalogueKeyMinor, kZelnarCatalogueKeyBuild};
  for (int i = 0; i < 3; ++i) {
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, keys[i], kCFStringEncodingUTF8);
    CFTypeRef value = CFDictionaryGetValue(version, key);
    CFRelease(key);
    // A missing field (or one that is not text) leaves the version 0.0.0.
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return 0;
    char text[32] = {};
    // Text that does not fit the buffer, 31 characters and the terminator, also gives 0.
    if (!CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingUTF8)) return 0;
    char* end = nullptr;
    // The fields are hexadecimal: "10" is 16 and "1F" is 31.
    const unsigned long number = std::strtoul(text, &end, 16);
    // Refuses text without digits, text with characters left over such as "1G", and values above
    // one byte such as "100".
    if (end == text || *end != '\0' || number > 0xFF) return 0;
    fields[i] = static_cast<UInt8>(number);
  }
  return PackVersionInfo(_ZelnarVersionInfo{fields[0], fields[1], fields[2]});
}

// Finds the version of part 1, 2 or 3 in the catalogue. The found flag says that the entry exists;
// a version of 0 can still come with it, if the entry's fields could not be read.
UInt32 Kesto2TAudioDevice::_versionMainInUpdatePlistFile(UInt32 part, bool* found) const {
  if (found != nullptr) *found = false;
  const char* key = part == 1 ? kZelnarCatalogueKeyPSoC
                    : part == 2 ? kZelnarCatalogueKeyResource
                    : part == 3 ? kZelnarCatalogueKeyFPGA
                                : nullptr;
  if (key == nullptr) return 0;
  CFDictionaryRef catalogue = _dictFromUpdatePlistFile();
  UInt32 version = 0;
  // These lookups pass null along, so without a catalogue main is null and the first message below
  // is logged.
  CFDictionaryRef main = DictionaryFor(catalogue, kZelnarCatalogueKeyMain);
  CFDictionaryRef entry = DictionaryFor(main, key);
  CFDictionaryRef versionDict = DictionaryFor(entry, kZelnarCatalogueKeyVersion);
  if (main == nullptr) {
    syslog(LOG_ERR, "Zelnar: [ERROR] VersionCheck Could not value for key \"Main\"\n");
  } else if (entry == nullptr) {
    syslog(LOG_ERR, "Zelnar: [ERROR] VersionCheck Could not value for key \"%s\"\n", key);
  } else if (versionDict == nullptr) {
    syslog(LOG_ERR, "Zelnar: [ERROR] VersionCheck Could not value for key \"version\"\n");
  } else {
    version = _versionDictToVersionInfo(versionDict);
    if (found != nullptr) *found = true;
  }
  // Released only here, because the nested dictionaries are borrowed from it and are read until
  // the version is decoded.
  if (catalogue != nullptr) CFRelease(catalogue);
  return version;
}

// The same search for the option card, with part 4 for its PSoC and part 5 for its FPGA. Missing
// entries are not logged; the found flag alone reports them.
UInt32 Kesto2TAudioDevice::_versionOptionInUpdatePlistFile(UInt32 part, bool* found) const {
  if (found != nullptr) *found = false;
  const char* key = part == 4 ? kZelnarCatalogueKeyPSoC : part == 5 ? kZelnarCatalogueKeyFPGA : nullptr;
  if (key == nullptr) return 0;
  CFDictionaryRef catalogue = _dictFromUpdatePlistFile();
  UInt32 version = 0;
  CFDictionaryRef card = DictionaryFor(DictionaryFor(catalogue, kZelnarCatalogueKeyOption),
                                       kZelnarCatalogueKeyOptionCardType1);
  if (CFDictionaryRef v = DictionaryFor(DictionaryFor(card, key), kZelnarCatalogueKeyVersion)) {
    version = _versionDictToVersionInfo(v);
    if (found != nullptr) *found = true;
  }
  if (catalogue != nullptr) CFRelease(catalogue);
  return version;
}

UInt32 Kesto2TAudioDevice::_versionIOModuleInUpdatePlistFile(bool* found, UInt32 moduleType) const {
  if (found != nullptr) *found = false;
  const char* key = ZelnarModuleCatalogueKey(moduleType);
  // A module type without a catalogue key ends here, before the file is read.
  if (*key == '\0') return 0;
  CFDictionaryRef catalogue = _dictFromUpdatePlistFile();
  UInt32 version = 0;
  if (CFDictionaryRef v =
          DictionaryFor(DictionaryFor(DictionaryFor(catalogue, kZelnarCatalogueKeyIOModules), key),
                        kZelnarCatalogueKeyVersion)) {
    version = _versionDictToVersionInfo(v);
    if (found != nullptr) *found = true;
  }
  if (catalogue != nullptr) CFRelease(catalogue);
  return version;
}

// ---------------------------------------------------------------------------
// Version check

bool Kesto2TAudioDevice::mainFirmwareMatches(bool detailedLog) const {
  // The comparisons work on one copy of the reported versions, so a report that arrives meanwhile
  // cannot mix old and new values.
  const Kesto2TReportedVersions reported = firmware_.reportedCopy();
  bool found = false;
  const _ZelnarVersionInfo psoc = UnpackVersionInfo(_versionMainInUpdatePlistFile(1, &found));
  const _ZelnarVersionInfo& unitPSoC = reported.versions[kFirmwareIndexPSoC];
  const _ZelnarVersionInfo& unitResource = reported.versions[kFirmwareIndexResource];
  const _ZelnarVersionInfo& unitFPGA = reported.versions[kFirmwareIndexFPGA];
  const bool psocMatches =
      found && psoc.major == unitPSoC.major && psoc.minor == unitPSoC.minor && psoc.build == unitPSoC.build;
  // The plain check stops at the first part that differs.
  if (!detailedLog && !psocMatches) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Version Mismatch, Software expects PSoC %.2X.%.2X.%.2X, Actual %.2X.%.2X.%.2X\n",
           psoc.major, psoc.minor, psoc.build, unitPSoC.major, unitPSoC.minor, unitPSoC.build);
    return false;
  }
  const _ZelnarVersionInfo resource = UnpackVersionInfo(_versionMainInUpdatePlistFile(2, nullptr));
  const bool resourceMatches = resource.major == unitResource.major && resource.minor == unitResource.minor;
  // Besides stopping early, this saves reading the catalogue once more for the FPGA.
  if (!detailedLog && !resourceMatches) return false;
  const _ZelnarVersionInfo fpga = UnpackVersionInfo(_versionMainInUpdatePlistFile(3, nullptr));
  const bool fpgaMatches = fpga.major == unitFPGA.major && fpga.minor == unitFPGA.minor;
  if (!detailedLog) return fpgaMatches;
  // The detailed check has compared all three parts by now, so one call can log both messages.
  // PSoC and resource data share a message: 1.2.3.0.4 means PSoC 1.2.3 with resource 0.4.
  if (!psocMatches || !resourceMatches)
    syslog(LOG_ERR,
           "Zelnar: [ERROR] Version Mismatch Marivane I/O Thunderbolt PSOC actual: %x.%x.%x.%x.%x, expecting: "
           "%x.%x.%x.%x.%x\n",
           unitPSoC.major, unitPSoC.minor, unitPSoC.build, unitResource.major, unitResource.minor, psoc.major,
           psoc.minor, psoc.build, resource.major, resource.minor);
  if (!fpgaMatches)
    syslog(LOG_ERR, "Zelnar: [ERROR] Version Mismatch Marivane I/O Thunderbolt FPGA actual: %x.%x, expecting: %x.%x\n",
           unitFPGA.major, unitFPGA.minor, fpga.major, fpga.minor);
  return psocMatches && resourceMatches && fpgaMatches;
}

// The checks run from left to right and stop at the first mismatch, so the modules are not looked
// at once the main firmware or the option card differs.
bool Kesto2TAudioDevice::firmwareMatchesInstalledSoftware() const {
  return mainFirmwareMatches(false) && doesOptionCardMatchExpectedVersion() && doesIOModuleMatchExpectedVersion(0) &&
         doesIOModuleMatchExpectedVersion(1);
}

bool Kesto2TAudioDevice::doesOptionCardMatchExpectedVersion() const {
  const UInt32 optionCard = optionCardType_;
  // These two card types count as matching without a look at the catalogue.
  if (optionCard == 0 || optionCard == 255) return true;
  // The catalogue names the versions of card type 1 only.
  if (optionCard != 1) return true;
  bool psocFound = false;
  bool fpgaFound = false;
  const _ZelnarVersionInfo psoc = UnpackVersionInfo(_versionOptionInUpdatePlistFile(4, &psocFound));
  const _ZelnarVersionInfo fpga = UnpackVersionInfo(_versionOptionInUpdatePlistFile(5, &fpgaFound));
  // A catalogue that lacks either entry gives nothing to compare with, so the card is taken as
  // matching.
  if (!psocFound || !fpgaFound) return true;
  const Kesto2TReportedVersions reported = firmware_.reportedCopy();
  const _ZelnarVersionInfo& unitPSoC = reported.versions[kFirmwareIndexOptionPSoC];
  const _ZelnarVersionInfo& unitFPGA = reported.versions[kFirmwareIndexOptionFPGA];
  return psoc.major == unitPSoC.major && psoc.minor == unitPSoC.minor && psoc.build == unitPSoC.build &&
         fpga.major == unitFPGA.major && fpga.minor == unitFPGA.minor && fpga.build == unitFPGA.build;
}

bool Kesto2TAudioDevice::doesIOModuleMatchExpectedVersion(UInt32 slot) const {
  if (slot > 1) return false;
  const _IOModuleType type = moduleType(slot);
  // These two types have no version to compare. createIOModuleVersionInfo() likewise lists no
  // firmware version for the microphone preamplifier type.
  if (type == kIOModuleTypeEmpty || type == kIOModuleTypeMicPre) return true;
  // Unlike the option card, a module whose type is not found in the catalogue counts as a
  // mismatch.
  bool found = false;
  const _ZelnarVersionInfo expected = UnpackVersionInfo(_versionIOModuleInUpdatePlistFile(&found, type));
  const _ZelnarVersionInfo unit = versionInfo(slot == 0 ? kFirmwareIndexSlot1FPGA : kFirmwareIndexSlot2FPGA);
  return found && unit.minor == expected.build;
}

// ---------------------------------------------------------------------------
// Version information

CFDictionaryRef Kesto2TAudioDevice::_versionInfo() {
  const Kesto2TReportedVersions reported = firmware_.reportedCopy();
  const _ZelnarVersionInfo& psoc = reported.versions[kFirmwareIndexPSoC];
  const _ZelnarVersionInfo& resource = reported.versions[kFirmwareIndexResource];
  const _ZelnarVersionInfo& fpga = reported.versions[kFirmwareIndexFPGA];
  CFMutableArrayRef children = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  // Takes over both dictionaries: info goes to the item through SetOwned(), and the item is
  // released once the array holds it. Neither may be used after the call.
  auto child = [children](const char* name, CFMutableDictionaryRef info, CFMutableDictionaryRef item) {
    SetOwned(item, "name", FirmwareText("%s", name));
    SetOwned(item, "info", info);
    CFArrayAppendValue(children, item);
    CFRelease(item);
  };

  CFMutableDictionaryRef driver = NewDictionary();
  // The installed driver's version as the audio system tells it (the key
  // stays out while it tells none); without an audio system, 0.0.0.
  if (Quorinth2AudioSystem* s = system()) {
    if (CFStringRef version = s->_getDriverVersion()) SetOwned(driver, "version", version);
  } else {
    SetOwned(driver, "version", FirmwareText("0.0.0"));
  }
  child("Driver", driver, NewDictionary());

  CFMutableDictionaryRef plugIn = NewDictionary();
  SetOwned(plugIn, "version", FirmwareText("%d.%d.%d", kPlugInVersion[0], kPlugInVersion[1], kPlugInVersion[2]));
  child("Audio Server Plug-In", plugIn, NewDictionary());

  CFMutableDictionaryRef hardware = NewDictionary();
  SetOwned(hardware, "Hardware Rev", FirmwareText("%X", reported.versions[kFirmwareIndexHardware].major));
  child("Hardware", hardware, NewDictionary());

  // The option card and the modules are checked only if the main firmware matches, since the flag
  // is already settled otherwise.
  bool matches = mainFirmwareMatches(true);
  if (matches) matches = doesOptionCardMatchExpectedVersion() && doesIOModuleMatchExpectedVersion(0) &&
                         doesIOModuleMatchExpectedVersion(1);
  CFMutableDictionaryRef firmwareInfo = NewDictionary();
  // The fourth number is the resource data's minor version: PSoC 1.2.3 with resource 0.4 shows as
  // 1.2.3.4.
  SetOwned(firmwareInfo, "Main Firmware version",
           FirmwareText("%X.%X.%X.%X", psoc.major, psoc.minor, psoc.build, resource.minor));
  SetOwned(firmwareInfo, "FPGA Firmware version", FirmwareText("%X.%X", fpga.major, fpga.minor));
  CFMutableDictionaryRef firmwareItem = NewDictionary();
  const SInt32 flag = matches ? 1 : 0;
  // The number object copies the value, so the address of a local variable is fine here.
  SetOwned(firmwareItem, "firmwareMatchesInstalledSoftwareKesto2T",
           CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &flag));
  child("Firmware", firmwareInfo, firmwareItem);

  CFMutableDictionaryRef unit = NewDictionary();
  SetOwned(unit, "name", FirmwareText("%s", kUnitDisplayName));
  SetOwned(unit, "Children", children);
  return unit;
}

// Serialises the tree as an XML property list, wrapped in an array with the unit as its one
// element. The caller owns the data and gets null if it cannot be created.
CFDataRef Kesto2TAudioDevice::copyVersionInfoData() {
  CFDictionaryRef unit = _versionInfo();
  const void* items[] = {unit};
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, items, 1, &kCFTypeArrayCallBacks);
  // The array keeps its own reference, so the unit lives until the array is released.
  CFRelease(unit);
  CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, array, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  CFRelease(array);
  return data;
}

// Lists what the unit itself reported, with the modules as children. Nothing is compared with the
// catalogue. The caller owns the result.
CFDictionaryRef Kesto2TAudioDevice::unitSpecificVersionInfo() {
  const Kesto2TReportedVersions reported = firmware_.reportedCopy();
  const _ZelnarVersionInfo& psoc = reported.versions[kFirmwareIndexPSoC];
  const _ZelnarVersionInfo& resource = reported.versions[kFirmwareIndexResource];
  const _ZelnarVersionInfo& fpga = reported.versions[kFirmwareIndexFPGA];
  const UInt64 uid = reported.uids[3];
  CFMutableDictionaryRef info = NewDictionary();
  SetOwned(info, "Hardware Rev", FirmwareText("%X", reported.versions[kFirmwareIndexHardware].major));
  SetOwned(info, "Main Firmware version", FirmwareText("%X.%X.%X.%X", psoc.major, psoc.minor, psoc.build, resource.minor));
  SetOwned(info, "FPGA Firmware version", FirmwareText("%X.%X", fpga.major, fpga.minor));
  // The 64-bit UID is printed as two 32-bit halves of eight digits each, so leading zeros are
  // kept: a high half of 1 and a low half of 2 give 0x0000000100000002.
  SetOwned(info, "UID", FirmwareText("0x%08X%08X", static_cast<unsigned>(uid >> 32), static_cast<unsigned>(uid)));
  CFMutableDictionaryRef unit = NewDictionary();
  SetOwned(unit, "name", FirmwareText("%s", kUnitDisplayName));
  SetOwned(unit, "info", info);
  CFMutableArrayRef children = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (UInt32 slot = 0; slot < 2; ++slot) {
    // A slot without a known module returns null and adds no entry, so the array holds zero to two
    // modules.
    if (CFDictionaryRef module = createIOModuleVersionInfo(slot)) {
      CFArrayAppendValue(children, module);
      CFRelease(module);
    }
  }
  if (CFArrayGetCount(children) > 0) {
    SetOwned(unit, "Children", children);
  } else {
    // The key is left out when there is no module. SetOwned() did not take the array in that case,
    // so it is released here.
    CFRelease(children);
  }
  return unit;
}

// Describes the module in one slot, or returns null for a slot that is out of range, empty or of
// unknown type. The caller releases the result.
CFDictionaryRef Kesto2TAudioDevice::createIOModuleVersionInfo(UInt32 slot) const {
  if (slot > 1) return nullptr;
  const _IOModuleType type = moduleType(slot);
  if (type == kIOModuleTypeEmpty || type == kIOModuleTypeUnknown) return nullptr;
  CFStringRef label = moduleTypeName(type);
  // The text that stays when the type has no name.
  char labelText[64] = "Unknown";
  if (label != nullptr) CFStringGetCString(label, labelText, sizeof labelText, kCFStringEncodingUTF8);
  CFMutableDictionaryRef module = NewDictionary();
  // Slots count from 0 in the code and from 1 in the displayed name.
  SetOwned(module, "name", FirmwareText("Slot %u: %s", static_cast<unsigned>(slot + 1), labelText));
  CFMutableDictionaryRef info = NewDictionary();
  if (type != kIOModuleTypeMicPre) {
    const _ZelnarVersionInfo v = versionInfo(slot == 0 ? kFirmwareIndexSlot1FPGA : kFirmwareIndexSlot2FPGA);
    const UInt64 uid = reportedUID(slot == 0 ? 7 : 9);
    SetOwned(info, "Firmware version", FirmwareText("v%X.%X", v.major, v.minor));
    SetOwned(info, "UID", FirmwareText("0x%08X%08X", static_cast<unsigned>(uid >> 32), static_cast<unsigned>(uid)));
  }
  // Set for each module; for the microphone preamplifier type the dictionary is empty.
  SetOwned(module, "info", info);
  return module;
}
