// A snapshot with unsaved changes: the control application on the
// in-process audio server with one simulated unit, "My Mix" saved and the
// Remote window opened since, so the main window's title carries the "*".
// InProcessApp.h (with the simulator's headers) comes before Qt's.
#include "InProcessApp.h"

#include "Screenshots.h"
#include "SnapshotManager.h"

namespace {

using mainqueue::SettleUntil;

QImage DrawSnapshotDirty() {
  QImage image;
  screenshots::InProcessApp app("snapshot-dirty");
  if (!app.ok()) return image;
  // The save panel's folder and the file live in a home of the scene's own.
  const auto home = std::filesystem::temp_directory_path() / ("snapshot-dirty-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const char* oldHome = std::getenv("HOME");
  const std::string previousHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  auto unit = screenshots::InProcessApp::Unit("slot1=1,slot2=5");
  if (unit) {
    unit->plug();
    const bool shown =
        SettleUntil([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 60000);
    if (shown) {
      ViewController& c = *viewController;
      c.primaryWindow->setFrame(NSRect(120, 160, 1200, 595));
      c.primaryWindow->makeKeyAndOrderFront(nullptr);
      c.primarySelectMixerView();
      SettleUntil([] { return false; }, 200);
      ws::test::ScriptModals({ws::ModalAnswer::OK((home / "My Mix").string())});
      NSApp->sendAction("saveSnapshotAs:", nullptr, nullptr);
      SettleUntil([] { return false; }, 300);
      c.displayRemoteWindow(true);
      c.primaryWindow->makeKeyAndOrderFront(nullptr);
      SettleUntil([] { return false; }, 200);
      ws::test::Drain();
      image = ws::test::GrabWindow(c.primaryWindow.get());
      c.displayRemoteWindow(false);
      ws::test::ScriptModals({});
    }
    unit->unplug();
    SettleUntil([] { return audioDevices.empty(); }, 20000);
    SettleUntil([] { return false; }, 500);
  }
  // Nothing is offered again later in the process.
  snapshotManager->currentSnapshotPath.reset();
  if (previousHome.empty())
    unsetenv("HOME");
  else
    setenv("HOME", previousHome.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return image;
}

ScreenshotScene snapshotDirty("snapshot-dirty.png", DrawSnapshotDirty);

}  // namespace
