// The main bundle: the application bundle the running program belongs to.
// MARIVANE_MAIN_BUNDLE names it explicitly (tests, tools run from the build
// tree); otherwise it is the nearest directory ending in ".app" that holds
// the program's real executable.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "cf/CoreFoundation.h"

namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  char resolved[PATH_MAX];
  if (!::realpath(buffer, resolved)) return std::string(buffer, static_cast<size_t>(n));
  return resolved;
}

std::string EnclosingAppDirectory(std::string path) {
  while (!path.empty() && path != "/") {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) break;
    path.resize(slash == 0 ? 1 : slash);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".app") == 0) return path;
  }
  return {};
}

CFBundleRef OpenBundleAt(const std::string& path) {
  if (path.empty()) return nullptr;
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), true);
  if (!url) return nullptr;
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  CFRelease(url);
  return bundle;  // kept open for the life of the process
}

}  // namespace

CFBundleRef CFBundleGetMainBundle() {
  static std::once_flag once;
  static CFBundleRef mainBundle = nullptr;
  std::call_once(once, [] {
    const char* chosen = std::getenv("MARIVANE_MAIN_BUNDLE");
    if (chosen && *chosen) {
      char resolved[PATH_MAX];
      mainBundle = OpenBundleAt(::realpath(chosen, resolved) ? resolved : chosen);
    } else {
      mainBundle = OpenBundleAt(EnclosingAppDirectory(ExecutablePath()));
    }
  });
  return mainBundle;
}
