#pragma once
// Units as the fake server presents them, with the pieces the device's
// system-wide operations read: microphone and line inputs, headphone and
// main outputs, mixer flags.

#include <map>
#include <memory>
#include <vector>

#include "DeviceTestSupport.h"
#include "MonitorControl.h"

inline constexpr UInt32 kUnitA = 0x01000021;
inline constexpr UInt32 kUnitB = 0x02000022;
inline constexpr UInt32 kMasterElement = 0x2000;

inline constexpr UInt32 kInputTypeLine = 0;
inline constexpr UInt32 kInputTypeMic = 3;

inline UInt32 UnitByte(UInt32 unitID) { return unitID & 0xFF000000u; }

class DeviceOpsTest : public DeviceModelTest {
 protected:
  void SetUp() override {
    DeviceModelTest::SetUp();
    auto selectors = ModelCustomSelectors();
    selectors.push_back(FourCC("AEMf"));
    server->setCustomSelectors(kDevice, selectors);
    device = AudioDevice::create(kDevice);
  }

  // A microphone-preamplifier input (its type offers "Mic") on `type`.
  void micInput(UInt32 unitID, UInt32 element, UInt32 type = kInputTypeMic) {
    const UInt32 el = UnitByte(unitID) | element;
    probe(kInpt, el, 1);
    server->setCustomArray(kDevice, FourCC("AErM"), {0, 3, 4}, kInpt, el);
    server->setNames(kDevice, FourCC("AErN"), {{0, "Line"}, {3, "Mic"}, {4, "Inst"}}, kInpt, el);
    server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), type, kInpt, el);
  }
  // An analog input without a preamplifier.
  void lineInput(UInt32 unitID, UInt32 element) {
    const UInt32 el = UnitByte(unitID) | element;
    probe(kInpt, el, 1);
    server->setCustomArray(kDevice, FourCC("AErM"), {0, 1}, kInpt, el);
    server->setNames(kDevice, FourCC("AErN"), {{0, "+4dBu"}, {1, "-10dBV"}}, kInpt, el);
    server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), 0, kInpt, el);
  }
  // A monitor output ("Main" 1, "HP" 2, "HP2" 3) with a known level and,
  // when given, a known mute.
  void monitor(UInt32 unitID, UInt32 element, std::optional<UInt32> mute = 0) {
    const UInt32 el = UnitByte(unitID) | element;
    server->setCustomValue<UInt32>(kDevice, FourCC("AEl3"), 10, kGlob, el);
    if (mute) server->setCustomValue<UInt32>(kDevice, FourCC("AEm1"), *mute, kGlob, el);
  }

  std::shared_ptr<AudioSubDevice> attach(UInt32 unitID) {
    auto unit = AudioSubDevice::create(unitID, device, static_cast<int>(device->subDevices.size()));
    device->subDevices.push_back(unit);
    unit->initMetering();
    return unit;
  }

  // The focus value the plug-in holds ('AEDs' element 9 of the system).
  void storeFocus(UInt32 value) { server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), value, kGlob, 9); }
  std::vector<UInt32> focusWrites() {
    std::vector<UInt32> out;
    for (const auto& w : server->writesOf(FourCC("AEDs")))
      if (w.address.mElement == 9) out.push_back(FromBytes<UInt32>(EnvelopeBytes(w.cf.get())));
    return out;
  }

  // The elements written for `sel`, in write order.
  std::vector<UInt32> writtenElements(UInt32 sel) {
    std::vector<UInt32> out;
    for (const auto& w : server->writesOf(sel)) out.push_back(w.address.mElement);
    return out;
  }

  std::shared_ptr<AudioDevice> device;
};
