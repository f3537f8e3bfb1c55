/*
 * Finds the plug-in's resource files and its Info.plist on disk. Both lookups first ask Core
 * Foundation for the bundle with the plug-in's identifier and, when none is registered, work out
 * the Contents directory from the path of the loaded module. An empty string means that nothing
 * was found.
 */
#include "ZelnarPlugInBundleResource.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "ZelnarSharedConstants.h"
#include "cf/CFBundle.h"
#include "cf/CoreFoundation.h"

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory or an empty
  // path fails.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string PathOfURL(CFURLRef url) {
  if (url == nullptr) return {};
  char buffer[4096] = {};
  const bool ok = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(buffer), sizeof buffer);
  return ok ? std::string(buffer) : std::string();
}

// <bundle>/Contents of the module this code lives in; empty when the module
// is not inside a bundle.
std::string ContentsDirectoryOfThisModule() {
  // Looking up this function's own address yields the file of the module that contains it, not of
  // the host program. A module at X/Contents/Linux/lib.so gives X/Contents.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&ContentsDirectoryOfThisModule), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  path.resize(slash);
  const std::string suffix = "/Contents/Linux";
  if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
  path.resize(path.size() - std::strlen("/Linux"));
  if (!IsFile(path + "/Info.plist")) return {};
  return path;
}

}  // namespace

std::string ZelnarPlugInResourcePath(const char* resourceName, bool* bundleFound) {
  if (bundleFound != nullptr) *bundleFound = false;
  // Refusing a slash keeps the lookup to a plain file name directly in the resource directory.
  if (resourceName == nullptr || *resourceName == '\0' || std::strchr(resourceName, '/') != nullptr) return {};
  CFStringRef identifier = CFStringCreateWithCString(kCFAllocatorDefault, kZelnarPlugInBundleID, kCFStringEncodingUTF8);
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(identifier);
  CFRelease(identifier);
  // The bundle comes from a Get function and is not released here, whereas the URLs from Copy
  // functions are. Once a bundle is registered, a missing resource does not lead to the module
  // path; bundleFound then tells the caller which of the two was missing.
  if (bundle != nullptr) {
    if (bundleFound != nullptr) *bundleFound = true;
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, resourceName, kCFStringEncodingUTF8);
    CFURLRef url = CFBundleCopyResourceURL(bundle, name, nullptr, nullptr);
    CFRelease(name);
    std::string path = PathOfURL(url);
    if (url != nullptr) CFRelease(url);
    return IsFile(path) ? path : std::string();
  }
  const std::string contents = ContentsDirectoryOfThisModule();
  if (contents.empty()) return {};
  if (bundleFound != nullptr) *bundleFound = true;
  const std::string path = contents + "/Resources/" + resourceName;
  return IsFile(path) ? path : std::string();
}

std::string ZelnarPlugInInfoPlistPath() {
  CFStringRef identifier = CFStringCreateWithCString(kCFAllocatorDefault, kZelnarPlugInBundleID, kCFStringEncodingUTF8);
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(identifier);
  CFRelease(identifier);
  if (bundle != nullptr) {
    CFURLRef url = CFBundleCopyBundleURL(bundle);
    std::string path = PathOfURL(url);
    if (url != nullptr) CFRelease(url);
    // This path is not tested for existence, unlike the one below, whose Info.plist was checked
    // when the directory was worked out.
    return path.empty() ? path : path + "/Contents/Info.plist";
  }
  const std::string contents = ContentsDirectoryOfThisModule();
  return contents.empty() ? contents : contents + "/Info.plist";
}
