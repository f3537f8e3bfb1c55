// marivane-audio-server and marivane-helper as processes, both on the test
// clock, with the test as another client of the server: the firmware
// dialog and the updater it launches, the default input and output dialog
// and the defaults "Yes" makes, kept across a restart of the server.

#include <QImage>

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZelnarSharedConstants.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "support/HelperProcess.h"
#include "support/TestClockServer.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;
// A unit whose firmware is what the plug-in's catalogue expects (its two
// microphone modules need none of their own).
constexpr char kMatchingUnit[] = "slot1=5,slot2=5,psoc=2.1.5,resource=3.2.0,fpga=1.4.0";

class HelperAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.prepare("helper-e2e-"));
    dir_ = server_.dir();
    socket_ = server_.socket();
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir_ + "/extensions").c_str(), 1);
    // The interface's plug-in and a plain device with both directions.
    std::filesystem::create_directories(dir_ + "/plugins");
    std::filesystem::create_directory_symlink(std::string(E2E_PLUGIN_DIR) + "/" + kZelnarPlugInBundleDirectoryName,
                                              dir_ + "/plugins/" + kZelnarPlugInBundleDirectoryName);
    std::filesystem::create_directory_symlink(TWO_WAY_PLUGIN, dir_ + "/plugins/TwoWayTestPlugIn.driver");
  }
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.process().kill(SIGKILL);
    server_.stop();
  }

  void startServer(const std::string& unit) {
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, dir_ + "/plugins", {unit})) << server_.log();
    if (!transport_) transport_ = hal::InstallSocketTransport(socket_);
    ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport_->isConnected(); }, 20000)) << server_.log();
    ASSERT_EQ(transport_->advanceServerClock(10'000 * kMs), 0) << server_.log();  // the units start
  }
  void startHelper() {
    ASSERT_TRUE(helper_.start(HELPER_EXECUTABLE, HELPER_BUNDLE, dir_ + "/helper",
                              {{"MARIVANE_AUDIO_SERVER_SOCKET", socket_}, {"MARIVANE_HID_BUS_DIR", dir_ + "/hid"}}))
        << helper_.child().errors();
  }
  // Lets the server's notices reach the helper until `done`; bounded by
  // six seconds of the server's clock. Each round costs round trips to both
  // processes and a pump of this loop, so the rounds are few and long.
  static constexpr int kRoundMs = 100;
  bool until(const std::function<bool()>& done) {
    for (int round = 0; round < 6000 / kRoundMs; ++round) {
      if (done()) return true;
      transport_->advanceServerClock(kRoundMs * kMs);
      dispatch::RunMainLoopUntil([] { return false; }, 10);
    }
    return done();
  }
  bool shown(const std::string& title) { return helper_.windows()[title] == "visible"; }

  static std::string ScreenshotPath(const std::string& name) {
    const char* dir = std::getenv("MARIVANE_SCREENSHOT_DIR");
    const std::string folder = dir && *dir ? dir : SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
  }
  static void ExpectDialogImage(const std::string& path) {
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull()) << path;
    EXPECT_EQ(image.width(), 500);
    EXPECT_EQ(image.height(), 150);
    bool varied = false;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height() && !varied; ++y)
      for (int x = 0; x < image.width() && !varied; ++x) varied = image.pixel(x, y) != first;
    EXPECT_TRUE(varied) << path << " is one colour";
  }

  // The system's default device for the direction, as a client reads it.
  static AudioObjectID Default(AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id) != 0) return 0;
    return id;
  }
  static OSStatus SetDefault(AudioObjectPropertySelector selector, AudioObjectID id) {
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof id, &id);
  }
  // The device whose name is `name`.
  static AudioObjectID DeviceNamed(const std::string& name) {
    AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectID ids[16];
    UInt32 size = sizeof ids;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids) != 0) return 0;
    for (UInt32 i = 0; i < size / sizeof(AudioObjectID); ++i) {
      AudioObjectPropertyAddress nameAddress{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
      CFStringRef text = nullptr;
      UInt32 textSize = sizeof text;
      if (AudioObjectGetPropertyData(ids[i], &nameAddress, 0, nullptr, &textSize, &text) != 0 || !text) continue;
      const bool same = cf::ToStdString(text) == name;
      CFRelease(text);
      if (same) return ids[i];
    }
    return 0;
  }

  std::string dir_, socket_;
  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  helpertest::HelperProcess helper_;
};

TEST_F(HelperAcrossProcesses, AUnitWithOtherFirmwareGetsTheFirmwareDialogWhoseUpdateLaunchesTheUpdater) {
  startServer("slot1=1,slot2=5,psoc=0.0.1");
  startHelper();
  ASSERT_TRUE(until([&] { return shown("Firmware Mismatch"); })) << helper_.child().errors() << server_.log();
  const std::string png = ScreenshotPath("helper-firmware-dialog.png");
  ASSERT_TRUE(helper_.ok("grab\tFirmware Mismatch\t" + png));
  ExpectDialogImage(png);
  EXPECT_TRUE(helper_.launches().empty());
  ASSERT_TRUE(helper_.ok("press\tFirmware Mismatch\tUpdate"));
  EXPECT_FALSE(shown("Firmware Mismatch"));
  EXPECT_EQ(helper_.launches(), std::vector<std::string>{kZelnarFirmwareUpdaterBundleID});
  ASSERT_TRUE(helper_.ok("advance\t10000"));
  EXPECT_EQ(helper_.launches().size(), 1u);
}

