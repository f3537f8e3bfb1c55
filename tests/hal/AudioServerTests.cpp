// The server core with the test plug-in: loading, object IDs, forwarding,
// change notices, device clients, input checks and configuration changes.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "cf/CoreFoundation.h"

using namespace haltest;

namespace {

// A bundle directory whose executable is the test plug-in's module and
// whose Info.plist is the given text.
void MakeBundle(const std::string& dir, const std::string& name, const std::string& infoPlist,
                bool withExecutable = true) {
  // Creates every missing parent as well. It has to come first, because neither the file stream
  // nor the symlink below would make the directories it is written into.
  std::filesystem::create_directories(dir + "/" + name + "/Contents/Linux");
  // An empty text means no Info.plist at all, which is a different case from a file with unusable
  // content. The stream is a temporary, so the file is flushed and closed by the end of this
  // statement, before a server can read it.
  if (!infoPlist.empty()) std::ofstream(dir + "/" + name + "/Contents/Info.plist") << infoPlist;
  // The link's name is fixed and doesn't follow the plist, so a bundle whose plist names another
  // executable points at nothing. Creating a link that already exists throws, so a bundle name can
  // be used once per directory.
  if (withExecutable)
    std::filesystem::create_symlink(HAL_TEST_EXECUTABLE, dir + "/" + name + "/Contents/Linux/HalTestPlugIn");
}

// Builds the smallest property list these tests load a plug-in from: an identifier, an executable,
// a table from factory UUID to exported function name, and a table from plug-in type to factory
// UUIDs. The arguments are pasted in without XML escaping, so they must not contain characters
// such as < or &.
std::string InfoPlist(const std::string& bundleID, const std::string& typeUUID, const std::string& factoryName,
                      const std::string& executable = "HalTestPlugIn") {
  // The value only has to be the same in both tables: the type table leads to this UUID, and the
  // factory table leads from it to the function name.
  const std::string factoryUUID = "6C1B2F3A-8D4E-4F50-9A61-7B8C9D0E1F20";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + bundleID + "</string>"
         "<key>CFBundleExecutable</key><string>" + executable + "</string>"
         "<key>CFPlugInFactories</key><dict><key>" + factoryUUID + "</key><string>" + factoryName + "</string></dict>"
         "<key>CFPlugInTypes</key><dict><key>" + typeUUID + "</key><array><string>" + factoryUUID +
         "</string></array></dict></dict></plist>\n";
}

// Written in upper case here; the good bundle in the loading test spells the same UUID in lower
// case to show that the two are matched.
const std::string kServerType = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

}  // namespace

namespace hal {
// Declared by hand, so the signature has to stay in step with the definition or the tests no
// longer link.
void Log(const std::string& line);  // the server core's log line
}

