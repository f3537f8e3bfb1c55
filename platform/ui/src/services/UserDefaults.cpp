// User defaults in an XML property list per domain.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "ServicesInternal.h"
#include "cf/CFBundle.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "ui/NSFileManager.h"
#include "ui/NSUserDefaults.h"
#include "ui/SingleInstance.h"

namespace {

std::mutex& StandardMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<NSUserDefaults>& StandardDefaults() {
  static auto* defaults = new std::shared_ptr<NSUserDefaults>;
  return *defaults;
}

std::string ApplicationDomain() {
  if (CFBundleRef bundle = CFBundleGetMainBundle()) {
    std::string identifier = cf::ToStdString(CFBundleGetIdentifier(bundle));
    if (!identifier.empty()) return identifier;
  }
  return ws::services::ProgramName();
}

// Every missing folder of the path, each made private as the XDG rules ask.
bool MakeFolders(const std::string& path, std::string* error) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create " + prefix + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

std::shared_ptr<NSUserDefaults> NSUserDefaults::standardUserDefaults() {
  std::lock_guard lock(StandardMutex());
  auto& defaults = StandardDefaults();
  if (!defaults) defaults = std::make_shared<NSUserDefaults>(ApplicationDomain());
  return defaults;
}

void ws::test::ResetStandardUserDefaults() {
  std::shared_ptr<NSUserDefaults> old;
  {
    std::lock_guard lock(StandardMutex());
    old.swap(StandardDefaults());
  }
}

NSUserDefaults::NSUserDefaults(std::string suiteName) : domain_(std::move(suiteName)) {
  if (ws::IsUsableBundleIdentifier(domain_)) {
    path_ = ws::UserConfigDirectory() + "/marivane/" + domain_ + ".plist";
  } else {
    ws::services::Log("the user defaults domain \"" + domain_ + "\" cannot name a file; they are kept in memory only");
  }
}

NSUserDefaults::~NSUserDefaults() {
  bool pending;
  {
    std::lock_guard lock(mutex_);
    pending = dirty_;
  }
  if (pending) save();
}

void NSUserDefaults::loadLocked() {
  if (!loaded_) {
    loaded_ = true;
    values_.reset(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (path_.empty()) {
      fileRead_ = true;
      return;
    }
  } else if (fileRead_ || dispatch::HostTimeNanos() - lastReadAttempt_ < kRereadNanos) {
    return;
  }
  readLocked();
}

bool NSUserDefaults::readLocked() {
  if (fileRead_) return true;
  lastReadAttempt_ = dispatch::HostTimeNanos();
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return fileRead_ = true;
  std::string error;
  cf::FileReadStatus status = cf::FileReadStatus::kFailed;
  cf::CFPtr<CFPropertyListRef> stored(
      cf::CreatePropertyListFromFile(path_, &error, kCFPropertyListImmutable, &status));
  if (status == cf::FileReadStatus::kMissing) return fileRead_ = true;
  if (stored && CFGetTypeID(stored.get()) == CFDictionaryGetTypeID()) {
    // What was set while the file could not be read fills in only the keys
    // the file does not hold: its own values stand.
    cf::CFPtr<CFMutableDictionaryRef> read(
        CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(stored.get())));
    const CFIndex count = CFDictionaryGetCount(values_.get());
    std::vector<const void*> keys(static_cast<std::size_t>(count)), values(static_cast<std::size_t>(count));
    CFDictionaryGetKeysAndValues(values_.get(), keys.data(), values.data());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!CFDictionaryContainsKey(read.get(), keys[i])) CFDictionarySetValue(read.get(), keys[i], values[i]);
    values_ = std::move(read);
    if (unreadable_) ws::services::Log("the user defaults " + path_ + " can be read again");
    unreadable_ = false;
    return fileRead_ = true;
  }
  if (!stored && status != cf::FileReadStatus::kRead && status != cf::FileReadStatus::kTooLarge) {
    // Not damage: the file may be whole. It stays, is not written over, and
    // is read again at a later use.
    if (!unreadable_)
      ws::services::Log("the user defaults " + path_ + " cannot be read (" + error +
                        "); the file is kept as it is and not written over, and is read again later");
    unreadable_ = true;
    return false;
  }
  if (stored) error = "its root is not a dictionary";
  // Damaged: every damaged copy is kept, under a name of its own.
  std::string aside = path_ + ".bad-" + dispatch::WallTimeFileStamp();
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) aside = path_ + ".bad-" + dispatch::WallTimeFileStamp() + "-" + std::to_string(n);
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    ws::services::Log("the user defaults " + path_ + " are damaged (" + error + "); moved aside to " + aside +
                      ", starting empty");
  } else {
    writable_ = false;
    ws::services::Log("the user defaults " + path_ + " are damaged (" + error + ") and cannot be moved aside (" +
                      std::strerror(errno) + "); changes are kept in memory only");
  }
  return fileRead_ = true;
}

void NSUserDefaults::changedLocked() {
  dirty_ = true;
  if (savePending_) return;
  std::weak_ptr<NSUserDefaults> weak = weak_from_this();
  if (weak.expired()) return;  // not shared: written at synchronize() and at the end
  savePending_ = true;
  dispatch_async(dispatch_get_main_queue(), [weak] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->mutex_);
        self->savePending_ = false;
      }
      self->save();
    }
  });
}

