// The units through the plug-in: first against a recording audio server
// (addressing, payloads, replies of every shape), then the built plug-in in
// the in-process audio server with simulated units on the manual clock
// (the list of units, deletion, a unit leaving mid-image).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "../model/FakeAudioServer.h"
#include "../plugin_units/MainLoopThread.h"
#include "../support/ClockWorker.h"
#include "../support/PlugInServer.h"
#include "CoreAudioUpdateDevicesManager.h"
#include "MarivaneIOZeVAThunderboltAudioSubDevice.h"
#include "ZelnarSharedConstants.h"
#include "simulator/SimulatedUnit.h"

#include "UpdaterNames.h"

namespace {

using namespace fwupdater;
using namespace updatertest;
// On the recording server a unit is no object of its own: its properties sit on this object, with
// the unit's ID as the element.
constexpr AudioObjectID kSystemDevice = 10;
constexpr UInt32 kAEFU = FourCC("AEFU");

// gtest takes ownership of the environment, so nothing here deletes it. The namespace-scope
// initializer registers it before the tests start to run.
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

// Counts change notices. The count is atomic because a notice can arrive from the manager's queue
// while the test thread reads it.
struct Counter : devicesChangedNotificationProtocol {
  void devicesChanged() override { ++told; }
  std::atomic<int> told{0};
};

// Keeps the order of the list, so a comparison also checks the order of the units. Works for
// devices that are CoreAudioObjects as well, since the ID comes from that base.
std::vector<AudioObjectID> IDs(const std::vector<UpdateDevicePtr>& devices) {
  std::vector<AudioObjectID> ids;
  for (const auto& d : devices) ids.push_back(std::dynamic_pointer_cast<CoreAudioObject>(d)->audioObjectID());
  return ids;
}

// ---------------------------------------------------------------------------
// Against a recording server: one system device (another model) with units
// 0x02000000 and 0x03000000.

class UnitsOnRecordingServer : public ::testing::Test {
 protected:
  // The server is filled before the manager is created, because the test takes the manager's list
  // straight after create() without letting any queue run. The counts are cleared last, so each
  // test sees just the writes it causes itself.
  void SetUp() override {
    server = FakeAudioServer::Install();
    server->setOwnedObjects({kSystemDevice});
    server->setClass(kSystemDevice, kAudioDeviceClassID);
    // A model other than the one the manager is asked for, so the system device stays out of
    // devices() although its units are in it.
    server->setString(kSystemDevice, kAudioDevicePropertyModelUID, "ZelnarThunderboltDevice:System");
    server->setCustomArray(kSystemDevice, kZelnarCustomProperty_DeviceList, {0x02000000, 0x03000000});
    for (UInt32 unit : {0x02000000u, 0x03000000u}) {
      server->setString(kSystemDevice, kAudioDevicePropertyModelUID, kUpdaterUnitModelUID, FourCC("glob"), unit);
      // The unit number is the top byte: 0x02000000 >> 24 is 2, giving "UNIT-2".
      server->setString(kSystemDevice, kAudioDevicePropertyDeviceUID, "UNIT-" + std::to_string(unit >> 24),
                        FourCC("glob"), unit);
    }
    // The properties a unit writes exist (the server refuses unknown ones).
    for (UInt32 unit : {0x02000000u, 0x03000000u}) {
      // A unit's ID has its low 24 bits clear, so an image index can be OR-ed in: 0x02000000 | 14
      // is 0x0200000E. Element 0 stands for the unit as a whole and takes the begin and end
      // writes.
      for (UInt32 element : {0u, 2u, 4u, 6u, 8u, 10u, 14u}) accept(kAEFU, unit | element);
      accept(kZelnarCustomProperty_UnitOffline, unit);
    }
    manager = CoreAudioUpdateDevicesManager::create(kUpdaterUnitModelUID);
    const auto devices = manager->devices();
    ASSERT_EQ(devices.size(), 2u);
    first = devices[0];
    second = devices[1];
    server->clearCounts();
  }
  // The manager goes while the transport it was created on is still installed; withdrawing the
  // transport first would leave it without its server.
  void TearDown() override {
    manager.reset();
    hal::SetClientTransport(nullptr);
  }

