// The device base: visibility, initialisation and the related-object list,
// notices through the delegate, the controller registry and the volume law.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "RecordingDelegate.h"
#include "ZelnarAudioDevice.h"

namespace {

// Exercises the state ZelnarAudioDevice keeps for its subclasses, through a minimal concrete
// device that says how many object IDs it needs and takes the first one given as its own. Notices
// the device raises go up to a RecordingDelegate, where the tests read them back. The
// related-object list exists only between initialize and uninitialize and decides which objects
// may send notices. The control registry is filled separately and works without initialize. A
// second subclass adds channel counts and a routing model for the description given to the routing
// manager.
class TestDevice : public ZelnarAudioDevice {
 public:
  TestDevice(ZelnarPlugInDelegate* delegate, UInt32 needed = 3)
      : ZelnarAudioDevice(delegate, 0, 0, 0, UnitRoleDescription{}, false), needed_(needed) {}
  UInt32 getNumberOfAudioObjectIDsNecessary() override { return needed_; }
  // Reads ids[0] without a check, so the list must hold at least one ID.
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>& ids) override {
    audioObjectID_ = ids[0];
    return true;
  }
  using ZelnarAudioDevice::exposedWhileHidden_;

 private:
  UInt32 needed_;
};

TEST(DeviceBase, StartsHiddenAndSetHiddenAnswersWhetherItChanged) {
  RecordingDelegate delegate;
  TestDevice device(&delegate);
  EXPECT_TRUE(device.isHidden(false));
  // The device is already hidden, so hiding it again changes nothing and the answer is false.
  EXPECT_FALSE(device.setHidden(true));
  EXPECT_TRUE(device.isHidden(false));
  EXPECT_TRUE(device.setHidden(false));
  EXPECT_FALSE(device.isHidden(false));
  // Changing visibility sends no notice by itself. The return value is how a caller learns that
  // something changed.
  EXPECT_TRUE(delegate.notices.empty());

  TestDevice exposed(&delegate);
  exposed.exposedWhileHidden_ = true;
  EXPECT_TRUE(exposed.isHidden(false));
  // Passing true lets exposedWhileHidden_ count, so this hidden device is reported as visible.
  // Passing false, as above, gives the plain hidden state.
  EXPECT_FALSE(exposed.isHidden(true));
}

// The main loop changes visibility and sleep while the server's client
// threads read them (device lists, properties).
TEST(DeviceBase, VisibilityAndSleepAreReadOnOtherThreadsWhileTheMainLoopChangesThem) {
  RecordingDelegate delegate;
  TestDevice device(&delegate);
  std::atomic<bool> done{false};
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    int seen = 0;
    while (!done) {
      seen += static_cast<int>(device.isHidden(true)) + static_cast<int>(device.isAsleep());
      // Set after a first pair of reads, so the main thread starts its changes only once the
      // reader is running.
      reading = true;
    }
    EXPECT_GE(seen, 0);
  });
  while (!reading) std::this_thread::yield();
  int changes = 0;
  for (int i = 0; i < 2000; ++i) {
    // Even rounds show the device and odd rounds hide it. As it starts hidden, every call is a
    // real change, which gives 2000. The last round, 1999, hides and wakes it, hence the final
    // state checked below.
    changes += static_cast<int>(device.setHidden(i % 2 == 0 ? false : true));
    if (i % 2 == 0) device.SystemSleep(); else device.SystemWake();
  }
  done = true;
  reader.join();
  EXPECT_EQ(changes, 2000) << "every change answered as a change";
  EXPECT_TRUE(device.isHidden(false));
  EXPECT_FALSE(device.isAsleep());
}

