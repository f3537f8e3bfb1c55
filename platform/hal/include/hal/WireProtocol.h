#pragma once
// The messages between the audio server and its clients on the server's
// Unix socket. Both ends run on the same machine, so numbers travel in the
// machine's byte order.
//
// Every message is a frame: a 12-byte header (body length, type, sequence
// number) and the body. A client numbers its requests; the reply carries
// the same number. Change notices travel from the server with sequence 0.
// A frame whose body is longer than kMaxBodySize, or whose body does not
// decode, ends the connection.
//
// Property values cross as the property's type asks (see PropertyShape):
// property-list values as serialised property lists, value-translation
// records by their inner buffers, everything else as raw bytes.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hal/AudioHardwareBase.h"

namespace hal::wire {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kMaxBodySize = 8u << 20;
// Bounds inside a body.
inline constexpr std::uint32_t kMaxNoticeAddresses = 4096;
inline constexpr std::uint32_t kMaxCustomEntries = 65536;
inline constexpr std::uint32_t kMaxBundleIDLength = 1024;

enum class MessageType : std::uint32_t {
  // Client to server.
  Hello = 1,            // u32 version, string bundle ID, then optionally u8 flags (kHelloNoticesApart)
  HasProperty = 2,      // object, address
  IsSettable = 3,       // object, address
  GetSize = 4,          // object, address, qualifier
  GetData = 5,          // object, address, qualifier, u32 capacity, u8 form, then by form: 1 translation
                        // input and u32 output capacity, 2 the caller's bytes
  SetData = 6,          // object, address, qualifier, data, then optionally u8 flags (kSetOnlyIfSettable)
  GetCurrentTime = 7,   // device
  StartListening = 8,   // object, address (no reply; numbered, see NoticeValue)
  StopListening = 9,    // object, address (no reply)
  AdvanceClock = 10,    // u64 nanoseconds, u64 step (test mode only)
  WaitUntilQuiet = 11,  // (test mode only)
  UnitSetting = 12,     // u32 unit, u8 property, u8 index 1, u8 index 2 (test mode only)
  UnitFrontPanel = 13,  // u32 unit, u8 property, u8 index 1, u8 index 2, data (test mode only)
  UnitPacketCount = 14, // u32 unit, u8 property, u8 index 1, u8 index 2 (test mode only)
  UnitPlayback = 15,    // u32 unit, u32 ring channel, u32 frames (test mode only)
  // IO procs of the client (see hal/RemoteIORegion.h). AttachIO answers
  // u32 region size, with the region's memfd attached by SCM_RIGHTS; no
  // other message carries descriptors, and the server drops any a client
  // sends.
  AttachIO = 16,        // device
  StartIO = 17,         // device
  StopIO = 18,          // device
  DetachIO = 19,        // device
  UnitPlug = 20,        // u32 unit, u8 plugged (either clock)
  // u32 unit, u32 record channel (0xFFFFFFFF: all), u8 kind (0 silence,
  // 1 constant, 2 sine), i32 amplitude, f64 Hz (either clock)
  UnitSignal = 22,
  UnitLosePackets = 21, // u32 unit, u32 count as a signed number, -1 all (either clock)
  // u8 held: 1, the pauses the server takes while serving a request wait
  // for AdvanceClock like every other wait; 0, they move its clock
  // themselves again (test mode only)
  HoldClock = 23,
  // Server to client.
  // i32 status, then what the request asks for (a SetData: the value as a
  // notice carries it). To a client whose notices travel apart (see
  // kHelloNoticesApart), u32 the notices sent before the reply comes
  // between the status and the rest.
  Reply = 100,
  Notice = 101,  // object, u32 count, addresses, then optionally the values (see NoticeValue)
};

// A client that says so in its hello gets its change notices on a socket
// of their own, so that its callers read their replies on the request
// socket while a thread of the client waits for notices: the hello's
// reply then ends with u8 1 and carries that socket's end (SCM_RIGHTS),
// and every later reply says how many notices the server had sent before
// it, so that the client can tell whether it
// has read every notice the server sent before an answer it holds.
inline constexpr std::uint8_t kHelloNoticesApart = 1;

// The status of the reply a server sends to a client it cannot serve now:
// in answer to its hello when it serves as many clients as it takes, or at
// once and instead of reading the hello when it has no descriptor or
// thread left for it. It then closes the connection, and the client tries
// again later.
inline constexpr std::uint32_t kHelloRefusedBusy = FourCC("busy");

// A set with this flag is made only when the property is settable for the
// client: the server asks first and answers the question's error, or
// kAudioHardwareIllegalOperationError when it is not settable, as a client
// that asked and then did not set would have answered.
inline constexpr std::uint8_t kSetOnlyIfSettable = 1;

// A notice may carry, after its addresses, the property values as they
// were when the server read them: u32 the sequence number of the last set
// of this client that had finished before the server read them (or of its
// last start of listening, when the server took that in later), then per
// address u8 1
// and the value (u32 the size a size question answers, then the value), or
// u8 0 (no value: a large or unreadable property, or one with a wildcard).
// A client may answer a get without a qualifier from such a value until it
// learns of a later change.
inline constexpr std::uint32_t kMaxNoticeRawValue = 64;     // raw values up to this many bytes
inline constexpr std::uint32_t kMaxNoticeListValue = 1024;  // serialised property lists up to this
struct NoticeValue;  // below

struct Header {
  std::uint32_t bodySize = 0;
  MessageType type{};
  std::uint32_t sequence = 0;
};
void EncodeHeader(const Header& header, std::uint8_t out[kHeaderSize]);
// False when the body size is above kMaxBodySize.
bool DecodeHeader(const std::uint8_t in[kHeaderSize], Header* header);

// A value as it crosses the socket.
struct Value {
  enum class Kind : std::uint8_t {
    None = 0,           // no value (no qualifier, nothing to return)
    Raw = 1,            // plain bytes
    PropertyList = 2,   // a serialised property list (one-element array around the value)
    NullReference = 3,  // a property-list datum holding a null reference
  };
  Kind kind = Kind::None;
  std::vector<std::uint8_t> bytes;
};

// One value a notice carries.
struct NoticeValue {
  bool present = false;
  std::uint32_t size = 0;
  Value value;
};

// What a property's value looks like in memory.
enum class Shape : std::uint8_t {
  Raw,           // plain bytes
  Reference,     // a CF property-list reference in an 8-byte datum
  Translation,   // an AudioValueTranslation whose inner buffers are described below
  InOut,         // plain bytes that a get reads as well as writes (a conversion in place)
};
struct PropertyShape {
  Shape data = Shape::Raw;
  Shape qualifier = Shape::Raw;      // Raw or Reference
  Shape translationInput = Shape::Raw;   // Translation only: Raw or Reference
  Shape translationOutput = Shape::Raw;  // Translation only: Raw or Reference
};

// Custom properties that carry property lists, as the plug-ins registered
// them ('cust'): selector -> (data is a reference, qualifier is a reference).
struct CustomShape {
  bool dataIsReference = false;
  bool qualifierIsReference = false;
};
using CustomShapes = std::map<AudioObjectPropertySelector, CustomShape>;

// The shape of a selector: the fixed table of standard selectors first,
// then the custom properties, else raw bytes.
PropertyShape ShapeOf(AudioObjectPropertySelector selector, const CustomShapes& custom);
// Adds the entries of one 'cust' answer (AudioServerPlugInCustomPropertyInfo
// records) to the table.
void AddCustomShapes(const void* customInfo, std::size_t size, CustomShapes* custom);

// Property-list values to and from their wire form. Serialise answers
// false for a value that is no property list. Materialise answers a new
// reference the caller owns (null for NullReference), or false when the
// bytes are not one serialised property list.
bool SerialiseReference(CFTypeRef value, Value* out);
bool MaterialiseReference(const Value& value, CFTypeRef* out);

// A request as the server decodes it.
struct Request {
  MessageType type{};
  std::uint32_t sequence = 0;
  // Hello
  std::uint32_t version = 0;
  std::string bundleID;
  std::uint8_t helloFlags = 0;   // kHelloNoticesApart
  // Property calls
  AudioObjectID objectID = 0;
  AudioObjectPropertyAddress address{};
  Value qualifier;
  Value data;                    // SetData
  std::uint8_t setFlags = 0;     // SetData: kSetOnlyIfSettable
  std::uint32_t capacity = 0;    // GetData
  bool translation = false;      // GetData of a value translation
  Value translationInput;
  std::uint32_t translationOutputCapacity = 0;
  bool inOut = false;            // GetData whose buffer carries the input
  Value input;
  // AdvanceClock
  std::uint64_t nanoseconds = 0;
  std::uint64_t step = 0;
  // UnitSetting, UnitFrontPanel, UnitPacketCount
  std::uint32_t unit = 0;
  std::uint8_t unitProperty = 0, unitIndex1 = 0, unitIndex2 = 0;
  std::vector<std::uint8_t> unitData;  // UnitFrontPanel
  // UnitPlayback
  std::uint32_t unitChannel = 0, unitFrames = 0;
  // UnitPlug
  std::uint8_t unitPlugged = 0;
  // UnitSignal (the record channel in unitChannel)
  std::uint8_t signalKind = 0;
  std::int32_t signalAmplitude = 0;
  double signalHz = 0;
  // UnitLosePackets: a count, or -1 for every packet
  std::int32_t unitLoseCount = 0;
  // HoldClock
  std::uint8_t clockHeld = 0;
};
// The most frames a UnitPlayback request may ask for.
inline constexpr std::uint32_t kMaxUnitPlaybackFrames = 65536;
// Decodes the body of a client message. False for a malformed body or a
// type a client may not send.
bool DecodeRequest(const Header& header, const std::uint8_t* body, std::size_t size, Request* out);

// Building and reading bodies.
class Writer {
 public:
  // Room for a property call's fields and a small value, so that writing
  // them never grows the buffer step by step.
  Writer() { body_.reserve(256); }
  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& address(const AudioObjectPropertyAddress& a);
  Writer& bytes(const void* data, std::size_t size);  // u32 length, then the bytes
  Writer& string(const std::string& s);
  Writer& value(const Value& v);
  const std::vector<std::uint8_t>& body() const { return body_; }
  // The whole frame: header and body.
  std::vector<std::uint8_t> frame(MessageType type, std::uint32_t sequence) const;

