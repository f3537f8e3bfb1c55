// Firmware identifiers and the version re-read every device shares.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "UpdateDeviceProtocol.h"
#include "cf/CoreFoundation.h"

namespace {

using namespace fwupdater;
using I = MarivaneIO2FirmwareIndex;
using T = MarivaneIO2FirmwareType;
using S = MarivaneIO2FirmwareSubType;

// Four of these nine pairs have no firmware index and must give an empty optional, not some
// neighbouring index. The pairs that do map cover both named slots, the main unit and the option
// card.
TEST(Identifiers, PairsAndRawValuesMapAsThePlugInNumbersThem) {
  struct Case {
    T type;
    S subType;
    std::optional<I> index;
  } cases[] = {
      {T::Main, S::Model, std::nullopt},      {T::Option, S::Resource, std::nullopt},
      {T::Primary, S::PSoC, std::nullopt},    {T::Secondary, S::Resource, std::nullopt},
      {T::Main, S::PSoC, I::MainPSoC},        {T::Option, S::Model, I::OptionCardType},
      {T::Option, S::FPGA, I::OptionFPGA},    {T::Primary, S::FPGA, I::PrimaryFPGA},
      {T::Secondary, S::FPGA, I::SecondaryFPGA},
  };
  for (const Case& c : cases) EXPECT_EQ(FirmwareIndexFor(c.type, c.subType), c.index);
  // Valid raw firmware indexes run from 0 to 13, so 14 and -1 are the first values outside either
  // end. For module types the last valid raw value is 11, which the loop in the next test relies
  // on.
  EXPECT_FALSE(FirmwareIndexFromRaw(14));
  EXPECT_FALSE(FirmwareIndexFromRaw(-1));
  EXPECT_EQ(FirmwareIndexFromRaw(13), I::OptionCardType);
  EXPECT_FALSE(ModuleTypeFromRaw(12));
  EXPECT_FALSE(ModuleTypeFromRaw(-1));
  EXPECT_STREQ(FirmwareIndexName(I::MainFPGA), "MainFPGA");
}

TEST(Identifiers, ModuleKeysAreTheShippedCatalogueKeys) {
  // Two module types may share one catalogue entry, so a key does not identify a single module
  // type.
  EXPECT_EQ(versionsFileKey(MarivaneIO2IOModuleType::IOModule1), versionsFileKey(MarivaneIO2IOModuleType::IOModule2));
  EXPECT_EQ(versionsFileKey(MarivaneIO2IOModuleType::IOModuleNone), "");
  EXPECT_EQ(versionsFileKey(MarivaneIO2IOModuleType::IOModule5), "");
  // Every non-empty key is an "IOModules" key of the catalogue the plug-in
  // bundle ships.
  cf::CFPtr<CFPropertyListRef> catalogue(cf::CreatePropertyListFromFile(CATALOGUE_FILE));
  ASSERT_TRUE(catalogue);
  // The dictionary is borrowed from the catalogue under the Core Foundation Get rule: it is not
  // released here and stays usable only while the catalogue lives.
  auto modules = static_cast<CFDictionaryRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(catalogue.get()), CFSTR("IOModules")));
  ASSERT_TRUE(modules);
  std::set<std::string> keys;
  for (int raw = 0; raw <= 11; ++raw) {
    // The optional is dereferenced unchecked, which holds because 0 to 11 are the raw values
    // ModuleTypeFromRaw accepts.
    const std::string key = versionsFileKey(*ModuleTypeFromRaw(raw));
    if (key.empty()) continue;
    keys.insert(key);
    cf::CFPtr<CFStringRef> name(cf::CreateString(key));
    EXPECT_TRUE(CFDictionaryGetValue(modules, name.get())) << key;
  }
  // The set counts a shared key once and the skipped empty keys not at all, so twelve raw values
  // come down to eight.
  EXPECT_EQ(keys.size(), 8u);
}

// A device answering from a table.
class TableDevice : public UpdateDeviceProtocol {
 public:
  std::map<I, _ZelnarVersionInfo> answers;
  int reads = 0;
  updateTransportType transportType() override { return updateTransportType::USB; }
  bool setUpdatesBegin() override { return false; }
  bool setUpdatesEnd() override { return false; }
  bool sendUpdateStart(I) override { return false; }
  bool sendUpdateStop(I) override { return false; }
  bool sendUpdatePacket(T, S, const Bytes&) override { return false; }
  ZelnarProgressStatus getFirmwareStatus(I) override { return eZelnarProgressStatus_Invalid; }
  std::optional<_ZelnarVersionInfo> getVersionInfoFromHardware(I index) override {
    // Counted before the lookup, so a read that finds nothing counts too.
    ++reads;
    auto it = answers.find(index);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  bool automaticPowerDownIfCapable() override { return false; }
  bool isOnline() override { return true; }
  bool deleteDevice() override { return false; }
  bool setEnablePopup(bool) override { return false; }
};

// A zero in a type entry's third number means an empty slot or no card. Slot value 12 counts as
// filled although ModuleTypeFromRaw rejects it, and OptionHardware stays even when the card is
// missing.
TEST(Identifiers, EmptySlotsAndAMissingCardLeaveNoEntries) {
  struct Case {
    std::uint8_t slot1, slot2, card;
    std::set<I> absent;
    std::set<I> present;
  } cases[] = {
      {0, 12, 0, {I::PrimaryHardware, I::PrimaryFPGA, I::PrimaryModuleType, I::OptionCardType, I::OptionPSoC,
                  I::OptionFPGA},
       {I::SecondaryHardware, I::SecondaryFPGA, I::SecondaryModuleType, I::OptionHardware}},
      {12, 0, 1, {I::SecondaryHardware, I::SecondaryFPGA, I::SecondaryModuleType},
       {I::PrimaryHardware, I::PrimaryFPGA, I::PrimaryModuleType, I::OptionCardType, I::OptionPSoC}},
  };
  for (const Case& c : cases) {
    TableDevice device;
    // Every index answers 1.2.3 first and the three type entries are overwritten after, so an
    // absent entry can only come from the slot and card rules, not from a failed read.
    for (int raw = 0; raw < kFirmwareIndexCount; ++raw) device.answers[static_cast<I>(raw)] = {1, 2, 3};
    device.answers[I::PrimaryModuleType] = {0, 0, c.slot1};
    device.answers[I::SecondaryModuleType] = {0, 0, c.slot2};
    device.answers[I::OptionCardType] = {0, 0, c.card};
    // A stale value planted beforehand: the re-read has to replace it with 1.2.3, not keep what
    // was there.
    device.vers()[I::MainPSoC] = _ZelnarVersionInfo{9, 9, 9};
    device.updateHardwareVersionsAndTypes();
    // One read for each of the 14 indexes in both cases: an empty slot does not shorten the pass.
    EXPECT_EQ(device.reads, 14);
    // Looked up with count because operator[] on a map would insert the entry being tested for.
    for (I index : c.absent) EXPECT_FALSE(device.vers().count(index)) << FirmwareIndexName(index);
    for (I index : c.present) EXPECT_TRUE(device.vers().count(index)) << FirmwareIndexName(index);
    EXPECT_TRUE((device.vers()[I::MainPSoC] == _ZelnarVersionInfo{1, 2, 3}));
  }
  EXPECT_FALSE((_ZelnarVersionInfo{1, 2, 3} == _ZelnarVersionInfo{1, 2, 4}));
}

}  // namespace