// A unit described without firmware runs the catalogue's: no dialog at
// the first start. The same unit described with older firmware gets it
// within the same time.
TEST_F(HelperAcrossProcesses, TheDefaultUnitRunsTheCataloguesFirmwareAndAnOlderOneGetsTheDialog) {
  startServer("slot1=1,slot2=5");
  startHelper();
  EXPECT_FALSE(until([&] {
    helper_.ok("advance\t" + std::to_string(kRoundMs));
    return shown("Firmware Mismatch");
  })) << server_.log();
  EXPECT_EQ(server_.log().find("Version Mismatch"), std::string::npos) << server_.log();
  // A first start of a unit with older firmware, met by a helper of its
  // own (another session's).
  server_.process().kill(SIGKILL);
  startServer("slot1=1,slot2=5,firmware=old,uid=0x00A5000000000007");
  helpertest::HelperProcess other;
  ASSERT_TRUE(other.start(HELPER_EXECUTABLE, HELPER_BUNDLE, dir_ + "/other-helper",
                          {{"MARIVANE_AUDIO_SERVER_SOCKET", socket_}, {"MARIVANE_HID_BUS_DIR", dir_ + "/other-hid"}}))
      << other.child().errors();
  EXPECT_TRUE(until([&] {
    other.ok("advance\t" + std::to_string(kRoundMs));
    return other.windows()["Firmware Mismatch"] == "visible";
  })) << other.child().errors() << server_.log();
}

TEST_F(HelperAcrossProcesses, TheDefaultIODialogAfterOnePointOneSecondsAndYesMakesTheInterfaceTheDefault) {
  startServer(kMatchingUnit);
  const AudioObjectID other = DeviceNamed("Two-Way Test Device");
  const AudioObjectID interface = DeviceNamed("Marivane I/O Thunderbolt");
  ASSERT_NE(other, 0u);
  ASSERT_NE(interface, 0u);
  // Bad writes change nothing: a size other than 4, a non-device, the
  // system object itself.
  AudioObjectPropertyAddress out{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
  const UInt64 wide = other;
  EXPECT_NE(AudioObjectSetPropertyData(kAudioObjectSystemObject, &out, 0, nullptr, sizeof wide, &wide), 0);
  EXPECT_NE(SetDefault(kAudioHardwarePropertyDefaultOutputDevice, 0x7777), 0);
  EXPECT_NE(SetDefault(kAudioHardwarePropertyDefaultInputDevice, kAudioObjectSystemObject), 0);
  ASSERT_EQ(SetDefault(kAudioHardwarePropertyDefaultOutputDevice, other), 0);
  ASSERT_EQ(SetDefault(kAudioHardwarePropertyDefaultInputDevice, other), 0);
  ASSERT_EQ(Default(kAudioHardwarePropertyDefaultOutputDevice), other);
  ASSERT_EQ(Default(kAudioHardwarePropertyDefaultSystemOutputDevice), other);
  ASSERT_EQ(Default(kAudioHardwarePropertyDefaultInputDevice), other);

  startHelper();
  ASSERT_TRUE(helper_.ok("advance\t1090"));
  EXPECT_FALSE(shown("Default Input/Ouput Device"));
  ASSERT_TRUE(helper_.ok("advance\t10"));
  ASSERT_TRUE(shown("Default Input/Ouput Device")) << helper_.child().errors();
  const std::string png = ScreenshotPath("helper-default-io-dialog.png");
  ASSERT_TRUE(helper_.ok("grab\tDefault Input/Ouput Device\t" + png));
  ExpectDialogImage(png);

  ASSERT_TRUE(helper_.ok("press\tDefault Input/Ouput Device\tYes"));
  EXPECT_FALSE(shown("Default Input/Ouput Device"));
  ASSERT_TRUE(until([&] {
    return Default(kAudioHardwarePropertyDefaultInputDevice) == interface &&
           Default(kAudioHardwarePropertyDefaultOutputDevice) == interface;
  }));
  EXPECT_EQ(Default(kAudioHardwarePropertyDefaultSystemOutputDevice), interface);

  // The choice outlives the server.
  server_.process().kill(SIGKILL);
  startServer(kMatchingUnit);
  ASSERT_TRUE(until([&] { return transport_->connectionCount() >= 2 && DeviceNamed("Marivane I/O Thunderbolt") == interface; }));
  EXPECT_EQ(Default(kAudioHardwarePropertyDefaultInputDevice), interface);
  EXPECT_EQ(Default(kAudioHardwarePropertyDefaultOutputDevice), interface);
}

}  // namespace
