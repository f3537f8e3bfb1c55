// The kernel driver's bundle in the extensions directory.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cf/CoreFoundation.h"
#include "simulator/SimulatedUnit.h"

namespace sim {

// A variable that is set but empty counts as unset, since each test also looks at the first
// character. The first variable is used as it stands, while the other two get the marivane path
// appended. With no HOME the path starts at ".", the working directory.
std::string DriverExtensionsDirectory() {
  if (const char* dir = std::getenv("MARIVANE_EXTENSIONS_DIR"); dir && *dir) return dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/marivane/Extensions";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/marivane/Extensions";
}

// Returns false for an empty directory or a failed create or write. A bundle that is already there
// is no error: create_directories accepts existing directories, so its Info.plist is written anew.
bool InstallDriverBundle(const Version& version, const std::string& directory) {
  if (directory.empty()) return false;
  const std::string contents = directory + "/" + kDriverBundleName + "/Contents";
  std::error_code error;
  std::filesystem::create_directories(contents, error);
  if (error) return false;
  char text[16];
  // Version 1.2.3 becomes "1.2.3". Fields of up to 255 need at most 12 bytes with the terminator.
  std::snprintf(text, sizeof text, "%u.%u.%u", version.major, version.minor, version.build);
  cf::CFPtr<CFMutableDictionaryRef> info(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  cf::CFPtr<CFStringRef> versionText(cf::CreateString(text));
  cf::CFPtr<CFStringRef> identifier(cf::CreateString(kDriverBundleIdentifier));
  CFDictionarySetValue(info.get(), CFSTR("CFBundleShortVersionString"), versionText.get());
  CFDictionarySetValue(info.get(), CFSTR("CFBundleVersion"), versionText.get());
  CFDictionarySetValue(info.get(), CFSTR("CFBundleIdentifier"), identifier.get());
  CFDictionarySetValue(info.get(), CFSTR("CFBundlePackageType"), CFSTR("KEXT"));
  return cf::WritePropertyListFile(contents + "/Info.plist", info.get());
}

}  // namespace sim
