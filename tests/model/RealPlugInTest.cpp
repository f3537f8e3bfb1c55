// The device model against the real plug-in, loaded by the in-process audio
// server, with no unit attached.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../support/InProcessServer.h"
#include "AudioHALObjects.h"
#include "CoreAudioDevicesManager.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioServer.h"

namespace {

// Counts the manager's listener calls and keeps the sizes of the lists passed with the latest
// added call, so a test can compare totals after pumping.
class Recorder : public devicesChangedListener {
 public:
  explicit Recorder(std::optional<std::vector<std::string>> interest) : interest_(std::move(interest)) {}
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                    const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    ++added;
    lastAdded = devices.size();
    lastCurrent = current.size();
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>&,
                      const std::vector<std::shared_ptr<AudioDevice>>&) override {
    ++removed;
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override { return interest_; }
  int added = 0;
  int removed = 0;
  // Starts at 99 so that an expected 0 can only come from a call that really delivered an empty
  // list.
  std::size_t lastAdded = 99;
  std::size_t lastCurrent = 99;

 private:
  std::optional<std::vector<std::string>> interest_;
};

// Returns after two passes in a row that ran nothing; a pass that ran something resets the count.
// Pass results of 3, 0, 1, 0, 0 give quiet counts of 0, 1, 0, 1, 2, so five passes. Work that
// keeps queueing more work that is due at once would keep it looping.
void Pump() {
  for (int quiet = 0; quiet < 2;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
}

class RealPlugInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    dispatch::RunMainLoopOnce();
    std::string pattern = (std::filesystem::temp_directory_path() / "model-plugin-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable; afterwards it holds the
    // name of the directory made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    stateDir_ = pattern;
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer(stateDir_, ZELNAR_PLUGIN_BUNDLE_DIR);
    // Stored before the check on loaded, because a failed ASSERT leaves SetUp at once and TearDown
    // still has to release the server.
    server_ = started.server;
    ASSERT_TRUE(started.loaded);
    transport_ = started.transport;
  }
  void TearDown() override {
    // Queued work runs while the transport is still installed; only then are the transport and
    // server dropped, and the state directory goes last.
    Pump();
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
  }

  std::string stateDir_;
  std::shared_ptr<hal::AudioServer> server_;
  std::shared_ptr<hal::InProcessTransport> transport_;
};

TEST_F(RealPlugInTest, StartUpWithoutUnitsGivesOneEmptyAdded) {
  auto app = std::make_shared<Recorder>(std::vector<std::string>{"ZelnarThunderboltDevice:MarivaneIO2"});
  auto manager = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{app});
  // Creation itself must not call the listener; the first report comes through the main loop.
  EXPECT_EQ(app->added, 0);
  Pump();
  EXPECT_EQ(app->added, 1);
  EXPECT_EQ(app->lastAdded, 0u);
  EXPECT_EQ(app->lastCurrent, 0u);
  EXPECT_EQ(app->removed, 0);

  // The system object and the plug-in are in the tables; no device is.
  ASSERT_TRUE(manager->objects().count(kAudioObjectSystemObject));
  EXPECT_NE(std::dynamic_pointer_cast<AudioSystemObject>(manager->objects().at(kAudioObjectSystemObject)), nullptr);
  const AudioObjectID plugIn = server_->plugInObjectIDs().at(0);
  ASSERT_TRUE(manager->objects().count(plugIn));
  EXPECT_NE(std::dynamic_pointer_cast<AudioHALPlugIn>(manager->objects().at(plugIn)), nullptr);
  EXPECT_TRUE(manager->devices().empty());

  // The plug-in's custom list is the envelope's guide: its selectors are
  // custom for the plug-in object.
  auto plugInObject = manager->objects().at(plugIn);
  EXPECT_TRUE(plugInObject->isCustomProperty(FourCC("APOw")));
  EXPECT_FALSE(plugInObject->isCustomProperty(FourCC("lnam")));
}

}  // namespace
