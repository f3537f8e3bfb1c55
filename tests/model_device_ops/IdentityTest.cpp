// Which interface model a device or unit is, and the driver and firmware
// versions the plug-in's version information lists.

#include <string>
#include <utility>
#include <vector>

#include "DeviceOpsSupport.h"
#include "ZelnarSharedConstants.h"

namespace {

using Ref = cf::CFPtr<CFTypeRef>;

// Str, Dict and Array each give back a Ref, so property lists of different depth can be nested in
// a single expression and a case can hold any of the three as its value.
Ref Str(const std::string& text) { return Ref(cf::CreateString(text)); }

// Builds a dictionary from key and value pairs. A key given twice keeps the value of the later
// pair, because CFDictionarySetValue replaces what is already there.
Ref Dict(const std::vector<std::pair<std::string, Ref>>& entries) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const auto& [key, value] : entries) {
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    // The kCFType callbacks make the dictionary retain both key and value, so k may go out of
    // scope at the end of each pass.
    CFDictionarySetValue(dict, k.get(), value.get());
  }
  return Ref(dict);
}

// Keeps the order of the items. The tests depend on it, since units and their modules are looked
// up by position.
Ref Array(const std::vector<Ref>& items) {
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const auto& item : items) CFArrayAppendValue(array, item.get());
  return Ref(array);
}

// One I/O module as a unit's "Children" lists it: the name sits at the top level, the firmware
// version and UID one level down under "info".
Ref Module(const std::string& name, const std::string& firmware, const std::string& uid) {
  return Dict({{"name", Str(name)}, {"info", Dict({{"Firmware version", Str(firmware)}, {"UID", Str(uid)}})}});
}

