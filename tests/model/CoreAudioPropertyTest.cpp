/*
 * Checks how change closures on a property wrapper are registered, run and dropped, and how a
 * wrapper follows a value that changes on the fake server. Some tests call notifyChangeListeners
 * directly and need no server traffic; others go through announce, where a notice takes effect
 * once the main loop has been pumped. The grouped-notice tests measure time on the dispatch clock,
 * which AdvanceAndPump moves, so nothing waits for real.
 */
#include <string>
#include <vector>

#include "CoreAudioProperty.h"
#include "CoreAudioValueProperty.h"
#include "ModelTestSupport.h"

namespace {

constexpr UInt32 kSel = FourCC("tran");

class CoreAudioPropertyTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    owner = std::make_shared<AudioObject>(kDevice);
  }
  // The server announces a change of the property; the main loop runs the
  // listener blocks.
  void announce() {
    server->notify(kDevice, kSel);
    PumpMainLoop();
  }
  // The server's value changes and is announced.
  void changeOnServer(UInt32 value) {
    // The value is stored before the notice goes out, because a notice carries only the address
    // and the wrapper has to read the new value itself.
    server->setRaw<UInt32>(kDevice, kSel, value);
    announce();
  }
  std::shared_ptr<AudioObject> owner;
};

TEST_F(CoreAudioPropertyTest, ClosuresRunByTagInRegistrationOrder) {
  auto wrapper = std::make_shared<CoreAudioProperty>(owner, kSel);
  std::vector<std::string> calls;
  wrapper->addChangeNotificationForName("PravenaControl", [&] { calls.push_back("view1"); });
  wrapper->addChangeNotificationForName("MarivaneControl", [&] { calls.push_back("model"); });
  wrapper->addChangeNotificationForName("PravenaControl", [&] { calls.push_back("view2"); });
  wrapper->notifyChangeListeners();
  ASSERT_EQ(calls.size(), 3u);
  auto view1 = std::find(calls.begin(), calls.end(), "view1");
  auto view2 = std::find(calls.begin(), calls.end(), "view2");
  // Only the order within one tag is checked. Where "model" falls relative to the two views is
  // left open.
  EXPECT_LT(view1, view2);

  // The same closure twice runs twice; an unknown tag is no error.
  calls.clear();
  auto twice = [&] { calls.push_back("twice"); };
  wrapper->addChangeNotificationForName("hidRemoteManager", twice);
  wrapper->addChangeNotificationForName("hidRemoteManager", twice);
  wrapper->removeChangeNotificationsForName("nobody");
  wrapper->removeChangeNotificationsForName("PravenaControl");
  wrapper->notifyChangeListeners();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "twice"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "view1"), 0);
}

TEST_F(CoreAudioPropertyTest, ClosuresRemovedAndAddedDuringARoundCountFromTheNextRound) {
  auto wrapper = std::make_shared<CoreAudioProperty>(owner, kSel);
  int oldCalls = 0;
  int newCalls = 0;
  wrapper->addChangeNotificationForName("PravenaControl", [&] { ++oldCalls; });
  // The closure takes a raw pointer because the wrapper stores it: a captured shared_ptr would
  // make the wrapper keep itself alive.
  wrapper->addChangeNotificationForName("default", [&, raw = wrapper.get()] {
    raw->removeChangeNotificationsForName("PravenaControl");
    raw->addChangeNotificationForName("PravenaControl", [&] { ++newCalls; });
  });
  // Whichever tag runs first, the old closure must still run once, although its tag is removed
  // during this round.
  wrapper->notifyChangeListeners();
  EXPECT_EQ(oldCalls, 1) << "the round runs the closures it started with";
  EXPECT_EQ(newCalls, 0);
  wrapper->removeChangeNotificationsForName("default");
  wrapper->notifyChangeListeners();
  EXPECT_EQ(oldCalls, 1);
  EXPECT_EQ(newCalls, 1);
}

