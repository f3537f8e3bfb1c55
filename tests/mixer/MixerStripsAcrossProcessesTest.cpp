// The mixer strips across processes: marivane-audio-server a child on its
// test clock with one simulated unit, the device model and the strips in
// this process over the socket. What the user does on a strip reaches the
// unit (which keeps it), and what changes on the unit's front panel
// reaches the strip.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "MixerChannelStripView.h"
#include "ServerProcess.h"
#include "../support/TestClockServer.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "ui/Testing.h"

// The file's own helpers, apart from those of the other files built with it.
namespace mixer_strips_across_processes_test {
namespace {


constexpr std::uint64_t kSecond = 1'000'000'000ull;
constexpr NSEventModifierFlags kOption = 0x80000;
// The unit's mixer properties in its command packets.
constexpr std::uint8_t kLevel = 50, kPan = 51, kMute = 53;

class MixerAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    ws::test::SetUpHeadless();
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {"slot1=1,slot2=5"}, "mixer-strips-")) << server_.log();
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    transport_ = hal::InstallSocketTransport(server_.socket());
    ASSERT_TRUE(servertest::WaitWithServerClock(*transport_, [&] { return transport_->isConnected(); }))
        << server_.log();
    advance(10);
    manager_ = CoreAudioDevicesManager::create(std::nullopt);
    pump();
    for (const auto& [id, device] : manager_->devices())
      if (!device->subDeviceIndex() && !device->subDevices.empty()) unit_ = device->subDevices[0];
    ASSERT_TRUE(unit_) << server_.log();
    const auto& inputs = unit_->inputChannels();
    ASSERT_GE(inputs.size(), 3u);
    window_ = std::make_shared<NSWindow>(NSRect(0, 0, 400, 1000), NSWindowStyleMaskBorderless,
                                         NSBackingStoreBuffered, false);
    for (int k = 0; k < 3; ++k) {
      strips_.push_back(std::make_shared<MixerChannelStripView>(inputs[static_cast<std::size_t>(k)], k));
      strips_.back()->setFrameOrigin(NSPoint(74.0 * k, 0));
      window_->contentView()->addSubview(strips_.back());
      strips_.back()->layout();
    }
    pump();
  }
  void TearDown() override {
    strips_.clear();
    if (window_) window_->close();
    window_.reset();
    unit_.reset();
    manager_.reset();
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.stop();
  }
  void pump() {
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
    ws::test::Drain();
  }
  void advance(std::uint64_t seconds) {
    ASSERT_EQ(transport_->advanceServerClock(seconds * kSecond), 0) << server_.log();
    pump();
  }
  // The unit's setting for a channel and mix, as a number (big-endian).
  long setting(std::uint8_t property, std::uint8_t channel, std::uint8_t mixer) {
    transport_->waitUntilServerQuiet();
    std::vector<std::uint8_t> data;
    if (transport_->simulatedUnitSetting(0, property, channel, mixer, &data) != 0 || data.empty()) return -1;
    long value = 0;
    for (std::uint8_t byte : data) value = value * 256 + byte;
    return value;
  }
  std::uint32_t packets(std::uint8_t property, std::uint8_t channel, std::uint8_t mixer) {
    transport_->waitUntilServerQuiet();
    std::uint32_t count = 0;
    EXPECT_EQ(transport_->simulatedUnitPacketCount(0, property, channel, mixer, &count), 0);
    return count;
  }
  static void Press(NSView& view, NSEventModifierFlags flags = 0) {
    const NSPoint p = ws::test::WindowPoint(&view, ws::test::Center(&view));
    view.mouseDown(ws::test::MouseEvent(NSEventTypeLeftMouseDown, view.window(), p, flags).get());
    view.mouseUp(ws::test::MouseEvent(NSEventTypeLeftMouseUp, view.window(), p, flags).get());
  }
  static void Drag(NSView& view, CGFloat dx, CGFloat dy) {
    const NSPoint p = ws::test::WindowPoint(&view, ws::test::Center(&view));
    auto e = ws::test::MouseEvent(NSEventTypeLeftMouseDragged, view.window(), p);
    e->setDelta(dx, dy);
    view.mouseDragged(e.get());
  }

  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  std::shared_ptr<CoreAudioDevicesManager> manager_;
  std::shared_ptr<AudioDevice> unit_;
  std::shared_ptr<NSWindow> window_;
  std::vector<std::shared_ptr<MixerChannelStripView>> strips_;
};

