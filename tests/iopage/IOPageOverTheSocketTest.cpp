// The I/O page over the socket: the application's views and model in this
// process, marivane-audio-server a child on its test clock with unit A
// (microphone preamplifiers on inputs 1-8) plugged in and unit B not. What
// the user does on the page reaches unit A and another client reads it from
// the plug-in; what changes on the unit's front panel shows on the page.
#include "ChannelInputBlock.h"
#include "ChannelOutputRoutingBlock.h"
#include "CustomMenuView.h"
#include "IOMainView.h"
#include "InputGainControl.h"
#include "IoDeviceView.h"
#include "ServerChildShell.h"
#include "SelectionNames.h"

namespace shellchild {
namespace {

const App* const kApp = AddApp({"slot1=1,slot2=5", "slot1=2,slot2=0,plugged=0"});

// Device properties of the unit's command packets.
constexpr std::uint8_t kMicInputGain = 2, kPhantomPower = 5, kOutputPairRouting = 21;

class IOPageOverTheSocket : public ServerChildTest {
 protected:
  IODeviceView& row() { return *content().ioView->cV->ioDeviceViews.at(0); }
  ChannelInputBlock& input(std::size_t k) { return *row().channelStrips.at(k)->channelInputBlock; }
  std::shared_ptr<AudioInputChannel> inputChannel(std::size_t k) { return row().channelStrips.at(k)->channel; }
  std::uint32_t packets(std::uint8_t property, std::uint8_t index) {
    std::uint32_t count = 0;
    EXPECT_EQ(other().simulatedUnitPacketCount(0, property, index, 0, &count), 0);
    return count;
  }
};

TEST_F(IOPageOverTheSocket, ClicksDragsAndPicksReachTheUnitAndTheFrontPanelLightsAButton) {
  vc().primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
  vc().primarySelectIOView();
  Settle(200);
  for (std::size_t k : {0u, 1u}) {
    auto type = inputChannel(k)->inputType();
    type->setSelectedIndex(IndexOfName(type, "Mic"));
  }
  ASSERT_TRUE(SettleUntil([&] {
    for (std::size_t k : {0u, 1u}) {
      auto channel = inputChannel(k);
      if (!channel->gain()->value() || !channel->phantomPower()->value()) return false;
    }
    return true;
  }));
  for (std::size_t k : {0u, 1u}) inputChannel(k)->phantomPower()->setValue(false);
  ASSERT_TRUE(SettleUntil([&] { return !input(0).phantomPowerButton->toggleState && !input(1).phantomPowerButton->toggleState; }));

  // 48V on input 1: the unit gets it, the plug-in holds it, the button
  // lights from what comes back.
  const std::uint32_t secondInput = packets(kPhantomPower, 1);
  ws::test::Click(input(0).phantomPowerButton.get());
  ASSERT_TRUE(SettleUntil([&] { return unitSetting(0, kPhantomPower, 0) == std::vector<std::uint8_t>{1}; }));
  auto phantom = std::dynamic_pointer_cast<CoreAudioProperty>(inputChannel(0)->phantomPower());
  ASSERT_TRUE(phantom);
  EXPECT_EQ(readByOtherClient(*phantom), 1u);
  EXPECT_TRUE(SettleUntil([&] { return input(0).phantomPowerButton->toggleState; }));
  EXPECT_EQ(packets(kPhantomPower, 1), secondInput) << "input 2 untouched";

  // The gain knob dragged to the top.
  auto gain = inputChannel(0)->gain();
  const double top = gain->maxValue();
  const std::uint32_t gainPackets = packets(kMicInputGain, 0);
  ws::test::MouseDown(input(0).gainKnob.get(), NSPoint(28, 28));
  ws::test::MouseDragged(input(0).gainKnob.get(), NSPoint(28, 28), 0, -400);
  ws::test::MouseUp(input(0).gainKnob.get(), NSPoint(28, 28));
  ASSERT_TRUE(SettleUntil([&] { return packets(kMicInputGain, 0) > gainPackets && gain->value() == top; }));
  EXPECT_EQ(readByOtherClient(*gain->_Level()), static_cast<UInt32>(top));

  // A source for outputs 1-2: their routing element 16.
  ChannelOutputRoutingBlock& routing = *row().outputRoutingBlocks.at(0);
  auto source = routing.channel->source();
  ASSERT_TRUE(source && source->selectedIndex());
  const auto ids = source->IDs();
  ASSERT_TRUE(ids && ids->size() >= 3);
  const int pick = *source->selectedIndex() == 2 ? 1 : 2;
  const std::uint32_t routingPackets = packets(kOutputPairRouting, 0);
  routing.outputRoutingButton->menuView()->flatIndex = pick;
  routing.buttonClicked(routing.outputRoutingButton.get());
  ASSERT_TRUE(SettleUntil([&] { return source->selectedIndex() == pick; }));
  EXPECT_GT(packets(kOutputPairRouting, 0), routingPackets);
  auto current = source->currentIDWrapper();
  EXPECT_EQ(current->selector(), FourCC("AErO"));
  EXPECT_EQ(current->element(), 16u);
  EXPECT_EQ(readByOtherClient(*current), (*ids)[static_cast<std::size_t>(pick)]);

  // The main output mode set from here (the plug-in lets it settle on the
  // server's clock before answering): mode 2 takes pair 3-4.
  auto mode = audioDevices[0]->mainOutMode();
  ASSERT_TRUE(mode);
  const UInt32 before = mode->currentID().value_or(0);
  for (UInt32 id : {2u, before}) {
    mode->currentIDWrapper()->setValue(id);
    const bool taken = id == 2 || id == 3;
    EXPECT_TRUE(SettleUntil([&] {
      return mode->currentID() == id && row().outputRoutingBlocks.at(1)->outputRoutingButton->isHidden() == taken;
    })) << id;
    EXPECT_EQ(readByOtherClient(*mode->currentIDWrapper()), id);
  }

  // Phantom power switched on at the unit for input 2 lights its button.
  ASSERT_EQ(other().simulatedUnitFrontPanelChange(0, kPhantomPower, 1, 0, {1}), 0);
  EXPECT_TRUE(SettleUntil([&] { return input(1).phantomPowerButton->toggleState; }));
  EXPECT_TRUE(input(0).phantomPowerButton->toggleState);
}

}  // namespace
}  // namespace shellchild
