// A property-list file that keeps settings: reads that keep what they
// cannot read, atomic writes that are made again until they land, damaged
// files set aside, leftovers removed. See dispatch/KeptFile.h.

#include "dispatch/KeptFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "dispatch/Clock.h"

namespace dispatch {

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every missing folder of the path, each private to the user.
bool MakeFolders(const std::string& path, std::string* error) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create the folder " + prefix + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *error = path + " is no folder";
  return false;
}

// The file a write replaces: the file, or the file a symbolic link there
// leads to (through any chain of links), so that the link stays.
std::string WriteTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char target[4096];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
    if (n <= 0) return current;
    std::string next(target, static_cast<std::size_t>(n));
    if (next[0] != '/') next = FolderOf(current) + "/" + next;
    current = next;
  }
  return current;
}

// The names in a folder that start with prefix.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// cf::WritePropertyListFile's temporaries beside `file`:
// ".<name>.tmp.XXXXXX", regular files only.
void RemoveTemporariesOf(const std::string& file) {
  const std::string folder = FolderOf(file);
  const std::string prefix = "." + NameOf(file) + ".tmp.";
  for (const std::string& name : NamesStartingWith(folder, prefix)) {
    if (name.size() != prefix.size() + 6) continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

}  // namespace

// Holds io_ and marks this thread as its holder, so that a load() or
// flush() the callbacks make can tell.
class KeptFile::IOLock {
 public:
  explicit IOLock(KeptFile& file) : file_(file), lock_(file.io_) { file_.ioThread_ = std::this_thread::get_id(); }
  ~IOLock() { file_.ioThread_ = std::thread::id(); }
  IOLock(const IOLock&) = delete;
  IOLock& operator=(const IOLock&) = delete;

 private:
  KeptFile& file_;
  std::lock_guard<std::mutex> lock_;
};

bool KeptFile::calledFromCallback() const { return ioThread_.load() == std::this_thread::get_id(); }

KeptFile::KeptFile(Options options, Take take, Snapshot snapshot)
    : options_(std::move(options)),
      take_(std::move(take)),
      snapshot_(std::move(snapshot)),
      link_(std::make_shared<Link>()) {
  if (options_.queue) {
    queue_ = options_.queue;
    dispatch_retain(queue_);
  } else {
    queue_ = dispatch_queue_create("dispatch.kept-file", DISPATCH_QUEUE_SERIAL);
  }
  link_->file = this;
}

KeptFile::~KeptFile() {
  {
    // Waits for a scheduled write that runs; later ones find nothing.
    std::lock_guard lock(link_->mutex);
    link_->file = nullptr;
  }
  dispatch_release(queue_);
}

void KeptFile::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

bool KeptFile::load() {
  if (calledFromCallback()) return false;
  IOLock io(*this);
  if (readLocked()) return true;
  failed();
  return false;
}

bool KeptFile::isRead() {
  std::lock_guard lock(state_);
  return read_;
}

bool KeptFile::isSaved() {
  std::lock_guard lock(state_);
  return read_ && saved_ == changes_;
}

bool KeptFile::readLocked() {
  {
    std::lock_guard lock(state_);
    if (read_) return true;
  }
  if (!attempted_) {
    attempted_ = true;
    removeStaleTemporaries();
  }
  const bool late = unreadable_;
  std::string error;
  cf::FileReadStatus status = cf::FileReadStatus::kFailed;
  cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(options_.path, &error, kCFPropertyListImmutable,
                                                                    &status, options_.maxBytes));
  bool read = false;
  if (status == cf::FileReadStatus::kMissing) {
    // Gone meanwhile, or a link to nothing: what the owner holds is all.
    if (late) log(options_.description + " is no longer there; it is written anew");
    read = true;
  } else if (plist && CFGetTypeID(plist.get()) == CFDictionaryGetTypeID()) {
    if (late) log(options_.description + " can be read again");
    take_(static_cast<CFDictionaryRef>(plist.get()), late);
    read = true;
  } else if (!plist && status != cf::FileReadStatus::kRead && status != cf::FileReadStatus::kTooLarge) {
    // Not damage: the file may be whole.
    if (!unreadable_)
      log(options_.description + " cannot be read (" + error +
          "); it is kept as it is and not written over, and read again in a moment");
    unreadable_ = true;
    return false;
  } else {
    read = setAsideLocked(plist ? "the root is not a dictionary" : error);
  }
  if (!read) return false;
  unreadable_ = false;
  std::lock_guard lock(state_);
  read_ = true;
  failures_ = 0;
  return true;
}

