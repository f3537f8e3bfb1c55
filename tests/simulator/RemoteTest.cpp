// The simulated remote-control unit: its output reports read back as LEDs
// and its console turns commands into input reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/RunLoop.h"
#include "hid/IOHIDLib.h"
#include "simulator/SimulatedRemote.h"
#include "support/HIDTestBus.h"

namespace {

const auto& kBus = hidtest::Bus();

// Starts from zeros and sets the listed bytes, so a test names just what differs. Positions must
// be below length, as they are not checked.
std::vector<std::uint8_t> Report(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes,
                                 std::size_t length = 64) {
  std::vector<std::uint8_t> r(length);
  for (auto [i, v] : bytes) r[i] = v;
  return r;
}

TEST(SimulatedRemote, OutputReportsReadAsLEDsInWordsWithTheirFaults) {
  struct Case {
    std::vector<std::uint8_t> report;
    std::string words;
    bool wellFormed;
  };
  std::vector<std::uint8_t> focusedInput1 = Report({{25, 0x84}, {27, 2}, {31, 0x50}, {13, 0x7F}});
  // Bytes 13 to 20 stand for inputs 1 to 8. The seven equal ones set here are described together
  // as "inputs 2-8".
  for (std::size_t i = 14; i <= 20; ++i) focusedInput1[i] = 2;
  const Case cases[] = {
      {Report({}), "all off", true},
      {Report({{21, 2}}), "mic lit", true},
      {focusedInput1, "input 1 focused; inputs 2-8 lit; HP muted; main lit; button 4 on", true},
      {Report({{22, 0x14}, {26, 0xFE}, {35, 0x50}, {34, 0x50}}), "phantom focused with phantom power; HP2 focused and muted; buttons C-D on", true},
      {Report({{24, 0x33}}), "instrument 0x33", true},
      {Report({{0, 1}, {36, 2}}), "all off (bytes set outside 13-35: 0 36)", false},
      {Report({{13, 2}}, 63), "input 1 lit (length 63, not 64)", false},
  };
  for (const auto& c : cases) {
    const auto leds = sim::RemoteLEDs::Decode(c.report.data(), c.report.size());
    EXPECT_EQ(leds.describe(), c.words);
    // A stray byte or a wrong length makes a report malformed, but its LEDs are still decoded and
    // the fault is added to the words.
    EXPECT_EQ(leds.wellFormed(), c.wellFormed) << c.words;
  }
  EXPECT_TRUE(sim::RemoteLEDs::Decode(nullptr, 0).allOff());
}

// Runs console lines and collects the input reports a manager of this
// process receives from the remote.
class RemoteConsoleTest : public ::testing::Test {
 protected:
  // The remote is plugged in before the manager exists, and the wait ends when Match has stored
  // the device. Without that wait a test could use a null device_ or lose its first reports.
  void SetUp() override {
    dispatch::RunMainLoopOnce();
    ASSERT_TRUE(remote.plug());
    manager_.reset(IOHIDManagerCreate(kCFAllocatorDefault, 0));
    IOHIDManagerSetDeviceMatching(manager_.get(), nullptr);
    IOHIDManagerRegisterDeviceMatchingCallback(manager_.get(), &RemoteConsoleTest::Match, this);
    IOHIDManagerScheduleWithRunLoop(manager_.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);
    ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return device_ != nullptr; }));
  }
  void TearDown() override { IOHIDManagerClose(manager_.get(), 0); }

  std::vector<std::vector<std::uint8_t>> run(const std::vector<std::string>& lines) {
    reports_.clear();
    for (const auto& l : lines) EXPECT_TRUE(console.run(l));
    // Stops after three passes in a row that handled nothing, since one idle pass may come before
    // a late report. Results of 1, 0, 0, 1, 0, 0, 0 end it at the seventh pass.
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
    return reports_;
  }

  sim::SimulatedRemote remote{0x14A00000, hid::sim::Reach::ProcessOnly};
  // Not cleared by run(), so the counts in a test add up over its calls.
  std::vector<std::string> printed;
  sim::RemoteConsole console{remote, [this](const std::string& line) { printed.push_back(line); }};
  IOHIDDeviceRef device_ = nullptr;

 private:
  static void Match(void* context, IOReturn, void*, IOHIDDeviceRef device) {
    auto* self = static_cast<RemoteConsoleTest*>(context);
    self->device_ = device;
    IOHIDDeviceOpen(device, 0);
    IOHIDDeviceRegisterInputReportCallback(device, self->buffer_, sizeof self->buffer_, &Input, self);
  }
  static void Input(void* context, IOReturn, void*, IOHIDReportType, std::uint32_t, std::uint8_t* r, CFIndex n) {
    // The bytes are copied because the same buffer receives the next report. A length of zero is
    // kept as an empty report.
    static_cast<RemoteConsoleTest*>(context)->reports_.emplace_back(r, r + n);
  }
  cf::CFPtr<IOHIDManagerRef> manager_;
  std::uint8_t buffer_[64] = {};
  std::vector<std::vector<std::uint8_t>> reports_;
};

