// The audio server and marivane-control as processes: marivane-simctl
// sets a simulated unit's input signal and the application's meter probe
// shows the bar of unit A's first input rise, light its over lamp and fall.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "MeterProbe.h"
#include "../support/TestClockServer.h"
#include "hal/AudioHardwareBase.h"
#include "hal/SocketTransport.h"

// The file's own helpers, apart from those of the other files built with it.
namespace meters_app_process_test {
namespace {

using servertest::ServerProcess;

// Runs marivane-simctl to its end: its exit status and what it printed.
int SimCtl(const std::string& socket, std::vector<std::string> args, std::string* output = nullptr) {
  args.insert(args.begin(), {SIMCTL_EXECUTABLE, "--socket", socket});
  return servertest::RunToEnd(args, output);
}

// Steps the server's clock until a probe line satisfies `done`.
template <class Done>
bool StepUntilLine(hal::SocketTransport& server, meterprobe::Reader& reader, Done done,
                   std::vector<meterprobe::Line>* seen = nullptr, int maxSteps = 400) {
  return servertest::StepServerUntil(
      server,
      [&] {
        for (const auto& line : reader.next()) {
          if (seen) seen->push_back(line);
          if (done(line)) return true;
        }
        return false;
      },
      maxSteps, 50'000'000ull);
}

TEST(MetersAcrossProcesses, SimctlSignalsMoveTheProbedMeter) {
  servertest::TestClockServer server;
  ASSERT_TRUE(server.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {"slot1=1,slot2=5"}, "meters-e2e-")) << server.log();
  const std::string& socket = server.socket();
  hal::SocketTransport control(socket);
  ASSERT_EQ(control.advanceServerClock(1'000'000'000ull), kAudioHardwareNoError);

  ServerProcess app;
  const std::string probe = server.dir() + "/probe";
  ASSERT_TRUE(app.launch({CONTROL_EXECUTABLE, "--screenshot-dir", server.dir() + "/shots", "--meter-probe", probe},
                         server.controlAppEnvironment(), true));
  meterprobe::Reader reader(probe);
  ASSERT_TRUE(
      servertest::StepServerUntilAppUp(control, app, [&] { return app.log().find("-devices.png") != std::string::npos; }))
      << app.log();

  EXPECT_EQ(SimCtl(socket, {"signal", "0", "0", "constant", "0"}), 0);
  EXPECT_TRUE(StepUntilLine(control, reader, [](const meterprobe::Line& l) { return l.value == 1.0 && l.over == 1; }));
  EXPECT_EQ(SimCtl(socket, {"signal", "0", "all", "silence"}), 0);
  std::vector<meterprobe::Line> seen;
  EXPECT_TRUE(StepUntilLine(control, reader, [](const meterprobe::Line& l) { return l.value < 0.7; }, &seen));
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i].value, seen[i - 1].value) << i;

  // Refused: exit status 1 with a message, and nothing changes.
  const std::vector<std::vector<std::string>> refused = {
      {"signal", "7", "0", "constant", "0"},     {"signal", "0", "36", "constant", "0"},
      {"signal", "0", "0", "constant", "1"},     {"signal", "0", "0", "sine", "-6", "0"},
      {"signal", "0", "0", "constant", "nan"},   {"signal", "0", "0", "sine", "-6", "inf"},
      {"signal", "0", "0", "sine", "-6"},        {"signal", "0", "0", "loud"},
  };
  for (const auto& args : refused) {
    std::string output;
    EXPECT_EQ(SimCtl(socket, args, &output), 1) << args[2] << " " << args[3];
    EXPECT_NE(output.find("marivane-simctl"), std::string::npos) << output;
  }
  seen.clear();
  EXPECT_FALSE(StepUntilLine(control, reader, [](const meterprobe::Line& l) { return l.value > 0.7; }, &seen, 20));

  app.kill(SIGTERM);
}

TEST(MetersAcrossProcesses, AnUnopenableProbeIsReportedOnce) {
  ServerProcess app;
  ASSERT_TRUE(app.launch({CONTROL_EXECUTABLE, "--meter-probe", "/nonexistent-dir/probe"},
                         {"QT_QPA_PLATFORM=offscreen", "MARIVANE_AUDIO_SERVER_SOCKET=/nonexistent-dir/socket"}, true));
  EXPECT_TRUE(app.waitForLog("cannot write the meter probe", 10000)) << app.log();
  app.kill(SIGTERM);
}

}  // namespace
}  // namespace meters_app_process_test
