#pragma once
// The remote manager against the model's fake audio server: a system of one
// or two units scripted as the plug-in serves them, a simulated remote of
// this process, the manual clock and a scripted workspace that launches
// nothing.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "RemoteControlManager.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"
#include "simulator/SimulatedRemote.h"
#include "support/HIDTestBus.h"
#include "ui/NSWorkspace.h"

namespace remotetest {

// Every test program of the remote gets a bus folder of its own.
inline hidtest::PrivateBus& kPrivateBus = hidtest::Bus();

inline constexpr UInt32 kUnit0 = 0x01000021;
inline constexpr UInt32 kUnit1 = 0x02000022;
inline constexpr UInt32 kUnit2 = 0x03000023;
inline constexpr UInt32 kTypeLine = 0;
inline constexpr UInt32 kTypeMic = 3;
inline constexpr UInt32 kTypeInstrument = 4;
inline constexpr std::uint64_t kMs = 1'000'000ull;

// LED codes and bytes of the report.
inline constexpr UInt8 kLit = 0x02, kPhantomFocused = 0x14, kOn = 0x50, kFocused = 0x7F, kMuted = 0x84,
                       kFocusedMuted = 0xFE;

inline UInt32 UnitByte(UInt32 unitID) { return unitID & 0xFF000000u; }

// One unit as the fake server presents it.
struct UnitSpec {
  int mics = 8;                        // microphone-preamplifier inputs (their type offers "Mic")
  UInt32 micType = kTypeMic;           // the type each of them is set to
  bool hp2 = false;                    // "HP2" answers a level (the plug-in's never does)
  bool hp1 = true;                     // "HP" answers a level
  std::optional<UInt32> mainMute = 0;  // none: the Main output answers no mute (mode "Line")
  UInt32 gain = 30;
};

class RemoteTest : public DeviceModelTest {
 protected:
  void SetUp() override {
    DeviceModelTest::SetUp();
    ws::test::RecordLaunches(true);
    ws::test::ClearRecordedLaunches();
    server->announceWrites = true;
    server->setClass(1, FourCC("asys"));
    server->setOwnedObjects({});
    // What the audio system holds for every unit.
    system(9, 0xFFFFFFFF);  // no control focus yet
    system(6, 0);           // talkback off
    system(13, 20);         // the remote's reference level
    const UInt32 assignments[9] = {15, 7, 13, 35, 31, 10, 14, 17, 5};
    for (UInt32 k = 0; k < 9; ++k) assign(k, assignments[k]);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEpc"), 0);
  }
  void TearDown() override {
    if (manager) manager->shutdown();
    finishFlash();
    DeviceModelTest::TearDown();
    ws::test::RecordLaunches(false);
  }

