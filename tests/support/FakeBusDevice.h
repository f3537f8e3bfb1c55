#pragma once
// The simulated-device bus spoken by hand: a device socket the test serves
// itself (a device of "another process"), and the messages of the bus.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hid/SimulatedHID.h"

namespace hidtest {

inline sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

inline std::vector<std::uint8_t> Message(char kind, const std::vector<std::uint8_t>& body = {}) {
  std::vector<std::uint8_t> m(1 + body.size());
  m[0] = static_cast<std::uint8_t>(kind);
  std::copy(body.begin(), body.end(), m.begin() + 1);
  return m;
}

inline std::vector<std::uint8_t> PropertiesMessage(const char* xmlDictionaryBody) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">") +
                    xmlDictionaryBody + "</plist>\n";
  return Message('P', std::vector<std::uint8_t>(xml.begin(), xml.end()));
}

// The properties message of a device with these IDs (64-byte reports).
inline std::vector<std::uint8_t> PropertiesOf(std::uint16_t vendorID, std::uint16_t productID,
                                              std::uint32_t locationID) {
  const std::string dict = "<dict><key>VendorID</key><integer>" + std::to_string(vendorID) +
                           "</integer><key>ProductID</key><integer>" + std::to_string(productID) +
                           "</integer><key>LocationID</key><integer>" + std::to_string(locationID) +
                           "</integer><key>MaxInputReportSize</key><integer>64</integer>"
                           "<key>MaxOutputReportSize</key><integer>64</integer></dict>";
  return PropertiesMessage(dict.c_str());
}

inline const char* kRemoteProperties =
    "<dict><key>VendorID</key><integer>4660</integer><key>ProductID</key><integer>35</integer>"
    "<key>LocationID</key><integer>337641472</integer><key>MaxInputReportSize</key><integer>64</integer>"
    "<key>MaxOutputReportSize</key><integer>64</integer></dict>";

inline bool Send(int fd, const std::vector<std::uint8_t>& m) {
  return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// Waits (real time, bounded) for one message; nothing when the peer closed.
inline std::optional<std::vector<std::uint8_t>> Receive(int fd, int timeoutMs = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(20000);
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Until a message waits on `fd`, without reading it (real time, bounded).
inline bool WaitForMessage(int fd, int timeoutMs = 10000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

// Until the peer has read every message sent on `fd` (real time, bounded).
inline bool WaitUntilTaken(int fd, int timeoutMs = 10000) {
  for (int waited = 0;; ++waited) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (waited >= timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The bus's patience set for a scope, as it was again once the scope ends
// (for an open's answer on the process clock, for room in a socket in
// real time).
class BusPatience {
 public:
  explicit BusPatience(std::chrono::milliseconds patience) : before_(hid::sim::SetBusPatience(patience)) {}
  ~BusPatience() { hid::sim::SetBusPatience(before_); }
  BusPatience(const BusPatience&) = delete;
  BusPatience& operator=(const BusPatience&) = delete;

 private:
  const std::chrono::milliseconds before_;
};

// Short, for a test that waits for the patience to run out.
class ShortBusPatience : public BusPatience {
 public:
  explicit ShortBusPatience(std::chrono::milliseconds patience = std::chrono::milliseconds(200))
      : BusPatience(patience) {}
};

// Long, for a wait on a peer that does answer: the test's own thread
// answering on a busy machine may take longer than a short patience.
class AnsweringPeerPatience : public BusPatience {
 public:
  AnsweringPeerPatience() : BusPatience(std::chrono::seconds(60)) {}
};

// A device socket in the bus folder that the test serves by hand.
class FakeBusDevice {
 public:
  FakeBusDevice(const std::string& busDir, const std::string& name) : path_(busDir + "/" + name) {
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const std::string temporary = busDir + "/.making-" + name;
    sockaddr_un a = Address(temporary);
    ::unlink(temporary.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    EXPECT_EQ(::rename(temporary.c_str(), path_.c_str()), 0);
  }
  ~FakeBusDevice() {
    {
      std::lock_guard lock(guardMutex_);
      guardEnds_ = true;
    }
    guardWakes_.notify_all();
    if (guard_.joinable()) guard_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
    ::unlink(path_.c_str());
  }
  // The manager's connection.
  bool accept() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  int client() const { return client_; }
  // Sends a message as the device, after any announcement being sent.
  bool send(const std::vector<std::uint8_t>& m) const {
    std::lock_guard lock(sending_);
    return Send(client_, m);
  }
  // Sends the device's properties and then an input report (dropped: no
  // client opened the device yet), and waits until the manager's
  // connection took both. The manager has announced the device by then,
  // so devices announced one after the other reach its run loop in turn.
  // The two go out as one: the manager may open the device as soon as it
  // read the properties, and an answer to that open sent in between (by an
  // AnsweringDevice) would open it before the report came, which the
  // opened device's client then reads as a report of its own.
  bool announce(const std::vector<std::uint8_t>& properties) {
    {
      std::lock_guard lock(sending_);
      if (!Send(client_, properties) || !Send(client_, Message('I', {0, 0}))) return false;
    }
    return WaitUntilTaken(client_);
  }
  void hangUp() {
    ::close(client_);
    client_ = -1;
  }
  // For a device that answers nothing and reads nothing: should the test
  // still wait for it after `seconds` of real time, the connection is
  // ended, which ends a wait without a bound, so that the test fails
  // (endedByGuard() says so) instead of hanging. Call after accept().
  void endConnectionAfter(int seconds) {
    guard_ = std::thread([this, seconds] {
      std::unique_lock lock(guardMutex_);
      if (guardWakes_.wait_for(lock, std::chrono::seconds(seconds), [&] { return guardEnds_; })) return;
      endedByGuard_ = true;
      ::shutdown(client_, SHUT_RDWR);
    });
  }
  bool endedByGuard() const { return endedByGuard_; }

 private:
  std::string path_;
  int listen_ = -1;
  int client_ = -1;
  mutable std::mutex sending_;  // held while a message or an announcement goes out
  std::thread guard_;
  std::mutex guardMutex_;
  std::condition_variable guardWakes_;
  bool guardEnds_ = false;
  std::atomic<bool> endedByGuard_{false};
};

// Plays a device that answers: on a thread of its own, answers every open
// of the manager's connection with success and keeps the other messages,
// until it goes.
class AnsweringDevice {
 public:
  explicit AnsweringDevice(const FakeBusDevice& device)
      : device_(device), fd_(device.client()), thread_([this] { run(); }) {}
  ~AnsweringDevice() {
    stop_ = true;
    thread_.join();
  }
  AnsweringDevice(const AnsweringDevice&) = delete;
  AnsweringDevice& operator=(const AnsweringDevice&) = delete;
  // The messages other than opens, in arrival order.
  std::vector<std::vector<std::uint8_t>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Until `count` of them arrived (real time, bounded).
  bool waitForMessages(std::size_t count, int timeoutMs = 10000) const {
    for (int waited = 0; messages().size() < count; ++waited) {
      if (waited >= timeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(20000);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;  // the connection ended
      std::vector<std::uint8_t> m(buffer.begin(), buffer.begin() + n);
      if (m[0] == 'Q') {
        device_.send(Message('A', {0, 0, 0, 0}));
        continue;
      }
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
    }
  }

  const FakeBusDevice& device_;
  const int fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> messages_;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace hidtest