 private:
  std::vector<std::uint8_t> body_;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool u8(std::uint8_t* v);
  bool u32(std::uint32_t* v);
  bool u64(std::uint64_t* v);
  bool address(AudioObjectPropertyAddress* a);
  bool bytes(std::vector<std::uint8_t>* out, std::uint32_t max = kMaxBodySize);
  bool string(std::string* out, std::uint32_t max);
  bool value(Value* out);
  bool atEnd() const { return pos_ == size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Collects frames from a byte stream. The body of a large frame is kept
// in pieces as its bytes arrive, never in a buffer of the length its
// header declares: a frame that stops half-way holds about what came of
// it. The pieces are joined once, when next() hands the frame out.
class FrameReader {
 public:
  // Bodies above this are kept in pieces of this size.
  static constexpr std::size_t kPieceSize = 64 * 1024;

  // Appends bytes; false once the stream holds a frame above the bound
  // (the reader then stays failed).
  bool append(const std::uint8_t* data, std::size_t size);
  // The next whole frame, if one is complete.
  bool next(Header* header, std::vector<std::uint8_t>* body);
  bool failed() const { return failed_; }
  // The stream ends inside a frame: part of it came, the rest has not.
  bool midFrame() const;
  // What the reader holds for frames not yet handed out, with what its
  // buffers keep in reserve.
  std::size_t heldBytes() const;

 private:
  // Takes bytes of the large frame's body.
  void keepLarge(const std::uint8_t* data, std::size_t size);
  // Checks the bound of the frame at the head of the buffer and moves a
  // large body begun there into pieces.
  void settle();
  // Drops what was taken from the buffer.
  void compact();

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  // The frame at the head of the stream when its body is large: its
  // header and its body so far (buffer_ then holds only what came after
  // it).
  bool large_ = false;
  Header largeHeader_{};
  std::size_t largeHave_ = 0;
  std::vector<std::vector<std::uint8_t>> pieces_;
  bool failed_ = false;
};

// Blocking writes and reads of a whole buffer on a socket (EINTR
// retried; SIGPIPE never raised). False when the peer went or failed.
bool SendAll(int fd, const void* data, std::size_t size);
inline bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) { return SendAll(fd, bytes.data(), bytes.size()); }
bool ReadAll(int fd, void* out, std::size_t size);

// Descriptors by SCM_RIGHTS. Received appends every descriptor a received
// message carries (the caller owns them); SendWithDescriptors sends the
// bytes with the descriptors attached to the first of them (false when the
// peer went or failed).
void ReceivedDescriptors(const msghdr& message, std::vector<int>* out);
bool SendWithDescriptors(int fd, const void* data, std::size_t size, const int* fds, std::size_t fdCount);
inline constexpr std::size_t kMaxDescriptorsPerMessage = 2;

// Where the server listens and the clients connect:
// $MARIVANE_AUDIO_SERVER_SOCKET when set; else "marivane-audio-server.socket"
// in $XDG_RUNTIME_DIR; else in the per-user fallback directory
// /tmp/marivane-<uid> (which must be the user's own, mode 0700).
std::string DefaultSocketPath();
// The per-user fallback directory (not created here).
std::string FallbackSocketDirectory();
// The directory that holds a socket path ("." for a bare name).
std::string SocketDirectory(const std::string& socketPath);

}  // namespace hal::wire
