// A snapshot with unsaved changes: "My Mix" saved and the Remote window
// opened since, so the main window's title carries the "*".
#include "ControlOnUnit.h"
#include "SnapshotManager.h"

namespace {

using mainqueue::SettleUntil;

QImage DrawSnapshotDirty() {
  return screenshots::WithControlOnAUnit("snapshot-dirty", [](ViewController& c) {
    const std::string home = std::getenv("HOME");
    c.primarySelectMixerView();
    ws::test::ScriptModals({ws::ModalAnswer::OK(home + "/My Mix")});
    NSApp->sendAction("saveSnapshotAs:", nullptr, nullptr);
    SettleUntil([] { return false; }, 300);
    c.displayRemoteWindow(true);
    c.primaryWindow->makeKeyAndOrderFront(nullptr);
    SettleUntil([] { return false; }, 200);
    ws::test::Drain();
    QImage image = ws::test::GrabWindow(c.primaryWindow.get());
    c.displayRemoteWindow(false);
    ws::test::ScriptModals({});
    // The units leave next: no reload is offered later in the process.
    snapshotManager->currentSnapshotPath.reset();
    return image;
  });
}

ScreenshotScene snapshotDirty("snapshot-dirty.png", DrawSnapshotDirty);

}  // namespace
