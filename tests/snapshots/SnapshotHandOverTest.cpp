// A second marivane-control process started with a snapshot file hands it
// to the running instance (here the test process) and ends with status 0;
// the running instance loads it, or says why it cannot. A start without
// files brings the main window back.
#include <signal.h>
#include <sys/wait.h>

#include "ServerProcess.h"
#include "SnapshotFixture.h"
#include "ui/SingleInstance.h"

namespace snapshottest {
namespace {

class SnapshotHandOver : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    runtime = home + "/run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    oldRuntime = old ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    instance = std::make_unique<ws::SingleInstance>(kBundle);
    std::string error;
    ASSERT_EQ(instance->start({}, [](const ws::InstanceMessage& message) {
      if (message.kind == ws::InstanceMessage::Kind::OpenFile)
        NSApp->openFile(message.path);
      else
        NSApp->reopen();
    }, &error), ws::SingleInstance::Result::Primary) << error;
  }
  void TearDown() override {
    instance.reset();
    if (oldRuntime.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    SnapshotTest::TearDown();
  }

  // Runs `marivane-control args...` and answers its exit status.
  int launch(const std::vector<std::string>& files) {
    servertest::ServerProcess process;
    std::vector<std::string> argv{CONTROL_EXECUTABLE};
    argv.insert(argv.end(), files.begin(), files.end());
    if (!process.launch(argv,
                        {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime, "HOME=" + home,
                         "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                         "MARIVANE_AUDIO_SERVER_SOCKET=" + home + "/no-server"},
                        true))
      return -1;
    const bool said = process.waitForLog("already running", 60000);
    EXPECT_TRUE(said) << process.log();
    // It ends by itself; signal 0 only waits for it.
    return process.kill(0);
  }

  static constexpr char kBundle[] = "com.marivane.MarivaneControl";
  std::string runtime;
  std::string oldRuntime;
  std::unique_ptr<ws::SingleInstance> instance;
};

TEST_F(SnapshotHandOver, ASecondStartHandsItsFileToTheRunningInstance) {
  plug();
  auto input = MicInput();
  ASSERT_TRUE(input);
  input->phantomPower()->setValue(true);
  Settle(500);
  const std::string path = saveAs("Handed");
  ws::test::ScriptModals({});
  // Another file of the same system, then the unit changes.
  std::filesystem::copy_file(path, folder + "/Session.kesto");
  input->phantomPower()->setValue(false);
  Settle(500);

  ws::test::ScriptModals({ModalAnswer::Button("Don't Save")});
  const int status = launch({folder + "/Session.kesto"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(SettleUntil([] { return snapshotManager->sessionName == std::optional<std::string>("Session"); }, 5000));
  Settle(500);
  EXPECT_EQ(input->phantomPower()->value(), std::optional<bool>(true));
  EXPECT_EQ(title(), "Session");

  // A start without files: the main window comes back.
  for (NSWindow* window : NSApp->orderedWindows()) window->close();
  ASSERT_FALSE(vc().primaryWindow->isVisible());
  const int again = launch({});
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
  EXPECT_TRUE(SettleUntil([this] { return vc().primaryWindow->isVisible(); }, 5000));
}

TEST_F(SnapshotHandOver, AFileThatIsNoSnapshotHandedOverIsRefusedWithAnAlert) {
  plug();
  saveAs("Mine");
  std::ofstream(folder + "/bad.kesto", std::ios::binary) << "hello";
  ws::test::ScriptModals({ModalAnswer::Button("OK")});
  const int status = launch({folder + "/bad.kesto"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(SettleUntil([] { return !ws::test::ShownModals().empty(); }, 5000));
  const ws::ModalRecord& alert = ws::test::ShownModals()[0];
  EXPECT_EQ(alert.kind, "alert");
  EXPECT_EQ(alert.message, "The Snapshot \u201cbad.kesto\u201d could not be opened.");
  EXPECT_EQ(alert.informative.rfind("The file is not a property list", 0), 0u) << alert.informative;
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("Mine"));
  EXPECT_EQ(title(), "Mine");
}

}  // namespace
}  // namespace snapshottest
