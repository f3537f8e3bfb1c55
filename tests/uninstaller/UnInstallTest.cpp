// The install and the uninstall script: a staged install (DESTDIR) into a
// temporary folder, its manifest, the script run directly with --root (and
// --dry-run), manifests it must refuse, the user unit's ExecStart line,
// and the script's handling of the user service.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../server_process/ServerProcess.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "/usr/local";
constexpr char kScript[] =
    "/usr/local/lib/marivane/apps/MarivaneIOZeVAUninstaller.app/Contents/Resources/MarivaneIOZeVAUnInstall.sh";
constexpr char kManifest[] = "/usr/local/share/marivane/install_manifest.txt";

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, bool append = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, append ? std::ios::app : std::ios::trunc) << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Runs argv with the environment changed by `env` ("NAME=value"; "NAME="
// with nothing after it removes NAME) and collects its output.
Result RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& scratch) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq + 1 == entry.size())
      vars.erase(entry.substr(0, eq));
    else
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> cenv, cargv;
  for (auto& s : envStrings) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  const std::string outPath = scratch + "/run.out", errPath = scratch + "/run.err";
  Result result;
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  const pid_t pid = out < 0 || err < 0 ? -1 : ::fork();
  if (pid == 0) {
    childenv::EndWithParent(parent);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid < 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// Every path below root (directories with a trailing slash), with what
// it is: a file's size and mode, a link's target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = p.string().substr(root.size());
    auto status = fs::symlink_status(p);
    if (fs::is_symlink(status))
      tree[rel] = "-> " + fs::read_symlink(p).string();
    else if (fs::is_directory(status))
      tree[rel + "/"] = "dir";
    else
      tree[rel] = std::to_string(fs::file_size(p)) + " " + std::to_string(static_cast<int>(status.permissions()));
  }
  return tree;
}

// The files (not directories) below root, as absolute paths without root.
std::set<std::string> FilesBelow(const std::string& root) {
  std::set<std::string> files;
  for (const auto& [path, what] : Snapshot(root))
    if (path.back() != '/') files.insert(path);
  return files;
}

