// Sleep and wake from the login manager: a private message bus (its own
// dbus-daemon) with a stand-in login manager object in this process.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SleepWatcher.h"
#include "ui/NSNotificationCenter.h"
#include "ui/NSWorkspace.h"
#include "ui/Testing.h"

namespace {

// The login manager's object: hands out delay inhibitors (the read ends
// stay here, so a released inhibitor shows as a hang-up) and sends the
// sleep signal.
class FakeLogin1 : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QStringLiteral("Inhibit")) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    {
      QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
      ::close(fds[1]);
      connection.send(reply);
    }
    readEnds.push_back(fds[0]);
    QStringList words;
    for (const auto& a : message.arguments()) words << a.toString();
    requests.push_back(words);
    return true;
  }
  // The inhibitor handed out `n`-th is let go by everyone who held it.
  bool released(std::size_t n) const {
    pollfd p{readEnds.at(n), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }
  std::vector<int> readEnds;
  std::vector<QStringList> requests;
};

class SleepWatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("sleep-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto socket = dir_ / "bus";
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>private</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
      ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    address_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Pumps Qt and the main loop (the bus is real I/O) until `done`; bounded.
  static bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      ws::test::Drain();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  static inline std::filesystem::path dir_;
  static inline pid_t daemon_ = -1;
  static inline std::string address_;
};

TEST_F(SleepWatcherTest, WillSleepOnTheMainThreadWithTheInhibitorHeldThenReleasedAndTakenAgainAfterWake) {
  auto login = QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("fake-login1"));
  ASSERT_TRUE(login.isConnected()) << login.lastError().message().toStdString();
  FakeLogin1 fake;
  ASSERT_TRUE(login.registerService(QStringLiteral("org.freedesktop.login1")));
  ASSERT_TRUE(login.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &fake));

  auto center = std::make_shared<NSNotificationCenter>();
  const auto mainThread = std::this_thread::get_id();
  int willSleep = 0, didWake = 0;
  bool heldDuringWillSleep = false, onMainThread = true;
  std::unique_ptr<SleepWatcher> watcher;
  center->addObserver(
      this,
      [&](const NSNotification& n) {
        onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
        if (n.name() == NSWorkspaceWillSleepNotification) {
          ++willSleep;
          heldDuringWillSleep = watcher->holdsInhibitor() && !fake.released(0);
        } else if (n.name() == NSWorkspaceDidWakeNotification) {
          ++didWake;
        }
      },
      "", nullptr);
  watcher = SleepWatcher::start(center);
  ASSERT_TRUE(watcher->isConnected());
  ASSERT_TRUE(until([&] { return watcher->holdsInhibitor(); }));
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].at(0), "sleep");
  EXPECT_EQ(fake.requests[0].at(3), "delay");

  auto signal = [&](bool sleeping) {
    QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("PrepareForSleep"));
    m << sleeping;
    return login.send(m);
  };
  ASSERT_TRUE(signal(true));
  ASSERT_TRUE(until([&] { return willSleep == 1; }));
  EXPECT_TRUE(heldDuringWillSleep);
  EXPECT_TRUE(until([&] { return fake.released(0); }));
  EXPECT_FALSE(watcher->holdsInhibitor());
  EXPECT_EQ(didWake, 0);

  ASSERT_TRUE(signal(false));
  ASSERT_TRUE(until([&] { return didWake == 1; }));
  EXPECT_TRUE(until([&] { return watcher->holdsInhibitor() && fake.requests.size() == 2; }));
  EXPECT_FALSE(fake.released(1));
  EXPECT_EQ(willSleep, 1);
  EXPECT_TRUE(onMainThread);

  watcher.reset();
  EXPECT_TRUE(until([&] { return fake.released(1); }));
  center->removeObserver(this);
  login.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
  for (int fd : fake.readEnds) ::close(fd);
}

}  // namespace
