// The audio server as a child process: the test process is its client
// through the socket transport (and, for the abuse cases, through raw
// sockets).

#include <gtest/gtest.h>
#include <grp.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "../support/BoundedWaits.h"
#include "../support/Envelopes.h"
#include "../support/TestClockServer.h"
#include "ServerProcess.h"
#include "SocketServer.h"
#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "hal/WireProtocol.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's count of the bytes its allocator handed out and did not
// have back.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using servertest::ServerProcess;

constexpr AudioObjectID kPlugIn = 0x7F000001;
constexpr AudioObjectID kDevice = 2;       // of the test plug-in
constexpr AudioObjectID kStream = 3;
constexpr AudioObjectPropertySelector kNotifyInsideSet = FourCC("tst1");
constexpr AudioObjectPropertySelector kPlugInValue = FourCC("tst3");

AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector,
                                  AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
  return {selector, kAudioObjectPropertyScopeGlobal, element};
}

// The bytes of a custom property of the real plug-in, which come in an
// envelope.
OSStatus GetEnvelope(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyElement element,
                     void* buffer, UInt32 capacity, UInt32* length) {
  const auto address = Global(selector, element);
  CFPropertyListRef envelope = nullptr;
  UInt32 size = sizeof envelope;
  OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &envelope);
  if (status != 0) return status;
  const bool read = readDataFromCFPropertyList(&envelope, buffer, capacity, length);
  if (envelope) CFRelease(envelope);
  return read ? 0 : kAudioHardwareUnspecifiedError;
}

std::vector<AudioObjectID> GetIDs(AudioObjectID object, AudioObjectPropertySelector selector) {
  auto a = Global(selector);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != 0) return {99};
  std::vector<AudioObjectID> ids(size / 4);
  if (ids.empty()) return ids;
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, ids.data()) != 0) return {99};
  ids.resize(size / 4);
  return ids;
}

OSStatus GetU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32* value) {
  auto a = Global(selector);
  UInt32 size = sizeof *value;
  return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, value);
}

OSStatus SetU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 value) {
  auto a = Global(selector);
  return AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value);
}

// Waits for what crosses from the server on its own (a connection, a
// notice), none of it on the server's clock: real time, bounded generously
// for a loaded machine; only a failing test spends it.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
  return dispatch::RunMainLoopUntil(done, timeoutMs);
}

// Counts the runs of a listener block on a private queue.
struct Counter {
  std::atomic<int> runs{0};
  std::atomic<bool> onQueue{true};
  dispatch_queue_t queue = dispatch_queue_create("server-test.listener", DISPATCH_QUEUE_SERIAL);
  AudioObjectPropertyListenerBlock block;
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  Counter(AudioObjectID o, AudioObjectPropertySelector selector) : object(o), address(Global(selector)) {
    block = AudioObjectPropertyListenerBlock([this](UInt32, const AudioObjectPropertyAddress*) {
      if (!dispatch_queue_is_current(queue)) onQueue = false;
      ++runs;
    });
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(object, &address, queue, block), 0);
  }
  ~Counter() {
    AudioObjectRemovePropertyListenerBlock(object, &address, queue, block);
    dispatch_sync(queue, [] {});
    dispatch_release(queue);
  }
};

int RawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendBytes(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until the peer closes; true when it closed (not after a timeout).
bool PeerCloses(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::vector<std::uint8_t> HelloFrame() {
  hal::wire::Writer w;
  w.u32(hal::wire::kProtocolVersion).string("com.marivane.test.Raw");
  return w.frame(hal::wire::MessageType::Hello, 1);
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.prepare("mas-test-"));
    dir_ = server_.dir();
    socketPath_ = server_.socket();
    hal::SetClientBundleIdentifier("com.marivane.test.ServerClient");
    // The server installs the simulated kernel driver's bundle for its
    // units: keep it in the test's directory.
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir_ + "/extensions").c_str(), 1);
  }
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.process().kill(SIGKILL);
    // In sanitizer builds the server reports its own faults in its log.
    std::string log = server_.log();
    for (const char* fault : {"AddressSanitizer", "ThreadSanitizer", "runtime error:", "LeakSanitizer"})
      EXPECT_EQ(log.find(fault), std::string::npos) << log;
    server_.stop();
  }

  // Starts the server (again, after a kill, in the same directory) with the
  // plug-ins of the folder and these units.
  void StartServer(const std::string& plugins = HAL_TEST_PLUGIN_DIR, const std::vector<std::string>& units = {}) {
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, plugins, units)) << server_.log();
  }
  void Connect() {
    transport_ = hal::InstallSocketTransport(socketPath_);
    ASSERT_TRUE(WaitFor([&] { return transport_->isConnected(); })) << server_.log();
  }

  std::string dir_;
  std::string socketPath_;
  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
};

