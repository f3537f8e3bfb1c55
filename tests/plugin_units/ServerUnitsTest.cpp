// The built plug-in bundle in the in-process audio server with a simulated
// unit, on the manual clock: the unit's system device reaches the clients,
// and a client that answers a change notice by calling the plug-in again
// is served, since the server never calls back into the plug-in from
// inside its change notices.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "../support/FileRewrites.h"
#include "../support/PlugInServer.h"
#include "MainLoopThread.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

// {"PropertyData": the 4 bytes of value}, as the clients send custom values.
CFDictionaryRef CreateEnvelope(UInt32 value) {
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(&value), sizeof value);
  const void* keys[] = {CFSTR("PropertyData")};
  const void* values[] = {data};
  CFDictionaryRef envelope = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks);
  CFRelease(data);
  return envelope;
}

OSStatus SetSnapshotDirty(AudioObjectID device, UInt32 value) {
  const AudioObjectPropertyAddress a{FourCC("AESd"), kAudioObjectPropertyScopeGlobal, 0};
  CFDictionaryRef envelope = CreateEnvelope(value);
  const OSStatus status = AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof envelope, &envelope);
  CFRelease(envelope);
  return status;
}

class ServerUnits : public plugin_server::PlugInServerTest {
 protected:
  ServerUnits() : PlugInServerTest("units-server") {}
};

TEST_F(ServerUnits, UnitShowsTheSystemDeviceAndNoticesNeverReEnterThePlugIn) {
  EXPECT_TRUE(devices().empty()) << "no unit, no device";
  sim::UnitConfig config;
  config.moduleTypes = {1, 5};
  unit = std::make_unique<sim::SimulatedUnit>(config);
  unit->plug();
  run(10000);
  const std::vector<AudioObjectID> shown = devices();
  ASSERT_EQ(shown.size(), 1u) << "the audio system device is shown";
  const AudioObjectID device = shown[0];

  // Each notice of 'AESd' is answered with another write of 'AESd', which
  // makes the plug-in queue the next notice while its queue delivers.
  dispatch_queue_t clientQueue = dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL);
  std::atomic<int> notices{0};
  const AudioObjectPropertyAddress dirty{FourCC("AESd"), kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectPropertyListenerBlock listener = [&](UInt32, const AudioObjectPropertyAddress*) {
    const int n = ++notices;
    if (n < 4) SetSnapshotDirty(device, n % 2 == 1 ? 0 : 1);
  };
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(device, &dirty, clientQueue, listener), 0);
  ASSERT_EQ(SetSnapshotDirty(device, 1), 0);
  for (int i = 0; i < 300 && notices < 4; ++i) run(10);
  EXPECT_GE(notices.load(), 4);
  AudioObjectRemovePropertyListenerBlock(device, &dirty, clientQueue, listener);
  dispatch_sync(clientQueue, [] {});
  dispatch_release(clientQueue);

  unit->unplug();
  run(2000);
  EXPECT_TRUE(devices().empty()) << "the last unit leaving hides the system device";
}

// The plug-in stores its settings (the units, the system settings and the
// time of the store: three keys) four to five seconds after the last
// change; the server writes its storage file once per such store, and not
// at all while changes keep coming or nothing changes.
TEST_F(ServerUnits, TheSettingsFileIsRewrittenOncePerStore) {
  sim::UnitConfig config;
  config.moduleTypes = {1, 5};
  unit = std::make_unique<sim::SimulatedUnit>(config);
  unit->plug();
  run(12000);  // the arrival and what it stores
  const std::vector<AudioObjectID> shown = devices();
  ASSERT_EQ(shown.size(), 1u);
  const AudioObjectID device = shown[0];
  const std::string file = "com.zelnar.driver.MarivaneIO2T.plist";
  ASSERT_TRUE(std::filesystem::exists(stateDir / file));
  filerewrites::FileRewrites rewrites(stateDir.string());
  ASSERT_TRUE(rewrites.watching());

  // One change, then silence: one rewrite, four to five seconds later.
  ASSERT_EQ(SetSnapshotDirty(device, 1), 0);
  run(3800);
  EXPECT_EQ(rewrites.of(file), 0) << "stored before four seconds";
  run(1500);
  EXPECT_EQ(rewrites.of(file), 1);
  run(10000);
  EXPECT_EQ(rewrites.of(file), 1) << "rewritten with nothing changed";

  // Changes every 100 ms for three seconds put the store off; it follows
  // the last one, once.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(SetSnapshotDirty(device, static_cast<UInt32>(i % 2)), 0);
    run(100);
  }
  EXPECT_EQ(rewrites.of(file), 1) << "stored while the changes kept coming";
  run(5300);
  EXPECT_EQ(rewrites.of(file), 2);
  run(10000);
  EXPECT_EQ(rewrites.of(file), 2);
  for (const auto& [name, count] : rewrites.all())
    if (name != file) ADD_FAILURE() << name << " rewritten " << count << " times";
}

}  // namespace
