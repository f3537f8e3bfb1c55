#pragma once
// Property-list values and files: XML in the platform's own format and
// binary. Malformed, truncated or wrongly rooted input is an error, never
// a crash.
#include <cstddef>
#include <string>

#include "cf/CFBase.h"
#include "cf/RegularFile.h"

enum CFPropertyListFormat : CFIndex {
  kCFPropertyListOpenStepFormat = 1,
  kCFPropertyListXMLFormat_v1_0 = 100,
  kCFPropertyListBinaryFormat_v1_0 = 200,
};
enum CFPropertyListMutabilityOptions : CFOptionFlags {
  kCFPropertyListImmutable = 0,
  kCFPropertyListMutableContainers = 1,
  kCFPropertyListMutableContainersAndLeaves = 2,
};

// Reads XML or binary (told apart by content); format may be null.
// On failure returns null and, when error is non-null, a new error.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef alloc, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, CFErrorRef* error);
CFDataRef CFPropertyListCreateData(CFAllocatorRef alloc, CFPropertyListRef plist, CFPropertyListFormat format,
                                   CFOptionFlags options, CFErrorRef* error);
CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef alloc, CFPropertyListRef plist, CFOptionFlags options);
// True when plist holds only property-list types (string, data, number,
// boolean, date, array, dictionary with string keys) and can be written.
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format);

namespace cf {
// The most a property-list file read without a bound of its own may hold.
inline constexpr std::size_t kMaxPropertyListFileSize = std::size_t{256} << 20;
// Reads a property-list file with the bounded reader (cf/RegularFile.h),
// never more than maxBytes; null and a message in *error on failure.
// *status, when given, tells a file that could not be read (any status but
// kRead) from one that was read whole and is no property list (kRead with
// a null result).
CFPropertyListRef CreatePropertyListFromFile(const std::string& path, std::string* error = nullptr,
                                             CFOptionFlags options = kCFPropertyListImmutable,
                                             FileReadStatus* status = nullptr,
                                             std::size_t maxBytes = kMaxPropertyListFileSize);
// Writes atomically: temporary file beside the target, fsync, rename. A
// crash leaves either the old or the new content, never a torn file. The
// file keeps the permissions of the one it replaces; a new file gets
// newFileMode, or the usual ones (0666 less the umask) when it is -1.
bool WritePropertyListFile(const std::string& path, CFPropertyListRef plist,
                           CFPropertyListFormat format = kCFPropertyListXMLFormat_v1_0,
                           std::string* error = nullptr, int newFileMode = -1);
}  // namespace cf
