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
// that cannot be written keeps what it held; the changes are written again
// after kFirstRetryNanos, then at twice the wait each time up to
// kLongestRetryNanos, until they land (and at every flush), and a client's
// set that stored something they cannot be written answers an error.
// Only a file that was read whole and is no property-list dictionary is
// damaged and moved aside; one that cannot be read (permissions, I/O, out
// of descriptors, not a regular file) stays where it is, is never written
// over, and is read again on the same schedule. A storage file that is a
// symbolic link is written through to the file it leads to.
class PlugInStorage {
 public:
  static constexpr std::uint64_t kGatherNanos = 200'000'000;
  static constexpr std::uint64_t kFirstRetryNanos = 500'000'000;
  static constexpr std::uint64_t kLongestRetryNanos = 30'000'000'000;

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

  // Under mutex_: reads the file into the dictionary; false while it
  // cannot be read.
  bool readLocked();
  bool save(CFDictionaryRef contents, std::string* error);
  void changedLocked();
  bool flushLocked();
  void failedLocked();
  void retryLocked();

  std::mutex mutex_;
  std::string directory_;
  std::string path_;
  CFMutableDictionaryRef contents_ = nullptr;
  bool unsaved_ = false;    // the dictionary holds changes the file does not
  std::uint64_t changes_ = 0;
  bool scheduled_ = false;  // a flush is on its way
  bool fileRead_ = false;   // the dictionary holds what the file held (or there was none)
  int failures_ = 0;        // failed reads and writes in a row
  bool retrying_ = false;   // a retry is on its way
  dispatch_queue_t queue_ = nullptr;
  std::shared_ptr<Link> link_;
};

}  // namespace hal
