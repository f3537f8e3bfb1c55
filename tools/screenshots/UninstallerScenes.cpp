// The uninstaller's window: asking, and after a failed removal (the
// failure alert answered by script, the process left running).
#include "Screenshots.h"
#include "UnInstallerController.h"

namespace {

// The script's run fails as a refused password prompt would.
class FailingRun : public UnInstallerController {
 public:
  bool ExecuteShellScript(const std::string&) override { return false; }
};

QImage ShootUninstaller(bool failed) {
  auto controller = std::make_shared<FailingRun>();
  controller->setPrivilegedRunner([](const std::vector<std::string>&) { return 1; });
  controller->setRestartRunner([](const std::vector<std::string>&) { return 0; });
  controller->setProcessExit([](int) {});
  uninstaller::LoadMainInterface(controller);
  ws::test::Drain();
  if (failed) {
    ws::test::ScriptModals({ws::ModalAnswer::Button("Exit")});
    controller->YesConfirmationButtonPressed(controller->mib_ButtonConfirmationYes.get());
    ws::test::Drain();
  }
  QImage image = ws::test::GrabWindow(controller->mib_WindowConfirmation.get());
  controller->mib_WindowConfirmation->orderOut(nullptr);
  NSApp->setDelegate(nullptr);
  ws::test::ScriptModals({});
  ws::test::Drain();
  return image;
}

const ScreenshotScene kConfirm("uninstaller-confirm.png", [] { return ShootUninstaller(false); });
const ScreenshotScene kFailed("uninstaller-failed.png", [] { return ShootUninstaller(true); });

}  // namespace
