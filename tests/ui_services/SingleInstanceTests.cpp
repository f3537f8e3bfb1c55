// One instance per user: a later start hands its files to the first and
// ends; the first gets them on its main queue.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "ServicesTestSupport.h"
#include "dispatch/RunLoop.h"
#include "ui/SingleInstance.h"

namespace {

using uitest::Child;
using uitest::PrivateFoldersTest;

// Checks from two sides that starts with the same identifier end up as one instance. One fixture
// starts a helper program as real processes, waits for its "ready" line and compares what each
// process prints. The other holds the primary inside the test process, writes framed bytes to its
// socket by hand and runs the main loop until the messages have arrived. Both use private folders,
// so socket and lock file belong to the running test alone.
constexpr char kSingleInstanceApp[] = UI_SERVICES_APP;
constexpr char kTestID[] = "com.marivane.test.SingleInstance";

class OpenFileAcrossProcesses : public PrivateFoldersTest {
 protected:
  // Starts the first instance and waits until it serves its socket.
  void startFirst(Child& first, const std::string& id = kTestID) {
    ASSERT_TRUE(first.start({kSingleInstanceApp, "instance", id}));
    // The program prints this line after it has become the instance; a start made earlier could
    // win the place itself. The newline makes the match cover the whole pid.
    ASSERT_TRUE(first.waitForOutput("ready " + std::to_string(first.pid()) + "\n")) << first.errors();
  }
  std::string alreadyRunning(const Child& first) {
    return "ui-services-app: already running (pid " + std::to_string(first.pid()) + ")\n";
  }
};

TEST_F(OpenFileAcrossProcesses, ASecondStartHandsItsFilesToTheFirstAsAbsolutePaths) {
  Child first;
  startFirst(first);
  std::string work = root_ + "/work";
  uitest::fs::create_directories(work + "/sub");

  Child second;
  // The relative names are resolved against the second process's working folder, not the first's:
  // "sub/../other.kesto" has to arrive as work + "/other.kesto".
  ASSERT_TRUE(second.start({kSingleInstanceApp, "instance", kTestID, "live.kesto", "sub/../other.kesto", "/abs/third.kesto"}, work));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.errors(), alreadyRunning(first));
  EXPECT_EQ(second.output(), "");

  // Waiting for the last file means the two before it are already printed, so the full comparison
  // also proves their order.
  ASSERT_TRUE(first.waitForOutput("open /abs/third.kesto\n")) << first.output();
  EXPECT_EQ(first.output(), "ready " + std::to_string(first.pid()) + "\nopen " + work + "/live.kesto\nopen " + work +
                                "/other.kesto\nopen /abs/third.kesto\n");
}

TEST_F(OpenFileAcrossProcesses, ASecondStartWithoutFilesReopensTheFirstThroughAPrivateSocket) {
  Child first;
  startFirst(first);
  Child second;
  ASSERT_TRUE(second.start({kSingleInstanceApp, "instance", kTestID}));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.errors(), alreadyRunning(first));
  EXPECT_TRUE(first.waitForOutput("reopen\n")) << first.output();

  struct stat st{};
  ASSERT_EQ(::stat(ws::InstanceSocketPath(kTestID).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for the owner only, so other users cannot connect.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ws::InstanceSocketPath(kTestID), runtime_ + "/marivane/" + kTestID + ".socket");
  EXPECT_EQ(uitest::ReadFile(ws::InstanceLockPath(kTestID)), std::to_string(first.pid()) + "\n");
  EXPECT_EQ(ws::RunningInstancePid(kTestID), first.pid());
}

TEST_F(OpenFileAcrossProcesses, WhenTheFirstEndsOrDiesTheNextStartIsTheFirst) {
  {
    Child first;
    startFirst(first);
    EXPECT_EQ(first.wait(), 0);  // standard input closed: it ends normally
    // A normal end removes the socket file, unlike the kill below.
    EXPECT_FALSE(uitest::fs::exists(ws::InstanceSocketPath(kTestID)));
    EXPECT_FALSE(ws::RunningInstancePid(kTestID));
  }
  Child killed;
  startFirst(killed);
  // SIGKILL leaves the process no chance to clean up, so the next start meets a stale socket file
  // and must still become the first.
  killed.kill(SIGKILL);
  killed.wait();
  EXPECT_TRUE(uitest::fs::exists(ws::InstanceSocketPath(kTestID)));  // left behind

  Child next;
  startFirst(next);
  Child second;
  ASSERT_TRUE(second.start({kSingleInstanceApp, "instance", kTestID, "/after/crash.kesto"}));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.errors(), alreadyRunning(next));
  EXPECT_TRUE(next.waitForOutput("open /after/crash.kesto\n")) << next.output();
}

