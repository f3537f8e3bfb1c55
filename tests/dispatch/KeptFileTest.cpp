// The one way every file of kept settings is written: on the schedule of
// the process clock, again until it lands, never over a file that cannot
// be read, damaged files set aside with a bounded number of copies, and
// the leftovers of a killed writer removed.

#include "dispatch/KeptFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/FileRewrites.h"
#include "../support/ProcessDirectory.h"
#include "cf/CoreFoundation.h"
#include "cf/RegularFile.h"
#include "dispatch/Clock.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMillis = 1'000'000ull;

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string PlistOf(const std::map<std::string, int>& values) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& [key, value] : values) xml += "<key>" + key + "</key><integer>" + std::to_string(value) + "</integer>";
  return xml + "</dict></plist>\n";
}

// The numbers of a dictionary, by key.
std::map<std::string, int> Numbers(CFDictionaryRef dict) {
  std::map<std::string, int> values;
  std::vector<const void*> keys(static_cast<std::size_t>(CFDictionaryGetCount(dict))), numbers(keys.size());
  CFDictionaryGetKeysAndValues(dict, keys.data(), numbers.data());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    int v = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(numbers[i]), kCFNumberIntType, &v);
    values[cf::ToStdString(static_cast<CFStringRef>(keys[i]))] = v;
  }
  return values;
}

// The numbers of a kept file as it is on disk; empty when it is no
// dictionary.
std::map<std::string, int> OnDisk(const std::string& path) {
  cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(path));
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return {};
  return Numbers(static_cast<CFDictionaryRef>(plist.get()));
}

cf::CFPtr<CFDictionaryRef> DictionaryOf(const std::map<std::string, int>& values) {
  cf::CFPtr<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : values) {
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    cf::CFPtr<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberIntType, &value));
    CFDictionarySetValue(dict.get(), k.get(), n.get());
  }
  return cf::CFPtr<CFDictionaryRef>(dict.release());
}

// What a KeptFile's owner does: keeps numbers by name, takes the file's at
// the start, and when the file reads late keeps what it set or removed
// since and takes the rest from the file; remembers when it was asked for
// a snapshot (each write attempt). inTake and inSnapshot run inside the
// callbacks, under no lock of the owner.
class Owner {
 public:
  explicit Owner(dispatch::KeptFile::Options options) {
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    file_ = std::make_unique<dispatch::KeptFile>(
        options,
        [this](CFDictionaryRef contents, bool late) {
          if (inTake) inTake();
          std::lock_guard lock(mutex_);
          takes_.push_back(late);
          const bool written = !written_.empty();
          values_ = Numbers(written_.merge(contents, DictionaryOf(values_).get()).get());
          if (late && written) file_->changed();
        },
        [this] {
          if (inSnapshot) inSnapshot();
          std::lock_guard lock(mutex_);
          attempts_.push_back(dispatch::HostTimeNanos());
          return DictionaryOf(values_);
        });
  }
  ~Owner() { file_.reset(); }

  dispatch::KeptFile& file() { return *file_; }
  void set(const std::string& key, int value) {
    std::lock_guard lock(mutex_);
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    if (!file_->isRead()) written_.note(k.get());
    values_[key] = value;
    file_->changed();
  }
  void remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    if (!file_->isRead()) written_.note(k.get());
    values_.erase(key);
    file_->changed();
  }
  std::function<void()> inTake, inSnapshot;
  std::map<std::string, int> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::vector<bool> takes() {
    std::lock_guard lock(mutex_);
    return takes_;
  }
  std::vector<std::uint64_t> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  int linesWith(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(log_.begin(), log_.end(),
                                          [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> values_;
  dispatch::WrittenKeys written_;
  std::vector<bool> takes_;
  std::vector<std::uint64_t> attempts_;
  std::vector<std::string> log_;
  std::unique_ptr<dispatch::KeptFile> file_;
};

class KeptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    dir_ = testsupport::FreshProcessDirectory("kept-file").string();
    path_ = dir_ + "/settings.plist";
  }
  void TearDown() override { cf::test::SetFileReadFault(path_, 0); }
  dispatch::KeptFile::Options Options(std::uint64_t gather = 200 * kMillis, std::uint64_t quiet = 0) const {
    dispatch::KeptFile::Options options;
    options.path = path_;
    options.description = "the test settings " + path_;
    options.gatherNanos = gather;
    options.quietNanos = quiet;
    return options;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(dir_)) all.push_back(entry.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  }
  static void Run(std::uint64_t ms) { dispatch::AdvanceClock(ms * kMillis, 10 * kMillis); }

  std::string dir_, path_;
};

