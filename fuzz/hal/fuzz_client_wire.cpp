// The client's side of the audio server's socket against a server that
// answers anything: a server of this process (anything that took the
// socket path can send anything) answers the hello, every request and the
// IO region from the input. Through the socket transport run the hello
// reply (the custom properties' shapes), the reader of replies and change
// notices, every per-call reply reader (raw values, property lists, value
// translations, conversions in place, the test-mode calls) and the shared
// IO region of a device (its layout read by the client's IO thread, a
// cycle run on it). Nothing may crash, read past a buffer, leak a
// descriptor or wait without end.
//
// Input: byte 0 = n (bit 6: a new connection first); the next n % 64
// bytes are the client's calls, one op byte each with its arguments; the
// rest is what the server says, taken as requests arrive. For each request
// (the hello of a new connection among them) the server reads a control
// byte:
//   % 8 == 0  it hangs up
//   % 8 == 1  it sends a change notice first (object, count, addresses), on
//             the notices' own socket when it handed one over and bit 4
//             is set
//   % 8 == 2  it sends bytes of any kind (a length byte and the bytes), on
//             the notices' own socket when it handed one over and bit 4
//             is set, then hangs up
//   % 8 == 3  it sends a reply with another sequence number first
//   else      it replies: a status (0, or a u32 when bit 3 is set) and a
//             body (a length byte, bit 4: two, and the bytes); an AttachIO
//             reply carries a region when bit 5 is set,
//             the region's header bytes then following; a hello reply
//             with bit 6 set is a well-formed one that hands over a
//             socket for the notices (its replies then carry the count
//             of notices sent before them only as the script's bytes do)
// and after 1-3 it reads the next control byte. Once the input is used up
// the server answers every request with an error and no body.
//
// Speed: one transport and one connection stand across inputs, so that
// an input costs its calls, not a connection's threads (the transport's
// reader, watcher and IO threads, whose start and end under the address
// sanitizer cost ten times the calls). The connection stands on a hello
// the server answers the same way each time. An input that asks for a new
// connection, or leaves state behind on the one it used (a start of
// listening, an IO attachment, a settable answer the transport keeps, a
// connection the server ended), gets the transport's hang-up and
// reconnection, as after a server restart: every input starts on a fresh
// standing connection.

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "cf/CoreFoundation.h"
#include "hal/RemoteIORegion.h"
#include "hal/SocketTransport.h"
#include "hal/WireProtocol.h"

namespace {

namespace wire = hal::wire;
using wire::MessageType;

// What the server says in the current input, and the region it handed out.
struct WireServer {
  std::mutex mutex;
  std::condition_variable changed;   // a hello may be answered, a connection came or went
  std::vector<std::uint8_t> script;  // the server's part of the input
  std::size_t at = 0;
  wire::CustomShapes shapes;         // the custom properties' shapes the live hello reply gave
  hal::remote::Region* region = nullptr;  // the last region handed out (this input's)
  std::string path;
  int listener = -1;
  // The connection the server thread has taken: waiting for leave to
  // answer its hello (parked), or served.
  int fd = -1;
  bool serving = false;
  int hellos = 0;                    // hellos it may answer
  bool scriptedHello = false;        // the next hello is answered from the script
  bool scriptedEnded = false;        // the connection of the scripted hello ended
  int noticeFd = -1;  // the notices' own socket of the connection served, if any (the server thread's)
};

WireServer* gWire = nullptr;

std::uint8_t ScriptByte(WireServer& s) {
  std::lock_guard lock(s.mutex);
  return s.at < s.script.size() ? s.script[s.at++] : 0;
}
bool ScriptMore(WireServer& s) {
  std::lock_guard lock(s.mutex);
  return s.at < s.script.size();
}
std::vector<std::uint8_t> ScriptBytes(WireServer& s, std::size_t n) {
  std::lock_guard lock(s.mutex);
  n = std::min(n, s.script.size() - std::min(s.at, s.script.size()));
  std::vector<std::uint8_t> out(s.script.begin() + static_cast<std::ptrdiff_t>(s.at),
                                s.script.begin() + static_cast<std::ptrdiff_t>(s.at + n));
  s.at += n;
  return out;
}
std::uint32_t ScriptU32(WireServer& s) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | ScriptByte(s);
  return v;
}