TEST(DeviceBase, InitializeBuildsTheRelatedListAndNoticesPassOnlyForItsObjects) {
  RecordingDelegate delegate;
  TestDevice shortList(&delegate);
  // Two IDs do not meet the need for three, so initialize refuses and leaves the related list
  // empty.
  EXPECT_FALSE(shortList.initialize({5, 6}, 4));
  EXPECT_TRUE(shortList.getRelatedAudioObjectIDList().empty());

  TestDevice device(&delegate);
  ASSERT_TRUE(device.initialize({5, 6, 7}, 4));
  // The device's own IDs come first and the owner, 4, goes at the end. The owner being in the list
  // is what lets a notice for object 4 pass below.
  EXPECT_EQ(device.getRelatedAudioObjectIDList(), (std::vector<AudioObjectID>{5, 6, 7, 4}));
  EXPECT_TRUE(device.initialize({9, 10, 11}, 1)) << "a second initialize changes nothing";
  EXPECT_EQ(device.getAudioObjectID(), 5u);

  const AudioObjectPropertyAddress address{FourCC("nsrt"), kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_TRUE(device._notifyPropertyChanges(4, &address, 1));
  // Object 8 is not in the related list, so the call answers false and nothing reaches the
  // delegate. The count stays at one.
  EXPECT_FALSE(device._notifyPropertyChanges(8, &address, 1));
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].objectID, 4u);

  EXPECT_TRUE(device._notifyHierarchyChange(5));
  // Both selectors travel in a single notice, so the count grows by one, not two.
  ASSERT_EQ(delegate.notices.size(), 2u);
  EXPECT_EQ(delegate.notices[1].addresses[0].mSelector, FourCC("ownd"));
  EXPECT_EQ(delegate.notices[1].addresses[1].mSelector, FourCC("dev#"));

  // The new ID does not take the old one's place: 5 is removed from the front and 0x02000000 is
  // appended, so code must not expect the device's own ID at index 0.
  device.setAudioObjectID(0x02000000);
  EXPECT_EQ(device.getRelatedAudioObjectIDList(), (std::vector<AudioObjectID>{6, 7, 4, 0x02000000}));

  EXPECT_TRUE(device.uninitialize());
  EXPECT_TRUE(device.getRelatedAudioObjectIDList().empty());
  // Object 4 was accepted before. With the list emptied by uninitialize it no longer is.
  EXPECT_FALSE(device._notifyPropertyChanges(4, &address, 1));
}

TEST(DeviceBase, SetDisconnectedNotifiesOnce) {
  RecordingDelegate delegate;
  TestDevice device(&delegate, 1);
  ASSERT_TRUE(device.initialize({0x01000000}, 4));
  device.setDisconnected();
  device.setDisconnected();
  EXPECT_TRUE(device.isDisconnected());
  // The second call finds the device already disconnected and sends nothing. The one notice
  // carries the device's own ID.
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].objectID, 0x01000000u);
  EXPECT_EQ(delegate.notices[0].addresses[0].mSelector, FourCC("Afln"));
}

TEST(DeviceBase, ControllerRegistryLookUps) {
  RecordingDelegate delegate;
  TestDevice device(&delegate);
  device._registerAudioControllerObjectInformation(10, kAudioObjectPropertyScopeOutput, OutLev, 0);
  device._registerAudioControllerObjectInformation(11, kAudioObjectPropertyScopeInput, InGain, 1);
  device._registerAudioControllerObjectInformation(12, kAudioObjectPropertyScopeInput, InGain, 2);

  AudioObjectID id = 0;
  // The index counts only controls of the scope asked for, in order of registration: for input, 11
  // is at 0 and 12 at 1. The wildcard scope counts all three, which puts 12 at index 2.
  EXPECT_TRUE(device._getAudioControllerObjectIDAt(0, &id, kAudioObjectPropertyScopeInput));
  EXPECT_EQ(id, 11u);
  EXPECT_TRUE(device._getAudioControllerObjectIDAt(1, &id, kAudioObjectPropertyScopeInput));
  EXPECT_EQ(id, 12u);
  EXPECT_FALSE(device._getAudioControllerObjectIDAt(2, &id, kAudioObjectPropertyScopeInput));
  EXPECT_TRUE(device._getAudioControllerObjectIDAt(2, &id, kAudioObjectPropertyScopeWildcard));
  EXPECT_EQ(id, 12u);
  EXPECT_FALSE(device._getAudioControllerObjectIDAt(3, &id, kAudioObjectPropertyScopeWildcard));

  EXPECT_TRUE(device._getAudioControllerObjectID(InGain, 2, &id));
  EXPECT_EQ(id, 12u);
  EXPECT_FALSE(device._getAudioControllerObjectID(InGain, 3, &id));

  _ZelnarAudioControllerObjectType kind{};
  // Starts at a value no control here uses, so the 0 checked below must have been written by the
  // lookup.
  UInt32 element = 99;
  EXPECT_TRUE(device._getAudioControllerObjectInformation(10, &kind, &element));
  EXPECT_EQ(kind, OutLev);
  EXPECT_EQ(element, 0u);
  // Control 10 exists but was registered for output, so asking for it with the input scope fails.
  EXPECT_FALSE(device._getSpecificAudioControllerObjectInformation(10, kAudioObjectPropertyScopeInput, &kind,
                                                                   &element));
  EXPECT_EQ(ZelnarAudioDevice::_getScopeOfAudioControllerObjectType(OutMute), kAudioObjectPropertyScopeOutput);
  EXPECT_EQ(ZelnarAudioDevice::_getScopeOfAudioControllerObjectType(InType), kAudioObjectPropertyScopeInput);
  EXPECT_EQ(ZelnarAudioDevice::_getScopeOfAudioControllerObjectType(ClockSource), kAudioObjectPropertyScopeGlobal);
}

