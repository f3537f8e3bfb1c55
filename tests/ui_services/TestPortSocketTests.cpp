// The applications' shared test-port socket: the advance time's limits, the
// request lines and their longest length, and the answers that wait for a
// slow peer up to a bound, each followed by what waits for it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "ui/TestPortSocket.h"

namespace {

using ws::testport::Connection;

// Checks the conversion of an advance time from milliseconds to nanoseconds, then a Connection on
// one end of a socket pair. The fixture keeps the other end as the peer, so each test decides when
// bytes arrive, when reading stalls and when the peer leaves. Requests pass through receive() and
// then nextLine(); answers pass through queue() and then flush(), which may leave a rest for
// later. In the table, "600000" is the last value accepted, and "0.000001" gives one nanosecond.
TEST(TestPortSocket, AdvanceTakesMillisecondsUpToTenMinutes) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"12", 12'000'000},
      {"12.5", 12'500'000},
      {"0.000001", 1},
      {"600000", 600'000'000'000},
      {"600000.5", std::nullopt},
      {"600001", std::nullopt},
      {"86400000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-3", std::nullopt},
      {"+3", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {".5", std::nullopt},
      {"5 ", std::nullopt},
  };
  for (const auto& [text, nanoseconds] : cases) EXPECT_EQ(ws::testport::ParseAdvance(text), nanoseconds) << text;
}

class TestPortConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The fixture closes only peer_; the other descriptor is left to the Connection.
    connection_ = std::make_unique<Connection>(fds[0]);
    peer_ = fds[1];
  }
  void TearDown() override {
    connection_.reset();
    // A test that closes the peer itself sets it to -1, so that a reused descriptor number is not
    // closed here.
    if (peer_ >= 0) ::close(peer_);
  }
  void send(const std::string& text) {
    ASSERT_EQ(::send(peer_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  std::string readAll() {
    std::string out;
    char buffer[65536];
    // MSG_DONTWAIT takes what has arrived and stops when the socket is empty, where a blocking
    // read would hang.
    for (ssize_t n; (n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  std::unique_ptr<Connection> connection_;
  int peer_ = -1;
};

TEST_F(TestPortConnection, LinesComeWholeAndALineOverTheLimitEndsTheConnection) {
  // Both "\r\n" and "\n" end a line, and neither is part of it. The unfinished "part" is kept
  // until its rest arrives.
  send("page\r\npress OK\npart");
  ASSERT_TRUE(connection_->receive());
  EXPECT_EQ(connection_->nextLine(), "page");
  EXPECT_EQ(connection_->nextLine(), "press OK");
  EXPECT_EQ(connection_->nextLine(), std::nullopt) << "no line end yet";
  send("ial\n");
  ASSERT_TRUE(connection_->receive());
  EXPECT_EQ(connection_->nextLine(), "partial");

  // Many short lines at once are no long line.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "windows\n";
  // These 160,000 bytes may not fit the socket's buffer, so the blocking send needs its own thread
  // while this one reads.
  std::thread writer([&] { send(many); });
  int lines = 0;
  while (lines < 20000) {
    ASSERT_TRUE(connection_->receive());
    while (connection_->nextLine()) ++lines;
  }
  writer.join();

  // One byte over the limit with no line end: receive() itself reports the failure.
  send(std::string(ws::testport::kMaxLineBytes + 1, 'x'));
  EXPECT_FALSE(connection_->receive());
}

TEST_F(TestPortConnection, APeerThatLeavesHasItsLastRequestsAnsweredOrDropped) {
  send("quit\n");
  ::shutdown(peer_, SHUT_WR);
  // Only the peer's sending side is shut, so its last request is still readable and it can still
  // take the answer.
  ASSERT_TRUE(connection_->receive());
  EXPECT_TRUE(connection_->ended());
  EXPECT_EQ(connection_->nextLine(), "quit");
  bool after = false;
  ASSERT_TRUE(connection_->queue("terminating\n", [&] { after = true; }));
  ASSERT_TRUE(connection_->flush());
  EXPECT_TRUE(after) << "runs once its answer is out";
  EXPECT_EQ(readAll(), "terminating\n");

  // Gone altogether: the write fails without a signal, and what waited for
  // the answer still runs when the connection ends.
  ::close(peer_);
  peer_ = -1;
  bool afterLost = false;
  // Queuing still succeeds, since the lost peer shows only when flush() writes.
  ASSERT_TRUE(connection_->queue("late\n", [&] { afterLost = true; }));
  EXPECT_FALSE(connection_->flush());
  connection_.reset();
  EXPECT_TRUE(afterLost);
}

TEST_F(TestPortConnection, AnswersWaitForASlowReaderUpToTheBound) {
  const std::string answer(1000, 'a');
  std::size_t queued = 0;
  // Nobody reads, so flush() fills the socket's buffer and still succeeds with the rest queued.
  // The loop ends when queue() refuses an answer.
  while (connection_->queue(answer + "\n")) {
    ASSERT_TRUE(connection_->flush());
    queued += answer.size() + 1;
    ASSERT_LT(queued, 64u * 1024 * 1024) << "never bounded";
  }
  EXPECT_LE(connection_->queuedBytes(), ws::testport::kMaxQueuedAnswerBytes);
  // One more answer of 1001 bytes would have passed the bound, so the refusal did not come early.
  EXPECT_GT(connection_->queuedBytes(), ws::testport::kMaxQueuedAnswerBytes - answer.size() - 1);

  // Read now: everything queued before the bound arrives, in order.
  std::string received;
  while (connection_->hasQueuedAnswers()) {
    received += readAll();
    ASSERT_TRUE(connection_->flush());
  }
  received += readAll();
  // Equal sizes show that the refused answer left no bytes behind.
  EXPECT_EQ(received.size(), queued);
  EXPECT_EQ(received.find_first_not_of("a\n"), std::string::npos);
}

}  // namespace
