// Two simulated units of one chain under the plug-in object, over the
// host's storage and on the manual clock, with the calls a client makes on
// the system device and a look at what the host stored.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../support/ClockWorker.h"
#include "../support/Envelopes.h"
#include "FakeHost.h"
#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarPropertySelectors.h"
#include "ZelnarTBTAudioPlugIn.h"
#include "dispatch/Clock.h"
#include "iokit/IOMessage.h"
#include "iokit/KernelRegistry.h"
#include "simulator/SimulatedUnit.h"

namespace chainoftwo {

constexpr std::uint64_t kMs = 1'000'000ull;
constexpr char kUnits[] = "Devices Persistent Properties";

inline std::string Text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return "<none>";
  return cf::ToStdString(static_cast<CFStringRef>(value));
}

// A number of a record, or -1.
inline SInt32 Number(CFDictionaryRef record, const char* key) {
  CFTypeRef value = record != nullptr ? CFDictionaryGetValue(record, cf::CFPtr<CFStringRef>(cf::CreateString(key)).get())
                                      : nullptr;
  SInt32 number = -1;
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number))
    return -1;
  return number;
}

// The remote button function a record holds for `button`, -1 when none.
inline SInt32 Button(CFDictionaryRef record, CFIndex button) {
  auto buttons = record != nullptr ? CFDictionaryGetValue(record, CFSTR("Remote Button Assignment")) : nullptr;
  SInt32 function = -1;
  if (buttons == nullptr || CFGetTypeID(buttons) != CFArrayGetTypeID() ||
      CFArrayGetCount(static_cast<CFArrayRef>(buttons)) <= button)
    return -1;
  auto value = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(buttons), button);
  if (CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &function))
    return -1;
  return function;
}

class ChainOfTwo : public ::testing::Test {
 protected:
  // The units' Device UIDs and the first unit's UID (the second's is one
  // more), so fixtures of different files never share a stored record.
  ChainOfTwo(const char* firstUID, const char* secondUID, std::uint64_t unitUID)
      : uids_{firstUID, secondUID}, unitUID_(unitUID) {}

  void SetUp() override {
    dispatch::UseManualClock();
    for (int position = 0; position < 2; ++position) {
      sim::UnitConfig config;
      config.deviceUID = uids_[static_cast<size_t>(position)];
      config.unitUID = unitUID_ + static_cast<std::uint64_t>(position);
      config.moduleTypes = position == 0 ? std::array<std::uint8_t, 2>{1, 5} : std::array<std::uint8_t, 2>{3, 0};
      config.socketID = 1;
      config.chainPosition = position;
      simulated.push_back(std::make_unique<sim::SimulatedUnit>(config));
    }
  }
  void TearDown() override {
    stopPlugIn();
    simulated.clear();
  }

