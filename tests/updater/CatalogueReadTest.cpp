// Every catalogue lookup reads the file as it is when asked: a change shows
// at the next lookup however soon it follows and whether it rewrites the
// file in place or replaces it.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "updater/EngineFixtures.h"

namespace {

using namespace enginetest;

std::string MainPSoCCatalogue(const std::string& build) {
  CatalogueSpec spec;
  spec.main = Entry("PSoC", Version("2", "1", build), "Main_PSoC.cyacd");
  return spec.text();
}

TEST(CatalogueRead, EveryChangeOfTheFileShowsAtTheNextLookup) {
  FixtureBundle bundle;
  bundle.catalogue(MainPSoCCatalogue("5"));
  auto engine = MarivaneIO2FirmwareUpdateController::create(bundle.bundle());
  auto build = [&]() -> int {
    const auto v = engine->versionInFile(T::Main, S::PSoC);
    return v ? v->build : -1;
  };
  ASSERT_EQ(build(), 5);
  EXPECT_EQ(build(), 5) << "the same file read again";

  // Rewritten in place at once, same size: only the content tells.
  bundle.catalogue(MainPSoCCatalogue("6"));
  EXPECT_EQ(build(), 6);
  // Replaced by another file (a new inode), same size again.
  const std::string resources = bundle.root() + "/Contents/Resources/";
  bundle.write("next.plist", MainPSoCCatalogue("7"));
  ASSERT_EQ(::rename((resources + "next.plist").c_str(), (resources + "Kesto2TUpdateVersionInfo.plist").c_str()), 0);
  EXPECT_EQ(build(), 7);
  // Gone, damaged, back.
  bundle.remove("Kesto2TUpdateVersionInfo.plist");
  EXPECT_EQ(build(), -1);
  bundle.catalogue("<plist");
  EXPECT_EQ(build(), -1);
  bundle.catalogue(MainPSoCCatalogue("8"));
  EXPECT_EQ(build(), 8);
  EXPECT_EQ(engine->updateFileName(T::Main, S::PSoC), "Main_PSoC.cyacd");

  // Rewritten in place again and again within one tick of the file
  // system's timestamps, the size kept: every lookup still sees the content.
  for (int round = 0; round < 40; ++round) {
    const int expected = 0xA0 + round % 16;
    bundle.catalogue(MainPSoCCatalogue(std::string("A") + "0123456789ABCDEF"[round % 16]));
    ASSERT_EQ(build(), expected) << round;
  }
  bundle.catalogue(MainPSoCCatalogue("10"));
  EXPECT_EQ(build(), 0x10);
}

// The shipped catalogue, written when the updater was built: a file whose
// times are long past still has to be opened at every lookup. The bundle is
// copied, times and all, into this process's own folder and watched there:
// tests running beside this one open the build tree's catalogue too.
TEST(CatalogueRead, EveryLookupOpensTheShippedFileAgain) {
  namespace fs = std::filesystem;
  const fs::path shipped(MARIVANE_UPDATER_BUNDLE);
  const fs::path folder = fs::path(::testing::TempDir()) / ("shipped-" + std::to_string(::getpid()));
  const fs::path copy = folder / shipped.filename();
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy(shipped, copy, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(shipped))
    if (entry.is_regular_file())
      fs::last_write_time(copy / fs::relative(entry.path(), shipped), entry.last_write_time());
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{folder};

  auto bundle = OpenBundle(copy.c_str());
  ASSERT_TRUE(bundle);
  auto engine = MarivaneIO2FirmwareUpdateController::create(bundle.get());
  const std::string file = (copy / "Contents/Resources/Kesto2TUpdateVersionInfo.plist").string();
  ASSERT_EQ(fs::last_write_time(file), fs::last_write_time(shipped / "Contents/Resources/Kesto2TUpdateVersionInfo.plist"));
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  // Closes are watched too: the queue merges an event with an identical one
  // right before it, so opens alone would count as one.
  ASSERT_GE(::inotify_add_watch(watcher, file.c_str(), IN_OPEN | IN_CLOSE), 0);
  const int lookups = 4;
  for (int i = 0; i < lookups; ++i) ASSERT_TRUE(engine->versionInFile(T::Main, S::PSoC)) << i;
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watcher, buffer, sizeof buffer)) > 0;)
    for (char* at = buffer; at < buffer + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
      if (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) ++opens;
  ::close(watcher);
  EXPECT_EQ(opens, lookups);
}

}  // namespace
