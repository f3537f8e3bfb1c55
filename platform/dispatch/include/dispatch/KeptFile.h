#pragma once
// A property-list file that keeps a process's settings (a plug-in's
// storage, the audio server's kept sample rates and default devices, a
// simulated unit's state, the user defaults), written the one way every
// such file is written:
//
// - A write is atomic (a temporary file beside the file, flushed, then
//   renamed over it) and goes through a symbolic link to the file it leads
//   to. A new file gets mode 0600, a missing folder 0700.
// - A change reaches the file gatherNanos after the first change since
//   the last write; with quietNanos, once changes have stopped for that
//   long, and at the latest gatherNanos after the first. flush() writes at
//   once.
// - A write that fails (a full disk, a folder that refuses it) keeps the
//   file as it was and is made again kFirstRetryNanos later, then after
//   twice the wait each time up to kLongestRetryNanos, on the process
//   clock, until it lands, with what the owner holds by then. The longest
//   wait is a few seconds, so that a change lands soon after the disk has
//   room again, however long it was full. One log line tells of a run of
//   failures and one of the write that ends it.
// - A file that cannot be read (permissions, I/O, out of descriptors, not
//   a regular file) may be whole: it is kept as it is, said so once, never
//   written over, and read again on the same schedule; its content then
//   goes to the owner to merge with what it holds since, by one rule for
//   every such late read (WrittenKeys below): a key written since the
//   start keeps its new value, the file supplies the keys nobody wrote.
// - A file read whole that is no property-list dictionary, or is larger
//   than maxBytes (a size no sane file of its kind reaches), is damaged:
//   it is moved aside as <file><damagedInfix><UTC time>[-n], the newest
//   kDamagedCopies of those are kept, and the owner goes on without it
//   (through a symbolic link, the file it leads to is moved aside beside
//   itself, and the link stays). A damaged file that cannot be moved aside
//   is kept as an unreadable one.
// - Temporary files a killed process left beside the file (through a
//   symbolic link: beside the file it leads to, where writes make them)
//   are removed at the first read.
//
// The owner's callbacks run on the thread that reads or writes, inside
// that read or write: load(), flush(), the scheduled writes and the
// retries call them with the KeptFile's own lock held (one read or write
// at a time), and the scheduled writes and retries also with the lock
// that destruction takes. So a load() or flush() of the same KeptFile from
// a callback does nothing and answers false (the change it would write
// follows on the schedule), and a callback never destroys the KeptFile.
// The owner calls load() and flush() without its own lock held (the
// callbacks take it), and never destroys the KeptFile while holding it.
// changed(), isRead() and isSaved() call nothing and may be called
// anywhere, the callbacks included. Destruction writes nothing (the owner
// flushes first) and waits for a scheduled write that runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cf/CoreFoundation.h"
#include "dispatch/dispatch.h"

namespace dispatch {

class KeptFile {
 public:
  static constexpr std::uint64_t kFirstRetryNanos = 500'000'000;
  static constexpr std::uint64_t kLongestRetryNanos = 4'000'000'000;
  static constexpr std::size_t kDamagedCopies = 10;

  struct Options {
    std::string path;
    // How the log names the file, e.g. "storage file /x/y.plist".
    std::string description;
    std::size_t maxBytes = std::size_t{16} << 20;
    std::uint64_t gatherNanos = 0;
    std::uint64_t quietNanos = 0;
    std::string damagedInfix = ".corrupt-";
    // Where scheduled writes and retries run; null: a queue of its own.
    dispatch_queue_t queue = nullptr;
    // One line for the log; standard error when unset.
    std::function<void(const std::string&)> log;
  };
  // The file's content: read at load() (late false), or read at last after
  // it could not be read (late true: the owner went on without it).
  using Take = std::function<void(CFDictionaryRef contents, bool late)>;
  // What the file is to hold now; null writes nothing.
  using Snapshot = std::function<cf::CFPtr<CFDictionaryRef>()>;

  KeptFile(Options options, Take take, Snapshot snapshot);
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  const std::string& path() const { return options_.path; }

  // Reads the file unless it was read; false while it cannot be read (it
  // is read again on the retry schedule).
  bool load();
  // Whether the file was read (or there was none, or it was moved aside).
  bool isRead();
  // What the owner holds changed: the file follows on the schedule.
  void changed();
  // Writes what the file does not hold yet, now (reading it first when it
  // could not be read); false when it could not.
  bool flush();
  // Whether the file holds every change.
  bool isSaved();

 private:
  struct Link {
    std::mutex mutex;
    KeptFile* file = nullptr;
  };

  class IOLock;
  // Whether this thread holds io_: a callback's load() or flush().
  bool calledFromCallback() const;
  // Under io_.
  bool readLocked();
  bool setAsideLocked(const std::string& why);
  bool writeLocked(std::string* error);
  void removeStaleTemporaries();
  // The damaged copies beside `file` (the kept file, or the file its
  // link leads to): (stamp, number, name), oldest first.
  std::vector<std::tuple<std::string, unsigned long, std::string>> damagedCopies(const std::string& file) const;
  void pruneDamagedCopies(const std::string& file);
  // A failed read or write: the next attempt follows after the backoff.
  void failed();
  void scheduleLocked(std::uint64_t dueHostTime);
  void scheduledWrite();
  void log(const std::string& line) const;

  const Options options_;
  const Take take_;
  const Snapshot snapshot_;
  dispatch_queue_t queue_ = nullptr;
  std::shared_ptr<Link> link_;

  std::mutex io_;  // one read or write at a time, held through the callbacks
  // The thread that holds io_: a load() or flush() it makes from a
  // callback would wait for itself.
  std::atomic<std::thread::id> ioThread_{};
  bool attempted_ = false;        // a read was tried
  bool unreadable_ = false;       // the last read failed (said once)
  int writeFailures_ = 0;         // failed writes in a row (the first said)

  std::mutex state_;  // the fields below
  bool read_ = false;
  std::uint64_t changes_ = 0;
  std::uint64_t saved_ = 0;  // the changes the file holds
  // The first change since the last write attempt, and the last change.
  bool gathering_ = false;
  std::uint64_t firstUnsaved_ = 0, lastChange_ = 0;
  bool scheduled_ = false;
  bool retrying_ = false;
  int failures_ = 0;  // failed reads and writes in a row
};

// The keys of a kept dictionary written (set or removed) while its file
// could not be read, for the one rule of a late read: when the file reads
// at last, each of these keeps what the owner holds now (a removed key
// stays removed), and the file supplies every key nobody wrote. A change
// made in this run is never undone by the older file. Decided per key of
// the dictionary, never inside a value: a value is one setting as its
// writer made it, and half of it from the file would be a setting nobody
// made. Not thread-safe: the owner guards it with what guards its
// dictionary.
class WrittenKeys {
 public:
  void note(CFStringRef key);
  bool has(CFStringRef key) const;
  bool empty() const { return keys_.empty(); }
  // The file's contents, each noted key as `held` has it; forgets the
  // keys.
  cf::CFPtr<CFMutableDictionaryRef> merge(CFDictionaryRef file, CFDictionaryRef held);

 private:
  std::set<std::string> keys_;
};

}  // namespace dispatch
