// marivane-simctl's command line: what each form asks the server, and the
// message (and usage) of each refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimCtlArguments.h"

namespace {

// One command line and the outcome expected of it. The message is compared whole, newline
// included, so a change of wording in the parser has to be made here too.
struct SimCtlCase {
  std::vector<std::string> args;  // after the program's name
  bool ok;
  std::string message;  // a refusal's message (empty: the usage alone)
  bool usage;
};

// Hands the parser its arguments in the form main gets them: the program's name first and a null
// pointer last. The list is taken by value because argv needs writable characters, and the copy
// outlives the call.
bool ParseSimCtl(std::vector<std::string> args, simctl::Command* command, std::string* message, bool* usage) {
  // Comes before any pointer is taken: inserting moves the strings, which could leave earlier
  // pointers dangling.
  args.insert(args.begin(), "marivane-simctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return simctl::ParseArguments(static_cast<int>(args.size()), argv.data(), command, message, usage);
}

TEST(SimCtlArguments, EachFormReadsWhatItAsksAndEachRefusalSaysWhy) {
  // Several rows sit just past a limit: 4294967296 is 2^32, one more than a 32-bit unit can hold,
  // and 2147483648 is 2^31, one more than a signed count can. Channel 4294967295 does fit in 32
  // bits but is refused as a number, since that value is what "all" yields.
  const SimCtlCase cases[] = {
      {{}, false, "", true},
      {{"--bogus", "plug", "0"}, false, "marivane-simctl: unknown option --bogus\n", true},
      {{"--socket"}, false, "marivane-simctl: unknown option --socket\n", true},
      {{"plug"}, false, "", true},
      {{"plug", "1", "2"}, false, "", true},
      {{"plug", "x"}, false, "marivane-simctl: \"x\" is no unit number\n", false},
      {{"plug", "-1"}, false, "marivane-simctl: \"-1\" is no unit number\n", false},
      {{"plug", "4294967296"}, false, "marivane-simctl: \"4294967296\" is no unit number\n", false},
      {{"eject", "1"}, false, "marivane-simctl: unknown command \"eject\"\n", true},
      {{"fail", "1", "pockets", "3"}, false, "", true},
      {{"fail", "1", "packets", "-2"}, false, "marivane-simctl: \"-2\" is no packet count (-1, 0, 1, ...)\n", false},
      {{"fail", "1", "packets", "2147483648"}, false,
       "marivane-simctl: \"2147483648\" is no packet count (-1, 0, 1, ...)\n", false},
      {{"signal", "0"}, false, "marivane-simctl: \"0\" is no unit number\n", false},
      {{"signal", "0", "4294967295", "silence"}, false, "marivane-simctl: \"4294967295\" is no record channel\n", false},
      {{"signal", "0", "all", "noise"}, false, "marivane-simctl: unknown signal \"noise\"\n", true},
      {{"signal", "0", "all", "sine", "-6"}, false, "", true},
      {{"signal", "0", "all", "constant", "1"}, false,
       "marivane-simctl: the level \"1\" is no finite dBFS value at most 0\n", false},
      {{"signal", "0", "all", "constant", "nan"}, false,
       "marivane-simctl: the level \"nan\" is no finite dBFS value at most 0\n", false},
      {{"signal", "0", "all", "sine", "-6", "0"}, false,
       "marivane-simctl: the frequency \"0\" is no finite number of Hz above 0\n", false},
      {{"--help", "--bogus"}, true, "", false},
      {{"--socket", "/tmp/s", "unplug", "3"}, true, "", false},
  };
  // Each row starts with a fresh command, message and usage flag, so nothing left by one row can
  // satisfy the next. The trace names the arguments of a failing row.
  for (const SimCtlCase& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    simctl::Command command;
    std::string message;
    bool usage = false;
    EXPECT_EQ(ParseSimCtl(c.args, &command, &message, &usage), c.ok);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(usage, c.usage);
  }

  simctl::Command command;
  std::string message;
  bool usage = false;
  ASSERT_TRUE(ParseSimCtl({"--socket=/tmp/s", "signal", "2", "5", "sine", "-6.0206", "440"}, &command, &message, &usage));
  EXPECT_EQ(command.action, simctl::Action::Signal);
  EXPECT_EQ(command.socketPath, "/tmp/s");
  EXPECT_EQ(command.unit, 2u);
  EXPECT_EQ(command.channel, 5u);
  EXPECT_EQ(command.signalKind, 2);
  // 10^(-6.0206/20) is about 0.5, and half of 2^31 is 1073741824; the tolerance absorbs the
  // rounding of the decibel value.
  EXPECT_NEAR(command.amplitude, 1073741824, 2000) << "-6.02 dBFS is half of full scale";
  EXPECT_EQ(command.hz, 440.0);
  ASSERT_TRUE(ParseSimCtl({"signal", "0", "all", "constant", "0"}, &command, &message, &usage));
  EXPECT_EQ(command.channel, 0xFFFFFFFFu);
  // 0 dBFS is a factor of 1, and 2^31 would overflow a signed 32-bit amplitude, so the expected
  // value is 2^31 - 1.
  EXPECT_EQ(command.amplitude, 2147483647) << "full scale stays in range";
  ASSERT_TRUE(ParseSimCtl({"fail", "1", "packets", "-1"}, &command, &message, &usage));
  EXPECT_EQ(command.action, simctl::Action::Fail);
  EXPECT_EQ(command.count, -1);
  ASSERT_TRUE(ParseSimCtl({"--socket", "/tmp/s", "unplug", "3"}, &command, &message, &usage));
  EXPECT_EQ(command.action, simctl::Action::Unplug);
  EXPECT_EQ(command.unit, 3u);
}

}  // namespace
