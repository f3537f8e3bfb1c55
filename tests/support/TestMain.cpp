// The main of every test executable. Before any code of the program reads
// the environment, a test process gets folders of its own: home, runtime
// directory, configuration, data, state, cache, temporary folder and
// documents, all below one root that goes when the process exits (whether
// its tests passed or failed; only a process that crashes or is killed
// leaves it behind). So no test reads or writes the folders, sockets or
// single-instance locks of a system the same user runs on the machine, and
// a run answers the same whether or not that system runs.
//
// A process a test starts (a server, the helper, a second test program)
// inherits the environment and with it the test's folders: it finds
// MARIVANE_TEST_ROOT set and keeps what it was given, provided the folder
// named there is one a test process made for itself and that process is
// one of its ancestors. Any other value (a shell that still exports a
// test's variable, a folder of someone else's) is ignored and the process
// makes folders of its own.
//
// A test process that was killed leaves its root behind, and any process
// started detached from it (the children the test launchers start end with
// it: see ChildEnvironment.h); the next test process to make a root
// removes the roots of test processes that are gone, and ends the
// processes that still run in them.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Plain data, set up before any constructor of the program runs (this
// file's own included): the constructor below runs first.
char gRoot[4096];
pid_t gOwner = 0;

// The root is as short as it can be: tests make unix sockets several
// folders below their temporary folder, and a socket address holds 108
// bytes. /tmp unless it cannot be written, then the temporary folder.
//
// A test that watches what becomes of the roots of processes it starts
// names a folder of its own for them in MARIVANE_TEST_ROOTS, so that no
// other test process starting meanwhile removes them first: used only when
// it is a real folder (no link) of this user's that nobody else may write.
fs::path RootBase() {
  if (const char* own = std::getenv("MARIVANE_TEST_ROOTS"); own && own[0] == '/') {
    struct stat st{};
    if (::lstat(own, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
        ::access(own, W_OK | X_OK) == 0)
      return own;
  }
  if (::access("/tmp", W_OK | X_OK) == 0) return "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') return tmp;
  return fs::current_path();
}

void RemoveOwnFolders() {
  // A child forked by a test (without exec) exits through here too; the
  // folders are its parent's.
  if (gRoot[0] == '\0' || ::getpid() != gOwner) return;
  std::error_code ec;
  fs::remove_all(gRoot, ec);
}

// A root's name: "mvt-" and the id of the process that made it, then "-"
// and mkdtemp's six characters. Answers that id, 0 for any other name.
pid_t RootMaker(const std::string& name) {
  static constexpr char kPrefix[] = "mvt-";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  if (name.compare(0, kPrefixLength, kPrefix) != 0) return 0;
  std::size_t at = kPrefixLength;
  long pid = 0;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && pid < 100'000'000) pid = pid * 10 + (name[at++] - '0');
  if (at == kPrefixLength || at >= name.size() || name[at] != '-' || name.size() - at - 1 != 6) return 0;
  for (++at; at < name.size(); ++at) {
    const char c = name[at];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  }
  return static_cast<pid_t>(pid);
}

// The parent of process `pid` from its stat line ("pid (command) state
// ppid ..."; the command may hold anything, so the fields are read after
// its last parenthesis); 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  return static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
}

bool IsAncestor(pid_t pid) {
  for (pid_t p = ::getppid(); p > 0; p = ParentOf(p))
    if (p == pid) return true;
  return false;
}

// An inherited root is used only when it is a test process's own: a real
// folder (no link), this user's, private (mode 0700, as made), named as a
// root is, and made by a process this one descends from.
bool TrustedRoot(const char* inherited) {
  const fs::path root = inherited;
  if (!root.is_absolute() || root.filename().empty()) return false;
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700)
    return false;
  const pid_t maker = RootMaker(root.filename().string());
  return maker > 0 && IsAncestor(maker);
}