TEST_F(KeptFileTest, ChangesReachTheFileInOneWriteAGatherTimeAfterTheFirst) {
  Owner owner(Options());
  ASSERT_TRUE(owner.file().load());
  filerewrites::FileRewrites rewrites(dir_);
  owner.set("a", 1);
  Run(100);
  owner.set("b", 2);
  Run(90);
  EXPECT_FALSE(fs::exists(path_));
  Run(20);
  EXPECT_EQ(OnDisk(path_), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(rewrites.of("settings.plist"), 1);
  EXPECT_TRUE(owner.file().isSaved());
  Run(5000);
  EXPECT_EQ(rewrites.of("settings.plist"), 1) << "rewritten with nothing changed";
}

// With a quiet time (a fader drag stores once, after it ends), the write
// waits until changes stop for that long, and at the latest the gather
// time after the first.
TEST_F(KeptFileTest, WithAQuietTimeTheWriteWaitsForChangesToStopButNotPastTheGatherTime) {
  Owner owner(Options(10'000 * kMillis, 1'000 * kMillis));
  ASSERT_TRUE(owner.file().load());
  owner.set("a", 1);
  Run(900);
  owner.set("a", 2);
  Run(900);
  EXPECT_FALSE(fs::exists(path_)) << "changes still came";
  Run(200);
  EXPECT_EQ(OnDisk(path_), (std::map<std::string, int>{{"a", 2}}));

  int value = 3;
  for (int i = 0; i < 60 && OnDisk(path_)["a"] == 2; ++i) {
    owner.set("a", value++);
    Run(500);
  }
  EXPECT_GE(value, 21) << "written before the changes stopped or ten seconds passed";
  EXPECT_LE(value, 24);
}

// The folder cannot take the file for a while (a folder stands in its
// place, as a full disk refuses the write): the write is made again at
// 0.5, 1, 2 and 4 seconds' distance, then every 4 seconds however long the
// failures last, with whatever the owner holds by then, until it lands,
// with no further change; so a change lands at most the longest wait
// after the disk has room again. One line tells of the failures and one of
// the write that ends them.
TEST_F(KeptFileTest, AFailedWriteIsMadeAgainAtGrowingDistancesUntilItLandsWithLaterChanges) {
  constexpr std::uint64_t kLongestMs = 4'000;
  Owner owner(Options());
  ASSERT_TRUE(owner.file().load());
  fs::create_directory(path_);
  std::ofstream(path_ + "/blocker") << "x";
  const std::uint64_t start = dispatch::HostTimeNanos();
  owner.set("a", 1);
  Run(100'200);
  owner.set("a", 2);
  Run(30'000);
  fs::remove_all(path_);
  Run(kLongestMs);
  EXPECT_EQ(OnDisk(path_), (std::map<std::string, int>{{"a", 2}})) << "not landed within the longest wait after "
                                                                       "the disk had room again: "
                                                                    << owner.log();
  EXPECT_EQ(owner.linesWith("cannot write the test settings"), 1) << owner.log();
  EXPECT_EQ(owner.linesWith("written after"), 1) << owner.log();

  // The attempts, in ms: the scheduled write, then the retries.
  std::vector<std::uint64_t> at;
  for (std::uint64_t time : owner.attempts()) at.push_back((time - start) / kMillis);
  const std::vector<std::uint64_t> expected{200, 700, 1700, 3700, 7700, 11700, 15700, 19700, 23700, 27700};
  ASSERT_GE(at.size(), expected.size());
  EXPECT_EQ(std::vector<std::uint64_t>(at.begin(), at.begin() + 10), expected);
  std::uint64_t longest = 0;
  for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
  EXPECT_LE(longest, kLongestMs) << "the longest wait between two attempts";
  Run(60'000);
  const auto attempts = owner.attempts().size();
  Run(60'000);
  EXPECT_EQ(owner.attempts().size(), attempts) << "nothing written once it landed";
}

// A file that cannot be read may be whole: it is kept, said so, never
// written over (not even by a flush), and read again on the retry
// schedule; its content then goes to the owner to merge with what it set
// or removed meanwhile (which stands), and the merge is written.
TEST_F(KeptFileTest, AFileThatCannotBeReadIsKeptAndMergedOnceItReads) {
  const std::string before = PlistOf({{"a", 1}, {"b", 2}, {"d", 4}});
  std::ofstream(path_) << before;
  for (int error : {EACCES, EIO, EMFILE, ELOOP}) {
    SCOPED_TRACE(error);
    cf::test::SetFileReadFault(path_, error);
    Owner owner(Options());
    EXPECT_FALSE(owner.file().load());
    EXPECT_FALSE(owner.file().isRead());
    EXPECT_EQ(owner.linesWith("cannot be read"), 1) << owner.log();
    owner.set("a", 9);
    owner.set("c", 3);
    owner.remove("d");
    EXPECT_FALSE(owner.file().flush());
    Run(10'000);
    EXPECT_EQ(Contents(path_), before) << "written over";
    EXPECT_EQ(names(), std::vector<std::string>{"settings.plist"}) << "moved";
    EXPECT_EQ(owner.linesWith("cannot be read"), 1) << "said once: " << owner.log();

    cf::test::SetFileReadFault(path_, 0);
    Run(20'000);
    EXPECT_EQ(owner.takes(), std::vector<bool>{true});
    EXPECT_EQ(OnDisk(path_), (std::map<std::string, int>{{"a", 9}, {"b", 2}, {"c", 3}}));
    EXPECT_EQ(owner.values(), OnDisk(path_));
    EXPECT_EQ(owner.linesWith("can be read again"), 1) << owner.log();
    std::ofstream(path_) << before;
  }
}

// Runs `body` on a thread of its own and answers whether it ended within
// generous real-time patience; a body that never ends (a deadlock) is left
// to itself, with whatever it uses.
bool EndsOnItsOwn(std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
}

// The owner's callbacks run inside a read or write of the KeptFile: a
// load() or flush() of the same file from one of them is answered at once
// with false (the read or write under way is the one that counts; a change
// follows on the schedule) instead of waiting for itself. So at each place
// that calls them: the first read, a flush, a scheduled write, and a late
// read on the retry schedule (the last two with the lock destruction
// takes held as well); each still does its own work.
TEST_F(KeptFileTest, ALoadOrFlushFromACallbackIsAnsweredAtOnce) {
  struct Row {
    const char* what;
    bool inTake;      // else in the snapshot
    bool unreadable;  // at the start; readable again before drive
    std::function<void(Owner&)> drive;
    std::map<std::string, int> after;  // the owner's, and on disk
  };
  const Row rows[] = {
      {"the first read", true, false, [](Owner& o) { EXPECT_TRUE(o.file().load()); }, {{"a", 1}}},
      {"a flush", false, false,
       [](Owner& o) {
         o.set("a", 2);
         EXPECT_TRUE(o.file().flush());
       },
       {{"a", 2}}},
      {"a scheduled write", false, false,
       [](Owner& o) {
         o.set("a", 3);
         Run(1'000);
       },
       {{"a", 3}}},
      {"a late read", true, true, [](Owner&) { Run(10'000); }, {{"a", 1}, {"b", 5}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::ofstream(path_) << PlistOf({{"a", 1}});
    cf::test::SetFileReadFault(path_, row.unreadable ? EACCES : 0);
    // Left to itself, with the thread, should the drive never end.
    auto* owner = new Owner(Options());
    std::mutex mutex;
    std::vector<bool> answers;
    auto reenter = [&] {
      const bool loaded = owner->file().load();
      const bool flushed = owner->file().flush();
      std::lock_guard lock(mutex);
      answers.insert(answers.end(), {loaded, flushed});
    };
    if (row.unreadable) {
      EXPECT_FALSE(owner->file().load());
      owner->set("b", 5);
      cf::test::SetFileReadFault(path_, 0);
    } else if (!row.inTake) {
      ASSERT_TRUE(owner->file().load());
    }
    (row.inTake ? owner->inTake : owner->inSnapshot) = reenter;
    ASSERT_TRUE(EndsOnItsOwn([&] { row.drive(*owner); })) << "a callback's load or flush waits for itself";
    {
      std::lock_guard lock(mutex);
      EXPECT_FALSE(answers.empty()) << "no callback ran";
      EXPECT_EQ(std::count(answers.begin(), answers.end(), true), 0);
    }
    owner->inTake = owner->inSnapshot = nullptr;
    Run(10'000);
    EXPECT_EQ(owner->values(), row.after);
    EXPECT_EQ(OnDisk(path_), row.after);
    delete owner;
  }
}

// A damaged file is moved aside under a time-stamped name; of its copies
// the newest ten are kept (by stamp, then by the number after it), and
// anything else beside it is left alone.
TEST_F(KeptFileTest, ADamagedFileIsMovedAsideAndOnlyTheNewestTenCopiesAreKept) {
  const std::string copy = path_ + ".corrupt-";
  // All older than the test clock's wall time (late 2023).
  std::vector<std::string> old{"20220101T000000Z", "20220101T000000Z-2", "20220101T000000Z-10", "20220102T000000Z",
                               "20220103T000000Z", "20220104T000000Z", "20220105T000000Z", "20220106T000000Z",
                               "20220107T000000Z", "20220108T000000Z", "20220109T000000Z"};
  for (const auto& stamp : old) std::ofstream(copy + stamp) << stamp;
  std::ofstream(copy + "notes.txt") << "mine";
  std::ofstream(path_) << "<?xml version=\"1.0\"?><plist><dict><key>a</key><inte";
  Owner owner(Options());
  EXPECT_TRUE(owner.file().load());
  EXPECT_TRUE(owner.takes().empty());
  EXPECT_EQ(owner.linesWith("is damaged"), 1) << owner.log();
  std::vector<std::string> kept;
  for (const auto& name : names())
    if (name.rfind("settings.plist.corrupt-", 0) == 0) kept.push_back(name.substr(23));
  ASSERT_EQ(kept.size(), 11u) << "ten copies and the other file";
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "20220101T000000Z"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "20220101T000000Z-2"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "20220101T000000Z-10"), 1);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "notes.txt"), 1);
  EXPECT_FALSE(fs::exists(path_));
  owner.set("a", 1);
  EXPECT_TRUE(owner.file().flush());
  EXPECT_EQ(OnDisk(path_), (std::map<std::string, int>{{"a", 1}}));

  // Damage after damage within one second: each copy is numbered after
  // the newest, and the newest ten stay.
  for (int round = 1; round <= 12; ++round) {
    std::ofstream(path_) << "damage " << round;
    Owner again(Options());
    EXPECT_TRUE(again.file().load());
  }
  std::vector<std::string> contents;
  for (const auto& name : names())
    if (name.rfind("settings.plist.corrupt-2023", 0) == 0) contents.push_back(Contents(dir_ + "/" + name));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"damage 10", "damage 11", "damage 12", "damage 3", "damage 4",
                                                "damage 5", "damage 6", "damage 7", "damage 8", "damage 9"}));
}

// A kept file that is a symbolic link to settings kept elsewhere: when the
// file it leads to is damaged, that file is set aside beside itself, the
// link stays, and the next write goes through it again.
TEST_F(KeptFileTest, ADamagedFileBehindALinkIsSetAsideBesideItselfAndTheLinkStays) {
  fs::create_directories(dir_ + "/elsewhere");
  const std::string target = dir_ + "/elsewhere/settings.plist";
  std::ofstream(target) << "damaged";
  fs::create_symlink("elsewhere/settings.plist", path_);
  Owner owner(Options());
  EXPECT_TRUE(owner.file().load());
  EXPECT_EQ(owner.linesWith("is damaged"), 1) << owner.log();
  EXPECT_TRUE(fs::is_symlink(path_)) << "the link went aside instead of the damaged file";
  EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "settings.plist"}));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(dir_ + "/elsewhere")) aside.push_back(entry.path().filename().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].rfind("settings.plist.corrupt-", 0), 0u) << aside[0];
  EXPECT_EQ(Contents(dir_ + "/elsewhere/" + aside[0]), "damaged");

  owner.set("a", 1);
  ASSERT_TRUE(owner.file().flush());
  EXPECT_TRUE(fs::is_symlink(path_)) << "the write replaced the link";
  EXPECT_EQ(OnDisk(target), (std::map<std::string, int>{{"a", 1}}));
}

