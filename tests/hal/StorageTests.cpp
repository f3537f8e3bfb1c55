// Plug-in storage through the host interface: round trips across server
// restarts, crashes around the atomic write, corrupt files and bad input.

#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "cf/CoreFoundation.h"

using namespace haltest;

namespace {

cf::CFPtr<CFNumberRef> Number(SInt32 v) { return cf::CFPtr<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v)); }

class StorageTest : public ServerTest {
 protected:
  std::string file() const { return stateDir + "/" + kTestBundleID + ".plist"; }

  OSStatus write(const char* key, CFPropertyListRef value) {
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    return control->host->WriteToStorage(control->host, k.get(), value);
  }
  // The stored number under key, or -1 when the key is missing.
  SInt32 read(const char* key) {
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    CFPropertyListRef out = nullptr;
    OSStatus status = control->host->CopyFromStorage(control->host, k.get(), &out);
    if (status != 0) {
      EXPECT_EQ(out, nullptr);
      return -1;
    }
    EXPECT_NE(out, nullptr);
    SInt32 v = -2;
    if (out && CFGetTypeID(out) == CFNumberGetTypeID()) CFNumberGetValue(static_cast<CFNumberRef>(out), kCFNumberSInt32Type, &v);
    CFRelease(out);
    return v;
  }
  void restartServer() {
    hal::SetClientTransport(nullptr);
    transport.reset();
    server.reset();
    startServer();
  }
  std::vector<std::string> filesInStateDir() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(stateDir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST_F(StorageTest, WriteReadDeleteSurvivesANewServer) {
  EXPECT_EQ(read("Settings"), -1);
  ASSERT_EQ(write("Settings", Number(1).get()), 0);
  ASSERT_EQ(write("Gone", Number(9).get()), 0);
  EXPECT_EQ(read("Settings"), 1);
  EXPECT_EQ(read("Gone"), 9);
  ASSERT_EQ(control->host->DeleteFromStorage(control->host, CFSTR("Gone")), 0);
  EXPECT_EQ(read("Gone"), -1);
  EXPECT_EQ(control->host->DeleteFromStorage(control->host, CFSTR("Gone")), 0);  // deleting nothing is fine

  restartServer();
  EXPECT_EQ(read("Settings"), 1);
  EXPECT_EQ(read("Gone"), -1);
  EXPECT_EQ(filesInStateDir(), std::vector<std::string>{std::string(kTestBundleID) + ".plist"});
}

TEST_F(StorageTest, AStoredValueIsAPrivateCopy) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dict, CFSTR("a"), Number(1).get());
  ASSERT_EQ(write("Dict", dict), 0);
  CFDictionarySetValue(dict, CFSTR("a"), Number(2).get());  // the plug-in changes its own copy later
  CFPropertyListRef out = nullptr;
  ASSERT_EQ(control->host->CopyFromStorage(control->host, CFSTR("Dict"), &out), 0);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(CFGetTypeID(out), CFDictionaryGetTypeID());
  SInt32 v = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(out), CFSTR("a"))),
                   kCFNumberSInt32Type, &v);
  EXPECT_EQ(v, 1);
  EXPECT_NE(out, static_cast<CFPropertyListRef>(dict));
  CFRelease(out);
  CFRelease(dict);
}

// A crash after the temporary file was written but before the rename: the
// stored file still holds the old content, and the server reads that.
TEST_F(StorageTest, AStaleTemporaryFileLeavesTheOldContent) {
  ASSERT_EQ(write("Settings", Number(1).get()), 0);
  hal::SetClientTransport(nullptr);
  transport.reset();
  server.reset();
  std::string base = std::string(kTestBundleID) + ".plist";
  // One finished temporary file (new content never renamed) and one torn.
  std::ofstream(stateDir + "/." + base + ".tmp.AbC123")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Settings</key>"
         "<integer>2</integer></dict></plist>\n";
  std::ofstream(stateDir + "/." + base + ".tmp.XyZ789") << "<?xml version=\"1.0\"?><plist><dict><key>Sett";
  startServer();
  EXPECT_EQ(read("Settings"), 1);
  EXPECT_FALSE(logContains("corrupt"));
  ASSERT_EQ(write("Settings", Number(3).get()), 0);
  restartServer();
  EXPECT_EQ(read("Settings"), 3);
}

// The rename fails (the target is now a non-empty directory): the write
// reports the failure, nothing half-written is left, memory keeps the last
// stored state, and the old file content comes back intact.
TEST_F(StorageTest, AFailedRenameKeepsTheOldContent) {
  ASSERT_EQ(write("Settings", Number(1).get()), 0);
  std::string saved = stateDir + "/saved.plist";
  std::filesystem::rename(file(), saved);
  std::filesystem::create_directory(file());
  std::ofstream(file() + "/blocker") << "x";

  EXPECT_NE(write("Settings", Number(2).get()), 0);
  EXPECT_EQ(read("Settings"), 1);
  EXPECT_NE(control->host->DeleteFromStorage(control->host, CFSTR("Settings")), 0);
  EXPECT_EQ(read("Settings"), 1);
  for (auto& name : filesInStateDir()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_TRUE(logContains("cannot write storage file"));

  std::filesystem::remove_all(file());
  std::filesystem::rename(saved, file());
  restartServer();
  EXPECT_EQ(read("Settings"), 1);
}

TEST_F(StorageTest, ACorruptFileIsSetAsideAndThePlugInStartsEmpty) {
  struct Row {
    const char* what;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"not a property list", "this is not a property list\n"},
      {"torn XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Settings</key><integ"},
      {"not a dictionary",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><integer>1</integer></array></plist>\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    hal::SetClientTransport(nullptr);
    transport.reset();
    server.reset();
    for (auto& name : filesInStateDir()) std::filesystem::remove(stateDir + "/" + name);
    std::ofstream(file()) << row.content;
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    startServer();
    EXPECT_EQ(read("Settings"), -1);
    EXPECT_TRUE(logContains("is corrupt")) << row.what;
    EXPECT_TRUE(logContains("moved it aside")) << row.what;
    auto names = filesInStateDir();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(std::string(kTestBundleID) + ".plist.corrupt-", 0), 0u) << names[0];
    EXPECT_EQ(contents(stateDir + "/" + names[0]), row.content);
    // The plug-in writes fresh settings, and they read back.
    ASSERT_EQ(write("Settings", Number(4).get()), 0);
    restartServer();
    EXPECT_EQ(read("Settings"), 4);
  }
}

TEST_F(StorageTest, BadStorageCallsAnswerAStatus) {
  auto host = control->host;
  EXPECT_NE(host->WriteToStorage(host, nullptr, Number(1).get()), 0);
  EXPECT_NE(host->WriteToStorage(host, CFSTR("Key"), nullptr), 0);
  cf::CFPtr<CFUUIDRef> notAPropertyList(CFUUIDCreate(nullptr));
  EXPECT_NE(host->WriteToStorage(host, CFSTR("Key"), notAPropertyList.get()), 0);
  EXPECT_NE(host->WriteToStorage(host, static_cast<CFStringRef>(static_cast<CFTypeRef>(Number(1).get())),
                                 Number(1).get()),
            0);
  EXPECT_NE(host->CopyFromStorage(host, CFSTR("Key"), nullptr), 0);
  CFPropertyListRef out = nullptr;
  EXPECT_NE(host->CopyFromStorage(host, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(host->DeleteFromStorage(host, nullptr), 0);
  EXPECT_EQ(read("Key"), -1);
}
