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
// MARIVANE_TEST_ROOT set and keeps what it was given.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Plain data, set up before any constructor of the program runs (this
// file's own included): the constructor below runs first.
char gRoot[4096];
pid_t gOwner = 0;

// The root is as short as it can be: tests make unix sockets several
// folders below their temporary folder, and a socket address holds 108
// bytes. /tmp unless it cannot be written, then the temporary folder.
fs::path RootBase() {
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

void Folder(const fs::path& path, const char* variable, mode_t mode = 0755) {
  std::error_code ec;
  fs::create_directories(path, ec);
  ::chmod(path.c_str(), mode);
  if (variable) ::setenv(variable, path.c_str(), 1);
}

// Runs before the program's own static initialisers (priority 101 is the
// first one a program may use).
__attribute__((constructor(101))) void MakeOwnFolders() {
  if (const char* inherited = std::getenv("MARIVANE_TEST_ROOT"); inherited && *inherited) return;

  // A new folder of this process's own, private from the start: a name
  // made from the process id alone could be a folder someone else made
  // before (open to all, for links of their choosing), which would not
  // be this process's to remove or to make private.
  std::string pattern = (RootBase() / ("mvt-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("test main: cannot make the test process's own folders");
    std::_Exit(1);
  }
  const fs::path root = pattern;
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
