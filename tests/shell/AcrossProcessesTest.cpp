// The audio server and marivane-control as processes: the server on its
// test clock with one unit not yet plugged in, the application offscreen
// with private XDG directories, writing a screenshot at each change of
// face. The test plugs the unit in and out (as marivane-simctl does) and
// keeps the PNGs in build/screenshots.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestClockServer.h"
#include "hal/AudioHardwareBase.h"
#include "hal/SocketTransport.h"

namespace {

using servertest::ServerProcess;

// Steps the server's clock until the application has printed `text`.
bool StepUntil(hal::SocketTransport& server, ServerProcess& app, const std::string& text) {
  return servertest::StepServerUntil(server, [&] { return app.log().find(text) != std::string::npos; }) ||
         app.waitForLog(text, 5000);
}

bool Uniform(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3)
      if (image.pixel(x, y) != first) return false;
  return true;
}

TEST(AcrossProcessesTest, ScreenshotsFollowAUnitPluggedInAndOut) {
  servertest::TestClockServer server;
  ASSERT_TRUE(server.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {"slot1=1,slot2=5,plugged=0"}, "shell-e2e-"))
      << server.log();
  const std::string& socket = server.socket();
  const std::string shots = server.dir() + "/shots";
  const std::vector<std::string> environment = server.controlAppEnvironment();
  hal::SocketTransport control(socket);
  ASSERT_EQ(control.advanceServerClock(1'000'000'000ull), kAudioHardwareNoError);

  ServerProcess app;  // any child process: here the application
  ASSERT_TRUE(app.launch({CONTROL_EXECUTABLE, "--screenshot-dir", shots}, environment, true));
  ASSERT_TRUE(StepUntil(control, app, "01-no-device.png")) << app.log();

  // An unknown unit is refused, also by marivane-simctl (status 1 and a
  // message); the known one arrives.
  EXPECT_EQ(control.simulatedUnitSetPlugged(7, true), kAudioHardwareBadObjectError);
  {
    ServerProcess simctl;
    ASSERT_TRUE(simctl.launch({SIMCTL_EXECUTABLE, "--socket", socket, "plug", "7"}, {}, true));
    EXPECT_TRUE(simctl.waitForLog("no simulated unit 7", 10000)) << simctl.log();
    const int status = simctl.kill(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
  ASSERT_EQ(control.simulatedUnitSetPlugged(0, true), kAudioHardwareNoError);
  ASSERT_TRUE(StepUntil(control, app, "02-devices.png")) << app.log() << server.log();
  ASSERT_EQ(control.simulatedUnitSetPlugged(0, false), kAudioHardwareNoError);
  ASSERT_TRUE(StepUntil(control, app, "03-no-device.png")) << app.log();

  const int status = app.kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << app.log();

  std::vector<QImage> images;
  std::filesystem::create_directories(SCREENSHOT_DIR);
  for (const char* name : {"01-no-device.png", "02-devices.png", "03-no-device.png"}) {
    const std::string path = shots + "/" + name;
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull()) << path;
    EXPECT_GE(image.width(), 1200) << name;
    EXPECT_GE(image.height(), 595) << name;
    EXPECT_FALSE(Uniform(image)) << name;
    images.push_back(image);
    std::error_code ec;
    std::filesystem::copy_file(path, std::string(SCREENSHOT_DIR) + "/control-" + name,
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  EXPECT_NE(images[0], images[1]);
}

}  // namespace
