// The I/O page across processes: the audio server a child on its test
// clock, the real application, left on the I/O page by its stored window
// state, shows that page.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestClockServer.h"
#include "hal/SocketTransport.h"

// The file's own helpers, apart from those of the other files built with it.
namespace iopage_app_process_test {
namespace {

using servertest::ServerProcess;

constexpr std::uint64_t kSecond = 1'000'000'000ull;

// The real application on the I/O page (its stored state says so): the
// devices screenshot shows the page's grey separators.
TEST(IOPageApplication, TheStoredStateOpensTheIOPage) {
  servertest::TestClockServer server;
  ASSERT_TRUE(server.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {"slot1=1,slot2=5"}, "iopage-app-")) << server.log();
  const std::string& dir = server.dir();
  const std::vector<std::string> environment = server.controlAppEnvironment();
  std::filesystem::create_directories(dir + "/config/marivane");
  std::ofstream(dir + "/config/marivane/com.marivane.MarivaneControl.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>masterDictionary</key><dict><key>GUISettingsData</key><dict>"
         "<key>mixerViewActive</key><false/></dict></dict></dict></plist>\n";
  hal::SocketTransport control(server.socket());
  ASSERT_EQ(control.advanceServerClock(kSecond), 0);
  ServerProcess app;
  ASSERT_TRUE(app.launch({CONTROL_EXECUTABLE, "--screenshot-dir", dir + "/shots"}, environment, true));
  ASSERT_TRUE(
      servertest::StepServerUntilAppUp(control, app, [&] { return app.log().find("-devices.png") != std::string::npos; }))
      << app.log();
  servertest::StepServerUntil(control, [] { return false; }, 20);
  app.kill(SIGTERM);
  std::string shot;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/shots"))
    if (entry.path().filename().string().find("-devices.png") != std::string::npos) shot = entry.path().string();
  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull()) << shot;
  // The columns' separator line: a run of (122, 122, 134) across the
  // analog columns at least.
  int longest = 0;
  for (int y = 0; y < image.height(); ++y) {
    int run = 0;
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      run = (qRed(p) == 122 && qGreen(p) == 122 && qBlue(p) == 134) ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  EXPECT_GE(longest, 8 * 74) << shot;
  std::filesystem::create_directories(SCREENSHOT_DIR);
  std::error_code ec;
  std::filesystem::copy_file(shot, std::string(SCREENSHOT_DIR) + "/control-io-page-devices.png",
                             std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace
}  // namespace iopage_app_process_test
