// User defaults: XML property lists per application under the XDG config
// folder, written on the main queue, surviving a restart and bad files.
#include <climits>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "ServicesTestSupport.h"
#include "cf/RegularFile.h"
#include "dispatch/Clock.h"
#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "ui/NSURL.h"
#include "ui/NSUserDefaults.h"

namespace {

using uitest::PrivateFoldersTest;
using uitest::ReadFile;
using uitest::WriteFile;

constexpr char kUserDefaultsApp[] = UI_SERVICES_APP;

class UserDefaults : public PrivateFoldersTest {
 protected:
  std::string fileOf(const std::string& domain) { return config_ + "/marivane/" + domain + ".plist"; }
  // The damaged copies kept beside a file, by name.
  static std::vector<std::string> DamagedCopiesOf(const std::string& file) {
    std::vector<std::string> names;
    const auto folder = uitest::fs::path(file).parent_path();
    const std::string prefix = uitest::fs::path(file).filename().string() + ".bad-";
    std::error_code ec;
    for (const auto& entry : uitest::fs::directory_iterator(folder, ec))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UserDefaults, TheMasterDictionaryLandsAsXMLAndReadsBackInANewProcess) {
  std::string bundle = root_ + "/MarivaneControl.app";
  WriteFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.marivane.MarivaneControl</string></dict></plist>\n");
  std::map<std::string, std::string> env{{"MARIVANE_MAIN_BUNDLE", bundle}};
  std::string file = fileOf("com.marivane.MarivaneControl");

  std::string output;
  ASSERT_EQ(uitest::Run({kUserDefaultsApp, "defaults-write"}, &output, env), 0) << output;
  EXPECT_EQ(output, file + "\n");
  std::string xml = ReadFile(file);
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
  EXPECT_NE(xml.find("<key>masterDictionary</key>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<string>10 20 300 200 0 0 1440 900</string>"), std::string::npos) << xml;

  ASSERT_EQ(uitest::Run({kUserDefaultsApp, "defaults-read"}, &output, env), 0);
  EXPECT_EQ(output, "10 20 300 200 0 0 1440 900\n");
}

TEST_F(UserDefaults, ChangesAreWrittenOnTheMainQueueAndTheStoredValueIsACopy) {
  auto defaults = std::make_shared<NSUserDefaults>("com.marivane.test.Queue");
  cf::CFPtr<CFMutableArrayRef> list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(list.get(), CFSTR("first"));
  defaults->setObject(list.get(), "list");
  defaults->setString("YES", "ShowSnapshotWindow");
  CFArrayAppendValue(list.get(), CFSTR("later"));
  EXPECT_FALSE(uitest::fs::exists(fileOf("com.marivane.test.Queue")));

  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return uitest::fs::exists(fileOf("com.marivane.test.Queue")); }));
  auto reread = std::make_shared<NSUserDefaults>("com.marivane.test.Queue");
  auto stored = reread->arrayForKey("list");
  ASSERT_TRUE(stored);
  EXPECT_EQ(CFArrayGetCount(stored.get()), 1);
  EXPECT_EQ(reread->stringForKey("ShowSnapshotWindow"), "YES");

  reread->removeObjectForKey("list");
  EXPECT_TRUE(reread->synchronize());
  EXPECT_FALSE(NSUserDefaults("com.marivane.test.Queue").objectForKey("list"));
}

TEST_F(UserDefaults, TypedReadsAnswerNothingForValuesOfAnotherType) {
  NSUserDefaults defaults("com.marivane.test.Types");
  defaults.setString("text", "string");
  defaults.setInteger(3, "integer");
  defaults.setDouble(2.5, "double");
  defaults.setBool(true, "bool");
  cf::CFPtr<CFURLRef> notAPropertyList(NSURL::fileURLWithPath("/tmp").copyCFURL());
  defaults.setObject(notAPropertyList.get(), "url");

  EXPECT_EQ(defaults.stringForKey("string"), "text");
  EXPECT_FALSE(defaults.stringForKey("integer"));
  EXPECT_FALSE(defaults.boolForKey("string"));
  EXPECT_EQ(defaults.integerForKey("string"), 0);
  EXPECT_FALSE(defaults.dictionaryForKey("string"));
  EXPECT_FALSE(defaults.arrayForKey("integer"));
  EXPECT_FALSE(defaults.dataForKey("bool"));
  EXPECT_EQ(defaults.integerForKey("integer"), 3);
  EXPECT_TRUE(defaults.boolForKey("integer"));
  EXPECT_DOUBLE_EQ(defaults.doubleForKey("double"), 2.5);
  EXPECT_TRUE(defaults.boolForKey("bool"));
  EXPECT_EQ(defaults.integerForKey("bool"), 1);
  EXPECT_FALSE(defaults.objectForKey("url"));
  EXPECT_FALSE(defaults.objectForKey("missing"));
  EXPECT_FALSE(defaults.boolForKey("missing"));
}

