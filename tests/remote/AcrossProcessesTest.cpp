// The remote across processes: the audio server on the test clock with one
// unit, marivane-helper (offscreen, on its own test clock) and
// marivane-remote-sim as child processes, and in this process a client of
// the device model (another application) that sees what the remote does
// and changes what the remote shows.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "InputGainControl.h"
#include "MonitorControl.h"
#include "ServerProcess.h"
#include "updater/Simctl.h"
#include "../support/TestClockServer.h"
#include "dispatch/RunLoop.h"
#include "hal/SocketTransport.h"
#include "support/HIDTestBus.h"
#include "support/HelperProcess.h"
#include "support/UnitsWatcher.h"
#include "ui_services/ServicesTestSupport.h"

namespace {

const auto& kBus = hidtest::Bus();
constexpr std::uint64_t kMs = 1'000'000ull;

using Client = testsupport::UnitsWatcher;

class RemoteAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, units(), "remote-e2e-")) << server_.log();
    dir_ = server_.dir();
    socket_ = server_.socket();
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir_ + "/extensions").c_str(), 1);
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    transport_ = hal::InstallSocketTransport(socket_);
    ASSERT_TRUE(servertest::WaitWithServerClock(*transport_, [&] { return transport_->isConnected(); }))
        << server_.log();
    advance(10'000);  // matching waits two seconds; the unit then starts up
  }
  // The simulated units the server starts with.
  virtual std::vector<std::string> units() const { return {"slot1=1,slot2=5"}; }
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.stop();
  }

  // Moves the server's clock (and the helper's, once it runs) on and runs
  // what reached this process.
  void advance(std::uint64_t ms) {
    ASSERT_EQ(transport_->advanceServerClock(ms * kMs), 0) << server_.log();
    if (helperStarted_) {
      ASSERT_TRUE(helper_.ok("advance\t" + std::to_string(ms))) << helper_.child().errors();
    }
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
  }
  void startHelper() {
    ASSERT_TRUE(helper_.start(HELPER_EXECUTABLE, HELPER_BUNDLE, dir_ + "/helper",
                              {{"MARIVANE_AUDIO_SERVER_SOCKET", socket_}, {"MARIVANE_HID_BUS_DIR", kBus.path()},
                               {"MARIVANE_HID_BACKEND", "sim"}}))
        << helper_.child().errors();
    helperStarted_ = true;
  }
  // Lets the server's notices flow (its clock moves in small steps) until
  // `done` holds; bounded.
  bool until(const std::function<bool()>& done) {
    for (int step = 0; step < 400; ++step) {
      if (done()) return true;
      advance(20);
      if (dispatch::RunMainLoopUntil(done, 25)) return true;
    }
    return done();
  }
  // The LEDs the simulated remote printed last.
  std::string lastLEDs() {
    const std::string out = sim_.output();
    const auto at = out.rfind("leds: ");
    if (at == std::string::npos) return {};
    return out.substr(at + 6, out.find('\n', at) - at - 6);
  }
  std::string lastHex() {
    const std::string out = sim_.output();
    const auto at = out.rfind("report ");
    if (at == std::string::npos) return {};
    std::istringstream line(out.substr(at, out.find('\n', at) - at));
    std::string word, number, hex;
    line >> word >> number >> hex;
    return hex;
  }
  static std::string Hex(const std::vector<UInt8>& bytes) {
    std::string out;
    char pair[3];
    for (UInt8 b : bytes) {
      std::snprintf(pair, sizeof pair, "%02x", b);
      out += pair;
    }
    return out;
  }
  // Byte i of the last output report the simulated remote printed; -1
  // before the first.
  int lastByte(std::size_t i) {
    const std::string hex = lastHex();
    if (hex.size() < 2 * (i + 1)) return -1;
    return std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  }
  bool byteIs(std::size_t i, int value) {
    return until([&] { return lastByte(i) == value; });
  }
  // How often the simulated remote printed `text`.
  std::size_t printedCount(const std::string& text) {
    const std::string out = sim_.output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::size_t reportsPrinted() { return printedCount("report "); }
  bool ledsShow(const std::string& text) {
    return until([&] { return lastLEDs().find(text) != std::string::npos; });
  }

  std::string dir_, socket_;
  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  uitest::Child sim_;
  helpertest::HelperProcess helper_;
  bool helperStarted_ = false;
};

