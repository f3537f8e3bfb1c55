// Plug-in storage through the host interface: round trips across server
// restarts, crashes around the atomic write, corrupt files, files that
// cannot be read or written for a while, links, bad input, and one rewrite
// of the file for the keys a plug-in writes in a row.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "../support/FileRewrites.h"
#include "TestSupport.h"
#include "cf/CoreFoundation.h"
#include "cf/RegularFile.h"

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
  // Moves the manual clock on, in 10 ms steps.
  static void run(std::uint64_t ms) { dispatch::AdvanceClock(ms * 1'000'000ull, 10'000'000ull); }
  // The number under key in the file as it is on disk, or -1.
  SInt32 onDisk(const char* key) {
    cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(file()));
    if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return -1;
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist.get()), k.get());
    SInt32 v = -1;
    if (value && CFGetTypeID(value) == CFNumberGetTypeID()) CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &v);
    return v;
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
// stored file still holds the old content, and the server reads that; the
// leftovers are removed at the start (another plug-in's are not).
TEST_F(StorageTest, AStaleTemporaryFileLeavesTheOldContentAndIsRemoved) {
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
  std::ofstream(stateDir + "/.other.plugin.plist.tmp.AbC123") << "another file's";
  startServer();
  EXPECT_EQ(read("Settings"), 1);
  EXPECT_FALSE(logContains("damaged"));
  EXPECT_EQ(filesInStateDir(), (std::vector<std::string>{".other.plugin.plist.tmp.AbC123", base}));
  ASSERT_EQ(write("Settings", Number(3).get()), 0);
  restartServer();
  EXPECT_EQ(read("Settings"), 3);
}

// The rename fails (the target is now a non-empty directory): the file
// keeps its old content and nothing half-written is left; the plug-in
// reads what it wrote, and the change reaches the file once it can be
// written (here: when the server ends).
TEST_F(StorageTest, AFailedRewriteKeepsTheOldContentAndTheChangeWaits) {
  ASSERT_EQ(write("Settings", Number(1).get()), 0);
  run(300);
  ASSERT_EQ(onDisk("Settings"), 1);
  std::string saved = stateDir + "/saved.plist";
  std::filesystem::rename(file(), saved);
  std::filesystem::create_directory(file());
  std::ofstream(file() + "/blocker") << "x";

  EXPECT_EQ(write("Settings", Number(2).get()), 0);
  run(300);
  EXPECT_TRUE(logContains("cannot write storage file"));
  EXPECT_EQ(read("Settings"), 2);
  EXPECT_EQ(contents(file() + "/blocker"), "x");
  for (auto& name : filesInStateDir()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  {
    // The old content stands on disk.
    cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(saved));
    ASSERT_NE(plist.get(), nullptr);
    SInt32 v = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist.get()), CFSTR("Settings"))),
                     kCFNumberSInt32Type, &v);
    EXPECT_EQ(v, 1);
  }

  std::filesystem::remove_all(file());
  std::filesystem::rename(saved, file());
  restartServer();
  EXPECT_EQ(read("Settings"), 2);
}

// A plug-in stores its settings as several keys in a row (and removes
// some): the file takes them in one rewrite, a moment after the first,
// and is not rewritten while nothing changes. A later store is one more
// rewrite.
TEST_F(StorageTest, TheKeysOfOneStoreReachTheFileInOneRewrite) {
  ASSERT_EQ(write("Old", Number(7).get()), 0);
  run(300);
  const std::string name = std::string(kTestBundleID) + ".plist";
  filerewrites::FileRewrites rewrites(stateDir);
  ASSERT_TRUE(rewrites.watching());

  for (int store = 1; store <= 2; ++store) {
    SCOPED_TRACE(store);
    ASSERT_EQ(write("Units", Number(10 * store).get()), 0);
    ASSERT_EQ(write("System", Number(20 * store).get()), 0);
    if (store == 1) {
      ASSERT_EQ(control->host->DeleteFromStorage(control->host, CFSTR("Old")), 0);
    }
    ASSERT_EQ(write("Time", Number(30 * store).get()), 0);
    EXPECT_EQ(read("Units"), 10 * store) << "the plug-in reads what it wrote at once";
    run(100);
    EXPECT_EQ(rewrites.of(name), store - 1) << "rewritten before the store was complete";
    run(200);
    EXPECT_EQ(rewrites.of(name), store);
    EXPECT_EQ(onDisk("Units"), 10 * store);
    EXPECT_EQ(onDisk("System"), 20 * store);
    EXPECT_EQ(onDisk("Time"), 30 * store);
    EXPECT_EQ(onDisk("Old"), -1);
    run(5000);
    EXPECT_EQ(rewrites.of(name), store) << "rewritten with nothing changed";
  }
  // Removing what is not there changes nothing.
  ASSERT_EQ(control->host->DeleteFromStorage(control->host, CFSTR("Old")), 0);
  run(1000);
  EXPECT_EQ(rewrites.of(name), 2);
}

