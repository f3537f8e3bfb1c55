// Every test process has folders of its own (the test main makes them),
// and every path the system derives from the user lands below them: none
// is the user's, none is shared with another test process, and they go
// when the process ends, whether its tests passed or failed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hal/AudioServer.h"
#include "hal/RuntimeDirectory.h"
#include "hal/WireProtocol.h"
#include "hid/SimulatedHID.h"
#include "simulator/SimulatedUnit.h"
#include "ui/NSFileManager.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool Below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::string Root() { return Env("MARIVANE_TEST_ROOT"); }

TEST(OwnFolders, EveryUserPathOfTheSystemIsBelowTheProcessesOwnRoot) {
  const std::string root = Root();
  ASSERT_FALSE(root.empty());
  EXPECT_NE(root.find(std::to_string(::getpid())), std::string::npos) << root;
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  struct passwd* user = ::getpwuid(::getuid());
  const std::string userHome = user && user->pw_dir ? user->pw_dir : "";

  const struct {
    const char* what;
    std::function<std::string()> path;
  } paths[] = {
      {"HOME", [] { return Env("HOME"); }},
      {"XDG_RUNTIME_DIR", [] { return Env("XDG_RUNTIME_DIR"); }},
      {"XDG_CONFIG_HOME", [] { return Env("XDG_CONFIG_HOME"); }},
      {"XDG_DATA_HOME", [] { return Env("XDG_DATA_HOME"); }},
      {"XDG_STATE_HOME", [] { return Env("XDG_STATE_HOME"); }},
      {"XDG_CACHE_HOME", [] { return Env("XDG_CACHE_HOME"); }},
      {"temporary folder", [] { return fs::temp_directory_path().string(); }},
      {"runtime directory", [] { return hal::UserRuntimeDirectory(); }},
      {"audio-server socket", [] { return hal::wire::DefaultSocketPath(); }},
      {"server state", [] { return hal::DefaultStateDirectory(); }},
      {"HID bus folder", [] { return hid::sim::BusDirectory(); }},
      {"driver extensions", [] { return sim::DriverExtensionsDirectory(); }},
      {"home folder", [] { return ws::HomeDirectory(); }},
      {"configuration", [] { return ws::UserConfigDirectory(); }},
      {"documents", [] {
         auto found = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
         return found.empty() ? std::string() : found.front();
       }},
  };
  for (const auto& p : paths) {
    const std::string path = p.path();
    EXPECT_TRUE(Below(path, root)) << p.what << ": " << path;
    if (!userHome.empty() && userHome != "/") {
      EXPECT_FALSE(Below(path, userHome) || path == userHome) << p.what;
    }
  }
  EXPECT_NE(hal::UserRuntimeDirectory(), hal::FallbackRuntimeDirectory());
  // A unix socket address holds 108 bytes: the runtime directory leaves
  // room for the names the system gives its sockets below it.
  EXPECT_LT(hal::UserRuntimeDirectory().size(), 48u) << hal::UserRuntimeDirectory();
  ASSERT_EQ(::stat(hal::UserRuntimeDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// The session of the user who runs the tests: its buses and its display.
TEST(OwnFolders, TheUsersSessionIsOutOfReach) {
  EXPECT_EQ(Env("DISPLAY"), "");
  EXPECT_EQ(Env("WAYLAND_DISPLAY"), "");
  EXPECT_EQ(Env("QT_QPA_PLATFORM"), "offscreen");
  for (const char* bus : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"})
    EXPECT_TRUE(Below(Env(bus).substr(std::string("unix:path=").size()), Root())) << bus << "=" << Env(bus);
  for (const char* name : {"MARIVANE_AUDIO_SERVER_SOCKET", "MARIVANE_STATE_DIR", "MARIVANE_HID_BUS_DIR",
                           "MARIVANE_EXTENSIONS_DIR", "MARIVANE_USB_BACKEND", "MARIVANE_HID_BACKEND"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
}

// Runs this program again as a test process of its own (not a child
// sharing this one's folders) with the user's variables pointing where a
// run from a shell would have them, and answers its exit status; the
// child writes the root it was given to `told`.
int RunAlone(const std::string& filter, const std::string& told) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("MARIVANE_TEST_ROOT=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("MARIVANE_OWN_FOLDERS_TELL=" + told);
  env.push_back("MARIVANE_AUDIO_SERVER_SOCKET=/nonexistent/user.socket");
  env.push_back("DISPLAY=:999");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filterArg = "--gtest_filter=" + filter;
  std::vector<char*> argv{self.data(), filterArg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Run only in a process RunAlone started: records its root, leaves files
// in each of its folders, and passes or fails as asked.
void LeaveFilesAndTell(bool pass) {
  const std::string told = Env("MARIVANE_OWN_FOLDERS_TELL");
  if (told.empty()) GTEST_SKIP() << "runs as a child of OwnFolders.GoWhenTheProcessEnds";
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "TMPDIR"})
    std::ofstream(Env(name) + "/left-behind") << "x";
  fs::create_directories(fs::temp_directory_path() / ("remote-launch-" + std::to_string(::getpid())));
  std::ofstream(told) << Root() << "\n"
                      << hal::wire::DefaultSocketPath() << "\n"
                      << Env("DISPLAY") << "\n";
  EXPECT_TRUE(pass) << "fails on purpose";
}

TEST(OwnFoldersChild, Passes) { LeaveFilesAndTell(true); }
TEST(OwnFoldersChild, Fails) { LeaveFilesAndTell(false); }

TEST(OwnFolders, GoWhenTheProcessEndsWhetherItsTestsPassOrFail) {
  const struct {
    const char* filter;
    int status;
  } cases[] = {{"OwnFoldersChild.Passes", 0}, {"OwnFoldersChild.Fails", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const std::string told = Root() + "/told.txt";
    fs::remove(told);
    EXPECT_EQ(RunAlone(c.filter, told), c.status);
    std::ifstream in(told);
    std::string root, socket, display;
    ASSERT_TRUE(std::getline(in, root) && std::getline(in, socket) && std::getline(in, display));
    EXPECT_NE(root, Root());
    EXPECT_TRUE(Below(socket, root)) << socket;
    EXPECT_EQ(display, "");
    EXPECT_FALSE(fs::exists(root)) << root << " left behind";
  }
}

// A folder another user made in advance where a test process's root
// could go (open to all, so that its maker can put links in it at any
// time) is never taken for the process's own: the process makes a new
// private root of its own. Run as another user, so that the planted folder
// is not the process's to remove.
TEST(OwnFolders, AreNeverAFolderSomeoneElseMadeBeforeThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a test process as another user";
  constexpr uid_t kOther = 65534;
  char shared[] = "/tmp/mvt-told-XXXXXX";
  ASSERT_NE(::mkdtemp(shared), nullptr);
  // Both folders go however the test ends.
  struct RemoveAtEnd {
    std::vector<std::string> paths;
    ~RemoveAtEnd() {
      std::error_code ignored;
      for (const auto& path : paths) fs::remove_all(path, ignored);
    }
  } removeAtEnd{{shared}};
  ASSERT_EQ(::chmod(shared, 0777), 0);
  const std::string told = std::string(shared) + "/told.txt";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("MARIVANE_TEST_ROOT=", 0) != 0) env.emplace_back(*e);
  env.push_back("MARIVANE_OWN_FOLDERS_TELL=" + told);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The child checks that its root is private, and tells where it is.
  std::string filterArg = "--gtest_filter=OwnFolders.EveryUserPathOfTheSystemIsBelowTheProcessesOwnRoot:"
                          "OwnFoldersChild.Passes";
  std::vector<char*> argv{self.data(), filterArg.data(), nullptr};
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Waits until the folder is planted under the id it now knows.
    char c = 0;
    if (::read(go[0], &c, 1) != 1 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(125);
    // A build in a private folder (a clone in `mktemp -d`) is out of the
    // other user's reach.
    if (::access(self.c_str(), X_OK) != 0) ::_exit(126);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(go[0]);
  const std::string planted = "/tmp/mvt-" + std::to_string(pid);
  removeAtEnd.paths.push_back(planted);
  std::error_code ec;
  fs::remove_all(planted, ec);
  fs::create_directory(planted, ec);
  const bool plantedOk = !ec && ::chmod(planted.c_str(), 0777) == 0;
  EXPECT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(plantedOk) << ec.message();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
    GTEST_SKIP() << "this test program lies in a folder another user cannot reach: " << self;

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed: " << status;
  std::ifstream in(told);
  std::string root, socket;
  ASSERT_TRUE(std::getline(in, root) && std::getline(in, socket)) << "the child told nothing";
  EXPECT_NE(root, planted);
  EXPECT_FALSE(Below(socket, planted)) << socket;
}

// A child forked without exec that exits (a stand-in a test forks) does not take its parent's folders with it.
TEST(OwnFolders, StayWhenAForkedChildExits) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) std::exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(fs::is_directory(Root()));
  EXPECT_TRUE(fs::is_directory(Env("XDG_RUNTIME_DIR")));
}

}  // namespace
