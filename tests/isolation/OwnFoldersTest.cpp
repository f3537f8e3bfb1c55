// Every test process has folders of its own (the test main makes them),
// and every path the system derives from the user lands below them: none
// is the user's, none is shared with another test process, and they go
// when the process ends, whether its tests passed or failed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/ChildEnvironment.h"
#include "../server_process/ServerProcess.h"
#include "../support/OrphanReaper.h"
#include "../ui_services/ServicesTestSupport.h"
#ifdef SERVER_EXECUTABLE
#include "../support/TestClockServer.h"
#endif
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

// Starts this program again as a test process of its own (not a child
// sharing this one's folders) with the user's variables pointing where a
// run from a shell would have them, `settings` ("NAME=value") added: the
// child writes what it was given to `told`. Answers its process id, -1
// when it did not start.
pid_t StartAlone(const std::string& filter, const std::string& told, const std::vector<std::string>& settings = {}) {
  std::vector<std::string> given{"MARIVANE_OWN_FOLDERS_TELL=" + told,
                                 "MARIVANE_AUDIO_SERVER_SOCKET=/nonexistent/user.socket", "DISPLAY=:999"};
  given.insert(given.end(), settings.begin(), settings.end());
  auto named = [&given](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (name == "MARIVANE_TEST_ROOT=") return true;
    for (const auto& g : given)
      if (g.rfind(name, 0) == 0) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!named(*e)) env.emplace_back(*e);
  env.insert(env.end(), given.begin(), given.end());
  std::vector<char*> envp = childenv::NullTerminated(env);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filterArg = "--gtest_filter=" + filter;
  std::vector<char*> argv{self.data(), filterArg.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    childenv::EndWithParent(parent);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of a child (128 + the signal that ended it), -1 when
// there is none.
int WaitFor(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunAlone(const std::string& filter, const std::string& told, const std::vector<std::string>& settings = {}) {
  return WaitFor(StartAlone(filter, told, settings));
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
                      << Env("DISPLAY") << "\n"
                      << Env("HOME") << "\n";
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
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Waits until the folder is planted under the id it now knows.
    char c = 0;
    if (::read(go[0], &c, 1) != 1 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(125);
    childenv::EndWithParent(parent);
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

// Only a root a test process made for itself, above this one, is taken
// from the environment: a shell that still exports one (of a test that is
// gone, of a test that runs beside it, or any folder at all) must not make
// a test program keep the shell's home and folders. Each folder offered
// below fails one of the checks, but the first: this process's own root,
// which its child shares.
TEST(OwnFolders, AnInheritedRootIsTakenOnlyWhenATestProcessAboveMadeIt) {
  const fs::path offered = fs::temp_directory_path() / "offered";
  // The folders a shell gives: the user's own.
  const fs::path user = fs::temp_directory_path() / "user";
  const std::vector<std::string> shell{"HOME=" + (user / "home").string(),
                                       "XDG_RUNTIME_DIR=" + (user / "run").string(),
                                       "XDG_CONFIG_HOME=" + (user / "config").string(),
                                       "XDG_STATE_HOME=" + (user / "state").string(),
                                       "TMPDIR=" + (user / "tmp").string()};
  for (const char* sub : {"home", "run", "config", "state", "tmp"}) fs::create_directories(user / sub);
  fs::create_directories(offered);

  auto folder = [&](const std::string& name, mode_t mode) {
    const fs::path path = offered / name;
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path.string();
  };
  const std::string self = std::to_string(::getpid());
  // A test process beside the child, not above it.
  uitest::Child beside;
  ASSERT_TRUE(beside.start({"/bin/sleep", "600"}));
  fs::create_directory_symlink(Root(), offered / ("mvt-" + self + "-linked"));

  struct Case {
    std::string what;
    std::string root;
    bool taken;
  };
  std::vector<Case> cases{
      {"this process's own root", Root(), true},
      {"a folder not named as a root", folder("not-a-root", 0700), false},
      {"a root's name on a folder others may enter", folder("mvt-" + self + "-opened", 0755), false},
      {"a link to this process's root", (offered / ("mvt-" + self + "-linked")).string(), false},
      {"the root of a process not above this one",
       folder("mvt-" + std::to_string(beside.pid()) + "-beside", 0700), false},
      {"a relative name", "mvt-" + self + "-relate", false},
  };
  if (::geteuid() == 0) {
    const std::string other = folder("mvt-" + self + "-others", 0700);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's root", other, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string told = Root() + "/told-inherited.txt";
    fs::remove(told);
    std::vector<std::string> settings{"MARIVANE_TEST_ROOT=" + c.root};
    if (!c.taken) settings.insert(settings.end(), shell.begin(), shell.end());
    EXPECT_EQ(RunAlone("OwnFoldersChild.Passes", told, settings), 0);
    std::ifstream in(told);
    std::string root, socket, display, home;
    ASSERT_TRUE(std::getline(in, root) && std::getline(in, socket) && std::getline(in, display) &&
                std::getline(in, home))
        << "the child told nothing";
    if (c.taken) {
      EXPECT_EQ(root, c.root);
      continue;
    }
    EXPECT_NE(root, c.root);
    EXPECT_TRUE(Below(home, root)) << home;
    EXPECT_TRUE(Below(socket, root)) << socket;
    EXPECT_FALSE(fs::exists(root)) << root << " left behind";
  }
  // Nothing reached the shell's folders.
  for (const auto& entry : fs::recursive_directory_iterator(user))
    EXPECT_TRUE(entry.is_directory()) << entry.path() << " was written";
}

// Run only in a process AKilledTestProcess... started: starts a child the
// way each launcher of the tests does, and a program that starts one of
// its own detached from itself (in a session of its own, as an
// application launch does) and ends; tells its root and their process
// ids, and waits to be killed.
TEST(OwnFoldersChild, StartsChildrenAndWaits) {
  const std::string told = Env("MARIVANE_OWN_FOLDERS_TELL");
  if (told.empty()) GTEST_SKIP() << "runs as a child of OwnFolders.AKilledTestProcessLeavesNeitherItsChildrenNorItsRoot";
  std::vector<pid_t> children;
#ifdef SERVER_EXECUTABLE
  servertest::TestClockServer server;
  const fs::path plugIns = fs::temp_directory_path() / "no-plug-ins";
  fs::create_directories(plugIns);
  ASSERT_TRUE(server.start(SERVER_EXECUTABLE, plugIns.string(), {})) << server.log();
  children.push_back(server.process().pid());
#endif
  servertest::ServerProcess program;
  ASSERT_TRUE(program.launch({"/bin/sleep", "600"}, {}, false));
  children.push_back(program.pid());
  uitest::Child withPipes;
  ASSERT_TRUE(withPipes.start({"/bin/sleep", "600"}));
  children.push_back(withPipes.pid());
  std::string detached;
  ASSERT_EQ(servertest::RunToEnd({"/bin/sh", "-c", "setsid sleep 600 >/dev/null 2>&1 & echo $!"}, &detached), 0);
  {
    std::ofstream out(told + ".part");
    out << Root() << "\n" << detached;
    for (pid_t pid : children) out << pid << "\n";
  }
  fs::rename(told + ".part", told);
  for (;;) ::pause();
}

// A test process killed with SIGKILL can neither end its children nor
// remove its root: its children end with it, and the next test process
// removes the root and ends what still runs in it (a process a child
// started detached from itself).
TEST(OwnFolders, AKilledTestProcessLeavesNeitherItsChildrenNorItsRoot) {
  // The killed process's orphans come here, to be reaped (or, should they
  // live on, ended when the test ends).
  ASSERT_TRUE(orphans::Adopt());
  const orphans::EndAllOnLeave endLeftovers;
  // The roots of the processes started here are made in a folder of this
  // test's own: a test process starting elsewhere meanwhile (the suite runs
  // many at once) removes the killed one's root and ends what runs in it
  // if it finds it first, and may itself end before it is done.
  std::string roots = Root() + "/roots-XXXXXX";
  ASSERT_NE(::mkdtemp(roots.data()), nullptr) << roots;
  const std::string told = roots + "/told-killed.txt";
  const std::vector<std::string> ownRoots{"MARIVANE_TEST_ROOTS=" + roots};
  const pid_t killed = StartAlone("OwnFoldersChild.StartsChildrenAndWaits", told, ownRoots);
  ASSERT_GT(killed, 0);
  // Real time, with long patience: a server starting on a busy machine.
  int status = -1;
  for (int i = 0; i < 18000 && !fs::exists(told); ++i) {
    if (::waitpid(killed, &status, WNOHANG) == killed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(told)) << "the child did not start its children (status " << status << ")";
  std::ifstream in(told);
  std::string root;
  pid_t detached = 0;
  ASSERT_TRUE(std::getline(in, root) && in >> detached);
  std::vector<pid_t> children;
  for (pid_t pid = 0; in >> pid;) children.push_back(pid);
#ifdef SERVER_EXECUTABLE
  ASSERT_EQ(children.size(), 3u);
#else
  ASSERT_EQ(children.size(), 2u);
#endif
  ASSERT_TRUE(fs::is_directory(root));
  ASSERT_TRUE(Below(root, roots)) << root;
  // Held like its maker's own sign of life until the check below, so that
  // only the next test process started here removes it.
  int held = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_EQ(WaitFor(killed), 128 + SIGKILL);
  // Processes end (and, adopted here, are reaped); real time, bounded.
  auto ended = [](std::vector<pid_t> living) {
    for (int i = 0; i < 2000 && !living.empty(); ++i) {
      std::erase_if(living, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
      if (!living.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return living.empty();
  };
  EXPECT_TRUE(ended(children)) << "children live on";
  EXPECT_TRUE(fs::is_directory(root)) << "a killed process removes nothing";
  ::close(held);

  EXPECT_EQ(RunAlone("OwnFoldersChild.Passes", roots + "/told-next.txt", ownRoots), 0);
  EXPECT_FALSE(fs::exists(root)) << root << " left behind";
  EXPECT_TRUE(ended({detached})) << "the detached process lives on";
}

}  // namespace
