// Plug-in storage: one property-list file per plug-in in the state
// directory, written atomically so that a crash leaves the old or the new
// content and never a torn file, and once for the several keys that a
// plug-in writes in a row.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Internal.h"
#include "dispatch/Clock.h"

namespace hal {

std::string DefaultStateDirectory() {
  if (const char* dir = std::getenv("MARIVANE_STATE_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::string(xdg) + "/marivane";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state/marivane";
}

namespace {

// A bundle identifier comes from the plug-in's Info.plist: keep it to a
// plain file name so it can never point outside the state directory.
std::string FileNameForBundleID(const std::string& bundleID) {
  std::string name;
  for (char c : bundleID) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_';
    name += plain ? c : '_';
  }
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  return name + ".plist";
}

bool MakeDirectories(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The file a save replaces: the storage file, or the file a symbolic link
// there leads to (through any chain of links), so that the link stays.
std::string WriteTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char target[4096];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    if (n <= 0) return current;
    std::string next(target, static_cast<std::size_t>(n));
    if (next[0] != '/') {
      const std::size_t slash = current.rfind('/');
      next = (slash == std::string::npos ? std::string(".") : current.substr(0, slash)) + "/" + next;
    }
    current = next;
  }
  return current;
}

}  // namespace

PlugInStorage::PlugInStorage(std::string directory, const std::string& bundleID)
    : directory_(std::move(directory)),
      path_(directory_ + "/" + FileNameForBundleID(bundleID)),
      queue_(dispatch_queue_create("hal.storage", DISPATCH_QUEUE_SERIAL)),
      link_(std::make_shared<Link>()) {
  link_->storage = this;
  contents_ = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
  std::lock_guard lock(mutex_);
  if (!readLocked()) failedLocked();
}

PlugInStorage::~PlugInStorage() {
  {
    // Waits for a scheduled flush that is running; later ones find nothing.
    std::lock_guard lock(link_->mutex);
    link_->storage = nullptr;
  }
  flush();
  dispatch_release(queue_);
  if (contents_) CFRelease(contents_);
}

bool PlugInStorage::readLocked() {
  if (fileRead_) return true;
  if (!Exists(path_)) return fileRead_ = true;
  std::string error;
  cf::FileReadStatus status = cf::FileReadStatus::kFailed;
  cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(path_, &error, kCFPropertyListImmutable, &status));
  if (status == cf::FileReadStatus::kMissing) return fileRead_ = true;  // gone meanwhile, or a link to nothing
  if (plist && CFGetTypeID(plist.get()) == CFDictionaryGetTypeID()) {
    // What the plug-in stored while the file could not be read fills in
    // only the keys the file does not hold: the file's own settings are
    // never replaced with what the plug-in started from without them.
    CFMutableDictionaryRef read =
        CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(plist.get()));
    const CFIndex count = CFDictionaryGetCount(contents_);
    std::vector<const void*> keys(static_cast<std::size_t>(count)), values(static_cast<std::size_t>(count));
    CFDictionaryGetKeysAndValues(contents_, keys.data(), values.data());
    for (CFIndex i = 0; i < count; ++i) {
      if (CFDictionaryGetValue(read, keys[static_cast<std::size_t>(i)])) continue;
      CFDictionarySetValue(read, keys[static_cast<std::size_t>(i)], values[static_cast<std::size_t>(i)]);
      unsaved_ = true;
    }
    CFRelease(contents_);
    contents_ = read;
    if (failures_ > 0) Log("storage file " + path_ + " can be read again; the plug-in's stored settings are back");
    failures_ = 0;
    return fileRead_ = true;
  }
  if (plist) {
    error = "the root is not a dictionary";
  } else if (status != cf::FileReadStatus::kRead && status != cf::FileReadStatus::kTooLarge) {
    // Not damage: the file may be whole. It stays where it is and is not
    // written over; the next attempt reads it again.
    if (failures_ == 0)
      Log("storage file " + path_ + " cannot be read (" + error +
          "); it is kept as it is and not written over, the plug-in starts without its stored settings, "
          "and the file is read again in a moment");
    return false;
  }
  // Damaged: set the file aside, under a name that is not taken yet, and
  // start empty: the plug-in then writes fresh settings.
  std::string aside = path_ + ".corrupt-" + dispatch::WallTimeFileStamp();
  for (int n = 2; Exists(aside); ++n) aside = path_ + ".corrupt-" + dispatch::WallTimeFileStamp() + "-" + std::to_string(n);
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    Log("storage file " + path_ + " is corrupt (" + error + "); moved it aside to " + aside +
        "; the plug-in starts with empty storage");
  } else {
    Log("storage file " + path_ + " is corrupt (" + error + ") and could not be moved aside (" +
        std::strerror(errno) + "); the plug-in starts with empty storage");
  }
  return fileRead_ = true;
}

