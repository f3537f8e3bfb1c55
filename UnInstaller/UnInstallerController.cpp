/*
 * Carries the removal from the click on a button to the end of the process. Yes runs the bundled
 * script through pkexec, and the exit status alone decides between the restart question and the
 * failure alert; No terminates the application. Programs are started through two replaceable
 * runners, which by default both lead to RunCommand, and its negative result means that no exit
 * status was obtained. The window outlets have to be set before awakeFromNib or the Yes action
 * runs, because both use them unchecked.
 */
#include "UnInstallerController.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ui/NSAlert.h"
#include "ui/NSBundle.h"
#include "ui/NSFont.h"

extern char** environ;

namespace uninstaller {
namespace {

constexpr char kQuestionFormat[] = "Are you sure you want to uninstall the %@ software?";
constexpr char kFailedMessage[] = "Failed To Uninstall.";
constexpr char kFailureAlertTitle[] = "Uninstaller";
constexpr char kFailureAlertFormat[] = "Failed to Uninstall %@";
constexpr char kFailureAlertButton[] = "Exit";
constexpr char kRestartQuestion[] = "Restart now to complete the uninstallation";
constexpr char kRestartButton[] = "Restart";
constexpr char kCancelButton[] = "Cancel";

// The format's one "%@" replaced by the value.
std::string Format(const std::string& format, const std::string& value) {
  std::string text = format;
  if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

void Complain(const std::string& line) {
  std::fprintf(stderr, "marivane-uninstaller: %s\n", line.c_str());
  std::fflush(stderr);
}

// Folds both ways a process can end into one number, as shells do: exit(3) gives 3, and death by
// SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

// An empty argv and a failed wait also give -1. Without whileWaiting the polling is skipped and
// the call simply blocks until the program ends.
int RunCommand(const std::vector<std::string>& argv, const std::function<void()>& whileWaiting) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the spawn call; the const_cast only
  // satisfies the char* signature. The list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, so the message is built from
  // the returned value.
  int error = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (error != 0) {
    Complain("cannot start " + argv[0] + ": " + std::strerror(error));
    return -1;
  }
  int waitStatus = 0;
  // Waiting in slices lets the caller keep its window painted while the
  // program (and the password prompt it may show) runs.
  int pidfd = whileWaiting ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  // Without a descriptor, because no callback was given or the kernel refused one, control falls
  // through to the blocking wait: the result is the same, only the repainting is lost.
  if (pidfd >= 0) {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      // A pidfd becomes readable when its process ends. A timeout (0) or an interrupted poll goes
      // on to the callback and another round; other errors leave the loop for waitpid.
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) break;
      whileWaiting();
    }
    ::close(pidfd);
  }
  // The poll only tells that the program has ended; this call collects its status and reaps it. A
  // signal may interrupt the wait, so EINTR tries again.
  while (::waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return StatusOf(waitStatus);
}

}  // namespace uninstaller

using namespace uninstaller;

UnInstallerController::UnInstallerController() : m_pShellScript(kShellScriptName) {
  privilegedRunner_ = [this](const std::vector<std::string>& argv) {
    return RunCommand(argv, [this] {
      if (mib_WindowConfirmation && mib_WindowConfirmation->isVisible()) mib_WindowConfirmation->display();
    });
  };
  restartRunner_ = [](const std::vector<std::string>& argv) { return RunCommand(argv); };
  processExit_ = [](int status) {
    // _exit skips the usual flushing of stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
  };
  // These strings must match the action names LoadMainInterface gives the buttons, since they are
  // what links a click to its method.
  registerAction("YesConfirmationButtonPressed:", [this](NSObject* sender) { YesConfirmationButtonPressed(sender); });
  registerAction("NoConfirmationButtonPressed:", [this](NSObject* sender) { NoConfirmationButtonPressed(sender); });
}

void UnInstallerController::awakeFromNib() {
  // Keeps the uninstaller from coming back at the next login, where the
  // application object knows how.
  if (NSApp->respondsToSelector("disableRelaunchOnLogin")) NSApp->performSelector("disableRelaunchOnLogin");
  mib_TextFieldConfirmationMessage->setStringValue(Format(kQuestionFormat, kProductName));
  mib_TextFieldConfirmationMessage->setFont(NSFont::boldSystemFontOfSize(13));
  NSApp->activateIgnoringOtherApps(true);
}

// The window closes only after a successful removal; on failure it stays up with the failure text
// behind the alert. Cancelling the restart takes the same way out as No. With a fake processExit_
// that returns, the method just runs to its end.
void UnInstallerController::YesConfirmationButtonPressed(NSObject*) {
  if (ExecuteShellScript(m_pShellScript)) {
    mib_WindowConfirmation->close();
    if (GetRestartResponse()) {
      RestartSystem();
      processExit_(0);
    } else {
      NoConfirmationButtonPressed(nullptr);
    }
    return;
  }
  mib_TextFieldConfirmationMessage->setStringValue(kFailedMessage);
  NSRunAlertPanel(kFailureAlertTitle, Format(kFailureAlertFormat, kProductName), kFailureAlertButton);
  // A failed removal ends with a failure status, so that whatever started
  // the uninstaller can tell.
  processExit_(1);
}

void UnInstallerController::NoConfirmationButtonPressed(NSObject*) { NSApp->terminate(this); }

bool UnInstallerController::ExecuteShellScript(const std::string& resourceName) {
  auto bundle = NSBundle::mainBundle();
  const std::string script = bundle ? bundle->pathForResource(resourceName, kShellScriptType) : "";
  if (script.empty()) {
    Complain("the application bundle holds no " + resourceName + "." + kShellScriptType);
    return false;
  }
  // Checked before pkexec starts, so an unusable script is reported without first asking for a
  // password.
  if (::access(script.c_str(), R_OK | X_OK) != 0) {
    Complain("cannot run " + script + ": " + std::strerror(errno));
    return false;
  }
  // An argument vector: the path reaches the shell as one argument,
  // whatever quotes or spaces it holds.
  const int status = privilegedRunner_({"pkexec", "/bin/sh", script});
  if (status == 0) return true;
  // pkexec itself returns 126 when the user dismisses the prompt and 127 when authorisation is not
  // obtained, hence the separate message. Negative values come from the runner, and what remains
  // is taken as the script's own status.
  if (status == 126 || status == 127)
    Complain("the administrator's authorisation was refused or cancelled");
  else if (status < 0)
    Complain("cannot run the uninstall script with administrator rights");
  else
    Complain("the uninstall script failed with status " + std::to_string(status));
  return false;
}

bool UnInstallerController::GetRestartResponse() {
  // The default return stands for the first button, here Restart; any other answer counts as no.
  return NSRunAlertPanel(kRestartQuestion, "", kRestartButton, kCancelButton) == NSAlertDefaultReturn;
}

bool UnInstallerController::RestartSystem() {
  restartRunner_({"systemctl", "reboot"});
  return true;
}

void UnInstallerController::applicationWillTerminate() {}
