// Plug-in storage: one property-list file per plug-in in the state
// directory, written atomically so that a crash leaves the old or the new
// content and never a torn file, and once for the several keys that a
// plug-in writes in a row.

#include <sys/stat.h>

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

std::string TimestampForFileName() {
  std::time_t t = static_cast<std::time_t>(dispatch::WallTimeSeconds());
  std::tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

PlugInStorage::PlugInStorage(std::string directory, const std::string& bundleID)
    : directory_(std::move(directory)),
      path_(directory_ + "/" + FileNameForBundleID(bundleID)),
      queue_(dispatch_queue_create("hal.storage", DISPATCH_QUEUE_SERIAL)),
      link_(std::make_shared<Link>()) {
  link_->storage = this;
  load();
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

void PlugInStorage::load() {
  contents_ = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
  if (!Exists(path_)) return;
  std::string error;
  CFPropertyListRef plist = cf::CreatePropertyListFromFile(path_, &error);
  if (plist && CFGetTypeID(plist) == CFDictionaryGetTypeID()) {
    CFRelease(contents_);
    contents_ = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(plist));
    CFRelease(plist);
    return;
  }
  if (plist) {
    error = "the root is not a dictionary";
    CFRelease(plist);
  }
  // Set the unreadable file aside, under a name that is not taken yet, and
  // start empty: the plug-in then writes fresh settings.
  std::string aside = path_ + ".corrupt-" + TimestampForFileName();
  for (int n = 2; Exists(aside); ++n) aside = path_ + ".corrupt-" + TimestampForFileName() + "-" + std::to_string(n);
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    Log("storage file " + path_ + " is corrupt (" + error + "); moved it aside to " + aside +
        "; the plug-in starts with empty storage");
  } else {
    Log("storage file " + path_ + " is corrupt (" + error + ") and could not be moved aside (" +
        std::strerror(errno) + "); the plug-in starts with empty storage");
  }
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
  if (!unsaved_) return true;
  if (!save(contents_)) return false;  // logged; the changes wait for the next attempt
  unsaved_ = false;
  return true;
}

bool PlugInStorage::flush() {
  std::lock_guard lock(mutex_);
  return flushLocked();
}

std::uint64_t PlugInStorage::changeCount() {
  std::lock_guard lock(mutex_);
  return changes_;
}

bool PlugInStorage::save(CFDictionaryRef contents) {
  if (!MakeDirectories(directory_)) {
    Log("cannot create the state directory " + directory_ + ": " + std::strerror(errno));
    return false;
  }
  std::string error;
  if (!cf::WritePropertyListFile(path_, contents, kCFPropertyListXMLFormat_v1_0, &error)) {
    Log("cannot write storage file " + path_ + ": " + error);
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