bool KeptFile::setAsideLocked(const std::string& why) {
  // Where the file is a symbolic link, the file it leads to is what is
  // damaged: that file goes aside, beside itself, and the link stays for
  // the next write to go through.
  const std::string damaged = WriteTarget(options_.path);
  // A copy of the same second is numbered after the newest one: a number
  // a removed copy freed is not given again.
  const std::string stamp = WallTimeFileStamp();
  unsigned long n = 0;
  for (const auto& [copyStamp, copyNumber, name] : damagedCopies(damaged))
    if (copyStamp == stamp) n = std::max(n, copyNumber);
  auto name = [&] {
    return damaged + options_.damagedInfix + stamp + (n > 1 ? "-" + std::to_string(n) : std::string());
  };
  std::string aside = name();
  for (++n; Exists(aside); ++n) aside = name();
  if (std::rename(damaged.c_str(), aside.c_str()) == 0) {
    log(options_.description + " is damaged (" + why + "); moved aside to " + aside + ", going on without it");
    pruneDamagedCopies(damaged);
    return true;
  }
  if (!unreadable_)
    log(options_.description + " is damaged (" + why + ") and cannot be moved aside (" + std::strerror(errno) +
        "); it is kept as it is and not written over");
  unreadable_ = true;
  return false;
}

void KeptFile::removeStaleTemporaries() {
  // A write through a symbolic link makes its temporary beside the file
  // the link leads to; one beside the link is from a write before the
  // link was there.
  RemoveTemporariesOf(options_.path);
  const std::string target = WriteTarget(options_.path);
  if (target != options_.path) RemoveTemporariesOf(target);
}

