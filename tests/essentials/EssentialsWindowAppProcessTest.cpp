// The real application as a process, its stored window state showing the
// Essentials window: at its screenshot moments it also writes that
// window's picture, horizontal or vertical, with one, two or three units.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestClockServer.h"
#include "hal/SocketTransport.h"

// The file's own helpers, apart from those of the other files built with it.
namespace essentials_app_process_test {
namespace {

using servertest::ServerProcess;

constexpr std::uint64_t kSecond = 1'000'000'000ull;

bool HasColour(const QImage& image, int r, int g, int b) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (qRed(p) == r && qGreen(p) == g && qBlue(p) == b) return true;
    }
  return false;
}

// Runs the application on a server with the units until it has written an
// Essentials picture and a little longer; answers the last one written
// (empty when none was) and keeps a copy in build/screenshots.
QImage LastEssentialsShot(const std::vector<std::string>& units, bool horizontal, const std::string& keepAs) {
  servertest::TestClockServer server;
  if (!server.prepare("essentials-app-")) return {};
  const std::string dir = server.dir();
  const std::vector<std::string> environment = server.controlAppEnvironment();
  std::filesystem::create_directories(dir + "/config/marivane");
  std::ofstream(dir + "/config/marivane/com.marivane.MarivaneControl.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>masterDictionary</key><dict><key>GUISettingsData</key><dict>"
         "<key>essentialsVisible</key><true/><key>essentialsHorizontal</key>"
      << (horizontal ? "<true/>" : "<false/>") << "</dict></dict></dict></plist>\n";
  std::vector<std::string> described;
  for (std::size_t i = 0; i < units.size(); ++i)
    described.push_back(units[i] + ",uid=" + std::to_string(300 + i) + ",chain=" + std::to_string(i));
  if (!server.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, described)) {
    ADD_FAILURE() << server.log();
    return {};
  }
  hal::SocketTransport control(server.socket());
  EXPECT_EQ(control.advanceServerClock(kSecond), 0);
  ServerProcess app;
  if (!app.launch({CONTROL_EXECUTABLE, "--screenshot-dir", dir + "/shots"}, environment, true)) return {};
  EXPECT_TRUE(servertest::StepServerUntilAppUp(
      control, app, [&] { return app.log().find("-essentials.png") != std::string::npos; }, 900))
      << app.log();
  // A little longer: the picture of the last moment.
  servertest::StepServerUntil(control, [] { return false; }, 30);
  app.kill(SIGTERM);
  server.process().kill(SIGTERM);
  std::string shot;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/shots", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-essentials.png") != std::string::npos &&
        (shot.empty() || name > std::filesystem::path(shot).filename().string()))
      shot = entry.path().string();
  }
  QImage image;
  if (!shot.empty()) image.load(QString::fromStdString(shot));
  if (!image.isNull()) {
    std::filesystem::create_directories(SCREENSHOT_DIR);
    std::filesystem::copy_file(shot, std::string(SCREENSHOT_DIR) + "/" + keepAs,
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  return image;
}

// One window state: a name, its units, its orientation, the name its picture is
// kept under and the picture's fixed size (0: not fixed). Each state is a
// test of its own: each starts a server and the application.
struct StoredState {
  const char* name;
  std::vector<std::string> units;
  bool horizontal;
  const char* keepAs;
  int width, height;
};

void PrintTo(const StoredState& state, std::ostream* out) { *out << state.keepAs; }

class EssentialsApplication : public ::testing::TestWithParam<StoredState> {};

TEST_P(EssentialsApplication, TheStoredStateShowsTheWindowAndEachMomentPicturesIt) {
  const StoredState& c = GetParam();
  const QImage image = LastEssentialsShot(c.units, c.horizontal, c.keepAs);
  ASSERT_FALSE(image.isNull()) << c.keepAs;
  if (c.height) {
    EXPECT_EQ(image.height(), c.height) << c.keepAs;
  }
  if (c.width) {
    EXPECT_EQ(image.width(), c.width) << c.keepAs;
  }
  EXPECT_TRUE(HasColour(image, 26, 26, 28)) << c.keepAs;
  EXPECT_TRUE(HasColour(image, 37, 37, 40)) << c.keepAs;
}

INSTANTIATE_TEST_SUITE_P(
    States, EssentialsApplication,
    ::testing::Values(
        // The frames' heights, 163 and 291, less the strip under the title
        // bar that the window manager's title bar takes the place of.
        StoredState{"OneUnit", {"slot1=1,slot2=5"}, true, "control-essentials-one-unit.png", 0, 163 - 20},
        StoredState{"TwoUnits", {"slot1=1,slot2=5", "slot1=7,slot2=0"}, true, "control-essentials-two-units.png", 0, 291 - 20},
        StoredState{"Vertical", {"slot1=1,slot2=5", "slot1=7,slot2=0"}, false, "control-essentials-vertical.png", 218, 0},
        // Three units: a row (column) more than two, 129 points apart.
        StoredState{"ThreeUnits", {"slot1=1,slot2=5", "slot1=7,slot2=0", "slot1=1,slot2=1"}, true,
                    "control-essentials-three-units.png", 0, 420 - 20},
        StoredState{"ThreeUnitsVertical", {"slot1=1,slot2=5", "slot1=7,slot2=0", "slot1=1,slot2=1"}, false,
                    "control-essentials-three-units-vertical.png", 319, 0}),
    [](const ::testing::TestParamInfo<StoredState>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace essentials_app_process_test