bool SendFrame(int fd, MessageType type, std::uint32_t sequence, const std::vector<std::uint8_t>& body,
               const int* fds = nullptr, std::size_t fdCount = 0) {
  wire::Header header;
  header.bodySize = static_cast<std::uint32_t>(body.size());
  header.type = type;
  header.sequence = sequence;
  std::vector<std::uint8_t> frame(wire::kHeaderSize);
  wire::EncodeHeader(header, frame.data());
  frame.insert(frame.end(), body.begin(), body.end());
  if (fdCount > 0) return wire::SendWithDescriptors(fd, frame.data(), frame.size(), fds, fdCount);
  return wire::SendAll(fd, frame.data(), frame.size());
}

// A region for AttachIO: the right size, the header's fields from the
// script (magic and version right unless the script says otherwise).
bool MakeRegion(WireServer& s, int* out) {
  const int memfd = ::memfd_create("fuzz-region", MFD_CLOEXEC);
  if (memfd < 0) return false;
  const std::uint8_t shape = ScriptByte(s);
  const std::size_t size = shape & 1 ? hal::remote::kRegionSize / 2 : hal::remote::kRegionSize;
  if (::ftruncate(memfd, static_cast<off_t>(size)) != 0) {
    ::close(memfd);
    return false;
  }
  void* map = ::mmap(nullptr, hal::remote::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (map == MAP_FAILED) {
    ::close(memfd);
    return false;
  }
  auto* region = static_cast<hal::remote::Region*>(map);
  hal::remote::Header& h = region->header;
  h.magic = shape & 2 ? ScriptU32(s) : hal::remote::kRegionMagic;
  h.version = shape & 4 ? ScriptU32(s) : hal::remote::kRegionVersion;
  h.generation.store(shape & 8 ? ScriptU32(s) : 2);
  h.frames = shape & 16 ? ScriptU32(s) : ScriptByte(s) * 4u;
  h.inputStreams = ScriptByte(s) % 70;
  h.outputStreams = ScriptByte(s) % 70;
  for (std::uint32_t i = 0; i < hal::remote::kMaxStreams; ++i) {
    h.inputChannels[i] = i < 4 ? ScriptByte(s) % 130 : 1;
    h.outputChannels[i] = i < 4 ? ScriptByte(s) % 130 : 1;
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.region) ::munmap(s.region, hal::remote::kRegionSize);
    s.region = size == hal::remote::kRegionSize ? region : nullptr;
    if (!s.region) ::munmap(map, hal::remote::kRegionSize);
  }
  *out = memfd;
  return true;
}

// What a used-up input answers every request with: an error, no body.
bool AnswerUsedUp(int fd, const wire::Header& request) {
  wire::Writer w;
  w.u32(static_cast<std::uint32_t>(kAudioHardwareUnspecifiedError));
  return SendFrame(fd, MessageType::Reply, request.sequence, w.body());
}

// The hello reply the standing connection is made with: a server in test
// mode whose one custom property carries a property list.
bool AnswerStandardHello(WireServer& s, int fd, const wire::Header& request) {
  wire::Writer w;
  w.u32(0).u32(7).u8(1).u32(1);
  w.u32(FourCC("AEdg")).u8(1).u8(0);
  {
    std::lock_guard lock(s.mutex);
    s.shapes = {{FourCC("AEdg"), {true, false}}};
  }
  return SendFrame(fd, MessageType::Reply, request.sequence, w.body());
}

