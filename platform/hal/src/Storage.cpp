// Plug-in storage: one property-list file per plug-in in the state
// directory, kept as every kept file is (atomic writes made again until
// they land, a file that cannot be read never written over), and written
// once for the several keys that a plug-in writes in a row.

#include <cstdlib>

#include "Internal.h"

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

}  // namespace

PlugInStorage::PlugInStorage(std::string directory, const std::string& bundleID)
    : path_(directory + "/" + FileNameForBundleID(bundleID)) {
  contents_ = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks);
  dispatch::KeptFile::Options options;
  options.path = path_;
  options.description = "storage file " + path_;
  options.maxBytes = kMaxFileBytes;
  options.gatherNanos = kGatherNanos;
  options.log = [](const std::string& line) { Log(line); };
  file_ = std::make_unique<dispatch::KeptFile>(
      options, [this](CFDictionaryRef contents, bool late) { take(contents, late); }, [this] { return snapshot(); });
  if (!file_->load()) Log("the plug-in " + bundleID + " starts without its stored settings");
}

PlugInStorage::~PlugInStorage() {
  flush();
  file_.reset();
  if (contents_) CFRelease(contents_);
}

void PlugInStorage::take(CFDictionaryRef contents, bool late) {
  std::lock_guard lock(mutex_);
  // Read late: what the plug-in wrote or removed since the start stands,
  // and the file brings back every key it did not touch.
  const bool written = !written_.empty();
  cf::CFPtr<CFMutableDictionaryRef> read = written_.merge(contents, contents_);
  CFRelease(contents_);
  contents_ = read.release();
  if (late) {
    if (written) file_->changed();
    Log("the plug-in's stored settings in " + path_ + " are back");
  }
}

cf::CFPtr<CFDictionaryRef> PlugInStorage::snapshot() {
  std::lock_guard lock(mutex_);
  return cf::CFPtr<CFDictionaryRef>(CFDictionaryCreateCopy(kCFAllocatorDefault, contents_));
}

bool PlugInStorage::flush() { return file_->flush(); }

std::uint64_t PlugInStorage::changeCount() {
  std::lock_guard lock(mutex_);
  return changes_;
}

OSStatus PlugInStorage::copy(CFStringRef key, CFPropertyListRef* outData) {
  if (!outData) return kAudioHardwareIllegalOperationError;
  *outData = nullptr;
  if (!key || CFGetTypeID(key) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(mutex_);
  CFPropertyListRef value = CFDictionaryGetValue(contents_, key);
  // Until the file is read, what it holds is not known, but for a key the
  // plug-in removed since.
  if (!value)
    return file_->isRead() || written_.has(key) ? kAudioHardwareUnknownPropertyError : kAudioHardwareNotReadyError;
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
  if (!file_->isRead()) written_.note(key);
  CFDictionarySetValue(contents_, key, value.get());
  ++changes_;
  file_->changed();
  return kAudioHardwareNoError;
}

OSStatus PlugInStorage::remove(CFStringRef key) {
  if (!key || CFGetTypeID(key) != CFStringGetTypeID()) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(mutex_);
  // Until the file is read it may hold the key: the removal is a change
  // to keep then too.
  const bool unread = !file_->isRead();
  if (unread) written_.note(key);
  if (CFDictionaryGetValue(contents_, key)) {
    CFDictionaryRemoveValue(contents_, key);
  } else if (!unread) {
    return kAudioHardwareNoError;
  }
  ++changes_;
  file_->changed();
  return kAudioHardwareNoError;
}

}  // namespace hal