  // Gives the property a zero value, which is enough to make it exist and take writes.
  void accept(UInt32 selector, UInt32 element) {
    server->setCustomValue(kSystemDevice, selector, UInt32{0}, FourCC("glob"), element);
  }

  std::shared_ptr<FakeAudioServer> server;
  std::shared_ptr<CoreAudioUpdateDevicesManager> manager;
  UpdateDevicePtr first, second;
};

TEST_F(UnitsOnRecordingServer, UnitsAreListedAndAddressedThroughTheSystemDeviceWithTheirNumber) {
  EXPECT_EQ(IDs(manager->devices()), (std::vector<AudioObjectID>{0x02000000, 0x03000000}))
      << "the system device itself is of another model";
  EXPECT_EQ(first->transportType(), updateTransportType::Thunderbolt);
  EXPECT_FALSE(first->automaticPowerDownIfCapable());

  // An element of nullopt marks a pair of type and subtype that has no image index, for which the
  // send must fail before it reaches the server.
  struct Case {
    T type;
    S subType;
    std::optional<UInt32> element;
  };
  // Each expected element is the first unit's ID OR-ed with the index of the image: option FPGA
  // has 6, so 0x02000000 | 6 is 0x02000006.
  const Case cases[] = {{T::Option, S::Model, 0x0200000E}, {T::Option, S::FPGA, 0x02000006},
                        {T::Main, S::PSoC, 0x02000002},    {T::Primary, S::FPGA, 0x02000008},
                        {T::Secondary, S::FPGA, 0x0200000A}, {T::Main, S::Model, std::nullopt},
                        {T::Option, S::Resource, std::nullopt}, {T::Primary, S::PSoC, std::nullopt}};
  const Bytes packet{1, 2, 3, 250};
  for (const Case& c : cases) {
    server->clearCounts();
    const bool sent = first->sendUpdatePacket(c.type, c.subType, packet);
    const auto writes = server->writes();
    if (!c.element) {
      EXPECT_FALSE(sent);
      EXPECT_TRUE(writes.empty()) << "a pair without index calls nothing";
      continue;
    }
    EXPECT_TRUE(sent);
    ASSERT_EQ(writes.size(), 1u);
    // The write goes to the system device, not to the unit's own ID; the unit is named by the
    // element alone.
    EXPECT_EQ(writes[0].objectID, kSystemDevice);
    EXPECT_EQ(writes[0].address.mSelector, kAEFU);
    EXPECT_EQ(writes[0].address.mScope, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(writes[0].address.mElement, *c.element);
    // The value written is a reference to a CF envelope, so its size is that of a pointer whatever
    // the length of the packet. The packet's bytes are inside the envelope.
    EXPECT_EQ(writes[0].dataSize, sizeof(CFTypeRef));
    EXPECT_EQ(EnvelopeBytes(writes[0].cf.get()), packet) << "neither split nor padded";
  }

  // Start and stop make the same empty write; begin and end write 1 and 0.
  server->clearCounts();
  EXPECT_TRUE(second->sendUpdateStart(I::MainFPGA));
  EXPECT_TRUE(second->sendUpdateStop(I::MainFPGA));
  EXPECT_TRUE(second->setUpdatesBegin());
  EXPECT_TRUE(second->setUpdatesEnd());
  const auto writes = server->writes();
  // The writes are recorded in the order of the calls: 0 and 1 are start and stop, 2 is begin, 3
  // is end.
  ASSERT_EQ(writes.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    // The second unit's ID with the index of the main FPGA: 0x03000000 | 4. Start and stop look
    // alike on the wire, so the server is told them apart by nothing in the write.
    EXPECT_EQ(writes[i].address.mElement, 0x03000004u);
    EXPECT_TRUE(EnvelopeBytes(writes[i].cf.get()).empty());
  }
  const UInt32 one = 1, zero = 0;
  EXPECT_EQ(writes[2].address.mElement, 0x03000000u);
  // The number travels as the four bytes of a UInt32 in host order, hence the comparison with the
  // variable's own memory.
  EXPECT_EQ(EnvelopeBytes(writes[2].cf.get()), Bytes(reinterpret_cast<const UInt8*>(&one),
                                                      reinterpret_cast<const UInt8*>(&one) + 4));
  EXPECT_EQ(EnvelopeBytes(writes[3].cf.get()), Bytes(reinterpret_cast<const UInt8*>(&zero),
                                                      reinterpret_cast<const UInt8*>(&zero) + 4));

  // The deletion guard goes to the unit's offline flag.
  server->clearCounts();
  // Deletion is a write of a fixed guard value to the same property that isOnline() reads,
  // addressed with the plain unit ID and no image index.
  EXPECT_TRUE(first->deleteDevice());
  const auto deletion = server->writesOf(kZelnarCustomProperty_UnitOffline);
  ASSERT_EQ(deletion.size(), 1u);
  EXPECT_EQ(deletion[0].address.mElement, 0x02000000u);
  const UInt32 guard = kZelnarUnitRemovalGuardValue;
  EXPECT_EQ(EnvelopeBytes(deletion[0].cf.get()),
            Bytes(reinterpret_cast<const UInt8*>(&guard), reinterpret_cast<const UInt8*>(&guard) + 4));
}

TEST_F(UnitsOnRecordingServer, ThePopUpFlagIsTheSystemDevicesOwnFromEitherUnit) {
  server->announceWrites = true;
  server->setCustomValue(kSystemDevice, kZelnarCustomProperty_PopupEnabled, UInt32{1});
  // The second pass finds the flag already cleared by the first and still expects one write, so
  // the call may not skip a value that is already set.
  for (const auto& unit : {first, second}) {
    server->clearCounts();
    EXPECT_TRUE(unit->setEnablePopup(false));
    const auto writes = server->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].objectID, kSystemDevice);
    EXPECT_EQ(writes[0].address.mSelector, kZelnarCustomProperty_PopupEnabled);
    EXPECT_EQ(writes[0].address.mElement, 0u) << "no unit number";
  }
  const AudioObjectPropertyAddress popup{kZelnarCustomProperty_PopupEnabled, kAudioObjectPropertyScopeGlobal, 0};
  CFTypeRef envelope = nullptr;
  UInt32 size = sizeof envelope;
  // The read hands over a reference the caller owns, which is why the envelope is released below
  // once its bytes are compared.
  ASSERT_EQ(AudioObjectGetPropertyData(kSystemDevice, &popup, 0, nullptr, &size, &envelope), 0);
  EXPECT_EQ(EnvelopeBytes(envelope), (std::vector<UInt8>{0, 0, 0, 0}));
  CFRelease(envelope);
}

