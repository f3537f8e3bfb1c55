#pragma once
// Pieces shared by the server core's source files.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cf/CoreFoundation.h"
#include "dispatch/dispatch.h"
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
// atomically. A write or removal changes the dictionary at once and the
// file a moment later (kGatherNanos after the first change the file does
// not hold yet, on the process clock): a plug-in writes its settings as
// several keys in a row, and they reach the disk in one rewrite. The
// server flushes sooner where a caller counts on the disk: before it
// answers a client's set (what the set stored) and when it stops. A file
// that cannot be written keeps what it held; the changes wait for the next
// attempt (the next change, flush or the end of the storage), and a
// client's set that stored something they cannot be written answers an
// error.
class PlugInStorage {
 public:
  static constexpr std::uint64_t kGatherNanos = 200'000'000;

  PlugInStorage(std::string directory, const std::string& bundleID);
  ~PlugInStorage();  // flushes
  PlugInStorage(const PlugInStorage&) = delete;
  PlugInStorage& operator=(const PlugInStorage&) = delete;

  const std::string& path() const { return path_; }
  // A new copy owned by the caller, or a non-zero status and null.
  OSStatus copy(CFStringRef key, CFPropertyListRef* outData);
  OSStatus write(CFStringRef key, CFPropertyListRef data);
  OSStatus remove(CFStringRef key);
  // Writes the changes the file does not hold yet, now; false when the
  // file could not be written.
  bool flush();
  // How many writes and removals changed the dictionary so far.
  std::uint64_t changeCount();

 private:
  // What a scheduled flush reaches while the storage lives.
  struct Link {
    std::mutex mutex;
    PlugInStorage* storage = nullptr;
  };

  void load();
  bool save(CFDictionaryRef contents);
  void changedLocked();
  bool flushLocked();

  std::mutex mutex_;
  std::string directory_;
  std::string path_;
  CFMutableDictionaryRef contents_ = nullptr;
  bool unsaved_ = false;    // the dictionary holds changes the file does not
  std::uint64_t changes_ = 0;
  bool scheduled_ = false;  // a flush is on its way
  dispatch_queue_t queue_ = nullptr;
  std::shared_ptr<Link> link_;
};

}  // namespace hal