// Each test builds the nested version array with the helpers above, stores it on the fake server
// and then asks the device or unit. versions() wraps the children in the usual outer array of one
// dictionary, while versionArray() takes the whole array, so that a test can break the outer
// levels too.
class IdentityTest : public DeviceOpsTest {
 protected:
  // The version information: [{"Children": children}].
  void versions(const Ref& children) { versionArray(Array({Dict({{"Children", children}})})); }
  // Turns the array into XML property list data and stores that data, not the array itself, as the
  // value of 'AEt1'. The items must be property list types, because CFPropertyListCreateData gives
  // null for others.
  void versionArray(const Ref& array) {
    cf::CFPtr<CFDataRef> xml(CFPropertyListCreateData(nullptr, array.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    server->setEnvelope(kDevice, FourCC("AEt1"), xml.get());
  }
  // An entry with the exact name the driver version is looked up by. Tests that need a near miss
  // write the dictionary out by hand.
  Ref plugIn(const std::string& version) {
    return Dict({{"name", Str("Audio Server Plug-In")}, {"info", Dict({{"version", Str(version)}})}});
  }
};

// The model comes from a comparison of the whole identifier: a different case, a trailing blank or
// a bare prefix gives no model instead of the nearest one.
TEST_F(IdentityTest, ModelIdentifierMustMatchExactly) {
  struct Case {
    const char* what;
    std::optional<std::string> uid;
    std::optional<ZelnarModel> model;
  };
  const Case cases[] = {
      {"Pravena10", std::string(kZelnarModelUID_Pravena10), ZelnarModel::Pravena10},
      {"Pravena20", std::string(kZelnarModelUID_Pravena20), ZelnarModel::Pravena20},
      {"Pravena30", std::string(kZelnarModelUID_Pravena30), ZelnarModel::Pravena30},
      {"MarivaneIO2", std::string(kZelnarModelUID_MarivaneIO2), ZelnarModel::MarivaneIO2},
      {"case differs", std::string("ZelnarThunderboltDevice:marivaneIO2"), std::nullopt},
      {"trailing blank", std::string(kZelnarModelUID_MarivaneIO2) + " ", std::nullopt},
      {"prefix only", std::string("ZelnarThunderboltDevice:"), std::nullopt},
      {"not readable", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Google Test runs SetUp once per test, so the loop runs it again to keep an identifier stored
    // by one case from reaching the next.
    SetUp();
    // The identifier is stored on the system device under the unit's byte, 0x01000000. The device
    // asks without that byte, which is why it finds no model of its own.
    if (c.uid) server->setString(kDevice, FourCC("muid"), *c.uid, kGlob, 0x01000000);
    auto unit = AudioSubDevice::create(kUnitA, device, 0);
    EXPECT_EQ(unit->zelnarModel(), c.model);
    EXPECT_FALSE(device->zelnarModel().has_value()) << "the system device's own identifier is not the unit's";
  }
}

// The lookup goes through the children by name and takes info's "version" from the plug-in entry.
// No case may fall back to the version of another entry.
TEST_F(IdentityTest, DriverVersionComesFromThePlugInEntryOnly) {
  struct Case {
    const char* what;
    Ref children;
    std::string expected;
  };
  // The third case shows that a name match alone does not end the search: the first plug-in entry
  // has an array as its version, so the second one supplies "3.0". In the second case the plug-in
  // entry has no info, and the result is empty instead of the "9" of "Other".
  const Case cases[] = {
      {"listed after others",
       Array({Str("not a dictionary"), Dict({{"name", Str("Other")}, {"info", Dict({{"version", Str("9")}})}}),
              Dict({{"name", Array({})}}), plugIn("2.1.0")}),
       "2.1.0"},
      {"plug-in entry without info",
       Array({Dict({{"name", Str("Audio Server Plug-In")}}),
              Dict({{"name", Str("Other")}, {"info", Dict({{"version", Str("9")}})}})}),
       ""},
      {"version not a string",
       Array({Dict({{"name", Str("Audio Server Plug-In")}, {"info", Dict({{"version", Array({})}})}}), plugIn("3.0")}),
       "3.0"},
      {"name differs in case",
       Array({Dict({{"name", Str("audio server plug-in")}, {"info", Dict({{"version", Str("1")}})}})}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    versions(c.children);
    auto unit = attach(kUnitA);
    EXPECT_EQ(device->getDriverVersionString(), c.expected);
    EXPECT_EQ(device->driverVersion(), c.expected);
    EXPECT_EQ(unit->getDriverVersionString(), c.expected) << "a unit reads its device's array";
    EXPECT_EQ(unit->driverVersion(), c.expected);
  }
}

TEST_F(IdentityTest, MalformedArraysGiveEmptyResults) {
  struct Case {
    const char* what;
    // With nullopt nothing is stored at 'AEt1', so the read itself fails. An empty array is a
    // separate case, in which the read succeeds.
    std::optional<Ref> array;
  };
  // In the third case a complete dictionary follows the string, yet the result is empty: the
  // children are taken from the first entry of the outer array, with no search for a later one.
  const Case cases[] = {
      {"not readable", std::nullopt},
      {"empty array", Array({})},
      {"first entry not a dictionary", Array({Str("x"), Dict({{"Children", Array({plugIn("1")})}})})},
      {"no children", Array({Dict({{"name", Str("system")}})})},
      {"children not an array", Array({Dict({{"Children", Dict({})}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.array) versionArray(*c.array);
    auto unit = attach(kUnitA);
    EXPECT_EQ(unit->driverVersion(), "");
    auto record = unit->getFirmwareVersion();
    EXPECT_EQ(record.name, "");
    EXPECT_EQ(record.uid, "");
    EXPECT_TRUE(record.iomodules.empty());
  }
}

// A unit finds its record by its position among the listed units: a, attached first, gets the
// first child and b the second.
TEST_F(IdentityTest, FirmwareVersionsOfEachUnit) {
  // The unit's own version has the key "Main Firmware version", while its modules use "Firmware
  // version". The array under the FPGA key checks that a wrong type empties that one field and
  // leaves its neighbours filled.
  auto unitA =
      Dict({{"name", Str("Kesto2T1")},
            {"info", Dict({{"Main Firmware version", Str("1.2")},
                           {"UID", Str("A-UID")},
                           {"Hardware Rev", Str("B")},
                           {"FPGA Firmware version", Array({})}})},
            {"Children",
             Array({Module("Analog16", "4.0", "M1"), Module("MicPre8", "5.0", "M2"), Module("Third", "6.0", "M3")})}});
  auto unitB =
      Dict({{"name", Str("Kesto2T2")}, {"Children", Array({Str("empty slot"), Dict({{"name", Str("Optical")}})})}});
  // The units sit in the second entry here, next to the plug-in. In the next test they sit in a
  // first entry without a name, so neither that position nor the name "Units" may be required.
  versions(Array({plugIn("2.0"), Dict({{"name", Str("Units")}, {"Children", Array({unitA, unitB})}})}));
  auto a = attach(kUnitA);
  auto b = attach(kUnitB);

  auto recordA = a->getFirmwareVersion();
  EXPECT_EQ(recordA.name, "Kesto2T1");
  EXPECT_EQ(recordA.mainFirmware, "1.2");
  EXPECT_EQ(recordA.uid, "A-UID");
  EXPECT_EQ(recordA.hardwareRev, "B");
  EXPECT_EQ(recordA.fpgaFirmware, "") << "not a string";
  ASSERT_EQ(recordA.iomodules.size(), 2u) << "two slots at most";
  EXPECT_EQ(recordA.iomodules[0].name, "Analog16");
  EXPECT_EQ(recordA.iomodules[0].firmware, "4.0");
  EXPECT_EQ(recordA.iomodules[0].uid, "M1");
  EXPECT_EQ(recordA.iomodules[1].name, "MicPre8");

  // B: no info, a first slot that is not a dictionary, a module without info.
  auto recordB = b->getFirmwareVersion();
  EXPECT_EQ(recordB.name, "Kesto2T2");
  EXPECT_EQ(recordB.mainFirmware, "");
  // The string in the first slot is skipped and leaves no blank record, so "Optical" moves from
  // the second slot to index 0.
  ASSERT_EQ(recordB.iomodules.size(), 1u);
  EXPECT_EQ(recordB.iomodules[0].name, "Optical");
  EXPECT_EQ(recordB.iomodules[0].firmware, "");
  EXPECT_EQ(recordB.iomodules[0].uid, "");

  // The system device is no unit: the empty record although units are listed.
  auto system = device->getFirmwareVersion();
  EXPECT_EQ(system.name, "");
  EXPECT_TRUE(system.iomodules.empty());
}

TEST_F(IdentityTest, UnitBeyondTheListOrWithoutItsDevice) {
  versions(Array({Dict({{"Children", Array({Dict({{"name", Str("Only")}})})}})}));
  attach(kUnitA);
  auto second = attach(kUnitB);
  EXPECT_EQ(second->getFirmwareVersion().name, "") << "index 1 in a list of one";
  // The first unit still gets its record, so an index past the end affects just the unit that
  // asked.
  EXPECT_EQ(device->subDevices[0]->getFirmwareVersion().name, "Only");

  // The device is a temporary that ends with this statement. The unit does not keep it alive, and
  // both questions must then give empty results.
  auto orphan = AudioSubDevice::create(0x03000023, AudioDevice::create(kDevice), 0);
  EXPECT_EQ(orphan->getFirmwareVersion().name, "");
  EXPECT_EQ(orphan->driverVersion(), "");
}

}  // namespace