TEST_F(UnitsOnRecordingServer, RepliesOfEveryShapeGiveTheirValueOrTheFailure) {
  // Status and version of an image share one element and differ in the selector, so one number
  // serves for both.
  const UInt32 status = 0x02000000 | 4;  // MainFPGA of the first unit
  const UInt32 version = status;
  // Makes the server answer with an envelope around exactly these bytes, so that payloads of a
  // wrong length can be tried.
  auto replyBytes = [&](UInt32 sel, UInt32 element, std::vector<UInt8> bytes) {
    cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
    server->setEnvelope(kSystemDevice, sel, data.get(), FourCC("glob"), element);
  };

  // The set-up made these two properties exist, so they must be removed to get a failing read. The
  // version property was never set and needs no removal.
  server->remove(kSystemDevice, kAEFU, FourCC("glob"), status);
  server->remove(kSystemDevice, kZelnarCustomProperty_UnitOffline, FourCC("glob"), 0x02000000);
  EXPECT_EQ(first->getFirmwareStatus(I::MainFPGA), eZelnarProgressStatus_Failed) << "no such property";
  EXPECT_FALSE(first->getVersionInfoFromHardware(I::MainFPGA));
  // A unit whose flag cannot be read counts as offline, the same as one that says it is.
  EXPECT_FALSE(first->isOnline());

  replyBytes(kAEFU, status, {});
  EXPECT_EQ(first->getFirmwareStatus(I::MainFPGA), eZelnarProgressStatus_Failed) << "empty payload";
  // A payload shorter than four bytes is filled up with zeros: the single byte 2 reads as the
  // number 2, which is Done. An empty payload, in contrast, is a failure and not a 0.
  replyBytes(kAEFU, status, {2});
  EXPECT_EQ(first->getFirmwareStatus(I::MainFPGA), eZelnarProgressStatus_Done) << "one byte 2";
  // The first four bytes are the status, 1 in little-endian order, and the two 9s behind them are
  // ignored.
  replyBytes(kAEFU, status, {1, 0, 0, 0, 9, 9});
  EXPECT_EQ(first->getFirmwareStatus(I::MainFPGA), eZelnarProgressStatus_InProgress) << "long payload";

  // The version takes one byte per field: two bytes give 1.4 with a build of 0, and of five bytes
  // the first three count.
  replyBytes(kZelnarCustomProperty_VersionInfo, version, {1, 4});
  EXPECT_EQ(first->getVersionInfoFromHardware(I::MainFPGA), (_ZelnarVersionInfo{1, 4, 0}));
  replyBytes(kZelnarCustomProperty_VersionInfo, version, {1, 4, 7, 8, 9});
  EXPECT_EQ(first->getVersionInfoFromHardware(I::MainFPGA), (_ZelnarVersionInfo{1, 4, 7}));

  // Not a dictionary, no "PropertyData", a value that is no data.
  cf::CFPtr<CFStringRef> text(cf::CreateString("2"));
  // The reply is the bare string, without an envelope; its text "2" must not be taken for the
  // status Done.
  server->setCF(kSystemDevice, kAEFU, text.get(), FourCC("glob"), status);
  EXPECT_EQ(first->getFirmwareStatus(I::MainFPGA), eZelnarProgressStatus_Failed);
  cf::CFPtr<CFDictionaryRef> empty(CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
  server->setCF(kSystemDevice, kZelnarCustomProperty_VersionInfo, empty.get(), FourCC("glob"), version);
  EXPECT_FALSE(first->getVersionInfoFromHardware(I::MainFPGA));
  // Here the envelope is well formed but holds a string where data belongs. The two values after
  // it show the sense of the flag: 0 is online, 1 is offline.
  server->setEnvelope(kSystemDevice, kZelnarCustomProperty_UnitOffline, text.get(), FourCC("glob"), 0x02000000);
  EXPECT_FALSE(first->isOnline());
  server->setCustomValue(kSystemDevice, kZelnarCustomProperty_UnitOffline, UInt32{0}, FourCC("glob"), 0x02000000);
  EXPECT_TRUE(first->isOnline());
  server->setCustomValue(kSystemDevice, kZelnarCustomProperty_UnitOffline, UInt32{1}, FourCC("glob"), 0x02000000);
  EXPECT_FALSE(first->isOnline());

  // A refused write is a failure.
  server->property(kSystemDevice, kAEFU, FourCC("glob"), 0x02000004).refuseWrite = kAudioHardwareBadObjectError;
  EXPECT_FALSE(first->sendUpdateStart(I::MainFPGA));
}

TEST_F(UnitsOnRecordingServer, TheListFollowsTheServerAndTellsOnlyRealChanges) {
  auto counter = std::make_shared<Counter>();
  manager->addDeviceChangeListener(counter);
  // Goes the way of a real change: the server's notice puts the update on the manager's queue, and
  // the wait lets it finish before the test looks. The direct calls to updateCoreAudioDeviceList()
  // below need no wait.
  auto update = [&] {
    server->notify(kAudioObjectSystemObject, kAudioObjectPropertyOwnedObjects);
    dispatch::WaitUntilQuiet();
  };
  // The same IDs, a name changed: the same objects, nobody told.
  server->setString(kSystemDevice, kAudioDevicePropertyDeviceUID, "RENAMED", FourCC("glob"), 0x02000000);
  // Objects are matched by their ID, so a changed name neither replaces an object nor counts as a
  // change.
  manager->updateCoreAudioDeviceList();
  EXPECT_EQ(counter->told, 0);
  EXPECT_EQ(manager->devices()[0], first);

  // One leaves, another arrives: told once; the survivor stays the object.
  server->setCustomArray(kSystemDevice, kZelnarCustomProperty_DeviceList, {0x03000000, 0x04000000});
  server->setString(kSystemDevice, kAudioDevicePropertyModelUID, kUpdaterUnitModelUID, FourCC("glob"), 0x04000000);
  manager->updateCoreAudioDeviceList();
  EXPECT_EQ(counter->told, 1);
  EXPECT_EQ(IDs(manager->devices()), (std::vector<AudioObjectID>{0x03000000, 0x04000000}));
  EXPECT_EQ(manager->devices()[0], second);

  // A failing 'ownd' empties the list silently; the next read finds new objects.
  server->property(1, kAudioObjectPropertyOwnedObjects).failSize = kAudioHardwareNotRunningError;
  manager->updateCoreAudioDeviceList();
  EXPECT_TRUE(manager->devices().empty());
  EXPECT_EQ(counter->told, 1);
  server->property(1, kAudioObjectPropertyOwnedObjects).failSize = 0;
  update();
  ASSERT_EQ(manager->devices().size(), 2u);
  // Emptying the list dropped the old objects, so the same IDs come back as new ones. The fixture
  // still holds the old object, so its address cannot have been reused and the comparison is
  // sound.
  EXPECT_NE(manager->devices()[0], second);
  EXPECT_EQ(counter->told, 2) << "the server's notice ran the update on the manager's queue";

  // A unit list of 10 bytes holds two units; one of 3 bytes none.
  const UInt8 ten[10] = {0, 0, 0, 5, 0, 0, 0, 6, 0xAA, 0xBB};
  cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, ten, 10));
  server->setEnvelope(kSystemDevice, kZelnarCustomProperty_DeviceList, data.get());
  auto unfiltered = CoreAudioUpdateDevicesManager::create();
  EXPECT_EQ(unfiltered->coreAudioDevices().size(), 3u) << "the system device and two plain units";
  EXPECT_TRUE(unfiltered->devices().empty()) << "units without a model are no update devices";
  cf::CFPtr<CFDataRef> three(CFDataCreate(nullptr, ten, 3));
  server->setEnvelope(kSystemDevice, kZelnarCustomProperty_DeviceList, three.get());
  EXPECT_EQ(CoreAudioUpdateDevicesManager::create()->coreAudioDevices().size(), 1u);
}

