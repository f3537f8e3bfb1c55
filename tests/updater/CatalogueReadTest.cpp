// The engine keeps the catalogue it parsed and reads the file again only
// when it changed: a change must show at the next lookup however soon it
// follows and whether it rewrites the file in place or replaces it.

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "updater/EngineFixtures.h"

namespace {

using namespace enginetest;

std::string MainPSoCCatalogue(const std::string& build) {
  CatalogueSpec spec;
  spec.main = Entry("PSoC", Version("2", "1", build), "Main_PSoC.cyacd");
  return spec.text();
}

TEST(CatalogueCache, EveryChangeOfTheFileShowsAtTheNextLookup) {
  FixtureBundle bundle;
  bundle.catalogue(MainPSoCCatalogue("5"));
  auto engine = MarivaneIO2FirmwareUpdateController::create(bundle.bundle());
  auto build = [&]() -> int {
    const auto v = engine->versionInFile(T::Main, S::PSoC);
    return v ? v->build : -1;
  };
  ASSERT_EQ(build(), 5);
  EXPECT_EQ(build(), 5) << "answered again from what the engine kept";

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

  // A refresh reads the file as it is now; a later change of its size
  // still shows.
  bundle.catalogue(MainPSoCCatalogue("9"));
  engine->refreshCatalogue();
  EXPECT_EQ(build(), 9);
  bundle.catalogue(MainPSoCCatalogue("10"));  // hexadecimal, one character longer
  EXPECT_EQ(build(), 0x10);
}

}  // namespace
