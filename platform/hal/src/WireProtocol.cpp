// Frames, bodies and value shapes of the audio server's socket protocol.

#include "hal/WireProtocol.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <cstring>

#include "cf/CoreFoundation.h"
#include "hal/AudioServerPlugIn.h"
#include "hal/RuntimeDirectory.h"

namespace hal::wire {

using ::FourCC;

// ---------------------------------------------------------------------------
// Headers and frames.

void EncodeHeader(const Header& header, std::uint8_t out[kHeaderSize]) {
  auto type = static_cast<std::uint32_t>(header.type);
  // The twelve header bytes hold the body size at 0, the type at 4 and the sequence at 8. They are
  // copied in the machine's own byte order, so both ends of the socket must share it.
  std::memcpy(out, &header.bodySize, 4);
  std::memcpy(out + 4, &type, 4);
  std::memcpy(out + 8, &header.sequence, 4);
}

// The bound on the body size is the one check made here, and the fields are filled in even when it
// fails. Any number passes as a type; DecodeRequest refuses those it has no case for.
bool DecodeHeader(const std::uint8_t in[kHeaderSize], Header* header) {
  std::uint32_t type;
  std::memcpy(&header->bodySize, in, 4);
  std::memcpy(&type, in + 4, 4);
  std::memcpy(&header->sequence, in + 8, 4);
  header->type = static_cast<MessageType>(type);
  return header->bodySize <= kMaxBodySize;
}

namespace {
// A buffer that grew past this for one large append is let go once it is
// read, not kept for the connection's life.
constexpr std::size_t kKeptBufferCapacity = 4 * FrameReader::kPieceSize;
}  // namespace

// Drops the bytes before start_, which have been taken already. It may move or free the buffer's
// storage, so no pointer into buffer_ may be used after a call.
void FrameReader::compact() {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    // Erasing moves the bytes that remain, so it waits until the taken part is both over 64 KiB
    // and more than half of the buffer. With start_ at 70000 and 100000 bytes held, 30000 are
    // moved to free 70000.
    start_ = 0;
  } else if (start_ > (1u << 16) && start_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  // clear() keeps the capacity; swapping with a new vector is what gives the memory back.
  if (buffer_.empty() && buffer_.capacity() > kKeptBufferCapacity) std::vector<std::uint8_t>().swap(buffer_);
}

// Copies part of a large body into pieces_. The caller must not pass more than the body still
// lacks: that keeps the size reserved for a new piece above zero, so each turn of the loop makes
// progress.
void FrameReader::keepLarge(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      // Each piece is as large as what is left of the body may fill.
      std::vector<std::uint8_t> piece;
      piece.reserve(std::min<std::size_t>(kPieceSize, largeHeader_.bodySize - largeHave_));
      pieces_.push_back(std::move(piece));
    }
    auto& piece = pieces_.back();
    // A piece is filled only up to its capacity, so it never reallocates and the bytes it already
    // holds are never moved.
    const std::size_t taken = std::min(size, piece.capacity() - piece.size());
    piece.insert(piece.end(), data, data + taken);
    data += taken;
    size -= taken;
    largeHave_ += taken;
  }
}

// Examines the frame that now stands first in the buffer. It must run whenever that frame may have
// changed: after new bytes arrive and after a frame is taken. While a large frame waits to be
// taken it does nothing, so later bytes stay behind it in order.
void FrameReader::settle() {
  if (failed_ || large_) return;
  const std::size_t available = buffer_.size() - start_;
  if (available < kHeaderSize) return;
  Header header;
  if (!DecodeHeader(buffer_.data() + start_, &header)) {
    failed_ = true;
    return;
  }
  // A small body, or a large one that is already whole, stays in the buffer for next() to take
  // from there. The subtraction cannot wrap, as a full header is known to be present.
  if (header.bodySize <= kPieceSize || available - kHeaderSize >= header.bodySize) return;
  // A large body has begun: it goes on in pieces. Nothing follows it in
  // the buffer, as it is not whole.
  large_ = true;
  largeHeader_ = header;
  largeHave_ = 0;
  // The start of the body must be copied out before start_ is moved and compact() empties the
  // buffer it is read from.
  keepLarge(buffer_.data() + start_ + kHeaderSize, available - kHeaderSize);
  start_ = buffer_.size();
  compact();
}

