// The server's command line and configuration file.

#include <gtest/gtest.h>

#include <fstream>

#include "ServerOptions.h"
#include "ServerProcess.h"

namespace {

bool Parse(std::vector<std::string> args, server::Options* options, std::string* error) {
  args.insert(args.begin(), "marivane-audio-server");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return server::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options, error);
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