TEST_F(ServerProcessTest, ListsObjectsAndCarriesEachKindOfValue) {
  StartServer();
  Connect();
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyPlugInList), std::vector<AudioObjectID>{kPlugIn});
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), std::vector<AudioObjectID>{kDevice});
  EXPECT_EQ(GetIDs(kDevice, kAudioObjectPropertyOwnedObjects), std::vector<AudioObjectID>{kStream});
  UInt32 classID = 0;
  EXPECT_EQ(GetU32(kDevice, kAudioObjectPropertyClass, &classID), 0);
  EXPECT_EQ(classID, kAudioDeviceClassID);
  auto plugInValue = Global(kPlugInValue);
  EXPECT_TRUE(AudioObjectHasProperty(kPlugIn, &plugInValue));

  // A string arrives as a new reference the caller owns.
  auto uidAddress = Global(kAudioDevicePropertyDeviceUID);
  CFStringRef uid = nullptr;
  UInt32 size = sizeof uid;
  ASSERT_EQ(AudioObjectGetPropertyData(kDevice, &uidAddress, 0, nullptr, &size, &uid), 0);
  ASSERT_EQ(size, sizeof uid);
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(cf::ToStdString(uid), "HalTestDevice-2");
  EXPECT_EQ(CFGetRetainCount(uid), 1);
  // A value translation crosses by its inner buffers: a string in, an ID out.
  AudioObjectID found = 0;
  AudioValueTranslation translation{&uid, sizeof uid, &found, sizeof found};
  auto translate = Global(kAudioHardwarePropertyTranslateUIDToDevice);
  size = sizeof translation;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, 0, nullptr, &size, &translation), 0);
  EXPECT_EQ(found, kDevice);
  EXPECT_EQ(translation.mOutputDataSize, sizeof found);
  CFRelease(uid);

  // Sizes and objects checked on the way.
  UInt32 small = 0;
  size = sizeof small;
  EXPECT_EQ(AudioObjectGetPropertyData(kDevice, &uidAddress, 0, nullptr, &size, &small),
            kAudioHardwareBadPropertySizeError);
  CFStringRef none = nullptr;
  EXPECT_EQ(AudioObjectSetPropertyData(kDevice, &uidAddress, 0, nullptr, sizeof none, &none),
            kAudioHardwareIllegalOperationError);
  UInt32 value = 0;
  EXPECT_EQ(GetU32(0x4242, kAudioObjectPropertyClass, &value), kAudioHardwareBadObjectError);

  // The device's time is the server's manual clock, stepped from here.
  AudioTimeStamp before{}, after{};
  ASSERT_EQ(AudioDeviceGetCurrentTime(kDevice, &before), 0);
  std::uint64_t now = 0;
  ASSERT_EQ(transport_->advanceServerClock(3'000'000'000ull, 10'000'000ull, &now), 0);
  ASSERT_EQ(AudioDeviceGetCurrentTime(kDevice, &after), 0);
  EXPECT_EQ(after.mHostTime - before.mHostTime, 3'000'000'000ull);
  EXPECT_EQ(after.mHostTime, now);
}

TEST_F(ServerProcessTest, SetPropertyReachesThePlugInAndTheListenerRunsOnItsQueue) {
  StartServer();
  Connect();
  Counter device(kDevice, kNotifyInsideSet);
  Counter other(kPlugIn, kPlugInValue);
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 7), 0);
  ASSERT_TRUE(WaitFor([&] { return device.runs >= 1; }));
  EXPECT_TRUE(device.onQueue);
  UInt32 value = 0;
  ASSERT_EQ(GetU32(kDevice, kNotifyInsideSet, &value), 0);
  EXPECT_EQ(value, 7u);
  ASSERT_EQ(transport_->waitUntilServerQuiet(), 0);
  EXPECT_EQ(other.runs, 0);
  // A second client process (its own connection and process ID) sets the
  // plug-in's value; this client hears of it.
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    childenv::EndWithParent(parent);
    ::execl(TEST_CLIENT, TEST_CLIENT, socketPath_.c_str(), "set", "0x7F000001", "tst3", "42", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(WaitFor([&] { return other.runs >= 1; }));
  ASSERT_EQ(GetU32(kPlugIn, kPlugInValue, &value), 0);
  EXPECT_EQ(value, 42u);
}

TEST_F(ServerProcessTest, CallsFromManyThreadsEachGetTheirOwnReplyBesideNotices) {
  StartServer(SERVER_TEST_PLUGIN_DIR);
  Connect();
  Counter heard(kPlugIn, FourCC("bcnt"));
  constexpr int kThreads = 4, kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (t == 0) {
          // Changes whose notices arrive between the others' replies.
          if (SetU32(kPlugIn, FourCC("bcnt"), static_cast<UInt32>(i)) != 0) ++wrong;
          continue;
        }
        // Each thread asks a question only it knows the answer to.
        CFStringRef qualifier = cf::CreateString("thread " + std::to_string(t) + " call " + std::to_string(i));
        auto echo = Global(FourCC("echo"));
        CFDictionaryRef answer = nullptr;
        UInt32 size = sizeof answer;
        if (AudioObjectGetPropertyData(kPlugIn, &echo, sizeof qualifier, &qualifier, &size, &answer) != 0 || !answer ||
            !CFEqual(CFDictionaryGetValue(answer, CFSTR("Qualifier")), qualifier))
          ++wrong;
        if (answer) CFRelease(answer);
        CFRelease(qualifier);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  ASSERT_TRUE(WaitFor([&] { return heard.runs >= 1; }));
  UInt32 last = 0;
  ASSERT_EQ(GetU32(kPlugIn, FourCC("bcnt"), &last), 0);
  EXPECT_EQ(last, static_cast<UInt32>(kCalls - 1));
}

// As a model wrapper writes: the settable question, then the set.
OSStatus AskThenSetU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 value) {
  const auto address = Global(selector);
  Boolean settable = false;
  if (OSStatus status = AudioObjectIsPropertySettable(object, &address, &settable); status != 0) return status;
  if (!settable) return kAudioHardwareIllegalOperationError;
  return AudioObjectSetPropertyData(object, &address, 0, nullptr, sizeof value, &value);
}

// Once the server has called a property settable, the question and the set
// that follows it are one request; the server still checks the question
// with the set, so a property that stopped being settable meanwhile is not
// set, as if the client had asked. A set that no question went before is
// made as it always was.
TEST_F(ServerProcessTest, AQuestionAndItsSetAreOneRequestAndTheSetIsMadeOnlyIfSettable) {
  StartServer(SERVER_TEST_PLUGIN_DIR);
  Connect();
  const AudioObjectPropertySelector counter = FourCC("bcnt"), lock = FourCC("blck");
  std::uint64_t start = transport_->roundTrips();
  ASSERT_EQ(AskThenSetU32(kPlugIn, counter, 1), 0);
  EXPECT_EQ(transport_->roundTrips() - start, 2u) << "the first question goes to the server";
  for (UInt32 value : {2u, 3u}) {
    start = transport_->roundTrips();
    ASSERT_EQ(AskThenSetU32(kPlugIn, counter, value), 0);
    EXPECT_EQ(transport_->roundTrips() - start, 1u);
  }
  UInt32 value = 0;
  ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
  EXPECT_EQ(value, 3u);

  // Another client makes the counter unsettable (the plug-in still takes
  // a set of it).
  hal::SocketTransport other(socketPath_);
  ASSERT_TRUE(WaitFor([&] { return other.isConnected(); }));
  const UInt32 one = 1, zero = 0;
  ASSERT_EQ(other.setPropertyData(kPlugIn, Global(lock), 0, nullptr, sizeof one, &one), 0);
  EXPECT_EQ(AskThenSetU32(kPlugIn, counter, 4), kAudioHardwareIllegalOperationError);
  ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
  EXPECT_EQ(value, 3u) << "not set";
  const auto counterAddress = Global(counter);
  Boolean settable = true;
  ASSERT_EQ(AudioObjectIsPropertySettable(kPlugIn, &counterAddress, &settable), 0);
  EXPECT_FALSE(settable) << "asked again after the refusal";
  ASSERT_EQ(SetU32(kPlugIn, counter, 5), 0) << "a set without a question";
  ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
  EXPECT_EQ(value, 5u);

  ASSERT_EQ(other.setPropertyData(kPlugIn, Global(lock), 0, nullptr, sizeof zero, &zero), 0);
  EXPECT_EQ(AskThenSetU32(kPlugIn, counter, 6), 0);
  ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
  EXPECT_EQ(value, 6u);
}

// A notice carries the value of a small property: a get of it right after
// asks the server nothing, whoever changed it. A set of this client voids
// what the notices before it said, and a get with a qualifier always asks.
TEST_F(ServerProcessTest, ANoticeCarriesTheValueAndAGetAfterItAsksTheServerNothing) {
  StartServer(SERVER_TEST_PLUGIN_DIR);
  Connect();
  const AudioObjectPropertySelector counter = FourCC("bcnt");
  Counter heard(kPlugIn, counter);
  // The server took the listener in before the other client sets.
  ASSERT_EQ(transport_->waitUntilServerQuiet(), 0);
  hal::SocketTransport other(socketPath_);
  ASSERT_TRUE(WaitFor([&] { return other.isConnected(); }));
  for (UInt32 wanted : {7u, 8u}) {
    const int before = heard.runs;
    ASSERT_EQ(other.setPropertyData(kPlugIn, Global(counter), 0, nullptr, sizeof wanted, &wanted), 0);
    ASSERT_TRUE(WaitFor([&] { return heard.runs > before; }));
    const std::uint64_t start = transport_->roundTrips();
    UInt32 value = 0, size = 0;
    ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
    EXPECT_EQ(value, wanted);
    const auto address = Global(counter);
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kPlugIn, &address, 0, nullptr, &size), 0);
    EXPECT_EQ(size, sizeof(UInt32));
    EXPECT_EQ(transport_->roundTrips(), start) << "value " << wanted;
  }
  // This client's own set: what the last notice said no longer stands.
  ASSERT_EQ(SetU32(kPlugIn, counter, 9), 0);
  UInt32 value = 0;
  ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
  EXPECT_EQ(value, 9u);
  ASSERT_TRUE(WaitFor([&] { return heard.runs >= 3; }));
  ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
  EXPECT_EQ(value, 9u);

  // A property-list value with a qualifier is asked for every time.
  const std::uint64_t start = transport_->roundTrips();
  CFStringRef qualifier = cf::CreateString("asked");
  auto echo = Global(FourCC("echo"));
  CFDictionaryRef answer = nullptr;
  UInt32 size = sizeof answer;
  ASSERT_EQ(AudioObjectGetPropertyData(kPlugIn, &echo, sizeof qualifier, &qualifier, &size, &answer), 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(answer, CFSTR("Qualifier")), qualifier));
  CFRelease(answer);
  CFRelease(qualifier);
  EXPECT_EQ(transport_->roundTrips() - start, 1u);
}