TEST_F(CoreAudioPropertyTest, GroupedNoticeRunsOnceASecondAfterTheFirstTrigger) {
  int calls = 0;
  auto grouped = CoreAudioProperty::groupedNotification(4711, [&] { ++calls; });
  // The triggers fall at 0, 0.1 and 0.2 s. At 0.95 s nothing has run and at 1.05 s one call has.
  // If a later trigger restarted the wait, the call would come at 1.2 s instead.
  grouped();
  AdvanceAndPump(0.1);
  grouped();
  AdvanceAndPump(0.1);
  grouped();
  AdvanceAndPump(0.75);
  EXPECT_EQ(calls, 0) << "nothing before the second is over";
  AdvanceAndPump(0.1);
  EXPECT_EQ(calls, 1);
  AdvanceAndPump(0.45);  // 1.5 s after the first trigger
  EXPECT_EQ(calls, 1);
  // This trigger comes at 1.5 s, so the count is still 1 at 2.45 s and becomes 2 by 2.55 s.
  grouped();
  AdvanceAndPump(0.95);
  EXPECT_EQ(calls, 1);
  AdvanceAndPump(0.1);
  EXPECT_EQ(calls, 2) << "a new run starts a new second";
  EXPECT_TRUE(CoreAudioProperty::notificationsBeingCalled().empty());
}

TEST_F(CoreAudioPropertyTest, GroupedNoticesOfDifferentIdentifiersWaitApart) {
  int first = 0;
  int second = 0;
  auto a = CoreAudioProperty::groupedNotification(1, [&] { ++first; });
  auto b = CoreAudioProperty::groupedNotification(2, [&] { ++second; });
  a();
  b();
  AdvanceAndPump(1.1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  // Registered through a wrapper, under the views' tag.
  auto wrapper = std::make_shared<CoreAudioProperty>(owner, kSel);
  int viaWrapper = 0;
  wrapper->addGroupedChangeNotification(3, [&] { ++viaWrapper; });
  wrapper->notifyChangeListeners();
  wrapper->notifyChangeListeners();
  // Removing another tag leaves the grouped closure in place, and the two rounds before it still
  // end in a single call.
  wrapper->removeChangeNotificationsForName("MarivaneControl");
  AdvanceAndPump(1.1);
  EXPECT_EQ(viaWrapper, 1);
  wrapper->removeChangeNotificationsForName("PravenaControl");
  wrapper->notifyChangeListeners();
  AdvanceAndPump(1.1);
  EXPECT_EQ(viaWrapper, 1);
}

TEST_F(CoreAudioPropertyTest, ListenerFollowsWrapperAndOwnerLifetimes) {
  server->setRaw<UInt32>(kDevice, kSel, 1);
  auto wrapper = CoreAudioValueProperty<UInt32>::create(owner, kSel);
  int calls = 0;
  wrapper->addChangeNotificationForName("default", [&] { ++calls; });
  changeOnServer(2);
  EXPECT_EQ(wrapper->value(), 2u);
  EXPECT_EQ(calls, 1);

  // Owner gone: notices still arrive and change nothing.
  owner.reset();
  changeOnServer(3);
  EXPECT_EQ(wrapper->value(), 2u);
  EXPECT_EQ(calls, 1);

  // Wrapper gone: its block no longer reads anything.
  wrapper.reset();
  // Counting starts after the wrapper is gone, so a read seen below could come only from a block
  // that outlived it.
  server->clearCounts();
  announce();
  EXPECT_EQ(server->reads(kSel), 0);
}

TEST_F(CoreAudioPropertyTest, EachInstallRegistersAnotherBlockAndRemovalTakesTheLastOnly) {
  server->setRaw<UInt32>(kDevice, kSel, 1);
  auto wrapper = CoreAudioValueProperty<UInt32>::create(owner, kSel);
  // The wrapper from create already has one block installed, so this call makes two. Each block
  // reads the value once per notice, which lets the data reads stand for the number of blocks.
  wrapper->installListener();
  server->clearCounts();
  announce();
  int twoBlocks = server->dataReads(kSel);
  EXPECT_EQ(twoBlocks, 2);
  wrapper->removeListener();
  server->clearCounts();
  announce();
  EXPECT_EQ(server->dataReads(kSel), 1) << "the first block stays for the wrapper's lifetime";
}

TEST_F(CoreAudioPropertyTest, ClosuresDoNotKeepTheirWrapperAlive) {
  server->setRaw<UInt32>(kDevice, kSel, 1);
  auto wrapper = CoreAudioValueProperty<UInt32>::create(owner, kSel);
  std::weak_ptr<CoreAudioProperty> weak = wrapper;
  // A strong pointer here would close a cycle from wrapper to closure and back, and the reset
  // below would free nothing.
  wrapper->addChangeNotificationForName("default", ForwardChangesTo(weak));
  wrapper.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