  // --- scripting the system -------------------------------------------------
  void system(UInt32 element, UInt32 value) {
    server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), value, kGlob, element);
  }
  void assign(UInt32 control, UInt32 functionID) {
    server->setCustomValue<UInt32>(kDevice, FourCC("AErb"), functionID, kGlob, control);
  }
  // The units, in chain order, on the system device.
  void units(const std::vector<UnitSpec>& specs) {
    static const UInt32 ids[] = {kUnit0, kUnit1, kUnit2};
    server->setClass(kDevice, FourCC("adev"));
    server->setString(kDevice, FourCC("muid"), "MarivaneIO Thunderbolt System");
    std::vector<UInt32> list;
    for (std::size_t i = 0; i < specs.size() && i < 3; ++i) {
      scriptUnit(ids[i], specs[i]);
      list.push_back(ids[i]);
    }
    server->setCustomArray(kDevice, FourCC("APOw"), list);
    server->setOwnedObjects({kDevice});
  }
  void scriptUnit(UInt32 id, const UnitSpec& spec) {
    const UInt32 u = UnitByte(id);
    server->setString(kDevice, FourCC("muid"), kZelnarModelUID_MarivaneIO2, kGlob, u);
    server->setCustomString(kDevice, FourCC("AUna"), u == 0x01000000u ? "A" : "B", kGlob, u);
    for (int e = 1; e <= spec.mics; ++e) micInput(id, static_cast<UInt32>(e), spec.micType, spec.gain);
    if (spec.hp1) monitor(id, 2, 0);
    if (spec.hp2) monitor(id, 3, 0);
    monitor(id, 1, spec.mainMute);
    // The main output mode "Speaker": no speaker set.
    server->setCustomValue<UInt32>(kDevice, FourCC("AEog"), 1, kGlob, u | 1);
    server->setCustomArray(kDevice, FourCC("AEoh"), {0, 1, 2, 3}, kGlob, u | 1);
    server->setNames(kDevice, FourCC("AEoj"), {{0, "Line"}, {1, "Speaker"}, {2, "2 Speaker Sets"}, {3, "3 Speaker Sets"}},
                     kGlob, u | 1);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), 0, kGlob, u | 7);  // the main source
  }
  void micInput(UInt32 id, UInt32 element, UInt32 type, UInt32 gain) {
    const UInt32 el = UnitByte(id) | element;
    Probe(*server, kInpt, el, 1);
    server->setCustomArray(kDevice, FourCC("AErM"), {0, 1, 3, 4}, kInpt, el);
    server->setNames(kDevice, FourCC("AErN"), {{0, "+4dBu"}, {1, "-10dBV"}, {3, "Mic"}, {4, "Instrument"}}, kInpt, el);
    server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), type, kInpt, el);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEmg"), gain, kInpt, el);
    for (const char* flag : {"AEph", "AEre", "AEgp", "AEhf", "AEir"})
      server->setCustomValue<UInt32>(kDevice, Code(flag), 0, kInpt, el);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEsl"), 0, kInpt, el);
    server->setCustomArray(kDevice, FourCC("AEsM"), {0, 1, 5}, kInpt, el);
    server->setNames(kDevice, FourCC("AEsN"), {{0, "Off"}, {1, "On"}, {5, "Previous"}}, kInpt, el);
  }
  // A monitor output (1 "Main", 2 "HP", 3 "HP2") with a level of 10 dB of
  // attenuation and its switches off; no mute value when `mute` is none.
  void monitor(UInt32 id, UInt32 element, std::optional<UInt32> mute) {
    const UInt32 el = UnitByte(id) | element;
    server->setCustomValue<UInt32>(kDevice, FourCC("AEl3"), 10, kGlob, el);
    if (mute) {
      server->setCustomValue<UInt32>(kDevice, FourCC("AEm1"), *mute, kGlob, el);
      server->setCustomValue<UInt32>(kDevice, FourCC("AEm4"), 0, kGlob, el);
      server->setCustomValue<UInt32>(kDevice, FourCC("AEm5"), 0, kGlob, el);
    }
  }
  // The main output mode and the active speaker set of a unit (a set only
  // in modes 2 and 3, as the plug-in answers it).
  void speakerMode(UInt32 id, UInt32 mode, std::optional<UInt32> set) {
    const UInt32 u = UnitByte(id);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEog"), mode, kGlob, u | 1);
    if (set)
      server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), *set, kGlob, u | 3);
    else
      server->remove(kDevice, FourCC("AEDs"), kGlob, u | 3);
  }
  // A change the plug-in reports, as another client or the unit made it.
  void changed(UInt32 sel, UInt32 value, UInt32 scope, UInt32 element) {
    server->setCustomValue<UInt32>(kDevice, sel, value, scope, element);
    server->notify(kDevice, sel, scope, element);
    PumpMainLoop();
  }

  // --- the remote and its manager ---------------------------------------------
  void start() {
    ASSERT_TRUE(remote.plug());
    manager = RemoteControlManager::start();
    PumpMainLoop();
    ASSERT_EQ(manager->hidManager->hidDevices.size(), 1u);
  }
  // One report of the remote, handled.
  void send(const std::vector<UInt8>& report) {
    remote.sendRaw(report);
    PumpMainLoop();
  }
  void turn(int detents) {
    remote.turn(detents);
    PumpMainLoop();
  }
  void click(sim::RemoteKey key) {
    remote.click(key);
    PumpMainLoop();
  }
  // A report with the programmable control of assignment index k held.
  static std::vector<UInt8> Held(std::initializer_list<std::size_t> keyBytes) {
    std::vector<UInt8> r(64);
    for (auto b : keyBytes) r[b] = 1;
    return r;
  }
  // Runs function `id` from button 1.
  void run(UInt32 functionID) {
    manager->programmableButtons[0] = functionID;
    send(Held({1}));
    send(Held({}));
  }
  sim::RemoteLEDs leds() {
    auto l = remote.leds();
    EXPECT_TRUE(l);
    return l.value_or(sim::RemoteLEDs{});
  }
  std::vector<UInt8> lastReport() {
    auto reports = remote.outputReports();
    return reports.empty() ? std::vector<UInt8>{} : reports.back().bytes;
  }
  // The values written to (sel, scope, element), in order.
  std::vector<UInt32> written(UInt32 sel, UInt32 scope, UInt32 element) {
    std::vector<UInt32> out;
    for (const auto& w : server->writesOf(sel))
      if (w.address.mScope == scope && w.address.mElement == element)
        out.push_back(FromBytes<UInt32>(EnvelopeBytes(w.cf.get())));
    return out;
  }
  // An error flash started (and is then run to its end).
  bool flashed() {
    const bool started = manager && manager->inErrorState.load();
    finishFlash();
    return started;
  }
  void finishFlash() {
    if (!manager || !manager->inErrorState.load()) return;
    dispatch::WaitUntilQuiet();
    dispatch::AdvanceClock(400 * kMs, 10 * kMs);
    PumpMainLoop();
  }

  sim::SimulatedRemote remote{sim::SimulatedRemote::kDefaultLocation, hid::sim::Reach::ProcessOnly};
  std::shared_ptr<RemoteControlManager> manager;
};

}  // namespace remotetest
