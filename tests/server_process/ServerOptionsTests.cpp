// The server's command line and configuration file.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ServerOptions.h"
#include "ServerProcess.h"
#include "simulator/SimulatedUnit.h"

namespace {

bool Parse(std::vector<std::string> args, server::Options* options, std::string* error) {
  args.insert(args.begin(), "marivane-audio-server");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return server::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options, error);
}

// The help names every key a unit description takes, each of which the
// simulated unit reads.
TEST(ServerOptions, TheHelpNamesEveryUnitKey) {
  const std::string usage = server::Usage();
  EXPECT_EQ(usage.find("..."), std::string::npos);
  const char* kSamples[] = {"slot1=11", "slot2=0", "option=1", "uid=7", "deviceuid=U", "socket=2", "chain=1",
                            "tbuid=9", "revision=66", "aim=1", "ring=512", "inputs=8", "outputs=8",
                            "psoc=1.2.3", "resource=1.0.0", "fpga=2.0.0", "v10=1.1.1", "bootloader=1",
                            "driver=1.0.0", "power=1", "loopback=0", "state=/tmp"};
  for (const char* sample : kSamples) {
    sim::UnitConfig config;
    std::string error;
    EXPECT_TRUE(sim::ParseUnitConfig(sample, &config, &error)) << sample << ": " << error;
    std::string key(sample, std::strchr(sample, '=') - sample);
    if (key == "v10") key = "v0 to v10";
    EXPECT_NE(usage.find(key), std::string::npos) << key;
  }
  for (const char* module : {"0 empty", "5 MicPre8", "11 ZeVAAnalog2AES2Optical8"})
    EXPECT_NE(usage.find(module), std::string::npos) << module;
}

TEST(ServerOptions, ReadsTheCommandLineAndAConfigurationFileInPlace) {
  std::string dir = servertest::MakeTempDir();
  std::string config = dir + "/server.conf";
  std::ofstream(config) << "# two units, the second further down the chain\n"
                           "unit slot1=1,slot2=5\n"
                           "unit slot1=3,slot2=0,chain=1   # comment\n"
                           "\n"
                           "plugins /opt/plugins\n";
  server::Options options;
  std::string error;
  ASSERT_TRUE(Parse({"--socket", "/tmp/x.sock", "--config", config, "--unit=slot1=2", "--test-clock",
                     "--state-dir=/tmp/state"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.socketPath, "/tmp/x.sock");
  EXPECT_EQ(options.plugInDirectory, "/opt/plugins");
  EXPECT_EQ(options.stateDirectory, "/tmp/state");
  EXPECT_EQ(options.units, (std::vector<std::string>{"slot1=1,slot2=5", "slot1=3,slot2=0,chain=1", "slot1=2"}));
  EXPECT_TRUE(options.testClock);
  std::filesystem::remove_all(dir);
}

TEST(ServerOptions, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"--bogus"}, "unknown option bogus"},
      {{"--socket"}, "needs a value"},
      {{"stray"}, "unexpected argument"},
      {{"--config", "/nonexistent/file"}, "cannot read"},
  };
  for (auto& c : cases) {
    server::Options options;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &options, &error)) << c.args[0];
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  server::Options options;
  std::string error;
  EXPECT_FALSE(server::ParseConfigText("unit a b\n", &options, &error));
  EXPECT_NE(error.find("line 1"), std::string::npos);
  EXPECT_FALSE(server::ParseConfigText("config other.conf\n", &options, &error));
}

}  // namespace