// What else counts as damaged: a root that is no dictionary, a file
// larger than any of its kind gets.
TEST_F(KeptFileTest, ARootThatIsNoDictionaryOrAFileOverItsBoundIsDamaged) {
  struct Row {
    const char* what;
    std::string content;
  };
  const Row rows[] = {
      {"an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>"},
      {"too large", PlistOf({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(path_) << row.content;
    auto options = Options();
    options.maxBytes = 200;
    Owner owner(options);
    EXPECT_TRUE(owner.file().load());
    EXPECT_TRUE(owner.values().empty());
    ASSERT_EQ(names().size(), 1u);
    EXPECT_EQ(Contents(dir_ + "/" + names()[0]), row.content);
  }
}

// A writer killed between its temporary file and the rename leaves the
// temporary behind, beside the file it writes: for a kept file that is a
// symbolic link, beside the file the link leads to. The first read removes
// the file's own leftovers and nothing else.
TEST_F(KeptFileTest, TheFilesLeftoverTemporariesAreRemovedAtTheFirstRead) {
  struct Row {
    const char* what;
    std::string target;  // the file written, relative to the folder
  };
  const Row rows[] = {{"a plain file", "settings.plist"}, {"a link", "elsewhere/real.plist"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/elsewhere");
    const fs::path target = fs::path(dir_) / row.target;
    std::ofstream(target) << PlistOf({{"a", 1}});
    if (target != fs::path(path_)) fs::create_symlink(row.target, path_);
    const std::string name = target.filename().string();
    const fs::path folder = target.parent_path();
    const std::vector<std::string> stale{"." + name + ".tmp.AbC123", "." + name + ".tmp.zz9999"};
    const std::vector<std::string> others{".other.plist.tmp.AbC123", "." + name + ".tmp.toolong1",
                                          name + ".tmp.AbC123"};
    for (const auto& leftover : stale) std::ofstream(folder / leftover) << "left";
    for (const auto& other : others) std::ofstream(folder / other) << "mine";
    Owner owner(Options());
    ASSERT_TRUE(owner.file().load());
    EXPECT_EQ(owner.values(), (std::map<std::string, int>{{"a", 1}}));
    for (const auto& leftover : stale) EXPECT_FALSE(fs::exists(folder / leftover)) << leftover << " is left";
    for (const auto& other : others) EXPECT_TRUE(fs::exists(folder / other)) << other << " was removed";
    EXPECT_TRUE(fs::exists(target));
  }
}

// A new file and its folder are the user's alone; a file that is there
// keeps the permissions it has.
TEST_F(KeptFileTest, ANewFileIsPrivateAndAFileThatIsThereKeepsItsMode) {
  path_ = dir_ + "/new/folder/settings.plist";
  {
    Owner owner(Options());
    ASSERT_TRUE(owner.file().load());
    owner.set("a", 1);
    ASSERT_TRUE(owner.file().flush());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/new/folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  Owner owner(Options());
  ASSERT_TRUE(owner.file().load());
  owner.set("a", 2);
  ASSERT_TRUE(owner.file().flush());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(OnDisk(path_), (std::map<std::string, int>{{"a", 2}}));
}

}  // namespace
