// IO procs across processes: marivane-audio-server as a child process on
// the test clock; the test process (and a helper client process) run IO
// procs on its devices through the socket transport.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/ChildEnvironment.h"
#include "../support/LoopbackSignal.h"
#include "../support/TestClockServer.h"
#include "audiounit/AudioUnit.h"
#include "dispatch/Clock.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "hal/SocketTransport.h"
#include "hal/WireProtocol.h"

namespace {

// Checks that audio IO procs behave across process boundaries: a server child runs on a clock that
// the tests step, and procs run in this process or in a helper client. The status tests run one
// table of calls through two transports, then speak the wire protocol over a raw socket. The
// RemoteIO fixture starts a looped-back device, installs the client transport that later
// AudioDevice calls go through, and moves server time with advance(). Procs share counters with
// the test, so results are read under a mutex or from atomics. Real-time waits serve only to bound
// what another process does.
constexpr std::uint64_t kMs = 1'000'000ull;

// Waits in real time (bounded) for what another process does: a connection.
template <typename F>
bool WaitFor(F condition, int seconds = 10) {
  // The deadline uses the steady clock, not the server's test clock. The condition is tested
  // before the deadline, so it is checked at least once even with zero seconds, and a success
  // during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Asks for the byte size first, then for the IDs themselves. A failure of either call gives an
// empty list, which the caller sees as a wrong device count.
std::vector<AudioObjectID> Devices() {
  const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return {};
  // The second call rewrites size with the bytes it delivered, so a list that shrank between the
  // two calls carries no stale zero IDs at its end.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// The status is not returned. A call that fails without writing leaves 0xFFFFFFFF, which no
// comparison with 0 or 1 in these tests can mistake for a running state.
UInt32 DeviceUInt32(AudioObjectID device, AudioObjectPropertySelector selector,
                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const AudioObjectPropertyAddress a{selector, scope, 0};
  UInt32 value = 0xFFFFFFFF;
  UInt32 size = sizeof value;
  AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &value);
  return value;
}

// Touches neither its buffers nor its client data, so the status table can register it with a null
// data pointer.
OSStatus NoProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                AudioBufferList*, const AudioTimeStamp*, void*) {
  return 0;
}

// --- One table of IO-proc calls, in process and over the socket ------------

// Runs the calls in order on a valid device and answers their statuses.
std::vector<OSStatus> RunStatusTable(AudioObjectID device) {
  const AudioObjectID bad = 0x55;
  // A non-null ID that no create call handed out. The table expects a refusal wherever it is used.
  const auto unknown = reinterpret_cast<AudioDeviceIOProcID>(0x1234);
  AudioDeviceIOProcID proc = nullptr;
  // Takes the result of the creates that are meant to fail, so that proc is set only by the one
  // that succeeds.
  AudioDeviceIOProcID ignored = nullptr;
  // The lambdas capture by reference because the whole list is built while proc is still null;
  // each reads proc when it is run. The order matters: the create at index 9 supplies the ID for
  // the starts and stops after it, and the last two entries reuse it after its destruction.
  const std::vector<std::function<OSStatus()>> calls = {
      [&] { return AudioDeviceCreateIOProcID(bad, NoProc, nullptr, &ignored); },
      [&] { return AudioDeviceCreateIOProcID(device, nullptr, nullptr, &ignored); },
      [&] { return AudioDeviceCreateIOProcID(device, NoProc, nullptr, nullptr); },
      [&] { return AudioDeviceDestroyIOProcID(device, unknown); },
      [&] { return AudioDeviceStart(device, unknown); },
      [&] { return AudioDeviceStop(device, unknown); },
      [&] { return AudioDeviceStart(bad, unknown); },
      [&] { return AudioDeviceStop(bad, nullptr); },
      [&] { return AudioDeviceDestroyIOProcID(bad, unknown); },
      [&] { return AudioDeviceCreateIOProcID(device, NoProc, nullptr, &proc); },
      [&] { return AudioDeviceStart(device, proc); },
      [&] { return AudioDeviceStart(device, proc); },  // a second start
      [&] { return AudioDeviceStop(device, proc); },
      [&] { return AudioDeviceStop(device, proc); },
      [&] { return AudioDeviceStart(device, nullptr); },
      [&] { return AudioDeviceStop(device, nullptr); },
      [&] { return AudioDeviceStop(device, nullptr); },  // no start left
      [&] { return AudioDeviceDestroyIOProcID(device, proc); },
      [&] { return AudioDeviceDestroyIOProcID(device, proc); },
      [&] { return AudioDeviceStart(device, proc); },
  };
  std::vector<OSStatus> statuses;
  for (auto& call : calls) statuses.push_back(call());
  return statuses;
}

TEST(IOProcStatuses, AreTheSameInProcessAndOverTheSocket) {
  dispatch::UseManualClock();
  constexpr AudioObjectID kTestDevice = 2;  // the IO test plug-in's device
  const OSStatus nope = kAudioHardwareIllegalOperationError, bad = kAudioHardwareBadDeviceError;
  // Entry i belongs to call i of the table. A bad device is reported ahead of an unknown proc:
  // index 4 starts an unknown proc on the good device and gets nope, index 6 does so on the bad
  // one and gets bad. Repeated starts and surplus stops succeed (indices 11, 13 and 16), while a
  // second destroy and a start after it fail (18 and 19).
  const std::vector<OSStatus> expected = {bad, nope, nope, nope, nope, nope, bad, bad, bad, 0,
                                          0,   0,    0,    0,    0,    0,    0,   0,   nope, nope};

  const std::string dir = servertest::MakeTempDir("remote-io-");
  std::vector<OSStatus> inProcess;
  {
    auto server = std::make_shared<hal::AudioServer>(hal::AudioServer::Options{dir + "/in-process"});
    ASSERT_TRUE(server->loadPlugIn(HAL_IO_TEST_BUNDLE));
    hal::InstallInProcessTransport(server);
    inProcess = RunStatusTable(kTestDevice);
    // Uninstalls the in-process transport before the block ends, so the second half cannot be
    // answered by this server.
    hal::SetClientTransport(nullptr);
  }
  EXPECT_EQ(inProcess, expected);

  servertest::TestClockServer process;
  ASSERT_TRUE(process.start(SERVER_EXECUTABLE, HAL_IO_TEST_PLUGIN_DIR, {}, "remote-io-")) << process.log();
  std::vector<OSStatus> overSocket;
  {
    auto transport = hal::InstallSocketTransport(process.socket());
    // Installing the transport does not mean that it is connected yet; calls made too early would
    // test the connection instead of the statuses.
    ASSERT_TRUE(WaitFor([&] { return transport->isConnected(); })) << process.log();
    overSocket = RunStatusTable(kTestDevice);
    hal::SetClientTransport(nullptr);
  }
  // Compared with the in-process result rather than the expected table, so a difference between
  // the transports shows up even when both stray from the table.
  EXPECT_EQ(overSocket, inProcess) << process.log();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Descriptors have no business coming from a client: the server closes any
// it receives (here the write end of a pipe, whose reader then sees the end).
TEST(IOProcStatuses, TheServerDropsDescriptorsAClientSends) {
  servertest::TestClockServer process;
  ASSERT_TRUE(process.start(SERVER_EXECUTABLE, HAL_IO_TEST_PLUGIN_DIR, {}, "remote-io-")) << process.log();
  // A plain socket instead of the client transport, because the test has to attach a descriptor to
  // frames it builds itself.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", process.socket().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);

  hal::wire::Writer hello;
  hello.u32(hal::wire::kProtocolVersion).string("com.marivane.test.Descriptors");
  std::vector<std::uint8_t> frame = hello.frame(hal::wire::MessageType::Hello, 0);
  hal::wire::Writer attach;
  attach.u32(2);
  const auto second = attach.frame(hal::wire::MessageType::AttachIO, 1);
  // Both frames go out in one buffer, so the descriptor arrives along with a hello and an
  // attachment that the server still has to answer.
  frame.insert(frame.end(), second.begin(), second.end());
  // Passing a descriptor gives the receiver its own duplicate. The test therefore closes its write
  // end right afterwards; otherwise the pipe would stay open through this process and the poll
  // below would time out whatever the server did.
  ASSERT_TRUE(hal::wire::SendWithDescriptors(fd, frame.data(), frame.size(), &pipeFds[1], 1));
  ::close(pipeFds[1]);

  // Both replies come (the hello's and the attachment's); the attachment
  // still works.
  std::uint8_t head[hal::wire::kHeaderSize];
  hal::wire::Header header;
  std::vector<std::uint8_t> body;
  // Each pass reads a fixed-size header, then as many bytes as it announces. The second pass
  // overwrites body, so what remains afterwards is the attachment's reply.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(hal::wire::ReadAll(fd, head, sizeof head));
    ASSERT_TRUE(hal::wire::DecodeHeader(head, &header));
    body.resize(header.bodySize);
    ASSERT_TRUE(hal::wire::ReadAll(fd, body.data(), body.size()));
  }
  std::uint32_t status = 1;
  // The reply's body begins with its status, copied out bytewise because the buffer promises no
  // alignment for a 32-bit read.
  std::memcpy(&status, body.data(), 4);
  EXPECT_EQ(status, 0u);
  // Nothing is ever written to the pipe, so the poll wakes for the hang-up, which is reported even
  // though only POLLIN is asked for. The read of 0 bytes then confirms that no write end is left.
  pollfd p{pipeFds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the server still holds the pipe";
  char byte;
  EXPECT_EQ(::read(pipeFds[0], &byte, 1), 0);
  ::close(pipeFds[0]);
  ::close(fd);
}

// --- The RemoteIO suite: a looped-back simulated unit ----------------------

// A helper client process with its standard input and output.
class ChildClient {
 public:
  // Ends the child even when a failed assertion leaves the test early.
  ~ChildClient() { kill(); }
  // Connects the child's standard input and output to two pipes and runs the helper with args
  // after its program path. False means that a pipe, the fork or the stream failed; a failed exec
  // shows only later, as an empty readLine().
  bool start(const std::vector<std::string>& args) {
    int in[2], out[2];
    // With close-on-exec, the helper keeps only the copies that dup2 makes on 0 and 1. An
    // inherited extra write end would keep a pipe from reporting its end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv{REMOTE_IO_CLIENT};
    argv.insert(argv.end(), args.begin(), args.end());
    // Holds pointers into the strings of argv, which must not change from here on. The list is
    // built before the fork, so the child allocates nothing for it, and execv needs the closing
    // null.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Read before the fork, since getpid() in the child would give the child's own ID.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      childenv::EndWithParent(parent);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = ::fdopen(out[0], "r");
    return pid_ > 0 && fromChild_;
  }
  // Blocks until the helper writes a line or closes its output. The newline is removed; an empty
  // result stands for the end, an error or an empty line alike.
  std::string readLine() {
    char buffer[256];
    if (!fromChild_ || !std::fgets(buffer, sizeof buffer, fromChild_)) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  long late() {
    if (::write(toChild_, "late\n", 5) != 5) return -1;
    const std::string line = readLine();
    // rfind at position 0 tests for the prefix only, and 5 is its length: "late 12" gives 12. Any
    // other answer, or none, gives -1.
    return line.rfind("late ", 0) == 0 ? std::stol(line.substr(5)) : -1;
  }
  // May be called repeatedly, as a test does before the destructor: each handle is reset once
  // released. The test of pid_ is essential, because kill() with -1 would signal every process
  // this one may signal. Waiting for the child reaps it and ensures that it is gone on return.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_) std::fclose(fromChild_);
    toChild_ = -1;
    fromChild_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  // Owns the read end of the child's output; closing the stream closes the descriptor too.
  FILE* fromChild_ = nullptr;
};

// Gives each test its own server with one looped-back device and a connected transport. Tests
// start procs, step the clock with advance(), then stop and destroy the procs before reading
// client_.
class RemoteIO : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(E2E_PLUGIN_DIR).empty()) GTEST_SKIP() << "the plug-in bundle is not built";
    // Comes before the start because the extensions variable is built from the server's directory
    // and has to be set before the server is launched.
    ASSERT_TRUE(server_.prepare("remote-io-"));
    ::setenv("MARIVANE_EXTENSIONS_DIR", (server_.dir() + "/extensions").c_str(), 1);
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {"slot1=1,slot2=1,loopback=1"})) << server_.log();
    socketPath_ = server_.socket();
    hal::SetClientBundleIdentifier("com.marivane.test.RemoteIO");
    transport_ = hal::InstallSocketTransport(socketPath_);
    ASSERT_TRUE(WaitFor([&] { return transport_->isConnected(); })) << server_.log();
    advance(10'000 * kMs);  // the unit is matched and starts up
    const auto devices = Devices();
    ASSERT_EQ(devices.size(), 1u) << server_.log();
    device_ = devices[0];
    // Filled in before startLoop() hands client_ to a proc, so the test does not write these
    // fields while a proc may be running.
    client_.latencyIn = DeviceUInt32(device_, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput);
    client_.latencyOut = DeviceUInt32(device_, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput);
  }
  // Also runs after a skipped or failed SetUp, when transport_ may still be null. The client side
  // is detached first, then the server is killed without waiting for an orderly exit.
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.process().kill(SIGKILL);
    server_.stop();
  }
  // A failed assertion here returns from this helper only; the test is marked as failed but its
  // body goes on.
  void advance(std::uint64_t nanoseconds) {
    ASSERT_EQ(transport_->advanceServerClock(nanoseconds), 0) << server_.log();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The caller must
  // stop and destroy the proc, since it works on client_, which dies with the fixture.
  AudioDeviceIOProcID startLoop() {
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(device_, &loopback::LoopClient::Proc, &client_, &proc), 0);
    EXPECT_EQ(AudioDeviceStart(device_, proc), 0);
    return proc;
  }

  std::string socketPath_;
  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  AudioObjectID device_ = 0;
  loopback::LoopClient client_;
};