// A sink is called without the log's lock: one that waits holds up no other
// thread's line, and the sink is replaced only once its calls have ended
// (its owner may go once SetLogSink returns).
TEST(ServerLog, ASinkThatWaitsHoldsUpNoOtherLineAndIsLetGoOfAfterItsCall) {
  // These locals are captured by reference in the sink, so the sink must be let go of before the
  // test returns. Joining the replacing thread at the end guarantees that.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  std::vector<std::string> lines;
  hal::SetLogSink([&](const std::string& line) {
    // A unique_lock, because the wait below has to give the mutex up while it sleeps. Otherwise
    // the second line's sink call would block here and the test would hang.
    std::unique_lock lock(mutex);
    lines.push_back(line);
    // The text decides which call waits: "a line whose sink waits" goes on to the wait, "another
    // line" returns at once.
    if (line.find("waits") == std::string::npos) return;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  std::thread waiting([] { hal::Log("a line whose sink waits"); });
  {
    // Holds the test until the first call is inside the sink. Without this the second line, or the
    // replacement of the sink, could come first and nothing would be shown about a call in
    // progress.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  hal::Log("another line");  // returns while the first one's sink waits
  std::atomic<bool> replaced{false};
  std::thread replacing([&] {
    // Expected to block until the waiting call has returned, which is why it runs on a thread of
    // its own: the main thread still has to set the release flag.
    hal::SetLogSink(nullptr);
    replaced = true;
  });
  // The release flag is still false, so the first call cannot have ended. However the threads are
  // scheduled, a SetLogSink that keeps its promise has not returned yet.
  EXPECT_FALSE(replaced) << "the sink was let go of in the middle of a call";
  {
    std::lock_guard lock(mutex);
    // Both lines are in: the waiting call stored its line before it went to sleep, and the other
    // one passed through meanwhile.
    EXPECT_EQ(lines.size(), 2u);
    // Set under the mutex, so the change cannot fall between the waiter's check of the flag and
    // its going to sleep, where the wake-up would be lost.
    release = true;
  }
  changed.notify_all();
  waiting.join();
  replacing.join();
  EXPECT_TRUE(replaced);
}

// Each bundle is broken in its own way and must leave a log line that names both the bundle and
// the reason. The lines are collected while the server lives and searched after it has gone.
TEST(PlugInLoading, BadBundlesAreLoggedAndSkipped) {
  dispatch::UseManualClock();
  std::string dir = MakeTempDir();
  std::vector<std::string> log;
  std::mutex logMutex;
  hal::SetLogSink([&](const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
  });
  // One bad bundle: its directory name, the plist text, whether the executable link is made, and a
  // piece of the reason the log must give.
  struct Case {
    std::string name, info;
    bool executable;
    std::string expectedReason;
  };
  const std::vector<Case> cases = {
      {"NoInfo.driver", "", true, "no readable Info.plist"},
      {"Garbage.driver", "this is not a property list", true, "no readable Info.plist"},
      {"WrongFactory.driver", InfoPlist("test.wrong", kServerType, "HalTestPlugIn_Missing"), true,
       "does not export the factory HalTestPlugIn_Missing"},
      {"NullFactory.driver", InfoPlist("test.null", kServerType, "HalTestPlugIn_CreateNull"), true,
       "returned no driver"},
      {"OtherType.driver", InfoPlist("test.other", "11111111-2222-3333-4444-555555555555", "HalTestPlugIn_Create"),
       true, "names no factory for the audio-server plug-in type"},
      {"NoExecutable.driver", InfoPlist("test.noexe", kServerType, "HalTestPlugIn_Create", "Missing"), false,
       "executable is missing"},
  };
  for (auto& c : cases) MakeBundle(dir, c.name, c.info, c.executable);
  {
    // The inner scope ends the server before the sink is removed, so lines logged during its
    // shutdown are still collected.
    hal::AudioServer server(hal::AudioServer::Options{dir + "/state"});
    // The result counts the bundles that loaded. The good bundle is made only after this call, so
    // zero is the right answer here.
    EXPECT_EQ(server.loadPlugInsFromDirectory(dir), 0u);
    EXPECT_TRUE(server.plugInObjectIDs().empty());
    // The good bundle beside them still loads (the UUID keys are compared as UUIDs, not as text).
    MakeBundle(dir, "Good.driver",
               InfoPlist("test.good", "443abab8-e7b3-491a-b985-beb9187030db", "HalTestPlugIn_Create"));
    EXPECT_TRUE(server.loadPlugIn(dir + "/Good.driver"));
    // The good bundle gets the very first plug-in ID, so the six failed loads before it used none
    // up.
    EXPECT_EQ(server.plugInObjectIDs(), std::vector<AudioObjectID>{hal::kFirstPlugInObjectID});
    // One bundle identifier loads once.
    EXPECT_FALSE(server.loadPlugIn(dir + "/Good.driver"));
  }
  // Returns only once running sink calls have ended, so the log can be read below without its
  // mutex.
  hal::SetLogSink(nullptr);
  // Name and reason must stand in the same line. A reason logged for a different bundle doesn't
  // count.
  for (auto& c : cases) {
    bool found = false;
    for (auto& line : log)
      found |= line.find(c.name) != std::string::npos && line.find(c.expectedReason) != std::string::npos;
    EXPECT_TRUE(found) << c.name << " should be skipped with: " << c.expectedReason;
  }
  std::filesystem::remove_all(dir);
}

// The bundle identifier names the storage file; one that looks like a
// path stays a plain file name inside the state directory.
TEST(PlugInLoading, ABundleIdentifierCannotLeadOutOfTheStateDirectory) {
  dispatch::UseManualClock();
  std::string dir = MakeTempDir();
  // The depth matters: going up two levels from here gives dir/a, so an identifier of
  // "../../escape" used as a path would create dir/a/escape.plist, the file looked for below.
  std::string state = dir + "/a/b/state";
  MakeBundle(dir, "Sly.driver", InfoPlist("../../escape", kServerType, "HalTestPlugIn_Create"));
  {
    hal::AudioServer server(hal::AudioServer::Options{state});
    ASSERT_TRUE(server.loadPlugIn(dir + "/Sly.driver"));
    Control* control = LoadedControl();
    ASSERT_NE(control, nullptr);
    cf::CFPtr<CFStringRef> value(cf::CreateString("v"));
    // The storage file comes into being through a write, so the plug-in's own host interface is
    // used to store one value.
    ASSERT_EQ(control->host->WriteToStorage(control->host, CFSTR("Key"), value.get()), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/a/escape.plist"));
  std::vector<std::string> names;
  // Lists the whole directory instead of testing for one name, so a stray second file would fail
  // the comparison too.
  for (auto& e : std::filesystem::directory_iterator(state)) names.push_back(e.path().filename().string());
  // In the expected name both slashes of "../../escape" have become underscores and one more
  // stands in front, so the name neither has a directory part nor starts with a dot.
  EXPECT_EQ(names, std::vector<std::string>{"_.._.._escape.plist"});
  std::filesystem::remove_all(dir);
}

// The fixture has already loaded the plug-in by the time the body runs; this checks what loading
// left behind on both sides, in the server's lists and in the plug-in's control block.
TEST_F(ServerTest, LoadsThroughTheFactoryAndInitializesWithTheHost) {
  EXPECT_EQ(server->plugInObjectIDs(), std::vector<AudioObjectID>{hal::kFirstPlugInObjectID});
  EXPECT_NE(control->host, nullptr);
  EXPECT_GE(control->initializeCount.load(), 1);
  EXPECT_TRUE(logContains("loaded plug-in com.marivane.test.HalTestPlugIn"));
  EXPECT_EQ(server->deviceIDs(), std::vector<AudioObjectID>{kDevice});
}

TEST_F(ServerTest, ClientSeesTheSystemObjectAndTheTranslatedPlugIn) {
  UInt32 value = 0;
  ASSERT_EQ(GetU32(kAudioObjectSystemObject, kAudioObjectPropertyClass, &value), 0);
  EXPECT_EQ(value, kAudioSystemObjectClassID);
  ASSERT_EQ(GetU32(kAudioObjectSystemObject, kAudioObjectPropertyBaseClass, &value), 0);
  EXPECT_EQ(value, kAudioObjectClassID);
  // The order is part of the check: the plug-in comes first, then its device.
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioObjectPropertyOwnedObjects),
            (std::vector<AudioObjectID>{plugInID, kDevice}));
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), std::vector<AudioObjectID>{kDevice});
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyPlugInList), std::vector<AudioObjectID>{plugInID});
  // A default device is one with streams in its direction: the test
  // plug-in's device lists none, so there is no default.
  for (auto selector : {kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyDefaultOutputDevice}) {
    // Having no default device is a successful answer with the unknown ID as its value, not an
    // error status.
    ASSERT_EQ(GetU32(kAudioObjectSystemObject, selector, &value), 0);
    EXPECT_EQ(value, kAudioObjectUnknown);
  }

  // The plug-in object: the plug-in is asked about its own object 1.
  ASSERT_EQ(GetU32(plugInID, kAudioObjectPropertyClass, &value), 0);
  EXPECT_EQ(value, kAudioPlugInClassID);
  // The client asked about the plug-in's ID in the server, yet the plug-in saw its own fixed
  // object ID. The translation took place on the way in.
  EXPECT_EQ(control->lastObject.load(), kAudioObjectPlugInObject);
  EXPECT_EQ(GetIDs(plugInID, kAudioPlugInPropertyDeviceList), std::vector<AudioObjectID>{kDevice});
  auto cust = Global(kAudioObjectPropertyCustomPropertyInfoList);
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(plugInID, &cust, 0, nullptr, &size), 0);
  // Two records of three 32-bit fields each: 2 x 12 = 24 bytes. The same variable then tells the
  // next call how much room the array has.
  EXPECT_EQ(size, 24u);
  AudioServerPlugInCustomPropertyInfo info[2]{};
  ASSERT_EQ(AudioObjectGetPropertyData(plugInID, &cust, 0, nullptr, &size, info), 0);
  EXPECT_EQ(info[0].mSelector, kNotifyInsideSet);
  EXPECT_EQ(info[1].mSelector, kPlugInValue);

  // Other IDs pass unchanged; the owner 1 a plug-in names is its translated ID.
  ASSERT_EQ(GetU32(kDevice, kAudioObjectPropertyClass, &value), 0);
  EXPECT_EQ(value, kAudioDeviceClassID);
  ASSERT_EQ(GetU32(kDevice, kAudioObjectPropertyOwner, &value), 0);
  // The way back: the plug-in names object 1 as the owner, and the client must see the ID the
  // server gave to that plug-in.
  EXPECT_EQ(value, plugInID);
  ASSERT_EQ(GetU32(kStream, kAudioObjectPropertyOwner, &value), 0);
  EXPECT_EQ(value, kDevice);
  // An object no list names is still found when its plug-in knows its class.
  ASSERT_EQ(GetU32(kUnlistedUnit, kAudioObjectPropertyClass, &value), 0);
  EXPECT_EQ(value, kUnitClass);
}

