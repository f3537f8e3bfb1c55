#pragma once
// Facts about the running process and its system.
#include <memory>
#include <string>

struct NSOperatingSystemVersion {
  long majorVersion = 0;
  long minorVersion = 0;
  long patchVersion = 0;
};

class NSProcessInfo {
 public:
  static std::shared_ptr<NSProcessInfo> processInfo();
  // The running kernel's release (uname), e.g. 6.1.0 for "6.1.0-18-amd64".
  NSOperatingSystemVersion operatingSystemVersion() const;
};

namespace ws {
// The leading "major.minor.patch" numbers of a release text; missing or
// unreadable parts are 0.
NSOperatingSystemVersion ParseOperatingSystemVersion(const std::string& release);
}  // namespace ws