TEST_F(RemoteIO, AClientsSignalComesBackSampleExactOneBufferLaterThanInProcess) {
  const UInt32 frames = DeviceUInt32(device_, kAudioDevicePropertyBufferFrameSize);
  const UInt32 safetyOut = DeviceUInt32(device_, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput);
  ASSERT_GT(frames, 0u);
  AudioDeviceIOProcID proc = startLoop();
  advance(1000 * kMs);
  EXPECT_EQ(transport_->lateCycles(device_), 0u);
  EXPECT_EQ(AudioDeviceStop(device_, proc), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device_, proc), 0);

  std::lock_guard<std::mutex> lock(client_.mutex);
  // More than 50 cycles in one second of server time requires buffers shorter than 20 ms.
  EXPECT_GT(client_.cycles, 50);
  EXPECT_GT(client_.matched, 4096) << "samples that came back";
  EXPECT_EQ(client_.mismatched, 0);
  // In process a proc's output time lies one buffer (and the safety offset
  // and latency) after now; here it lies a buffer later still.
  EXPECT_EQ(client_.lead, 2.0 * frames + safetyOut + client_.latencyOut);
}

TEST_F(RemoteIO, ABlockedClientIsSilentAndLateWhileOthersGoOnAndIsDroppedWhenKilled) {
  ChildClient blocked;
  ASSERT_TRUE(blocked.start({socketPath_, std::to_string(device_), "block"}));
  // Waiting for this line makes sure that the helper's proc is started before the clock moves.
  ASSERT_EQ(blocked.readLine(), "started") << server_.log();
  AudioDeviceIOProcID proc = startLoop();
  advance(500 * kMs);  // the first step waits a bounded time for the blocked client, then goes on
  // Asked of the helper, because late cycles are counted per client: this process expects 0 for
  // the same device further down.
  const long lateBefore = blocked.late();
  advance(500 * kMs);
  const long lateAfter = blocked.late();
  EXPECT_GT(lateBefore, 0);
  EXPECT_GT(lateAfter, lateBefore + 20) << "about one late cycle per buffer";
  {
    // The blocked client's output (0.5) never reached the device.
    std::lock_guard<std::mutex> lock(client_.mutex);
    EXPECT_GT(client_.matched, 4096);
    EXPECT_EQ(client_.mismatched, 0);
  }
  EXPECT_EQ(transport_->lateCycles(device_), 0u);

  // The device runs while the blocked client's proc is started.
  EXPECT_EQ(AudioDeviceStop(device_, proc), 0);
  // This process has stopped its proc, so only the helper's start can keep the device running.
  advance(100 * kMs);
  EXPECT_EQ(DeviceUInt32(device_, kAudioDevicePropertyDeviceIsRunning), 1u);
  blocked.kill();
  // The server hears the client go and stops the device on its own clock.
  EXPECT_TRUE(servertest::StepServerUntil(
      *transport_, [&] { return DeviceUInt32(device_, kAudioDevicePropertyDeviceIsRunning) == 0; }, 1000, 10 * kMs))
      << server_.log();
  // The server serves on.
  EXPECT_EQ(AudioDeviceStart(device_, proc), 0);
  // Stopping did not unregister the proc, so the same ID can be started again after the other
  // client has gone.
  advance(100 * kMs);
  EXPECT_EQ(DeviceUInt32(device_, kAudioDevicePropertyDeviceIsRunning), 1u);
  EXPECT_EQ(AudioDeviceStop(device_, proc), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device_, proc), 0);
}