TEST_F(ServerTest, TranslatesADeviceUIDOnTheSystemObject) {
  auto a = Global(kAudioHardwarePropertyTranslateUIDToDevice);
  struct Row {
    const char* uid;
    AudioObjectID expected;
  };
  for (Row row : {Row{"HalTestDevice-2", kDevice}, Row{"NoSuchDevice", kAudioObjectUnknown}}) {
    cf::CFPtr<CFStringRef> uid(cf::CreateString(row.uid));
    // The translation takes the address of the string reference, not the reference itself, so it
    // needs a variable to point at.
    CFStringRef in = uid.get();
    // Starts with a value neither row expects, so the row with the unknown device shows that the
    // answer was really written and not just left alone.
    AudioObjectID out = 0xFFFF;
    AudioValueTranslation t{&in, sizeof in, &out, sizeof out};
    // The size passed is that of the translation record. The sizes of the UID and of the resulting
    // ID travel inside the record.
    UInt32 size = sizeof t;
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &t), 0) << row.uid;
    EXPECT_EQ(out, row.expected) << row.uid;
  }
  // A record of the right size whose pointers are null has to be refused by its content, since the
  // size check alone would let it through.
  AudioValueTranslation bad{nullptr, 0, nullptr, 0};
  UInt32 size = sizeof bad;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &bad),
            kAudioHardwareIllegalOperationError);
}

