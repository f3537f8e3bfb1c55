// Talkback dims the master's main output over the user's own main dim.
// Its end gives back the dim the user had, also to a master that is away;
// and a master put back while talkback is on takes a client's sets once it
// reported itself, though its record says the unit holds talkback's dim.

#include <gtest/gtest.h>

#include "ChainOfTwoFixture.h"
#include "../support/Envelopes.h"
#include "Kesto2TAudioDevice.h"
#include "MarivaneIO2DeviceProperty.h"
#include "ZelnarPropertySelectors.h"

namespace {

constexpr UInt32 kTalkbackElement = 6;  // of the misc settings
constexpr UInt32 kMain = Kesto2TAudioDevice::kMonitorMain;

class TalkbackDim : public chainoftwo::ChainOfTwo {
 protected:
  TalkbackDim() : ChainOfTwo("UNIT-TBDIM-A", "UNIT-TBDIM-B", 0x700) {}

  OSStatus talkback(bool on) { return setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkbackElement, on ? 1 : 0); }
  // The master's main dim as a client reads it (its object is kept while
  // it is away), or 9.
  UInt32 mainDimShown(AudioObjectID master) {
    UInt32 shown = 9;
    EXPECT_EQ(readU32(kZelnarCustomProperty_OutputDim, master | 1u, &shown), 0);
    return shown;
  }
  int dimSent() {
    const auto dim = simulated[0]->setting(static_cast<std::uint8_t>(_MarivaneIO2DeviceProperty::OutputDim), kMain);
    return dim.has_value() && !dim->empty() ? static_cast<int>(dim->back()) : -1;
  }
};

// Talkback ended while the master is away: the master away shows the
// user's own dim at once, and back it is left with that dim.
TEST_F(TalkbackDim, ItsEndWhileTheMasterIsAwayShowsTheUsersDimAtOnce) {
  for (const bool usersDim : {false, true}) {
    SCOPED_TRACE(usersDim ? "the user's dim on" : "the user's dim off");
    ASSERT_NO_FATAL_FAILURE(startChain());
    ASSERT_EQ(setU32(kZelnarCustomProperty_OutputDim, unitAt(0)->getAudioObjectID() | 1u, usersDim ? 1 : 0), 0);
    ASSERT_EQ(talkback(true), 0);
    const AudioObjectID master = unitAt(0)->getAudioObjectID();
    ASSERT_EQ(mainDimShown(master), 1u);
    ASSERT_NO_FATAL_FAILURE(pullOut(0));
    host.clearCalls();
    ASSERT_EQ(talkback(false), 0);
    run(100);
    EXPECT_EQ(mainDimShown(master), usersDim ? 1u : 0u) << "the master away after talkback ended";
    bool told = false;
    for (const RecordedCall& call : host.calls())
      told = told || (call.objectID == system()->getAudioObjectID() &&
                      call.has(kZelnarCustomProperty_OutputDim, master | 1u));
    EXPECT_EQ(told, !usersDim) << "the clients are told of the dim the master away shows now";
    run(6000);
    ASSERT_NO_FATAL_FAILURE(putBack(0));
    run(6000);
    EXPECT_EQ(mainDimShown(unitAt(0)->getAudioObjectID()), usersDim ? 1u : 0u) << "the master back";
    EXPECT_EQ(dimSent(), usersDim ? 1 : 0) << "the dim the unit is left with";
    stopPlugIn();
  }
}

// The master put back holding its answers (listed, its report still owed)
// is dimmed by talkback and gone before the plug-in hears of it; the server
// stops then, and talkback's end never reaches the unit. Its record as the
// stop leaves it says that the unit holds what the record lacks: after the
// start the unit reports talkback's dim, is given its record, and the
// user's dim stays off, shown, on the unit and stored.
TEST_F(TalkbackDim, ItsDimLeftOnAMasterStillToReportIsNotTheUsersAfterAStart) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  ASSERT_NO_FATAL_FAILURE(pullOut(0));
  run(6000);
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(0));
  ASSERT_TRUE(unitAt(0)->reportOwed()) << "the master has reported already";
  ASSERT_EQ(talkback(true), 0);
  ASSERT_EQ(dimSent(), 1) << "talkback dims the master";
  simulated[0]->injectMethodResult(sim::kMethodSendCommand, kIOReturnNotAttached, -1);
  ASSERT_NO_FATAL_FAILURE(powerOff());
  // The server ends here: its file stays as the stop left it.
  auto file = host.copyAll();
  simulated[0]->clearInjectedResults();
  simulated[0]->holdGetAll(false);
  stopPlugIn();
  host.replaceAll(std::move(file));
  ASSERT_EQ(dimSent(), 1) << "the unit keeps talkback's dim";

  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  EXPECT_EQ(mainDimShown(unitAt(0)->getAudioObjectID()), 0u) << "the master after the start";
  EXPECT_EQ(dimSent(), 0) << "the dim the unit is left with";
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), kCFBooleanFalse) << "the master's record";
}

// The master dimmed by talkback is stored with the mark of a change its
// record lacks; pulled out and put back while talkback is on, it is given
// its record once it reported itself, and then takes a client's sets.
class TalkbackDimOnArrival : public TalkbackDim {
 protected:
  void putBackWhileTalkbackIsOnAndSet(bool onlyUnit) {
    if (onlyUnit) {
      simulated[0]->plug();
      startPlugIn();
      ASSERT_EQ(system()->units().size(), 1u);
    } else {
      ASSERT_NO_FATAL_FAILURE(startChain());
    }
    ASSERT_EQ(talkback(true), 0);
    run(6000);  // stored while talkback dims it
    simulated[0]->unplug();
    run(3000);
    simulated[0]->plug();
    run(12000);
    ASSERT_TRUE(unitAt(0) != nullptr && !unitAt(0)->isDisconnected()) << "the master is back";
    const AudioObjectID master = unitAt(0)->getAudioObjectID();
    EXPECT_EQ(mainDimShown(master), 1u) << "talkback dims the master back";
    EXPECT_EQ(setU32(kZelnarCustomProperty_OutputLevel, master | 2u, 17), 0) << "a headphone level set on the master";
    UInt32 level = 0;
    EXPECT_EQ(readU32(kZelnarCustomProperty_OutputLevel, master | 2u, &level), 0);
    EXPECT_EQ(level, 17u);
    EXPECT_EQ(dimSent(), 1) << "the unit keeps talkback's dim";
    ASSERT_EQ(talkback(false), 0);
    EXPECT_EQ(mainDimShown(master), 0u);
    EXPECT_EQ(dimSent(), 0);
  }
};

TEST_F(TalkbackDimOnArrival, AMasterPutBackInAChainOfTwoTakesSets) { putBackWhileTalkbackIsOnAndSet(false); }

TEST_F(TalkbackDimOnArrival, TheOnlyUnitPutBackTakesSets) { putBackWhileTalkbackIsOnAndSet(true); }

}  // namespace