// A server on which the system device with its two units arrives right
// after the manager's first look at the (empty) object list, and says so.
class ArrivingServer : public FakeAudioServer {
 public:
  // The base class answers first, so the caller gets the size of the old, empty list, and the
  // units arrive before the call returns. That puts the change between the manager's look and
  // whatever it does next.
  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                               UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize) override {
    const OSStatus status =
        FakeAudioServer::getPropertyDataSize(objectID, address, qualifierDataSize, qualifierData, outDataSize);
    arriveAfter(objectID, address);
    return status;
  }
  // Carries the same hook, so the arrival happens whichever of the two calls reads the object list
  // first.
  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                           UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                           void* outData) override {
    const OSStatus status =
        FakeAudioServer::getPropertyData(objectID, address, qualifierDataSize, qualifierData, ioDataSize, outData);
    arriveAfter(objectID, address);
    return status;
  }
  std::atomic<bool> arrived{false};

 private:
  void arriveAfter(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
    // The exchange stands last in the condition, so reads of other properties do not use up the
    // one arrival. It also sets the flag before the notice below, so reads that the notice causes
    // do not start a second one.
    if (objectID == kAudioObjectSystemObject && address.mSelector == kAudioObjectPropertyOwnedObjects &&
        !arrived.exchange(true)) {
      setClass(kSystemDevice, kAudioDeviceClassID);
      setString(kSystemDevice, kAudioDevicePropertyModelUID, "ZelnarThunderboltDevice:System");
      setCustomArray(kSystemDevice, kZelnarCustomProperty_DeviceList, {0x02000000, 0x03000000});
      for (UInt32 unit : {0x02000000u, 0x03000000u})
        setString(kSystemDevice, kAudioDevicePropertyModelUID, kUpdaterUnitModelUID, FourCC("glob"), unit);
      // The device joins the object list after its class, model and units are in place, and the
      // notice comes last, so whoever reacts to it finds a complete device.
      setOwnedObjects({kSystemDevice});
      notify(kAudioObjectSystemObject, kAudioObjectPropertyOwnedObjects);
    }
  }
};

