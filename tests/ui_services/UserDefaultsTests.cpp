// User defaults: XML property lists per application under the XDG config
// folder, written on the main queue, surviving a restart and bad files.
#include "ServicesTestSupport.h"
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
    uitest::fs::remove(file + ".bad");
    WriteFile(file, c.content);

    ::testing::internal::CaptureStderr();
    auto defaults = std::make_shared<NSUserDefaults>(domain);
    EXPECT_FALSE(defaults->objectForKey("a"));
    EXPECT_FALSE(defaults->objectForKey("b"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(file + ".bad"), c.content);
    EXPECT_FALSE(uitest::fs::exists(file));
    std::size_t line = log.find("moved aside to " + file + ".bad");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("moved aside", line + 1), std::string::npos) << log;

    defaults->setString("fresh", "a");
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(NSUserDefaults(domain).stringForKey("a"), "fresh");
    EXPECT_EQ(ReadFile(file + ".bad"), c.content);
  }
}

TEST_F(UserDefaults, AFileThatCannotBeMovedAsideIsNeverOverwritten) {
  std::string file = fileOf("com.marivane.test.Stuck");
  WriteFile(file, "garbage");
  WriteFile(file + ".bad/kept", "an older bad file's place is taken");
  ::testing::internal::CaptureStderr();
  {
    NSUserDefaults defaults("com.marivane.test.Stuck");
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
