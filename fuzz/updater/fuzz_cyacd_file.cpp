// Bytes of any content as a whole microcontroller image (.cyacd) through
// the update engine's transfer of it: the UTF-8 check of the file, its
// split into lines and the line-by-line sending to a unit that takes
// every line. The engine must send exactly the file's non-empty lines
// (line feeds split them, carriage returns end them) when the file is
// UTF-8, nothing otherwise, and end with the part's stop.
//
// Input: the file. The clock is the manual one; the engine's pauses
// between lines move it themselves.
//
// Speed: per line the engine moves the clock by its pause, asks the unit
// for its status and posts its progress to the main queue, as it does for
// a unit; the allocations of each line dominate under the address
// sanitizer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/RunLoop.h"
#include "updater/EngineFixtures.h"

using namespace enginetest;

namespace {

FixtureBundle& CyacdBundle() {
  static FixtureBundle* bundle = [] {
    dispatch::UseManualClock();
    dispatch::SetSleepsMoveTheClock(true);
    auto* b = new FixtureBundle(InMemoryScratch());
    b->catalogue(CatalogueSpec().text());
    return b;
  }();
  return *bundle;
}

// Well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool CyacdIsUTF8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static const std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::vector<std::string> CyacdExpectedLines(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = file.find('\n', from);
    std::string line = file.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FixtureBundle& bundle = CyacdBundle();
  const std::string file(reinterpret_cast<const char*>(data), size);
  bundle.write("Main_PSoC.cyacd", file);
  // One engine for the run: its catalogue names the image.
  static const auto engine = MarivaneIO2FirmwareUpdateController::create(bundle.bundle());
  auto dev = std::make_shared<FakeDevice>();
  dev->report(I::MainPSoC, V{2, 1, 0});
  dev->updateHardwareVersionsAndTypes();
  engine->setDevice(dev);
  engine->updatePSoCFirmware(T::Main);
  dispatch::RunMainLoopOnce();  // the progress the engine posted

  std::vector<std::string> sent;
  for (const auto& call : dev->calls("packet")) sent.push_back(call.data);
  const std::vector<std::string> expected = CyacdIsUTF8(file) ? CyacdExpectedLines(file) : std::vector<std::string>{};
  if (sent != expected) {
    std::fprintf(stderr, "sent %zu lines where the file holds %zu\n", sent.size(), expected.size());
    std::abort();
  }
  if (CyacdIsUTF8(file) && dev->calls("stop").size() != 1) {
    std::fprintf(stderr, "the part's stop was sent %zu times\n", dev->calls("stop").size());
    std::abort();
  }
  return 0;
}