// Answers one request; false when the server hangs up.
bool Answer(WireServer& s, int fd, const wire::Header& request) {
  for (int extra = 0; extra < 4; ++extra) {
    if (!ScriptMore(s)) return AnswerUsedUp(fd, request);
    const std::uint8_t control = ScriptByte(s);
    switch (control % 8) {
      case 0:
        return false;
      case 1: {
        std::vector<std::uint8_t> body;
        wire::Writer w;
        w.u32(ScriptU32(s));
        const std::uint32_t count = control & 8 ? ScriptU32(s) : ScriptByte(s) % 4;
        w.u32(count);
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 4); ++i)
          w.address({ScriptU32(s), ScriptU32(s), ScriptU32(s)});
        const int to = (control & 16) && s.noticeFd >= 0 ? s.noticeFd : fd;
        if (!SendFrame(to, MessageType::Notice, 0, w.body())) return false;
        continue;
      }
      case 2: {
        const auto bytes = ScriptBytes(s, ScriptByte(s));
        const int to = (control & 16) && s.noticeFd >= 0 ? s.noticeFd : fd;
        if (!bytes.empty()) wire::SendAll(to, bytes.data(), bytes.size());
        // Then it hangs up: after bytes that may start a frame the client
        // waits for the frame's end, which a server that says nothing more
        // never sends: a call has no time limit.
        return false;
      }
      case 3: {
        std::vector<std::uint8_t> body(4, 0);
        if (!SendFrame(fd, MessageType::Reply, request.sequence + 1 + ScriptByte(s), body)) return false;
        continue;
      }
      default: {
        wire::Writer w;
        w.u32(control & 8 ? ScriptU32(s) : 0);
        std::size_t length = ScriptByte(s);
        if (control & 16) length = length << 8 | ScriptByte(s);
        const auto bytes = ScriptBytes(s, length);
        std::vector<std::uint8_t> body = w.body();
        body.insert(body.end(), bytes.begin(), bytes.end());
        if (request.type == MessageType::Hello) {
          // The shapes the client takes from this reply, read as it reads
          // them: the caller must know which values are references.
          wire::Reader r(body.data(), body.size());
          std::uint32_t status = 1, id = 0, count = 0;
          std::uint8_t testMode = 0;
          wire::CustomShapes shapes;
          bool ok = r.u32(&status) && status == 0 && r.u32(&id) && r.u8(&testMode) && r.u32(&count) &&
                    count <= wire::kMaxCustomEntries;
          for (std::uint32_t i = 0; ok && i < count; ++i) {
            std::uint32_t selector;
            std::uint8_t dataRef, qualifierRef;
            ok = r.u32(&selector) && r.u8(&dataRef) && r.u8(&qualifierRef);
            if (ok) shapes[selector] = {dataRef != 0, qualifierRef != 0};
          }
          std::lock_guard lock(s.mutex);
          s.shapes = ok ? std::move(shapes) : wire::CustomShapes{};
        }
        if (request.type == MessageType::Hello && (control & 64) && s.noticeFd < 0) {
          int pair[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
          {
            std::lock_guard lock(s.mutex);
            s.shapes = wire::CustomShapes{};
          }
          wire::Writer hello;
          hello.u32(0).u32(1).u8(0).u32(0).u8(1);
          const bool sent = SendFrame(fd, MessageType::Reply, request.sequence, hello.body(), &pair[1], 1);
          ::close(pair[1]);
          s.noticeFd = pair[0];
          return sent;
        }
        int memfd = -1;
        const bool attach = request.type == MessageType::AttachIO && (control & 32) && MakeRegion(s, &memfd);
        const bool sent = SendFrame(fd, MessageType::Reply, request.sequence, body, &memfd, attach ? 1 : 0);
        if (memfd >= 0) ::close(memfd);
        return sent;
      }
    }
  }
  // Enough said beside the point: the reply itself, bare.
  return SendFrame(fd, MessageType::Reply, request.sequence, std::vector<std::uint8_t>(4, 0));
}

// One connection: the hello, answered once the fuzzer gives leave (the
// standard one, or from the script), then the requests, until either side
// ends it. *scripted: the hello was answered from the script.
void Serve(WireServer& s, int fd, bool* scripted) {
  wire::FrameReader frames;
  std::uint8_t buffer[4096];
  bool greeted = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0 || !frames.append(buffer, static_cast<std::size_t>(n))) return;
    wire::Header header;
    std::vector<std::uint8_t> body;
    while (frames.next(&header, &body)) {
      if (!greeted) {
        if (header.type != MessageType::Hello) return;
        greeted = true;
        {
          std::unique_lock lock(s.mutex);
          s.changed.wait(lock, [&] { return s.hellos > 0; });
          --s.hellos;
          *scripted = s.scriptedHello;
          s.scriptedHello = false;
          s.serving = true;
        }
        if (!(*scripted ? Answer(s, fd, header) : AnswerStandardHello(s, fd, header))) return;
        continue;
      }
      // Listener registrations get no reply.
      if (header.type == MessageType::StartListening || header.type == MessageType::StopListening) continue;
      if (!Answer(s, fd, header)) return;
    }
  }
}

void ServerLoop(WireServer* s) {
  for (;;) {
    const int fd = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(s->mutex);
      s->fd = fd;
    }
    bool scripted = false;
    Serve(*s, fd, &scripted);
    {
      std::lock_guard lock(s->mutex);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      if (s->noticeFd >= 0) ::close(s->noticeFd);
      s->noticeFd = -1;
      s->fd = -1;
      s->serving = false;
      if (scripted) s->scriptedEnded = true;
    }
    s->changed.notify_all();
  }
}

