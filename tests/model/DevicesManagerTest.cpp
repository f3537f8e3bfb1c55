/*
 * Drives the devices manager against the fake server and checks what its listeners are told as
 * devices and the interface's units come and go. A typical test scripts the object list and the
 * unit list, starts the manager, pumps the main loop for the start-up report, then changes the
 * script and announces it with ownedObjectsChanged. TestListener stores its calls as events, so
 * number, order and content can be compared. One listener asks for the interface's model alone,
 * the other for every device.
 */
#include <algorithm>

#include "CoreAudioDevicesManager.h"
#include "ModelTestSupport.h"

namespace {

constexpr UInt32 kManagerUnitA = 0x01000021;
constexpr UInt32 kManagerUnitB = 0x02000022;
constexpr AudioObjectID kPlugIn = 0x05;
constexpr AudioObjectID kOtherDevice = 0x40;
const std::string kInterface = "ZelnarThunderboltDevice:MarivaneIO2";

// One call to a listener: the devices that came or went, and the list passed along as current. The
// shared pointers keep removed devices alive, so a test can still examine them after the manager
// has dropped them.
struct Event {
  bool added;
  std::vector<std::shared_ptr<AudioDevice>> devices;
  std::vector<std::shared_ptr<AudioDevice>> current;
};

class TestListener : public devicesChangedListener {
 public:
  // nullopt asks for every device, while a list limits the reports to devices of those models.
  explicit TestListener(std::optional<std::vector<std::string>> interest) : interest_(std::move(interest)) {}
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                    const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    events.push_back({true, devices, current});
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                      const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    events.push_back({false, devices, current});
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override { return interest_; }

  std::vector<Event> events;

 private:
  std::optional<std::vector<std::string>> interest_;
};

// The order of the list is kept, so comparing the result checks the order too. A test that doesn't
// care about order sorts the result first.
std::vector<UInt32> IDs(const std::vector<std::shared_ptr<AudioDevice>>& list) {
  std::vector<UInt32> ids;
  for (const auto& d : list) ids.push_back(d->storedObjectID());
  return ids;
}

class DevicesManagerTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    server->setClass(1, FourCC("asys"));
    // The plug-in stands in the object list but is no device, so it must not turn up in any event.
    server->setClass(kPlugIn, FourCC("aplg"));
    server->setClass(kOtherDevice, FourCC("adev"));
    server->setString(kOtherDevice, FourCC("muid"), "BuiltInSpeakers");
    server->setString(kOtherDevice, FourCC("lnam"), "Built-in Output");
    server->setOwnedObjects({kPlugIn, kOtherDevice});
  }
  // The interface's system device with its unit list.
  void attachInterface(const std::vector<UInt32>& units) {
    server->setClass(kDevice, FourCC("adev"));
    // Both selectors are declared custom, matching the envelopes in which setCustomString and
    // setCustomArray store their values below.
    server->setCustomSelectors(kDevice, {FourCC("APOw"), FourCC("AUna")});
    // The system device answers another model than its units do. A listener for kInterface
    // therefore hears of the units and not of the device that carries them.
    server->setString(kDevice, FourCC("muid"), "ZelnarAudioSystem");
    server->setString(kDevice, FourCC("lnam"), "Marivane I/O");
    for (UInt32 unit : units) {
      // The top byte of a unit's number gives the element under which the system device answers
      // for that unit: 0x02000022 & 0xFF000000 is 0x02000000, where unit B's model and name are
      // stored.
      UInt32 element = unit & 0xFF000000u;
      server->setString(kDevice, FourCC("muid"), kInterface, kGlob, element);
      server->setCustomString(kDevice, FourCC("AUna"), element == 0x01000000u ? "A" : "B", kGlob, element);
    }
    server->setCustomArray(kDevice, FourCC("APOw"), units);
    // The object list is written last, so the device's properties are in place by the time a scan
    // can find it.
    server->setOwnedObjects({kPlugIn, kOtherDevice, kDevice});
  }
  // The server's setters only change the script. The manager learns of a change through this
  // notice, and the pump runs the scan that follows.
  void ownedObjectsChanged() {
    server->notify(1, FourCC("ownd"));
    PumpMainLoop();
  }
  // The manager with the application's listener, once its start-up
  // devicesAdded has come from the main queue.
  std::shared_ptr<CoreAudioDevicesManager> startForApp() {
    auto manager = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{app});
    PumpMainLoop();
    return manager;
  }
  std::shared_ptr<TestListener> app = std::make_shared<TestListener>(std::vector<std::string>{kInterface});
  std::shared_ptr<TestListener> everything = std::make_shared<TestListener>(std::nullopt);
};

