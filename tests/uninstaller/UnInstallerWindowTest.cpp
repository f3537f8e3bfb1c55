// The uninstaller's window and controller, headless: the question, the
// two answers, the privileged run through a fake runner, the restart
// question and the failure path, and the real command runner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "UnInstallerController.h"
#include "ui/NSFont.h"
#include "ui/Testing.h"

namespace fs = std::filesystem;
using ws::ModalAnswer;

namespace {

// This program's own scratch folder (test programs run side by side),
// removed when it ends.
const std::string& Scratch() {
  // Never destroyed: the exit handler reads it after static destructors.
  static const std::string& dir = *[] {
    std::string pattern = (fs::temp_directory_path() / "marivane-uninstaller-XXXXXX").string();
    auto* made = new std::string(::mkdtemp(pattern.data()) ? pattern : std::string());
    std::atexit([] {
      std::error_code ec;
      if (!Scratch().empty()) fs::remove_all(Scratch(), ec);
    });
    return made;
  }();
  return dir;
}

// A bundle whose path holds a space and a single quote, made before the
// main bundle is first asked for.
const std::string& TestBundle() {
  static const std::string bundle = [] {
    std::string path = Scratch() + "/Don't Panic/MarivaneIOZeVAUninstaller.app";
    fs::create_directories(path + "/Contents/Resources");
    std::ofstream(path + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>com.marivane.test.Uninstaller</string>\n"
           "<key>CFBundleExecutable</key><string>marivane-uninstaller</string>\n</dict>\n</plist>\n";
    ::setenv("MARIVANE_MAIN_BUNDLE", path.c_str(), 1);
    return path;
  }();
  return bundle;
}
const bool kBundleNamed = (TestBundle(), true);

std::string ScriptPath() { return TestBundle() + "/Contents/Resources/MarivaneIOZeVAUnInstall.sh"; }

void PutScript(mode_t mode = 0755) {
  std::ofstream(ScriptPath()) << "#!/bin/sh\nexit 0\n";
  ::chmod(ScriptPath().c_str(), mode);
}

// Records what the application and the seams saw.
class RecordingController : public UnInstallerController {
 public:
  void applicationWillTerminate() override {
    ++terminations;
    UnInstallerController::applicationWillTerminate();
  }
  int terminations = 0;
};

class UnInstallerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutScript();
    controller = std::make_shared<RecordingController>();
    controller->setPrivilegedRunner([this](const std::vector<std::string>& argv) {
      privilegedRuns.push_back(argv);
      return runnerStatus;
    });
    controller->setRestartRunner([this](const std::vector<std::string>& argv) {
      restartRuns.push_back(argv);
      return 1;  // a failed request changes nothing
    });
    controller->setProcessExit([this](int status) { exits.push_back(status); });
    uninstaller::LoadMainInterface(controller);
    ws::test::Drain();
  }
  void TearDown() override {
    ws::test::AnswerModalsByScript(true);
    ws::test::CloseAllWindows();
    NSApp->setDelegate(nullptr);
    ws::test::Drain();
  }

  void PressYes() {
    ws::test::Click(controller->mib_ButtonConfirmationYes.get());
    ws::test::Drain();
  }

  std::shared_ptr<RecordingController> controller;
  int runnerStatus = 0;
  std::vector<std::vector<std::string>> privilegedRuns;
  std::vector<std::vector<std::string>> restartRuns;
  std::vector<int> exits;
};

TEST_F(UnInstallerWindowTest, StartUpAsksInTheBoldSystemFontWithItsOutletsWired) {
  ASSERT_TRUE(controller->mib_WindowConfirmation && controller->mib_TextFieldConfirmationMessage &&
              controller->mib_ButtonConfirmationYes && controller->mib_ButtonConfirmationNo);
  EXPECT_EQ(controller->mib_TextFieldConfirmationMessage->stringValue(),
            "Are you sure you want to uninstall the Marivane I/O ZeVA software?");
  auto font = controller->mib_TextFieldConfirmationMessage->font();
  auto bold = NSFont::boldSystemFontOfSize(13);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->fontName(), bold->fontName());
  EXPECT_EQ(font->pointSize(), 13);
  EXPECT_TRUE(controller->mib_WindowConfirmation->isVisible());
  EXPECT_EQ(controller->mib_ButtonConfirmationYes->action(), "YesConfirmationButtonPressed:");
  EXPECT_EQ(controller->mib_ButtonConfirmationNo->action(), "NoConfirmationButtonPressed:");
  EXPECT_EQ(NSApp->delegate(), static_cast<NSApplicationDelegate*>(controller.get()));
  EXPECT_TRUE(NSApp->isActive());
}

TEST_F(UnInstallerWindowTest, DecliningTerminatesNormallyAndRunsNothing) {
  ws::test::Click(controller->mib_ButtonConfirmationNo.get());
  ws::test::Drain();
  EXPECT_EQ(controller->terminations, 1);
  EXPECT_TRUE(privilegedRuns.empty());
  EXPECT_TRUE(restartRuns.empty());
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(ws::test::ShownModals().empty());
}