bool NSUserDefaults::save() {
  std::lock_guard writing(writeMutex_);
  cf::CFPtr<CFDictionaryRef> snapshot;
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return true;
    if (!writable_ || path_.empty()) return false;
    // A file that could not be read is never written over.
    if (loaded_ && !readLocked()) return false;
    snapshot.reset(CFDictionaryCreateCopy(nullptr, values_.get()));
    dirty_ = false;
  }
  std::string error;
  std::string folder = path_.substr(0, path_.find_last_of('/'));
  if (MakeFolders(folder, &error) && cf::WritePropertyListFile(path_, snapshot.get(), kCFPropertyListXMLFormat_v1_0, &error))
    return true;
  ws::services::Log("cannot write the user defaults " + path_ + ": " + error);
  std::lock_guard lock(mutex_);
  dirty_ = true;  // the next change or synchronize() tries again
  return false;
}

bool NSUserDefaults::synchronize() {
  {
    std::lock_guard lock(mutex_);
    loadLocked();
  }
  return save();
}

cf::CFPtr<CFPropertyListRef> NSUserDefaults::objectForKey(const std::string& key) {
  cf::CFPtr<CFStringRef> cfKey(cf::CreateString(key));
  std::lock_guard lock(mutex_);
  loadLocked();
  return cf::CFPtr<CFPropertyListRef>::retain(CFDictionaryGetValue(values_.get(), cfKey.get()));
}

namespace {
template <typename Ref>
cf::CFPtr<Ref> OfType(cf::CFPtr<CFPropertyListRef> value, CFTypeID type) {
  if (!value || CFGetTypeID(value.get()) != type) return {};
  return cf::CFPtr<Ref>(static_cast<Ref>(value.release()));
}
}  // namespace

std::optional<std::string> NSUserDefaults::stringForKey(const std::string& key) {
  auto value = OfType<CFStringRef>(objectForKey(key), CFStringGetTypeID());
  if (!value) return std::nullopt;
  return cf::ToStdString(value.get());
}

cf::CFPtr<CFDictionaryRef> NSUserDefaults::dictionaryForKey(const std::string& key) {
  return OfType<CFDictionaryRef>(objectForKey(key), CFDictionaryGetTypeID());
}

cf::CFPtr<CFArrayRef> NSUserDefaults::arrayForKey(const std::string& key) {
  return OfType<CFArrayRef>(objectForKey(key), CFArrayGetTypeID());
}

cf::CFPtr<CFDataRef> NSUserDefaults::dataForKey(const std::string& key) {
  return OfType<CFDataRef>(objectForKey(key), CFDataGetTypeID());
}

double NSUserDefaults::doubleForKey(const std::string& key) {
  auto value = objectForKey(key);
  if (!value) return 0;
  if (CFGetTypeID(value.get()) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value.get()));
  double number = 0;
  if (CFGetTypeID(value.get()) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value.get()), kCFNumberDoubleType, &number))
    return 0;
  return number;
}

long NSUserDefaults::integerForKey(const std::string& key) {
  auto value = objectForKey(key);
  if (!value) return 0;
  if (CFGetTypeID(value.get()) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value.get()));
  long number = 0;
  if (CFGetTypeID(value.get()) != CFNumberGetTypeID()) return 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value.get()), kCFNumberLongType, &number);
  return number;
}

bool NSUserDefaults::boolForKey(const std::string& key) { return doubleForKey(key) != 0; }

void NSUserDefaults::setObject(CFPropertyListRef value, const std::string& key) {
  if (!value) {
    removeObjectForKey(key);
    return;
  }
  if (!CFPropertyListIsValid(value, kCFPropertyListXMLFormat_v1_0)) {
    ws::services::Log("refused a value for the user default \"" + key + "\" that is no property list");
    return;
  }
  cf::CFPtr<CFPropertyListRef> copy(CFPropertyListCreateDeepCopy(nullptr, value, kCFPropertyListImmutable));
  cf::CFPtr<CFStringRef> cfKey(cf::CreateString(key));
  if (!copy || !cfKey) return;
  std::lock_guard lock(mutex_);
  loadLocked();
  CFDictionarySetValue(values_.get(), cfKey.get(), copy.get());
  changedLocked();
}

void NSUserDefaults::setString(const std::string& value, const std::string& key) {
  cf::CFPtr<CFStringRef> string(cf::CreateString(value));
  setObject(string.get(), key);
}

void NSUserDefaults::setBool(bool value, const std::string& key) { setObject(value ? kCFBooleanTrue : kCFBooleanFalse, key); }

void NSUserDefaults::setInteger(long value, const std::string& key) {
  cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongType, &value));
  setObject(number.get(), key);
}

void NSUserDefaults::setDouble(double value, const std::string& key) {
  cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberDoubleType, &value));
  setObject(number.get(), key);
}

void NSUserDefaults::removeObjectForKey(const std::string& key) {
  cf::CFPtr<CFStringRef> cfKey(cf::CreateString(key));
  std::lock_guard lock(mutex_);
  loadLocked();
  if (!CFDictionaryContainsKey(values_.get(), cfKey.get())) return;
  CFDictionaryRemoveValue(values_.get(), cfKey.get());
  changedLocked();
}