TEST_F(DevicesManagerTest, StartUpWithoutInterfaceGivesOneEmptyAddedAfterTheInitialiser) {
  auto manager = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{app, everything});
  EXPECT_TRUE(app->events.empty()) << "devicesAdded comes from the main queue";
  PumpMainLoop();
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_TRUE(app->events[0].added);
  EXPECT_TRUE(app->events[0].devices.empty());
  EXPECT_TRUE(app->events[0].current.empty());
  ASSERT_EQ(everything->events.size(), 1u);
  EXPECT_EQ(IDs(everything->events[0].devices), std::vector<UInt32>{kOtherDevice});

  // A second scan with nothing new tells nobody, not even the empty way.
  ownedObjectsChanged();
  EXPECT_EQ(app->events.size(), 1u);
  EXPECT_EQ(everything->events.size(), 1u);
}

TEST_F(DevicesManagerTest, StartUpWithTwoUnitsListsThemInUnitOrder) {
  attachInterface({kManagerUnitA, kManagerUnitB});
  auto manager = startForApp();
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_TRUE(app->events[0].added);
  EXPECT_EQ(IDs(app->events[0].devices), (std::vector<UInt32>{kManagerUnitA, kManagerUnitB}));
  EXPECT_EQ(IDs(app->events[0].current), (std::vector<UInt32>{kManagerUnitA, kManagerUnitB}));
  // The index is the position in the unit list counted from 0, so the second unit has index 1.
  auto unitB = std::dynamic_pointer_cast<AudioSubDevice>(app->events[0].devices[1]);
  ASSERT_NE(unitB, nullptr);
  EXPECT_EQ(unitB->subDeviceIndex(), 1);
  EXPECT_EQ(unitB->name()->value(), "B");
  EXPECT_TRUE(unitB->meteringInitialised());
  auto device = manager->devices().at(kDevice);
  EXPECT_EQ(device->subDevices.size(), 2u);

  // A notice that changes nothing calls nobody.
  ownedObjectsChanged();
  EXPECT_EQ(app->events.size(), 1u);
}

// The system shows its units while the manager takes its first look, just
// after that look read the object list or its last read (another device's
// model): the change is heard and the units come, as at any later change.
TEST_F(DevicesManagerTest, TheSystemShownDuringTheFirstLookIsHeard) {
  for (const UInt32 after : {FourCC("ownd"), FourCC("muid")}) {
    SCOPED_TRACE(after);
    SetUp();
    // The framework builds the fixture once per test, so the second pass needs a new listener or
    // it would still hold the events of the first.
    app = std::make_shared<TestListener>(std::vector<std::string>{kInterface});
    bool shown = false;
    server->setAfterDataRead([&](AudioObjectID, const AudioObjectPropertyAddress& address) {
      // The flag is set before the notice goes out, because reads caused by that notice come
      // through this same hook and must not attach the interface again.
      if (shown || address.mSelector != after) return;
      shown = true;
      attachInterface({kManagerUnitA, kManagerUnitB});
      server->notify(1, FourCC("ownd"));
    });
    auto manager = startForApp();
    // The hook refers to locals of this pass, so it is taken out before they go out of scope.
    server->setAfterDataRead(nullptr);
    ASSERT_TRUE(shown);
    // The start-up report first, then the units.
    ASSERT_EQ(app->events.size(), 2u);
    EXPECT_TRUE(app->events[0].current.empty());
    EXPECT_TRUE(app->events[1].added);
    EXPECT_EQ(IDs(app->events[1].current), (std::vector<UInt32>{kManagerUnitA, kManagerUnitB}));
    TearDown();
  }
}