TEST_F(ServerProcessTest, ClientSeesTheDeviceGoAndComeBackWithTheServer) {
  StartServer();
  Connect();
  Counter lists(kAudioObjectSystemObject, kAudioObjectPropertyOwnedObjects);
  Counter device(kDevice, kNotifyInsideSet);
  ASSERT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), std::vector<AudioObjectID>{kDevice});

  server_.process().kill(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return lists.runs >= 1 && !transport_->isConnected(); }));
  // The lists are empty, the system object still answers, every other call
  // fails at once.
  EXPECT_TRUE(GetIDs(kAudioObjectSystemObject, kAudioObjectPropertyOwnedObjects).empty());
  EXPECT_TRUE(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).empty());
  UInt32 value = 0;
  EXPECT_EQ(GetU32(kAudioObjectSystemObject, kAudioObjectPropertyClass, &value), 0);
  EXPECT_EQ(value, kAudioSystemObjectClassID);
  EXPECT_EQ(GetU32(kDevice, kNotifyInsideSet, &value), kAudioHardwareNotRunningError);
  EXPECT_EQ(SetU32(kDevice, kNotifyInsideSet, 1), kAudioHardwareNotRunningError);
  auto a = Global(kNotifyInsideSet);
  EXPECT_FALSE(AudioObjectHasProperty(kDevice, &a));

  int before = lists.runs;
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return transport_->isConnected() && lists.runs > before; })) << server_.log();
  EXPECT_EQ(transport_->connectionCount(), 2u);
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), std::vector<AudioObjectID>{kDevice});
  // Listeners were registered again with the new server.
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 9), 0);
  ASSERT_TRUE(WaitFor([&] { return device.runs >= 1; }));
}

// Each connection hands over the socket notices come on: after the server
// restarts, a value another client sets still reaches this client's
// listener, and the notice's value answers a get; this client's own calls
// from several threads meanwhile each get their own reply.
TEST_F(ServerProcessTest, AfterARestartAnotherClientsSetStillReachesThisClientsListenerAndGet) {
  StartServer(SERVER_TEST_PLUGIN_DIR);
  Connect();
  const AudioObjectPropertySelector counter = FourCC("bcnt");
  Counter heard(kPlugIn, counter);
  // The server took the listener in before the other client sets.
  ASSERT_EQ(transport_->waitUntilServerQuiet(), 0);
  for (UInt32 round = 0; round < 2; ++round) {
    if (round == 1) {
      server_.process().kill(SIGKILL);
      ASSERT_TRUE(WaitFor([&] { return !transport_->isConnected(); }));
      StartServer(SERVER_TEST_PLUGIN_DIR);
      // Connected, with the listener sent again (a round trip after it
      // says the server took it in).
      ASSERT_TRUE(WaitFor([&] { return transport_->connectionCount() == 2; })) << server_.log();
      ASSERT_EQ(transport_->waitUntilServerQuiet(), 0);
    }
    hal::SocketTransport other(socketPath_);
    ASSERT_TRUE(WaitFor([&] { return other.isConnected(); }));
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          CFStringRef qualifier = cf::CreateString("round " + std::to_string(round) + " thread " +
                                                   std::to_string(t) + " call " + std::to_string(i));
          auto echo = Global(FourCC("echo"));
          CFDictionaryRef answer = nullptr;
          UInt32 size = sizeof answer;
          if (AudioObjectGetPropertyData(kPlugIn, &echo, sizeof qualifier, &qualifier, &size, &answer) != 0 ||
              !answer || !CFEqual(CFDictionaryGetValue(answer, CFSTR("Qualifier")), qualifier))
            ++wrong;
          if (answer) CFRelease(answer);
          CFRelease(qualifier);
        }
      });
    }
    const UInt32 wanted = 20 + round;
    const int before = heard.runs;
    ASSERT_EQ(other.setPropertyData(kPlugIn, Global(counter), 0, nullptr, sizeof wanted, &wanted), 0);
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0) << "round " << round;
    ASSERT_TRUE(WaitFor([&] { return heard.runs > before; })) << "round " << round;
    UInt32 value = 0;
    ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
    EXPECT_EQ(value, wanted) << "round " << round;
    // A notice's value stands for a second: under a sanitizer on a loaded
    // machine the callers above can outlast it, so the get that counts
    // round trips follows a set of its own at once.
    const UInt32 next = wanted + 100;
    const int beforeNext = heard.runs;
    ASSERT_EQ(other.setPropertyData(kPlugIn, Global(counter), 0, nullptr, sizeof next, &next), 0);
    ASSERT_TRUE(WaitFor([&] { return heard.runs > beforeNext; })) << "round " << round;
    const std::uint64_t trips = transport_->roundTrips();
    ASSERT_EQ(GetU32(kPlugIn, counter, &value), 0);
    EXPECT_EQ(value, next) << "round " << round;
    EXPECT_EQ(transport_->roundTrips(), trips) << "the notice's value answers, round " << round;
  }
}

// A client that listens to nothing leaves replies to its callers and
// watches only for the server's hang-up: it still sees the server go and
// come back without making a call, and hears notices once it listens.
TEST_F(ServerProcessTest, AClientThatListensToNothingStillFollowsTheServer) {
  StartServer();
  Connect();
  UInt32 value = 0;
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 3), 0);
  ASSERT_EQ(GetU32(kDevice, kNotifyInsideSet, &value), 0);
  EXPECT_EQ(value, 3u);

  server_.process().kill(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !transport_->isConnected(); }));
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return transport_->isConnected(); })) << server_.log();
  EXPECT_EQ(transport_->connectionCount(), 2u);

  Counter device(kDevice, kNotifyInsideSet);
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 4), 0);
  ASSERT_TRUE(WaitFor([&] { return device.runs >= 1; }));
  ASSERT_EQ(GetU32(kDevice, kNotifyInsideSet, &value), 0);
  EXPECT_EQ(value, 4u);
}

// A raw connection whose connect gives up after `seconds` (a server that
// accepts nobody leaves it in the listening queue); -1 when it failed.
int RawConnectWithin(const std::string& path, int seconds) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a hello and answers the status of the server's reply; -1 when no
// reply came (the read gives up after the socket's receive timeout).
std::int64_t HelloStatus(int fd) {
  SendBytes(fd, HelloFrame());  // a refused client may find the connection closed
  std::uint8_t head[hal::wire::kHeaderSize];
  std::uint8_t status[4];
  for (auto [at, size] : {std::pair<std::uint8_t*, std::size_t>{head, sizeof head}, {status, sizeof status}}) {
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::recv(fd, at + got, size - got, 0);
      if (n <= 0) return -1;
      got += static_cast<std::size_t>(n);
    }
  }
  std::uint32_t value;
  std::memcpy(&value, status, sizeof value);
  return value;
}