WireServer* StartWireServer() {
  auto* s = new WireServer;
  // In a directory of its own, as the server's socket is: every transport
  // watches the socket's directory, and a watch on a directory of many
  // entries (the temporary directory) costs more than the rest of an input.
  std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-client-wire-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  s->path = pattern + "/server.socket";
  s->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, s->path.c_str(), sizeof addr.sun_path - 1);
  if (s->listener < 0 || ::bind(s->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listener, 16) != 0)
    std::abort();
  std::thread(ServerLoop, s).detach();
  return s;
}

// The transport of the run, and its connection as the fuzzer sees it.
hal::SocketTransport* gTransport = nullptr;

// A connection made or ended (the transport tells its sink of the system
// lists then) or a notice: whoever waits for the transport looks again.
void WakeWaiters() {
  { std::lock_guard lock(gWire->mutex); }
  gWire->changed.notify_all();
}

// Waits (in real time: the transport's threads are plain threads) until
// `done` holds; a transport that never gets there is a finding.
template <typename Done>
void AwaitWire(const char* what, Done done) {
  std::unique_lock lock(gWire->mutex);
  if (!gWire->changed.wait_for(lock, std::chrono::seconds(60), done)) {
    std::fprintf(stderr, "the transport never %s\n", what);
    std::abort();
  }
}

// Ends the connection from the server's side, as a server that quits
// does, and waits until the transport has let it go.
void HangUp() {
  {
    std::lock_guard lock(gWire->mutex);
    if (gWire->serving && gWire->fd >= 0) ::shutdown(gWire->fd, SHUT_RDWR);
  }
  AwaitWire("noticed the server's hang-up", [] { return !gTransport->isConnected(); });
}

// Lets the server answer the transport's next hello (scripted: from the
// input) and waits until the transport has taken the connection, or, for
// a scripted hello, until that connection ended without one.
void Reconnect(bool scripted) {
  const std::uint64_t count = gTransport->connectionCount();
  {
    std::lock_guard lock(gWire->mutex);
    gWire->scriptedEnded = false;
    ++gWire->hellos;
    gWire->scriptedHello = scripted;
  }
  gWire->changed.notify_all();
  // The transport connects again at once after a hang-up; after a hello it
  // refused, it waits for its retry or a change at the socket's path.
  ::chmod(gWire->path.c_str(), 0700);
  AwaitWire("connected again", [&] {
    return gTransport->connectionCount() != count || (scripted && gWire->scriptedEnded);
  });
  std::lock_guard lock(gWire->mutex);
  gWire->hellos = 0;
}

// A selector's shape as this input's client sees it.
wire::PropertyShape WireShape(AudioObjectPropertySelector selector) {
  std::lock_guard lock(gWire->mutex);
  return wire::ShapeOf(selector, gWire->shapes);
}

// Every notice's addresses are read whole.
std::atomic<std::uint64_t> gNoticeSum{0};
void Sink(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
  std::uint64_t sum = object;
  for (UInt32 i = 0; i < count; ++i) sum += addresses[i].mSelector + addresses[i].mScope + addresses[i].mElement;
  gNoticeSum += sum;
  WakeWaiters();
}

const AudioObjectPropertySelector kWireSelectors[] = {
    kAudioObjectPropertyName,                       // a property list
    kAudioDevicePropertyNominalSampleRate,          // raw
    kAudioHardwarePropertyTranslateUIDToDevice,     // translation, a property list in
    kAudioDevicePropertyClockSourceNameForIDCFString,  // translation, a property list out
    kAudioSelectorControlPropertyItemKind,          // translation, raw
    kAudioLevelControlPropertyConvertScalarToDecibels,  // in place
    kAudioHardwarePropertyDevices,                  // a list
    FourCC("AEdg"),                                 // a custom one: its shape comes with the hello
};

AudioObjectPropertySelector WireSelector(fuzz::Reader& ops) {
  const std::uint8_t pick = ops.u8();
  return pick < 0xF0 ? kWireSelectors[pick % std::size(kWireSelectors)] : ops.u32();
}

