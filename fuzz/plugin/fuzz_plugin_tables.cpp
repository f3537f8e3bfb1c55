// What the plug-in does with the values of its bundle's files: the version
// catalogue a unit reads (read anew from the bundle's resources at each
// question: the main unit's parts, the option card's and every module
// type's) and the latency tables of the bundle's information dictionary
// (the sample depth and the single- and multi-unit safety offsets, at
// every sample rate and at rates no unit runs at). The information file is
// read once per bundle, so its tables are looked up in the dictionary the
// input parses to, as the plug-in does with the file's.
//
// Input: byte 0 bit 0: the rest is the catalogue file's bytes, else the
// information file's. Nothing may crash or read outside a buffer; a
// version the catalogue does not name reads 0.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "FuzzFlags.h"
#include "Kesto2TAudioDevice.h"
#include "PlugInStandIns.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarModuleCatalogueKeys.h"
#include "ZelnarSharedConstants.h"
#include "cf/CoreFoundation.h"
#include "cf/CFPropertyList.h"

namespace {

struct World {
  World() {
    dir = std::filesystem::temp_directory_path() / ("fuzz-plugin-tables-" + std::to_string(::getpid())) /
          kZelnarPlugInBundleDirectoryName;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "Contents" / "Resources");
    cf::CFPtr<CFMutableDictionaryRef> info(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    cf::CFPtr<CFStringRef> identifier(CFStringCreateWithCString(nullptr, kZelnarPlugInBundleID, kCFStringEncodingUTF8));
    CFDictionarySetValue(info.get(), CFSTR("CFBundleIdentifier"), identifier.get());
    cf::WritePropertyListFile((dir / "Contents" / "Info.plist").string(), info.get());
    cf::CFPtr<CFStringRef> path(CFStringCreateWithCString(nullptr, dir.c_str(), kCFStringEncodingUTF8));
    cf::CFPtr<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, true));
    bundle = CFBundleCreate(nullptr, url.get());  // lives for the run: the plug-in finds it by its identifier
    catalogue = dir / "Contents" / "Resources" / kZelnarCatalogueFileName;
    unit = std::make_unique<Kesto2TAudioDevice>(&delegate, UnitRoleDescription{1, 1, 1, 0, 1},
                                                Kesto2TAudioDevice::moduleTypeName(1),
                                                Kesto2TAudioDevice::moduleTypeName(2));
  }
  std::filesystem::path dir;
  std::filesystem::path catalogue;
  CFBundleRef bundle = nullptr;
  standins::QuietDelegate delegate;
  std::unique_ptr<Kesto2TAudioDevice> unit;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

void Catalogue(World& w, const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(w.catalogue, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (UInt32 part = 0; part <= 6; ++part) {
    bool found = true;
    const UInt32 main = w.unit->_versionMainInUpdatePlistFile(part, &found);
    Check(found || main == 0);
    found = true;
    const UInt32 option = w.unit->_versionOptionInUpdatePlistFile(part, &found);
    Check(found || option == 0);
  }
  for (UInt32 type = 0; type <= 16; ++type) {
    bool found = true;
    const UInt32 module = w.unit->_versionIOModuleInUpdatePlistFile(&found, type);
    Check(found || module == 0);
  }
  w.unit->firmwareMatchesInstalledSoftware();
}

void Tables(const std::uint8_t* data, std::size_t size) {
  cf::CFPtr<CFDataRef> bytes(CFDataCreate(nullptr, data, static_cast<CFIndex>(size)));
  cf::CFPtr<CFPropertyListRef> plist(
      CFPropertyListCreateWithData(nullptr, bytes.get(), kCFPropertyListImmutable, nullptr, nullptr));
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return;
  const auto info = static_cast<CFDictionaryRef>(plist.get());
  const Float64 rates[] = {44100,  48000, 88200, 96000, 176400, 192000, 352800, 384000, 0, -1, 1, 32000, 1e12,
                           1e300, std::numeric_limits<Float64>::infinity(), std::numeric_limits<Float64>::quiet_NaN()};
  for (Float64 rate : rates)
    for (int flags = 0; flags < 8; ++flags)
      Quorinth2AudioSystem::latencyConstantIn(info, flags & 1, flags & 2, flags & 4, rate);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The unit keeps what it logged and cached across inputs: leaks are
  // checked once, at exit.
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;
  if (size == 0) return 0;
  if (data[0] & 1)
    Catalogue(*world, data + 1, size - 1);
  else
    Tables(data + 1, size - 1);
  return 0;
}
