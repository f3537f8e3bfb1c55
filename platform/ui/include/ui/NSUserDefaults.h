#pragma once
// User defaults: property-list values kept per application in
// $XDG_CONFIG_HOME/marivane/<domain>.plist (an XML property list), read on
// first use and written on the main queue after changes, as every file of
// kept settings is written (dispatch/KeptFile.h): atomically, made again
// until it lands, a new file private to the user.
//
// A file that was read whole but is not a property list or whose root is
// not a dictionary is damaged: it is moved aside as
// <domain>.plist.bad-<UTC time> (the newest ten damaged copies are kept)
// and the defaults start empty. A file that cannot be read (permissions,
// I/O, out of descriptors), or a damaged one that cannot be moved aside,
// stays where it is and is never written over; it is read again on the
// retry schedule and at a use kRereadNanos later or more. Then a key set
// or removed since the start keeps what it holds, and the file supplies
// every key nobody touched (dispatch::WrittenKeys). Any thread may read
// and write; the file is written on the main queue (and at synchronize()
// and at the end).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cf/CoreFoundation.h"
#include "dispatch/KeptFile.h"

class NSUserDefaults : public std::enable_shared_from_this<NSUserDefaults> {
 public:
  // The application's defaults: the domain is the main bundle's
  // identifier, else the program's name.
  static std::shared_ptr<NSUserDefaults> standardUserDefaults();

  // Defaults of a named domain (initWithSuiteName:).
  explicit NSUserDefaults(std::string suiteName);
  ~NSUserDefaults();
  NSUserDefaults(const NSUserDefaults&) = delete;
  NSUserDefaults& operator=(const NSUserDefaults&) = delete;

  const std::string& domain() const { return domain_; }
  // The file the domain lives in ("" when the domain cannot name a file).
  const std::string& path() const { return path_; }

  // The stored value (retained for the caller) or null.
  cf::CFPtr<CFPropertyListRef> objectForKey(const std::string& key);
  // Typed reads: a missing value or one of another type answers nothing
  // (null, no string, false, 0).
  std::optional<std::string> stringForKey(const std::string& key);
  cf::CFPtr<CFDictionaryRef> dictionaryForKey(const std::string& key);
  cf::CFPtr<CFArrayRef> arrayForKey(const std::string& key);
  cf::CFPtr<CFDataRef> dataForKey(const std::string& key);
  // A boolean or a number (non-zero is true).
  bool boolForKey(const std::string& key);
  long integerForKey(const std::string& key);
  double doubleForKey(const std::string& key);

  // Stores an immutable copy of a property-list value; null removes the
  // key. A value that is no property list is refused (logged, nothing
  // changes).
  void setObject(CFPropertyListRef value, const std::string& key);
  void setString(const std::string& value, const std::string& key);
  void setBool(bool value, const std::string& key);
  void setInteger(long value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // Writes pending changes now; false when the file could not be written.
  bool synchronize();

 private:
  static constexpr std::uint64_t kRereadNanos = 1'000'000'000;
  // A size no defaults file reaches.
  static constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

  // Reads the file at the first use, and again at a use kRereadNanos after
  // the last attempt while it cannot be read. Never under mutex_.
  void readIfDue();
  void take(CFDictionaryRef contents, bool late);
  cf::CFPtr<CFDictionaryRef> snapshot();

  std::string domain_;
  std::string path_;
  std::mutex readMutex_;  // held through readIfDue; taken before mutex_
  std::mutex mutex_;
  bool loaded_ = false;  // a read was tried
  std::uint64_t lastReadAttempt_ = 0;
  cf::CFPtr<CFMutableDictionaryRef> values_;
  dispatch::WrittenKeys written_;  // until the file is read; guarded by mutex_
  std::unique_ptr<dispatch::KeptFile> file_;  // none: kept in memory only
};

namespace ws::test {
// Forgets the standard defaults, so the next standardUserDefaults() reads
// the (possibly changed) environment again.
void ResetStandardUserDefaults();
}  // namespace ws::test