// An output unit in this process plays through the server: a constant on
// client channel 0 comes back exactly on the looped-back device's input.
TEST_F(RemoteIO, AnOutputUnitPlaysThroughTheServerFromAnotherProcess) {
  const AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                       kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit unit = nullptr;
  ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &desc), &unit), 0);
  ASSERT_EQ(AudioUnitInitialize(unit), 0);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device_,
                                 sizeof device_), 0);
  auto render = [](void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                   AudioBufferList* data) -> OSStatus {
    for (UInt32 b = 0; b < data->mNumberBuffers; ++b) {
      auto* samples = static_cast<float*>(data->mBuffers[b].mData);
      // Only the first buffer carries the constant, and 0.25 is exact in a float, so the listener
      // can compare with == and detect any change of gain or mixing.
      for (UInt32 i = 0; i < frames; ++i) samples[i] = b == 0 ? 0.25f : 0.0f;
    }
    return 0;
  };
  AURenderCallbackStruct cb{render, nullptr};
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb),
            0);

  // A proc that only listens to the device's input channel 0.
  struct Heard {
    // Atomic because the proc adds to it while the test owns and later reads it.
    std::atomic<long> quarter{0};
  } heard;
  auto listen = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void* data) -> OSStatus {
    const AudioBuffer& b = input->mBuffers[0];
    const auto* samples = static_cast<const float*>(b.mData);
    long n = 0;
    // A sample is four bytes, and stepping by the channel count picks channel 0 out of interleaved
    // data: 32 bytes with 2 channels are 8 samples, of which 0, 2, 4 and 6 are examined.
    for (UInt32 i = 0; i < b.mDataByteSize / 4; i += b.mNumberChannels) n += samples[i] == 0.25f;
    static_cast<Heard*>(data)->quarter += n;
    return 0;
  };
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device_, listen, &heard, &proc), 0);
  // The listener starts before the unit, so it is already in place when the unit's first frames
  // come back.
  ASSERT_EQ(AudioDeviceStart(device_, proc), 0);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  advance(500 * kMs);
  EXPECT_EQ(AudioOutputUnitStop(unit), 0);
  EXPECT_EQ(AudioDeviceStop(device_, proc), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device_, proc), 0);
  EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
  EXPECT_GT(heard.quarter.load(), 4096) << "frames of the unit's output that came back";
}

}  // namespace