TEST_F(RemoteAcrossProcesses, TheRemoteOfTheHelperDrivesTheUnitAndShowsWhatAnyClientChanges) {
  auto client = std::make_shared<Client>();
  auto devices = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{client});
  ASSERT_TRUE(until([&] { return !client->current.empty(); })) << server_.log();
  startHelper();
  ASSERT_TRUE(sim_.start({REMOTE_SIM}));

  // A report shows the unit: its inputs and outputs, not the no-unit report.
  ASSERT_TRUE(ledsShow("inputs 1-8 lit")) << sim_.output() << helper_.child().errors();

  // The client sets input 1 (the first microphone input) to Mic, 30 dB.
  auto unit = client->current.front();
  std::shared_ptr<AudioInputChannel> input;
  for (const auto& c : unit->inputChannels())
    if (c->hardwareType == HardwareChannelType::isAnalog && c->isMicPreChannel()) {
      input = c;
      break;
    }
  ASSERT_NE(input, nullptr);
  const auto names = input->inputType()->selections();
  ASSERT_TRUE(names);
  const auto mic = std::find(names->begin(), names->end(), "Mic");
  ASSERT_NE(mic, names->end());
  input->inputType()->setSelectedIndex(static_cast<int>(mic - names->begin()));
  ASSERT_TRUE(until([&] { return input->gain()->value().has_value(); }));
  input->gain()->setValue(30);
  ASSERT_TRUE(until([&] { return input->gain()->value() == 30.0; }));
  advance(100);  // the helper hears of it

  // The input key: the client sees the focus on input 1, the remote lights it.
  ASSERT_TRUE(sim_.send("click input\n"));
  ASSERT_TRUE(until([&] { return unit->controlFocus() == 0; }));
  ASSERT_TRUE(byteIs(13, 0x7F)) << lastLEDs();

  // The encoder: 31 dB for the client.
  ASSERT_TRUE(sim_.send("turn +1\n"));
  ASSERT_TRUE(until([&] { return input->gain()->value() == 31.0; }));

  // Phantom power and the headphones' mute, switched by the client.
  input->phantomPower()->setValue(true);
  ASSERT_TRUE(byteIs(22, 0x14)) << lastLEDs();
  unit->hp1Monitor()->setMute(false);
  ASSERT_TRUE(byteIs(25, 0x02)) << lastLEDs();
  unit->hp1Monitor()->setMute(true);
  ASSERT_TRUE(byteIs(25, 0x84)) << lastLEDs();

  // Button D (momentary talkback) held, then let go.
  ASSERT_TRUE(sim_.send("press d\n"));
  ASSERT_TRUE(until([&] { return unit->talkBackOn()->value() == true; }));
  ASSERT_TRUE(byteIs(35, 0x50)) << lastLEDs();
  ASSERT_TRUE(sim_.send("release d\n"));
  ASSERT_TRUE(until([&] { return unit->talkBackOn()->value() == false; }));
  ASSERT_TRUE(byteIs(35, 0)) << lastLEDs();

  // Sleep and wake through the helper's test port: dark, then the state.
  advance(500);
  const std::string state = lastHex();
  ASSERT_FALSE(state.empty());
  const auto dark = printedCount("leds: all off");
  ASSERT_TRUE(helper_.ok("post\tsleep"));
  ASSERT_TRUE(until([&] { return printedCount("leds: all off") > dark; }));
  EXPECT_EQ(lastHex(), std::string(128, '0'));
  ASSERT_TRUE(helper_.ok("post\twake"));
  ASSERT_TRUE(until([&] { return lastHex() == state; })) << lastLEDs();

  // Unplugged and plugged again: a fresh report of the same state.
  ASSERT_TRUE(sim_.send("unplug\n"));
  ASSERT_TRUE(sim_.send("sync\n"));
  ASSERT_TRUE(sim_.waitForOutput("ok"));
  advance(100);
  const auto printed = reportsPrinted();
  ASSERT_TRUE(sim_.send("plug\n"));
  ASSERT_TRUE(until([&] { return reportsPrinted() > printed; }));
  ASSERT_TRUE(until([&] { return lastHex() == state; })) << lastLEDs();

  // The helper's termination: the last report is all off, the exit 0.
  const auto printedBefore = reportsPrinted();
  helper_.child().kill(SIGTERM);
  EXPECT_EQ(helper_.child().wait(), 0) << helper_.child().errors();
  helperStarted_ = false;
  ASSERT_TRUE(until([&] { return reportsPrinted() > printedBefore && lastLEDs() == "all off"; })) << lastLEDs();
  EXPECT_EQ(lastHex(), std::string(128, '0'));
  ASSERT_TRUE(sim_.send("quit\n"));
  EXPECT_EQ(sim_.wait(), 0);
}

