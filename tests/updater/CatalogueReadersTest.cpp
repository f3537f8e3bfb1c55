// The plug-in and the updater read one catalogue file, each by its own
// field rule: an entry whose version lacks "build" reads (major, minor, 0)
// in the updater and 0.0.0 in the plug-in's check; a field that is no text
// leaves the updater no version and the plug-in 0.0.0.

#include <gtest/gtest.h>

#include "EngineFixtures.h"
#include "Kesto2TAudioDevice.h"

namespace {

using namespace enginetest;

UInt32 PlugInVersion(CFDictionaryRef catalogue) {
  CFDictionaryRef main = static_cast<CFDictionaryRef>(CFDictionaryGetValue(catalogue, CFSTR("Main")));
  CFDictionaryRef entry = static_cast<CFDictionaryRef>(CFDictionaryGetValue(main, CFSTR("FPGA")));
  return Kesto2TAudioDevice::_versionDictToVersionInfo(
      static_cast<CFDictionaryRef>(CFDictionaryGetValue(entry, CFSTR("version"))));
}

TEST(CatalogueReaders, EachKeepsItsFieldRuleOnOneFile) {
  struct Case {
    const char* version;
    std::optional<V> updater;
  } cases[] = {
      {"<key>major</key><string>1</string><key>minor</key><string>4</string>", V{1, 4, 0}},
      {"<key>major</key><string>1</string><key>minor</key><string>4</string><key>build</key><integer>2</integer>",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    FixtureBundle bundle;
    CatalogueSpec spec;
    spec.main = Entry("FPGA", c.version, "Main_FPGA.bin");
    const std::string text = spec.text();
    bundle.catalogue(text);
    auto engine = MarivaneIO2FirmwareUpdateController::create(bundle.bundle());
    const auto inUpdater = engine->versionInFile(T::Main, S::FPGA);
    EXPECT_EQ(inUpdater.has_value(), c.updater.has_value());
    if (inUpdater && c.updater) { EXPECT_TRUE(*inUpdater == *c.updater); }

    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()), static_cast<CFIndex>(text.size()));
    CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    ASSERT_NE(plist, nullptr);
    EXPECT_EQ(PlugInVersion(static_cast<CFDictionaryRef>(plist)), 0u) << "0.0.0 in the plug-in's check";
    CFRelease(plist);
  }
}

}  // namespace
