// The server's command line and configuration file.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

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

// The keys the unit parser compares by name, read from its source, so that
// a key added there and not to the help fails here (the versions of single
// parts, v0 to v10, go by a pattern and are checked on their own).
std::set<std::string> KeysTheUnitParserNames() {
  std::ifstream in(UNIT_CONFIG_PARSER_SOURCE);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::set<std::string> keys;
  const std::regex comparison(R"re(\bkey\s*==\s*"([A-Za-z0-9_-]+)")re");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), comparison); it != std::sregex_iterator(); ++it)
    keys.insert((*it)[1].str());
  return keys;
}

// Whether `word` stands in `text` as a word of its own.
bool HasWord(const std::string& text, const std::string& word) {
  auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool startsWord = at == 0 || !isWordChar(text[at - 1]);
    const bool endsWord = at + word.size() == text.size() || !isWordChar(text[at + word.size()]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

// The help's part on unit descriptions names every key the unit parser
// takes, each of which the simulated unit reads.
TEST(ServerOptions, TheHelpNamesEveryUnitKey) {
  const std::string usage = server::Usage();
  EXPECT_EQ(usage.find("..."), std::string::npos);
  const auto unitPart = usage.find("A unit SPEC");
  ASSERT_NE(unitPart, std::string::npos) << usage;
  const std::string unitHelp = usage.substr(unitPart);

  const std::set<std::string> parserKeys = KeysTheUnitParserNames();
  const char* kSamples[] = {"slot1=11", "slot2=0", "option=1", "uid=7", "deviceuid=U", "socket=2", "chain=1",
                            "tbuid=9", "revision=66", "aim=1", "ring=512", "inputs=8", "outputs=8",
                            "psoc=1.2.3", "resource=1.0.0", "fpga=2.0.0", "v10=1.1.1", "bootloader=1",
                            "driver=1.0.0", "power=1", "loopback=0", "state=/tmp", "plugged=0"};
  for (const char* sample : kSamples) {
    sim::UnitConfig config;
    std::string error;
    EXPECT_TRUE(sim::ParseUnitConfig(sample, &config, &error)) << sample << ": " << error;
    const std::string key(sample, std::strchr(sample, '=') - sample);
    if (key != "v10") EXPECT_TRUE(parserKeys.count(key)) << key << " was not found in the parser's source";
  }
  EXPECT_NE(unitHelp.find("v0 to v10"), std::string::npos);

  // Every key the parser names is one it takes (a bad value is another
  // error than an unknown key), and the help lists it.
  std::string error;
  sim::UnitConfig unknown;
  EXPECT_FALSE(sim::ParseUnitConfig("nosuchkey=1", &unknown, &error));
  EXPECT_EQ(error, "unknown key: nosuchkey");
  for (const auto& key : parserKeys) {
    SCOPED_TRACE(key);
    sim::UnitConfig config;
    error.clear();
    sim::ParseUnitConfig(key + "=?", &config, &error);
    EXPECT_EQ(error.find("unknown key"), std::string::npos) << error;
    EXPECT_TRUE(HasWord(unitHelp, key)) << unitHelp;
  }
  for (const char* module : {"0 empty", "5 MicPre8", "11 ZeVAAnalog2AES2Optical8"})
    EXPECT_NE(unitHelp.find(module), std::string::npos) << module;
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