TEST_F(MixerAcrossProcesses, StripsWriteTheUnitsMixerAndFollowItsFrontPanel) {
  MainMixer& first = *strips_[0]->mainMixer;
  ASSERT_FALSE(first.faderSlider->isHidden()) << server_.log();

  // A 200-point drag up: +6 dB (660), at most one packet per drag event.
  const std::uint32_t before = packets(kLevel, 0, 0);
  const NSPoint p = ws::test::WindowPoint(first.faderSlider.get(), ws::test::Center(first.faderSlider.get()));
  first.faderSlider->mouseDown(ws::test::MouseEvent(NSEventTypeLeftMouseDown, window_.get(), p).get());
  constexpr int kEvents = 100;
  for (int i = 0; i < kEvents; ++i) {
    Drag(*first.faderSlider, 0, -2);
    if (i % 10 == 9) pump();
  }
  first.faderSlider->mouseUp(ws::test::MouseEvent(NSEventTypeLeftMouseUp, window_.get(), p).get());
  pump();
  EXPECT_EQ(setting(kLevel, 0, 0), 660) << server_.log();
  EXPECT_LE(packets(kLevel, 0, 0) - before, static_cast<std::uint32_t>(kEvents));
  // The strip shows the unit's level once its changes are in.
  for (int i = 0; i < 50 && first.faderLabel->stringValue() != "6"; ++i) {
    ASSERT_EQ(transport_->advanceServerClock(kSecond / 10), 0);
    pump();
  }
  EXPECT_EQ(first.faderLabel->stringValue(), "6");
  EXPECT_EQ(first.faderSlider->uiValue, 1);

  // A typed -10: 500.
  first.faderLabel->setStringValue("-10");
  first.faderLabelAction();
  pump();
  EXPECT_EQ(setting(kLevel, 0, 0), 500);

  // Strip 2's Mixer 2 pan dragged, then Option-clicked: centred (64).
  ChannelAux& mix2 = *strips_[1]->channelAux.at(0);
  ASSERT_FALSE(mix2.panSlider->isHidden());
  mix2.panSlider->mouseDown(ws::test::MouseEvent(NSEventTypeLeftMouseDown, window_.get(),
                                                 ws::test::WindowPoint(mix2.panSlider.get(), NSPoint(5, 5)))
                                .get());
  for (int i = 0; i < 10; ++i) Drag(*mix2.panSlider, -3, 0);
  pump();
  const long dragged = setting(kPan, 1, 1);
  EXPECT_GE(dragged, 0);
  EXPECT_LT(dragged, 64);
  Press(*mix2.panSlider, kOption);
  pump();
  EXPECT_EQ(setting(kPan, 1, 1), 64);

  // A mute on the unit's front panel lights strip 3's "M".
  MainMixer& third = *strips_[2]->mainMixer;
  EXPECT_FALSE(third.muteButton->toggleState);
  ASSERT_EQ(transport_->simulatedUnitFrontPanelChange(0, kMute, 2, 0, {1}), 0);
  for (int i = 0; i < 50 && !third.muteButton->toggleState; ++i) {
    ASSERT_EQ(transport_->advanceServerClock(kSecond / 10), 0);
    pump();
  }
  EXPECT_TRUE(third.muteButton->toggleState);
  EXPECT_EQ(third.muteButton->selectedIndex, 1);
}

}  // namespace
}  // namespace mixer_strips_across_processes_test