// Past the most clients it serves, the server answers a new client's hello
// with a refusal at once; the client library says so and connects once a
// client has left.
TEST_F(ServerProcessTest, AClientPastTheMostServedIsRefusedAndServedOnceOneLeaves) {
  StartServer();
  std::vector<int> clients;
  for (std::size_t i = 0; i < server::SocketServer::kDefaultMaxClients; ++i) {
    const int fd = RawConnectWithin(socketPath_, 10);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
    ASSERT_EQ(HelloStatus(fd), 0) << "client " << i << " is served\n" << server_.log();
  }
  const int extra = RawConnectWithin(socketPath_, 10);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(HelloStatus(extra), hal::wire::kHelloRefusedBusy);
  EXPECT_TRUE(PeerCloses(extra));
  ::close(extra);

  // A tool that cannot be served says why, not that no server answers.
  std::string said;
  EXPECT_EQ(servertest::RunToEnd({SIMCTL_EXECUTABLE, "--socket", socketPath_, "plug", "0"}, &said), 1) << said;
  EXPECT_NE(said.find("marivane-simctl: the audio server on " + socketPath_ +
                      " refused the connection: it serves as many clients as it can now"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("no audio server answers"), std::string::npos) << said;

  transport_ = hal::InstallSocketTransport(socketPath_);
  ASSERT_TRUE(WaitFor([&] { return transport_->refusals() >= 1; })) << server_.log();
  EXPECT_FALSE(transport_->isConnected());
  // Refusal after refusal, on a clock that stands still: one line.
  const std::string log = server_.log();
  std::size_t refusalLines = 0;
  for (std::size_t at = 0; (at = log.find("refused process", at)) != std::string::npos; ++at) ++refusalLines;
  EXPECT_EQ(refusalLines, 1u) << log;
  ::close(clients.back());
  clients.pop_back();
  ASSERT_TRUE(WaitFor([&] { return transport_->isConnected(); })) << server_.log();
  UInt32 classID = 0;
  EXPECT_EQ(GetU32(kDevice, kAudioObjectPropertyClass, &classID), 0);
  for (int fd : clients) ::close(fd);
}

// The server in this process on a private socket, serving three clients
// at most, on the manual clock. It waits a minute of real time for a
// connection's hello and for the rest of a message, so that a test thread
// the machine holds up between its connect and its hello, or inside a
// message, is still served; a test whose connections are to run out of
// patience starts it again with a short one.
class SocketServerInProcess : public ::testing::Test {
 protected:
  static constexpr int kAnsweringPatienceMs = 60'000;
  static constexpr int kShortPatienceMs = 300;

  void SetUp() override {
    dispatch::UseManualClock();
    dir_ = servertest::MakeTempDir("mas-inproc-");
    ASSERT_FALSE(dir_.empty());
    core_ = std::make_shared<hal::AudioServer>(hal::AudioServer::Options{dir_ + "/state"});
    socketPath_ = dir_ + "/server.sock";
    startServer(kAnsweringPatienceMs);
  }
  // (Re)starts the server with this patience for a connection's hello and
  // for the rest of a message begun.
  void startServer(int helloPatienceMs, int messagePatienceMs = kAnsweringPatienceMs) {
    server_.reset();
    server::SocketServer::Options options;
    options.socketPath = socketPath_;
    options.maxClients = 3;
    options.helloPatienceMs = helloPatienceMs;
    options.messagePatienceMs = messagePatienceMs;
    server_ = std::make_unique<server::SocketServer>(core_, options);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    server_.reset();
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A raw connection the test closes at its end.
  int connect() {
    const int fd = RawConnectWithin(socketPath_, 10);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  // Connections that say nothing, or part of a hello.
  std::vector<int> silentConnections() {
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) silent.push_back(connect());
    const auto hello = HelloFrame();
    silent.push_back(connect());
    EXPECT_TRUE(SendBytes(silent.back(), std::vector<std::uint8_t>(hello.begin(), hello.begin() + 6)));
    return silent;
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string dir_, socketPath_;
  std::shared_ptr<hal::AudioServer> core_;
  std::unique_ptr<server::SocketServer> server_;
  std::vector<int> open_;
};

// Connections without a hello, many more than the server serves: a client
// that says hello is served all the same, and only clients that said hello
// count against the most served.
TEST_F(SocketServerInProcess, ConnectionsWithoutAHelloLockNobodyOut) {
  const std::vector<int> silent = silentConnections();
  for (int fd : silent) ASSERT_GE(fd, 0);

  const int served = connect();
  ASSERT_EQ(HelloStatus(served), 0) << "a client that says hello is not held out by those that do not";
  EXPECT_EQ(server_->clientCount(), 1u);
  ASSERT_EQ(HelloStatus(connect()), 0);
  ASSERT_EQ(HelloStatus(connect()), 0);
  const int extra = connect();
  EXPECT_EQ(HelloStatus(extra), hal::wire::kHelloRefusedBusy);
  EXPECT_TRUE(PeerCloses(extra));
  EXPECT_EQ(server_->clientCount(), 3u);
}

// Each connection without a hello is closed once its patience is out, with
// one line for them all.
TEST_F(SocketServerInProcess, ConnectionsWithoutAHelloAreClosedAfterTheirPatience) {
  startServer(kShortPatienceMs);
  ::testing::internal::CaptureStderr();
  const std::vector<int> silent = silentConnections();
  for (int fd : silent) ASSERT_GE(fd, 0);
  for (int fd : silent) EXPECT_TRUE(PeerCloses(fd)) << "a connection without a hello stays open";
  EXPECT_EQ(server_->clientCount(), 0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "said no hello within 300 ms"), 1u) << log;
}

// What the heap of this process has handed out and not had back, by the
// allocator's own count (capacity reserved and not yet touched included).
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 heap = ::mallinfo2();
  return heap.uordblks + heap.hblkhd;
#endif
}

// The status of the next reply on a connection, read whole; -1 when none
// came (the read gives up after the socket's receive timeout).
std::int64_t ReplyStatus(int fd) {
  std::uint8_t head[hal::wire::kHeaderSize];
  if (!hal::wire::ReadAll(fd, head, sizeof head)) return -1;
  hal::wire::Header header;
  if (!hal::wire::DecodeHeader(head, &header) || header.bodySize < 4) return -1;
  std::vector<std::uint8_t> body(header.bodySize);
  if (!hal::wire::ReadAll(fd, body.data(), body.size())) return -1;
  std::uint32_t status;
  std::memcpy(&status, body.data(), sizeof status);
  return status;
}

// A set of a raw value that fills the largest body: the server can decode
// it and answer it once it is whole.
std::vector<std::uint8_t> LargestSetFrame() {
  constexpr std::size_t kFront = 4 + 12 + 1 + 1 + 4;  // object, address, no qualifier, raw kind and length
  hal::wire::Writer w;
  w.u32(kAudioObjectSystemObject).address(Global(kNotifyInsideSet)).value({});
  w.value({hal::wire::Value::Kind::Raw, std::vector<std::uint8_t>(hal::wire::kMaxBodySize - kFront, 0x5a)});
  return w.frame(hal::wire::MessageType::SetData, 2);
}

// Greeted clients that send half of a message of the largest size make the
// server hold about what they sent, not the length they declared; a
// client that sends the rest is answered, and when the clients go, so does
// what the server held for them.
TEST_F(SocketServerInProcess, AMessageHalfSentHoldsWhatCameNotWhatItDeclared) {
  const std::vector<std::uint8_t> frame = LargestSetFrame();
  ASSERT_EQ(frame.size(), hal::wire::kHeaderSize + hal::wire::kMaxBodySize);
  const std::size_t half = frame.size() / 2 + 1;
  const std::vector<std::uint8_t> first(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half));
  const std::vector<std::uint8_t> rest(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end());
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(SendBytes(clients.back(), HelloFrame()));
    ASSERT_EQ(ReplyStatus(clients.back()), 0);
  }
  const std::size_t before = HeapInUse();
  for (int fd : clients) ASSERT_TRUE(SendBytes(fd, first));
  // The last bytes of each half are in the server's hands once its heap
  // holds them all.
  const std::size_t sent = clients.size() * half;
  ASSERT_TRUE(WaitFor([&] { return HeapInUse() >= before + sent; }))
      << "the server holds " << HeapInUse() - before << " bytes of the " << sent << " sent";
  const std::size_t held = HeapInUse() - before;
  EXPECT_LE(held, sent + clients.size() * 4 * hal::wire::FrameReader::kPieceSize)
      << "held for " << clients.size() << " halves of " << hal::wire::kMaxBodySize << " bytes declared";

  ASSERT_TRUE(SendBytes(clients[0], rest));
  EXPECT_EQ(ReplyStatus(clients[0]), static_cast<std::int64_t>(kAudioHardwareUnknownPropertyError))
      << "the whole message is answered";
  EXPECT_EQ(server_->clientCount(), 3u);

  for (int fd : clients) ::close(fd);
  open_.clear();
  EXPECT_TRUE(WaitFor([&] { return server_->clientCount() == 0 && HeapInUse() <= before; }))
      << "still held: " << static_cast<long long>(HeapInUse() - before);
}

