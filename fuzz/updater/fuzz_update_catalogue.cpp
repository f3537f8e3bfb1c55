// Bytes of any content as the updater's version catalogue: every lookup of
// the engine and its up-to-date verdict, over a few version tables of a
// fake unit, answer an entry or nothing, and never crash.
//
// Speed: each of the 280 or so lookups (every part, without a unit and with
// three tables) reads and parses the file, as the engine does at every
// lookup: those reads are most of an input's time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/EngineFixtures.h"

using namespace enginetest;

namespace {

FixtureBundle& Bundle() {
  static FixtureBundle* bundle = new FixtureBundle(InMemoryScratch());
  return *bundle;
}

void Lookups(MarivaneIO2FirmwareUpdateController& engine) {
  for (T type : {T::Main, T::Option, T::Primary, T::Secondary}) {
    for (S sub : {S::PSoC, S::FPGA, S::Resource, S::Model}) {
      const auto version = engine.versionInFile(type, sub);
      const bool forced = engine.versionInFileIsForced(type, sub);
      const auto name = engine.updateFileName(type, sub);
      if ((type == T::Main && sub == S::Model) && (version || forced || name)) std::abort();
      if (name) (void)engine.resourcePath(*name);
      (void)engine.versionInHardware(type, sub);
      (void)engine.titleFor(type, sub);
    }
  }
  (void)engine.isUpToDate();
  (void)engine.hasOptionCard();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FixtureBundle& bundle = Bundle();
  bundle.catalogue(std::string(reinterpret_cast<const char*>(data), size));
  auto engine = MarivaneIO2FirmwareUpdateController::create(bundle.bundle());
  Lookups(*engine);  // no device
  // Tables: the types of the two slots and the card from the last bytes.
  const std::uint8_t a = size > 0 ? data[size - 1] : 0;
  const std::uint8_t b = size > 1 ? data[size - 2] : 1;
  for (std::uint8_t variant = 0; variant < 3; ++variant) {
    auto dev = std::make_shared<FakeDevice>();
    dev->report(I::MainPSoC, V{2, 1, 5});
    dev->report(I::MainFPGA, V{1, static_cast<std::uint8_t>(4 + variant), 0});
    dev->report(I::MainResource, V{3, 2, 0});
    dev->report(I::PrimaryModuleType, V{0, 0, static_cast<std::uint8_t>((a + variant) % 13)});
    dev->report(I::PrimaryFPGA, V{0, b, b});
    dev->report(I::SecondaryModuleType, V{0, 0, static_cast<std::uint8_t>((b + variant) % 13)});
    dev->report(I::SecondaryFPGA, V{0, a, a});
    dev->report(I::OptionCardType, V{0, 0, static_cast<std::uint8_t>(variant % 2)});
    dev->report(I::OptionPSoC, V{1, 0, variant});
    dev->report(I::OptionFPGA, V{1, 0, 0});
    dev->updateHardwareVersionsAndTypes();
    engine->setDevice(dev);
    Lookups(*engine);
  }
  return 0;
}