// A client sets a property; the plug-in reports the change from awkward
// places; the client's listener block runs later on the client's queue,
// and the plug-in is never re-entered from inside its own call.
TEST_F(ServerTest, ListenerRunsOnTheClientsQueueAfterThePlugInReportsTheChange) {
  struct Row {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
  };
  dispatch_queue_t queue = dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL);
  // Three places to report from: inside the set call, with the plug-in's lock held, and on the
  // plug-in object itself, whose ID is translated in both directions.
  for (Row row : {Row{kDevice, kNotifyInsideSet}, Row{kDevice, kNotifyWithLockHeld}, Row{plugInID, kPlugInValue}}) {
    SCOPED_TRACE(FourCCString(row.selector));
    // The control block is shared by all three rows, so a flag left over from the row before would
    // make the order check below pass by itself.
    control->notified = false;
    std::atomic<int> runs{0};
    std::atomic<bool> onQueue{false}, afterNotice{false};
    std::vector<AudioObjectPropertyAddress> seen;
    AudioObjectPropertyListenerBlock block = [&](UInt32 n, const AudioObjectPropertyAddress* a) {
      onQueue = dispatch_queue_is_current(queue);
      // True only if the plug-in had already marked its report as made when the block ran.
      afterNotice = control->notified.load();
      // Copies the addresses, because the array belongs to the caller and is only good during the
      // call.
      seen.assign(a, a + n);
      ++runs;
    };
    // Declared after the locals its block refers to, so it is destroyed, and the listener removed,
    // before they are.
    ScopedListener listener(row.object, Global(row.selector), queue, block);
    ASSERT_EQ(listener.status, 0);
    ASSERT_EQ(SetU32(row.object, row.selector, 7), 0);
    // Delivery is asynchronous. Only after everything queued has run can the count be read, and
    // only then can the plain vector be touched from this thread.
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(onQueue);
    EXPECT_TRUE(afterNotice);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].mSelector, row.selector);
    EXPECT_EQ(control->lastNotifyStatus.load(), 0);
    UInt32 value = 0;
    ASSERT_EQ(GetU32(row.object, row.selector, &value), 0);
    EXPECT_EQ(value, 7u);
  }
  // Checked once after all rows: the count must still be zero, whichever place the report came
  // from.
  EXPECT_EQ(control->reentered.load(), 0);
  dispatch_release(queue);
}

TEST_F(ServerTest, ListenerWithoutAQueueRunsOnTheMainQueue) {
  std::atomic<bool> ran{false};
  ScopedListener listener(kDevice, Global(kNotifyInsideSet), nullptr,
                          [&](UInt32, const AudioObjectPropertyAddress*) { ran = true; });
  ASSERT_EQ(listener.status, 0);
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 3), 0);
  // The main queue is served only while its loop runs, so the test's thread has to run the loop
  // itself instead of just waiting for the block.
  EXPECT_TRUE(dispatch::RunMainLoopUntil([&] { return ran.load(); }));
}

