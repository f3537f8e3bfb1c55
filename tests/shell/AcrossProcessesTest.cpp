// The audio server and marivane-control as processes: the server on its
// test clock with one unit not yet plugged in, the application offscreen
// with private XDG directories, writing a screenshot at each change of
// face. The test plugs the unit in and out (as marivane-simctl does) and
// keeps the PNGs in build/screenshots.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestClockServer.h"
#include "hal/AudioHardwareBase.h"
#include "hal/SocketTransport.h"
#include "hal/WireProtocol.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shell_app_process_test {
namespace {

using servertest::ServerProcess;

// Steps the server's clock until the application has printed `text` (the
// steps counted once it is up).
bool StepUntil(hal::SocketTransport& server, ServerProcess& app, const std::string& text) {
  return servertest::StepServerUntilAppUp(server, app, [&] { return app.log().find(text) != std::string::npos; }) ||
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
    std::string said;
    EXPECT_EQ(servertest::RunToEnd({SIMCTL_EXECUTABLE, "--socket", socket, "plug", "7"}, &said), 1) << said;
    EXPECT_NE(said.find("no simulated unit 7"), std::string::npos) << said;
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

// An audio server that answers the hello and then goes away, on every
// connection: whatever the client writes next meets a closed socket.
class ServerThatGoesAway {
 public:
  explicit ServerThatGoesAway(const std::string& dir) : path_(dir + "/gone.sock") {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ServerThatGoesAway() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  const std::string& path() const { return path_; }
  int gone() const { return gone_.load(); }  // connections answered and closed

 private:
  void serve() {
    using namespace hal::wire;
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      FrameReader frames;
      std::uint8_t buffer[4096];
      Header header;
      std::vector<std::uint8_t> body;
      bool hello = false;
      while (!hello) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0 || !frames.append(buffer, static_cast<std::size_t>(n))) break;
        hello = frames.next(&header, &body) && header.type == MessageType::Hello;
      }
      if (hello) {
        Writer w;
        w.u32(0).u32(1).u8(0).u32(0);  // no custom properties
        const auto frame = w.frame(MessageType::Reply, header.sequence);
        [[maybe_unused]] auto sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
      ++gone_;
    }
  }

  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<int> gone_{0};
};

// marivane-simctl and marivane-control against a server that goes away
// under them: each write to the closed socket is an error they handle, never
// a SIGPIPE that ends them. simctl says so and fails; the application keeps
// running, connecting again, until it is told to end.
TEST(AcrossProcessesTest, SimctlAndTheApplicationOutliveAServerThatGoesAway) {
  const std::string dir = servertest::MakeTempDir("shell-gone-");
  ASSERT_FALSE(dir.empty());
  ServerThatGoesAway server(dir);
  {
    std::string said;
    EXPECT_EQ(servertest::RunToEnd({SIMCTL_EXECUTABLE, "--socket", server.path(), "plug", "0"}, &said), 1) << said;
    EXPECT_NE(said.find("no audio server answers"), std::string::npos) << said;
  }
  ServerProcess app;
  ASSERT_TRUE(app.launch({CONTROL_EXECUTABLE}, servertest::ControlAppEnvironment(dir, server.path()), true));
  // Real time: the application tries again once a second.
  const int before = server.gone();
  for (int i = 0; i < 600 && server.gone() < before + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(server.gone(), before + 3) << app.log();
  const int status = app.kill(SIGTERM);
  EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << app.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app.log();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace shell_app_process_test
