// NSBundle over the CF bundles.
#include <climits>

#include "cf/CoreFoundation.h"
#include "ui/NSBundle.h"

namespace {

// Takes over the caller's reference to url and releases it whether or not the conversion works, so
// the result of a Copy function can be passed straight in. A null url, or a path that does not fit
// the buffer, gives an empty string.
std::string PathOf(CFURLRef url) {
  if (!url) return {};
  char path[PATH_MAX];
  bool ok = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path);
  CFRelease(url);
  return ok ? std::string(path) : std::string();
}

CFStringRef CreateString(const std::string& text) {
  return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

}  // namespace

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (!bundle) return nullptr;
  // The static is set up only once a bundle was found, so a call that finds none leaves later
  // calls free to try again.
  static const auto main = std::make_shared<NSBundle>(bundle);
  return main;
}

NSBundle::NSBundle(CFBundleRef bundle) : bundle_(bundle) {
  if (bundle_) CFRetain(bundle_);
}

NSBundle::~NSBundle() {
  if (bundle_) CFRelease(bundle_);
}

std::string NSBundle::bundlePath() const { return bundle_ ? PathOf(CFBundleCopyBundleURL(bundle_)) : ""; }

std::string NSBundle::resourcePath() const {
  return bundle_ ? PathOf(CFBundleCopyResourcesDirectoryURL(bundle_)) : "";
}

std::string NSBundle::bundleIdentifier() const {
  // A Get function lends the string without a reference, so it must not be released here.
  CFStringRef identifier = bundle_ ? CFBundleGetIdentifier(bundle_) : nullptr;
  return identifier ? cf::ToStdString(identifier) : "";
}

std::string NSBundle::pathForResource(const std::string& name, const std::string& type) const {
  if (!bundle_ || name.empty()) return {};
  CFStringRef cfName = CreateString(name);
  CFStringRef cfType = type.empty() ? nullptr : CreateString(type);
  CFURLRef url = CFBundleCopyResourceURL(bundle_, cfName, cfType, nullptr);
  CFRelease(cfName);
  if (cfType) CFRelease(cfType);
  // A resource that was not found leaves url null, which PathOf turns into an empty path.
  return PathOf(url);
}