class UnInstallTest : public ::testing::Test {
 protected:
  // One staged install per test program, copied for every test that
  // changes it.
  static void SetUpTestSuite() {
    base_ = servertest::MakeTempDir("marivane-install-");
    ASSERT_FALSE(base_.empty());
    stage_ = base_ + "/stage";
    Result r = RunProgram({CMAKE_COMMAND, "--install", BINARY_DIR, "--prefix", kPrefix}, {"DESTDIR=" + stage_}, base_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void SetUp() override {
    ASSERT_FALSE(stage_.empty());
    work_ = servertest::MakeTempDir("marivane-uninstall-");
    root_ = work_ + "/root";
    fs::copy(stage_, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // A systemctl that only notes how it was called.
    bin_ = work_ + "/bin";
    WriteFile(bin_ + "/systemctl", "#!/bin/sh\necho \"$*\" >> '" + work_ + "/systemctl.log'\nexit 0\n");
    fs::permissions(bin_ + "/systemctl", fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  std::vector<std::string> Env() const { return {"PATH=" + bin_ + ":" + std::getenv("PATH"), "PKEXEC_UID="}; }
  Result Uninstall(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"/bin/sh", root_ + kScript};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProgram(argv, Env(), work_);
  }
  std::vector<std::string> Manifest() const { return Lines(ReadFile(root_ + kManifest)); }
  std::string SystemctlLog() const { return ReadFile(work_ + "/systemctl.log"); }

  static std::string base_, stage_;
  std::string work_, root_, bin_;
};
std::string UnInstallTest::base_;
std::string UnInstallTest::stage_;

// The manifest names exactly what the install placed, and the install
// placed what the system needs, for the prefix it was given.
TEST_F(UnInstallTest, TheManifestListsEveryInstalledFileAndTheInstallHoldsTheSystem) {
  std::vector<std::string> manifest = Manifest();
  EXPECT_EQ(std::set<std::string>(manifest.begin(), manifest.end()), FilesBelow(root_));

  struct Expected {
    std::string path;
    bool executable;
  } expected[] = {
      {"/usr/local/bin/marivane-audio-server", true},
      {"/usr/local/lib/marivane/apps/MarivaneIOZeVAUninstaller.app/Contents/Linux/marivane-uninstaller", true},
      {"/usr/local/lib/marivane/apps/MarivaneIOZeVAUninstaller.app/Contents/Info.plist", false},
      {kScript, true},
      {"/usr/local/lib/marivane/plugins/ZelnarMarivaneIO2T.driver/Contents/Info.plist", false},
      {"/usr/local/lib/marivane/plugins/ZelnarMarivaneIO2T.driver/Contents/Linux/ZelnarMarivaneIO2T", false},
      {"/usr/local/lib/marivane/libmarivane_cf.so", false},
      {"/usr/local/lib/marivane/libmarivane_ui.so", false},
      {"/usr/local/lib/systemd/user/marivane-audio-server.service", false},
      {"/usr/local/share/applications/marivane-uninstaller.desktop", false},
      {"/usr/local/share/icons/hicolor/48x48/apps/marivane-uninstaller.png", false},
      {"/usr/local/share/icons/hicolor/256x256/apps/marivane-control.png", false},
      {kManifest, false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    EXPECT_TRUE(fs::is_regular_file(root_ + e.path));
    if (e.executable) {
      EXPECT_EQ(::access((root_ + e.path).c_str(), X_OK), 0);
    }
  }
  // The program's link is relative, so the staged tree works where it lies.
  const std::string link = root_ + "/usr/local/bin/marivane-uninstaller";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(),
            "../lib/marivane/apps/MarivaneIOZeVAUninstaller.app/Contents/Linux/marivane-uninstaller");
  EXPECT_TRUE(fs::is_regular_file(link));

  EXPECT_NE(ReadFile(root_ + kScript).find("prefix='/usr/local'"), std::string::npos);
  EXPECT_NE(ReadFile(root_ + "/usr/local/share/applications/marivane-uninstaller.desktop")
                .find("Exec=/usr/local/bin/marivane-uninstaller\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(root_ + "/usr/local/lib/systemd/user/marivane-audio-server.service")
                .find("ExecStart=/usr/local/bin/marivane-audio-server"),
            std::string::npos);
  // Nothing outside the prefix but the helper's autostart entry, which
  // desktops read from /etc/xdg/autostart whatever the prefix.
  for (const auto& path : manifest) {
    if (path == "/etc/xdg/autostart/marivane-helper.desktop") continue;
    EXPECT_EQ(path.rfind("/usr/local/", 0), 0u) << path;
  }
}

TEST_F(UnInstallTest, ADryRunListsEveryInstalledFileAndRemovesNothing) {
  auto before = Snapshot(root_);
  // The paths it lists are where the files lie: below the root, also when
  // the root is given with a trailing slash.
  for (const std::string& root : {root_, root_ + "/"}) {
    SCOPED_TRACE(root);
    Result r = Uninstall({"--root", root, "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Snapshot(root_), before);
    std::vector<std::string> listed = Lines(r.out);
    std::set<std::string> listedSet(listed.begin(), listed.end());
    for (const auto& path : Manifest()) EXPECT_TRUE(listedSet.count(root_ + path)) << path;
    for (const auto& path : listed) EXPECT_EQ(path.rfind(root_ + "/", 0), 0u) << path;
    // Files, then the project's own directories, deepest first; no shared one.
    for (const char* dir : {"/usr/local/lib/marivane", "/usr/local/share/marivane",
                            "/usr/local/lib/marivane/apps/MarivaneIOZeVAUninstaller.app"})
      EXPECT_TRUE(listedSet.count(root_ + dir)) << dir;
    for (const char* shared : {"/usr/local/bin", "/usr/local/share/applications", "/usr/local/lib",
                               "/usr/local/lib/systemd/user"})
      EXPECT_FALSE(listedSet.count(root_ + shared)) << shared;
    auto at = [&](const std::string& p) { return std::find(listed.begin(), listed.end(), root_ + p) - listed.begin(); };
    EXPECT_LT(at("/usr/local/lib/marivane/apps/MarivaneIOZeVAUninstaller.app/Contents"),
              at("/usr/local/lib/marivane/apps"));
    EXPECT_LT(at("/usr/local/lib/marivane/apps"), at("/usr/local/lib/marivane"));
    EXPECT_EQ(listed.size(), listedSet.size());
  }
  EXPECT_EQ(SystemctlLog(), "");
}

// The installed uninstaller's command line: --help prints its options and
// ends without a window; anything else is refused with the usage. Each run
// is bounded: one that opened its window instead is ended and fails.
TEST_F(UnInstallTest, TheUninstallerPrintsItsOptionsAndOpensNoWindowForThem) {
  const std::string program =
      root_ + "/usr/local/lib/marivane/apps/MarivaneIOZeVAUninstaller.app/Contents/Linux/marivane-uninstaller";
  std::vector<std::string> env = Env();
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("HOME=" + work_);
  env.push_back("XDG_RUNTIME_DIR=" + work_);
  env.push_back("XDG_CONFIG_HOME=" + work_ + "/config");
  struct Case {
    std::string argument;
    int status;
    bool usageOnStdout;
    std::string error;
  } cases[] = {
      {"--help", 0, true, ""},
      {"-h", 0, true, ""},
      {"--yes", 2, false, "unknown option --yes"},
      {"somewhere", 2, false, "unexpected argument somewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    Result r = RunProgram({"/usr/bin/timeout", "30", program, c.argument}, env, work_);
    ASSERT_NE(r.status, 124) << "the uninstaller did not end: it opened its window instead";
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& usage = c.usageOnStdout ? r.out : r.err;
    EXPECT_NE(usage.find("usage: marivane-uninstaller [--help]"), std::string::npos) << usage;
    EXPECT_NE(usage.find("--help"), std::string::npos);
    if (!c.error.empty()) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    if (c.usageOnStdout) {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(SystemctlLog(), "");
}

// The manifest's files and the project's own directories go; a user's
// file, the shared directories and everything outside the prefix stay;
// no service is touched under --root.
TEST_F(UnInstallTest, UninstallingRemovesWhatTheInstallPlacedAndNothingElse) {
  WriteFile(root_ + "/usr/local/share/marivane/my-notes.txt", "mine\n");
  WriteFile(root_ + "/usr/local/share/applications/someone-else.desktop", "[Desktop Entry]\n");
  WriteFile(root_ + "/usr/local/bin/other-program", "#!/bin/sh\n");
  WriteFile(root_ + "/etc/passwd-of-the-test", "root:x:0:0\n");
  WriteFile(root_ + "/home/user/.local/state/marivane/settings.plist", "<plist/>\n");
  // The helper's autostart entry is the one path outside the prefix that
  // an install may place.
  WriteFile(root_ + "/etc/xdg/autostart/marivane-helper.desktop", "[Desktop Entry]\n");
  WriteFile(root_ + "/etc/xdg/autostart/someone-else.desktop", "[Desktop Entry]\n");
  WriteFile(root_ + kManifest, "/etc/xdg/autostart/marivane-helper.desktop\n", true);
  const std::vector<std::string> manifest = Manifest();
  auto before = Snapshot(root_);
  const std::string scriptCopy = work_ + "/uninstall.sh";
  fs::copy_file(root_ + kScript, scriptCopy);

  Result r = Uninstall({"--root", root_});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& path : manifest) EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + path))) << path;
  EXPECT_FALSE(fs::exists(root_ + "/usr/local/lib/marivane"));
  EXPECT_TRUE(fs::is_directory(root_ + "/usr/local/share/marivane"));

  // What is left is exactly what was there before less the manifest's
  // files and the directories they emptied.
  auto after = Snapshot(root_);
  for (const auto& [path, what] : after) EXPECT_EQ(before.count(path), 1u) << path;
  std::set<std::string> expectedLeft = {
      "/usr/local/share/marivane/my-notes.txt", "/usr/local/share/applications/someone-else.desktop",
      "/usr/local/bin/other-program", "/etc/passwd-of-the-test",
      "/home/user/.local/state/marivane/settings.plist", "/etc/xdg/autostart/someone-else.desktop"};
  EXPECT_EQ(FilesBelow(root_), expectedLeft);
  for (const char* shared : {"/usr/local/bin/", "/usr/local/share/applications/", "/usr/local/lib/systemd/user/",
                             "/usr/local/share/icons/hicolor/48x48/apps/"})
    EXPECT_TRUE(after.count(shared)) << shared;
  EXPECT_EQ(SystemctlLog(), "");

  // Once the manifest is gone there is nothing to remove: a clear error.
  r = RunProgram({"/bin/sh", scriptCopy, "--root", root_}, Env(), work_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no install manifest"), std::string::npos) << r.err;
}

// A manifest that names what the install cannot have placed, or reaches
// through a link, is refused whole: nothing at all is removed.
TEST_F(UnInstallTest, AManifestItMustNotFollowRemovesNothing) {
  const std::string pristine = work_ + "/pristine";
  fs::copy(root_, pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> spoil;
    const char* message;
  } cases[] = {
      {"outside the prefix",
       [](const std::string& root) {
         WriteFile(root + "/etc/victim", "keep\n");
         WriteFile(root + kManifest, "/etc/victim\n", true);
       },
       "outside"},
      {"an autostart entry that is not ours",
       [](const std::string& root) {
         WriteFile(root + "/etc/xdg/autostart/other.desktop", "keep\n");
         WriteFile(root + kManifest, "/etc/xdg/autostart/other.desktop\n", true);
       },
       "outside"},
      {"a relative path", [](const std::string& root) { WriteFile(root + kManifest, "usr/local/bin/x\n", true); },
       "relative"},
      {"a path that climbs out",
       [](const std::string& root) {
         WriteFile(root + "/etc/victim", "keep\n");
         WriteFile(root + kManifest, "/usr/local/../../etc/victim\n", true);
       },
       "unclear"},
      {"a directory",
       [](const std::string& root) { WriteFile(root + kManifest, "/usr/local/lib/marivane/plugins\n", true); },
       "directory"},
      {"a directory that is a link out of the prefix",
       [](const std::string& root) {
         // The plug-in directory becomes a link to a look-alike outside.
         fs::rename(root + "/usr/local/lib/marivane/plugins", root + "/elsewhere");
         fs::create_directory_symlink("../../../../elsewhere", root + "/usr/local/lib/marivane/plugins");
       },
       "symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.spoil(root_);
    auto before = Snapshot(root_);
    Result r = Uninstall({"--root", root_});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was removed"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(root_), before);
  }
  Result r = Uninstall({"--root", work_ + "/no-such-root"});
  EXPECT_NE(r.status, 0);
  r = Uninstall({"--bogus"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("usage"), std::string::npos);
}

// Installed under a prefix whose bin/ is on no one's PATH, every desktop
// entry (menu launchers and the helper's autostart entry) starts the
// installed program by its full path, and validates.
TEST(InstalledDesktopEntries, EveryEntryStartsTheInstalledProgramByItsFullPath) {
  const std::string prefix = "/opt/marivane";
  const std::string base = servertest::MakeTempDir("marivane-install-opt-");
  ASSERT_FALSE(base.empty());
  const std::string stage = base + "/stage";
  Result r = RunProgram({CMAKE_COMMAND, "--install", BINARY_DIR, "--prefix", prefix}, {"DESTDIR=" + stage}, base);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::set<std::string> entries;
  for (const auto& path : FilesBelow(stage)) {
    if (!path.ends_with(".desktop")) continue;
    SCOPED_TRACE(path);
    entries.insert(path);
    const std::string text = ReadFile(stage + path);
    std::vector<std::string> execLines;
    for (const auto& line : Lines(text))
      if (line.rfind("Exec=", 0) == 0) execLines.push_back(line.substr(5));
    ASSERT_EQ(execLines.size(), 1u) << text;
    const std::string program = execLines[0].substr(0, execLines[0].find(' '));
    EXPECT_EQ(program.rfind(prefix + "/bin/", 0), 0u) << program;
    EXPECT_TRUE(fs::is_regular_file(stage + program)) << program << " names no installed program";
    EXPECT_EQ(::access((stage + program).c_str(), X_OK), 0) << program;
    // Errors and warnings fail; a hint (a second main category) does not.
    Result validation = RunProgram({"/usr/bin/desktop-file-validate", stage + path}, {}, base);
    EXPECT_EQ(validation.status, 0) << validation.out << validation.err;
    EXPECT_EQ(validation.out.find("error:"), std::string::npos) << validation.out;
    EXPECT_EQ(validation.out.find("warning:"), std::string::npos) << validation.out;
  }
  for (const char* expected : {"/etc/xdg/autostart/marivane-helper.desktop",
                               "/opt/marivane/share/applications/marivane-control.desktop",
                               "/opt/marivane/share/applications/marivane-uninstaller.desktop",
                               "/opt/marivane/share/applications/marivane-firmware-updater.desktop"})
    EXPECT_TRUE(entries.count(expected)) << expected << " was not installed";

  std::error_code ec;
  fs::remove_all(base, ec);
}

// The installed server starts from its user unit's ExecStart line and
// loads the installed plug-in bundle.
TEST_F(UnInstallTest, TheInstalledServerStartsFromItsUserUnitAndLoadsTheInstalledPlugIn) {
  std::string unit = ReadFile(root_ + "/usr/local/lib/systemd/user/marivane-audio-server.service");
  std::string line;
  for (const auto& l : Lines(unit))
    if (l.rfind("ExecStart=", 0) == 0) line = l.substr(10);
  ASSERT_FALSE(line.empty()) << unit;
  std::vector<std::string> argv;
  std::stringstream words(line);
  for (std::string w; words >> w;) argv.push_back(w);
  ASSERT_EQ(argv[0], "/usr/local/bin/marivane-audio-server");
  argv[0] = root_ + argv[0];  // the staged tree

  // A private runtime folder and home for the server.
  const std::string runtime = work_ + "/runtime", home = work_ + "/home";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(home);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  for (const char* name : {"MARIVANE_AUDIO_SERVER_SOCKET", "MARIVANE_STATE_DIR", "MARIVANE_EXTENSIONS_DIR"})
    ::unsetenv(name);

  servertest::ServerProcess server;
  ASSERT_TRUE(server.start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()))) << server.log();
  const std::string plugins = fs::canonical(root_ + "/usr/local/lib/marivane/plugins").string();
  EXPECT_NE(server.log().find("loaded 1 plug-in(s) from " + plugins), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("listening on " + runtime + "/marivane-audio-server.socket"), std::string::npos)
      << server.log();
  int status = server.kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
}

// On the real system (no --root) the script stops and disables the user
// service of the user who asked, through that user's manager, and skips
// it where no manager runs. Run here on a small install of its own under
// a temporary prefix.
TEST_F(UnInstallTest, OnTheRealSystemTheUserServiceIsStoppedForTheUserWhoAsked) {
  const std::string prefix = work_ + "/prefix";
  std::string script = ReadFile(root_ + kScript);
  const std::string from = "prefix='/usr/local'";
  ASSERT_NE(script.find(from), std::string::npos);
  script.replace(script.find(from), from.size(), "prefix='" + prefix + "'");
  WriteFile(work_ + "/uninstall.sh", script);

  uid_t self = ::getuid();
  std::string selfName = ::getpwuid(self) ? ::getpwuid(self)->pw_name : "";
  // Another user with a name: root when we are not root, else nobody.
  std::string otherUid, otherName;
  for (uid_t candidate : {uid_t(0), uid_t(65534), uid_t(1)}) {
    if (candidate == self) continue;
    if (passwd* pw = ::getpwuid(candidate)) {
      otherUid = std::to_string(candidate);
      otherName = pw->pw_name;
      break;
    }
  }
  struct Case {
    std::string name;
    std::string pkexecUid;
    bool managerRuns;
    int status;
    std::string log;  // what systemctl was asked, beyond show-environment
  } cases[] = {
      {"the caller", "", true, 0,
       "--user is-active --quiet marivane-audio-server.service\n"
       "--user stop marivane-audio-server.service\n"
       "--user is-enabled --quiet marivane-audio-server.service\n"
       "--user disable marivane-audio-server.service\n"},
      {"no user manager", "", false, 0, ""},
      {"a user number that is not one", "1;reboot", true, 1, ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (!otherUid.empty()) {
    const std::string m = "--user --machine=" + otherName + "@.host ";
    all.push_back({"the user pkexec names", otherUid, true, 0,
                   m + "is-active --quiet marivane-audio-server.service\n" + m +
                       "stop marivane-audio-server.service\n" + m +
                       "is-enabled --quiet marivane-audio-server.service\n" + m +
                       "disable marivane-audio-server.service\n"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prefix);
    fs::remove(work_ + "/systemctl.log");
    WriteFile(prefix + "/bin/marivane-audio-server", "x");
    WriteFile(prefix + "/share/marivane/install_manifest.txt",
              prefix + "/bin/marivane-audio-server\n" + prefix + "/share/marivane/install_manifest.txt\n");
    WriteFile(bin_ + "/systemctl", "#!/bin/sh\n"
              "case \"$*\" in *show-environment*) exit " + std::string(c.managerRuns ? "0" : "1") + ";; esac\n"
              "echo \"$*\" >> '" + work_ + "/systemctl.log'\nexit 0\n");
    fs::permissions(bin_ + "/systemctl", fs::perms::owner_all);
    std::vector<std::string> env = Env();
    env.back() = "PKEXEC_UID=" + c.pkexecUid;
    Result r = RunProgram({"/bin/sh", work_ + "/uninstall.sh"}, env, work_);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(SystemctlLog(), c.log);
    EXPECT_EQ(fs::exists(prefix + "/bin/marivane-audio-server"), c.status != 0);
  }
}

}  // namespace
