// Feeds arbitrary bytes to the property-list reader; whatever it accepts
// must write back out in both formats and read back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cf/CoreFoundation.h"

namespace {

// Aborting makes libFuzzer report the input as a crash and save it, and unlike assert the test
// stays in builds with NDEBUG.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_plist: %s\n", what);
    std::abort();
  }
}

// Copies by length, so zero bytes inside the data take part in a comparison.
std::string Text(CFDataRef data) {
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<std::size_t>(CFDataGetLength(data)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Taken before the first object is created; the inner block then ends every CFPtr before the
  // count is compared.
  const std::size_t live = cf::LiveObjectCount();
  {
    cf::CFPtr<CFDataRef> input(CFDataCreate(nullptr, bytes, static_cast<CFIndex>(size)));
    CFErrorRef error = nullptr;
    // Chosen from the size, so no input byte is spent on it and a plain property-list file works
    // as a seed: 7 bytes give 7 % 3 = 1, mutable containers.
    const CFOptionFlags options = size % 3;  // immutable, mutable containers, and leaves too
    cf::CFPtr<CFTypeRef> plist(CFPropertyListCreateWithData(nullptr, input.get(), options, nullptr, &error));
    if (!plist) {
      Check(error != nullptr, "failure without an error");
      cf::CFPtr<CFStringRef> text(CFErrorCopyDescription(error));
      Check(!cf::ToStdString(text.get()).empty(), "error without a description");
      // The error is a raw pointer that the caller owns, so without this release each rejected
      // input would fail the leak check.
      CFRelease(error);
    } else {
      Check(error == nullptr, "success with an error");
      Check(CFPropertyListIsValid(plist.get(), kCFPropertyListBinaryFormat_v1_0), "read an invalid property list");
      // Only the call matters: it runs the description code over whatever was read.
      cf::CFPtr<CFStringRef> description(CFCopyDescription(plist.get()));

      cf::CFPtr<CFDataRef> binary(
          CFPropertyListCreateData(nullptr, plist.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
      Check(static_cast<bool>(binary), "binary write failed");
      // Read with options 0, so an immutable result may be compared with a mutable original;
      // CFEqual goes by value.
      cf::CFPtr<CFTypeRef> fromBinary(CFPropertyListCreateWithData(nullptr, binary.get(), 0, nullptr, nullptr));
      Check(static_cast<bool>(fromBinary), "binary re-read failed");
      Check(CFEqual(fromBinary.get(), plist.get()), "binary round trip changed the value");

      // XML cannot carry every string or date; when it can, the text must
      // read back and write again identically.
      cf::CFPtr<CFDataRef> xml(
          CFPropertyListCreateData(nullptr, plist.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
      if (xml) {
        cf::CFPtr<CFTypeRef> fromXML(CFPropertyListCreateWithData(nullptr, xml.get(), 0, nullptr, nullptr));
        Check(static_cast<bool>(fromXML), "XML re-read failed");
        cf::CFPtr<CFDataRef> again(
            CFPropertyListCreateData(nullptr, fromXML.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
        // Comparing texts rather than values lets through precision lost in the first write, as
        // long as the second write loses nothing more.
        Check(again && Text(again.get()) == Text(xml.get()), "XML round trip changed the text");
      }

      cf::CFPtr<CFTypeRef> copy(CFPropertyListCreateDeepCopy(nullptr, plist.get(), kCFPropertyListMutableContainers));
      Check(CFEqual(copy.get(), plist.get()), "deep copy differs");
    }
  }
  Check(cf::LiveObjectCount() == live, "objects leaked");
  return 0;
}