TEST_F(DevicesManagerTest, FirstUnitLeavingReplacesTheSecond) {
  attachInterface({kManagerUnitA, kManagerUnitB});
  auto manager = startForApp();
  ASSERT_EQ(app->events.size(), 1u);
  // Holding the old unit keeps its memory in use, so the new unit can't get the same address and
  // the comparison below proves they are different objects.
  auto oldB = app->events[0].devices[1];

  server->setCustomArray(kDevice, FourCC("APOw"), {kManagerUnitB});
  ownedObjectsChanged();
  // The start-up report, one removal and one addition. Unit B moves from index 1 to index 0, so it
  // is reported gone together with A and then added alone.
  ASSERT_EQ(app->events.size(), 3u);
  const Event& removed = app->events[1];
  const Event& added = app->events[2];
  EXPECT_FALSE(removed.added);
  EXPECT_EQ(IDs(removed.devices), (std::vector<UInt32>{kManagerUnitA, kManagerUnitB}));
  EXPECT_EQ(IDs(removed.current), std::vector<UInt32>{kManagerUnitB});
  EXPECT_TRUE(added.added);
  ASSERT_EQ(IDs(added.devices), std::vector<UInt32>{kManagerUnitB});
  auto newB = std::dynamic_pointer_cast<AudioSubDevice>(added.devices[0]);
  EXPECT_NE(newB, oldB) << "a unit that changes position is made anew";
  EXPECT_EQ(newB->subDeviceIndex(), 0);
  // Both calls carry the same new object: the current list given with the removal is already the
  // final one.
  EXPECT_EQ(removed.current[0], newB);
  EXPECT_EQ(added.current[0], newB);
}

TEST_F(DevicesManagerTest, LastUnitLeavingIsOnlyRemoved) {
  attachInterface({kManagerUnitA, kManagerUnitB});
  auto manager = startForApp();
  // Unit A keeps index 0 and so stays the same object, which is why no addition follows the
  // removal of B.
  server->setCustomArray(kDevice, FourCC("APOw"), {kManagerUnitA});
  ownedObjectsChanged();
  ASSERT_EQ(app->events.size(), 2u);
  EXPECT_FALSE(app->events[1].added);
  EXPECT_EQ(IDs(app->events[1].devices), std::vector<UInt32>{kManagerUnitB});
  EXPECT_EQ(IDs(app->events[1].current), std::vector<UInt32>{kManagerUnitA});
}

TEST_F(DevicesManagerTest, AUnitThatNoLongerAnswersItsModelIsStillToldGone) {
  attachInterface({kManagerUnitA, kManagerUnitB});
  auto manager = startForApp();
  ASSERT_EQ(app->events.size(), 1u);
  auto unitB = app->events[0].devices.at(1);

  // Unit B goes: its model identifier is announced and can no longer be
  // read, then it leaves the unit list.
  server->remove(kDevice, FourCC("muid"), kGlob, 0x02000000u);
  server->notify(kDevice, FourCC("muid"), kGlob, 0x02000000u);
  PumpMainLoop();
  ASSERT_FALSE(unitB->modelUID()->value()) << "the fixture lets the unit's model identifier go unanswered";
  server->setCustomArray(kDevice, FourCC("APOw"), {kManagerUnitA});
  ownedObjectsChanged();
  // At this point the unit's model is empty. A manager that compared the present model with the
  // listener's interest would find no match and leave the application untold.
  ASSERT_EQ(app->events.size(), 2u) << "the application hears that unit B left";
  EXPECT_FALSE(app->events[1].added);
  EXPECT_EQ(IDs(app->events[1].devices), std::vector<UInt32>{kManagerUnitB});
  EXPECT_EQ(IDs(app->events[1].current), std::vector<UInt32>{kManagerUnitA});

  // A device of another kind that leaves is still no concern of the application.
  server->setOwnedObjects({kPlugIn, kDevice});
  ownedObjectsChanged();
  EXPECT_EQ(app->events.size(), 2u);
}

