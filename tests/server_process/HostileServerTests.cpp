// The client's socket transport against scripted servers: one that answers
// values of the wrong form (anything that took the server's socket path
// can send anything, and the caller must never take plain bytes for a
// reference, or find a reference among plain bytes), silent ones, and one
// whose change notices the test sends at the moments it picks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "hal/AudioServerPlugIn.h"
#include "hal/SocketTransport.h"
#include "hal/WireProtocol.h"

namespace {

using namespace hal::wire;

// A listening socket in a directory of its own, served by one thread that
// gets the listener; the destructor shuts the listener down, which ends
// the thread's accept, and removes the directory. Declared as the last
// member of its server, it ends before what the serving thread uses.
class HostileServerListener {
 public:
  HostileServerListener(const char* prefix, std::function<void(int listener)> serve) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ + "/server.socket";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([serve = std::move(serve), fd = listener_] { serve(fd); });
  }
  ~HostileServerListener() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int listener_ = -1;
  std::thread thread_;
};

// Reads the frames a client sends on fd and hands each to onFrame, until
// the client leaves or sends what is no frame.
template <class OnFrame>
void ForEachFrame(int fd, OnFrame onFrame) {
  FrameReader frames;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0 || !frames.append(buffer, static_cast<std::size_t>(n))) return;
    Header header;
    std::vector<std::uint8_t> body;
    while (frames.next(&header, &body)) onFrame(header);
  }
}

// Answers the hello, then each GetData with the next of `answers` and
// every other request with a bare success, on one connection.
class ScriptedValueServer {
 public:
  // `references`: the custom properties the hello names as carrying
  // property lists.
  // `sizes`: the answers to GetSize, in turn.
  explicit ScriptedValueServer(std::vector<Value> answers, std::vector<std::uint32_t> references = {},
                               std::vector<std::uint32_t> sizes = {})
      : answers_(std::move(answers)), references_(std::move(references)), sizes_(std::move(sizes)) {}
  const std::string& path() const { return listener_.path(); }

 private:
  void serve(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::size_t next = 0, nextSize = 0;
    ForEachFrame(fd, [&](const Header& header) {
      if (header.type == MessageType::StartListening || header.type == MessageType::StopListening) return;
      Writer w;
      w.u32(0);
      if (header.type == MessageType::Hello) {
        w.u32(1).u8(0).u32(static_cast<std::uint32_t>(references_.size()));
        for (std::uint32_t selector : references_) w.u32(selector).u8(1).u8(0);
      }
      if (header.type == MessageType::GetData) w.value(next < answers_.size() ? answers_[next++] : Value{});
      if (header.type == MessageType::GetSize && nextSize < sizes_.size()) w.u32(sizes_[nextSize++]);
      SendAll(fd, w.frame(MessageType::Reply, header.sequence));
    });
    ::close(fd);
  }

  std::vector<Value> answers_;
  std::vector<std::uint32_t> references_;
  std::vector<std::uint32_t> sizes_;
  HostileServerListener listener_{"hostile-server", [this](int listener) { serve(listener); }};
};

Value PropertyListValue(CFTypeRef value) {
  Value out;
  EXPECT_TRUE(SerialiseReference(value, &out));
  return out;
}