// A greeted connection whose message stops half-way, in its body or in its
// header, is closed once its patience is out, with one line for them all;
// one that waits between messages just as long is still served.
TEST_F(SocketServerInProcess, AConnectionWhoseMessageStopsHalfWayIsClosedAfterItsPatience) {
  startServer(kAnsweringPatienceMs, kShortPatienceMs);
  const int waiting = connect();
  ASSERT_TRUE(SendBytes(waiting, HelloFrame()));
  ASSERT_EQ(ReplyStatus(waiting), 0);
  ::testing::internal::CaptureStderr();
  const std::vector<std::uint8_t> frame = LargestSetFrame();
  const std::vector<std::size_t> cuts{hal::wire::kHeaderSize + 1000, 6};
  std::vector<int> stalled;
  for (std::size_t cut : cuts) {
    stalled.push_back(connect());
    ASSERT_EQ(HelloStatus(stalled.back()), 0);
    ASSERT_TRUE(SendBytes(stalled.back(), std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut))));
  }
  for (std::size_t i = 0; i < stalled.size(); ++i)
    EXPECT_TRUE(PeerCloses(stalled[i])) << "a connection whose message stopped after " << cuts[i] << " bytes stays open";
  EXPECT_TRUE(WaitFor([&] { return server_->clientCount() == 1; })) << server_->clientCount();

  hal::wire::Writer has;
  has.u32(kAudioObjectSystemObject).address(Global(kAudioObjectPropertyClass));
  ASSERT_TRUE(SendBytes(waiting, has.frame(hal::wire::MessageType::HasProperty, 2)));
  EXPECT_EQ(ReplyStatus(waiting), 0) << "a connection between messages is served however long it waits";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "a message it began did not arrive whole within 300 ms"), 1u) << log;
}

// Refusals are logged once, then counted: one line with the count at most
// every five seconds of the server's clock, and what is left at the end.
TEST_F(SocketServerInProcess, RefusalsAreLoggedOnceThenCountedAtMostEveryFewSeconds) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(HelloStatus(connect()), 0);
  ::testing::internal::CaptureStderr();
  auto refuseOne = [&] {
    const int fd = connect();
    EXPECT_EQ(HelloStatus(fd), hal::wire::kHelloRefusedBusy);
    EXPECT_TRUE(PeerCloses(fd));
  };
  for (int i = 0; i < 20; ++i) refuseOne();
  dispatch::AdvanceClock(std::chrono::seconds(5));
  refuseOne();
  refuseOne();
  refuseOne();
  server_.reset();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "refused process"), 2u) << log;
  EXPECT_EQ(Count(log, "3 clients are served, the most the server serves\n"), 1u) << "the first, alone\n" << log;
  EXPECT_EQ(Count(log, "(and 19 more clients refused since the last such line)"), 1u) << log;
  EXPECT_EQ(Count(log, "2 more clients refused since the last such line"), 1u) << "when the server stops\n" << log;
}

