// A program a test starts may leave a detached process behind that keeps
// the program's output open (an application it launched, in a session of
// its own). The test's wait for the program still returns with what the
// program wrote, and the test process, the reaper of its orphans, ends
// what was left in its tear-down.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../support/OrphanReaper.h"
#include "../ui_services/ServicesTestSupport.h"
#include "ServerProcess.h"

namespace {

TEST(LeftBehindProcess, NeitherHoldsTheWaitForItsParentNorOutlivesTheTearDown) {
  ASSERT_TRUE(orphans::Adopt());
  const orphans::EndAllOnLeave endLeftovers;
  const std::string dir = servertest::MakeTempDir("left-behind-");
  ASSERT_FALSE(dir.empty());
  // The program starts a sleeper in a new session, with the program's
  // output, writes its pid and a line of its own, and ends.
  const std::string script =
      "setsid sleep 600 & echo $! > '" + dir + "/pid'; echo started; echo started >&2; exit 0";

  // Each way a test starts programs: its wait returns, whole, once the
  // program ended.
  const struct {
    const char* name;
    std::function<std::string()> run;
  } ways[] = {
      {"server process",
       [&] {
         servertest::ServerProcess program;
         if (!program.launch({"/bin/sh", "-c", script}, {}, true)) return std::string("no start");
         const int status = program.kill(0);
         return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? program.log() : std::string("bad status");
       }},
      {"child with pipes",
       [&] {
         uitest::Child program;
         if (!program.start({"/bin/sh", "-c", script})) return std::string("no start");
         const int status = program.wait();
         return status == 0 ? program.output() + program.errors() : std::string("bad status");
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    EXPECT_EQ(way.run(), "started\nstarted\n");
    pid_t sleeper = 0;
    std::ifstream(dir + "/pid") >> sleeper;
    ASSERT_GT(sleeper, 0);
    const auto children = orphans::Children();
    EXPECT_NE(std::find(children.begin(), children.end(), sleeper), children.end()) << "adopted";
    orphans::EndAll();
    EXPECT_NE(::kill(sleeper, 0), 0) << "ended and reaped";
    EXPECT_TRUE(orphans::Children().empty());
  }
  std::filesystem::remove_all(dir);
}

// A child with pipes started again: the process it ran before is ended and
// reaped, not left running with its input open, and what the child reads is
// the new process's alone, also its end.
TEST(LeftBehindProcess, AChildStartedAgainLeavesNoEarlierProcessOrOutputBehind) {
  uitest::Child program;
  // cat runs until its input closes.
  ASSERT_TRUE(program.start({"/bin/cat"}));
  ASSERT_TRUE(program.send("first\n"));
  ASSERT_TRUE(program.waitForOutput("first\n"));
  const pid_t first = program.pid();
  ASSERT_TRUE(program.start({"/bin/sh", "-c", "echo second; echo second >&2"}));
  const bool firstGone = ::kill(first, 0) != 0;
  EXPECT_TRUE(firstGone) << "the earlier process still runs";
  if (!firstGone) {
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
  }
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.output(), "second\n");
  EXPECT_EQ(program.errors(), "second\n");

  // Started again after its wait: nothing of the run before is read as
  // the new process's.
  ASSERT_TRUE(program.start({"/bin/cat"}));
  EXPECT_EQ(program.output(), "");
  EXPECT_EQ(program.errors(), "");
  ASSERT_TRUE(program.send("third\n"));
  EXPECT_TRUE(program.waitForOutput("third\n")) << program.output();
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.output(), "third\n");
}

}  // namespace
