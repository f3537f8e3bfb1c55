// The workspace: launches by bundle identifier, the desktop's opener and
// the running applications.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "ServicesInternal.h"
#include "ZelnarSharedConstants.h"
#include "ui/NSWorkspace.h"
#include "ui/SingleInstance.h"

namespace {

// Turns bundle identifiers and addresses into started programs and lists the applications now
// running. A launch goes from identifier to program name, then to a running instance if one takes
// the message, else to an executable path that WorkspaceStart spawns; an address takes the same
// last step with xdg-open. One mutex-guarded recorder sits on this path at two points: it can note
// a request by identifier before a running instance is looked for, and a start by path just before
// the spawn. The test functions switch the two recordings separately.
struct Recorder {
  std::mutex mutex;
  // While set, WorkspaceStart notes the start and reports success without spawning.
  bool on = false;
  std::vector<ws::test::RecordedLaunch> launches;
  bool requestsOn = false;
  // Lets a noted request go on to the launch itself; without it the request ends there with true.
  bool requestsStart = false;
  std::vector<std::string> requests;
};
// Never destroyed, so a launch made while static objects are torn down still finds a live mutex.
Recorder& TheRecorder() {
  static auto* recorder = new Recorder;
  return *recorder;
}

// stat follows symbolic links, so a link to an executable file counts; a folder does not, although
// its execute bit may be set.
bool IsProgram(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Only absolute PATH entries count: an empty or relative entry would start
// whatever the current folder holds.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH gets this default list; one that is set but empty finds nothing.
  std::string entries = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // With "/a:/b" (length 5) start takes the values 0, 3 and 6: the colon at 2 ends the first
  // entry, the missing second colon puts end at 5, and 6 ends the loop.
  for (std::size_t start = 0; start <= entries.size();) {
    std::size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    std::string folder = entries.substr(start, end - start);
    if (!folder.empty() && folder[0] == '/' && IsProgram(folder + "/" + name)) return folder + "/" + name;
    start = end + 1;
  }
  return {};
}

bool WorkspaceStart(const std::string& path, const std::vector<std::string>& arguments) {
  {
    auto& recorder = TheRecorder();
    // The lock covers the recording alone and is released before the spawn.
    std::lock_guard lock(recorder.mutex);
    if (recorder.on) {
      recorder.launches.push_back({path, arguments});
      return true;
    }
  }
  std::string error;
  if (ws::services::SpawnDetached(path, arguments, &error)) return true;
  ws::services::Log(error);
  return false;
}

}  // namespace

namespace ws {

std::string ProgramForBundleIdentifier(const std::string& bundleIdentifier) {
  static const std::pair<const char*, const char*> kPrograms[] = {
      {kZelnarControlAppBundleID, "marivane-control"},
      {kZelnarHelperBundleID, "marivane-helper"},
      {kZelnarFirmwareUpdaterBundleID, "marivane-firmware-updater"},
  };
  for (const auto& [identifier, program] : kPrograms) {
    if (bundleIdentifier == identifier) return program;
  }
  return {};
}

// A program in the launch directory wins over one of the same name on PATH.
std::string FindProgram(const std::string& name) {
  std::string folder = services::LaunchDirectory();
  if (!folder.empty() && IsProgram(folder + "/" + name)) return folder + "/" + name;
  return FindOnPath(name);
}

namespace test {
void RecordLaunches(bool on) {
  auto& recorder = TheRecorder();
  std::lock_guard lock(recorder.mutex);
  // Switching off keeps the launches noted so far; ClearRecordedLaunches empties them.
  recorder.on = on;
}
std::vector<RecordedLaunch> RecordedLaunches() {
  auto& recorder = TheRecorder();
  std::lock_guard lock(recorder.mutex);
  return recorder.launches;
}
void ClearRecordedLaunches() {
  auto& recorder = TheRecorder();
  std::lock_guard lock(recorder.mutex);
  recorder.launches.clear();
}
void RecordLaunchRequests(bool on) {
  auto& recorder = TheRecorder();
  std::lock_guard lock(recorder.mutex);
  recorder.requestsOn = on;
  // Unlike RecordLaunches, a switch in either direction starts from an empty list.
  recorder.requests.clear();
}
void StartRecordedLaunchRequests(bool on) {
  auto& recorder = TheRecorder();
  std::lock_guard lock(recorder.mutex);
  recorder.requestsStart = on;
}
std::vector<std::string> RecordedLaunchRequests() {
  auto& recorder = TheRecorder();
  std::lock_guard lock(recorder.mutex);
  return recorder.requests;
}
}  // namespace test

}  // namespace ws

