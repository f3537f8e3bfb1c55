// Property lists in memory: reading and writing data in either format,
// deep copies and validity.
#include <cstring>

#include "PropertyListInternal.h"

using namespace cf;
using namespace cf::detail;

namespace {

// Turns bytes into property-list objects and back, choosing the reader from the first bytes and
// the writer from the caller's format, and leaves the parsing and encoding to the XML and binary
// readers and writers. Failures, including exceptions derived from std::exception, come back as a
// null result with an optional error that the caller releases. Two recursive walks over objects in
// memory stand apart from this: one copies a tree, the other checks that it is a proper property
// list. Both stop at kMaxPlistDepth.
void SetError(CFErrorRef* error, CFIndex code, const std::string& message) {
  if (error) *error = NewError(kCFErrorDomainCocoa, code, message);
}

// path holds the containers from the root down to this value. A container found again below itself
// is a cycle and fails, while one array reached twice through two siblings passes, because it has
// left path by then.
bool IsValid(CFTypeRef value, int depth, std::vector<CFTypeRef>& path) {
  if (!value || depth > kMaxPlistDepth) return false;
  if (AsString(value) || AsNumber(value) || AsBoolean(value) || AsDate(value) || AsData(value)) return true;
  const __CFArray* array = AsArray(value);
  const __CFDictionary* dict = AsDictionary(value);
  if (!array && !dict) return false;
  for (CFTypeRef p : path)
    if (p == value) return false;
  path.push_back(value);
  bool ok = true;
  if (array) {
    for (CFTypeRef item : array->values)
      if (!(ok = IsValid(item, depth + 1, path))) break;
  } else {
    // Keys must be strings. The assignment inside the condition keeps the failing result in ok
    // after the break.
    for (const auto& e : dict->entries)
      if (!(ok = AsString(e.key) && IsValid(e.value, depth + 1, path))) break;
  }
  // Runs on failure too, so pushes and pops stay balanced for the caller's level.
  path.pop_back();
  return ok;
}

// Returns a reference the caller owns, or null if any value in the tree is null or too deep. The
// depth limit is also what ends the recursion on a cyclic tree.
CFTypeRef DeepCopy(CFTypeRef value, CFOptionFlags options, int depth) {
  if (!value || depth > kMaxPlistDepth) return nullptr;
  const bool mutableContainers =
      options == kCFPropertyListMutableContainers || options == kCFPropertyListMutableContainersAndLeaves;
  const bool mutableLeaves = options == kCFPropertyListMutableContainersAndLeaves;
  if (const __CFArray* a = AsArray(value)) {
    auto* copy = new __CFArray(true);
    copy->values.reserve(a->values.size());
    for (CFTypeRef item : a->values) {
      CFTypeRef c = DeepCopy(item, options, depth + 1);
      if (!c) {
        CFRelease(copy);
        return nullptr;
      }
      // The array takes over the reference DeepCopy returned, so nothing is released here, unlike
      // in the dictionary branch.
      copy->values.push_back(c);
    }
    // The copy is created mutable for filling and gets its final mutability only once it is
    // complete.
    copy->isMutable = mutableContainers;
    return copy;
  }
  if (const __CFDictionary* d = AsDictionary(value)) {
    auto* copy = new __CFDictionary(true);
    for (const auto& e : d->entries) {
      CFTypeRef c = DeepCopy(e.value, options, depth + 1);
      if (!c) {
        CFRelease(copy);
        return nullptr;
      }
      copy->set(e.key, c);
      // The dictionary holds its own reference after set, so the one from DeepCopy is given up.
      CFRelease(c);
    }
    copy->isMutable = mutableContainers;
    return copy;
  }
  if (const __CFString* s = AsString(value)) {
    if (mutableLeaves) return new __CFString(s->utf8, true);
    // An immutable string can be shared by retaining it. A mutable one is copied, or later edits
    // to it would show through the copy.
    return s->isMutable ? NewString(s->utf8) : CFRetain(s);
  }
  if (const __CFData* data = AsData(value)) {
    if (mutableLeaves || data->isMutable) return new __CFData(data->bytes, mutableLeaves);
    return CFRetain(data);
  }
  return CFRetain(value);  // numbers, booleans, dates and other immutable values
}

}  // namespace

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
  if (error) *error = nullptr;
  const __CFData* d = AsData(data);
  if (!d) {
    SetError(error, kCFPropertyListReadCorruptError, "no data to read a property list from");
    return nullptr;
  }
  const UInt8* bytes = d->bytes.data();
  const std::size_t length = d->bytes.size();
  std::string message;
  CFPropertyListRef result = nullptr;
  try {
    if (length >= 6 && std::memcmp(bytes, "bplist", 6) == 0) {
      // A "bplist" start with another version, or cut short before the version ends, gets its own
      // error code instead of being tried as XML.
      if (length < 8 || std::memcmp(bytes, "bplist00", 8) != 0) {
        SetError(error, kCFPropertyListReadUnknownVersionError, "unsupported binary property list version");
        return nullptr;
      }
      result = ReadBinaryPropertyList(bytes, length, options, &message);
      if (result && format) *format = kCFPropertyListBinaryFormat_v1_0;
    } else {
      // i only serves to find the first meaningful byte. The XML reader still gets the whole
      // buffer, byte order mark included.
      std::size_t i = 0;
      if (length >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) i = 3;
      while (i < length && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
      // UTF-16 text is recognised by its byte order mark alone, since FF FE 3C 00 does not begin
      // with a '<' byte.
      const bool utf16 = length >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE));
      if (i < length && (bytes[i] == '<' || utf16)) {
        result = ReadXMLPropertyList(bytes, length, options, &message);
        if (result && format) *format = kCFPropertyListXMLFormat_v1_0;
      } else {
        message = length == 0 ? "empty property list data" : "data is neither an XML nor a binary property list";
      }
    }
  } catch (const std::exception& e) {
    // result is still null when the reader itself threw, which CFRelease accepts.
    CFRelease(result);
    result = nullptr;
    message = std::string("cannot read property list: ") + e.what();
  }
  if (!result) SetError(error, kCFPropertyListReadCorruptError, message);
  return result;
}

// Encodes into a local buffer first, so a writer that fails halfway leaves no partial data with
// the caller.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef plist, CFPropertyListFormat format,
                                   CFOptionFlags, CFErrorRef* error) {
  if (error) *error = nullptr;
  std::string out, message;
  bool ok = false;
  try {
    if (format == kCFPropertyListXMLFormat_v1_0) {
      ok = WriteXMLPropertyList(plist, &out, &message);
    } else if (format == kCFPropertyListBinaryFormat_v1_0) {
      ok = WriteBinaryPropertyList(plist, &out, &message);
    } else {
      message = "property lists are written as XML or binary only";
    }
  } catch (const std::exception& e) {
    ok = false;
    message = std::string("cannot write property list: ") + e.what();
  }
  if (!ok) {
    SetError(error, kCFPropertyListWriteStreamError, message);
    return nullptr;
  }
  return new __CFData(std::vector<UInt8>(out.begin(), out.end()), false);
}

CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef, CFPropertyListRef plist, CFOptionFlags options) {
  return DeepCopy(plist, options, 0);
}

// Both accepted formats are judged by the same rules; format only rules out the others.
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) {
  if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) return false;
  std::vector<CFTypeRef> path;
  return IsValid(plist, 0, path);
}