// The connections close (the server stops) while a client's set is being
// made: the set is answered as made, never made behind an answer that
// says it failed; a set after the close is made only if answered as made.
TEST_F(SocketServerInProcess, ASetBeingMadeAsTheConnectionsCloseIsAnsweredAsMade) {
  ASSERT_TRUE(core_->loadPlugIn(std::string(SERVER_TEST_PLUGIN_DIR) + "/ServerTestPlugIn.driver"));
  ASSERT_EQ(core_->plugInObjectIDs().size(), 1u);
  const AudioObjectID plugIn = core_->plugInObjectIDs()[0];
  const auto direct = core_->connect(::getpid(), "test.direct");
  const auto value = [&](const char* selector) {
    const AudioObjectPropertyAddress address{envelopes::Code(selector), kAudioObjectPropertyScopeGlobal, 0};
    UInt32 v = 0, size = sizeof v;
    return direct->getPropertyData(plugIn, &address, 0, nullptr, &size, &v) == 0 ? v : 0xFFFFFFFFu;
  };
  // The plug-in stays loaded in this process: its counts go on from where
  // an earlier run left them.
  const UInt32 begun = value("slwe"), made = value("slow") + 7;
  auto transport = hal::InstallSocketTransport(socketPath_);
  const AudioObjectPropertyAddress slow{envelopes::Code("slow"), kAudioObjectPropertyScopeGlobal, 0};
  const auto set = [&](UInt32 v) { return AudioObjectSetPropertyData(plugIn, &slow, 0, nullptr, sizeof v, &v); };
  std::atomic<bool> answered{false};
  OSStatus status = -1;
  boundedwaits::Thread client(
      [&] {
        status = set(made);
        answered = true;
      },
      "the client's set during the close");
  ASSERT_TRUE(boundedwaits::WaitUntil([&] { return value("slwe") != begun; }, "the set did not begin"));
  ASSERT_EQ(value("slwe"), begun + 1) << "the set began";
  boundedwaits::Thread closing([&] { server_->closeConnections(); }, "the server's close of its connections");
  // The set stays in the plug-in until the clock moves; meanwhile the
  // connection may already be gone for the client. The clock moves on until
  // the set is made and answered (its pause may begin after any one step).
  for (int i = 0; i < 300 && !answered && transport->isConnected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(boundedwaits::WaitUntil(
      [&] {
        if (answered && value("slow") == made) return true;
        dispatch::AdvanceClock(std::chrono::milliseconds(100));
        return false;
      },
      "the set was not made and answered while the clock moved"));
  client.join();
  closing.join();
  EXPECT_EQ(value("slow"), made) << "the set was made";
  EXPECT_EQ(status, 0) << "the set was made but answered as failed";
  // A set after the close: the client may find the server again on a new
  // connection (the server goes on listening until its process ends), and
  // the set is then made; either way its answer says what happened.
  std::atomic<bool> lateAnswered{false};
  OSStatus late = -1;
  boundedwaits::Thread lateClient(
      [&] {
        late = set(made + 1);
        lateAnswered = true;
      },
      "the client's set after the close");
  EXPECT_TRUE(boundedwaits::WaitUntil(
      [&] {
        if (lateAnswered) return true;
        dispatch::AdvanceClock(std::chrono::milliseconds(100));
        return false;
      },
      "the set after the close was not answered while the clock moved"));
  lateClient.join();
  dispatch::AdvanceClock(std::chrono::seconds(1));
  if (late == 0) {
    EXPECT_EQ(value("slow"), made + 1) << "a later set answered as made";
    EXPECT_EQ(value("slwe"), begun + 2);
  } else {
    EXPECT_EQ(value("slow"), made) << "a set answered as failed was made";
    EXPECT_EQ(value("slwe"), begun + 1);
  }
  hal::SetClientTransport(nullptr);
}

// Under a descriptor limit far below its clients' needs the server refuses
// what it cannot take instead of spinning on the connections it cannot
// accept, and gets every descriptor back when the clients leave: the next
// client is served.
TEST_F(ServerProcessTest, AServerOutOfDescriptorsRecoversOnceItsClientsLeave) {
  // A hard limit too, which the server cannot raise its soft limit past.
  ASSERT_TRUE(server_.process().start("/usr/bin/prlimit",
                                      {"--nofile=64:64", SERVER_EXECUTABLE, "--socket", socketPath_, "--plugins",
                                       HAL_TEST_PLUGIN_DIR, "--state-dir", dir_ + "/state", "--test-clock"}))
      << server_.log();
  std::vector<int> clients;
  int served = 0, refused = 0;
  for (int i = 0; i < 80; ++i) {
    const int fd = RawConnectWithin(socketPath_, 10);
    ASSERT_GE(fd, 0) << "client " << i << " was left waiting\n" << server_.log();
    clients.push_back(fd);
    const std::int64_t status = HelloStatus(fd);
    if (status == 0) ++served;
    if (status == hal::wire::kHelloRefusedBusy) ++refused;
  }
  EXPECT_EQ(served + refused, 80) << "every client hears an answer";
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0) << "64 descriptors do not take 80 clients";
  for (int fd : clients) ::close(fd);

  Connect();
  UInt32 classID = 0;
  EXPECT_EQ(GetU32(kDevice, kAudioObjectPropertyClass, &classID), 0);
  EXPECT_EQ(classID, kAudioDeviceClassID);
}

TEST_F(ServerProcessTest, BadMessagesCloseOnlyTheirOwnConnection) {
  StartServer();
  Connect();
  auto hello = HelloFrame();
  std::vector<std::vector<std::uint8_t>> floods;
  // A header announcing a body above the bound.
  {
    std::vector<std::uint8_t> f(hal::wire::kHeaderSize);
    hal::wire::EncodeHeader({hal::wire::kMaxBodySize + 1, hal::wire::MessageType::GetData, 2}, f.data());
    floods.push_back(f);
  }
  // A body that does not decode (GetData cut short).
  {
    hal::wire::Writer w;
    w.u32(kDevice).u32(kNotifyInsideSet);
    floods.push_back(w.frame(hal::wire::MessageType::GetData, 2));
  }
  // A request before the hello, a second hello, a message type of the server.
  {
    hal::wire::Writer w;
    w.u32(kDevice).address(Global(kNotifyInsideSet));
    floods.push_back(w.frame(hal::wire::MessageType::HasProperty, 2));
    floods.push_back(hello);
    floods.push_back(hal::wire::Writer{}.frame(hal::wire::MessageType::Reply, 2));
  }
  // A reference value whose bytes are no property list.
  {
    hal::wire::Writer w;
    hal::wire::Value junk{hal::wire::Value::Kind::PropertyList, {1, 2, 3, 4, 5}};
    w.u32(kDevice).address(Global(kAudioDevicePropertyDeviceUID)).value({}).value(junk);
    floods.push_back(w.frame(hal::wire::MessageType::SetData, 2));
  }
  // Random bytes.
  {
    std::mt19937 random(1234);
    std::vector<std::uint8_t> bytes(100000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    floods.push_back(bytes);
  }
  for (std::size_t i = 0; i < floods.size(); ++i) {
    SCOPED_TRACE(i);
    int fd = RawConnect(socketPath_);
    ASSERT_GE(fd, 0);
    bool needsHello = i != 2;  // case 2's first frame is the request before any hello
    if (needsHello) {
      ASSERT_TRUE(SendBytes(fd, hello));
    }
    SendBytes(fd, floods[i]);
    // A malformed reference value is refused with a status, not a close.
    if (i == 5) {
      SendBytes(fd, floods[6]);
    }
    EXPECT_TRUE(PeerCloses(fd));
    ::close(fd);
  }
  // A client killed in the middle of its call, and one that leaves half a
  // message behind.
  for (int half : {0, 1}) {
    // Made before the fork: the child only connects and sends.
    hal::wire::Writer w;
    std::uint32_t value = 5;
    w.u32(kDevice).address(Global(kNotifyInsideSet)).value({}).value(
        {hal::wire::Value::Kind::Raw, {reinterpret_cast<std::uint8_t*>(&value), reinterpret_cast<std::uint8_t*>(&value) + 4}});
    auto frame = w.frame(hal::wire::MessageType::SetData, 2);
    if (half) frame.resize(frame.size() / 2);
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
      childenv::EndWithParent(parent);
      int fd = RawConnect(socketPath_);
      if (fd < 0) ::_exit(1);
      SendBytes(fd, hello);
      SendBytes(fd, frame);
      ::_exit(0);  // no reply read
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // The well-behaved client is still answered, and the server says why it
  // closed the others.
  UInt32 value = 0;
  EXPECT_EQ(GetU32(kDevice, kNotifyInsideSet, &value), 0);
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), std::vector<AudioObjectID>{kDevice});
  EXPECT_TRUE(transport_->isConnected());
  EXPECT_TRUE(server_.process().waitForLog("a message above the size bound"));
  EXPECT_TRUE(server_.process().waitForLog("a malformed message"));
}

TEST_F(ServerProcessTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user ID";
  StartServer();
  // Open the way in the file system, so that the peer check alone decides:
  // the server's folder and the folders of this test process above it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const char* own = std::getenv("MARIVANE_TEST_ROOT");
  for (std::filesystem::path up = std::filesystem::path(dir_).parent_path();
       own && up.string().rfind(own, 0) == 0 && up.has_relative_path(); up = up.parent_path())
    ASSERT_EQ(::chmod(up.c_str(), 0711), 0) << up;
  ASSERT_EQ(::chmod(socketPath_.c_str(), 0666), 0);
  const auto hello = HelloFrame();  // before the fork: the child only connects and sends
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    childenv::EndWithParent(parent);
    int fd = RawConnect(socketPath_);
    if (fd < 0) ::_exit(4);
    SendBytes(fd, hello);
    ::_exit(PeerCloses(fd) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to user 65534 here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(server_.process().waitForLog("of user 65534"));
  // The owner is still welcome.
  Connect();
  EXPECT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices), std::vector<AudioObjectID>{kDevice});
}

