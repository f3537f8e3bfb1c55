#pragma once
// Pieces shared by the server core's source files.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cf/CoreFoundation.h"
#include "dispatch/KeptFile.h"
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
// as every kept file is (dispatch/KeptFile.h). A write or removal changes
// the dictionary at once and the file a moment later (kGatherNanos after
// the first change the file does not hold yet, on the process clock): a
// plug-in writes its settings as several keys in a row, and they reach the
// disk in one rewrite. The server flushes sooner where a caller counts on
// the disk: before it answers a client's set (what the set stored) and
// when it stops. A file that cannot be written keeps what it held; the
// changes are written again until they land, and a client's set that
// stored something they cannot be written answers an error. A file that
// cannot be read stays where it is and is never written over; until it is
// read, a key the plug-in has not written itself answers
// kAudioHardwareNotReadyError (not "nothing stored"), so that the plug-in
// can tell, and take the file's settings once it reads. Then a key the
// plug-in wrote or removed since the start keeps what it wrote, and the
// file supplies every key the plug-in did not touch (dispatch::WrittenKeys:
// per key, a value is never mixed from both).
class PlugInStorage {
 public:
  static constexpr std::uint64_t kGatherNanos = 200'000'000;
  // A size no storage file reaches: one unit's settings take some 40 KB.
  static constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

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
  void take(CFDictionaryRef contents, bool late);
  cf::CFPtr<CFDictionaryRef> snapshot();

  std::mutex mutex_;
  std::string path_;
  CFMutableDictionaryRef contents_ = nullptr;  // guarded by mutex_
  std::uint64_t changes_ = 0;                  // guarded by mutex_
  dispatch::WrittenKeys written_;              // until the file is read; guarded by mutex_
  std::unique_ptr<dispatch::KeptFile> file_;
};

}  // namespace hal
