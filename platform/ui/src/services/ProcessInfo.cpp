// Facts about the process: the kernel's version.
#include <sys/utsname.h>

#include <charconv>

#include "ui/NSProcessInfo.h"

// Reads the kernel's release text through uname and parses its leading numbers into a version;
// callers share one instance.
std::shared_ptr<NSProcessInfo> NSProcessInfo::processInfo() {
  static const auto info = std::make_shared<NSProcessInfo>();
  return info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const {
  struct utsname name{};
  if (::uname(&name) != 0) return {};
  return ws::ParseOperatingSystemVersion(name.release);
}

// Reads up to three numbers parted by dots and stops at other text, leaving the rest zero:
// "6.8-rc1" gives 6, 8, 0. A number too large for long counts as zero.
NSOperatingSystemVersion ws::ParseOperatingSystemVersion(const std::string& release) {
  long parts[3] = {0, 0, 0};
  const char* p = release.data();
  const char* end = p + release.size();
  for (int i = 0; i < 3; ++i) {
    auto result = std::from_chars(p, end, parts[i]);
    if (result.ec != std::errc() || parts[i] < 0) {
      parts[i] = 0;
      break;
    }
    p = result.ptr;
    if (i == 2 || p == end || *p != '.') break;
    ++p;
  }
  return {parts[0], parts[1], parts[2]};
}