TEST(DeviceBase, MasterControlNoticesGoToTheRegisteredControls) {
  RecordingDelegate delegate;
  TestDevice device(&delegate);
  // With no level control registered there is no object to address, so nothing is sent.
  device._notifyCoreAudioMasterVolumeChange();
  EXPECT_TRUE(delegate.notices.empty());
  device._registerAudioControllerObjectInformation(8, kAudioObjectPropertyScopeOutput, OutLev, 0);
  device._registerAudioControllerObjectInformation(9, kAudioObjectPropertyScopeOutput, OutMute, 0);
  device._notifyCoreAudioMasterVolumeChange();
  device._notifyCoreAudioMasterMuteChange();
  ASSERT_EQ(delegate.notices.size(), 2u);
  EXPECT_EQ(delegate.notices[0].objectID, 8u);
  EXPECT_EQ(delegate.notices[0].addresses.size(), 2u);
  EXPECT_EQ(delegate.notices[1].objectID, 9u);
  EXPECT_EQ(delegate.notices[1].addresses[0].mSelector, FourCC("bcvl"));
}

TEST(DeviceBase, VolumeLaw) {
  RecordingDelegate delegate;
  TestDevice device(&delegate);  // minimum -64 dB
  // The law has a step at the bottom. Exactly the minimum gives 0, while just above it the curve
  // starts at 1/16 = 0.0625. A value below the minimum, such as -90, is held at the curve's end
  // and so gives 1/16 as well, not 0.
  EXPECT_EQ(device._volumeInScalar(-64.0f), 0.0f);
  EXPECT_FLOAT_EQ(device._volumeInScalar(0.0f), 1.0f);
  EXPECT_NEAR(device._volumeInScalar(-63.999f), 1.0f / 16.0f, 1e-4);
  EXPECT_NEAR(device._volumeInScalar(-90.0f), 1.0f / 16.0f, 1e-4) << "below the minimum sits on the curve's end";
  EXPECT_EQ(device._volumeInDecibel(0.0f), -64.0f);
  EXPECT_EQ(device._volumeInDecibel(1.0f), 0.0f);
  EXPECT_NEAR(device._volumeInDecibel(device._volumeInScalar(-20.0f)), -20.0f, 1e-3);
}

// The description the routing manager keeps of a device: its ID, its
// routing model and its software channel counts (channel context 1).
class CountedDevice : public TestDevice {
 public:
  using TestDevice::TestDevice;
  // Any context other than 1 answers 99, so a description built from the wrong context would show
  // 99 instead of 18 or 22.
  UInt32 getNumberOfInputChannels(UInt32 context) override { return context == 1 ? 18 : 99; }
  UInt32 getNumberOfOutputChannels(UInt32 context) override { return context == 1 ? 22 : 99; }
  CFStringRef routingModelUID() override { return CFSTR("TestModel"); }
};

TEST(DeviceBase, DeviceInfoDescribesTheDeviceForTheRoutingManager) {
  RecordingDelegate delegate;
  CountedDevice device(&delegate);
  ASSERT_TRUE(device.initialize({0x02000000, 6, 7}, 4));
  const ZelnarAudioDeviceInfo info = device.getAudioDeviceInfo();
  EXPECT_EQ(info.getAudioObjectID(), 0x02000000u);
  EXPECT_EQ(info.getRoutingModelUID(), "TestModel");
  EXPECT_EQ(info.getNumberOfSoftwareInputChannels(), 18u);
  EXPECT_EQ(info.getNumberOfSoftwareOutputChannels(), 22u);
  EXPECT_EQ(info.getDevice(), &device);
}

}  // namespace