// Two changes on the device are counted by three listeners. The one for any selector hears both
// (1, then 2), the one bound to a selector hears only the second (0, then 1), and the one on the
// stream hears neither, since wildcards cover the address and not the object.
TEST_F(ServerTest, WildcardListenersMatchAcrossTheServer) {
  dispatch_queue_t queue = dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL);
  std::atomic<int> anySelector{0}, otherSelector{0}, otherObject{0};
  AudioObjectPropertyAddress wildSelector{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
  AudioObjectPropertyAddress wildScope{kNotifyWithLockHeld, kAudioObjectPropertyScopeWildcard,
                                       kAudioObjectPropertyElementWildcard};
  AudioObjectPropertyAddress wildAll{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                     kAudioObjectPropertyElementWildcard};
  ScopedListener l1(kDevice, wildSelector, queue, [&](UInt32, const AudioObjectPropertyAddress*) { ++anySelector; });
  ScopedListener l2(kDevice, wildScope, queue, [&](UInt32, const AudioObjectPropertyAddress*) { ++otherSelector; });
  ScopedListener l3(kStream, wildAll, queue, [&](UInt32, const AudioObjectPropertyAddress*) { ++otherObject; });
  ASSERT_EQ(l1.status, 0);
  ASSERT_EQ(l2.status, 0);
  ASSERT_EQ(l3.status, 0);
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 1), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(anySelector.load(), 1);
  // A zero means something only because the server has gone quiet; a notice still on its way would
  // not have been counted yet.
  EXPECT_EQ(otherSelector.load(), 0);
  ASSERT_EQ(SetU32(kDevice, kNotifyWithLockHeld, 1), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(anySelector.load(), 2);
  EXPECT_EQ(otherSelector.load(), 1);
  EXPECT_EQ(otherObject.load(), 0);
  dispatch_release(queue);
}

// The server sends a change to a client that listens through one
// wildcard field alone, and not through a wildcard of another scope or
// element (each listener on its own: the client hears nothing else).
TEST_F(ServerTest, AListenerWithOneWildcardFieldHearsExactlyItsChanges) {
  dispatch_queue_t queue = dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL);
  const AudioObjectPropertySelector anySelector = kAudioObjectPropertySelectorWildcard;
  const AudioObjectPropertyScope global = kAudioObjectPropertyScopeGlobal, anyScope = kAudioObjectPropertyScopeWildcard;
  const AudioObjectPropertyElement mainElement = kAudioObjectPropertyElementMain, anyElement = kAudioObjectPropertyElementWildcard;
  struct Row {
    const char* what;
    AudioObjectPropertyAddress listened;
    bool hears;
  };
  // The change sent in each row has the global scope and the main element. The first three rows
  // leave one field open and match in the others; the last three leave a field open but ask for a
  // different scope or element.
  const Row rows[] = {
      {"every element", {kNotifyInsideSet, global, anyElement}, true},
      {"every scope", {kNotifyInsideSet, anyScope, mainElement}, true},
      {"every selector", {anySelector, global, mainElement}, true},
      {"every element of another scope", {kNotifyInsideSet, kAudioObjectPropertyScopeOutput, anyElement}, false},
      {"every scope of another element", {kNotifyInsideSet, anyScope, 7}, false},
      {"every selector of another element", {anySelector, global, 7}, false},
  };
  // Raised before each write, so the rows send 1 to 6 and none of them depends on what happens
  // when a value is set to what it already was.
  UInt32 value = 0;
  for (const Row& row : rows) {
    std::atomic<int> runs{0};
    // Lives for one pass of the loop, so the listener of one row is gone before the next row
    // writes.
    ScopedListener listener(kDevice, row.listened, queue, [&](UInt32, const AudioObjectPropertyAddress*) { ++runs; });
    ASSERT_EQ(listener.status, 0) << row.what;
    ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, ++value), 0) << row.what;
    ASSERT_TRUE(dispatch::WaitUntilQuiet()) << row.what;
    EXPECT_EQ(runs.load(), row.hears ? 1 : 0) << row.what;
  }
  dispatch_release(queue);
}

TEST_F(ServerTest, RemovingAListenerStopsDelivery) {
  dispatch_queue_t queue = dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL);
  std::atomic<int> runs{0};
  // Kept in a variable because removal finds a listener by its block; a second lambda with the
  // same text would be a different block.
  AudioObjectPropertyListenerBlock block = [&](UInt32, const AudioObjectPropertyAddress*) { ++runs; };
  auto address = Global(kNotifyInsideSet);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kDevice, &address, queue, block), 0);
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 1), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(runs.load(), 1);
  // A copy of the block has the same identity.
  AudioObjectPropertyListenerBlock copy = block;
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(kDevice, &address, queue, copy), 0);
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 2), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  // The count stays at 1 although the second write was a real change, and the quiet wait has given
  // a late delivery its chance.
  EXPECT_EQ(runs.load(), 1);
  // The removal through the copy took the one registration away, so removing it again must report
  // an error instead of quietly succeeding.
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(kDevice, &address, queue, block), 0);
  dispatch_release(queue);
}

