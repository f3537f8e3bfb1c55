/*
 * Runs each test against its own server, living in the test process with an empty temporary state
 * directory. The property helpers go through the client library, whose calls the installed
 * transport carries to that server and on to the plug-in, while the control pointer reads the
 * plug-in's record directly. Order matters: the plug-in has to be loaded before its record can be
 * found, and teardown disconnects the client before it drops the server.
 */
#pragma once
// Fixture of the server tests: a server over a private state directory
// with the test plug-in loaded, and this process connected to it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestPlugInControl.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"

namespace haltest {

inline constexpr const char* kTestBundleID = "com.marivane.test.HalTestPlugIn";

inline AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

inline std::string MakeTempDir() {
  // mkdtemp overwrites the X characters in place, so it needs this writable string. An empty
  // result means failure, which SetUp asserts on.
  std::string pattern = (std::filesystem::temp_directory_path() / "hal-test-XXXXXX").string();
  char* dir = ::mkdtemp(pattern.data());
  return dir ? std::string(dir) : std::string();
}

// The control record of the loaded test plug-in.
inline Control* LoadedControl() {
  // RTLD_NOLOAD finds the module only if it is already loaded, so this gives null before
  // loadPlugIn. The dlclose below drops just the reference taken here.
  void* handle = ::dlopen(HAL_TEST_EXECUTABLE, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<Control* (*)()>(::dlsym(handle, "HalTestPlugIn_Control"));
  ::dlclose(handle);
  return fn ? fn() : nullptr;
}

inline OSStatus GetU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32* value) {
  auto a = Global(selector);
  UInt32 size = sizeof *value;
  return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, value);
}

inline OSStatus SetU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 value) {
  auto a = Global(selector);
  return AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value);
}

// An error and an empty list look the same to the caller: both give an empty vector.
inline std::vector<AudioObjectID> GetIDs(AudioObjectID object, AudioObjectPropertySelector selector) {
  auto a = Global(selector);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / 4);
  if (ids.empty()) return ids;
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, ids.data()) != 0) return {};
  // The second call may return less than the first announced: 8 bytes expected but 4 delivered
  // leaves one ID, not a trailing zero.
  ids.resize(size / 4);
  return ids;
}

// A listener block registered for the scope of a test (the client
// library's registrations outlive a test otherwise).
class ScopedListener {
 public:
  ScopedListener(AudioObjectID object, AudioObjectPropertyAddress address, dispatch_queue_t queue,
                 AudioObjectPropertyListenerBlock block)
      : object_(object), address_(address), queue_(queue), block_(std::move(block)) {
    // Registers the member, since the parameter has been moved from; the destructor then removes
    // with the same stored arguments.
    status = AudioObjectAddPropertyListenerBlock(object_, &address_, queue_, block_);
  }
  ~ScopedListener() {
    if (status == 0) AudioObjectRemovePropertyListenerBlock(object_, &address_, queue_, block_);
  }
  // A copy would remove the same registration a second time.
  ScopedListener(const ScopedListener&) = delete;
  ScopedListener& operator=(const ScopedListener&) = delete;
  OSStatus status;

 private:
  AudioObjectID object_;
  AudioObjectPropertyAddress address_;
  dispatch_queue_t queue_;
  AudioObjectPropertyListenerBlock block_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    stateDir = MakeTempDir();
    ASSERT_FALSE(stateDir.empty());
    // The sink captures this fixture, so TearDown has to clear it before the object goes away.
    hal::SetLogSink([this](const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line);
    });
    startServer();
    control = LoadedControl();
    ASSERT_NE(control, nullptr);
    {
      std::lock_guard lock(control->mutex);
      // The record belongs to the loaded module, not to the server, so events from starting up or
      // from earlier tests are dropped here. The counters are not reset; compare them with a value
      // read beforehand.
      control->clientEvents.clear();
      control->performed.clear();
    }
    hal::SetClientBundleIdentifier("com.marivane.test.Client");
    transport = hal::InstallInProcessTransport(server);
    plugInID = server->plugInObjectIDs().at(0);
  }

  void TearDown() override {
    hal::SetClientTransport(nullptr);
    transport.reset();
    server.reset();
    // Work still queued may write to the log, so it is drained before the sink is removed and the
    // directory deleted.
    dispatch::WaitUntilQuiet();
    hal::SetLogSink(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
  }

  // Uses the same stateDir on each call, so a test can start another server over the state an
  // earlier one left.
  void startServer() {
    server = std::make_shared<hal::AudioServer>(hal::AudioServer::Options{stateDir});
    ASSERT_TRUE(server->loadPlugIn(HAL_TEST_BUNDLE));
    // The server tells its clients about the new plug-in asynchronously.
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
  }

  // Matches within single lines; text spread over two log entries is not found.
  bool logContains(const std::string& text) {
    std::lock_guard lock(logMutex);
    for (auto& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::string stateDir;
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<hal::InProcessTransport> transport;
  Control* control = nullptr;
  AudioObjectID plugInID = 0;
  std::mutex logMutex;
  std::vector<std::string> log;
};

}  // namespace haltest