TEST(UnitsArriving, UnitsThatArriveWhileTheManagerReadsItsFirstListAreListed) {
  auto server = std::make_shared<ArrivingServer>();
  // The list is emptied before the transport is installed, so the manager's first look cannot find
  // anything.
  server->setOwnedObjects({});
  hal::SetClientTransport(server);
  auto manager = CoreAudioUpdateDevicesManager::create(kUpdaterUnitModelUID);
  // Shows that create() itself read the object list, without which the rest of the test would
  // prove nothing.
  EXPECT_TRUE(server->arrived);
  // The notice was sent during create(). A manager that began to listen after its first read would
  // miss it and, without another look, still have an empty list here.
  dispatch::WaitUntilQuiet();
  EXPECT_EQ(IDs(manager->devices()), (std::vector<AudioObjectID>{0x02000000, 0x03000000}));
  manager.reset();
  hal::SetClientTransport(nullptr);
}

// ---------------------------------------------------------------------------
// The built plug-in in the in-process audio server.

sim::UnitConfig Config(std::uint64_t uid, int position) {
  sim::UnitConfig config;
  // The UID is written in decimal: 0xC1 becomes "UNIT-193", the name the tests look for.
  config.deviceUID = "UNIT-" + std::to_string(uid);
  // The types of the primary and the secondary module, which come back as the build numbers 1 and
  // 5 in the version table.
  config.moduleTypes = {1, 5};
  config.unitUID = uid;
  config.chainPosition = position;
  return config;
}

