#pragma once
// Pieces shared by the server core's source files.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cf/CoreFoundation.h"
#include "hal/AudioServer.h"

namespace hal {

// One line to the log sink (standard error by default), prefixed "hal: ".
void Log(const std::string& line);

// Address matching with wildcards on either side.
inline bool AddressesMatch(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  auto field = [](UInt32 x, UInt32 y, UInt32 wildcard) { return x == y || x == wildcard || y == wildcard; };
  return field(a.mSelector, b.mSelector, kAudioObjectPropertySelectorWildcard) &&
         field(a.mScope, b.mScope, kAudioObjectPropertyScopeWildcard) &&
         field(a.mElement, b.mElement, kAudioObjectPropertyElementWildcard);
}

// The storage of one plug-in: one property-list file named after the
// plug-in's bundle identifier, kept in memory as a dictionary and written
// atomically on every change.
class PlugInStorage {
 public:
  PlugInStorage(std::string directory, const std::string& bundleID);
  ~PlugInStorage();
  PlugInStorage(const PlugInStorage&) = delete;
  PlugInStorage& operator=(const PlugInStorage&) = delete;

  const std::string& path() const { return path_; }
  // A new copy owned by the caller, or a non-zero status and null.
  OSStatus copy(CFStringRef key, CFPropertyListRef* outData);
  OSStatus write(CFStringRef key, CFPropertyListRef data);
  OSStatus remove(CFStringRef key);

 private:
  void load();
  bool save(CFMutableDictionaryRef contents);
  OSStatus commitLocked(const std::function<void(CFMutableDictionaryRef)>& change);

  std::mutex mutex_;
  std::string directory_;
  std::string path_;
  CFMutableDictionaryRef contents_ = nullptr;
};

}  // namespace hal
