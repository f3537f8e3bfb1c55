// Snapshots with the application in this process against
// marivane-audio-server as a child process: every property call crosses the
// socket, and the server answers a write with the value it left, read back
// from the plug-in.
#include <filesystem>
#include <string>

#include "AudioChannel.h"
#include "ServerChildShell.h"
#include "SnapshotManager.h"
#include "ui/Modal.h"

namespace {

using shellchild::Settle;
using shellchild::SettleUntil;
using ws::ModalAnswer;

auto* const kApp = shellchild::AddApp({"slot1=1,slot2=5"});

class SnapshotsAcrossProcesses : public shellchild::ServerChildTest {
 protected:
  void SetUp() override {
    ServerChildTest::SetUp();
    // The menu actions go to the delegate.
    NSApp->setDelegate(delegate.get());
  }
  static void SendAction(const char* selector) { NSApp->sendAction(selector, nullptr, nullptr); }
  static std::string title() { return viewController->mainWindowTitle->string(); }
  std::string saveAs(const std::string& name) {
    ws::test::ScriptModals({ModalAnswer::OK(folder + "/" + name)});
    SendAction("saveSnapshotAs:");
    Settle(200);
    return folder + "/" + name + ".kesto";
  }
  // The plug-in's own flag, as another client reads it.
  std::optional<UInt32> pluginDirty() { return readByOtherClient(*audioDevices.front()->snapShotDirty()); }

  const std::string folder = std::getenv("HOME");
};

// A change on the unit, then Cancel at the save question of an open: the
// same snapshot stays open and changed, for the application and for the
// plug-in, and Quit asks again.
TEST_F(SnapshotsAcrossProcesses, CancelKeepsTheUnitChangesUnsaved) {
  const std::string other = saveAs("Other");
  const std::string oneoff = saveAs("oneoff");
  ASSERT_EQ(title(), "oneoff");
  auto mute = audioDevices.front()->inputChannels().at(0)->mutes().at(0);
  const muteState was = mute->value().value_or(muteState::off);
  mute->setValue(was == muteState::on ? muteState::off : muteState::on);
  ASSERT_TRUE(SettleUntil([] { return title() == "oneoff*"; }, 5000));
  ASSERT_EQ(pluginDirty(), std::optional<UInt32>(1));

  ws::test::ScriptModals({ModalAnswer::OK(other), ModalAnswer::Button("Cancel")});
  SendAction("openSnapshot:");
  Settle(1000);
  ASSERT_EQ(ws::test::ShownModals().size(), 2u);
  EXPECT_EQ(ws::test::ShownModals()[1].message, "Save Current Snapshot?");
  EXPECT_EQ(title(), "oneoff*");
  EXPECT_EQ(snapshotManager->currentSnapshotPath->path(), oneoff);
  EXPECT_TRUE(snapshotManager->isSnapshotDirty);
  EXPECT_EQ(pluginDirty(), std::optional<UInt32>(1));

  ws::test::ScriptModals({ModalAnswer::Button("Cancel")});
  EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateCancel);
  EXPECT_EQ(ws::test::ShownModals().size(), 1u);
  ws::test::ScriptModals({});
}

}  // namespace