class UnitsInServer : public plugin_server::PlugInServerTest {
 protected:
  UnitsInServer() : PlugInServerTest("updater-units") {}
  // The manager and the units are released before the base class takes the server down. As members
  // of this class they would otherwise live until after that.
  void TearDown() override {
    manager.reset();
    units.clear();
    PlugInServerTest::TearDown();
  }
  // Moves the clock in steps of 50 ms, at most 400 of them by default, and asks before each step,
  // so a condition that already holds costs no time. The last question covers what the final step
  // brought about.
  bool runUntil(const std::function<bool()>& done, std::uint64_t ms = 20000) {
    for (std::uint64_t t = 0; t < ms; t += 50) {
      if (done()) return true;
      run(50);
    }
    return done();
  }
  // For calls that may wait on the manual clock, which would stand still if the test thread itself
  // were waiting in them.
  template <typename Work>
  auto onClock(Work work) {
    return clockworker::RunOnClock(work, 10 * kMs, 10 * kMs, 600'000 * kMs);
  }
  void plugTwo() {
    units.push_back(std::make_unique<sim::SimulatedUnit>(Config(0xC1, 0)));
    units.push_back(std::make_unique<sim::SimulatedUnit>(Config(0xC2, 1)));
    for (auto& u : units) u->plug();
    // Gives the plug-in time to bring both units up before the manager is created, so its first
    // list already holds them. The listener is added after that, so the count starts at 0 and
    // covers later changes alone.
    run(14000);
    manager = CoreAudioUpdateDevicesManager::create(kUpdaterUnitModelUID);
    manager->addDeviceChangeListener(counter);
  }

  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
  std::shared_ptr<CoreAudioUpdateDevicesManager> manager;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

TEST_F(UnitsInServer, TwoUnitsAreListedInUnitOrderWithTheirVersionsAndAnOfflineOneCanBeDeleted) {
  plugTwo();
  const auto devices = manager->devices();
  ASSERT_EQ(devices.size(), 2u) << "the units, not the system device";
  const auto ids = IDs(devices);
  // The plug-in's unit list, in its order.
  const AudioObjectPropertyAddress list{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectID system = 0;
  // There is room for one ID, so this takes the first device in the server's list, the system
  // device, through which the units are then read.
  UInt32 size = sizeof system;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, &system), 0);
  const AudioObjectPropertyAddress unitList{kZelnarCustomProperty_DeviceList, kAudioObjectPropertyScopeGlobal, 0};
  CFTypeRef envelope = nullptr;
  size = sizeof envelope;
  ASSERT_EQ(AudioObjectGetPropertyData(system, &unitList, 0, nullptr, &size, &envelope), 0);
  const std::vector<UInt8> listed = EnvelopeBytes(envelope);
  CFRelease(envelope);
  // Two IDs of four bytes each; the size is checked before the copy, which takes exactly eight
  // bytes.
  ASSERT_EQ(listed.size(), 8u);
  std::vector<AudioObjectID> plugInOrder(2);
  std::memcpy(plugInOrder.data(), listed.data(), 8);
  EXPECT_EQ(ids, plugInOrder);
  // The plug-in must leave the low 24 bits clear, because image indexes are OR-ed into them to
  // form the elements.
  EXPECT_EQ(ids[0] & 0x00FFFFFFu, 0u);
  auto firstUnit = std::dynamic_pointer_cast<MarivaneIOZeVAThunderboltAudioSubDevice>(devices[0]);
  ASSERT_TRUE(firstUnit);
  EXPECT_EQ(firstUnit->deviceUID(), "UNIT-193");
  EXPECT_TRUE(devices[0]->isOnline());
  EXPECT_TRUE(devices[1]->isOnline());
  EXPECT_TRUE(onClock([&] {
    devices[1]->updateHardwareVersionsAndTypes();
    return true;
  }));
  const VersionTable& vers = devices[1]->vers();
  // Both the entry and the value in it can be absent, so each is checked before the value is used
  // below.
  ASSERT_TRUE(vers.count(I::PrimaryModuleType) && vers.at(I::PrimaryModuleType));
  EXPECT_EQ(vers.at(I::PrimaryModuleType)->build, 1);
  EXPECT_EQ(vers.at(I::SecondaryModuleType)->build, 5);

  // Nothing changed: an update tells nobody.
  manager->updateCoreAudioDeviceList();
  EXPECT_EQ(counter->told, 0);

  // The second unit leaves and stays listed, offline; deleting it removes it.
  units[1]->unplug();
  // The devices taken earlier are kept as a snapshot, so the departed unit can still be asked and
  // deleted through its old object.
  ASSERT_TRUE(runUntil([&] { return !devices[1]->isOnline(); }));
  EXPECT_EQ(manager->devices().size(), 2u);
  EXPECT_TRUE(devices[1]->deleteDevice());
  ASSERT_TRUE(runUntil([&] {
    // Waiting for the deleted ID to vanish is not enough: while the plug-in rebuilds its list, the
    // remaining unit may be missing as well. Both conditions must hold in the same reading.
    const auto now = IDs(manager->devices());
    return std::find(now.begin(), now.end(), ids[1]) == now.end() && now.size() == 1;
  })) << [&] {
    // Built just when the assertion fails, since gtest evaluates the streamed message on that path
    // alone. It therefore shows the list as it is after the wait.
    std::string text = "the deleted unit " + std::to_string(ids[1]) + " is not gone alone; listed:";
    for (AudioObjectID id : IDs(manager->devices())) text += " " + std::to_string(id);
    return text;
  }();
  // The plug-in rebuilds the unit that stays as a new unit of its own; each
  // change of its list reaches the listeners.
  const auto left = manager->devices();
  EXPECT_EQ(std::dynamic_pointer_cast<CoreAudioDevice>(left[0])->deviceUID(), "UNIT-193");
  EXPECT_TRUE(left[0]->isOnline());
  // How many list changes the rebuild makes is left open, so a lower bound is all that is checked.
  EXPECT_GE(counter->told, 1);
}

TEST_F(UnitsInServer, AUnitUnpluggedMidImageReadsFailedAfterTheNextPacket) {
  plugTwo();
  const auto devices = manager->devices();
  ASSERT_EQ(devices.size(), 2u);
  const UpdateDevicePtr unit = devices[1];
  const Bytes packet(256, 0x5A);
  // The start is sent only if the begin was accepted, and the image must be under way before the
  // unit is pulled.
  ASSERT_TRUE(onClock([&] { return unit->setUpdatesBegin() && unit->sendUpdateStart(I::MainFPGA); }));
  EXPECT_EQ(unit->getFirmwareStatus(I::MainFPGA), eZelnarProgressStatus_InProgress);
  EXPECT_TRUE(onClock([&] { return unit->sendUpdatePacket(T::Main, S::FPGA, packet); }));
  units[1]->unplug();
  run(1000);
  // The answer is left unchecked on purpose: what counts is that the attempt turns the status from
  // InProgress to Failed, read back below.
  onClock([&] { return unit->sendUpdatePacket(T::Main, S::FPGA, packet); });
  EXPECT_EQ(unit->getFirmwareStatus(I::MainFPGA), eZelnarProgressStatus_Failed);
  EXPECT_NE(unit->getFirmwareStatus(I::MainFPGA), eZelnarProgressStatus_Done);
}

}  // namespace
