// The blocks of the Essentials window over the socket: the application's
// blocks and model in this process, marivane-audio-server a child on its
// test clock with unit A (microphone preamplifiers) and unit B (optical)
// plugged in. What the blocks write reaches the plug-in, another client
// reads it there, and the blocks show what comes back.
#include "AudioChannel.h"
#include "EssentialsAltBlock.h"
#include "EssentialsBlockView.h"
#include "EssentialsControlBlock.h"
#include "EssentialsWindow.h"
#include "MonitorControl.h"
#include "ServerChildShell.h"

namespace shellchild {
namespace {

const App* const kApp = AddApp({"slot1=1,slot2=5", "slot1=7,slot2=0"});

class EssentialsBlocksAcrossProcesses : public ServerChildTest {
 protected:
  void SetUp() override {
    ServerChildTest::SetUp();
    ASSERT_EQ(audioDevices.size(), 2u);
  }
  void TearDown() override { hosts.clear(); }
  // Keeps the block in a window of its own (clicks need one).
  template <typename Block>
  Block& host(std::shared_ptr<Block> block) {
    hosts.push_back(ws::test::HostWindow(block, NSSize(200, 200), true));
    ws::test::Drain();
    return *block;
  }
  std::vector<std::shared_ptr<NSWindow>> hosts;
};

TEST_F(EssentialsBlocksAcrossProcesses, APhantomClickLandsAndTheButtonLightsFromWhatComesBack) {
  auto channel = audioDevices[0]->inputChannels().at(0);
  auto type = channel->inputType();
  const auto names = type->selections().value_or(std::vector<std::string>{});
  const auto mic = std::find(names.begin(), names.end(), "Mic");
  ASSERT_NE(mic, names.end());
  type->setSelectedIndex(static_cast<int>(mic - names.begin()));
  ASSERT_TRUE(SettleUntil([&] { return channel->phantomPower()->value().has_value(); }));
  channel->phantomPower()->setValue(false);
  auto& block = host(std::make_shared<EssentialsChannelBlock>(channel, 0));
  ASSERT_TRUE(SettleUntil([&] { return !block.phantomPowerButton->isHidden() && !block.phantomPowerButton->toggleState; }));
  auto phantom = std::dynamic_pointer_cast<CoreAudioProperty>(channel->phantomPower());
  ASSERT_TRUE(phantom);
  ASSERT_EQ(readByOtherClient(*phantom), 0u);

  ws::test::Click(block.phantomPowerButton.get());
  ASSERT_TRUE(SettleUntil([&] { return block.phantomPowerButton->toggleState; }));
  EXPECT_EQ(readByOtherClient(*phantom), 1u);
  channel->phantomPower()->setValue(false);
  EXPECT_TRUE(SettleUntil([&] { return !block.phantomPowerButton->toggleState; }));
}

TEST_F(EssentialsBlocksAcrossProcesses, MuteAllMutesEveryMonitorOfBothUnits) {
  for (const auto& device : audioDevices)
    for (const auto& m : device->monitorControls())
      if (m->mute()) m->setMute(false);
  auto& button = *vc().essentialsWindow->essentialsView->controlsBlock->muteOuputButton;
  ASSERT_TRUE(SettleUntil([&] { return !button.toggleState; }));
  ws::test::Click(&button);
  ASSERT_TRUE(SettleUntil([&] { return button.toggleState; }));
  std::vector<std::string> muted;
  for (std::size_t d = 0; d < audioDevices.size(); ++d)
    for (const auto& m : audioDevices[d]->monitorControls()) {
      if (!m->mute()) continue;  // an output the unit does not have
      EXPECT_TRUE(SettleUntil([&] { return readByOtherClient(*m->_Mute()) == 1u; }, 2000)) << m->name();
      muted.push_back(std::to_string(d) + " " + m->name());
    }
  // The second unit of a chain has no Main of its own.
  EXPECT_EQ(muted, (std::vector<std::string>{"0 HP", "0 Main", "1 HP"}));
  EXPECT_TRUE(vc().muteOuputButton->toggleState);
  for (const auto& device : audioDevices)
    for (const auto& m : device->monitorControls())
      if (m->mute()) m->setMute(false);
  Settle(200);
}

// The mode that shows all three sets is set from here: the plug-in lets a
// mode change settle on the server's clock before it answers.
TEST_F(EssentialsBlocksAcrossProcesses, SpeakerSetClicksLandOnTheUnitAndCommandAddsASet) {
  auto mode = audioDevices[0]->mainOutMode();
  auto sets = audioDevices[0]->speakerSet();
  ASSERT_TRUE(mode && sets);
  auto& block = host(std::make_shared<EssentialsAltBlock>(sets, mode));
  const UInt32 modeBefore = mode->currentID().value_or(0);
  mode->currentIDWrapper()->setValue(3);
  ASSERT_TRUE(SettleUntil([&] { return mode->currentID() == 3u && !block.alt2Button->isHidden(); }));
  EXPECT_EQ(readByOtherClient(*mode->currentIDWrapper()), 3u);

  // A plain click on set 3: the unit's mask becomes 4.
  ws::test::Click(block.alt2Button.get());
  ASSERT_TRUE(SettleUntil([&] { return readByOtherClient(*sets) == 4u; }));
  EXPECT_TRUE(SettleUntil([&] { return block.alt2Button->toggleState && !block.mainButton->toggleState; }));
  // Set 1 back, then Command adds set 3: the unit plays both (5).
  ws::test::Click(block.mainButton.get());
  ASSERT_TRUE(SettleUntil([&] { return readByOtherClient(*sets) == 1u && block.mainButton->toggleState; }));
  ws::test::Click(block.alt2Button.get(), NSEventModifierFlagCommand);
  ASSERT_TRUE(SettleUntil([&] { return readByOtherClient(*sets) == 5u; }));
  EXPECT_TRUE(block.mainButton->toggleState);
  EXPECT_TRUE(block.alt2Button->toggleState);

  mode->currentIDWrapper()->setValue(modeBefore);
  EXPECT_TRUE(SettleUntil([&] { return mode->currentID() == modeBefore; }));
}

}  // namespace
}  // namespace shellchild
