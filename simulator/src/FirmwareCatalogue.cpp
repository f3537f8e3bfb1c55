// The firmware catalogue of the plug-in bundle, read so that a simulated
// unit can run the firmware the installed software carries.

#include <cstdlib>
#include <string>

#include "ZelnarModuleCatalogueKeys.h"
#include "ZelnarSharedConstants.h"
#include "cf/CoreFoundation.h"
#include "simulator/SimulatedUnit.h"

namespace sim {

namespace {

// Gives nullptr for a null parent, a parent of another type, a missing key or a value that is no
// dictionary, so lookups can be nested without a check between them. The result is borrowed: it
// lives only as long as the property list it came from.
CFDictionaryRef CatalogueDictionary(CFTypeRef parent, const char* key) {
  if (!parent || CFGetTypeID(parent) != CFDictionaryGetTypeID()) return nullptr;
  cf::CFPtr<CFStringRef> name(cf::CreateString(key));
  CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(parent), name.get());
  return value && CFGetTypeID(value) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(value) : nullptr;
}

// An entry's "version": three hexadecimal texts of at most FF.
bool CatalogueVersion(CFDictionaryRef entry, Version* out) {
  CFDictionaryRef version = CatalogueDictionary(entry, kZelnarCatalogueKeyVersion);
  if (!version) return false;
  const char* keys[3] = {kZelnarCatalogueKeyMajor, kZelnarCatalogueKeyMinor, kZelnarCatalogueKeyBuild};
  // The fields are collected here and copied to the output only once all three have parsed, so a
  // failure leaves the caller's version untouched.
  std::uint8_t fields[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    cf::CFPtr<CFStringRef> name(cf::CreateString(keys[i]));
    CFTypeRef value = CFDictionaryGetValue(version, name.get());
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return false;
    const std::string text = cf::ToStdString(static_cast<CFStringRef>(value));
    char* end = nullptr;
    const unsigned long number = std::strtoul(text.c_str(), &end, 16);
    // "1F" gives 31. "1G" fails because the parse stops at the G, and "100" fails because 256 is
    // over the limit. A number too large for strtoul comes back as its maximum, which the same
    // limit refuses.
    if (text.empty() || *end != '\0' || number > 0xFF) return false;
    fields[i] = static_cast<std::uint8_t>(number);
  }
  *out = Version{fields[0], fields[1], fields[2]};
  return true;
}

Version Stepped(const Version& version, bool older) { return older ? OlderVersion(version) : version; }

}  // namespace

std::string FirmwareCataloguePath(const std::string& plugInDirectory) {
  return plugInDirectory + "/" + kZelnarPlugInBundleDirectoryName + "/Contents/Resources/" + kZelnarCatalogueFileName;
}

// The catalogue is written only on success, and the error pointer may be null. A missing main
// entry passes down as nullptr and ends in the same failure as a missing version.
bool ReadFirmwareCatalogue(const std::string& path, FirmwareCatalogue* catalogue, std::string* error) {
  auto fail = [error](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  std::string readError;
  cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(path, &readError));
  if (!plist) return fail("cannot read " + path + (readError.empty() ? "" : ": " + readError));
  FirmwareCatalogue result;
  CFDictionaryRef main = CatalogueDictionary(plist.get(), kZelnarCatalogueKeyMain);
  if (!CatalogueVersion(CatalogueDictionary(main, kZelnarCatalogueKeyPSoC), &result.psoc) ||
      !CatalogueVersion(CatalogueDictionary(main, kZelnarCatalogueKeyResource), &result.resource) ||
      !CatalogueVersion(CatalogueDictionary(main, kZelnarCatalogueKeyFPGA), &result.fpga))
    return fail(path + " lacks a version of the main unit's PSoC, resource or FPGA");
  // The option card's and the modules' entries are optional.
  CFDictionaryRef card = CatalogueDictionary(CatalogueDictionary(plist.get(), kZelnarCatalogueKeyOption),
                                             kZelnarCatalogueKeyOptionCardType1);
  // The results are ignored on purpose of being optional: a missing or malformed entry leaves the
  // default version in place.
  CatalogueVersion(CatalogueDictionary(card, kZelnarCatalogueKeyPSoC), &result.optionPSoC);
  CatalogueVersion(CatalogueDictionary(card, kZelnarCatalogueKeyFPGA), &result.optionFPGA);
  CFDictionaryRef modules = CatalogueDictionary(plist.get(), kZelnarCatalogueKeyIOModules);
  // Types without a key are skipped, and a key already in the list is not read again, so types
  // that share a key yield one entry.
  for (std::uint32_t type = 1; type <= 11; ++type) {
    const std::string key = ZelnarModuleCatalogueKey(type);
    if (key.empty()) continue;
    bool known = false;
    for (const auto& entry : result.modules) known = known || entry.first == key;
    Version version;
    if (!known && CatalogueVersion(CatalogueDictionary(modules, key.c_str()), &version))
      result.modules.emplace_back(key, version);
  }
  *catalogue = result;
  return true;
}

Version OlderVersion(const Version& version) {
  if (version.minor == 0 && version.build == 0)
    return version.major == 0 ? version : Version{static_cast<std::uint8_t>(version.major - 1), 9, 0};
  Version older = version;
  if (older.minor > 0) older.minor--;
  if (older.build > 0) older.build--;
  return older;
}

// Fills the unit's version table from the catalogue, each version lowered by one step when the
// unit is to run older firmware. Entries 4 and 5 are touched only with an option card present, and
// a module slot of type 0 is left alone.
void ApplyFirmwareCatalogue(const FirmwareCatalogue& catalogue, UnitConfig* config) {
  if (!config) return;
  const bool older = config->olderFirmware;
  auto give = [config](std::size_t index, const Version& version) {
    // A set bit in namedVersions protects the entry of that index: bit 0x10 keeps entry 4 as it
    // is. An index beyond the table is ignored.
    if (index < config->versions.size() && !(config->namedVersions & (1u << index))) config->versions[index] = version;
  };
  give(1, Stepped(catalogue.psoc, older));
  give(2, Stepped(catalogue.resource, older));
  give(3, Stepped(catalogue.fpga, older));
  if (config->optionCardType != 0) {
    give(4, Stepped(catalogue.optionPSoC, older));
    give(5, Stepped(catalogue.optionFPGA, older));
  }
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const std::uint8_t type = config->moduleTypes[slot];
    if (type == 0) continue;
    const std::string key = ZelnarModuleCatalogueKey(type);
    // Stands in when the catalogue has no entry for the module's key. With older firmware asked
    // for, it becomes 0.9.0.
    Version version{1, 0, 0};
    for (const auto& entry : catalogue.modules)
      if (entry.first == key) version = entry.second;
    // The first slot's module has its version at index 7, the second's at index 9.
    give(slot == 0 ? 7 : 9, Stepped(version, older));
  }
}

}  // namespace sim