// The IO proc: reads every input sample, writes every output sample.
OSStatus WireIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                    AudioBufferList* out, const AudioTimeStamp*, void*) {
  float sum = 0;
  for (UInt32 b = 0; in && b < in->mNumberBuffers; ++b) {
    const auto* samples = static_cast<const float*>(in->mBuffers[b].mData);
    for (UInt32 i = 0; i < in->mBuffers[b].mDataByteSize / sizeof(float); ++i) sum += samples[i];
  }
  for (UInt32 b = 0; out && b < out->mNumberBuffers; ++b) {
    auto* samples = static_cast<float*>(out->mBuffers[b].mData);
    for (UInt32 i = 0; i < out->mBuffers[b].mDataByteSize / sizeof(float); ++i) samples[i] = sum * 0.0f + 0.5f;
  }
  return 0;
}

// Whether the client's IO thread will take the layout and answer a cycle
// of `frames` (the rules of the region's header).
bool WireLayoutTaken(const hal::remote::Header& h, std::uint32_t slotFrames) {
  const std::uint32_t g = h.generation.load();
  if ((g & 1) || h.frames == 0 || h.frames > hal::remote::kMaxFrames || h.inputStreams > hal::remote::kMaxStreams ||
      h.outputStreams > hal::remote::kMaxStreams || slotFrames != h.frames)
    return false;
  std::uint64_t in = 0, out = 0;
  for (std::uint32_t i = 0; i < h.inputStreams; ++i) in += h.inputChannels[i];
  for (std::uint32_t i = 0; i < h.outputStreams; ++i) out += h.outputChannels[i];
  return in <= hal::remote::kMaxChannels && out <= hal::remote::kMaxChannels;
}

