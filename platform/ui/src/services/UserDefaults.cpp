// User defaults in an XML property list per domain.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ServicesInternal.h"
#include "cf/CFBundle.h"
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
  if (loaded_) return;
  loaded_ = true;
  values_.reset(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (path_.empty()) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return;
  std::string error;
  cf::CFPtr<CFPropertyListRef> stored(cf::CreatePropertyListFromFile(path_, &error));
  if (stored && CFGetTypeID(stored.get()) == CFDictionaryGetTypeID()) {
    values_.reset(CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(stored.get())));
    return;
  }
  if (stored) error = "its root is not a dictionary";
  std::string aside = path_ + ".bad";
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    ws::services::Log("the user defaults " + path_ + " are unusable (" + error + "); moved aside to " + aside +
                      ", starting empty");
  } else {
    writable_ = false;
    ws::services::Log("the user defaults " + path_ + " are unusable (" + error + ") and cannot be moved aside (" +
                      std::strerror(errno) + "); changes are kept in memory only");
  }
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
