// The shared layout constants and fonts.
#include "UIConstants.h"
#include "ui/Testing.h"

// Pins the shared layout numbers, then checks that each listed font resolves to the expected
// family, size and weight and stays one object across uses.
TEST(LayoutConstants, DerivedMembersHaveThePartsValues) {
  // Read before any other member: its inputs come along.
  EXPECT_EQ(ui::primaryWindowDefaultHeight, 595);
  EXPECT_EQ(ui::minimumWindowHeight, 595);
  EXPECT_EQ(ui::inputBlockButtonLeftMargin, 10);
  EXPECT_EQ(ui::minimumWindowWidthMulti, 642);
  EXPECT_EQ(ui::minimumWindowWidthSingle, ui::minimumWindowWidthMulti);
  // Only the spacing is pinned: the three buttons may shift together, but neighbours must stay 47
  // apart.
  EXPECT_EQ(ui::monitorSidebarButton2X - ui::monitorSidebarButton1X, 47);
  EXPECT_EQ(ui::monitorSidebarButton3X - ui::monitorSidebarButton2X, 47);
  EXPECT_EQ(ui::setElsewhere, 0);
}

TEST(SharedFonts, FacesMapOntoTheInstalledFontsAndAreMadeOnce) {
  struct Case {
    // A reference, so the checks run on the shared object itself and not on a copy.
    const SharedFont& font;
    const char* family;
    CGFloat size;
    int weight;
  } cases[] = {
      {HNFont9, "Nimbus Sans", 9, 400},   {HNFont10, "Nimbus Sans", 10, 400},  {HNFont11, "Nimbus Sans", 11, 400},
      {HNFont13, "Nimbus Sans", 13, 400}, {HNMFont10, "Nimbus Sans", 10, 500}, {HPFilterFont, "STIXGeneral", 12, 400},
  };
  for (const auto& c : cases) {
    // Asserts rather than expects, so a font that tests false ends the test before the lines below
    // dereference it.
    ASSERT_TRUE(c.font) << c.font.face();
    EXPECT_EQ(ws::test::ResolvedFamily(*c.font.get()), c.family) << c.font.face();
    EXPECT_EQ(c.font->pointSize(), c.size);
    EXPECT_EQ(c.font->weight(), c.weight);
    EXPECT_EQ(c.font.get(), c.font.get());  // the same object every time
  }
  // Compiles only while SharedFont converts implicitly to this handle; the comparison is by
  // address, so an equal but separate font would fail.
  std::shared_ptr<NSFont> asHandle = HNFont10;
  EXPECT_EQ(asHandle, HNFont10.get());
}