TEST(HostileServer, AValueOfTheOtherFormThanThePropertysIsTheServersError) {
  const double rate = 48000.0;
  Value rawRate{Value::Kind::Raw, std::vector<std::uint8_t>(sizeof rate)};
  std::memcpy(rawRate.bytes.data(), &rate, sizeof rate);
  // Eight bytes that would read as a pointer.
  const Value rawPointer{Value::Kind::Raw, {0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xBE, 0xAD, 0xDE}};
  ScriptedValueServer server({rawPointer, PropertyListValue(CFSTR("48000")), rawPointer,
                              PropertyListValue(CFSTR("Unit")), rawRate});
  hal::SocketTransport transport(server.path());
  ASSERT_TRUE(transport.isConnected());

  const AudioObjectPropertyAddress name{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  const AudioObjectPropertyAddress nominalRate{kAudioDevicePropertyNominalSampleRate,
                                               kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  const AudioObjectPropertyAddress sourceName{kAudioDevicePropertyClockSourceNameForIDCFString,
                                              kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

  // Plain bytes where a property list belongs: no reference for the caller.
  CFStringRef text = nullptr;
  UInt32 size = sizeof text;
  EXPECT_EQ(transport.getPropertyData(2, name, 0, nullptr, &size, &text), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(text, nullptr);

  // A property list where plain bytes belong: the caller's bytes untouched.
  double read = -1;
  size = sizeof read;
  EXPECT_EQ(transport.getPropertyData(2, nominalRate, 0, nullptr, &size, &read), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(read, -1);

  // A translation whose output is a reference, answered with plain bytes.
  UInt32 sourceID = 1;
  CFStringRef translated = nullptr;
  AudioValueTranslation translation{&sourceID, sizeof sourceID, &translated, sizeof translated};
  size = sizeof translation;
  EXPECT_EQ(transport.getPropertyData(2, sourceName, 0, nullptr, &size, &translation),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(translated, nullptr);

  // Values of the right form still cross.
  size = sizeof text;
  ASSERT_EQ(transport.getPropertyData(2, name, 0, nullptr, &size, &text), kAudioHardwareNoError);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(CFEqual(text, CFSTR("Unit")));
  CFRelease(text);
  size = sizeof read;
  ASSERT_EQ(transport.getPropertyData(2, nominalRate, 0, nullptr, &size, &read), kAudioHardwareNoError);
  EXPECT_EQ(read, 48000.0);
}

// The custom-property list's readers take every property it names for one
// whose value is a property list; a server whose list names more of them
// than its hello would have plain bytes taken for a reference.
TEST(HostileServer, TheCustomPropertyListNamesOnlyPropertiesTheHelloCarriesAsPropertyLists) {
  const AudioServerPlugInCustomPropertyInfo records[] = {
      {FourCC("AEaa"), kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, 0},
      {FourCC("AEbb"), kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, 0},  // not in the hello
      {FourCC("AEcc"), kAudioServerPlugInCustomPropertyDataTypeNone, 0},
      {FourCC("AEdd"), kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
       kAudioServerPlugInCustomPropertyDataTypeCFPropertyList},
  };
  Value list{Value::Kind::Raw, std::vector<std::uint8_t>(sizeof records)};
  std::memcpy(list.bytes.data(), records, sizeof records);
  ScriptedValueServer server({list, list}, {FourCC("AEaa"), FourCC("AEcc"), FourCC("AEdd")});
  hal::SocketTransport transport(server.path());
  ASSERT_TRUE(transport.isConnected());

  const AudioObjectPropertyAddress custom{kAudioObjectPropertyCustomPropertyInfoList,
                                          kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  AudioServerPlugInCustomPropertyInfo read[4] = {};
  UInt32 size = sizeof read;
  ASSERT_EQ(transport.getPropertyData(2, custom, 0, nullptr, &size, read), kAudioHardwareNoError);
  ASSERT_EQ(size, 3 * sizeof(AudioServerPlugInCustomPropertyInfo));
  EXPECT_EQ(read[0].mSelector, FourCC("AEaa"));
  EXPECT_EQ(read[1].mSelector, FourCC("AEcc"));
  EXPECT_EQ(read[2].mSelector, FourCC("AEdd"));
  EXPECT_EQ(read[2].mQualifierDataType, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList);

  // A buffer for fewer records than the server sends: what fits, then left out.
  AudioServerPlugInCustomPropertyInfo two[2] = {};
  size = sizeof two;
  ASSERT_EQ(transport.getPropertyData(2, custom, 0, nullptr, &size, two), kAudioHardwareNoError);
  ASSERT_EQ(size, sizeof(AudioServerPlugInCustomPropertyInfo));
  EXPECT_EQ(two[0].mSelector, FourCC("AEaa"));
}

// A size no value on the wire can have is the server's error: a caller
// would allocate it before the get that must fail.
TEST(HostileServer, ASizeLargerThanAnyValueTheWireCarriesIsTheServersError) {
  ScriptedValueServer server({}, {}, {0xFFFFFFF0u, kMaxBodySize, 4096});
  hal::SocketTransport transport(server.path());
  ASSERT_TRUE(transport.isConnected());
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  for (UInt32 tooLarge : {0xFFFFFFF0u, kMaxBodySize}) {
    UInt32 size = 7;
    EXPECT_EQ(transport.getPropertyDataSize(1, devices, 0, nullptr, &size), kAudioHardwareUnspecifiedError)
        << tooLarge;
    EXPECT_EQ(size, 7u) << tooLarge;
  }
  UInt32 size = 0;
  ASSERT_EQ(transport.getPropertyDataSize(1, devices, 0, nullptr, &size), kAudioHardwareNoError);
  EXPECT_EQ(size, 4096u);
}

}  // namespace

namespace {

// Accepts connections and reads what comes, answering nothing but (when
// asked to) the hello: a server that hangs, or whatever else took the
// socket path.
class SilentServer {
 public:
  explicit SilentServer(bool answerHello) : answerHello_(answerHello) {}
  const std::string& path() const { return listener_.path(); }
  // Requests other than the hello read so far.
  int requests() const { return requests_.load(); }
  // Hellos read so far.
  int hellos() const { return hellos_.load(); }
  // Connections the client ended.
  int hangUps() const { return hangUps_.load(); }

 private:
  void serve(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ForEachFrame(fd, [&](const Header& header) {
        if (header.type != MessageType::Hello) {
          ++requests_;
          return;
        }
        ++hellos_;
        if (answerHello_) {
          Writer w;
          w.u32(0).u32(1).u8(0).u32(0);
          SendAll(fd, w.frame(MessageType::Reply, header.sequence));
        }
      });
      ++hangUps_;
      ::close(fd);
    }
  }

  const bool answerHello_;
  std::atomic<int> requests_{0}, hellos_{0}, hangUps_{0};
  HostileServerListener listener_{"silent-server", [this](int listener) { serve(listener); }};
};

// Waits (briefly, in real time) for another thread to reach a point.
template <class Done>
bool SilentServerEventually(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

TEST(HostileServer, ACallTheServerNeverAnswersFailsAfterItsTimeLimitOnTheClock) {
  dispatch::UseManualClock();
  SilentServer server(true);
  hal::SocketTransport transport(server.path());
  ASSERT_TRUE(transport.isConnected());
  const AudioObjectPropertyAddress nominalRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
  std::atomic<bool> returned{false};
  OSStatus status = 0;
  std::thread caller([&] {
    double rate = 0;
    UInt32 size = sizeof rate;
    status = transport.getPropertyData(2, nominalRate, 0, nullptr, &size, &rate);
    returned = true;
  });
  ASSERT_TRUE(SilentServerEventually([&] { return server.requests() == 1; }));
  // A slow answer is waited for...
  dispatch::AdvanceClock(std::chrono::seconds(59), std::chrono::seconds(1));
  EXPECT_FALSE(returned.load());
  // ...an answer that never comes is not: the call fails, and the
  // connection it was made on ends.
  dispatch::AdvanceClock(std::chrono::seconds(2), std::chrono::seconds(1));
  caller.join();
  EXPECT_EQ(status, kAudioHardwareNotRunningError);
  EXPECT_TRUE(SilentServerEventually([&] { return server.hangUps() >= 1; }));
}

TEST(HostileServer, AHelloTheServerNeverAnswersLeavesTheClientUnconnectedAfterItsTimeLimit) {
  dispatch::UseManualClock();
  SilentServer server(false);
  std::atomic<bool> constructed{false};
  std::unique_ptr<hal::SocketTransport> transport;
  std::thread connecting([&] {
    transport = std::make_unique<hal::SocketTransport>(server.path());
    constructed = true;
  });
  ASSERT_TRUE(SilentServerEventually([&] { return server.hellos() == 1; }));
  dispatch::AdvanceClock(std::chrono::seconds(59), std::chrono::seconds(1));
  EXPECT_FALSE(constructed.load());
  dispatch::AdvanceClock(std::chrono::seconds(2), std::chrono::seconds(1));
  connecting.join();
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->isConnected());
  // Every call now fails at once, as while no server runs.
  double rate = 0;
  UInt32 size = sizeof rate;
  const AudioObjectPropertyAddress nominalRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
  EXPECT_EQ(transport->getPropertyData(2, nominalRate, 0, nullptr, &size, &rate), kAudioHardwareNotRunningError);
  transport.reset();
}

}  // namespace

namespace {

// How a scripted server's hello answers a client that asks for its
// notices on a socket of their own.
enum class NoticeSocket {
  None,            // notices come among the replies
  Apart,           // one socket of their own, as the server hands it over
  TwoDescriptors,  // the reply says so but carries two descriptors
  APipe,           // the reply says so but carries a pipe's end
};

// Answers the hello and every get of a value with `value`, and sends the
// change notices the test asks for when it asks, on one connection (and
// the notices' own socket when it hands one over); keeps the type and
// number of every request it reads.
class NoticeScriptServer {
 public:
  explicit NoticeScriptServer(NoticeSocket mode = NoticeSocket::None) : mode_(mode) {}
  const std::string& path() const { return listener_.path(); }
  std::atomic<double> value{0};
  // Hellos answered so far.
  std::atomic<int> hellos{0};

  // The number of the `nth` (from 1) request of `type` read, once it is
  // read; nothing when none comes (briefly, in real time).
  std::optional<std::uint32_t> waitForRequest(MessageType type, int nth) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex_);
        int seen = 0;
        for (const auto& [t, sequence] : requests_)
          if (t == type && ++seen == nth) return sequence;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // A notice of one property with its value, as read by the server when
  // `lastRequest` was the last of the client's numbered sets and starts it
  // had taken in.
  void notice(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t lastRequest,
              double noticeValue) {
    Writer w;
    w.u32(object).u32(1).address(address).u32(lastRequest);
    w.u8(1).u32(sizeof noticeValue).value(RawDouble(noticeValue));
    std::lock_guard lock(writeMutex_);
    ++noticesSent_;
    if (holding_) {
      held_.push_back(w.frame(MessageType::Notice, 0));
    } else {
      sendNoticeLocked(w.frame(MessageType::Notice, 0));
    }
  }
  // Notices from here on are counted as sent in the replies but stay
  // here until release(): on a socket of their own, as the notices a slow
  // reader has not read yet.
  void hold() {
    std::lock_guard lock(writeMutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(writeMutex_);
    holding_ = false;
    for (const auto& frame : held_) sendNoticeLocked(frame);
    held_.clear();
  }
  // Bytes of the test's choosing on the notices' own socket.
  void sendOnNoticeSocket(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(writeMutex_);
    if (noticeFd_ >= 0) SendAll(noticeFd_, bytes);
  }
  // Whether the client has read everything sent on the notices' own
  // socket (the socket keeps what it sent until then).
  bool noticeSocketDrained() {
    std::lock_guard lock(writeMutex_);
    int unread = 0;
    return noticeFd_ >= 0 && ::ioctl(noticeFd_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }
  // Closes the notices' own socket; the request socket stays.
  void closeNoticeSocket() {
    std::lock_guard lock(writeMutex_);
    if (noticeFd_ >= 0) ::close(noticeFd_);
    noticeFd_ = -1;
  }

 private:
  static Value RawDouble(double v) {
    Value out{Value::Kind::Raw, std::vector<std::uint8_t>(sizeof v)};
    std::memcpy(out.bytes.data(), &v, sizeof v);
    return out;
  }
  void sendNoticeLocked(const std::vector<std::uint8_t>& frame) {
    const int fd = mode_ == NoticeSocket::None ? fd_ : noticeFd_;
    if (fd >= 0) SendAll(fd, frame);
  }
  // The hello's reply, with the notices' socket (or what the mode hands
  // over in its place).
  void answerHello(const Header& header) {
    ++hellos;  // before the reply, which the client may act on at once
    Writer w;
    w.u32(0).u32(1).u8(0).u32(0);  // no custom properties
    std::lock_guard lock(writeMutex_);
    if (mode_ == NoticeSocket::None) {
      SendAll(fd_, w.frame(MessageType::Reply, header.sequence));
    } else {
      w.u8(1);
      int pair[2] = {-1, -1};
      if (mode_ == NoticeSocket::APipe) {
        EXPECT_EQ(::pipe2(pair, O_CLOEXEC), 0);
      } else {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      }
      const int handed[2] = {pair[1], pair[1]};
      const auto frame = w.frame(MessageType::Reply, header.sequence);
      SendWithDescriptors(fd_, frame.data(), frame.size(), handed, mode_ == NoticeSocket::TwoDescriptors ? 2 : 1);
      ::close(pair[1]);
      if (noticeFd_ >= 0) ::close(noticeFd_);
      noticeFd_ = pair[0];
      noticesApart_ = true;
    }
  }
  void serve(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(writeMutex_);
        fd_ = fd;
        noticesApart_ = false;
        noticesSent_ = 0;
      }
      ForEachFrame(fd, [&](const Header& header) {
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(header.type, header.sequence);
        }
        if (header.type == MessageType::StartListening || header.type == MessageType::StopListening) return;
        if (header.type == MessageType::Hello) return answerHello(header);
        std::lock_guard lock(writeMutex_);
        Writer w;
        w.u32(0);
        if (noticesApart_) w.u32(noticesSent_);
        if (header.type == MessageType::GetData) w.value(RawDouble(value.load()));
        SendAll(fd_, w.frame(MessageType::Reply, header.sequence));
      });
      std::lock_guard lock(writeMutex_);
      ::close(fd);
      fd_ = -1;
    }
  }

  const NoticeSocket mode_;
  std::mutex mutex_;
  std::vector<std::pair<MessageType, std::uint32_t>> requests_;
  std::mutex writeMutex_;
  int fd_ = -1;
  int noticeFd_ = -1;
  bool noticesApart_ = false;
  std::uint32_t noticesSent_ = 0;
  bool holding_ = false;
  std::vector<std::vector<std::uint8_t>> held_;
  // Closes the last notices' socket once the listener below has stopped
  // serving: a hello answered while the server goes (a client's retry)
  // hands over a socket of its own.
  struct NoticeSocketCloser {
    int* fd;
    ~NoticeSocketCloser() {
      if (*fd >= 0) ::close(*fd);
    }
  } noticeSocketCloser_{&noticeFd_};
  HostileServerListener listener_{"notice-server", [this](int listener) { serve(listener); }};
};

// A client answers a get from a notice's value only while it hears every
// later change of the property. A notice already on its way when the
// client stops listening, or read by the server before it took in the
// client's next start, may be older than a change the client never heard
// of: the get asks the server.
class ScriptedServer : public ::testing::TestWithParam<NoticeSocket> {};

TEST_P(ScriptedServer, ANoticeFromBeforeTheClientStoppedOrStartedAgainLeavesNoValueForAGet) {
  dispatch::UseManualClock();  // the values' short life does not run out under a loaded machine
  NoticeScriptServer server(GetParam());
  server.value = 96000;
  hal::SocketTransport transport(server.path());
  ASSERT_TRUE(transport.isConnected());
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  constexpr AudioObjectID kDevice = 2;
  std::atomic<int> notices{0};
  transport.setChangeSink([&](AudioObjectID, UInt32, const AudioObjectPropertyAddress*) { ++notices; });
  // The notice, once the client has taken it in.
  auto deliver = [&](std::uint32_t lastRequest, double noticeValue) {
    const int before = notices.load();
    server.notice(kDevice, rate, lastRequest, noticeValue);
    return SilentServerEventually([&] { return notices.load() > before; });
  };
  // A get: the value, and whether it asked the server.
  struct Read {
    double value = 0;
    bool asked = false;
  };
  auto get = [&] {
    Read read;
    UInt32 size = sizeof read.value;
    const std::uint64_t trips = transport.roundTrips();
    EXPECT_EQ(transport.getPropertyData(kDevice, rate, 0, nullptr, &size, &read.value), kAudioHardwareNoError);
    read.asked = transport.roundTrips() != trips;
    return read;
  };

  // Listening: the notice's value answers the get.
  transport.startListening(kDevice, rate);
  const std::optional<std::uint32_t> started = server.waitForRequest(MessageType::StartListening, 1);
  ASSERT_TRUE(started.has_value());
  const std::uint32_t firstStart = *started;
  ASSERT_TRUE(deliver(firstStart, 48000));
  Read read = get();
  EXPECT_EQ(read.value, 48000);
  EXPECT_FALSE(read.asked);

  // Stopped: a notice the server sent before it took in the stop.
  transport.stopListening(kDevice, rate);
  ASSERT_TRUE(server.waitForRequest(MessageType::StopListening, 1).has_value());
  ASSERT_TRUE(deliver(firstStart, 44100));
  read = get();
  EXPECT_EQ(read.value, 96000) << "a notice read after the client stopped listening";
  EXPECT_TRUE(read.asked);

  // Listening again: a notice read by the server before it took in the new
  // start, then one read after it.
  transport.startListening(kDevice, rate);
  const std::uint32_t secondStart = server.waitForRequest(MessageType::StartListening, 2).value_or(0);
  ASSERT_NE(secondStart, firstStart) << "starts of listening are numbered as requests are";
  ASSERT_TRUE(deliver(firstStart, 44100));
  read = get();
  EXPECT_EQ(read.value, 96000) << "a notice read by the server before the client started listening again";
  EXPECT_TRUE(read.asked);
  ASSERT_TRUE(deliver(secondStart, 88200));
  read = get();
  EXPECT_EQ(read.value, 88200);
  EXPECT_FALSE(read.asked);

  // A start of listening to another property leaves this one's values
  // alone: it was heard all along.
  const AudioObjectPropertyAddress running{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  transport.startListening(kDevice, running);
  ASSERT_TRUE(server.waitForRequest(MessageType::StartListening, 3).has_value());
  ASSERT_TRUE(deliver(secondStart, 176400));
  read = get();
  EXPECT_EQ(read.value, 176400);
  EXPECT_FALSE(read.asked) << "a value heard all along, after another property's start";
  transport.stopListening(kDevice, running);
  transport.stopListening(kDevice, rate);
}

// A notice's value answers a get also when the client listens to the
// property through a wildcard that covers it, from a start the server had
// taken in; a wildcard of another selector or scope, or a start the server
// took in after it read the value, leaves the get to the server.
TEST_P(ScriptedServer, ANoticesValueAnswersAGetWhenAWildcardTheClientListensToCoversIt) {
  dispatch::UseManualClock();  // the values' short life does not run out under a loaded machine
  NoticeScriptServer server(GetParam());
  server.value = 96000;
  constexpr AudioObjectID kDevice = 2;
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  const UInt32 wildSelector = kAudioObjectPropertySelectorWildcard, wildScope = kAudioObjectPropertyScopeWildcard,
               wildElement = kAudioObjectPropertyElementWildcard;
  struct Row {
    const char* what;
    AudioObjectPropertyAddress listened;
    bool readBeforeTheStart;  // the server read the value before it took the start in
    bool answeredHere;
  };
  const Row rows[] = {
      {"every element of the selector", {rate.mSelector, rate.mScope, wildElement}, false, true},
      {"every selector of the scope and element", {wildSelector, rate.mScope, rate.mElement}, false, true},
      {"everything of the object", {wildSelector, wildScope, wildElement}, false, true},
      {"every element of another scope", {rate.mSelector, kAudioObjectPropertyScopeOutput, wildElement}, false, false},
      {"every element of another selector", {kAudioDevicePropertyDeviceIsRunning, rate.mScope, wildElement}, false,
       false},
      {"a covering wildcard started after the value was read", {wildSelector, wildScope, wildElement}, true, false},
  };
  int starts = 0;
  double noticeValue = 44100;
  for (const Row& row : rows) {
    hal::SocketTransport transport(server.path());
    ASSERT_TRUE(transport.isConnected()) << row.what;
    std::atomic<int> notices{0};
    transport.setChangeSink([&](AudioObjectID, UInt32, const AudioObjectPropertyAddress*) { ++notices; });
    transport.startListening(kDevice, row.listened);
    const std::optional<std::uint32_t> start = server.waitForRequest(MessageType::StartListening, ++starts);
    ASSERT_TRUE(start.has_value()) << row.what;
    noticeValue += 1;
    server.notice(kDevice, rate, row.readBeforeTheStart ? *start - 1 : *start, noticeValue);
    ASSERT_TRUE(SilentServerEventually([&] { return notices.load() > 0; })) << row.what;
    double got = 0;
    UInt32 size = sizeof got;
    const std::uint64_t trips = transport.roundTrips();
    ASSERT_EQ(transport.getPropertyData(kDevice, rate, 0, nullptr, &size, &got), kAudioHardwareNoError) << row.what;
    EXPECT_EQ(transport.roundTrips() == trips, row.answeredHere) << row.what;
    EXPECT_EQ(got, row.answeredHere ? noticeValue : 96000.0) << row.what;
    transport.stopListening(kDevice, row.listened);
  }
}

constexpr AudioObjectID kScriptDevice = 2;
constexpr AudioObjectPropertyAddress kScriptRate{kAudioDevicePropertyNominalSampleRate,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// A server that ends each connection once it has answered one get, with a
// change notice before the reply (among the replies, or on the notices'
// own socket it hands over with each hello). The client connects again by
// itself each time (its reader thread sees the hang-up of every connection
// in turn), and on every connection its get is answered and the notice
// heard, whether it listens or not.
TEST_P(ScriptedServer, EveryConnectionAfterAHangUpIsReadForItsHangUpRepliesAndNotices) {
  const bool apart = GetParam() == NoticeSocket::Apart;
  HostileServerListener listener("hanging-up-server", [apart](int l) {
    for (int fd; (fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      int noticeFd = -1;
      std::uint32_t noticesSent = 0;
      ForEachFrame(fd, [&](const Header& header) {
        if (header.type == MessageType::StartListening || header.type == MessageType::StopListening) return;
        Writer w;
        w.u32(0);
        if (header.type == MessageType::Hello) {
          w.u32(1).u8(0).u32(0);
          if (apart) {
            w.u8(kHelloNoticesApart);
            int pair[2] = {-1, -1};
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            const auto frame = w.frame(MessageType::Reply, header.sequence);
            SendWithDescriptors(fd, frame.data(), frame.size(), &pair[1], 1);
            ::close(pair[1]);
            noticeFd = pair[0];
            return;
          }
          SendAll(fd, w.frame(MessageType::Reply, header.sequence));
          return;
        }
        const bool get = header.type == MessageType::GetData;
        if (get) {
          Writer notice;
          notice.u32(2).u32(1).address(kScriptRate);
          SendAll(noticeFd >= 0 ? noticeFd : fd, notice.frame(MessageType::Notice, 0));
          ++noticesSent;
        }
        if (noticeFd >= 0) w.u32(noticesSent);
        if (get) {
          double value = 44100;
          w.value(Value{Value::Kind::Raw, std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value),
                                                                    reinterpret_cast<std::uint8_t*>(&value + 1))});
        }
        SendAll(fd, w.frame(MessageType::Reply, header.sequence));
        if (get) ::shutdown(fd, SHUT_RDWR);
      });
      if (noticeFd >= 0) ::close(noticeFd);
      ::close(fd);
    }
  });
  hal::SocketTransport transport(listener.path());
  std::atomic<int> heard{0};
  transport.setChangeSink([&](AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
    if (object == kScriptDevice && count == 1 && addresses[0].mSelector == kScriptRate.mSelector) ++heard;
  });
  for (std::uint64_t round = 1; round <= 6; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round));
    ASSERT_TRUE(SilentServerEventually([&] { return transport.connectionCount() == round && transport.isConnected(); }));
    const bool listening = round % 2 == 0;
    if (listening) transport.startListening(kScriptDevice, kScriptRate);
    double value = 0;
    UInt32 size = sizeof value;
    EXPECT_EQ(transport.getPropertyData(kScriptDevice, kScriptRate, 0, nullptr, &size, &value), kAudioHardwareNoError);
    EXPECT_EQ(value, 44100);
    EXPECT_TRUE(SilentServerEventually([&] { return heard.load() == static_cast<int>(round); }))
        << heard.load() << " notices heard";
    if (listening) transport.stopListening(kScriptDevice, kScriptRate);
  }
}

INSTANTIATE_TEST_SUITE_P(NoticesAmongRepliesOrApart, ScriptedServer,
                         ::testing::Values(NoticeSocket::None, NoticeSocket::Apart),
                         [](const ::testing::TestParamInfo<NoticeSocket>& info) {
                           return info.param == NoticeSocket::None ? std::string("AmongReplies")
                                                                   : std::string("Apart");
                         });


// With notices on a socket of their own, a reply can overtake a notice the
// server sent before it. Once the client holds such a reply, the value an
// older notice left no longer answers a get until the reader has taken
// in every notice sent before: the get asks the server.
TEST(NoticesApart, AReplyThatOvertakesANoticeLeavesNoValueForAGetUntilTheNoticeIsRead) {
  dispatch::UseManualClock();
  NoticeScriptServer server(NoticeSocket::Apart);
  server.value = 96000;
  hal::SocketTransport transport(server.path());
  ASSERT_TRUE(transport.isConnected());
  std::atomic<int> notices{0};
  transport.setChangeSink([&](AudioObjectID, UInt32, const AudioObjectPropertyAddress*) { ++notices; });
  auto get = [&](bool* asked) {
    double value = 0;
    UInt32 size = sizeof value;
    const std::uint64_t trips = transport.roundTrips();
    EXPECT_EQ(transport.getPropertyData(kScriptDevice, kScriptRate, 0, nullptr, &size, &value), kAudioHardwareNoError);
    *asked = transport.roundTrips() != trips;
    return value;
  };
  transport.startListening(kScriptDevice, kScriptRate);
  const std::uint32_t start = server.waitForRequest(MessageType::StartListening, 1).value_or(0);
  ASSERT_NE(start, 0u);
  server.notice(kScriptDevice, kScriptRate, start, 48000);
  ASSERT_TRUE(SilentServerEventually([&] { return notices.load() == 1; }));
  bool asked = true;
  EXPECT_EQ(get(&asked), 48000);
  EXPECT_FALSE(asked);

  // The server changes the rate and sends its notice, which the client
  // has not read when the reply to another request comes.
  server.hold();
  server.value = 44100;
  server.notice(kScriptDevice, kScriptRate, start, 44100);
  const AudioObjectPropertyAddress other{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  std::uint32_t running = 0;
  UInt32 size = sizeof running;
  ASSERT_EQ(transport.getPropertyData(kScriptDevice, other, 0, nullptr, &size, &running), kAudioHardwareNoError);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(get(&asked), 44100) << "the value of a notice older than one the client knows is on its way";
    EXPECT_TRUE(asked);
  }
  server.release();
  ASSERT_TRUE(SilentServerEventually([&] { return notices.load() == 2; }));
  EXPECT_EQ(get(&asked), 44100);
  EXPECT_FALSE(asked) << "every notice read: the last one's value answers";
  transport.stopListening(kScriptDevice, kScriptRate);
}

// The reader thread, held in a listener of one property until the test
// lets it go.
class ReaderGate {
 public:
  void listener(const AudioObjectPropertyAddress& address) {
    if (address.mSelector != kAudioDevicePropertyDeviceIsRunning) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    held_ = false;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  ~ReaderGate() { open(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// A reply that overtook a notice now on the notice socket: the get waits
// for the reader to take the notice in and answers from its value, with no
// round trip. Nothing on its way to the reader (the server claims a notice
// it never sends, or sends part of one), or a reader that takes nothing in
// (held in a listener), leaves the get to ask the server, at once or after
// a moment.
TEST(NoticesApart, AGetWaitsForANoticeOnItsWayToTheReaderAndForNothingElse) {
  dispatch::UseManualClock();
  const AudioObjectPropertyAddress running{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  enum class Then { ReaderFree, NeverSent, PartSent, ReaderHeld };
  const std::pair<Then, const char*> cases[] = {{Then::ReaderFree, "the reader free"},
                                                {Then::NeverSent, "a notice never sent"},
                                                {Then::PartSent, "part of a notice sent"},
                                                {Then::ReaderHeld, "the reader held in a listener"}};
  for (const auto& [then, name] : cases) {
    NoticeScriptServer server(NoticeSocket::Apart);
    server.value = 96000;
    hal::SocketTransport transport(server.path());
    ASSERT_TRUE(transport.isConnected()) << name;
    ReaderGate gate;
    std::atomic<int> notices{0};
    transport.setChangeSink([&](AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses) {
      ++notices;
      for (UInt32 i = 0; i < count; ++i) gate.listener(addresses[i]);
    });
    auto get = [&](bool* asked) {
      double value = 0;
      UInt32 size = sizeof value;
      const std::uint64_t trips = transport.roundTrips();
      EXPECT_EQ(transport.getPropertyData(kScriptDevice, kScriptRate, 0, nullptr, &size, &value),
                kAudioHardwareNoError);
      *asked = transport.roundTrips() != trips;
      return value;
    };
    transport.startListening(kScriptDevice, kScriptRate);
    const std::uint32_t start = server.waitForRequest(MessageType::StartListening, 1).value_or(0);
    ASSERT_NE(start, 0u) << name;
    server.notice(kScriptDevice, kScriptRate, start, 48000);
    ASSERT_TRUE(SilentServerEventually([&] { return notices.load() == 1; })) << name;
    bool asked = true;
    EXPECT_EQ(get(&asked), 48000) << name;
    EXPECT_FALSE(asked) << name;

    // The reader held in the listener of another property's notice.
    server.notice(kScriptDevice, running, start, 1);
    ASSERT_TRUE(gate.waitUntilHeld()) << name;
    // The rate changes; its notice is counted in the next reply, which
    // comes first.
    server.hold();
    server.value = 44100;
    server.notice(kScriptDevice, kScriptRate, start, 44100);
    std::uint32_t isRunning = 0;
    UInt32 size = sizeof isRunning;
    ASSERT_EQ(transport.getPropertyData(kScriptDevice, running, 0, nullptr, &size, &isRunning),
              kAudioHardwareNoError)
        << name;
    switch (then) {
      case Then::ReaderFree:
      case Then::ReaderHeld:
        server.release();  // on the notice socket now
        break;
      case Then::NeverSent:
        break;
      case Then::PartSent: {
        const auto frame = Writer().u32(kScriptDevice).u32(0).frame(MessageType::Notice, 0);
        server.sendOnNoticeSocket(std::vector<std::uint8_t>(frame.begin(), frame.end() - 1));
        break;
      }
    }
    if (then == Then::NeverSent || then == Then::PartSent) gate.open();
    if (then == Then::PartSent) {
      // The part read, the reader waits for the rest.
      const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!server.noticeSocketDrained() && std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(server.noticeSocketDrained()) << name;
    }
    // The reader free: let go once the get has begun to wait for the
    // notice, which is still on its way then; the get waits as long as it
    // takes the reader to come round to it, on a machine however busy.
    // The reader held: the get waits its moment, and asks.
    std::atomic<bool> waited{false};
    transport.setNoticeWaitHook(
        [&] {
          waited = true;
          if (then == Then::ReaderFree) gate.open();
        },
        then == Then::ReaderFree ? std::chrono::minutes(2) : std::chrono::milliseconds(0));
    EXPECT_EQ(get(&asked), 44100) << name;
    EXPECT_EQ(asked, then != Then::ReaderFree) << name;
    if (then == Then::ReaderFree || then == Then::ReaderHeld) {
      EXPECT_TRUE(waited.load()) << name;
    }
    transport.setNoticeWaitHook(nullptr);
    gate.open();
    transport.stopListening(kScriptDevice, kScriptRate);
  }
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A hello's reply that says the notices come apart must carry one socket:
// two descriptors, or a pipe, are the server's error, and the client
// keeps none of them.
TEST(HostileServer, AHelloThatHandsOverAnythingButOneNoticeSocketLeavesTheClientUnconnected) {
  dispatch::UseManualClock();
  for (NoticeSocket mode : {NoticeSocket::TwoDescriptors, NoticeSocket::APipe}) {
    const int before = OpenDescriptors();
    {
      NoticeScriptServer server(mode);
      hal::SocketTransport transport(server.path());
      // The first try answered (the watcher may have tried again since).
      EXPECT_GE(server.hellos.load(), 1);
      EXPECT_FALSE(transport.isConnected()) << static_cast<int>(mode);
    }
    EXPECT_EQ(OpenDescriptors(), before) << "descriptors left open, mode " << static_cast<int>(mode);
  }
}

// What comes on the notices' own socket is notices only: anything else,
// or the socket's end, ends the connection (the server's error, as on the
// request socket), and the client connects again.
TEST(HostileServer, ANoticeSocketThatCarriesAnythingButNoticesEndsTheConnection) {
  dispatch::UseManualClock();
  const std::vector<std::pair<const char*, std::function<void(NoticeScriptServer&)>>> cases = {
      {"a reply", [](NoticeScriptServer& s) { s.sendOnNoticeSocket(Writer().u32(0).frame(MessageType::Reply, 1)); }},
      {"a notice that ends early",
       [](NoticeScriptServer& s) { s.sendOnNoticeSocket(Writer().u32(2).u32(3).frame(MessageType::Notice, 0)); }},
      {"a frame above the size bound",
       [](NoticeScriptServer& s) {
         std::vector<std::uint8_t> head(kHeaderSize);
         EncodeHeader({kMaxBodySize + 1, MessageType::Notice, 0}, head.data());
         s.sendOnNoticeSocket(head);
       }},
      {"the socket's end", [](NoticeScriptServer& s) { s.closeNoticeSocket(); }},
  };
  for (const auto& [name, misbehave] : cases) {
    NoticeScriptServer server(NoticeSocket::Apart);
    hal::SocketTransport transport(server.path());
    ASSERT_TRUE(transport.isConnected()) << name;
    std::atomic<int> heard{0};
    transport.setChangeSink([&](AudioObjectID, UInt32, const AudioObjectPropertyAddress*) { ++heard; });
    transport.startListening(kScriptDevice, kScriptRate);
    ASSERT_TRUE(server.waitForRequest(MessageType::StartListening, 1).has_value()) << name;
    misbehave(server);
    EXPECT_TRUE(SilentServerEventually([&] { return transport.connectionCount() == 2 && transport.isConnected(); }))
        << name;
    // The new connection's notices arrive, and the listener was sent again.
    const std::uint32_t start = server.waitForRequest(MessageType::StartListening, 2).value_or(0);
    ASSERT_NE(start, 0u) << name;
    const int before = heard.load();
    server.notice(kScriptDevice, kScriptRate, start, 32000);
    EXPECT_TRUE(SilentServerEventually([&] { return heard.load() > before; })) << name;
    transport.stopListening(kScriptDevice, kScriptRate);
  }
}

}  // namespace
