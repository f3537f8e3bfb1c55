// The clock source list of a unit: sources by module type, names by port
// type and sample rate, optical S/PDIF, and removal of a module.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Kesto2TClockSourceManager.h"

namespace {

// Checks the list a clock source manager builds as modules enter and leave slots. The two helpers
// copy the manager's CFString names into std::string and release the originals, so a whole list
// can be compared in order. The tests go through the names for each rate index, the entries a
// module type adds, the renaming of optical ports, and what the current index means after a
// removal. The last one reads the list on a second thread while it changes. Tests share no
// manager.
std::string ClockSourceName(const Kesto2TClockSourceManager& manager, UInt32 id, UInt32 rate) {
  CFStringRef name = manager.clockSourceNameForID(id, rate);
  std::string text = cf::ToStdString(name);
  CFRelease(name);
  return text;
}

// Positions 0 to count() - 1 serve as the ids, so an entry's place in the result is the id that
// names it.
std::vector<std::string> Names(const Kesto2TClockSourceManager& manager, UInt32 rate) {
  std::vector<std::string> names;
  for (UInt32 i = 0; i < manager.count(); ++i) names.push_back(ClockSourceName(manager, i, rate));
  return names;
}

TEST(ClockSources, ModulesOneAndTwoGiveNineSourcesNamedByRate) {
  Kesto2TClockSourceManager manager(nullptr);
  manager.addIOModule(0, 1);
  manager.addIOModule(1, 2);
  UInt32 count = 0;
  EXPECT_EQ(manager.getNumberOfClockSources(&count), 0);
  EXPECT_EQ(count, 9u);
  // Two entries exist before any module. Type 1 in slot 0 adds five (one coaxial, four AES) and
  // type 2 in slot 1 adds two, so 2 + 5 + 2 = 9. The second module's coaxial port continues the
  // count at 3-4.
  const std::vector<std::string> expected = {"Internal", "Word Clock", "SPDIF Coax 1-2", "AES 1-2",   "AES 3-4",
                                             "AES 5-6",  "AES 7-8",    "SPDIF Coax 3-4", "ADAT 1-2"};
  EXPECT_EQ(Names(manager, 0), expected);
  const struct {
    UInt32 rate;
    const char* last;
  } rates[] = {{0, "ADAT 1-2"}, {1, "ADAT 1-2"}, {2, "SMUX 1-2"}, {3, "SMUX 1-2"},
               {4, "N/A"},      {5, "N/A"},      {7, "N/A"}};
  for (const auto& r : rates) EXPECT_EQ(ClockSourceName(manager, 8, r.rate), r.last) << "rate index " << r.rate;
  // Id 9 is one past the last entry. The answer is still a real string, which the helper needs
  // because it releases whatever it gets.
  EXPECT_EQ(ClockSourceName(manager, 9, 0), "ERROR");
}

TEST(ClockSources, SourcesAddedPerModuleType) {
  const struct {
    UInt32 type;
    UInt32 added;
  } rows[] = {{1, 5}, {9, 5}, {2, 2}, {10, 2}, {4, 2}, {7, 3}, {11, 3}, {3, 1}, {6, 1}, {8, 1}, {5, 0}, {0, 0}, {12, 0}};
  for (const auto& row : rows) {
    Kesto2TClockSourceManager manager(nullptr);
    manager.addIOModule(1, row.type);
    EXPECT_EQ(manager.count(), 2 + row.added) << "module type " << row.type;
  }
}

TEST(ClockSources, OpticalPortCarryingSPDIFIsRenamed) {
  Kesto2TClockSourceManager manager(nullptr);
  manager.addIOModule(0, 4);  // optical ports 1 and 2
  EXPECT_EQ(Names(manager, 0), (std::vector<std::string>{"Internal", "Word Clock", "ADAT 1-2", "ADAT 9-10"}));
  // The flag covers both ports of the slot and changes the numbering too: ADAT ports lie eight
  // channels apart (1-2, 9-10), S/PDIF ports two (1-2, 3-4).
  manager.setOpticalIsSPDIF(0, true);
  EXPECT_EQ(Names(manager, 0), (std::vector<std::string>{"Internal", "Word Clock", "SPDIF Opt 1-2", "SPDIF Opt 3-4"}));
  manager.setOpticalIsSPDIF(1, false);  // another slot's kind: nothing changes
  EXPECT_EQ(ClockSourceName(manager, 3, 0), "SPDIF Opt 3-4");
}

TEST(ClockSources, CurrentSourceAndRemovalOfAModule) {
  Kesto2TClockSourceManager manager(nullptr);
  manager.addIOModule(0, 1);
  manager.addIOModule(1, 3);
  // The port number counts from 0 within its type. The AES entries start at index 3, after
  // Internal, Word Clock and the coaxial port, so port 2 is index 3 + 2 = 5.
  manager.setClockSource({kClockSourceModuleSlot0, 2, kClockPortTypeAES});  // AES 5-6 at index 5
  EXPECT_EQ(manager.currentIndex(), 5u);
  manager.setClockSource({kClockSourceOptionCard, 0, 0});  // not in the list: stays
  EXPECT_EQ(manager.currentIndex(), 5u);

  manager.removeIOModule(0);  // Internal, Word Clock, SPDIF Coax (slot 1)
  EXPECT_EQ(manager.count(), 3u);
  EXPECT_EQ(manager.currentIndex(), 5u) << "the index is not adjusted by the removal";
  const _MarivaneIO2DeviceClockSource current = manager.currentClockSource();
  EXPECT_EQ(current.kind, kClockSourceInternal) << "an index past the end falls back to the internal clock";

  // Index 2 is now the coaxial entry of slot 1. Type 5 adds no sources, so filling slot 0 again
  // leaves the index on that entry.
  manager.setCurrentIndex(2);
  manager.addIOModule(0, 5);
  EXPECT_EQ(manager.currentClockSource().kind, kClockSourceModuleSlot1);
}

// The main loop changes the list (modules) and the current source
// (settings) while the metering queue and the clients' threads read them.
TEST(ClockSources, TheListIsReadOnOtherThreadsWhileModulesAndTheSourceChange) {
  Kesto2TClockSourceManager manager(nullptr);
  std::atomic<bool> done{false};
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    while (!done) {
      reading = true;
      const _MarivaneIO2DeviceClockSource current = manager.currentClockSource();
      EXPECT_TRUE(current.kind == kClockSourceInternal || current.kind == kClockSourceModuleSlot0) << current.kind;
      const UInt32 count = manager.count();
      // Only 2 (no module) and 7 (2 + 5 for type 1) are complete lists. A count between them would
      // mean the reader saw a module half added or half removed.
      EXPECT_TRUE(count == 2 || count == 7) << count;
      CFStringRef name = manager.clockSourceNameForID(6, 0);
      CFRelease(name);
    }
  });
  while (!reading) std::this_thread::yield();
  for (int i = 0; i < 500; ++i) {
    manager.addIOModule(0, 1);
    manager.setClockSource({kClockSourceModuleSlot0, 6, kClockPortTypeCoaxialSPDIF});
    manager.removeIOModule(0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(manager.currentClockSource().kind, kClockSourceInternal) << "the module's source went with it";
}

}  // namespace