TEST_F(ServerProcessTest, StopsOnSigtermAndRemovesItsSocket) {
  StartServer();
  Connect();
  ASSERT_EQ(SetU32(kDevice, kNotifyInsideSet, 3), 0);
  int status = server_.process().kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
  ASSERT_TRUE(WaitFor([&] { return !transport_->isConnected(); }));
}

TEST_F(ServerProcessTest, AChangeJustBeforeTheStopIsStillStored) {
  StartServer(SERVER_TEST_PLUGIN_DIR);
  Connect();
  ASSERT_EQ(SetU32(kPlugIn, FourCC("stor"), 77), 0);
  // The plug-in writes five seconds after the change, or when it hears the
  // system power off: the server, stopped now, tells it so and exits once
  // it has answered, without moving its clock.
  int status = server_.process().kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(server_.log().find("did not answer"), std::string::npos) << server_.log();
  std::string error;
  cf::CFPtr<CFPropertyListRef> stored(
      cf::CreatePropertyListFromFile(dir_ + "/state/com.marivane.test.ServerTestPlugIn.plist", &error));
  ASSERT_TRUE(stored) << error;
  ASSERT_EQ(CFGetTypeID(stored.get()), CFDictionaryGetTypeID());
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(stored.get()), CFSTR("value")));
  ASSERT_NE(number, nullptr);
  SInt32 value = 0;
  CFNumberGetValue(number, kCFNumberSInt32Type, &value);
  EXPECT_EQ(value, 77);
}

TEST_F(ServerProcessTest, RegisteredPropertyListsTheCallersProcessAndErrorLinesCross) {
  StartServer(SERVER_TEST_PLUGIN_DIR);
  Connect();
  // 'echo' is registered with property-list data and qualifier: both
  // cross as serialised values, and the answer is the caller's to release.
  auto echo = Global(FourCC("echo"));
  Counter heard(kPlugIn, FourCC("echo"));
  SInt32 n = 12;
  cf::CFPtr<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &n));
  const void* keys[] = {CFSTR("PropertyData")};
  const void* values[] = {number.get()};
  cf::CFPtr<CFDictionaryRef> envelope(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                         &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
  CFDictionaryRef value = envelope.get();
  ASSERT_EQ(AudioObjectSetPropertyData(kPlugIn, &echo, 0, nullptr, sizeof value, &value), 0);
  ASSERT_TRUE(WaitFor([&] { return heard.runs >= 1; }));
  CFStringRef qualifier = CFSTR("which");
  CFDictionaryRef answer = nullptr;
  UInt32 size = sizeof answer;
  ASSERT_EQ(AudioObjectGetPropertyData(kPlugIn, &echo, sizeof qualifier, &qualifier, &size, &answer), 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(CFGetRetainCount(answer), 1);
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(answer, CFSTR("Qualifier")), qualifier));
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(answer, CFSTR("Stored")), envelope.get()));
  CFRelease(answer);
  // A qualifier of the wrong size never leaves this process.
  size = sizeof answer;
  EXPECT_EQ(AudioObjectGetPropertyData(kPlugIn, &echo, 4, &n, &size, &answer), kAudioHardwareBadPropertySizeError);

  // The plug-in's error lines reach the server's log.
  EXPECT_EQ(SetU32(kPlugIn, FourCC("stor"), 0xFFFFFFFFu), kAudioHardwareIllegalOperationError);
  EXPECT_TRUE(server_.process().waitForLog("Zelnar: [ERROR] the server test plug-in refuses 4294967295")) << server_.log();

  // The plug-in sees this process's own ID, as the kernel tells it.
  UInt32 pid = 0;
  ASSERT_EQ(GetU32(kPlugIn, FourCC("cpid"), &pid), 0);
  EXPECT_EQ(pid, static_cast<UInt32>(::getpid()));
}

// The server core hands a plug-in a zeroed buffer for a get instead of the
// caller's data, so a translation or a conversion in place on a plug-in's
// own object never sees its input (the system object's translations
// work). Enable once the core copies the caller's data in.
TEST_F(ServerProcessTest, GetsThatReadTheCallersDataCross) {
  StartServer(SERVER_TEST_PLUGIN_DIR);
  Connect();
  UInt32 size = 0;
  // A name translation: a number in, a string out (new, the caller's).
  auto name = Global(kAudioDevicePropertyClockSourceNameForIDCFString);
  UInt32 clockID = 3;
  CFStringRef clockName = nullptr;
  AudioValueTranslation translation{&clockID, sizeof clockID, &clockName, sizeof clockName};
  size = sizeof translation;
  ASSERT_EQ(AudioObjectGetPropertyData(kPlugIn, &name, 0, nullptr, &size, &translation), 0);
  ASSERT_NE(clockName, nullptr);
  EXPECT_EQ(cf::ToStdString(clockName), "Clock 3");
  EXPECT_EQ(translation.mOutputDataSize, sizeof clockName);
  CFRelease(clockName);

  auto convert = Global(kAudioLevelControlPropertyConvertScalarToDecibels);
  Float32 level = 0.25f;
  size = sizeof level;
  ASSERT_EQ(AudioObjectGetPropertyData(kPlugIn, &convert, 0, nullptr, &size, &level), 0);
  EXPECT_EQ(level, 0.5f);
}

TEST_F(ServerProcessTest, RefusesToShareItsSocketWithARunningServer) {
  StartServer();
  ServerProcess second;
  EXPECT_FALSE(second.start(SERVER_EXECUTABLE, server_.arguments(), 10000));
  EXPECT_NE(second.log().find("another audio server already listens"), std::string::npos) << second.log();
  second.kill(SIGKILL);
}

TEST_F(ServerProcessTest, StartsFromItsConfigurationFileOrSaysWhyNot) {
  std::string config = dir_ + "/server.conf";
  std::ofstream(config) << "# two units in chain order\n"
                           "unit slot1=1,slot2=5\n"
                           "unit slot1=3,slot2=0\n"
                           "plugins " HAL_TEST_PLUGIN_DIR "\n";
  ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, "", {}, "mas-test-", {"--config", config})) << server_.log();
  EXPECT_NE(server_.log().find("with 2 simulated unit(s)"), std::string::npos) << server_.log();
  // The test mode shows what the units keep (nothing yet: no plug-in here
  // talks to them), and knows how many there are.
  Connect();
  std::vector<std::uint8_t> setting;
  EXPECT_EQ(transport_->simulatedUnitSetting(1, 41, 0, 0, &setting), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(transport_->simulatedUnitSetting(2, 41, 0, 0, &setting), kAudioHardwareBadObjectError);
  server_.process().kill(SIGTERM);

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"--unit", "slot1=99"}, 2, "bad unit description"},
      {{"--frobnicate"}, 2, "unknown option"},
      {{"--socket", "/proc/no-such-dir/s.sock"}, 1, "cannot create"},
  };
  for (const auto& c : cases) {
    ServerProcess process;
    auto args = c.args;
    if (args[0] != "--socket") args.insert(args.end(), {"--socket", socketPath_});
    args.insert(args.end(), {"--plugins", HAL_TEST_PLUGIN_DIR, "--state-dir", dir_ + "/state"});
    EXPECT_FALSE(process.start(SERVER_EXECUTABLE, args, 10000)) << c.args[0];
    int status = process.kill(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[0] << " " << status;
    EXPECT_NE(process.log().find(c.says), std::string::npos) << process.log();
  }
}

