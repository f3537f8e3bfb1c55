// A unit whose firmware update is interrupted: the plug-in object over the
// host's storage and one simulated unit, on the manual clock. Pulled out
// while its microcontroller is in its bootloader, the unit comes back in
// it, with no configuration to read, until the update is done and the
// unit is plugged in once more. Through all of it the unit is the same
// unit: its stored record (its names, routing and levels) stays as the
// user left it, and the unit reads it once it runs its firmware again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/ClockWorker.h"
#include "../support/Envelopes.h"
#include "ChainOfTwoFixture.h"
#include "Kesto2TAudioDevice.h"
#include "MainLoopThread.h"
#include "ZelnarPropertySelectors.h"

namespace {

using chainoftwo::kMs;
using chainoftwo::Text;

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

constexpr UInt32 kElementBegin = 0;
constexpr UInt32 kElementPSoC = 2;
// The microcontroller image: its header line, and one row.
const std::string kPSoCHeader = "1E9E11690000";
const std::string kPSoCRow = ":000005000301020306";

// The custom label of input `index` in a unit record, "<none>" without one.
std::string StoredInputName(CFDictionaryRef record, CFIndex index) {
  auto inputs = record != nullptr ? CFDictionaryGetValue(record, CFSTR("Input Channels")) : nullptr;
  if (inputs == nullptr || CFGetTypeID(inputs) != CFArrayGetTypeID() ||
      CFArrayGetCount(static_cast<CFArrayRef>(inputs)) <= index)
    return "<none>";
  auto channel = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(inputs), index);
  if (channel == nullptr || CFGetTypeID(channel) != CFDictionaryGetTypeID()) return "<none>";
  return Text(CFDictionaryGetValue(static_cast<CFDictionaryRef>(channel), CFSTR("Custom Label")));
}

class InterruptedUpdate : public chainoftwo::ChainOfTwo {
 protected:
  InterruptedUpdate() : ChainOfTwo("UNIT-UPDATE-A", "UNIT-UPDATE-B", 0x5C0) {}

  // The one unit of the system (the chain's second stays unplugged).
  Kesto2TAudioDevice* unit() { return unitAt(0); }
  bool unitRunsFirmware() {
    Kesto2TAudioDevice* u = unit();
    return u != nullptr && !u->isDisconnected() && u->isConfigurationBuilt() && !u->isInFirmwareUpdateMode();
  }
  bool unitInBootloader() {
    Kesto2TAudioDevice* u = unit();
    return u != nullptr && !u->isDisconnected() && u->isInFirmwareUpdateMode();
  }
  // A client's input name on the system device, "<refused>" when it is not.
  std::string inputName(UInt32 input) {
    const AudioObjectPropertyAddress name{kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput,
                                          unit()->getAudioObjectID() | input};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    if (system()->getPropertyData(system()->getAudioObjectID(), 0, &name, 0, nullptr, sizeof envelope, &size,
                                  &envelope) != 0)
      return "<refused>";
    return envelopes::TakeText(envelope);
  }
  OSStatus setInputName(UInt32 input, const char* text) {
    CFPropertyListRef envelope = envelopes::StringEnvelope(text);
    const OSStatus status = setValue(system()->getAudioObjectID(), kZelnarCustomProperty_ElementName,
                                     kAudioObjectPropertyScopeInput, unit()->getAudioObjectID() | input, &envelope,
                                     sizeof envelope);
    CFRelease(envelope);
    return status;
  }
  // The updater's write of the firmware-update property of the unit (the
  // writes wait on the clock); its status.
  OSStatus firmware(UInt32 element, CFPropertyListRef envelope) {
    Kesto2TAudioDevice* u = unit();
    const OSStatus status =
        u == nullptr ? kAudioHardwareBadObjectError
                     : clockworker::RunOnClock([&] { return u->_setFirmwareUpdate(element, envelope); }, 10 * kMs,
                                               10 * kMs, 3'600'000 * kMs);
    CFRelease(envelope);
    return status;
  }
  OSStatus firmware(UInt32 element, const std::string& line) {
    return firmware(element, envelopes::BytesEnvelope(line.data(), static_cast<UInt32>(line.size())));
  }
  UInt32 firmwareStatus(UInt32 element) {
    UInt32 value = 99;
    if (unit() == nullptr || unit()->_getFirmwareUpdateStatus(element, &value) != 0) return 99;
    return value;
  }
  // The clock moves on until `done`, at most `limitMs`.
  bool runUntil(const std::function<bool()>& done, std::uint64_t limitMs) {
    for (std::uint64_t waited = 0; !done(); waited += 100) {
      if (waited >= limitMs) return false;
      run(100);
    }
    return true;
  }
  std::string storedInputName(CFIndex input) { return StoredInputName(stored(0).get(), input); }
};