// Takes whatever one read of the socket gave, however it cuts the frames. False means that a
// header announced a body over the limit; where the next frame starts is then unknown, so the
// stream cannot be picked up again.
bool FrameReader::append(const std::uint8_t* data, std::size_t size) {
  if (failed_) return false;
  // The unfinished large body has first claim on the bytes. If it lacks 1000 and 1500 arrive, 1000
  // go to the pieces and 500 to buffer_ as the start of the next frame.
  if (large_ && largeHave_ < largeHeader_.bodySize) {
    const std::size_t taken = std::min<std::size_t>(size, largeHeader_.bodySize - largeHave_);
    keepLarge(data, taken);
    data += taken;
    size -= taken;
  }
  if (size > 0) {
    compact();
    buffer_.insert(buffer_.end(), data, data + size);
  }
  settle();
  return !failed_;
}

// Hands out one frame per call, in order of arrival, so a caller repeats it until it returns
// false. False means either no whole frame yet or a failed stream. The header may have been
// overwritten even then, so use it only after true.
bool FrameReader::next(Header* header, std::vector<std::uint8_t>* body) {
  if (failed_) return false;
  // A large frame began before anything now in buffer_, so it has to be handed out first.
  if (large_) {
    if (largeHave_ < largeHeader_.bodySize) return false;
    *header = largeHeader_;
    body->clear();
    body->reserve(largeHeader_.bodySize);
    // Each piece goes as soon as it is copied: the frame is held about
    // once, not twice, while it is joined.
    for (auto& piece : pieces_) {
      body->insert(body->end(), piece.begin(), piece.end());
      std::vector<std::uint8_t>().swap(piece);
    }
    std::vector<std::vector<std::uint8_t>>().swap(pieces_);
    large_ = false;
    largeHave_ = 0;
    // Bytes that came behind the large body have not been examined yet, because settle() passes
    // them over while large_ is set.
    settle();
    return true;
  }
  if (buffer_.size() - start_ < kHeaderSize) return false;
  if (!DecodeHeader(buffer_.data() + start_, header)) {
    failed_ = true;
    return false;
  }
  if (buffer_.size() - start_ - kHeaderSize < header->bodySize) return false;
  const std::uint8_t* p = buffer_.data() + start_ + kHeaderSize;
  // The body is copied while p still points into the buffer; compact() and settle() below may both
  // free that storage.
  body->assign(p, p + header->bodySize);
  start_ += kHeaderSize + header->bodySize;
  if (start_ == buffer_.size()) compact();
  // The next frame's header may already be here: check its bound now.
  settle();
  // This holds even if settle() has just found a bad header: the frame handed out was whole, and
  // the failure shows at the next call.
  return true;
}

// Tells whether the bytes received so far stop inside a frame, as when a connection ends too
// early. Whole frames not yet taken do not count, and a header that breaks the size limit does.
bool FrameReader::midFrame() const {
  if (large_ && largeHave_ < largeHeader_.bodySize) return true;
  // Past the whole frames still to be taken.
  std::size_t at = start_;
  for (;;) {
    const std::size_t available = buffer_.size() - at;
    if (available == 0) return false;
    Header header;
    if (available < kHeaderSize || !DecodeHeader(buffer_.data() + at, &header) ||
        available - kHeaderSize < header.bodySize)
      return true;
    at += kHeaderSize + header.bodySize;
  }
}

// Counts capacities, not sizes, since the reserved memory is what the connection really costs.
std::size_t FrameReader::heldBytes() const {
  std::size_t held = buffer_.capacity() + pieces_.capacity() * sizeof(std::vector<std::uint8_t>);
  for (const auto& piece : pieces_) held += piece.capacity();
  return held;
}

// ---------------------------------------------------------------------------
// Bodies.

Writer& Writer::u8(std::uint8_t v) {
  body_.push_back(v);
  return *this;
}

// Numbers go out in the machine's byte order and without padding, as Reader's memcpy expects them.
Writer& Writer::u32(std::uint32_t v) {
  auto p = reinterpret_cast<const std::uint8_t*>(&v);
  body_.insert(body_.end(), p, p + 4);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  auto p = reinterpret_cast<const std::uint8_t*>(&v);
  body_.insert(body_.end(), p, p + 8);
  return *this;
}