// One notice about the plug-in's device list must do two things: reach the plug-in's listeners and
// make the server read the list again, which in turn reaches the listeners for the system's
// devices.
TEST_F(ServerTest, HierarchyChangesRefreshTheObjectTable) {
  dispatch_queue_t queue = dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL);
  std::atomic<int> systemRuns{0}, plugInRuns{0};
  ScopedListener systemListener(kAudioObjectSystemObject, Global(kAudioHardwarePropertyDevices), queue,
                                [&](UInt32, const AudioObjectPropertyAddress*) { ++systemRuns; });
  ScopedListener plugInListener(plugInID, Global(kAudioPlugInPropertyDeviceList), queue,
                                [&](UInt32, const AudioObjectPropertyAddress*) { ++plugInRuns; });
  ASSERT_EQ(systemListener.status, 0);
  ASSERT_EQ(plugInListener.status, 0);
  UInt32 value = 0;
  // The lookup must fail first; otherwise the successful one after the change would prove nothing.
  EXPECT_EQ(GetU32(kSecondDevice, kAudioObjectPropertyClass, &value), kAudioHardwareBadObjectError);

  // The plug-in grows a device and says so about its own object 1.
  control->secondDevice = true;
  auto address = Global(kAudioPlugInPropertyDeviceList);
  // Reported straight through the host interface, not from inside a property call, and with the
  // plug-in's own object number; the listener registered under the server's ID must still hear it.
  ASSERT_EQ(control->host->PropertiesChanged(control->host, kAudioObjectPlugInObject, 1, &address), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(plugInRuns.load(), 1);
  EXPECT_EQ(systemRuns.load(), 1);
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
            (std::vector<AudioObjectID>{kDevice, kSecondDevice}));
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioObjectPropertyOwnedObjects),
            (std::vector<AudioObjectID>{plugInID, kDevice, kSecondDevice}));
  ASSERT_EQ(GetU32(kSecondDevice, kAudioObjectPropertyClass, &value), 0);
  EXPECT_EQ(value, kAudioDeviceClassID);

  // A device that went and came back before the server read the list (the
  // two notices are handled after both changes): the list reads as before,
  // yet the system's listeners hear of it, for they must read the devices
  // again; nothing else changes.
  systemRuns = 0;
  plugInRuns = 0;
  ASSERT_EQ(control->host->PropertiesChanged(control->host, kAudioObjectPlugInObject, 1, &address), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(plugInRuns.load(), 1);
  EXPECT_EQ(systemRuns.load(), 1);
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices),
            (std::vector<AudioObjectID>{kDevice, kSecondDevice}));
  dispatch_release(queue);
}

// Each row makes one bad call through the client functions and expects an exact status. The
// plug-in's own call counter shows whether the call was stopped on the way.
TEST_F(ServerTest, BadClientInputNeverReachesThePlugIn) {
  UInt32 value = 0, size = 4;
  Boolean settable = 0;
  auto good = Global(kNotifyInsideSet);
  AudioObjectPropertyAddress wild{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeGlobal, 0};
  struct Row {
    const char* what;
    std::function<OSStatus()> call;
    OSStatus expected;
  };
  const std::vector<Row> rows = {
      {"get, null address", [&] { return AudioObjectGetPropertyData(kDevice, nullptr, 0, nullptr, &size, &value); },
       kAudioHardwareIllegalOperationError},
      {"get, null size", [&] { return AudioObjectGetPropertyData(kDevice, &good, 0, nullptr, nullptr, &value); },
       kAudioHardwareIllegalOperationError},
      {"get, null data", [&] { return AudioObjectGetPropertyData(kDevice, &good, 0, nullptr, &size, nullptr); },
       kAudioHardwareIllegalOperationError},
      {"get, null qualifier with a size",
       [&] { return AudioObjectGetPropertyData(kDevice, &good, 8, nullptr, &size, &value); },
       kAudioHardwareIllegalOperationError},
      {"get, wildcard selector", [&] { return AudioObjectGetPropertyData(kDevice, &wild, 0, nullptr, &size, &value); },
       kAudioHardwareIllegalOperationError},
      {"get, absurd size",
       [&] {
         // A local size, so the absurd value doesn't end up in the variable that the other rows
         // share.
         UInt32 huge = 0x7FFFFFFF;
         return AudioObjectGetPropertyData(kDevice, &good, 0, nullptr, &huge, &value);
       },
       kAudioHardwareBadPropertySizeError},
      {"get, absurd qualifier size",
       [&] { return AudioObjectGetPropertyData(kDevice, &good, 0x7FFFFFFF, &value, &size, &value); },
       kAudioHardwareBadPropertySizeError},
      {"size, null out", [&] { return AudioObjectGetPropertyDataSize(kDevice, &good, 0, nullptr, nullptr); },
       kAudioHardwareIllegalOperationError},
      {"settable, null out", [&] { return AudioObjectIsPropertySettable(kDevice, &good, nullptr); },
       kAudioHardwareIllegalOperationError},
      {"settable, null address", [&] { return AudioObjectIsPropertySettable(kDevice, nullptr, &settable); },
       kAudioHardwareIllegalOperationError},
      {"set, null data with a size", [&] { return AudioObjectSetPropertyData(kDevice, &good, 0, nullptr, 4, nullptr); },
       kAudioHardwareIllegalOperationError},
      {"set, null qualifier with a size",
       [&] { return AudioObjectSetPropertyData(kDevice, &good, 4, nullptr, 4, &value); },
       kAudioHardwareIllegalOperationError},
      {"set on the system object", [&] { return SetU32(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, 1); },
       kAudioHardwareIllegalOperationError},
      {"get of an unknown system property",
       [&] { return GetU32(kAudioObjectSystemObject, FourCC("zzzz"), &value); }, kAudioHardwareUnknownPropertyError},
      {"get on an unknown object", [&] { return GetU32(0x00ABCDEF, kAudioObjectPropertyClass, &value); },
       kAudioHardwareBadObjectError},
      {"set on an unknown object", [&] { return SetU32(0x00ABCDEF, kNotifyInsideSet, 1); },
       kAudioHardwareBadObjectError},
      {"get on object 0", [&] { return GetU32(kAudioObjectUnknown, kAudioObjectPropertyClass, &value); },
       kAudioHardwareBadObjectError},
  };
  for (auto& row : rows) {
    // Taken anew for each row, so a call that gets through is reported against the row that made
    // it.
    int before = control->propertyCalls.load();
    EXPECT_EQ(row.call(), row.expected) << row.what;
    // (An unknown object may be looked up by its class, but no property
    // call reaches the plug-in.)
    EXPECT_EQ(control->propertyCalls.load(), before) << row.what;
  }
  // This function answers yes or no and has no status to compare, so it is checked apart from the
  // table and with its own counter.
  int hasBefore = control->hasCalls.load();
  EXPECT_FALSE(AudioObjectHasProperty(kDevice, nullptr));
  EXPECT_FALSE(AudioObjectHasProperty(kDevice, &wild));
  EXPECT_EQ(control->hasCalls.load(), hasBefore);
}

