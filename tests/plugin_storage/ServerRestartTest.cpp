// The stored settings across a restart of the audio server's plug-in: the
// plug-in object matches a simulated unit, the unit's settings are written
// behind the changes to the host's storage, the plug-in goes away and a new
// one comes up over the same storage and the same unit. What the arrival's
// recall restores comes from storage; what it leaves to the unit is what
// the unit reports.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "FakeHost.h"
#include "Kesto2DeviceChannel.h"
#include "Kesto2TAudioDevice.h"
#include "MainLoopThread.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarTBTAudioPlugIn.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

void AdvanceMs(std::uint64_t milliseconds) { dispatch::AdvanceClock(milliseconds * kMs, 10 * kMs); }

std::string Text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return "<none>";
  return cf::ToStdString(static_cast<CFStringRef>(value));
}

class ServerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    sim::UnitConfig config;
    config.deviceUID = "UNIT-RESTART";
    config.unitUID = 0x3E5;
    config.moduleTypes = {1, 2};
    simulated = std::make_unique<sim::SimulatedUnit>(config);
    simulated->plug();
  }
  void TearDown() override {
    simulated->unplug();
    AdvanceMs(3000);
    stopPlugIn();
    simulated.reset();
  }

  void startPlugIn() {
    plugIn = ZelnarTBTAudioPlugIn::Instance();
    plugIn->Initialize(host.host());
    plugIn->startDeviceListener();
    AdvanceMs(12000);
  }
  void stopPlugIn() {
    if (plugIn == nullptr) return;
    delete plugIn;
    plugIn = nullptr;
    AdvanceMs(3000);
  }
  Kesto2TAudioDevice* unit() {
    const auto list = plugIn->getAudioSystem()->units();
    return list.empty() ? nullptr : dynamic_cast<Kesto2TAudioDevice*>(list[0]);
  }
  CFDictionaryRef storedUnit() {
    CFPropertyListRef stored = host.stored("Devices Persistent Properties");
    if (stored == nullptr) return nullptr;
    CFDictionaryRef entry = nullptr;
    if (CFGetTypeID(stored) == CFArrayGetTypeID() && CFArrayGetCount(static_cast<CFArrayRef>(stored)) == 1)
      entry = static_cast<CFDictionaryRef>(CFRetain(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(stored), 0)));
    CFRelease(stored);
    return entry;
  }

  FakeHost host;
  ZelnarTBTAudioPlugIn* plugIn = nullptr;
  std::unique_ptr<sim::SimulatedUnit> simulated;
};

TEST_F(ServerRestart, ArrivalRecallRestoresFromStorageAndLeavesTheRestToTheUnit) {
  startPlugIn();
  Kesto2TAudioDevice* first = unit();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(plugIn->getAudioSystem()->isShown());
  ASSERT_GT(first->outputPairCount(), 1u);
  ASSERT_NE(first->mixers(), nullptr);

  ASSERT_TRUE(first->_setOutputSourceID(Kesto2TAudioDevice::kRouteFirstPair + 1, 3, 0, _eChangeContext::AppSet, true));
  CFStringRef deck = CFSTR("Deck");
  first->setIOBoardSPDIFReplacesLabel(0, deck, _eChangeContext::AppSet);
  first->mixers()->_setMixerChannelLabel(0, CFSTR("Kick"), _eChangeContext::AppSet);
  first->_setOutputAttenuation(Kesto2TAudioDevice::kMonitorMain, 10, 0, _eChangeContext::AppSet);
  AdvanceMs(6000);  // the write-behind

  CFDictionaryRef stored = storedUnit();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Text(CFDictionaryGetValue(stored, CFSTR("Device UID"))), "UNIT-RESTART");
  CFRelease(stored);

  // The server goes away: its units with it.
  simulated->unplug();
  AdvanceMs(3000);
  stopPlugIn();
  // While no plug-in listens, the unit's front panel sets the main output's
  // attenuation: the unit keeps it and reports it to the next plug-in.
  simulated->sendFrontPanelChange(static_cast<std::uint8_t>(_MarivaneIO2DeviceProperty::OutputAttenuation),
                                  Kesto2TAudioDevice::kMonitorMain, 0, {30});
  simulated->plug();

  startPlugIn();
  Kesto2TAudioDevice* second = unit();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getOutputSourceID(1), 3u) << "routing comes back from storage";
  EXPECT_EQ(Text(second->getSPDIFReplacesLabel(0)), "Deck");
  CFStringRef label = second->mixers()->copyLabel(0);
  EXPECT_EQ(Text(label), "Kick");
  if (label != nullptr) CFRelease(label);
  EXPECT_EQ(second->getOutputAttenuation(Kesto2TAudioDevice::kMonitorMain), 30u)
      << "monitor levels are as the unit reports them";
}

// A fader dragged without a pause for ten seconds (a level change every
// 17 ms) stores nothing while it moves: each change puts the write-behind
// off again. The settings are stored once, four to five seconds after the
// last change, and not again while nothing changes.
TEST_F(ServerRestart, AContinuousFaderDragStoresOnceFourToFiveSecondsAfterItEnds) {
  startPlugIn();
  Kesto2TAudioDevice* first = unit();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(plugIn->getAudioSystem()->isShown());
  ASSERT_NE(first->mixers(), nullptr);
  AdvanceMs(6000);  // whatever the arrival left to store
  // Every store writes the time of the store: a marker in its place shows
  // whether one ran.
  const auto markStoreTime = [this] { host.store("Store Time", CFSTR("marker")); };
  const auto stored = [this] {
    CFPropertyListRef value = host.stored("Store Time");
    const bool changed = Text(value) != "marker";
    if (value != nullptr) CFRelease(value);
    return changed;
  };
  markStoreTime();

  double dB = -20;
  for (int event = 0; event < 600; ++event) {
    dB += (event / 50) % 2 == 0 ? 0.25 : -0.25;
    ASSERT_TRUE(first->mixers()->_setMixerChannelFaderLevel(0, 0, _eChangeContext::AppSet, dB));
    AdvanceMs(17);
    if (event % 60 == 59) { EXPECT_FALSE(stored()) << "a store during the drag, " << (event + 1) / 60 << " s in"; }
  }
  AdvanceMs(3900);
  EXPECT_FALSE(stored()) << "stored less than four seconds after the last change";
  AdvanceMs(1200);
  EXPECT_TRUE(stored()) << "not stored five seconds after the last change";
  markStoreTime();
  AdvanceMs(20000);
  EXPECT_FALSE(stored()) << "stored again with nothing changed";
}

}  // namespace