// One cycle on the region the server handed out, as the server's IO
// thread writes it; waits (bounded) for the answer when the client should
// give one.
void WireCycle(fuzz::Reader& ops, std::uint64_t k) {
  hal::remote::Region* region;
  {
    std::lock_guard lock(gWire->mutex);
    region = gWire->region;
  }
  if (!region) return;
  hal::remote::Slot& slot = region->slots[k & 1];
  slot.frames = ops.u8() % 2 ? region->header.frames : ops.u32();
  slot.cycle.store(k);
  region->header.newestCycle.store(k);
  const bool answers = WireLayoutTaken(region->header, slot.frames);
  hal::remote::Wake(region->header.wake);
  if (!answers) return;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (slot.answered.load() != k && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The transport and the server live across inputs; what they keep (the
  // transport's record of sets, the dispatch library's thread records of
  // the threads a reconnection starts) does not balance per input: leaks
  // are checked at exit.
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  gWire = StartWireServer();
  hal::SetClientBundleIdentifier("com.marivane.fuzz.client-wire");
  {
    std::lock_guard lock(gWire->mutex);
    gWire->hellos = 1;  // the standard hello for the first connection
  }
  gTransport = new hal::SocketTransport(gWire->path);
  gTransport->setChangeSink(&Sink);
  if (!gTransport->isConnected()) Reconnect(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t opsSize = std::min<std::size_t>(data[0] % 64, size - 1);
  const bool newConnection = data[0] & 0x40;
  {
    std::lock_guard lock(gWire->mutex);
    gWire->script.assign(data + 1 + opsSize, data + size);
    gWire->at = 0;
  }
  // What this input leaves behind on the connection, which the next input
  // must not find: then the connection is made again.
  bool dirty = newConnection;
  if (newConnection) {
    HangUp();
    Reconnect(true);
  }
  fuzz::Reader ops(data + 1, opsSize);
  std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> listened;
  std::vector<AudioObjectID> attached;
  {
    hal::SocketTransport& transport = *gTransport;
    AudioDeviceIOProcID proc = nullptr;
    std::uint64_t cycle = 0;
    while (ops.more()) {
      const std::uint8_t op = ops.u8();
      const AudioObjectID object = op & 0x80 ? ops.u32() : 2;
      const AudioObjectPropertyAddress address{WireSelector(ops), kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
      switch (op % 12) {
        case 0:
          (void)transport.hasProperty(object, address);
          break;
        case 1: {
          dirty = true;  // a settable answer the transport keeps for a while
          Boolean settable = false;
          (void)transport.isPropertySettable(object, address, &settable);
          break;
        }
        case 2: {
          UInt32 dataSize = 0;
          (void)transport.getPropertyDataSize(object, address, 0, nullptr, &dataSize);
          break;
        }
        case 3: {  // a get of any shape into a buffer of the size asked for
          const UInt32 capacity = ops.u8() % 48;
          std::vector<std::uint8_t> buffer(capacity);
          UInt32 ioSize = capacity;
          const wire::PropertyShape shape = WireShape(address.mSelector);
          if (shape.data == wire::Shape::Translation) {
            CFStringRef uid = CFSTR("FUZZ-UID");
            std::vector<std::uint8_t> output(ops.u8() % 16);
            AudioValueTranslation translation{&uid, sizeof uid, output.empty() ? nullptr : output.data(),
                                              static_cast<UInt32>(output.size())};
            UInt32 translationSize = sizeof translation;
            if (transport.getPropertyData(object, address, 0, nullptr, &translationSize, &translation) == 0) {
              if (translation.mOutputDataSize > output.size()) std::abort();
              if (shape.translationOutput == wire::Shape::Reference && translation.mOutputDataSize == sizeof(CFTypeRef)) {
                CFTypeRef ref = nullptr;
                std::memcpy(&ref, output.data(), sizeof ref);
                if (ref) CFRelease(ref);
              }
            }
            break;
          }
          if (transport.getPropertyData(object, address, 0, nullptr, &ioSize, buffer.empty() ? nullptr : buffer.data()) ==
              0) {
            if (ioSize > capacity) std::abort();
            if (shape.data == wire::Shape::Reference && ioSize == sizeof(CFTypeRef)) {
              CFTypeRef ref = nullptr;
              std::memcpy(&ref, buffer.data(), sizeof ref);
              if (ref) CFRelease(ref);
            }
          }
          break;
        }
        case 4: {  // a get whose value is a property list
          CFTypeRef ref = nullptr;
          UInt32 ioSize = sizeof ref;
          const AudioObjectPropertyAddress named{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
          if (transport.getPropertyData(object, op & 0x40 ? address : named, 0, nullptr, &ioSize, &ref) == 0 &&
              ioSize == sizeof ref && ref != nullptr &&
              WireShape((op & 0x40 ? address : named).mSelector).data == wire::Shape::Reference)
            CFRelease(ref);
          break;
        }
        case 5: {
          const std::uint32_t value = ops.u32();
          (void)transport.setPropertyData(object, address, 0, nullptr, sizeof value, &value);
          break;
        }
        case 6: {
          AudioTimeStamp now{};
          (void)transport.getCurrentTime(object, &now);
          break;
        }
        case 7:
          if (op & 0x40) {
            transport.stopListening(object, address);
          } else {
            dirty = true;
            transport.startListening(object, address);
            listened.emplace_back(object, address);
          }
          break;
        case 8: {
          std::vector<std::uint8_t> setting;
          std::uint32_t count = 0;
          std::uint64_t now = 0;
          std::vector<std::int32_t> samples;
          (void)transport.simulatedUnitSetting(0, 1, 2, 3, &setting);
          (void)transport.simulatedUnitPacketCount(0, 1, 2, 3, &count);
          (void)transport.advanceServerClock(1'000'000, 1'000'000, &now);
          (void)transport.simulatedUnitPlayback(0, 0, ops.u8() * 16u, &samples);
          break;
        }
        case 9:
          (void)transport.waitUntilServerQuiet();
          (void)transport.simulatedUnitSetPlugged(0, op & 1);
          break;
        case 10:  // the device's IO: attach, start, a cycle or two, stop
          dirty = true;
          attached.push_back(object);
          if (!proc && transport.createIOProcID(object, &WireIOProc, nullptr, &proc) != 0) proc = nullptr;
          if (proc && transport.startIOProc(object, proc) == 0) {
            for (int c = 1 + ops.u8() % 2; c > 0; --c) WireCycle(ops, ++cycle);
            (void)transport.lateCycles(object);
            transport.stopIOProc(object, proc);
          }
          break;
        default:
          if (proc) {
            transport.destroyIOProcID(object, proc);
            proc = nullptr;
          }
          break;
      }
    }
  }
  // A connection the server ended (by the script) or the transport gave
  // up leaves the transport reconnecting.
  {
    std::lock_guard lock(gWire->mutex);
    if (!gWire->serving) dirty = true;
  }
  if (dirty || !gTransport->isConnected()) {
    HangUp();
    // Unconnected, the transport tells the server nothing of these.
    for (const auto& [object, address] : listened) gTransport->stopListening(object, address);
    for (AudioObjectID object : attached) (void)gTransport->destroyIOProcID(object, nullptr);
    Reconnect(false);
  }
  std::lock_guard lock(gWire->mutex);
  if (gWire->region) ::munmap(gWire->region, hal::remote::kRegionSize);
  gWire->region = nullptr;
  return 0;
}