// What a client's set makes the plug-in store is on disk by the time the
// set is answered, with no wait for the clock; a store the plug-in makes
// on its own follows a moment later.
TEST_F(StorageTest, WhatAClientsSetStoresIsOnDiskWhenTheSetIsAnswered) {
  ASSERT_EQ(write("Own", Number(1).get()), 0);
  ASSERT_EQ(SetU32(plugInID, kPlugInValue, 42), 0);
  EXPECT_EQ(onDisk("PlugInValue"), 42);
  EXPECT_EQ(onDisk("Own"), 1) << "a pending store goes with it";
  ASSERT_EQ(SetU32(plugInID, kPlugInValue, 43), 0);
  EXPECT_EQ(onDisk("PlugInValue"), 43);
}

// A client's set whose store cannot reach the file (a directory stands in
// its place) answers an error instead of a success that is not on disk;
// the plug-in keeps the value and what it stored, and the file takes them
// at the next rewrite it can make (here: when the server ends). A set that
// stores nothing still succeeds while the file cannot be written.
TEST_F(StorageTest, AClientsSetWhoseStoreCannotReachTheFileAnswersAnErrorAndKeepsTheStore) {
  ASSERT_EQ(write("Settings", Number(1).get()), 0);
  ASSERT_EQ(SetU32(plugInID, kPlugInValue, 41), 0);
  ASSERT_EQ(onDisk("PlugInValue"), 41);
  std::string saved = stateDir + "/saved.plist";
  std::filesystem::rename(file(), saved);
  std::filesystem::create_directory(file());
  std::ofstream(file() + "/blocker") << "x";

  EXPECT_NE(SetU32(plugInID, kPlugInValue, 42), 0);
  EXPECT_TRUE(logContains("cannot take now"));
  UInt32 value = 0;
  ASSERT_EQ(GetU32(plugInID, kPlugInValue, &value), 0);
  EXPECT_EQ(value, 42u) << "the plug-in took the value";
  EXPECT_EQ(read("PlugInValue"), 42) << "and keeps what it stored";
  EXPECT_EQ(SetU32(kDevice, kNotifyWithLockHeld, 5), 0) << "a set that stores nothing";
  run(1000);
  EXPECT_EQ(contents(file() + "/blocker"), "x");
  for (auto& name : filesInStateDir()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

  std::filesystem::remove_all(file());
  std::filesystem::rename(saved, file());
  EXPECT_EQ(onDisk("PlugInValue"), 41) << "the old content stands on disk";
  restartServer();
  EXPECT_EQ(read("PlugInValue"), 42);
  EXPECT_EQ(read("Settings"), 1);
}

// A server that ends right after a write leaves the write on disk.
TEST_F(StorageTest, AWriteJustBeforeTheEndIsOnDisk) {
  ASSERT_EQ(write("Settings", Number(5).get()), 0);
  hal::SetClientTransport(nullptr);
  transport.reset();
  server.reset();
  EXPECT_EQ(onDisk("Settings"), 5);
  startServer();
  control = LoadedControl();
  transport = hal::InstallInProcessTransport(server);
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
    EXPECT_TRUE(logContains("is damaged")) << row.what;
    EXPECT_TRUE(logContains("moved aside")) << row.what;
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

// The disk cannot take the file for a while (here a directory stands in
// its place, as a full disk would refuse the rewrite): the change is
// written again, at growing intervals, until it lands, with no further
// change and no stop; one line tells of the failure and one of the
// recovery.
TEST_F(StorageTest, AFailedRewriteIsWrittenAgainUntilItLands) {
  ASSERT_EQ(write("Settings", Number(1).get()), 0);
  run(300);
  ASSERT_EQ(onDisk("Settings"), 1);
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  std::ofstream(file() + "/blocker") << "x";

  ASSERT_EQ(write("Settings", Number(2).get()), 0);
  run(5000);
  auto count = [&](const std::string& text) {
    std::lock_guard lock(logMutex);
    return std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("cannot write storage file"), 1) << "one line for a run of failures";

  std::filesystem::remove_all(file());
  run(10000);
  EXPECT_EQ(onDisk("Settings"), 2) << "the change landed without a new change or a stop";
  EXPECT_EQ(count("written after"), 1);
  for (auto& name : filesInStateDir()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

  // Landed: nothing more is written while nothing changes.
  filerewrites::FileRewrites rewrites(stateDir);
  run(60000);
  EXPECT_EQ(rewrites.of(std::string(kTestBundleID) + ".plist"), 0);
}

// A file that cannot be read is not damaged: it is neither moved aside nor
// written over while it cannot be read, the log says why, and it is read
// again until it can be. Then what the plug-in wrote or removed meanwhile
// stands (a change made in this run is not undone by the older file), the
// file supplies every key the plug-in did not touch, and the merge is
// written.
TEST_F(StorageTest, AFileThatCannotBeReadIsKeptAndReadAgain) {
  struct Row {
    int error;
    const char* says;
  };
  const Row rows[] = {{EACCES, "permission denied"}, {EIO, "input/output error"}, {EMFILE, "too many open files"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.says);
    ASSERT_EQ(write("Settings", Number(7).get()), 0);
    ASSERT_EQ(write("Kept", Number(8).get()), 0);
    ASSERT_EQ(write("Removed", Number(9).get()), 0);
    hal::SetClientTransport(nullptr);
    transport.reset();
    server.reset();
    for (auto& name : filesInStateDir())
      if (name != std::string(kTestBundleID) + ".plist") std::filesystem::remove_all(stateDir + "/" + name);
    const std::string before = contents(file());
    ASSERT_NE(before.find("Settings"), std::string::npos);
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    cf::test::SetFileReadFault(file(), row.error);
    startServer();
    // The plug-in starts without its stored settings, and can tell that
    // they are not known yet from "nothing stored".
    CFPropertyListRef value = nullptr;
    EXPECT_EQ(control->host->CopyFromStorage(control->host, CFSTR("Settings"), &value), kAudioHardwareNotReadyError);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(logContains("cannot be read")) << row.says;
    EXPECT_TRUE(logContains(row.says));
    EXPECT_FALSE(logContains("damaged"));
    ASSERT_EQ(write("Settings", Number(1).get()), 0);
    ASSERT_EQ(write("New", Number(2).get()), 0);
    ASSERT_EQ(control->host->DeleteFromStorage(control->host, CFSTR("Removed")), 0);
    EXPECT_EQ(read("Settings"), 1) << "what the plug-in wrote itself reads back";
    EXPECT_EQ(control->host->CopyFromStorage(control->host, CFSTR("Removed"), &value),
              kAudioHardwareUnknownPropertyError)
        << "what the plug-in removed is known to be gone";
    run(5000);
    EXPECT_EQ(filesInStateDir(), std::vector<std::string>{std::string(kTestBundleID) + ".plist"}) << "nothing moved";
    EXPECT_EQ(contents(file()), before) << "nothing written over the file";

    cf::test::SetFileReadFault(file(), 0);
    run(10000);
    EXPECT_TRUE(logContains("can be read again"));
    EXPECT_EQ(onDisk("Settings"), 1) << "the plug-in's change was undone by the older file";
    EXPECT_EQ(onDisk("New"), 2);
    EXPECT_EQ(onDisk("Kept"), 8) << "the file's key the plug-in did not touch";
    EXPECT_EQ(onDisk("Removed"), -1) << "the plug-in's removal was undone by the older file";
    EXPECT_EQ(read("Settings"), 1);
    EXPECT_EQ(read("Kept"), 8);
    EXPECT_EQ(control->host->CopyFromStorage(control->host, CFSTR("Removed"), &value),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(control->host->CopyFromStorage(control->host, CFSTR("Missing"), &value),
              kAudioHardwareUnknownPropertyError);
    restartServer();
    EXPECT_EQ(read("Settings"), 1);
    EXPECT_EQ(read("New"), 2);
    EXPECT_EQ(read("Kept"), 8);
    EXPECT_EQ(read("Removed"), -1);
  }
}

// A file of mode 000, for a user the permissions hold for.
TEST_F(StorageTest, AFileOfModeZeroIsKeptWhereItIs) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  ASSERT_EQ(write("Settings", Number(7).get()), 0);
  hal::SetClientTransport(nullptr);
  transport.reset();
  server.reset();
  const std::string before = contents(file());
  ASSERT_EQ(::chmod(file().c_str(), 0), 0);
  startServer();
  EXPECT_TRUE(logContains("permission denied"));
  ASSERT_EQ(write("Settings", Number(1).get()), 0);
  run(5000);
  EXPECT_EQ(filesInStateDir(), std::vector<std::string>{std::string(kTestBundleID) + ".plist"});
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_EQ(contents(file()), before);
  run(10000);
  EXPECT_EQ(read("Settings"), 7);
}

// A storage file that is a symbolic link stays one: the rewrite goes to
// the file it leads to (through a relative link too).
TEST_F(StorageTest, AStorageFileThatIsALinkIsWrittenThrough) {
  ASSERT_EQ(write("Settings", Number(1).get()), 0);
  hal::SetClientTransport(nullptr);
  transport.reset();
  server.reset();
  std::filesystem::create_directory(stateDir + "/kept");
  std::filesystem::rename(file(), stateDir + "/kept/settings.plist");
  std::filesystem::create_symlink("kept/settings.plist", file());
  startServer();
  EXPECT_EQ(read("Settings"), 1);
  ASSERT_EQ(write("Settings", Number(2).get()), 0);
  run(300);
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(onDisk("Settings"), 2);
  EXPECT_NE(contents(stateDir + "/kept/settings.plist").find("<integer>2</integer>"), std::string::npos);
}