TEST_F(RemoteConsoleTest, CommandsBecomeInputReportsWithTheKeysHeld) {
  // Seven reports from five commands: two for the turn by -2, one each for press, turn and
  // release, two for the click. A turn sends single steps in byte 0, 0xFF being -1.
  auto reports = run({"turn -2", "press 4", "turn +1", "release 4", "click knob"});
  ASSERT_EQ(reports.size(), 7u);
  for (const auto& r : reports) EXPECT_EQ(r.size(), 64u);
  EXPECT_EQ(reports[0], Report({{0, 0xFF}}));
  EXPECT_EQ(reports[1], Report({{0, 0xFF}}));
  EXPECT_EQ(reports[2], Report({{4, 1}}));
  EXPECT_EQ(reports[3], Report({{0, 0x01}, {4, 1}}));  // the held key rides along
  EXPECT_EQ(reports[4], Report({}));
  EXPECT_EQ(reports[5], Report({{12, 1}}));
  EXPECT_EQ(reports[6], Report({}));

  // A bare raw sends an empty report, and spaces between the hex bytes are optional. The last line
  // holds 130 digits, so 65 bytes, and is refused for being over 64.
  reports = run({"raw", "raw 01 02ff", "raw " + std::string(130, 'a')});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].empty());
  EXPECT_EQ(reports[1], (std::vector<std::uint8_t>{0x01, 0x02, 0xFF}));

  EXPECT_TRUE(run({"press x", "turn 0", "turn +1 -5", "fly"}).empty());
  ASSERT_EQ(printed.size(), 5u);  // the raw of 65 bytes and these four
  for (const auto& line : printed) EXPECT_EQ(line.rfind("error: ", 0), 0u) << line;
  // Called directly because run() expects true from each line, and quit is answered with false.
  EXPECT_FALSE(console.run("quit"));
}

// A turn holds the console (and the program's stop on a signal) for its
// whole length: one of more than a minute is refused and sends nothing.
TEST_F(RemoteConsoleTest, ATurnOfMoreThanAMinuteIsRefusedWithNothingSent) {
  // Each turn is over the limit even if the pause after its last step is left out: 2 times 30001
  // is 60002 ms, and 61 times 1000 is 61000 ms.
  EXPECT_TRUE(run({"turn 1000 60000", "turn -3 30001", "turn 62 1000"}).empty());
  ASSERT_EQ(printed.size(), 3u);
  for (const auto& line : printed) EXPECT_EQ(line.rfind("error: a turn lasts at most 60000 ms", 0), 0u) << line;
}

TEST_F(RemoteConsoleTest, OutputReportsArePrintedAndLEDsAskedFor) {
  console.followOutputReports();
  console.run("leds");
  EXPECT_EQ(printed.back(), "leds: none yet");
  const auto report = Report({{21, 2}});
  ASSERT_EQ(IOHIDDeviceSetReport(device_, kIOHIDReportTypeOutput, 0, report.data(), 64), kIOReturnSuccess);
  // The main loop has not run since the report was set, so printing has to happen within that
  // call.
  ASSERT_EQ(printed.size(), 3u);
  // Two digits a byte: 21 zero bytes, the 02 at index 21 and 42 more zero bytes make 64.
  EXPECT_EQ(printed[1], "report 1 " + std::string(42, '0') + "02" + std::string(84, '0'));
  EXPECT_EQ(printed[2], "leds: mic lit");
  console.run("leds");
  EXPECT_EQ(printed.back(), "leds: mic lit");
  console.run("sync");
  EXPECT_EQ(printed.back(), "ok");
  ASSERT_EQ(remote.outputReportCount(), 1u);
  EXPECT_EQ(remote.outputReports()[0].bytes, report);
}

}  // namespace
