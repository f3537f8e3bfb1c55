/*
 * Carries requests and answers as lines over a Unix domain socket, for processes of the same user.
 * Listen() makes the socket, AcceptOwnUser() hands out clients, and a Connection owns one client's
 * descriptor and closes it. Input gathers through receive() and leaves by nextLine(); output waits
 * from queue() until flush() sends it. The descriptors do not block, so the caller repeats these
 * calls as the socket becomes ready.
 */
#include "ui/TestPortSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ws::testport {

int Listen(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its closing zero byte, which the copy below includes.
  if (path.empty() || path.size() >= sizeof address.sun_path) return fail("the path is empty or too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket also counts as something else and
  // is kept.
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket left by an earlier run goes; anything else is kept.
    if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // Made 0600 from the start: nobody else may even connect.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Saved at once, before later calls can change errno.
  const int bindErrno = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    // The text is made before close(), which may set errno anew.
    const std::string why = std::strerror(bound != 0 ? bindErrno : errno);
    ::close(fd);
    return fail(why);
  }
  return fd;
}

// Turns away other users' clients and goes on to the next. -1 means that no client is waiting or
// that accepting failed; errno tells which.
int AcceptOwnUser(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return -1;
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid()) return fd;
    static const char kRefused[] = "error refused: another user\n";
    const ssize_t written = ::send(fd, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL);
    (void)written;
    ::close(fd);
  }
}

// Reads milliseconds and returns nanoseconds: "1.5" gives 1,000,000 + 5 * 100,000 = 1,500,000.
// "2." is accepted, ".5" is not.
std::optional<std::uint64_t> ParseAdvance(const std::string& text) {
  // Digits, then at most one point and more digits; nothing else.
  std::uint64_t whole = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked at each digit, so a long number is refused before it can overflow.
    if (whole > kMaxAdvanceMilliseconds) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  std::uint64_t fraction = 0;  // nanoseconds
  if (i < text.size() && text[i] == '.') {
    // The scale reaches 0 after six decimals, so further digits are accepted but add nothing.
    std::uint64_t scale = 100'000;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
      fraction += static_cast<std::uint64_t>(text[i] - '0') * scale;
  }
  if (i != text.size()) return std::nullopt;
  const std::uint64_t nanoseconds = whole * 1'000'000 + fraction;
  // Catches the limit itself followed by a fraction.
  if (nanoseconds > kMaxAdvanceMilliseconds * 1'000'000) return std::nullopt;
  return nanoseconds;
}

Connection::Connection(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  // Answers not fully sent still get their callback, so whoever waits on it is not left hanging.
  for (Answer& answer : answers_)
    if (answer.afterSent) std::exchange(answer.afterSent, nullptr)();
}

// Returns false on a socket error or an overlong line. The peer closing its end gives true, so
// requests already received can still be answered.
bool Connection::receive() {
  char buffer[16384];
  // Reads no more than one longest line ahead of the requests answered.
  while (!ended_ && pending_.size() <= kMaxLineBytes) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      ended_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  // No request is that long.
  const std::size_t lastEnd = pending_.rfind('\n');
  // Counts only the unfinished text after the last newline; complete lines may add up to more.
  const std::size_t tail = lastEnd == std::string::npos ? pending_.size() : pending_.size() - lastEnd - 1;
  return tail <= kMaxLineBytes;
}

std::optional<std::string> Connection::nextLine() {
  const std::size_t end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool Connection::queue(std::string answer, std::function<void()> afterSent) {
  // queuedBytes_ holds what is still unsent, so the limit frees up as flush() progresses. A
  // refused answer's callback runs at once.
  if (queuedBytes_ + answer.size() > kMaxQueuedAnswerBytes) {
    if (afterSent) afterSent();
    return false;
  }
  queuedBytes_ += answer.size();
  answers_.push_back(Answer{std::move(answer), 0, std::move(afterSent)});
  return true;
}

// True means all is sent or the socket is full for now, in which case the entry's sent count marks
// where to resume. False means the connection is broken.
bool Connection::flush() {
  while (!answers_.empty()) {
    Answer& answer = answers_.front();
    while (answer.sent < answer.text.size()) {
      const ssize_t n = ::send(fd_, answer.text.data() + answer.sent, answer.text.size() - answer.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        answer.sent += static_cast<std::size_t>(n);
        queuedBytes_ -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      } else {
        return false;
      }
    }
    // The callback is taken out and its entry removed before it runs, so it may call queue()
    // itself and cannot run twice.
    auto after = std::move(answer.afterSent);
    answers_.pop_front();
    if (after) after();
  }
  return true;
}

}  // namespace ws::testport