// A listener hears of a removal only for a device it heard arrive: a
// device of another kind that answers no model identifier comes and goes
// unseen by the application, while a listener of every device hears both.
TEST_F(DevicesManagerTest, ADeviceWithoutModelIsToldGoneOnlyToWhoHeardItArrive) {
  constexpr AudioObjectID kForeign = 0x41;
  attachInterface({kManagerUnitA});
  auto manager = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{app, everything});
  PumpMainLoop();
  ASSERT_EQ(app->events.size(), 1u);
  ASSERT_EQ(everything->events.size(), 1u);

  // The foreign device gets a class but neither a model nor a name.
  server->setClass(kForeign, FourCC("adev"));
  server->setOwnedObjects({kPlugIn, kOtherDevice, kDevice, kForeign});
  ownedObjectsChanged();
  ASSERT_EQ(everything->events.size(), 2u);
  EXPECT_TRUE(everything->events[1].added);
  EXPECT_EQ(IDs(everything->events[1].devices), std::vector<UInt32>{kForeign});
  EXPECT_EQ(app->events.size(), 1u);

  for (const auto& owned : {std::vector<UInt32>{kPlugIn, kOtherDevice, kDevice},
                            // Its identifier listed again and gone again: a new object each time.
                            std::vector<UInt32>{kPlugIn, kOtherDevice, kDevice, kForeign},
                            std::vector<UInt32>{kPlugIn, kOtherDevice, kDevice}}) {
    server->setOwnedObjects(owned);
    ownedObjectsChanged();
  }
  EXPECT_EQ(app->events.size(), 1u) << "the application never heard of the foreign device";
  ASSERT_EQ(everything->events.size(), 5u);
  // The events of this listener are start-up (0), arrival (1), removal (2), arrival (3) and
  // removal (4), so the removals sit at 2 and 4.
  for (size_t i : {2u, 4u}) {
    EXPECT_FALSE(everything->events[i].added);
    EXPECT_EQ(IDs(everything->events[i].devices), std::vector<UInt32>{kForeign});
  }
  EXPECT_EQ(IDs(app->events[0].current), std::vector<UInt32>{kManagerUnitA}) << "the unit is still the application's";

  // The unit itself still goes to the application, once.
  server->setOwnedObjects({kPlugIn, kOtherDevice});
  ownedObjectsChanged();
  ASSERT_EQ(app->events.size(), 2u);
  EXPECT_FALSE(app->events[1].added);
  EXPECT_EQ(IDs(app->events[1].devices), std::vector<UInt32>{kManagerUnitA});
}