TEST_F(InterruptedUpdate, AnInputNameOutlivesAnUpdateInterruptedInTheBootloader) {
  simulated[0]->plug();
  startPlugIn();
  ASSERT_TRUE(unitRunsFirmware());
  ASSERT_EQ(setInputName(1, "Kick In"), 0);
  ASSERT_EQ(inputName(1), "Kick In");
  run(7000);
  ASSERT_EQ(storedInputName(0), "Kick In") << "the write-behind stored the name";

  // The update begins with the microcontroller, which enters its
  // bootloader; the cable is pulled then.
  ASSERT_EQ(firmware(kElementBegin, envelopes::U32Envelope(1)), 0);
  ASSERT_EQ(firmware(kElementPSoC, kPSoCHeader), 0);
  ASSERT_EQ(firmwareStatus(kElementPSoC), eZelnarProgressStatus_InProgress);
  simulated[0]->unplug();
  run(1000);
  EXPECT_EQ(storedInputName(0), "Kick In") << "the record stored as the unit left";

  // Back, the unit is still in its bootloader: it shows itself for the
  // update, and stays the same unit with the same record however long it
  // is there.
  simulated[0]->plug();
  ASSERT_TRUE(runUntil([&] { return unitInBootloader(); }, 20000)) << "the unit is not back in its bootloader";
  run(12000);
  EXPECT_EQ(storedInputName(0), "Kick In") << "the unit in its bootloader left its record as it was";
  // A setting of it cannot be taken meanwhile: it would never be stored.
  EXPECT_NE(setU32(kZelnarCustomProperty_OutputLevel, unit()->getAudioObjectID() | 2u, 10), 0);

  // The updater resumes: the microcontroller is programmed and leaves its
  // bootloader, and the update ends.
  ASSERT_EQ(firmware(kElementBegin, envelopes::U32Envelope(1)), 0);
  ASSERT_EQ(firmware(kElementPSoC, kPSoCHeader), 0);
  ASSERT_EQ(firmware(kElementPSoC, kPSoCRow), 0);
  ASSERT_EQ(firmware(kElementPSoC, std::string()), 0);
  // (The part ends Failed here: this unit object hears no report of the
  // power switch; the microcontroller runs its firmware all the same.)
  ASSERT_TRUE(runUntil([&] { return firmwareStatus(kElementPSoC) != eZelnarProgressStatus_InProgress; }, 5000));
  ASSERT_EQ(firmware(kElementBegin, envelopes::U32Envelope(0)), 0);
  run(7000);
  EXPECT_EQ(storedInputName(0), "Kick In") << "the update's end left the record as it was";

  // The one replug the update asks for: the unit runs its new firmware,
  // with the name the user gave it.
  simulated[0]->unplug();
  run(1000);
  simulated[0]->plug();
  ASSERT_TRUE(runUntil([&] { return unitRunsFirmware(); }, 20000)) << "the unit is not back";
  run(7000);
  EXPECT_EQ(inputName(1), "Kick In");
  EXPECT_EQ(storedInputName(0), "Kick In");
}

}  // namespace
