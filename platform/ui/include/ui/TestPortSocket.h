#pragma once
// What the applications' test ports (a Unix socket that a test of another
// process drives the application through, one request a line) share: the
// listening socket, its peers, the request lines and the answers waiting
// for a peer that reads slowly, and the limits that keep a careless or
// hostile peer from stalling or swelling the application.
//   - The socket is the user's alone: 0600 from the start, and a peer of
//     another user is refused. A socket file left at the path is replaced;
//     any other file there is kept and the port does not open.
//   - A request line longer than kMaxLineBytes ends its connection.
//   - Answers wait per connection, at most kMaxQueuedAnswerBytes; a peer
//     that lets more pile up is dropped. Nothing ever blocks on a peer.
//   - "advance MS" moves the clock by at most ten minutes (60,000 steps of
//     10 ms). The peer waits while the clock moves, the process settling
//     at each step where something was due: a day was 8.64 million steps,
//     seconds when nothing is due, far more with a scan polling meanwhile.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace ws::testport {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxQueuedAnswerBytes = 256 * 1024;
inline constexpr std::uint64_t kMaxAdvanceMilliseconds = 10ull * 60 * 1000;

// A listening socket at `path` (non-blocking, closed on exec); -1 with the
// reason in *error when it cannot be opened.
int Listen(const std::string& path, std::string* error);

// The next waiting peer of this user as a non-blocking descriptor; -1 when
// none waits. A peer of another user is told "error refused: another user"
// and closed.
int AcceptOwnUser(int listenFd);

// The time of an "advance" request: milliseconds, a decimal number from 0 to
// kMaxAdvanceMilliseconds, as nanoseconds; nothing for anything else.
std::optional<std::uint64_t> ParseAdvance(const std::string& milliseconds);

// One peer: its request lines in, its answers out, never blocking.
class Connection {
 public:
  explicit Connection(int fd);  // takes the descriptor
  ~Connection();                // closes it; what waits for an answer runs
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Reads what has arrived. False when the connection is to end: the peer
  // failed, or sent a line longer than kMaxLineBytes. A peer that has
  // closed its side still has its last requests answered (ended()).
  bool receive();
  bool ended() const { return ended_; }
  // The next complete request, without its line end ("\n" or "\r\n").
  std::optional<std::string> nextLine();
  bool hasRequest() const { return pending_.find('\n') != std::string::npos; }

  // Queues an answer (its line ends included). `afterSent` runs once all
  // of it has been handed to the socket, or when the connection ends
  // before that. False when the answers waiting would pass
  // kMaxQueuedAnswerBytes: the peer does not read and is to be dropped.
  bool queue(std::string answer, std::function<void()> afterSent = {});
  // Hands the socket what it takes now. False when the peer has gone.
  bool flush();
  bool hasQueuedAnswers() const { return !answers_.empty(); }
  std::size_t queuedBytes() const { return queuedBytes_; }

 private:
  struct Answer {
    std::string text;
    std::size_t sent = 0;
    std::function<void()> afterSent;
  };
  int fd_;
  bool ended_ = false;
  std::string pending_;
  std::deque<Answer> answers_;
  std::size_t queuedBytes_ = 0;
};

}  // namespace ws::testport
