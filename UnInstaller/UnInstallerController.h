#pragma once
// The uninstaller's one controller: it asks the user to confirm, runs the
// uninstall script of its own bundle with administrator rights, then
// offers a restart or reports that the removal failed, and ends.
//
// What runs other programs and what ends the process are seams: the real
// ones by default, fakes in tests (set before the window is used).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"

namespace uninstaller {

// The product as the user reads its name.
inline constexpr char kProductName[] = "Marivane I/O ZeVA";
// The uninstall script: a resource of the application bundle.
inline constexpr char kShellScriptName[] = "MarivaneIOZeVAUnInstall";
inline constexpr char kShellScriptType[] = "sh";

// Runs a program given as an argument vector (argv[0] is looked up on
// PATH; nothing is handed to a shell) and waits for it. Returns its exit
// status, 128 + the signal that ended it, or -1 when it cannot be started.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;
// Ends the process at once with the status.
using ProcessExit = std::function<void(int status)>;

// The real runner. While the program runs, whileWaiting (when given) is
// called about every 100 ms.
int RunCommand(const std::vector<std::string>& argv, const std::function<void()>& whileWaiting = {});

}  // namespace uninstaller

class UnInstallerController : public NSObject, public NSApplicationDelegate {
 public:
  // init: the resource name of the script.
  UnInstallerController();

  // Prepares the window once the interface is built.
  virtual void awakeFromNib();
  // The confirming button's action.
  virtual void YesConfirmationButtonPressed(NSObject* sender);
  // The declining button's action: the application terminates.
  virtual void NoConfirmationButtonPressed(NSObject* sender);
  // Runs the script with administrator rights; true when it succeeded.
  virtual bool ExecuteShellScript(const std::string& resourceName);
  // Asks whether to restart now; true for "Restart".
  virtual bool GetRestartResponse();
  // Asks the system to restart; true whatever happens.
  virtual bool RestartSystem();
  void applicationWillTerminate() override;

  // Seams. The privileged runner gets {"pkexec", "/bin/sh", <script>};
  // the restart runner {"systemctl", "reboot"}.
  void setPrivilegedRunner(uninstaller::CommandRunner runner) { privilegedRunner_ = std::move(runner); }
  void setRestartRunner(uninstaller::CommandRunner runner) { restartRunner_ = std::move(runner); }
  void setProcessExit(uninstaller::ProcessExit exit) { processExit_ = std::move(exit); }

  // Interface outlets.
  std::shared_ptr<NSTextField> mib_TextFieldConfirmationMessage;
  std::shared_ptr<NSWindow> mib_WindowConfirmation;
  std::shared_ptr<NSButton> mib_ButtonConfirmationYes;
  std::shared_ptr<NSButton> mib_ButtonConfirmationNo;

 protected:
  std::string m_pShellScript;

 private:
  uninstaller::CommandRunner privilegedRunner_;
  uninstaller::CommandRunner restartRunner_;
  uninstaller::ProcessExit processExit_;
};

namespace uninstaller {
// What the application's main interface holds: one controller, its
// window with the message line and the two buttons wired to it, and the
// controller as the application's delegate. awakeFromNib has run and the
// window is on screen.
std::shared_ptr<UnInstallerController> LoadMainInterface(
    std::shared_ptr<UnInstallerController> controller = nullptr);
}  // namespace uninstaller