// A chain of two units: A (mic inputs 1-8, focus numbers 0-7) and B (8-15).
class RemoteWithAChainAcrossProcesses : public RemoteAcrossProcesses {
 protected:
  std::vector<std::string> units() const override { return {"slot1=1,slot2=5", "slot1=1,slot2=5,chain=1"}; }
};

TEST_F(RemoteWithAChainAcrossProcesses, AUnitPulledOutLeavesTheRemotesDisplayAndItsKeys) {
  auto client = std::make_shared<Client>();
  auto devices = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{client});
  ASSERT_TRUE(until([&] { return client->current.size() == 2; })) << server_.log();
  startHelper();
  ASSERT_TRUE(sim_.start({REMOTE_SIM}));
  ASSERT_TRUE(until([&] { return !lastHex().empty(); }))
      << sim_.output() << helper_.child().errors();
  advance(500);
  const std::string bothUnits = lastHex();
  const auto printed = reportsPrinted();

  // Unit A pulled out: the plug-in keeps it listed, offline.
  ASSERT_EQ(updatertest::RunSimctl(socket_, {"unplug", "0"}), 0);
  auto unitA = client->current.front();
  ASSERT_TRUE(until([&] { return unitA->offline()->value() == true; })) << "the client never saw unit A offline";
  ASSERT_TRUE(until([&] { return reportsPrinted() > printed && lastHex() != bothUnits; }))
      << "the remote was told nothing of unit A leaving: " << lastLEDs();
  EXPECT_NE(lastHex(), RemoteAcrossProcesses::Hex(std::vector<UInt8>(64, 0)));

  // The input key: the focus goes to an input of unit B, never to one of A.
  ASSERT_TRUE(sim_.send("click input\n"));
  ASSERT_TRUE(until([&] {
    auto focus = unitA->controlFocus();
    return focus && *focus >= 8 && *focus <= 15;
  })) << "the focus is " << unitA->controlFocus().value_or(-1) << ", not an input of unit B";
  ASSERT_TRUE(sim_.send("click input\n"));
  advance(200);
  auto focus = unitA->controlFocus();
  ASSERT_TRUE(focus);
  EXPECT_GE(*focus, 8);
  EXPECT_LE(*focus, 15);

  // Unit A back: both units are shown again.
  ASSERT_EQ(updatertest::RunSimctl(socket_, {"plug", "0"}), 0);
  ASSERT_TRUE(until([&] { return unitA->offline()->value() == false; })) << "the client never saw unit A back";
  ASSERT_TRUE(sim_.send("quit\n"));
  EXPECT_EQ(sim_.wait(), 0);
}

}  // namespace