// The script runs as {pkexec, /bin/sh, path}: the path with its space and
// quote is one argument, unchanged.
TEST_F(UnInstallerWindowTest, ConfirmingRunsTheBundlesScriptThroughPkexecAsAnArgumentVector) {
  ws::test::ScriptModals({ModalAnswer::Button("Cancel")});
  PressYes();
  ASSERT_EQ(privilegedRuns.size(), 1u);
  std::string expected = fs::canonical(ScriptPath()).string();
  ASSERT_NE(expected.find("Don't Panic"), std::string::npos);
  EXPECT_EQ(privilegedRuns[0], (std::vector<std::string>{"pkexec", "/bin/sh", expected}));
}

TEST_F(UnInstallerWindowTest, AfterSuccessTheWindowClosesBeforeTheRestartQuestion) {
  struct Case {
    std::string answer;
    int reboots;
    std::vector<int> exits;
    int terminations;
  } cases[] = {
      {"Cancel", 0, {}, 1},
      {"Restart", 1, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TearDown();
    privilegedRuns.clear();
    restartRuns.clear();
    exits.clear();
    SetUp();
    std::vector<ws::ModalRecord> shown;
    std::vector<bool> windowVisibleAtAlert;
    ws::SetModalInterceptor([&](const ws::ModalRecord& record) {
      shown.push_back(record);
      windowVisibleAtAlert.push_back(controller->mib_WindowConfirmation->isVisible());
      return ModalAnswer::Button(c.answer);
    });
    PressYes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Restart now to complete the uninstallation");
    EXPECT_EQ(shown[0].informative, "");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Restart", "Cancel"}));
    EXPECT_FALSE(windowVisibleAtAlert[0]);
    EXPECT_EQ(static_cast<int>(restartRuns.size()), c.reboots);
    if (c.reboots) {
      EXPECT_EQ(restartRuns[0], (std::vector<std::string>{"systemctl", "reboot"}));
    }
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(controller->terminations, c.terminations);
  }
}

// A cancelled prompt, a failing script and a runner that cannot start all
// take the one failure path, and the process ends with status 1.
TEST_F(UnInstallerWindowTest, AFailedRunReportsTheFailureAndExitsWithOne) {
  for (int status : {126, 127, 1, -1}) {
    SCOPED_TRACE(status);
    TearDown();
    privilegedRuns.clear();
    exits.clear();
    SetUp();
    runnerStatus = status;
    ws::test::ScriptModals({ModalAnswer::Button("Exit")});
    PressYes();
    EXPECT_EQ(privilegedRuns.size(), 1u);
    EXPECT_EQ(controller->mib_TextFieldConfirmationMessage->stringValue(), "Failed To Uninstall.");
    EXPECT_TRUE(controller->mib_WindowConfirmation->isVisible());
    ASSERT_EQ(ws::test::ShownModals().size(), 1u);
    const ws::ModalRecord& alert = ws::test::ShownModals()[0];
    EXPECT_EQ(alert.message, "Uninstaller");
    EXPECT_EQ(alert.informative, "Failed to Uninstall Marivane I/O ZeVA");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Exit"}));
    EXPECT_EQ(exits, (std::vector<int>{1}));
    EXPECT_TRUE(restartRuns.empty());
    EXPECT_EQ(controller->terminations, 0);
  }
}

// A script that is missing or cannot be run never reaches the runner.
TEST_F(UnInstallerWindowTest, AMissingOrUnrunnableScriptFailsWithoutRunningAnything) {
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "not executable");
    TearDown();
    privilegedRuns.clear();
    exits.clear();
    SetUp();
    if (missing)
      fs::remove(ScriptPath());
    else
      ::chmod(ScriptPath().c_str(), 0644);
    ws::test::ScriptModals({ModalAnswer::Button("Exit")});
    testing::internal::CaptureStderr();
    PressYes();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("marivane-uninstaller:"), std::string::npos) << err;
    EXPECT_TRUE(privilegedRuns.empty());
    EXPECT_EQ(controller->mib_TextFieldConfirmationMessage->stringValue(), "Failed To Uninstall.");
    EXPECT_EQ(exits, (std::vector<int>{1}));
  }
  PutScript();
}

// The real runner: statuses, a program that does not exist, arguments
// passed as they are, and the waiting hook.
TEST(UnInstallerRunCommand, AnswersStatusesAndPassesArgumentsUnchanged) {
  EXPECT_EQ(uninstaller::RunCommand({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(uninstaller::RunCommand({"/bin/sh", "-c", "kill -TERM $$"}), 128 + 15);
  testing::internal::CaptureStderr();
  EXPECT_EQ(uninstaller::RunCommand({"marivane-no-such-program-here"}), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot start"), std::string::npos);

  std::string out = Scratch() + "/argument.txt";
  const std::string tricky = "a b'c \"d\" $(e) ;f";
  EXPECT_EQ(uninstaller::RunCommand({"/bin/sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", tricky, out}), 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_EQ(text.str(), tricky);
}

// The program waits for a line that only the hook writes: the hook runs
// while the program runs, and the runner returns once it ends.
TEST(UnInstallerRunCommand, CallsTheWaitingHookWhileTheProgramRuns) {
  std::string fifo = Scratch() + "/hook.fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int calls = 0;
  bool written = false;
  int status = uninstaller::RunCommand({"/bin/sh", "-c", "read line < \"$1\"; [ \"$line\" = go ]", "sh", fifo}, [&] {
    ++calls;
    if (written) return;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;  // the program has not opened it yet
    written = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(written);
  EXPECT_GE(calls, 1);
  ::unlink(fifo.c_str());
}

}  // namespace