TEST_F(ServerTest, AnOversizedAnswerIsCutToTheCallersBuffer) {
  unsigned char buffer[32];
  // The caller will claim 16 of these 32 bytes. The upper half keeps this fill pattern unless
  // something writes past the claimed size.
  std::memset(buffer, 0x11, sizeof buffer);
  auto address = Global(kOversizedAnswer);
  UInt32 size = 16;
  // Cutting the answer is not an error for the caller: the status is zero, the size comes back as
  // 16, and only the log tells of the cut.
  ASSERT_EQ(AudioObjectGetPropertyData(kDevice, &address, 0, nullptr, &size, buffer), 0);
  EXPECT_EQ(size, 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], 0xAB);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(buffer[i], 0x11) << "written past the buffer at " << i;
  EXPECT_TRUE(logContains("cut to the buffer"));
}

TEST_F(ServerTest, DeviceClientsAreAddedOnFirstUseAndRemovedWhenTheyGo) {
  // Returns a copy made under the plug-in's lock, so the checks can look through it without
  // holding the lock while further calls are made.
  auto events = [&] {
    std::lock_guard lock(control->mutex);
    return control->clientEvents;
  };
  UInt32 value = 0;
  ASSERT_EQ(GetU32(plugInID, kAudioObjectPropertyClass, &value), 0);  // not a device
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(GetU32(kDevice, kAudioObjectPropertyClass, &value), 0);
  ASSERT_EQ(GetU32(kStream, kAudioObjectPropertyClass, &value), 0);  // the device's stream: same device
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 5), 0);
  auto first = events();
  // Three calls on the device and its stream give a single event: the client is added once for the
  // device, not once for each call or object.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].added);
  EXPECT_EQ(first[0].device, kDevice);
  EXPECT_EQ(first[0].clientID, transport->connection()->clientID());
  EXPECT_EQ(first[0].processID, transport->connection()->processID());
  EXPECT_EQ(first[0].bundleID, "com.marivane.test.Client");

  // A second client (another process, as the server sees it).
  auto other = server->connect(0, "com.marivane.test.Other");
  EXPECT_NE(other->processID(), transport->connection()->processID());
  auto a = Global(kAudioObjectPropertyClass);
  UInt32 size = sizeof value;
  // This client only ever touches the stream, and that alone must be enough to have it added.
  ASSERT_EQ(other->getPropertyData(kStream, &a, 0, nullptr, &size, &value), 0);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].bundleID, "com.marivane.test.Other");
  // Dropping the connection removes the client before reset returns, so the event can be checked
  // at once without waiting.
  other.reset();
  ASSERT_EQ(events().size(), 3u);
  EXPECT_FALSE(events()[2].added);
  EXPECT_EQ(events()[2].bundleID, "com.marivane.test.Other");

  // Read now, because the connection it comes from is gone once the transport is reset.
  pid_t pid = transport->connection()->processID();
  // The client functions are detached from the transport before it is destroyed, so they are not
  // left pointing at a dead object.
  hal::SetClientTransport(nullptr);
  transport.reset();
  auto all = events();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_FALSE(all[3].added);
  EXPECT_EQ(all[3].processID, pid);
  EXPECT_EQ(control->reentered.load(), 0);
}