TEST_F(OpenFileAcrossProcesses, EachApplicationHasItsOwnInstance) {
  Child first;
  startFirst(first, "com.marivane.test.One");
  Child other;
  startFirst(other, "com.marivane.test.Two");
  EXPECT_EQ(ws::RunningInstancePid("com.marivane.test.One"), first.pid());
  EXPECT_EQ(ws::RunningInstancePid("com.marivane.test.Two"), other.pid());
}

// A long runtime folder puts the socket's path past what a socket address
// holds: the instance still holds there, for other processes and this one.
TEST_F(OpenFileAcrossProcesses, ASocketPathTooLongForAnAddressStillKeepsOneInstance) {
  // This folder adds 101 characters with its slash, and "/marivane/", the identifier and ".socket"
  // add 49 more. That is past the 108 bytes of a Linux socket address, however short runtime_ is.
  const std::string deep = runtime_ + "/" + std::string(100, 'r');
  uitest::fs::create_directories(deep);
  uitest::fs::permissions(deep, uitest::fs::perms::owner_all);
  // Children copy the environment when they start, so this has to come before startFirst.
  env_.set("XDG_RUNTIME_DIR", deep);
  // A path of exactly this size is already too long, as the ending null needs a byte too.
  ASSERT_GE(ws::InstanceSocketPath(kTestID).size(), sizeof(sockaddr_un{}.sun_path));

  Child first;
  startFirst(first);
  Child second;
  ASSERT_TRUE(second.start({kSingleInstanceApp, "instance", kTestID, "/abs/deep.kesto"}));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.errors(), alreadyRunning(first));
  EXPECT_TRUE(first.waitForOutput("open /abs/deep.kesto\n")) << first.output();

  struct stat st{};
  ASSERT_EQ(::stat(ws::InstanceSocketPath(kTestID).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(ws::RunningInstancePid(kTestID), first.pid());
  ws::SingleInstance here(kTestID);
  // No files means a reopen message. The handler can be null because this start hands over and
  // receives nothing itself.
  EXPECT_EQ(here.start({}, nullptr), ws::SingleInstance::Result::HandedOver);
  EXPECT_EQ(here.runningPid(), first.pid());
  EXPECT_TRUE(first.waitForOutput("reopen\n")) << first.output();

  // An identifier too long even for the way through the folder: the start
  // fails and says why, rather than running as a second instance.
  const std::string longID = "com.marivane." + std::string(120, 'x');
  std::string error;
  // The identifier alone has 13 + 120 = 133 characters, so even the bare file name does not fit an
  // address.
  EXPECT_EQ(ws::SingleInstance(longID).start({}, nullptr, &error), ws::SingleInstance::Result::Failed);
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

// The primary in this process, reached by hand-made messages.
class InstanceSocket : public PrivateFoldersTest {
 protected:
  void SetUp() override {
    PrivateFoldersTest::SetUp();
    instance_ = std::make_unique<ws::SingleInstance>(kTestID);
    // The handler fills received_ while receivedCount() runs the main loop, so tests look at it
    // after that call.
    ASSERT_EQ(instance_->start({}, [this](const ws::InstanceMessage& m) { received_.push_back(m); }),
              ws::SingleInstance::Result::Primary);
  }
  void TearDown() override {
    // The instance goes first: its handler uses received_, which is declared later and so
    // destroyed earlier, and its socket lies in the folder that the base class removes.
    instance_.reset();
    PrivateFoldersTest::TearDown();
  }

  int connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = ws::InstanceSocketPath(kTestID);
    // The ending null is copied too, so the path has to be shorter than sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  // Four length bytes, highest first, then the body: 4097 is sent as 00 00 10 01. The length is a
  // separate argument so that a test can announce more than it sends.
  static std::string frame(const std::string& body, std::uint32_t length) {
    std::string bytes = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
    return bytes + body;
  }
  static std::string frame(const std::string& body) { return frame(body, static_cast<std::uint32_t>(body.size())); }
  static void send(int fd, const std::string& bytes) {
    // With MSG_NOSIGNAL a closed connection fails the assertion instead of ending the test program
    // by SIGPIPE.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the primary closes the connection.
  static bool closedByPeer(int fd) {
    char c;
    // Zero is an orderly end of stream; data or a read error does not count as closed.
    return ::read(fd, &c, 1) == 0;
  }
  bool receivedCount(std::size_t n) {
    // More than n messages also end the wait, so tests compare the contents afterwards.
    return dispatch::RunMainLoopUntil([&] { return received_.size() >= n; }, 20000);
  }

  std::unique_ptr<ws::SingleInstance> instance_;
  std::vector<ws::InstanceMessage> received_;
};

TEST_F(InstanceSocket, MalformedAndRelativeMessagesAreDroppedWithALogLine) {
  ::testing::internal::CaptureStderr();
  // Exactly at the limit, this message must still be accepted.
  std::string longest(ws::kInstanceMessageMaxBytes, 'x');
  longest[0] = '/';
  int fd = connect();
  // Six frames go out in one write, so only their lengths separate them. The first three are to be
  // dropped; the empty body is a reopen. The explicit 11 keeps the null byte inside the string.
  send(fd, frame("relative/file.kesto") + frame("/bad\xff\xfe.kesto") + frame(std::string("/nul\0.kesto", 11)) +
               frame("/good.kesto") + frame("") + frame(longest));
  // The longest message is last, so once it is here the dropped ones have been dealt with and
  // logged.
  ASSERT_TRUE(receivedCount(3));
  ::close(fd);
  std::string log = ::testing::internal::GetCapturedStderr();

  std::vector<ws::InstanceMessage> expected{{ws::InstanceMessage::Kind::OpenFile, "/good.kesto"},
                                            {ws::InstanceMessage::Kind::Reopen, ""},
                                            {ws::InstanceMessage::Kind::OpenFile, longest}};
  EXPECT_EQ(received_, expected);
  EXPECT_NE(log.find("dropped a relative path from a later start: relative/file.kesto"), std::string::npos) << log;
  // Two such lines are expected, one for the invalid UTF-8 and one for the embedded null; the
  // relative path has its own wording.
  std::size_t first = log.find("dropped a malformed message");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("dropped a malformed message", first + 1), std::string::npos) << log;
}

TEST_F(InstanceSocket, AnOversizeMessageEndsItsConnectionAndOthersStillArrive) {
  ::testing::internal::CaptureStderr();
  int oversize = connect();
  // The slash makes the body one byte longer than the limit, hence the 4097 in the log line.
  send(oversize, frame("/" + std::string(ws::kInstanceMessageMaxBytes, 'y')));
  EXPECT_TRUE(closedByPeer(oversize));
  ::close(oversize);
  int partial = connect();
  // Announces 100 bytes but delivers 4 before closing; the incomplete path must never reach the
  // handler.
  send(partial, frame("/cut", 100));
  ::close(partial);

  int fd = connect();
  send(fd, frame("/after.kesto"));
  ::close(fd);
  ASSERT_TRUE(receivedCount(1));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(received_, (std::vector<ws::InstanceMessage>{{ws::InstanceMessage::Kind::OpenFile, "/after.kesto"}}));
  EXPECT_NE(log.find("dropped an oversize message (4097 bytes) from a later start"), std::string::npos) << log;
}

TEST_F(InstanceSocket, AStartInThisProcessHandsOverLikeAnyOther) {
  ws::SingleInstance second(kTestID);
  // The main loop is not running yet, so the handover must complete without it; only delivery
  // waits for receivedCount().
  EXPECT_EQ(second.start({"/one.kesto"}, nullptr), ws::SingleInstance::Result::HandedOver);
  EXPECT_EQ(second.runningPid(), ::getpid());
  ASSERT_TRUE(receivedCount(1));
  EXPECT_EQ(received_.front().path, "/one.kesto");

  // The identifier becomes part of file names, so one with a slash is refused.
  EXPECT_EQ(ws::SingleInstance("bad/../id").start({}, nullptr), ws::SingleInstance::Result::Failed);
  EXPECT_FALSE(ws::IsUsableBundleIdentifier(".hidden"));
  EXPECT_FALSE(ws::IsUsableBundleIdentifier(""));
  EXPECT_TRUE(ws::IsUsableBundleIdentifier("com.marivane.MarivaneControl"));
}

}  // namespace
