// The I/O page's blocks across processes: the audio server a child on its
// test clock (unit A plugged, unit B not), the blocks of A's first column
// and first routing block in this process over the socket; what the user
// does reaches the unit and a second client, what the unit's front panel
// does reaches the blocks. And the real application, left on the I/O page
// by its stored window state, shows that page.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "ChannelOutputRoutingBlock.h"
#include "CoreAudioDevicesManager.h"
#include "InputGainControl.h"
#include "IoChannelStripView.h"
#include "ServerProcess.h"
#include "ShellServices.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "ui/Testing.h"

namespace {

using servertest::ServerProcess;

constexpr std::uint64_t kSecond = 1'000'000'000ull;
constexpr std::uint8_t kPhantomPower = 5, kMicInputGain = 2, kOutputPairRouting = 21;

class Watcher : public devicesChangedListener {
 public:
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>&,
                    const std::vector<std::shared_ptr<AudioDevice>>& now) override {
    current = now;
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>&,
                      const std::vector<std::shared_ptr<AudioDevice>>& now) override {
    current = now;
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override { return std::nullopt; }
  std::shared_ptr<AudioDevice> systemDevice() const {
    for (const auto& device : current)
      if (!device->subDeviceIndex()) return device;
    return nullptr;
  }
  std::vector<std::shared_ptr<AudioDevice>> current;
};

// The shell as the blocks see it: unit A is the application's first device.
class Shell : public ShellServices {
 public:
  std::vector<std::shared_ptr<AudioDevice>> audioDevices() override { return devices; }
  std::vector<std::shared_ptr<AudioDevice>> devices;
};

class IOPageAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = servertest::MakeTempDir("iopage-server-");
    ASSERT_FALSE(dir_.empty());
    socketPath_ = dir_ + "/s.sock";
    std::filesystem::create_directories(dir_ + "/units");
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir_ + "/extensions").c_str(), 1);
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE,
                              {"--socket", socketPath_, "--plugins", E2E_PLUGIN_DIR, "--state-dir", dir_ + "/state",
                               "--test-clock", "--unit", "slot1=1,slot2=5,uid=161,chain=0,state=" + dir_ + "/units",
                               "--unit", "slot1=2,slot2=0,uid=162,chain=1,plugged=0,state=" + dir_ + "/units"}))
        << server_.log();
    transport_ = hal::InstallSocketTransport(socketPath_);
    ASSERT_TRUE(waitFor([&] { return transport_->isConnected(); })) << server_.log();
    advance(10);
    manager_ = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{watcher_});
    ASSERT_TRUE(waitFor([&] {
      auto device = watcher_->systemDevice();
      return device && !device->subDevices.empty();
    })) << server_.log();
    unit_ = watcher_->systemDevice()->subDevices[0];
    shell_.devices = {unit_};
    controls::SetShellServices(&shell_);
  }
  void TearDown() override {
    controls::SetShellServices(nullptr);
    ws::test::CloseAllWindows();
    unit_.reset();
    shell_.devices.clear();
    manager_.reset();
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.kill(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool waitFor(const std::function<bool()>& done) {
    return dispatch::RunMainLoopUntil(
        [&] {
          ws::test::Drain();
          return done();
        },
        10000);
  }
  // Moves the server's clock on and lets what it sent arrive.
  void advance(std::uint64_t seconds) {
    ASSERT_EQ(transport_->advanceServerClock(seconds * kSecond), 0) << server_.log();
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
    ws::test::Drain();
  }
  // The setting unit A keeps for the property and indexes, or nothing.
  std::optional<std::vector<std::uint8_t>> setting(std::uint8_t property, std::uint8_t index1, std::uint8_t index2) {
    std::vector<std::uint8_t> data;
    if (transport_->simulatedUnitSetting(0, property, index1, index2, &data) != 0) return std::nullopt;
    return data;
  }

  std::string dir_;
  std::string socketPath_;
  ServerProcess server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  std::shared_ptr<Watcher> watcher_ = std::make_shared<Watcher>();
  std::shared_ptr<CoreAudioDevicesManager> manager_;
  std::shared_ptr<AudioDevice> unit_;
  Shell shell_;
};

TEST_F(IOPageAcrossProcesses, ClicksDragsAndPicksReachTheUnitAndTheFrontPanelReachesTheBlocks) {
  const auto& inputs = unit_->inputChannels();
  const auto& outputs = unit_->outputChannels();
  ASSERT_GE(inputs.size(), 2u);
  ASSERT_GE(outputs.size(), 2u);
  auto window = ws::test::HostWindow(nullptr, NSSize(300, 900), true);
  auto first = std::make_shared<IOChannelStripView>(inputs[0], outputs[0], 0);
  auto second = std::make_shared<IOChannelStripView>(inputs[1], outputs[1], 1);
  auto routing = std::make_shared<ChannelOutputRoutingBlock>(outputs[0], 0);
  for (const auto& view : {std::static_pointer_cast<NSView>(first), std::static_pointer_cast<NSView>(second),
                           std::static_pointer_cast<NSView>(routing)})
    window->contentView()->addSubview(view);
  first->layout();
  second->layout();
  second->setFrameOrigin(NSPoint(74, 0));
  routing->setFrameOrigin(NSPoint(0, first->frame().size.height));
  routing->layout();
  ws::test::Drain();
  ASSERT_TRUE(waitFor([&] {
    return inputs[0]->phantomPower()->value().has_value() && inputs[1]->phantomPower()->value().has_value() &&
           outputs[0]->source() && outputs[0]->source()->selectedIndex().has_value();
  })) << server_.log();
  EXPECT_FALSE(first->offline());
  ChannelInputBlock& block = *first->channelInputBlock;

  // 48V on input 1.
  if (*inputs[0]->phantomPower()->value()) {
    inputs[0]->phantomPower()->setValue(false);
    advance(1);
  }
  ws::test::Click(block.phantomPowerButton.get());
  advance(1);
  ASSERT_TRUE(waitFor([&] { return setting(kPhantomPower, 0, 0) == std::vector<std::uint8_t>{1}; }))
      << server_.log();
  // A second client reads 'AEph' 1.
  auto fresh = CoreAudioBoolProperty::create(inputs[0], FourCC("AEph"));
  EXPECT_EQ(fresh->value(), true);

  // A drag of the knob in microphone mode reaches the unit's gain.
  ASSERT_FALSE(block.gainKnob->isHidden());
  const bool gainMode = inputs[0]->gain()->value().has_value();
  ws::test::MouseDown(block.gainKnob.get(), NSPoint(28, 28));
  ws::test::MouseDragged(block.gainKnob.get(), NSPoint(28, 28), 0, -400);
  ws::test::MouseUp(block.gainKnob.get(), NSPoint(28, 28));
  advance(1);
  if (gainMode) {
    const auto top = static_cast<std::uint8_t>(inputs[0]->gain()->maxValue());
    ASSERT_TRUE(waitFor([&] {
      auto gain = setting(kMicInputGain, 0, 0);
      return gain && !gain->empty() && gain->back() == top;
    })) << server_.log();
  }

  // A source for outputs 1-2: 'AErO' element 16.
  auto source = outputs[0]->source();
  const int pick = *source->selectedIndex() == 1 ? 2 : 1;
  routing->outputRoutingButton->menuView()->flatIndex = pick;
  routing->buttonClicked(routing->outputRoutingButton.get());
  advance(1);
  ASSERT_TRUE(waitFor([&] { return source->selectedIndex() == pick; })) << server_.log();
  EXPECT_TRUE(setting(kOutputPairRouting, 0, 0).has_value());
  auto freshSource = CoreAudioNestedProperty::create(outputs[0], FourCC("AErO"), 16);
  EXPECT_EQ(freshSource->selectedIndex(), pick);
  EXPECT_EQ(routing->outputRoutingButton->buttonText(),
            routing->outputRoutingButton->menuView()->getNestedSelectedTextByIndex(pick));

  // The front panel switches 48V of input 2 on: its button lights.
  const bool before = second->channelInputBlock->phantomPowerButton->toggleState;
  ASSERT_EQ(transport_->simulatedUnitFrontPanelChange(0, kPhantomPower, 1, 0, {static_cast<std::uint8_t>(!before)}), 0)
      << server_.log();
  advance(1);
  EXPECT_TRUE(waitFor([&] { return second->channelInputBlock->phantomPowerButton->toggleState != before; }))
      << server_.log();
}

// The real application on the I/O page (its stored state says so): the
// devices screenshot shows the page's grey separators.
TEST(IOPageApplication, TheStoredStateOpensTheIOPage) {
  const std::string dir = servertest::MakeTempDir("iopage-app-");
  ASSERT_FALSE(dir.empty());
  const std::string socket = dir + "/server.sock";
  const std::vector<std::string> environment = servertest::ControlAppEnvironment(dir, socket);
  std::filesystem::create_directories(dir + "/config/marivane");
  std::ofstream(dir + "/config/marivane/com.marivane.MarivaneControl.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>masterDictionary</key><dict><key>GUISettingsData</key><dict>"
         "<key>mixerViewActive</key><false/></dict></dict></dict></plist>\n";
  ServerProcess server;
  ASSERT_TRUE(server.start(SERVER_EXECUTABLE, {"--socket", socket, "--plugins", E2E_PLUGIN_DIR, "--state-dir",
                                               dir + "/state", "--test-clock", "--unit",
                                               "slot1=1,slot2=5,state=" + dir + "/units"}))
      << server.log();
  hal::SocketTransport control(socket);
  ASSERT_EQ(control.advanceServerClock(kSecond), 0);
  ServerProcess app;
  ASSERT_TRUE(app.launch({CONTROL_EXECUTABLE, "--screenshot-dir", dir + "/shots"}, environment, true));
  for (int i = 0; i < 600 && app.log().find("-devices.png") == std::string::npos; ++i) {
    control.advanceServerClock(100'000'000ull);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(app.log().find("-devices.png"), std::string::npos) << app.log();
  for (int i = 0; i < 20; ++i) {
    control.advanceServerClock(100'000'000ull);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app.kill(SIGTERM);
  server.kill(SIGTERM);
  std::string shot;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/shots"))
    if (entry.path().filename().string().find("-devices.png") != std::string::npos) shot = entry.path().string();
  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull()) << shot;
  // The columns' separator lines: runs of (122, 122, 134) at least 70 wide.
  int separators = 0;
  for (int y = 0; y < image.height(); ++y) {
    int run = 0;
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      run = (qRed(p) == 122 && qGreen(p) == 122 && qBlue(p) == 134) ? run + 1 : 0;
      if (run == 70) ++separators;
    }
  }
  EXPECT_GE(separators, 8) << shot;
  std::filesystem::create_directories(SCREENSHOT_DIR);
  std::error_code ec;
  std::filesystem::copy_file(shot, std::string(SCREENSHOT_DIR) + "/control-io-page-devices.png",
                             std::filesystem::copy_options::overwrite_existing, ec);
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
