// The stored settings across a restart of the audio server's plug-in: the
// plug-in object matches a simulated unit, the unit's settings are written
// behind the changes to the host's storage, the plug-in goes away and a new
// one comes up over the same storage and the same unit. What the arrival's
// recall restores comes from storage; what it leaves to the unit is what
// the unit reports.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "FakeHost.h"
#include "Kesto2DeviceChannel.h"
#include "Kesto2TAudioDevice.h"
#include "MainLoopThread.h"
#include "Kesto2TMixerMatrix.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarMixerData.h"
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

  // The stored mixer dictionary `mixer` of the unit's stored settings (a new
  // reference), null when there is none.
  CFDictionaryRef storedMixer(UInt32 mixer) {
    CFDictionaryRef stored = storedUnit();
    if (stored == nullptr) return nullptr;
    CFDictionaryRef result = nullptr;
    CFTypeRef mixers = CFDictionaryGetValue(stored, CFSTR("Mixer"));
    if (mixers != nullptr && CFGetTypeID(mixers) == CFArrayGetTypeID() &&
        CFArrayGetCount(static_cast<CFArrayRef>(mixers)) > static_cast<CFIndex>(mixer)) {
      CFTypeRef value = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(mixers), mixer);
      if (value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID())
        result = static_cast<CFDictionaryRef>(CFRetain(value));
    }
    CFRelease(stored);
    return result;
  }
  // Entry `index` of the stored array `key` of mixer `mixer`: false or NaN
  // when the stored settings have no such entry.
  bool storedFlag(UInt32 mixer, const char* key, UInt32 index) {
    CFDictionaryRef dictionary = storedMixer(mixer);
    bool flag = false;
    if (dictionary != nullptr) {
      std::vector<bool> flags;
      if (ZelnarMixerReadBoolArray(dictionary, key, unit()->mixers()->channelCount(), &flags)) flag = flags[index];
      CFRelease(dictionary);
    }
    return flag;
  }
  Float64 storedValue(UInt32 mixer, const char* key, UInt32 index) {
    CFDictionaryRef dictionary = storedMixer(mixer);
    Float64 value = std::nan("");
    if (dictionary != nullptr) {
      std::vector<Float64> values;
      if (ZelnarMixerReadFloatArray(dictionary, key, unit()->mixers()->channelCount(), &values)) value = values[index];
      CFRelease(dictionary);
    }
    return value;
  }
  // The server stops and starts again over the same storage and unit, with
  // nothing done in between.
  void restart() {
    simulated->unplug();
    AdvanceMs(3000);
    stopPlugIn();
    simulated->plug();
    startPlugIn();
    AdvanceMs(6000);  // whatever the arrival stores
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

// A pair linked or unlinked by a client is whole after a clean stop and
// start, in the plug-in and in the stored settings: the unit reports a link
// on the pair's even channel only, and that report links or unlinks both.
// Analog pairs start unlinked and digital ones linked, so the pair linked
// here from its odd channel and the digital pair unlinked each differ from
// what the start alone would give their odd channel.
TEST_F(ServerRestart, ALinkedPairComesBackLinkedAndAnUnlinkedOneUnlinked) {
  startPlugIn();
  Kesto2TAudioDevice* first = unit();
  ASSERT_NE(first, nullptr);
  Kesto2TMixerMatrix* mixers = first->mixers();
  ASSERT_NE(mixers, nullptr);
  UInt32 digital = 0;
  while (digital + 1 < mixers->inputCount() && !mixers->getStereo(0, digital)) digital += 2;
  ASSERT_LT(digital + 1, mixers->inputCount()) << "no pair of inputs starts linked";
  ASSERT_GE(digital, 4u) << "the unit has fewer than four analog inputs";
  ASSERT_FALSE(mixers->getStereo(0, 2));

  struct Pair {
    UInt32 even;
    UInt32 setThrough;
    bool linked;
  } const pairs[] = {{2, 3, true}, {digital, digital, false}};
  for (const Pair& pair : pairs) {
    ASSERT_TRUE(mixers->_setMixerChannelIsStereo(pair.setThrough, pair.linked, _eChangeContext::AppSet, true));
  }
  AdvanceMs(6000);  // the write-behind

  for (int run = 0; run < 2; ++run) {
    restart();
    Kesto2TMixerMatrix* now = unit()->mixers();
    ASSERT_NE(now, nullptr);
    for (const Pair& pair : pairs) {
      for (UInt32 m = 0; m < now->mixerCount(); ++m) {
        for (UInt32 c : {pair.even, pair.even + 1}) {
          SCOPED_TRACE(testing::Message() << "start " << run + 2 << ", mixer " << m << ", channel " << c);
          EXPECT_EQ(now->getStereo(m, c), pair.linked);
          EXPECT_EQ(storedFlag(m, kMixerKeyStereoChannels, c), pair.linked) << "in the stored settings";
        }
      }
    }
  }
}

// A level or pan a client sets is held at once in the unit's steps (0.1 dB,
// whole pan steps): the client reads what the stored settings hold and what
// the unit reports after a clean stop and start, and nothing changes across
// the restart.
TEST_F(ServerRestart, LevelsAndPansReadTheSameAtOnceInTheFileAndAfterARestart) {
  startPlugIn();
  Kesto2TAudioDevice* first = unit();
  ASSERT_NE(first, nullptr);
  Kesto2TMixerMatrix* mixers = first->mixers();
  ASSERT_NE(mixers, nullptr);
  const UInt32 masterLevel = mixers->channelCount();

  struct Row {
    const char* what;
    UInt32 mixer, channel;
    bool pan;
    Float64 set, held;
  } const rows[] = {
      {"level between steps", 0, 3, false, -7.0914, -7.1},
      {"level just below the top", 1, 0, false, 5.98, 6.0},
      {"level a little over a step", 2, 1, false, 1.005, 1.0},
      {"level below the scale", 3, 4, false, -75.0, -60.0},
      {"master level", 1, masterLevel, false, -3.33, -3.3},
      {"pan between steps", 0, 5, true, 10.6, 10.0},
      {"pan left between steps", 2, 5, true, -20.5, -21.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.pan) {
      ASSERT_TRUE(mixers->_setMixerChannelPan(row.mixer, row.channel, _eChangeContext::AppSet, row.set));
      EXPECT_EQ(mixers->getPan(row.mixer, row.channel), row.held) << "read at once";
    } else {
      ASSERT_TRUE(mixers->_setMixerChannelFaderLevel(row.mixer, row.channel, _eChangeContext::AppSet, row.set));
      EXPECT_EQ(mixers->getLevel(row.mixer, row.channel), row.held) << "read at once";
    }
  }
  AdvanceMs(6000);  // the write-behind
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.channel == masterLevel) continue;  // kept under its own key
    EXPECT_EQ(storedValue(row.mixer, row.pan ? kMixerKeyChannelPans : kMixerKeyChannelLevels, row.channel), row.held)
        << "in the stored settings";
  }

  restart();
  Kesto2TMixerMatrix* now = unit()->mixers();
  ASSERT_NE(now, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.pan ? now->getPan(row.mixer, row.channel) : now->getLevel(row.mixer, row.channel), row.held)
        << "after the restart";
    if (row.channel == masterLevel) continue;
    EXPECT_EQ(storedValue(row.mixer, row.pan ? kMixerKeyChannelPans : kMixerKeyChannelLevels, row.channel), row.held)
        << "in the stored settings after the restart";
  }
}

}  // namespace