Writer& Writer::address(const AudioObjectPropertyAddress& a) { return u32(a.mSelector).u32(a.mScope).u32(a.mElement); }

// The length goes first as 32 bits, so an empty block is four zero bytes. Reader::bytes and
// Reader::string both read this form.
Writer& Writer::bytes(const void* data, std::size_t size) {
  u32(static_cast<std::uint32_t>(size));
  auto p = static_cast<const std::uint8_t*>(data);
  if (size) body_.insert(body_.end(), p, p + size);
  return *this;
}

Writer& Writer::string(const std::string& s) { return bytes(s.data(), s.size()); }

// The kind byte alone stands for None and NullReference. A Raw value of 4 bytes takes 9: one for
// the kind, four for the length and four of data.
Writer& Writer::value(const Value& v) {
  u8(static_cast<std::uint8_t>(v.kind));
  if (v.kind == Value::Kind::Raw || v.kind == Value::Kind::PropertyList) bytes(v.bytes.data(), v.bytes.size());
  return *this;
}

// Builds the frame from a copy of the body and leaves the writer as it was, so the same body can
// be framed again under another sequence.
std::vector<std::uint8_t> Writer::frame(MessageType type, std::uint32_t sequence) const {
  std::vector<std::uint8_t> out(kHeaderSize + body_.size());
  EncodeHeader({static_cast<std::uint32_t>(body_.size()), type, sequence}, out.data());
  if (!body_.empty()) std::memcpy(out.data() + kHeaderSize, body_.data(), body_.size());
  return out;
}

// Each read compares with size_ - pos_, which cannot wrap as pos_ never passes size_. Adding to
// pos_ instead could overflow for a large length.
bool Reader::u8(std::uint8_t* v) {
  if (size_ - pos_ < 1) return false;
  *v = data_[pos_++];
  return true;
}

bool Reader::u32(std::uint32_t* v) {
  if (size_ - pos_ < 4) return false;
  std::memcpy(v, data_ + pos_, 4);
  pos_ += 4;
  return true;
}

bool Reader::u64(std::uint64_t* v) {
  if (size_ - pos_ < 8) return false;
  std::memcpy(v, data_ + pos_, 8);
  pos_ += 8;
  return true;
}

bool Reader::address(AudioObjectPropertyAddress* a) {
  return u32(&a->mSelector) && u32(&a->mScope) && u32(&a->mElement);
}