TEST_F(ServerTest, AConfigurationChangeIsPerformedLaterOnTheConfigurationQueue) {
  std::vector<std::pair<AudioObjectID, bool>> hookCalls;
  std::atomic<bool> hookOnQueue{true};
  dispatch_queue_t configurationQueue = server->configurationQueue();
  server->setConfigurationChangeHook([&](AudioObjectID device, bool starting) {
    // Starts out true and can only turn false, so one call on the wrong queue is remembered. The
    // comparison of the recorded calls makes sure the hook ran at all.
    hookOnQueue = hookOnQueue && dispatch_queue_is_current(configurationQueue);
    hookCalls.emplace_back(device, starting);
  });
  // The value written comes back as the action of the performed change, which ties that change to
  // this request.
  ASSERT_EQ(SetU32(kDevice, kRequestConfiguration, 0x1234), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  // Held to the end of the test, because the record below is a reference into the list this mutex
  // guards.
  std::lock_guard lock(control->mutex);
  ASSERT_EQ(control->performed.size(), 1u);
  const Performed& p = control->performed[0];
  EXPECT_EQ(p.device, kDevice);
  EXPECT_EQ(p.action, 0x1234u);
  // Compares addresses: the pointer given with the request must come back unchanged.
  EXPECT_EQ(p.info, &control->configurationInfo);
  // The change must not be performed on the thread that made the set call, since the plug-in would
  // then be entered again while still inside it.
  EXPECT_NE(p.thread, control->setThread);
  EXPECT_EQ(control->reentered.load(), 0);
  // Exactly two calls in this order: one before the change and one after it.
  EXPECT_EQ(hookCalls, (std::vector<std::pair<AudioObjectID, bool>>{{kDevice, true}, {kDevice, false}}));
  EXPECT_TRUE(hookOnQueue);
}

TEST_F(ServerTest, CurrentTimeIsHostTimeOnTheProcessClock) {
  AudioTimeStamp t{};
  ASSERT_EQ(AudioDeviceGetCurrentTime(kDevice, &t), 0);
  // An exact comparison works because the clock stands still between the two readings and moves
  // only when the test advances it.
  EXPECT_EQ(t.mHostTime, dispatch::HostTimeNanos());
  EXPECT_EQ(t.mSampleTime, 0.0);
  EXPECT_TRUE(t.mFlags & kAudioTimeStampHostTimeValid);
  dispatch::AdvanceClock(std::chrono::milliseconds(5));
  AudioTimeStamp later{};
  ASSERT_EQ(AudioDeviceGetCurrentTime(kDevice, &later), 0);
  // Host time counts nanoseconds here, so 5 ms on the clock is 5 x 1,000,000 = 5,000,000.
  EXPECT_EQ(later.mHostTime - t.mHostTime, 5'000'000u);
  // The plug-in object exists but is no device, and it gets the same status as an ID that nobody
  // knows.
  EXPECT_EQ(AudioDeviceGetCurrentTime(plugInID, &t), kAudioHardwareBadDeviceError);
  EXPECT_EQ(AudioDeviceGetCurrentTime(0x00ABCDEF, &t), kAudioHardwareBadDeviceError);
  EXPECT_EQ(AudioDeviceGetCurrentTime(kDevice, nullptr), kAudioHardwareIllegalOperationError);
  AudioDeviceIOProcID proc = nullptr;
  EXPECT_EQ(AudioDeviceCreateIOProcID(kDevice, nullptr, nullptr, &proc), kAudioHardwareIllegalOperationError);
}

TEST_F(ServerTest, APlugInThatOutlivesTheServerIsAnsweredNotRunning) {
  // Kept from before the shutdown, the way a plug-in holds on to the host it was given at
  // initialization.
  AudioServerPlugInHostRef host = control->host;
  // The order is the reverse of the setup: first the client functions let go of the transport,
  // then the transport and its connection go, and the server goes last.
  hal::SetClientTransport(nullptr);
  transport.reset();
  server.reset();
  auto address = Global(kNotifyInsideSet);
  EXPECT_EQ(host->PropertiesChanged(host, kDevice, 1, &address), kAudioHardwareNotRunningError);
  // Starts as a non-null value that must never be followed, so the check for null shows that the
  // failed call cleared it.
  CFPropertyListRef out = reinterpret_cast<CFPropertyListRef>(0x1);
  EXPECT_EQ(host->CopyFromStorage(host, CFSTR("Key"), &out), kAudioHardwareNotRunningError);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(host->RequestDeviceConfigurationChange(host, kDevice, 1, nullptr), kAudioHardwareNotRunningError);
}
