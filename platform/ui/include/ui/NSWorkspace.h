#pragma once
// The workspace: starting the system's applications by bundle identifier,
// opening web addresses and the list of running applications.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/NSNotificationCenter.h"
#include "ui/NSURL.h"

// Posted on the workspace's notification centre, on the main thread, before
// the computer sleeps and after it woke.
inline constexpr char NSWorkspaceWillSleepNotification[] = "NSWorkspaceWillSleepNotification";
inline constexpr char NSWorkspaceDidWakeNotification[] = "NSWorkspaceDidWakeNotification";

using NSWorkspaceLaunchOptions = unsigned long;
inline constexpr NSWorkspaceLaunchOptions NSWorkspaceLaunchAsync = 0x10000;

class NSRunningApplication {
 public:
  NSRunningApplication(std::string bundleIdentifier, pid_t processIdentifier)
      : bundleIdentifier_(std::move(bundleIdentifier)), processIdentifier_(processIdentifier) {}
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  pid_t processIdentifier() const { return processIdentifier_; }

 private:
  std::string bundleIdentifier_;
  pid_t processIdentifier_;
};

class NSWorkspace {
 public:
  static std::shared_ptr<NSWorkspace> sharedWorkspace();

  // Starts the application with this bundle identifier: the program the
  // system's table names for it, found beside the link the running
  // program was started by (build/bin, the installation's bin), else on
  // PATH, started detached by its path without a shell. An application
  // that already runs gets a reopen through its socket instead. Options,
  // descriptor and launch identifier are accepted and ignored. False for
  // an unknown identifier or a program that is not installed.
  bool launchAppWithBundleIdentifier(const std::string& bundleIdentifier, NSWorkspaceLaunchOptions options = 0,
                                     const void* additionalEventParamDescriptor = nullptr,
                                     void* launchIdentifier = nullptr);
  // Hands the URL to the desktop's opener (xdg-open, the URL's text as its
  // one argument; an NSURL always starts with its scheme, so it never reads
  // as an option). False when the opener cannot be started.
  bool openURL(const NSURL& url);
  // The system's applications that run now: each holds its instance lock.
  std::vector<std::shared_ptr<NSRunningApplication>> runningApplications();
  // The workspace's own notification centre.
  std::shared_ptr<NSNotificationCenter> notificationCenter();

 private:
  std::shared_ptr<NSNotificationCenter> notificationCenter_ = std::make_shared<NSNotificationCenter>();
};

namespace ws {
// The program the system's table names for a bundle identifier ("" when
// the identifier is unknown).
std::string ProgramForBundleIdentifier(const std::string& bundleIdentifier);
// Where a program of the system is found: beside the link the running
// program was started by, else on PATH. "" when it is nowhere.
std::string FindProgram(const std::string& name);
}  // namespace ws

namespace ws::test {
struct RecordedLaunch {
  std::string program;                 // the path that would have been started
  std::vector<std::string> arguments;  // after the program's own name
  bool operator==(const RecordedLaunch&) const = default;
};
// While on, launches and openURL record what they would start instead of
// starting it (reopens of running applications still go through).
void RecordLaunches(bool on);
std::vector<RecordedLaunch> RecordedLaunches();
void ClearRecordedLaunches();
// While on, a launch by bundle identifier of one of the system's
// applications is noted by its identifier and starts nothing (it answers
// true, also when the program is not installed); an unknown identifier
// answers false and is not noted.
void RecordLaunchRequests(bool on);
std::vector<std::string> RecordedLaunchRequests();
// While on, the launches noted above also go on and start their program,
// as without the recording (tests of several applications together).
void StartRecordedLaunchRequests(bool on);
}  // namespace ws::test
