// What the main window keeps across a quit and the next start, with and
// without units: the lit page button once units show.
#include "SnapshotFixture.h"

namespace snapshottest {
namespace {

using LayoutAcrossStarts = SnapshotTest;

// The MIX and I/O toolbar buttons: lit (the on colour behind the label)
// for the page on show, dark for the other, and the View menu agreeing.
void ExpectPageLit(bool mixer) {
  ViewController& c = *viewController;
  EXPECT_EQ(c.cV()->ioView->isHidden(), mixer);
  EXPECT_EQ(c.mixerViewButton->toggleState, mixer);
  EXPECT_EQ(c.ioViewButton->toggleState, !mixer);
  const QColor on(123, 123, 137), off(62, 62, 66);
  for (CustomImageButton* button : {c.mixerViewButton.get(), c.ioViewButton.get()}) {
    const bool lit = (button == c.mixerViewButton.get()) == mixer;
    const QImage drawn = ws::test::Grab(button);
    EXPECT_EQ(ws::test::PixelAt(drawn, button, NSPoint(3, 15)), lit ? on : off)
        << (button == c.mixerViewButton.get() ? "MIX" : "I/O");
  }
  NSMenuItem* mixerItem = FindMenuItem("View", "Mixer View");
  NSMenuItem* ioItem = FindMenuItem("View", "I/O View");
  ASSERT_TRUE(mixerItem && ioItem);
  EXPECT_EQ(mixerItem->state() == NSControlStateValueOn, mixer);
  EXPECT_EQ(ioItem->state() == NSControlStateValueOn, !mixer);
}

TEST_F(LayoutAcrossStarts, ThePageShownHasItsButtonLitWhenUnitsArrive) {
  std::ofstream(folder + "/bad.kesto", std::ios::binary) << std::string("\x8f\x01garbage\xff\x00kesto", 16);
  struct Case {
    const char* name;
    bool ioPageBefore;  // the I/O page on show when the units left
    bool badFile;       // started with a file that cannot be opened
  };
  const std::vector<Case> cases = {{"first start with a file that is no snapshot", false, true},
                                   {"first start", false, false},
                                   {"a file that is no snapshot, the I/O page on show", true, true},
                                   {"a plain start", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSnapshots();
    if (c.ioPageBefore) {
      plug();
      ws::test::Click(vc().ioViewButton.get());
      ExpectPageLit(false);
      ASSERT_TRUE(shelltest::UnplugAll());
    }
    // Both dark while no unit is there.
    EXPECT_FALSE(vc().mixerViewButton->toggleState);
    EXPECT_FALSE(vc().ioViewButton->toggleState);
    if (c.badFile) {
      EXPECT_TRUE(delegate->applicationOpenFile(NSApp, folder + "/bad.kesto"));
      ws::test::ScriptModals({ModalAnswer::Button("OK")});
    } else {
      ws::test::ScriptModals({});
    }
    testing::internal::CaptureStderr();
    plug();
    testing::internal::GetCapturedStderr();
    if (c.badFile) {
      ASSERT_EQ(ws::test::ShownModals().size(), 1u);
      EXPECT_EQ(ws::test::ShownModals()[0].message, "The Snapshot \u201c" "bad.kesto" "\u201d could not be opened.");
    }
    // The page stays as it was; its button is lit (the first case also
    // 40 s later).
    ExpectPageLit(!c.ioPageBefore);
    if (&c == &cases.front()) {
      Settle(40000);
      ExpectPageLit(!c.ioPageBefore);
    }
    vc().primarySelectMixerView();
    ASSERT_TRUE(shelltest::UnplugAll());
  }
}

}  // namespace
}  // namespace snapshottest