  void run(std::uint64_t milliseconds) { dispatch::AdvanceClock(milliseconds * kMs, 10 * kMs); }
  void startPlugIn() {
    plugIn = ZelnarTBTAudioPlugIn::Instance();
    plugIn->Initialize(host.host());
    plugIn->startDeviceListener();
    run(12000);
  }
  // Both units of the chain plugged in, the plug-in started and both
  // listed.
  void startChain() {
    for (auto& unit : simulated) unit->plug();
    startPlugIn();
    ASSERT_EQ(system()->units().size(), 2u);
    ASSERT_FALSE(unitAt(0)->isDisconnected() || unitAt(1)->isDisconnected());
  }
  // Unit `k` pulled out until the plug-in holds it away, and put back until
  // it is there again.
  void pullOut(size_t k) {
    simulated[k]->unplug();
    run(1000);
    ASSERT_TRUE(unitAt(k) != nullptr && unitAt(k)->isDisconnected()) << "unit " << k << " is not away";
  }
  void putBack(size_t k) {
    simulated[k]->plug();
    run(12000);
    ASSERT_TRUE(unitAt(k) != nullptr && !unitAt(k)->isDisconnected()) << "unit " << k << " is not back";
  }
  // Unit `k` put back holding its answers to the reads of a unit arriving,
  // until it is listed: it is there but has not reported yet.
  void putBackHoldingItsAnswers(size_t k) {
    simulated[k]->holdGetAll(true);
    simulated[k]->plug();
    int waited = 0;
    for (; waited < 12000 && (unitAt(k) == nullptr || unitAt(k)->isDisconnected()); waited += 10) run(10);
    ASSERT_LT(waited, 12000) << "unit " << k << " put back is not listed";
  }
  void replug(size_t k) {
    ASSERT_NO_FATAL_FAILURE(pullOut(k));
    ASSERT_NO_FATAL_FAILURE(putBack(k));
  }
  // As the server stops: its units go first.
  void stopPlugIn() {
    if (plugIn == nullptr) return;
    for (auto& unit : simulated) unit->unplug();
    run(3000);
    delete plugIn;
    plugIn = nullptr;
    run(3000);
  }
  // The server's stop as the plug-in hears it: the system powers off, and
  // the plug-in answers once it stored what it still had to.
  void powerOff() {
    const std::intptr_t id = iokit::SendSystemPowerMessage(kIOMessageSystemWillPowerOff);
    ASSERT_TRUE(iokit::WaitForSystemPowerReplies(id, std::chrono::milliseconds(60'000)))
        << "the plug-in never answered the power-off";
  }
  Quorinth2AudioSystem* system() { return plugIn->getAudioSystem(); }
  Kesto2TAudioDevice* unitAt(size_t index) {
    const auto list = system()->units();
    return index < list.size() ? dynamic_cast<Kesto2TAudioDevice*>(list[index]) : nullptr;
  }
  // The stored record at `index` (a new reference), or null.
  cf::CFPtr<CFDictionaryRef> stored(CFIndex index) {
    cf::CFPtr<CFPropertyListRef> units(host.stored(kUnits));
    if (!units || CFGetTypeID(units.get()) != CFArrayGetTypeID() ||
        CFArrayGetCount(static_cast<CFArrayRef>(units.get())) <= index)
      return {};
    return cf::CFPtr<CFDictionaryRef>(
        static_cast<CFDictionaryRef>(CFRetain(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(units.get()), index))));
  }
  // A client's set on the system device (or one of its objects); on a
  // thread of its own while the clock moves when it waits on the clock.
  OSStatus setValue(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                    UInt32 element, const void* data, UInt32 size, bool waits = false) {
    const AudioObjectPropertyAddress address{selector, scope, element};
    const auto set = [&] { return system()->setPropertyData(object, 0, &address, 0, nullptr, size, data); };
    // No short limit of clock time: on a busy machine the set may first
    // wait on a lock for longer than any limit of clock time the loop would
    // pass meanwhile, and then sleep on a clock nobody moves. The real time
    // the clock moves for is bounded, and a set that never ends says so.
    return waits ? clockworker::RunOnClock(set, 10 * kMs, 10 * kMs, 3'600'000 * kMs) : set();
  }
  // The same with an envelope, which it releases.
  OSStatus setEnvelopeOn(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 element,
                         CFPropertyListRef envelope, bool waits = false) {
    const OSStatus status =
        setValue(object, selector, kAudioObjectPropertyScopeGlobal, element, &envelope, sizeof envelope, waits);
    CFRelease(envelope);
    return status;
  }
  OSStatus setEnvelope(AudioObjectPropertySelector selector, UInt32 element, CFPropertyListRef envelope,
                       bool waits = false) {
    return setEnvelopeOn(system()->getAudioObjectID(), selector, element, envelope, waits);
  }
  OSStatus setU32(AudioObjectPropertySelector selector, UInt32 element, UInt32 value, bool waits = false) {
    return setEnvelope(selector, element, envelopes::U32Envelope(value), waits);
  }
  // A client's read of a 32-bit value on the system device: its status.
  OSStatus readU32(AudioObjectPropertySelector selector, UInt32 element, UInt32* value) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, element};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    const OSStatus status = system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr,
                                                      sizeof envelope, &size, &envelope);
    UInt32 length = 0;
    if (status == 0 && envelope != nullptr) readDataFromCFPropertyList(&envelope, value, sizeof *value, &length);
    if (envelope != nullptr) CFRelease(envelope);
    return status;
  }
  // A client's recall of snapshot data, as Marivane Control recalls a file.
  OSStatus recallSnapshot(CFDictionaryRef snapshot) {
    cf::CFPtr<CFDataRef> xml(CFPropertyListCreateData(nullptr, snapshot, kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    return setEnvelope(kZelnarCustomProperty_Snapshot, 0,
                       envelopes::BytesEnvelope(CFDataGetBytePtr(xml.get()), static_cast<UInt32>(CFDataGetLength(xml.get()))),
                       true);
  }

  FakeHost host;
  ZelnarTBTAudioPlugIn* plugIn = nullptr;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> simulated;

 private:
  std::array<const char*, 2> uids_;
  std::uint64_t unitUID_;
};

}  // namespace chainoftwo