TEST_F(ServerProcessTest, HostsTheRealPlugInBundle) {
  std::string executable = std::string(REAL_PLUGIN_DIR) + "/ZelnarMarivaneIO2T.driver/Contents/Linux/ZelnarMarivaneIO2T";
  if (!std::filesystem::exists(executable)) GTEST_SKIP() << "the plug-in bundle is not built";
  StartServer(REAL_PLUGIN_DIR);
  Connect();
  ASSERT_EQ(GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyPlugInList), std::vector<AudioObjectID>{kPlugIn})
      << server_.log();
  auto custom = Global(kAudioObjectPropertyCustomPropertyInfoList);
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kPlugIn, &custom, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 12u * 393u);
  std::vector<std::uint8_t> info(100);
  size = 100;
  ASSERT_EQ(AudioObjectGetPropertyData(kPlugIn, &custom, 0, nullptr, &size, info.data()), 0);
  EXPECT_EQ(size, 96u);
}

// On the test clock the client waiting for its reply cannot move the
// clock: a write whose handling pauses on it (a main output mode change
// settles for a quarter second) still returns, the clock moved on by the
// pause.
TEST_F(ServerProcessTest, AClockAdvanceOfTooLongOrTooManyStepsIsRefusedWithTheClockUnmoved) {
  StartServer();
  Connect();
  constexpr std::uint64_t kTenMinutes = 10ull * 60 * 1'000'000'000;
  std::uint64_t before = 0, after = 0;
  ASSERT_EQ(transport_->advanceServerClock(0, 0, &before), 0);
  const std::pair<std::uint64_t, std::uint64_t> refused[] = {
      {~0ull, 1},                      // would loop without end
      {kTenMinutes + 1, 10'000'000},   // longer than ten minutes
      {kTenMinutes, 1'000'000},        // ten times as many steps
      {1'000'000'000, 1},              // a second in nanosecond steps
  };
  for (const auto& [nanoseconds, step] : refused) {
    EXPECT_EQ(transport_->advanceServerClock(nanoseconds, step), kAudioHardwareIllegalOperationError)
        << nanoseconds << " in steps of " << step;
  }
  ASSERT_EQ(transport_->advanceServerClock(0, 0, &after), 0);
  EXPECT_EQ(after, before);
  // The longest: ten minutes of 10 ms steps, and as many 1 ms steps.
  ASSERT_EQ(transport_->advanceServerClock(kTenMinutes, 0, &after), 0) << server_.log();
  EXPECT_EQ(after, before + kTenMinutes);
  ASSERT_EQ(transport_->advanceServerClock(kTenMinutes / 10, 1'000'000, &after), 0);
  EXPECT_EQ(after, before + kTenMinutes + kTenMinutes / 10);
}

TEST_F(ServerProcessTest, APauseWhileServingAWriteMovesTheTestClock) {
  std::string executable = std::string(REAL_PLUGIN_DIR) + "/ZelnarMarivaneIO2T.driver/Contents/Linux/ZelnarMarivaneIO2T";
  if (!std::filesystem::exists(executable)) GTEST_SKIP() << "the plug-in bundle is not built";
  StartServer(REAL_PLUGIN_DIR, {"slot1=1,slot2=5"});
  // The plug-in shows its units to the control application.
  hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
  Connect();
  // Matching waits two seconds; the unit then starts up.
  std::vector<AudioObjectID> systems, units;
  for (int i = 0; i < 60 && units.empty(); ++i) {
    ASSERT_EQ(transport_->advanceServerClock(500'000'000ull), 0);
    systems = GetIDs(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    if (systems.size() != 1) continue;
    UInt32 ids[8] = {};
    UInt32 length = 0;
    if (GetEnvelope(systems[0], FourCC("APOw"), 0, ids, sizeof ids, &length) == 0)
      units.assign(ids, ids + length / sizeof(UInt32));
  }
  ASSERT_FALSE(units.empty()) << server_.log();
  // A unit's properties are the system device's, the unit named in the
  // element's top byte.
  const AudioObjectID system = systems[0];
  const AudioObjectPropertyElement mainOutput = (units[0] & 0xFF000000u) | 1u;

  for (UInt32 wanted : {3u, 0u}) {
    std::uint64_t before = 0, after = 0;
    ASSERT_EQ(transport_->advanceServerClock(0, 0, &before), 0);
    auto write = std::async(std::launch::async, [&] {
      CFPropertyListRef envelope = envelopes::U32Envelope(wanted);
      const auto address = Global(FourCC("AEog"), mainOutput);
      const OSStatus status = AudioObjectSetPropertyData(system, &address, 0, nullptr, sizeof envelope, &envelope);
      CFRelease(envelope);
      return status;
    });
    if (write.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      server_.process().kill(SIGKILL);  // ends the call in flight
      FAIL() << "the write of main output mode " << wanted << " never returned";
    }
    EXPECT_EQ(write.get(), 0);
    ASSERT_EQ(transport_->advanceServerClock(0, 0, &after), 0);
    EXPECT_GE(after - before, 250'000'000ull) << wanted;
    UInt32 value = 99, length = 0;
    ASSERT_EQ(GetEnvelope(system, FourCC("AEog"), mainOutput, &value, sizeof value, &length), 0);
    EXPECT_EQ(value, wanted);
  }

  // The clock held by the test, the pause moves it no more: the write
  // returns only once the test moved the clock over the pause, and the
  // clock moved by the test's advances alone. (The server answers one
  // connection's requests in turn: the test moves the clock through a
  // connection of its own.)
  hal::SocketTransport clock(socketPath_);
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return clock.isConnected(); }, 20000));
  ASSERT_EQ(clock.holdServerClock(true), 0);
  std::uint64_t before = 0, after = 0;
  ASSERT_EQ(clock.advanceServerClock(0, 0, &before), 0);
  auto write = std::async(std::launch::async, [&] {
    CFPropertyListRef envelope = envelopes::U32Envelope(3);
    const auto address = Global(FourCC("AEog"), mainOutput);
    const OSStatus status = AudioObjectSetPropertyData(system, &address, 0, nullptr, sizeof envelope, &envelope);
    CFRelease(envelope);
    return status;
  });
  std::uint64_t advanced = 0;
  while (write.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && advanced < 60'000'000'000ull &&
         clock.advanceServerClock(10'000'000ull) == 0)
    advanced += 10'000'000ull;
  if (write.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    server_.process().kill(SIGKILL);  // ends the call in flight
    FAIL() << "the write never returned while the test moved the clock";
  }
  EXPECT_EQ(write.get(), 0);
  ASSERT_EQ(clock.advanceServerClock(0, 0, &after), 0);
  EXPECT_GE(advanced, 250'000'000ull);
  EXPECT_EQ(after - before, advanced);
  ASSERT_EQ(clock.holdServerClock(false), 0);
}

}  // namespace