TEST_F(DevicesManagerTest, AUnitGoneFromTheUnitListStopsItsMeterTimer) {
  // The switch belongs to the class and would carry over into later tests. The destructor turns it
  // off even when an ASSERT leaves the test early, and since the object is declared before the
  // manager, that happens after the manager is gone.
  struct MetersOn {
    MetersOn() { CoreAudioDevicesManager::metersEnabled = true; }
    ~MetersOn() { CoreAudioDevicesManager::metersEnabled = false; }
  } metersOn;
  attachInterface({kManagerUnitA, kManagerUnitB});
  auto manager = startForApp();
  ASSERT_EQ(app->events.size(), 1u);
  auto unitA = std::dynamic_pointer_cast<AudioSubDevice>(app->events[0].devices[0]);
  auto unitB = std::dynamic_pointer_cast<AudioSubDevice>(app->events[0].devices[1]);
  ASSERT_TRUE(unitA && unitB);
  // Without a running timer to begin with, the check after the removal would prove nothing.
  ASSERT_TRUE(unitB->meteringControl->hasTimer());

  server->setCustomArray(kDevice, FourCC("APOw"), {kManagerUnitA});
  ownedObjectsChanged();
  EXPECT_FALSE(unitB->meteringControl->hasTimer()) << "the unit that left polls its meters no more";
  EXPECT_TRUE(unitA->meteringControl->hasTimer());
  // Unit A is still polling, so it is stopped by hand, and the pump runs what is already queued
  // while the objects still exist.
  unitA->stopMetering();
  PumpMainLoop();
}

TEST_F(DevicesManagerTest, DeviceLeavingTakesItsUnitsAndUnreadableListsChangeNothing) {
  attachInterface({kManagerUnitA});
  auto manager = startForApp();
  ASSERT_EQ(app->events.size(), 1u);

  // A failed read must not pass for an empty list, or the unit would be reported gone although it
  // is still there.
  server->property(1, FourCC("ownd")).failRead = kAudioHardwareUnspecifiedError;
  ownedObjectsChanged();
  EXPECT_EQ(app->events.size(), 1u);
  server->property(1, FourCC("ownd")).failRead = 0;

  server->setOwnedObjects({kPlugIn, kOtherDevice});
  ownedObjectsChanged();
  ASSERT_EQ(app->events.size(), 2u);
  EXPECT_FALSE(app->events[1].added);
  EXPECT_EQ(IDs(app->events[1].devices), std::vector<UInt32>{kManagerUnitA});
  EXPECT_TRUE(app->events[1].current.empty());
  // Units are entries of devices() under their own numbers, so removing the system device has to
  // clear those as well as its own entry.
  EXPECT_EQ(manager->devices().count(kManagerUnitA), 0u);
  EXPECT_EQ(manager->objects().count(kDevice), 0u);
}

TEST_F(DevicesManagerTest, AnObjectListedTwiceIsOneObject) {
  attachInterface({kManagerUnitA});
  server->setOwnedObjects({kPlugIn, kOtherDevice, kDevice, kOtherDevice, kDevice});
  auto manager = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{everything});
  PumpMainLoop();
  ASSERT_EQ(everything->events.size(), 1u);
  auto added = IDs(everything->events[0].devices);
  // The order of the report is not at issue here, so the numbers are sorted before comparing.
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<UInt32>{kDevice, kOtherDevice, kManagerUnitA}));
  // If the second mention of kDevice were scanned again, its unit could be attached twice.
  EXPECT_EQ(manager->devices().at(kDevice)->subDevices.size(), 1u);
}

TEST_F(DevicesManagerTest, SortPutsUnnamedFirstAndUnitsByIndex) {
  auto manager = std::make_shared<CoreAudioDevicesManager>(std::nullopt);
  server->setString(0x50, FourCC("lnam"), "Zeta");
  auto named = AudioDevice::create(0x50);
  // No name is scripted for 0x51 or 0x52, so both count as unnamed.
  auto unnamed1 = AudioDevice::create(0x51);
  auto unnamed2 = AudioDevice::create(0x52);
  EXPECT_TRUE(manager->sortFunction(unnamed1, named));
  EXPECT_FALSE(manager->sortFunction(named, unnamed1));
  // Two unnamed devices must compare false both ways. A sort needs a strict order, and answering
  // true in both directions would leave std::sort with undefined behaviour.
  EXPECT_FALSE(manager->sortFunction(unnamed1, unnamed2));
  EXPECT_FALSE(manager->sortFunction(unnamed2, unnamed1));
}

}  // namespace
