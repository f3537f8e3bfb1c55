// A unit's slots, channels and mixers while the unit's packets rebuild them
// and clients read them at the same time: module reports and configuration
// rebuilds on the main loop's thread, the removal of an offline unit on
// another queue, and channel names and mixer values read on the clients'
// threads. Run under the sanitizers, a reader that met a channel or mixer
// being deleted is reported.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Kesto2TAudioDevice.h"
#include "ZelnarPropertySelectors.h"
#include "../support/CommandPackets.h"
#include "../support/PlugInStandIns.h"

namespace unitstate {

const UnitRoleDescription kPlaceholderRole{1, 1, 1, 0, 1};
constexpr AudioObjectID kUnitID = 0x01000000;

CFStringRef Name(_IOModuleType type) { return Kesto2TAudioDevice::moduleTypeName(type); }

// A custom property read the way a client's call reaches the unit; the
// envelope it answers is released.
OSStatus Read(Kesto2TAudioDevice& unit, FourCharCode selector, AudioObjectPropertyScope scope, UInt32 element) {
  const AudioObjectPropertyAddress address{selector, scope, element};
  CFPropertyListRef out = nullptr;
  UInt32 size = 0;
  const OSStatus status = unit._customPropertyGetPropertyData(kUnitID, 0, &address, 0, nullptr, 8, &size, &out);
  if (out != nullptr) CFRelease(out);
  return status;
}

// What a client reads: every channel's name (through the unit's own
// property and the names the audio system asks for), the channel counts
// and a row of mixer levels.
void ReadEverything(Kesto2TAudioDevice& unit) {
  for (UInt32 e = 1; e <= 34; ++e) {
    Read(unit, kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput, e);
    Read(unit, kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeOutput, e);
    if (CFStringRef name = unit.createChannelName(true, e - 1)) CFRelease(name);
  }
  for (UInt32 mixer = 0; mixer < 5; ++mixer) {
    for (UInt32 channel = 0; channel < 8; ++channel)
      Read(unit, FourCC("AEMl"), kAudioObjectPropertyScopeGlobal, (mixer << 16) | (channel + 1));
  }
  (void)unit.getNumberOfInputChannels(1);
  (void)unit.isHPChannel(8);
  (void)unit.inputChannels();
}

TEST(UnitState, ClientReadsMeetNoChannelOrMixerBeingRebuilt) {
  standins::QuietDelegate delegate;
  Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, Name(1), Name(5));

  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  std::atomic<int> rounds{0};
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        ReadEverything(unit);
        ++rounds;
      }
    });
  }
  // The multi-unit queue: the offline unit's removal tears both slots down.
  std::thread removal([&] {
    for (int i = 0; i < 40 && !done; ++i) {
      unit.prepareForDeletingOfflineDevice();
      std::this_thread::yield();
    }
  });
  // The main loop: the unit reports other modules, slot by slot, and its
  // configuration is built again.
  const _IOModuleType kinds[] = {1, 5, 6, 2, 3, 7, 4, 5};
  // At least 200 rebuilds, and on until the clients have read a few times
  // (on a loaded machine their threads may start late).
  for (int i = 0; i < 200 || (rounds < 3 && i < 1'000'000); ++i) {
    const _IOModuleType slot0 = kinds[i % 4 == 3 ? 2 : 0];
    const _IOModuleType slot1 = kinds[i % std::size(kinds)];
    const auto report0 = packets::Report(_MarivaneIO2DeviceProperty::IOModuleType, 0, 0, {static_cast<UInt8>(slot0)});
    const auto report1 = packets::Report(_MarivaneIO2DeviceProperty::IOModuleType, 1, 0, {static_cast<UInt8>(slot1)});
    unit.packetFromHardwareArrived(&report0);
    unit.packetFromHardwareArrived(&report1);
    unit.constructConfiguration();
  }
  done = true;
  removal.join();
  for (auto& t : clients) t.join();
  EXPECT_GT(rounds.load(), 0);

  // The lists are whole after it all: emptied, then an analog-and-AES
  // module and a sixteen-input analog module give 32 inputs, each at its
  // own index once slot 1 is in.
  unit.prepareForDeletingOfflineDevice();
  EXPECT_TRUE(unit.inputChannels().empty());
  for (UInt8 slot : {0, 1}) {
    const auto report =
        packets::Report(_MarivaneIO2DeviceProperty::IOModuleType, slot, 0, {static_cast<UInt8>(slot == 0 ? 1 : 6)});
    unit.packetFromHardwareArrived(&report);
  }
  const std::vector<Kesto2DeviceChannel*> inputs = unit.inputChannels();
  size_t inSlot1 = 0;
  for (const Kesto2DeviceChannel* c : inputs) inSlot1 += c->moduleSlot() == 1 ? 1 : 0;
  ASSERT_EQ(inputs.size(), 32u) << "modules " << unit.moduleType(0) << " and " << unit.moduleType(1) << ", "
                                << inSlot1 << " inputs in slot 1";
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i]->deviceChannelIndex(), static_cast<int>(i));
}

}  // namespace unitstate
