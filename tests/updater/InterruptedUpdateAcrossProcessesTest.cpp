// An update cut short, across processes: the audio server on its test
// clock as a child process hosting one simulated unit, and in this process
// the Core Audio update devices manager writing the unit's firmware-update
// property as the update engine does (on a thread of its own, while a
// second connection moves the server's clock). The unit is pulled out once
// its microcontroller is in its bootloader, comes back in it, the update is
// resumed and ends, and the unit is plugged in once more: it comes back
// with the names the user gave it.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../support/Envelopes.h"
#include "CoreAudioUpdateDevicesManager.h"
#include "MarivaneIOZeVAThunderboltAudioSubDevice.h"
#include "ServerAcrossProcesses.h"
#include "UpdaterNames.h"
#include "ZelnarPropertySelectors.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/SocketTransport.h"

namespace {

using namespace fwupdater;
using namespace updatertest;

// The microcontroller image: its header line, and one row.
const std::string kPSoCHeader = "1E9E11690000";
const std::string kPSoCRow = ":000005000301020306";

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class InterruptedUpdateAcrossProcesses : public ServerAcrossProcesses {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer("slot1=1,slot2=5", "interrupted-e2e-"));
    manager_ = CoreAudioUpdateDevicesManager::create(kUpdaterUnitModelUID);
    ASSERT_TRUE(backOnline()) << server_.log();
  }

  bool until(const std::function<bool()>& done, int steps = 1500) { return ServerAcrossProcesses::until(done, steps); }

  std::shared_ptr<MarivaneIOZeVAThunderboltAudioSubDevice> unit() {
    const auto units = manager_->devices();
    return units.size() == 1 ? std::dynamic_pointer_cast<MarivaneIOZeVAThunderboltAudioSubDevice>(units[0]) : nullptr;
  }
  // The unit listed and online again, and the server's clock a little on.
  bool backOnline() {
    if (!until([&] { return unit() != nullptr && unit()->isOnline(); })) return false;
    advance(3000);
    return true;
  }
  void replug(std::uint64_t awayMs) {
    ASSERT_EQ(clock_->simulatedUnitSetPlugged(0, false), 0) << server_.log();
    ASSERT_TRUE(until([&] { return unit() == nullptr || !unit()->isOnline(); })) << server_.log();
    advance(awayMs);
    ASSERT_EQ(clock_->simulatedUnitSetPlugged(0, true), 0) << server_.log();
    ASSERT_TRUE(backOnline()) << server_.log();
  }

  // A client's input name of the unit, as Marivane Control reads it.
  std::string inputName(UInt32 input) {
    auto u = unit();
    if (!u) return "<no unit>";
    const AudioObjectPropertyAddress address =
        u->localAddress({kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput, input});
    CFPropertyListRef reply = nullptr;
    UInt32 size = sizeof reply;
    if (clock_->getPropertyData(u->localAudioObjectID(), address, 0, nullptr, &size, &reply) != 0 ||
        size != sizeof reply)
      return "<refused>";
    return envelopes::TakeText(reply);
  }
  OSStatus setInputName(UInt32 input, const char* text) {
    auto u = unit();
    if (!u) return kAudioHardwareBadObjectError;
    const AudioObjectPropertyAddress address =
        u->localAddress({kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput, input});
    CFPropertyListRef envelope = envelopes::StringEnvelope(text);
    const OSStatus status =
        clock_->setPropertyData(u->localAudioObjectID(), address, 0, nullptr, sizeof envelope, &envelope);
    CFRelease(envelope);
    return status;
  }

  // The updater's writes, on a thread of their own while the server's
  // clock moves (they wait in the server for its pauses).
  bool asTheUpdater(const std::function<bool(MarivaneIOZeVAThunderboltAudioSubDevice&)>& work) {
    auto u = unit();
    if (!u) return false;
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread updater([&] {
      dispatch::SetSleepsMoveTheClock(true);
      ok = work(*u);
      done = true;
    });
    for (int i = 0; i < 6000 && !done; ++i) {
      if (clock_->advanceServerClock(10 * kMs) != 0) break;
    }
    updater.join();
    return ok;
  }
};

TEST_F(InterruptedUpdateAcrossProcesses, AnInputNameComesBackAfterAnUpdatePulledOutInTheBootloader) {
  ASSERT_EQ(setInputName(1, "Kick In"), 0) << server_.log();
  advance(7000);  // the write-behind stores it
  ASSERT_EQ(inputName(1), "Kick In");

  // The update begins with the microcontroller, which enters its
  // bootloader; the cable is pulled then, and the unit comes back in it.
  ASSERT_TRUE(asTheUpdater([](MarivaneIOZeVAThunderboltAudioSubDevice& u) {
    return u.setUpdatesBegin() && u.sendUpdatePacket(T::Main, S::PSoC, BytesOf(kPSoCHeader));
  })) << server_.log();
  ASSERT_NO_FATAL_FAILURE(replug(2000));
  advance(10000);

  // The update resumes and ends; the unit runs its firmware again.
  ASSERT_TRUE(asTheUpdater([](MarivaneIOZeVAThunderboltAudioSubDevice& u) {
    bool ok = u.setUpdatesBegin() && u.sendUpdatePacket(T::Main, S::PSoC, BytesOf(kPSoCHeader)) &&
              u.sendUpdatePacket(T::Main, S::PSoC, BytesOf(kPSoCRow)) && u.sendUpdateStop(I::MainPSoC);
    for (int i = 0; ok && i < 200 && u.getFirmwareStatus(I::MainPSoC) == eZelnarProgressStatus_InProgress; ++i)
      dispatch::SleepFor(100 * kMs);
    return u.setUpdatesEnd() && ok;
  })) << server_.log();
  advance(7000);

  // The one replug the update asks for: back, the unit has its name.
  ASSERT_NO_FATAL_FAILURE(replug(2000));
  advance(7000);
  EXPECT_EQ(inputName(1), "Kick In") << server_.log();
}

}  // namespace