// Threads that read the defaults at once, before the file was read: each
// one answers from the file, also a thread that comes while another reads
// it. The file is large, so that its read takes long enough for the other
// thread to come meanwhile.
TEST_F(UserDefaults, ThreadsThatReadFirstAtOnceEachFindTheFile) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (int i = 0; i < 5000; ++i) xml += "<key>filler" + std::to_string(i) + "</key><string>some value</string>";
  xml += "<key>wanted</key><string>here</string></dict></plist>";
  constexpr int kRounds = 4, kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string domain = "com.marivane.test.Concurrent" + std::to_string(round);
    WriteFile(fileOf(domain), xml);
    NSUserDefaults defaults(domain);
    std::atomic<int> ready{0};
    std::vector<std::optional<std::string>> answers(kThreads);
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
      readers.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        answers[t] = defaults.stringForKey("wanted");
      });
    }
    for (auto& reader : readers) reader.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answers[t], "here") << "thread " << t;
  }
}

TEST_F(UserDefaults, AnUnusableFileIsMovedAsideOnceAndTheDefaultsStartEmpty) {
  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases{
      {"garbage", "\x01\x02 not a property list \xff"},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b"},
      {"array root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>b</string></array></plist>"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string domain = "com.marivane.test.Bad";
    std::string file = fileOf(domain);
    for (const auto& name : DamagedCopiesOf(file)) uitest::fs::remove(name);
    WriteFile(file, c.content);

    ::testing::internal::CaptureStderr();
    auto defaults = std::make_shared<NSUserDefaults>(domain);
    EXPECT_FALSE(defaults->objectForKey("a"));
    EXPECT_FALSE(defaults->objectForKey("b"));
    std::string log = ::testing::internal::GetCapturedStderr();
    auto copies = DamagedCopiesOf(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadFile(copies[0]), c.content);
    EXPECT_FALSE(uitest::fs::exists(file));
    std::size_t line = log.find("moved aside to " + copies[0]);
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("moved aside", line + 1), std::string::npos) << log;

    defaults->setString("fresh", "a");
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(NSUserDefaults(domain).stringForKey("a"), "fresh");
    EXPECT_EQ(ReadFile(copies[0]), c.content);
  }
}