// The length is checked against both max and the bytes present before anything is allocated. After
// a failure the position may already be past the length, so the reader should be given up, not
// tried again.
bool Reader::bytes(std::vector<std::uint8_t>* out, std::uint32_t max) {
  std::uint32_t n;
  if (!u32(&n) || n > max || size_ - pos_ < n) return false;
  out->assign(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
  return true;
}

// The length decides where the string ends, so zero bytes inside it are kept.
bool Reader::string(std::string* out, std::uint32_t max) {
  std::uint32_t n;
  if (!u32(&n) || n > max || size_ - pos_ < n) return false;
  out->assign(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return true;
}

bool Reader::value(Value* out) {
  std::uint8_t kind;
  if (!u8(&kind)) return false;
  switch (static_cast<Value::Kind>(kind)) {
    case Value::Kind::None:
    case Value::Kind::NullReference:
      out->kind = static_cast<Value::Kind>(kind);
      out->bytes.clear();
      return true;
    case Value::Kind::Raw:
    case Value::Kind::PropertyList:
      out->kind = static_cast<Value::Kind>(kind);
      return bytes(&out->bytes);
  }
  // Reached for a kind byte that matches no case; the byte is cast unchecked above, so it can hold
  // any number.
  return false;
}

// Reads the fields in exactly the order the sender must write them; each && chain stops at the
// first that is short or out of range. Type and sequence are set whatever the body holds, but
// after false the other fields may be half filled.
bool DecodeRequest(const Header& header, const std::uint8_t* body, std::size_t size, Request* out) {
  Reader r(body, size);
  out->type = header.type;
  out->sequence = header.sequence;
  bool ok = false;
  switch (header.type) {
    case MessageType::Hello:
      ok = r.u32(&out->version) && r.string(&out->bundleID, kMaxBundleIDLength);
      // The flags byte is optional: a body that ends after the bundle ID is accepted and leaves
      // helloFlags as the caller had it. An unknown flag bit fails the request instead of being
      // ignored.
      if (ok && !r.atEnd()) ok = r.u8(&out->helloFlags) && (out->helloFlags & ~kHelloNoticesApart) == 0;
      break;
    case MessageType::HasProperty:
    case MessageType::IsSettable:
    case MessageType::StartListening:
    case MessageType::StopListening:
      ok = r.u32(&out->objectID) && r.address(&out->address);
      break;
    case MessageType::GetSize:
      ok = r.u32(&out->objectID) && r.address(&out->address) && r.value(&out->qualifier);
      break;
    case MessageType::GetData: {
      // The form byte says what follows the capacity: 0 nothing, 1 a translation's input value and
      // output capacity, 2 the value that goes in. It starts at 0 because the chain may stop
      // before reading it.
      std::uint8_t form = 0;
      ok = r.u32(&out->objectID) && r.address(&out->address) && r.value(&out->qualifier) && r.u32(&out->capacity) &&
           r.u8(&form) && form <= 2;
      out->translation = form == 1;
      out->inOut = form == 2;
      if (ok && out->translation)
        ok = r.value(&out->translationInput) && r.u32(&out->translationOutputCapacity) &&
             out->translationOutputCapacity <= kMaxBodySize;
      if (ok && out->inOut) ok = r.value(&out->input);
      // A capacity above what one body may hold is refused here, before anyone sizes a buffer by
      // it.
      ok = ok && out->capacity <= kMaxBodySize;
      break;
    }
    case MessageType::SetData:
      ok = r.u32(&out->objectID) && r.address(&out->address) && r.value(&out->qualifier) && r.value(&out->data);
      // As with Hello, the flags byte may be absent, and an unknown bit is refused.
      if (ok && !r.atEnd()) ok = r.u8(&out->setFlags) && (out->setFlags & ~kSetOnlyIfSettable) == 0;
      break;
    case MessageType::GetCurrentTime:
    case MessageType::AttachIO:
    case MessageType::StartIO:
    case MessageType::StopIO:
    case MessageType::DetachIO:
      ok = r.u32(&out->objectID);
      break;
    case MessageType::AdvanceClock:
      ok = r.u64(&out->nanoseconds) && r.u64(&out->step);
      break;
    case MessageType::WaitUntilQuiet:
      ok = true;
      break;
    case MessageType::UnitSetting:
    case MessageType::UnitPacketCount:
      ok = r.u32(&out->unit) && r.u8(&out->unitProperty) && r.u8(&out->unitIndex1) && r.u8(&out->unitIndex2);
      break;
    case MessageType::UnitPlayback:
      ok = r.u32(&out->unit) && r.u32(&out->unitChannel) && r.u32(&out->unitFrames);
      break;
    case MessageType::UnitPlug:
      ok = r.u32(&out->unit) && r.u8(&out->unitPlugged) && out->unitPlugged <= 1;
      break;
    case MessageType::UnitSignal: {
      std::uint32_t amplitude = 0;
      std::uint64_t hz = 0;
      ok = r.u32(&out->unit) && r.u32(&out->unitChannel) && r.u8(&out->signalKind) && out->signalKind <= 2 &&
           r.u32(&amplitude) && r.u64(&hz);
      if (ok) {
        out->signalAmplitude = static_cast<std::int32_t>(amplitude);
        // The eight bytes are copied as a bit pattern; an assignment would convert the integer's
        // value instead.
        std::memcpy(&out->signalHz, &hz, sizeof hz);
      }
      break;
    }
    case MessageType::UnitLosePackets: {
      std::uint32_t count = 0;
      ok = r.u32(&out->unit) && r.u32(&count);
      out->unitLoseCount = static_cast<std::int32_t>(count);
      // The count travels unsigned and is read back as signed: 0xFFFFFFFF becomes -1 and passes,
      // 0xFFFFFFFE becomes -2 and is refused.
      ok = ok && out->unitLoseCount >= -1;
      break;
    }
    case MessageType::HoldClock:
      ok = r.u8(&out->clockHeld) && out->clockHeld <= 1;
      break;
    case MessageType::UnitFrontPanel:
      ok = r.u32(&out->unit) && r.u8(&out->unitProperty) && r.u8(&out->unitIndex1) && r.u8(&out->unitIndex2) &&
           r.bytes(&out->unitData, 107);
      break;
    default:
      return false;
  }
  // Bytes left over after the last field fail the request too, so a body must match its type's
  // layout exactly.
  return ok && r.atEnd();
}

// ---------------------------------------------------------------------------
// Value shapes.

PropertyShape ShapeOf(AudioObjectPropertySelector selector, const CustomShapes& custom) {
  PropertyShape shape;
  switch (selector) {
    // Standard selectors whose value is a property-list reference (strings
    // mostly; 'icon' is a URL, which does not serialise and so is refused
    // rather than passed as a pointer).
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertyElementName:
    case kAudioObjectPropertyElementCategoryName:
    case kAudioObjectPropertyElementNumberName:
    case kAudioObjectPropertySerialNumber:
    case kAudioObjectPropertyFirmwareVersion:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyConfigurationApplication:
    case kAudioDevicePropertyIcon:
    case kAudioPlugInPropertyBundleID:
    case kAudioPlugInPropertyResourceBundle:
      shape.data = Shape::Reference;
      return shape;
    // Value translations: a UID or bundle ID in, an object ID out.
    case kAudioHardwarePropertyTranslateUIDToDevice:
    case kAudioHardwarePropertyTranslateBundleIDToPlugIn:
      shape.data = Shape::Translation;
      shape.translationInput = Shape::Reference;
      return shape;
    // A level converted in place: the caller's value goes in.
    case kAudioLevelControlPropertyConvertScalarToDecibels:
    case kAudioLevelControlPropertyConvertDecibelsToScalar:
      shape.data = Shape::InOut;
      return shape;
    // An ID in, a name out.
    case FourCC("lscn"):  // a data source's name for its ID
    case kAudioDevicePropertyClockSourceNameForIDCFString:
    case kAudioSelectorControlPropertyItemName:
      shape.data = Shape::Translation;
      shape.translationOutput = Shape::Reference;
      return shape;
    // An ID in, a kind out.
    case kAudioSelectorControlPropertyItemKind:
      shape.data = Shape::Translation;
      return shape;
    default:
      break;
  }
  // Reached only by selectors without a case above, so a custom entry cannot change the shape of a
  // standard property.
  if (auto it = custom.find(selector); it != custom.end()) {
    if (it->second.dataIsReference) shape.data = Shape::Reference;
    if (it->second.qualifierIsReference) shape.qualifier = Shape::Reference;
  }
  return shape;
}

// Adds to the map without clearing it, so entries from several calls gather there.
void AddCustomShapes(const void* customInfo, std::size_t size, CustomShapes* custom) {
  auto isReference = [](UInt32 type) {
    return type == kAudioServerPlugInCustomPropertyDataTypeCFString ||
           type == kAudioServerPlugInCustomPropertyDataTypeCFPropertyList;
  };
  const auto* p = static_cast<const std::uint8_t*>(customInfo);
  // A cut-off entry at the end is left out, and the loop stops once the map holds
  // kMaxCustomEntries.
  for (std::size_t i = 0; i + sizeof(AudioServerPlugInCustomPropertyInfo) <= size &&
                          custom->size() < kMaxCustomEntries;
       i += sizeof(AudioServerPlugInCustomPropertyInfo)) {
    AudioServerPlugInCustomPropertyInfo info;
    // The entry is copied out because the byte buffer need not be aligned for the struct.
    std::memcpy(&info, p + i, sizeof info);
    CustomShape& shape = (*custom)[info.mSelector];
    // For a selector listed twice the flags are joined: once an entry has marked it a reference, a
    // later one cannot turn it back into plain bytes.
    shape.dataIsReference = shape.dataIsReference || isReference(info.mPropertyDataType);
    shape.qualifierIsReference = shape.qualifierIsReference || isReference(info.mQualifierDataType);
  }
}

// ---------------------------------------------------------------------------
// Property-list values. The value travels inside a one-element array so
// that any property-list type (a bare string, a number) can be the root.

bool SerialiseReference(CFTypeRef value, Value* out) {
  // A null reference is a value of its own, not a failure; MaterialiseReference turns it back into
  // null.
  if (!value) {
    out->kind = Value::Kind::NullReference;
    out->bytes.clear();
    return true;
  }
  const void* items[1] = {value};
  cf::CFPtr<CFArrayRef> wrapper(CFArrayCreate(kCFAllocatorDefault, items, 1, &kCFTypeArrayCallBacks));
  if (!wrapper) return false;
  // The writer refuses whatever is not a property list (no data then).
  cf::CFPtr<CFDataRef> data(
      CFPropertyListCreateData(kCFAllocatorDefault, wrapper.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  // Failure leaves out untouched, as it is written only once the data exists.
  if (!data) return false;
  out->kind = Value::Kind::PropertyList;
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  out->bytes.assign(bytes, bytes + CFDataGetLength(data.get()));
  return true;
}

// Undoes SerialiseReference. On true, out holds either null or a reference that the caller must
// release, so a caller has to test for null as well as for success.
bool MaterialiseReference(const Value& value, CFTypeRef* out) {
  *out = nullptr;
  if (value.kind == Value::Kind::NullReference) return true;
  if (value.kind != Value::Kind::PropertyList) return false;
  cf::CFPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, value.bytes.data(),
                                         static_cast<CFIndex>(value.bytes.size())));
  if (!data) return false;
  cf::CFPtr<CFPropertyListRef> list(
      CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
  // The bytes may be a valid property list and still not the one-element array that the sender
  // wraps values in, so the type must be checked before the cast.
  if (!list || CFGetTypeID(list.get()) != CFArrayGetTypeID()) return false;
  auto array = static_cast<CFArrayRef>(list.get());
  if (CFArrayGetCount(array) != 1) return false;
  CFTypeRef item = CFArrayGetValueAtIndex(array, 0);
  // The item belongs to the array, which is released on return; the retain below lets it outlive
  // that.
  if (!item) return false;
  *out = CFRetain(item);
  return true;
}

// ---------------------------------------------------------------------------
// Whole buffers on a socket.

void ReceivedDescriptors(const msghdr& message, std::vector<int>* out) {
  // Appends every descriptor the message carried. They are open in this process from the moment of
  // receipt, so whoever holds the list must close them.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The header's length includes the header itself. On 64-bit Linux CMSG_LEN(0) is 16, so a
    // length of 24 leaves 8 bytes, which is two descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      out->push_back(fd);
    }
  }
}

bool SendWithDescriptors(int fd, const void* data, std::size_t size, const int* fds, std::size_t fdCount) {
  // Descriptors travel attached to data, and a stream socket needs at least one byte to carry
  // them.
  if (fdCount == 0 || fdCount > kMaxDescriptorsPerMessage || size == 0) return SendAll(fd, data, size);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerMessage)] = {};
  iovec iov{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // The buffer length counts the padding after the data, while cmsg_len below does not: for one
  // descriptor on 64-bit Linux they are 24 and 20.
  message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
  std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const auto sent = static_cast<std::size_t>(n);
  // The descriptors went with the first part. After a short send the rest must go as plain data,
  // or the peer would receive them twice.
  return sent == size || SendAll(fd, static_cast<const std::uint8_t*>(data) + sent, size - sent);
}

bool SendAll(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const std::uint8_t*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL makes a closed peer show as an error here; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, p + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Part of the data may be out already, so after false the peer can be left in the middle of a
    // frame. On a non-blocking socket a full send buffer ends here too.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* out, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all bytes came, which counts as failure even if some were
    // read.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Where the socket lives.

std::string SocketDirectory(const std::string& socketPath) {
  // For example, "/run/a.socket" gives "/run", "/a.socket" gives "/" and a bare "a.socket" gives
  // ".", so the result is never empty.
  std::size_t slash = socketPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return socketPath.substr(0, slash);
}

std::string FallbackSocketDirectory() { return FallbackRuntimeDirectory(); }

std::string DefaultSocketPath() {
  // A variable that is set but empty counts as unset.
  if (const char* path = std::getenv("MARIVANE_AUDIO_SERVER_SOCKET"); path && *path) return path;
  return UserRuntimeDirectory() + "/marivane-audio-server.socket";
}

}  // namespace hal::wire