std::vector<std::tuple<std::string, unsigned long, std::string>> KeptFile::damagedCopies(
    const std::string& file) const {
  // <name><infix><stamp>[-n], oldest first: by stamp, then by n (none
  // counts as 1).
  const std::string prefix = NameOf(file) + options_.damagedInfix;
  const std::size_t stampLength = WallTimeFileStamp().size();
  std::vector<std::tuple<std::string, unsigned long, std::string>> copies;
  for (const std::string& name : NamesStartingWith(FolderOf(file), prefix)) {
    const std::string rest = name.substr(prefix.size());
    if (rest.size() < stampLength) continue;
    const std::string stamp = rest.substr(0, stampLength), tail = rest.substr(stampLength);
    unsigned long n = 1;
    if (!tail.empty()) {
      if (tail[0] != '-' || !AllDigits(tail.substr(1)) || tail.size() > 10) continue;
      n = std::strtoul(tail.c_str() + 1, nullptr, 10);
    }
    copies.emplace_back(stamp, n, name);
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

void KeptFile::pruneDamagedCopies(const std::string& file) {
  const auto copies = damagedCopies(file);
  for (std::size_t i = 0; i + kDamagedCopies < copies.size(); ++i)
    ::unlink((FolderOf(file) + "/" + std::get<2>(copies[i])).c_str());
}

bool KeptFile::writeLocked(std::string* error) {
  cf::CFPtr<CFDictionaryRef> contents = snapshot_();
  if (!contents) return true;
  if (!MakeFolders(FolderOf(options_.path), error)) return false;
  return cf::WritePropertyListFile(WriteTarget(options_.path), contents.get(), kCFPropertyListXMLFormat_v1_0, error,
                                   0600);
}

bool KeptFile::flush() {
  // From a callback, inside a read or write of this file: the change
  // follows on the schedule.
  if (calledFromCallback()) return false;
  IOLock io(*this);
  if (!readLocked()) {
    failed();
    return false;
  }
  std::uint64_t target = 0;
  {
    std::lock_guard lock(state_);
    if (saved_ == changes_) return true;
    target = changes_;
    gathering_ = false;  // a change from now on gathers anew
  }
  std::string error;
  if (!writeLocked(&error)) {
    // One line for a run of failures, not one per attempt.
    if (writeFailures_++ == 0)
      log("cannot write " + options_.description + ": " + error + "; it is written again until it lands");
    failed();
    return false;
  }
  if (writeFailures_ > 0)
    log(options_.description + " written after " + std::to_string(writeFailures_) + " failed attempt" +
        (writeFailures_ == 1 ? "" : "s"));
  writeFailures_ = 0;
  std::lock_guard lock(state_);
  saved_ = target;
  failures_ = 0;
  return true;
}

void KeptFile::changed() {
  std::lock_guard lock(state_);
  const std::uint64_t now = HostTimeNanos();
  if (!gathering_) {
    gathering_ = true;
    firstUnsaved_ = now;
  }
  ++changes_;
  lastChange_ = now;
  if (scheduled_) return;
  scheduled_ = true;
  const std::uint64_t latest = firstUnsaved_ + options_.gatherNanos;
  scheduleLocked(options_.quietNanos ? std::min(lastChange_ + options_.quietNanos, latest) : latest);
}

void KeptFile::scheduledWrite() {
  {
    std::lock_guard lock(state_);
    const std::uint64_t latest = firstUnsaved_ + options_.gatherNanos;
    const std::uint64_t due = options_.quietNanos ? std::min(lastChange_ + options_.quietNanos, latest) : latest;
    if (saved_ != changes_ && HostTimeNanos() < due) {
      // Changes came since: the write waits for them to stop.
      scheduleLocked(due);
      return;
    }
    scheduled_ = false;
  }
  flush();
}

void KeptFile::failed() {
  std::lock_guard lock(state_);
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
    if (!link->file) return;
    {
      std::lock_guard stateLock(link->file->state_);
      link->file->retrying_ = false;
    }
    link->file->flush();
  });
}

void WrittenKeys::note(CFStringRef key) {
  if (key && CFGetTypeID(key) == CFStringGetTypeID()) keys_.insert(cf::ToStdString(key));
}

bool WrittenKeys::has(CFStringRef key) const {
  return key && CFGetTypeID(key) == CFStringGetTypeID() && keys_.count(cf::ToStdString(key)) != 0;
}

cf::CFPtr<CFMutableDictionaryRef> WrittenKeys::merge(CFDictionaryRef file, CFDictionaryRef held) {
  cf::CFPtr<CFMutableDictionaryRef> merged(CFDictionaryCreateMutableCopy(nullptr, 0, file));
  for (const std::string& text : keys_) {
    cf::CFPtr<CFStringRef> key(cf::CreateString(text));
    if (!key) continue;
    if (CFTypeRef value = held ? CFDictionaryGetValue(held, key.get()) : nullptr) {
      CFDictionarySetValue(merged.get(), key.get(), value);
    } else {
      CFDictionaryRemoveValue(merged.get(), key.get());
    }
  }
  keys_.clear();
  return merged;
}

// Under state_.
void KeptFile::scheduleLocked(std::uint64_t dueHostTime) {
  const std::uint64_t now = HostTimeNanos();
  const std::uint64_t wait = dueHostTime > now ? dueHostTime - now : 0;
  std::weak_ptr<Link> weak = link_;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(wait)), queue_, [weak] {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard linkLock(link->mutex);
    if (link->file) link->file->scheduledWrite();
  });
}

}  // namespace dispatch
