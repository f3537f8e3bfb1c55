// System power notifications and their replies.

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "dispatch/RunLoop.h"

namespace {

// Registers a client for system power messages, sends messages through the registry's test hooks
// and checks what the client saw and how it replied. Sending only queues a message; the callback
// runs while the main run loop is turned, so each check of received messages follows such a loop.
// The callback records the type and id, then allows or cancels the two sleep messages by passing
// that id back through the root connection.
struct PowerClient {
  io_connect_t root = 0;
  std::vector<std::pair<std::uint32_t, std::intptr_t>> seen;
  bool allow = true;
  static void Callback(void* refcon, io_service_t, std::uint32_t type, void* argument) {
    auto* self = static_cast<PowerClient*>(refcon);
    auto id = reinterpret_cast<std::intptr_t>(argument);
    self->seen.emplace_back(type, id);
    if (type == kIOMessageCanSystemSleep || type == kIOMessageSystemWillSleep) {
      if (self->allow) {
        IOAllowPowerChange(self->root, id);
      } else {
        IOCancelPowerChange(self->root, id);
      }
    }
  }
};

TEST(PowerTest, ClientsGetPowerMessagesOnTheirRunLoopAndReply) {
  PowerClient client;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  // The client is handed over by raw pointer and must outlive the registration. Its root is set
  // before the loop first runs, so the callback replies through a valid connection.
  client.root = IORegisterForSystemPower(&client, &port, &PowerClient::Callback, &notifier);
  ASSERT_NE(client.root, 0u);
  ASSERT_NE(port, nullptr);
  ASSERT_NE(notifier, 0u);
  CFRunLoopAddSource(CFRunLoopGetMain(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
  EXPECT_EQ(iokit::SystemPowerClientCount(), 1);

  std::intptr_t can = iokit::SendSystemPowerMessage(kIOMessageCanSystemSleep);
  std::intptr_t sleep = iokit::SendSystemPowerMessage(kIOMessageSystemWillSleep);
  std::intptr_t wake = iokit::SendSystemPowerMessage(kIOMessageSystemHasPoweredOn);
  EXPECT_TRUE(client.seen.empty());
  while (dispatch::RunMainLoopOnce() > 0) {
  }
  ASSERT_EQ(client.seen.size(), 3u);
  EXPECT_EQ(client.seen[0], std::make_pair(kIOMessageCanSystemSleep, can));
  EXPECT_EQ(client.seen[1], std::make_pair(kIOMessageSystemWillSleep, sleep));
  EXPECT_EQ(client.seen[2], std::make_pair(kIOMessageSystemHasPoweredOn, wake));
  EXPECT_EQ(iokit::SystemPowerReplies(sleep).clients, 1);
  EXPECT_EQ(iokit::SystemPowerReplies(sleep).allowed, 1);
  // The callback sends no reply to the wake message, so nothing is counted as allowed.
  EXPECT_EQ(iokit::SystemPowerReplies(wake).allowed, 0);

  client.allow = false;
  std::intptr_t refused = iokit::SendSystemPowerMessage(kIOMessageCanSystemSleep);
  while (dispatch::RunMainLoopOnce() > 0) {
  }
  EXPECT_EQ(iokit::SystemPowerReplies(refused).cancelled, 1);
  // A reply for an unknown message or through a wrong port is refused.
  EXPECT_EQ(IOAllowPowerChange(client.root, 999999), kIOReturnBadArgument);
  // The id is known here, but the handle is the notifier and not the root connection.
  EXPECT_EQ(IOAllowPowerChange(notifier, sleep), kIOReturnBadArgument);

  EXPECT_EQ(IODeregisterForSystemPower(&notifier), kIOReturnSuccess);
  EXPECT_EQ(notifier, 0u);
  iokit::SendSystemPowerMessage(kIOMessageSystemWillPowerOn);
  while (dispatch::RunMainLoopOnce() > 0) {
  }
  // Three messages from the first round plus the refused one make four; the one sent after
  // deregistration adds none.
  EXPECT_EQ(client.seen.size(), 4u);
  EXPECT_EQ(iokit::SystemPowerClientCount(), 0);
  EXPECT_EQ(IOServiceClose(client.root), kIOReturnSuccess);
  IONotificationPortDestroy(port);
}

}  // namespace