// Under mutex_: the file is to follow the dictionary; one flush a gather
// time after the first change it does not hold yet.
void PlugInStorage::changedLocked() {
  ++changes_;
  unsaved_ = true;
  if (scheduled_) return;
  scheduled_ = true;
  std::weak_ptr<Link> weak = link_;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(kGatherNanos)), queue_, [weak] {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard linkLock(link->mutex);
    if (!link->storage) return;
    PlugInStorage& self = *link->storage;
    std::lock_guard lock(self.mutex_);
    self.scheduled_ = false;
    self.flushLocked();
  });
}

bool PlugInStorage::flushLocked() {
  if (!readLocked()) {
    failedLocked();
    return false;
  }
  if (!unsaved_) return true;
  std::string error;
  if (!save(contents_, &error)) {
    // One line for a run of failures, not one per attempt.
    if (failures_ == 0) Log(error + "; the changes are written again until they land");
    failedLocked();
    return false;
  }
  if (failures_ > 0)
    Log("storage file " + path_ + " written after " + std::to_string(failures_) + " failed attempt" +
        (failures_ == 1 ? "" : "s"));
  failures_ = 0;
  unsaved_ = false;
  return true;
}

// Under mutex_: one more failed read or write; the next attempt follows
// after a wait that doubles with each failure.
void PlugInStorage::failedLocked() {
  ++failures_;
  if (retrying_) return;
  retrying_ = true;
  std::uint64_t wait = kFirstRetryNanos;
  for (int n = 1; n < failures_ && wait < kLongestRetryNanos; ++n) wait *= 2;
  wait = std::min(wait, kLongestRetryNanos);
  std::weak_ptr<Link> weak = link_;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(wait)), queue_, [weak] {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard linkLock(link->mutex);
    if (!link->storage) return;
    PlugInStorage& self = *link->storage;
    std::lock_guard lock(self.mutex_);
    self.retrying_ = false;
    self.retryLocked();
  });
}

void PlugInStorage::retryLocked() {
  if (fileRead_ && !unsaved_) return;
  flushLocked();
}

bool PlugInStorage::flush() {
  std::lock_guard lock(mutex_);
  return flushLocked();
}

std::uint64_t PlugInStorage::changeCount() {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool PlugInStorage::save(CFDictionaryRef contents, std::string* error) {
  if (!MakeDirectories(directory_)) {
    *error = "cannot create the state directory " + directory_ + ": " + std::strerror(errno);
    return false;
  }
  std::string written;
  if (!cf::WritePropertyListFile(WriteTarget(path_), contents, kCFPropertyListXMLFormat_v1_0, &written)) {
    *error = "cannot write storage file " + path_ + ": " + written;
    return false;
  }
  return true;
}

OSStatus PlugInStorage::copy(CFStringRef key, CFPropertyListRef* outData) {
  if (!outData) return kAudioHardwareIllegalOperationError;
  *outData = nullptr;
  if (!key || CFGetTypeID(key) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(mutex_);
  CFPropertyListRef value = CFDictionaryGetValue(contents_, key);
  if (!value) return kAudioHardwareUnknownPropertyError;
  *outData = CFPropertyListCreateDeepCopy(kCFAllocatorDefault, value, kCFPropertyListImmutable);
  return *outData ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
}

OSStatus PlugInStorage::write(CFStringRef key, CFPropertyListRef data) {
  if (!key || CFGetTypeID(key) != CFStringGetTypeID() || !data ||
      !CFPropertyListIsValid(data, kCFPropertyListXMLFormat_v1_0))
    return kAudioHardwareIllegalOperationError;
  // Keep a private copy: the plug-in may go on changing a mutable value.
  cf::CFPtr<CFPropertyListRef> value(
      CFPropertyListCreateDeepCopy(kCFAllocatorDefault, data, kCFPropertyListImmutable));
  if (!value) return kAudioHardwareUnspecifiedError;
  std::lock_guard lock(mutex_);
  CFDictionarySetValue(contents_, key, value.get());
  changedLocked();
  return kAudioHardwareNoError;
}

OSStatus PlugInStorage::remove(CFStringRef key) {
  if (!key || CFGetTypeID(key) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(mutex_);
  if (!CFDictionaryGetValue(contents_, key)) return kAudioHardwareNoError;
  CFDictionaryRemoveValue(contents_, key);
  changedLocked();
  return kAudioHardwareNoError;
}

}  // namespace hal
