#pragma once
// The Essentials window in the running application (in process, on the
// manual clock): a clean window (no saved frames, horizontal, closed) for
// every test, and the helpers its tests share.
#include "CommandsFixture.h"
#include "EssentialsWindow.h"
#include "MainWindowView.h"
#include "MonitorControl.h"
#include "SnapshotManager.h"
#include "WhileTheClockRuns.h"

namespace essentialstest {

using commandstest::First;
using shelltest::kApp;
using shelltest::kMs;
using shelltest::PlugUnits;
using shelltest::Settle;
using shelltest::SettleUntil;

inline const std::string kMicPreUnit = "slot1=1,slot2=5";
inline const std::string kOpticalUnit = "slot1=7,slot2=0";
inline const std::string kAnalogUnit = "slot1=1,slot2=1";
inline const char* const kHorizontalKey = "NSWindow Frame essentialsHorizontal";
inline const char* const kVerticalKey = "NSWindow Frame essentialsVertical";

inline void ExpectFrame(const NSView& view, CGFloat x, CGFloat y, CGFloat w, CGFloat h, const std::string& what = "") {
  EXPECT_EQ(view.frame(), NSRect(x, y, w, h)) << what;
}

// Counts the reports of the buttons it listens to.
class Listener : public CustomButtonListener {
 public:
  int clicks = 0;
  void buttonClicked(CustomButton*) override { ++clicks; }
};

class EssentialsWindowTest : public commandstest::CommandsTest {
 protected:
  void SetUp() override {
    commandstest::CommandsTest::SetUp();
    forgetFrames();
  }
  void TearDown() override {
    if (!view().horizontal) view().setOrientation(true);
    SetSilently(view().statusBlock->alignmentButton.get(), true);
    vc().displayEssentialsWindow(false);
    forgetFrames();
    snapshotManager->sessionName.reset();
    commandstest::CommandsTest::TearDown();
  }
  static void forgetFrames() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(kHorizontalKey);
    defaults->removeObjectForKey(kVerticalKey);
  }
  EssentialsWindow& window() { return *vc().essentialsWindow; }
  EssentialsView& view() { return *vc().essentialsWindow->essentialsView; }
  // Unit A's main output mode, set through the model.
  void setMode(UInt32 mode) {
    auto wrapper = First()->mainOutMode();
    ASSERT_TRUE(wrapper);
    WhileTheClockRuns([&] { wrapper->currentIDWrapper()->setValue(mode); });
    Settle(300);
  }
  // The window's size; its top edge stays.
  void resize(CGFloat width, CGFloat height) {
    const NSRect f = window().frame();
    window().setFrame(NSRect(f.origin.x, f.maxY() - height, width, height));
    ws::test::Drain();
  }
  void clickOrientation() {
    ws::test::Click(view().statusBlock->alignmentButton.get());
    ws::test::Drain();
  }
};

}  // namespace essentialstest