// Whether `path` lies below `root`.
bool Below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Ends this user's processes that still run in one of `roots` (the roots
// of test processes that are gone): processes a test started which went
// on without it, such as an application another process launched
// detached from its parent. Known by the environment they were started
// with: a root named there and a home below it, which a test process
// gives its descendants and no process of the user's own has.
void EndProcessesLeftIn(const std::vector<std::string>& roots) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    // Held from here, so that the signal cannot reach another process
    // that got the same id meanwhile.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (handle < 0) continue;
    struct stat st{};
    std::string environment;
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
      if (const int fd = ::open((dir + "/environ").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) environment.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
      }
    }
    std::string root, home;
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t next = environment.find('\0', at);
      const std::string variable = environment.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (variable.rfind("MARIVANE_TEST_ROOT=", 0) == 0) root = variable.substr(19);
      if (variable.rfind("HOME=", 0) == 0) home = variable.substr(5);
      at = next == std::string::npos ? environment.size() : next + 1;
    }
    for (const auto& gone : roots)
      if (root == gone && Below(home, gone)) ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    ::close(handle);
  }
  ::closedir(proc);
}

// Removes the roots in `base` that test processes which are gone left
// behind (killed, they could not remove them), and ends what still runs
// in them. A root is gone when the process its name gives no longer
// exists and nobody holds the lock its maker holds on it for as long as it
// runs (so a root made by a process of another process-id namespace
// sharing the folder stays); only this user's roots are looked at.
void RemoveDeadRoots(const fs::path& base) {
  DIR* folder = ::opendir(base.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> gone;
  std::vector<int> locks;  // held until the roots are removed
  while (const dirent* entry = ::readdir(folder)) {
    const pid_t maker = RootMaker(entry->d_name);
    if (maker <= 0 || ::kill(maker, 0) == 0 || errno != ESRCH) continue;
    const fs::path root = base / entry->d_name;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      gone.push_back(root.string());
      locks.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  ::closedir(folder);
  if (!gone.empty()) EndProcessesLeftIn(gone);
  for (const auto& root : gone) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  for (int fd : locks) ::close(fd);
}

void Folder(const fs::path& path, const char* variable, mode_t mode = 0755) {
  std::error_code ec;
  fs::create_directories(path, ec);
  ::chmod(path.c_str(), mode);
  if (variable) ::setenv(variable, path.c_str(), 1);
}

// Runs before the program's own static initialisers (priority 101 is the
// first one a program may use).
__attribute__((constructor(101))) void MakeOwnFolders() {
  if (const char* inherited = std::getenv("MARIVANE_TEST_ROOT"); inherited && *inherited && TrustedRoot(inherited))
    return;

  const fs::path base = RootBase();
  RemoveDeadRoots(base);
  // A new folder of this process's own, private from the start: a name
  // made from the process id alone could be a folder someone else made
  // before (open to all, for links of their choosing), which would not
  // be this process's to remove or to make private.
  std::string pattern = (base / ("mvt-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("test main: cannot make the test process's own folders");
    std::_Exit(1);
  }
  const fs::path root = pattern;
  // Held until the process ends (the descriptor goes with it however it
  // ends): the root's sign of life for RemoveDeadRoots.
  if (const int lock = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); lock >= 0) ::flock(lock, LOCK_SH);
  std::snprintf(gRoot, sizeof gRoot, "%s", root.c_str());
  gOwner = ::getpid();
  // Registered first, so it runs after every static object's destructor
  // (which may still write settings) and removes what they wrote.
  std::atexit(RemoveOwnFolders);
  ::setenv("MARIVANE_TEST_ROOT", gRoot, 1);

  Folder(root / "home", "HOME");
  Folder(root / "home" / "Documents", nullptr);
  Folder(root / "run", "XDG_RUNTIME_DIR", 0700);
  Folder(root / "config", "XDG_CONFIG_HOME");
  Folder(root / "data", "XDG_DATA_HOME");
  Folder(root / "state", "XDG_STATE_HOME");
  Folder(root / "cache", "XDG_CACHE_HOME");
  Folder(root / "t", "TMPDIR");

  // Paths and choices a user may have set for the system itself: a test
  // that wants one sets it; otherwise the defaults, now below the root.
  for (const char* name : {"MARIVANE_AUDIO_SERVER_SOCKET", "MARIVANE_STATE_DIR", "MARIVANE_HID_BUS_DIR",
                           "MARIVANE_EXTENSIONS_DIR", "MARIVANE_USB_BACKEND", "MARIVANE_HID_BACKEND",
                           "XDG_DOCUMENTS_DIR"})
    ::unsetenv(name);
  // The user's session (its message buses, displays) is no test's either:
  // the buses named here do not exist, and windows stay offscreen.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "run" / "no-session-bus").string()).c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root / "run" / "no-system-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