// Each damaged file is kept under a name of its own, also when the next
// one follows within the same second; of those copies the newest ten are
// kept, so that damage after damage does not fill the folder.
TEST_F(UserDefaults, TheNewestTenDamagedCopiesAreKept) {
  const std::string domain = "com.marivane.test.Twice";
  const std::string file = fileOf(domain);
  std::vector<std::string> contents;
  for (int round = 1; round <= 12; ++round) contents.push_back("damage " + std::to_string(round));
  for (const auto& content : contents) {
    WriteFile(file, content);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(NSUserDefaults(domain).objectForKey("a"));
    ::testing::internal::GetCapturedStderr();
  }
  auto copies = DamagedCopiesOf(file);
  std::vector<std::string> kept;
  for (const auto& copy : copies) {
    kept.push_back(ReadFile(copy));
    EXPECT_NE(copy.find(".plist.bad-20"), std::string::npos) << "a time-stamped name: " << copy;
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> newest(contents.begin() + 2, contents.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
}

// A write the disk refuses (here the file is a link into a folder that is
// not there yet) is made again on the main queue until it lands, with no
// further change and no synchronize(); one line tells of the failures.
TEST_F(UserDefaults, ARefusedWriteIsMadeAgainUntilItLands) {
  dispatch::UseManualClock();
  const std::string domain = "com.marivane.test.Refused";
  const std::string file = fileOf(domain);
  const std::string later = root_ + "/later";
  uitest::fs::create_directories(uitest::fs::path(file).parent_path());
  uitest::fs::create_symlink(later + "/defaults.plist", file);
  ::testing::internal::CaptureStderr();
  auto defaults = std::make_shared<NSUserDefaults>(domain);
  defaults->setString("kept", "a");
  auto pump = [](int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      dispatch::AdvanceClock(100'000'000ull);
      while (dispatch::RunMainLoopOnce() > 0) {
      }
    }
  };
  pump(5);
  uitest::fs::create_directories(later);
  pump(40);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(NSUserDefaults(domain).stringForKey("a"), "kept") << log;
  EXPECT_TRUE(uitest::fs::is_symlink(file));
  const auto first = log.find("cannot write the user defaults");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot write", first + 1), std::string::npos) << log;
}

// A file that cannot be read is not damaged: it stays where it is, is not
// written over while it cannot be read, the log says why, and a later use
// reads it again. Then what was set or removed meanwhile stands (a change
// made in this run is not undone by the older file), and the file
// supplies every key nobody touched.
TEST_F(UserDefaults, AFileThatCannotBeReadIsKeptAndReadAgain) {
  dispatch::UseManualClock();
  struct Row {
    int error;
    const char* says;
  };
  const Row rows[] = {{EACCES, "permission denied"}, {EIO, "input/output error"}, {EMFILE, "too many open files"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.says);
    const std::string domain = "com.marivane.test.Unread";
    const std::string file = fileOf(domain);
    {
      NSUserDefaults writer(domain);
      writer.setString("stored", "a");
      writer.setString("untouched", "c");
      writer.setString("to remove", "d");
      ASSERT_TRUE(writer.synchronize());
    }
    const std::string before = ReadFile(file);
    cf::test::SetFileReadFault(file, row.error);
    ::testing::internal::CaptureStderr();
    {
      NSUserDefaults defaults(domain);
      EXPECT_FALSE(defaults.objectForKey("a"));
      defaults.setString("changed", "a");
      defaults.setString("new", "b");
      defaults.removeObjectForKey("d");
      EXPECT_FALSE(defaults.synchronize()) << "not written over a file that could not be read";
      EXPECT_EQ(ReadFile(file), before);
      EXPECT_TRUE(DamagedCopiesOf(file).empty());

      cf::test::SetFileReadFault(file, 0);
      dispatch::AdvanceClock(2'000'000'000ull);
      EXPECT_EQ(defaults.stringForKey("a"), "changed") << "the change was undone by the older file";
      EXPECT_EQ(defaults.stringForKey("b"), "new");
      EXPECT_EQ(defaults.stringForKey("c"), "untouched");
      EXPECT_FALSE(defaults.objectForKey("d")) << "the removal was undone by the older file";
      EXPECT_TRUE(defaults.synchronize());
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot be read"), std::string::npos) << log;
    EXPECT_NE(log.find(row.says), std::string::npos) << log;
    EXPECT_NE(log.find("can be read again"), std::string::npos) << log;
    NSUserDefaults reread(domain);
    EXPECT_EQ(reread.stringForKey("a"), "changed");
    EXPECT_EQ(reread.stringForKey("b"), "new");
    EXPECT_EQ(reread.stringForKey("c"), "untouched");
    EXPECT_FALSE(reread.objectForKey("d"));
    uitest::fs::remove(file);
  }
}

// The damaged file cannot be moved aside (here: the name of the copy would
// make the path longer than the system takes): it is never overwritten,
// and the changes stay in memory.
TEST_F(UserDefaults, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
  // A config folder deep enough that the file's path fits and the copy's
  // does not.
  std::string config = config_;
  const std::string domain = "com.marivane.test.Stuck";
  const std::size_t tail = std::string("/marivane/").size() + domain.size() + std::string(".plist").size();
  while (config.size() + tail < PATH_MAX - 8) {
    const std::size_t room = PATH_MAX - 8 - tail - config.size();
    config += "/" + std::string(std::min<std::size_t>(200, room > 1 ? room - 1 : 1), 'd');
  }
  ASSERT_TRUE(uitest::fs::create_directories(config));
  env_.set("XDG_CONFIG_HOME", config);
  const std::string file = config + "/marivane/" + domain + ".plist";
  ASSERT_LT(file.size(), static_cast<std::size_t>(PATH_MAX));
  WriteFile(file, "garbage");
  ::testing::internal::CaptureStderr();
  {
    NSUserDefaults defaults(domain);
    defaults.setString("value", "key");
    EXPECT_EQ(defaults.stringForKey("key"), "value");
    EXPECT_FALSE(defaults.synchronize());
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cannot be moved aside"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(file), "garbage");
}

TEST_F(UserDefaults, TheStandardDomainIsTheProgramsNameWithoutABundle) {
  ws::test::ResetStandardUserDefaults();
  auto defaults = NSUserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults->domain(), "ui_services_tests");
  EXPECT_EQ(defaults->path(), fileOf("ui_services_tests"));
  EXPECT_EQ(NSUserDefaults::standardUserDefaults(), defaults);
  ws::test::ResetStandardUserDefaults();
}

}  // namespace
