// User defaults in an XML property list per domain, a kept file.

#include "ServicesInternal.h"
#include "cf/CFBundle.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "ui/NSFileManager.h"
#include "ui/NSUserDefaults.h"
#include "ui/SingleInstance.h"

namespace {

// Answers from a dictionary in memory that is filled from a kept file and handed back to it for
// saving. Typed getters go through objectForKey() and typed setters through setObject(), and both
// have the file read, if that is due, before they touch the dictionary. mutex_ guards the
// dictionary and the noted keys; readMutex_ admits one reader of the file at a time and is taken
// first. Keys changed while the file is unread are noted, so take() can let them win over the
// file's contents.
std::mutex& StandardMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<NSUserDefaults>& StandardDefaults() {
  // Never freed, like the mutex, so code that runs late during exit can still use it. The
  // reference may be used only with StandardMutex() held.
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

}  // namespace

std::shared_ptr<NSUserDefaults> NSUserDefaults::standardUserDefaults() {
  std::lock_guard lock(StandardMutex());
  auto& defaults = StandardDefaults();
  if (!defaults) defaults = std::make_shared<NSUserDefaults>(ApplicationDomain());
  return defaults;
}

void ws::test::ResetStandardUserDefaults() {
  // Declared outside the block so that the old object is let go after the mutex is released; its
  // destructor flushes a file. Whoever still shares the object keeps it alive.
  std::shared_ptr<NSUserDefaults> old;
  {
    std::lock_guard lock(StandardMutex());
    old.swap(StandardDefaults());
  }
}

NSUserDefaults::NSUserDefaults(std::string suiteName)
    : domain_(std::move(suiteName)),
      values_(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)) {
  // file_ stays null in this case, which is why the other methods test it; synchronize() then
  // returns false.
  if (!ws::IsUsableBundleIdentifier(domain_)) {
    ws::services::Log("the user defaults domain \"" + domain_ + "\" cannot name a file; they are kept in memory only");
    return;
  }
  path_ = ws::UserConfigDirectory() + "/marivane/" + domain_ + ".plist";
  dispatch::KeptFile::Options options;
  options.path = path_;
  options.description = "the user defaults " + path_;
  options.maxBytes = kMaxFileBytes;
  options.damagedInfix = ".bad-";
  options.queue = dispatch_get_main_queue();
  options.log = [](const std::string& line) { ws::services::Log(line); };
  // The callbacks capture this, so the file must not outlive the object.
  file_ = std::make_unique<dispatch::KeptFile>(
      options, [this](CFDictionaryRef contents, bool late) { take(contents, late); }, [this] { return snapshot(); });
}

// Flushes and drops the file while the members its callbacks use, mutex_, values_ and written_,
// still exist.
NSUserDefaults::~NSUserDefaults() {
  if (!file_) return;
  file_->flush();
  file_.reset();
}

void NSUserDefaults::readIfDue() {
  if (!file_) return;
  // A thread that comes while another reads the file waits for that read:
  // it would otherwise find the read tried and answer from defaults not
  // read yet.
  std::lock_guard reading(readMutex_);
  {
    // Held only for the decision and released before load(): take() locks mutex_ itself and would
    // deadlock if it were called from there.
    std::lock_guard lock(mutex_);
    const std::uint64_t now = dispatch::HostTimeNanos();
    // Once the file is read it is not loaded again here. Until then a new attempt waits until
    // kRereadNanos have passed since the last. loaded_ marks the first call, when there is no
    // earlier attempt to measure from.
    if (loaded_ && (file_->isRead() || now - lastReadAttempt_ < kRereadNanos)) return;
    loaded_ = true;
    lastReadAttempt_ = now;
  }
  file_->load();
}

void NSUserDefaults::take(CFDictionaryRef contents, bool late) {
  // Read late: what was set or removed since the start stands, and the
  // file supplies every key nobody touched.
  std::lock_guard lock(mutex_);
  const bool written = !written_.empty();
  values_ = written_.merge(contents, values_.get());
  // After a late read that met changes, memory differs from the file and has to be saved;
  // otherwise it only mirrors what was read.
  if (late && written) file_->changed();
}

// Copied under the lock, so the file can work from the copy while other threads set keys. The copy
// is shallow, which is enough for values stored by setObject(), since those are immutable.
cf::CFPtr<CFDictionaryRef> NSUserDefaults::snapshot() {
  std::lock_guard lock(mutex_);
  return cf::CFPtr<CFDictionaryRef>(CFDictionaryCreateCopy(nullptr, values_.get()));
}

bool NSUserDefaults::synchronize() {
  readIfDue();
  return file_ && file_->flush();
}

cf::CFPtr<CFPropertyListRef> NSUserDefaults::objectForKey(const std::string& key) {
  cf::CFPtr<CFStringRef> cfKey(cf::CreateString(key));
  readIfDue();
  std::lock_guard lock(mutex_);
  // Retained before the lock is released, so the value survives another thread replacing or
  // removing the key.
  return cf::CFPtr<CFPropertyListRef>::retain(CFDictionaryGetValue(values_.get(), cfKey.get()));
}

namespace {
// Passes the reference on without a second retain. A value of another type gives null and is not
// converted: stringForKey() on a stored number 5 gives nullopt.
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

// A missing key and an unsuitable type both give 0, so they look like a stored zero. A boolean
// true gives 1; the string "5" gives 0.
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

// Does not go through doubleForKey(), since a double holds whole numbers exactly only up to 2^53:
// 9007199254740993 would become 9007199254740992.
long NSUserDefaults::integerForKey(const std::string& key) {
  auto value = objectForKey(key);
  if (!value) return 0;
  if (CFGetTypeID(value.get()) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value.get()));
  long number = 0;
  if (CFGetTypeID(value.get()) != CFNumberGetTypeID()) return 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value.get()), kCFNumberLongType, &number);
  return number;
}

// Any number but zero is true, 0.5 included; a string such as "YES" is false.
bool NSUserDefaults::boolForKey(const std::string& key) { return doubleForKey(key) != 0; }

void NSUserDefaults::setObject(CFPropertyListRef value, const std::string& key) {
  if (!value) {
    removeObjectForKey(key);
    return;
  }
  // A refused value leaves the one stored before in place.
  if (!CFPropertyListIsValid(value, kCFPropertyListXMLFormat_v1_0)) {
    ws::services::Log("refused a value for the user default \"" + key + "\" that is no property list");
    return;
  }
  // A deep copy, so that later changes to the caller's own array or dictionary cannot reach the
  // stored value.
  cf::CFPtr<CFPropertyListRef> copy(CFPropertyListCreateDeepCopy(nullptr, value, kCFPropertyListImmutable));
  cf::CFPtr<CFStringRef> cfKey(cf::CreateString(key));
  if (!copy || !cfKey) return;
  // Comes before the lock because it takes mutex_ itself.
  readIfDue();
  std::lock_guard lock(mutex_);
  // Noted so that a late read keeps this value instead of the file's.
  if (file_ && !file_->isRead()) written_.note(cfKey.get());
  CFDictionarySetValue(values_.get(), cfKey.get(), copy.get());
  if (file_) file_->changed();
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
  readIfDue();
  std::lock_guard lock(mutex_);
  // Until the file is read it may hold the key: the removal is a change
  // to keep then too.
  const bool unread = file_ && !file_->isRead();
  // Without the note a late read would bring the removed key back from the file.
  if (unread) written_.note(cfKey.get());
  if (!CFDictionaryContainsKey(values_.get(), cfKey.get()) && !unread) return;
  CFDictionaryRemoveValue(values_.get(), cfKey.get());
  if (file_) file_->changed();
}