std::shared_ptr<NSWorkspace> NSWorkspace::sharedWorkspace() {
  // Never destroyed, like the default notification centre: its centre is
  // there for objects that stop observing it as they go at the program's
  // end.
  static const auto* workspace = new std::shared_ptr<NSWorkspace>(std::make_shared<NSWorkspace>());
  return *workspace;
}

std::shared_ptr<NSNotificationCenter> NSWorkspace::notificationCenter() { return notificationCenter_; }

bool NSWorkspace::launchAppWithBundleIdentifier(const std::string& bundleIdentifier, NSWorkspaceLaunchOptions,
                                                const void*, void*) {
  std::string program = ws::ProgramForBundleIdentifier(bundleIdentifier);
  // Checked before the recording, so an unknown identifier does not appear among the requests.
  if (program.empty()) {
    ws::services::Log("cannot launch the unknown application \"" + bundleIdentifier + "\"");
    return false;
  }
  {
    auto& recorder = TheRecorder();
    std::lock_guard lock(recorder.mutex);
    if (recorder.requestsOn) {
      recorder.requests.push_back(bundleIdentifier);
      if (!recorder.requestsStart) return true;
    }
  }
  // A running instance is asked to reopen instead of a second one being started. If the message
  // does not get through, the launch falls through to starting the program.
  if (ws::RunningInstancePid(bundleIdentifier) &&
      ws::SendToRunningInstance(bundleIdentifier, {{ws::InstanceMessage::Kind::Reopen, {}}}))
    return true;
  std::string path = ws::FindProgram(program);
  if (path.empty()) {
    ws::services::Log("cannot launch " + bundleIdentifier + ": " + program + " is not installed");
    return false;
  }
  return WorkspaceStart(path, {});
}

bool NSWorkspace::openURL(const NSURL& url) {
  std::string text = url.absoluteString();
  if (text.empty()) {
    ws::services::Log("cannot open the empty address");
    return false;
  }
  // Looked up even while launches are recorded, so without xdg-open on PATH the result is false
  // and nothing is noted.
  std::string opener = FindOnPath("xdg-open");
  if (opener.empty()) {
    ws::services::Log("cannot open " + text + ": xdg-open is not installed");
    return false;
  }
  return WorkspaceStart(opener, {text});
}

std::vector<std::shared_ptr<NSRunningApplication>> NSWorkspace::runningApplications() {
  std::vector<std::shared_ptr<NSRunningApplication>> running;
  std::error_code ec;
  std::vector<std::string> identifiers;
  // With the error code passed, a directory that cannot be opened gives an empty list instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(ws::InstanceDirectory(), ec)) {
    const auto& path = entry.path();
    // stem drops just the last extension, so "a.b.c.lock" gives the identifier "a.b.c".
    if (path.extension() == ".lock") identifiers.push_back(path.stem().string());
  }
  // Directory order is unspecified; sorting gives callers a stable one.
  std::sort(identifiers.begin(), identifiers.end());
  for (const auto& identifier : identifiers) {
    // A lock file alone does not prove a running application: an identifier without a pid is left
    // out.
    if (auto pid = ws::RunningInstancePid(identifier))
      running.push_back(std::make_shared<NSRunningApplication>(identifier, *pid));
  }
  return running;
}
