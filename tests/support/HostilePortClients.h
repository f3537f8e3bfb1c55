#pragma once
// Careless and hostile peers of an application's test port (a Unix stream
// socket, one request a line): one that never reads its answers, one that
// leaves before its answer, one that sends a line with no end. Real time
// is bounded everywhere: a port that stalls fails the test instead of
// hanging it.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace porttest {

// A connected socket, -1 when nobody listens.
inline int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` `count` times as far as the socket takes it without
// waiting, and reads nothing; the socket stays open for the caller.
inline int FloodWithoutReading(const std::string& path, const std::string& request, int count) {
  const int fd = ConnectTo(path);
  if (fd < 0) return -1;
  std::string all;
  for (int i = 0; i < count; ++i) all += request + "\n";
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent < all.size() && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) < 0) break;
    }
  }
  return fd;
}

// Waits (real time, bounded) until answers are there to read, reading
// none: the application is then busy with this client's requests.
inline bool AnswersWaitWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Sends the text and closes at once, before any answer can come.
inline bool SendAndLeave(const std::string& path, const std::string& text) {
  const int fd = ConnectTo(path);
  if (fd < 0) return false;
  const bool sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return sent;
}

// Reads and throws away until the other side closes: true when it did
// within `ms` of real time.
inline bool ClosedByPeerWithin(int fd, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// One request on a connection of its own; the first answer line, or
// "no answer" when none came within `ms` of real time.
inline std::string AskWithin(const std::string& path, const std::string& request, int ms) {
  const int fd = ConnectTo(path);
  if (fd < 0) return "no connection";
  const std::string line = request + "\n";
  std::string answer = "no answer";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    std::string pending;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (auto end = pending.find('\n'); end != std::string::npos) {
        answer = pending.substr(0, end);
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// Real time a port gets before a check of it fails: only spent when it
// stalls.
constexpr int kPatienceMs = 30000;

// A client that floods the port with `count` requests and never reads: its
// answers wait up to a bound, then it is dropped, while other clients asking
// `ask` are answered `answer` meanwhile.
inline void ExpectADeafClientIsDroppedWhileOthersAreAnswered(const std::string& path, const std::string& request,
                                                            int count, const std::string& ask,
                                                            const std::string& answer) {
  const int deaf = FloodWithoutReading(path, request, count);
  ASSERT_GE(deaf, 0);
  ASSERT_TRUE(AnswersWaitWithin(deaf, kPatienceMs));
  // Asked again and again while the application works through the deaf
  // client's requests (short real-time pauses let it get there).
  for (int i = 0; i < 10; ++i) {
    const std::string heard = AskWithin(path, ask, kPatienceMs);
    if (heard != answer) ::close(deaf);
    ASSERT_EQ(heard, answer) << "answered while another does not read";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ClosedByPeerWithin(deaf, kPatienceMs)) << "a client that reads nothing is dropped";
  ::close(deaf);
}

// A line longer than any request (64 KiB) ends its connection.
inline void ExpectALineWithoutEndClosesItsConnection(const std::string& path) {
  const int endless = ConnectTo(path);
  ASSERT_GE(endless, 0);
  const std::string blob(70 * 1024, 'x');
  const bool sent = ::send(endless, blob.data(), blob.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(blob.size());
  EXPECT_TRUE(sent);
  if (sent) {
    EXPECT_TRUE(ClosedByPeerWithin(endless, kPatienceMs));
  }
  ::close(endless);
}

}  // namespace porttest
