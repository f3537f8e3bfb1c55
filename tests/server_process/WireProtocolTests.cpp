// The socket's message format: frames split and joined as a stream
// delivers them, the size bound, request bodies, value shapes and
// property-list values.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "cf/CoreFoundation.h"
#include "hal/AudioServerPlugIn.h"
#include "hal/WireProtocol.h"

namespace {

using namespace hal::wire;

// Two frames joined into one byte stream go through a new FrameReader for each chunk size, and
// after every append the reader is drained, so a frame must come out as soon as its last byte is
// in.
TEST(WireProtocol, FramesSurviveAnySplitOfTheStreamAndTheBoundHolds) {
  Writer a, b;
  a.u32(7).string("first");
  b.u64(42);
  auto stream = a.frame(MessageType::Hello, 1);
  auto second = b.frame(MessageType::AdvanceClock, 2);
  stream.insert(stream.end(), second.begin(), second.end());
  // Chunks of 1 byte make the reader assemble even the header piecemeal, while 1000 brings both
  // short frames in a single append.
  for (std::size_t chunk : {1u, 5u, 12u, 13u, 1000u}) {
    FrameReader frames;
    std::vector<std::pair<Header, std::vector<std::uint8_t>>> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(frames.append(stream.data() + at, std::min(chunk, stream.size() - at)));
      // next is called until it yields nothing, because one append can complete more than one
      // frame.
      Header h;
      std::vector<std::uint8_t> body;
      while (frames.next(&h, &body)) got.emplace_back(h, body);
    }
    // An ASSERT, since the checks below index got[0] and got[1].
    ASSERT_EQ(got.size(), 2u) << chunk;
    EXPECT_EQ(got[0].first.type, MessageType::Hello);
    EXPECT_EQ(got[0].first.sequence, 1u);
    EXPECT_EQ(got[0].second, a.body());
    EXPECT_EQ(got[1].first.type, MessageType::AdvanceClock);
    EXPECT_EQ(got[1].second, b.body());
  }
  // A header announcing more than the bound fails the stream at once,
  // before any of the body arrives.
  std::uint8_t header[kHeaderSize];
  EncodeHeader({kMaxBodySize + 1, MessageType::SetData, 3}, header);
  FrameReader frames;
  EXPECT_FALSE(frames.append(header, sizeof header));
  EXPECT_TRUE(frames.failed());
  // The bound is inclusive: a declared size of exactly kMaxBodySize is accepted. A second reader
  // keeps this case apart from the one that has failed.
  EncodeHeader({kMaxBodySize, MessageType::SetData, 3}, header);
  FrameReader atBound;
  EXPECT_TRUE(atBound.append(header, sizeof header));
}

// Large bodies are kept in pieces as they arrive: whatever the split, each
// frame comes out whole and in order, the reader holds about what came of
// a frame not yet whole (never the length its header declares), knows
// when the stream ends inside a frame, and lets its buffers go once the
// frames are taken.
TEST(WireProtocol, LargeFramesSurviveAnySplitAndHoldOnlyWhatCame) {
  const std::size_t piece = FrameReader::kPieceSize;
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<std::uint8_t> stream;
  // Compared with the bytes delivered so far, these offsets tell whether the reader stands between
  // frames or inside one.
  std::vector<std::size_t> ends;  // where each frame ends in the stream
  std::uint32_t seed = 7;
  // The sizes lie around the piece boundary: well below it, several pieces and a bit, no body at
  // all, one byte over, exactly one piece. The empty body sits between two large ones, so a frame
  // that is only a header must not disturb its neighbours.
  for (std::size_t size : {std::size_t{9}, 3 * piece + 5, std::size_t{0}, piece + 1, piece, std::size_t{100}}) {
    std::vector<std::uint8_t> body(size);
    // A small generator with unsigned wraparound gives the same bytes on every run. From seed 7
    // the first state is 3429651764, whose bits from 16 up give the byte 108. Varied contents make
    // lost or swapped pieces show in the comparison.
    for (auto& b : body) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    std::vector<std::uint8_t> frame(kHeaderSize);
    // The sequence is the body's index, so the header has to be encoded before the body is pushed
    // below. The check on h.sequence relies on it.
    EncodeHeader({static_cast<std::uint32_t>(size), MessageType::SetData, static_cast<std::uint32_t>(bodies.size())},
                 frame.data());
    frame.insert(frame.end(), body.begin(), body.end());
    stream.insert(stream.end(), frame.begin(), frame.end());
    ends.push_back(stream.size());
    bodies.push_back(std::move(body));
  }
  for (std::size_t chunk : {std::size_t{1}, std::size_t{11}, std::size_t{4099}, piece, piece * 2 + 3, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader frames;
    std::vector<std::vector<std::uint8_t>> got;
    std::size_t taken = 0;  // bytes of the frames handed out
    // The loop has no step of its own: at advances right after the append, so that the checks
    // below see it as the count of bytes delivered.
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      ASSERT_TRUE(frames.append(stream.data() + at, n));
      at += n;
      Header h;
      std::vector<std::uint8_t> body;
      while (frames.next(&h, &body)) {
        // Sequences were numbered from 0, so equality with the count taken so far proves that no
        // frame was skipped, repeated or reordered.
        ASSERT_EQ(h.sequence, got.size());
        got.push_back(body);
        taken = ends[got.size() - 1];
      }
      // True exactly when bytes beyond the last frame taken have come, even part of a header: with
      // chunks of 1, at is 1 and taken 0 after the first append. On a frame's end the two are
      // equal and it must be false.
      EXPECT_EQ(frames.midFrame(), at != taken) << at;
      // What came and was not taken, a piece's rounding and the buffer of
      // one append.
      if (chunk <= piece) {
        // The allowance of four pieces suits appends of at most one piece, hence the condition.
        // What is still outstanding is at - taken, so the limit shrinks again when a frame is
        // handed out.
        EXPECT_LE(frames.heldBytes(), at - taken + 4 * piece) << at;
      }
    }
    EXPECT_EQ(got, bodies);
    EXPECT_LE(frames.heldBytes(), 4 * piece) << "the buffers go once the frames are taken";
  }

  // Half of a body of the largest size: about half of it is held.
  std::vector<std::uint8_t> part(kHeaderSize + kMaxBodySize / 2 + 1, 0x5a);
  // The header overwrites the start of the filled buffer. It declares the full kMaxBodySize,
  // though only half of that and one byte follow.
  EncodeHeader({kMaxBodySize, MessageType::SetData, 1}, part.data());
  FrameReader half;
  for (std::size_t at = 0; at < part.size(); at += 65536)
    ASSERT_TRUE(half.append(part.data() + at, std::min<std::size_t>(65536, part.size() - at)));
  Header h;
  std::vector<std::uint8_t> body;
  EXPECT_FALSE(half.next(&h, &body));
  EXPECT_TRUE(half.midFrame());
  // A reader that sized its buffer from the header would hold about twice what came.
  EXPECT_LE(half.heldBytes(), part.size() + 3 * piece) << "of " << kMaxBodySize << " declared";

  // A header above the bound right after a large frame fails the stream
  // once the large frame is taken.
  std::vector<std::uint8_t> large(kHeaderSize + piece + 1, 1);
  EncodeHeader({static_cast<std::uint32_t>(piece + 1), MessageType::SetData, 1}, large.data());
  std::uint8_t over[kHeaderSize];
  EncodeHeader({kMaxBodySize + 1, MessageType::SetData, 2}, over);
  FrameReader bounded;
  // Only the start of the large frame is in here, so this append has to succeed.
  ASSERT_TRUE(bounded.append(large.data(), 100));
  // The results of this append and the next are not checked: the test leaves open when the reader
  // notices the bad header, and fixes only that the whole frame before it can still be taken.
  bounded.append(large.data() + 100, large.size() - 100);
  bounded.append(over, sizeof over);
  EXPECT_TRUE(bounded.next(&h, &body));
  EXPECT_EQ(body.size(), piece + 1);
  EXPECT_FALSE(bounded.next(&h, &body));
  EXPECT_TRUE(bounded.failed());
}

TEST(WireProtocol, RequestsDecodeExactlyOrNotAtAll) {
  AudioObjectPropertyAddress address{FourCC("tst1"), FourCC("glob"), 0};
  Writer get;
  // The order is object, address, an empty value, capacity, then the translation flag. The
  // malformed bodies below vary this layout.
  get.u32(2).address(address).value({}).u32(4).u8(0);
  Request r;
  ASSERT_TRUE(DecodeRequest({static_cast<std::uint32_t>(get.body().size()), MessageType::GetData, 9},
                            get.body().data(), get.body().size(), &r));
  EXPECT_EQ(r.objectID, 2u);
  EXPECT_EQ(r.address.mSelector, FourCC("tst1"));
  EXPECT_EQ(r.capacity, 4u);
  EXPECT_FALSE(r.translation);
  EXPECT_EQ(r.sequence, 9u);

  // The header's size always matches the body here, so a refusal comes from the type or the
  // contents and not from a disagreement about length.
  auto decodes = [](MessageType type, const std::vector<std::uint8_t>& body) {
    Request out;
    return DecodeRequest({static_cast<std::uint32_t>(body.size()), type, 1}, body.data(), body.size(), &out);
  };
  // One byte too many, and one too few: the shorter body lacks just its translation flag.
  auto longer = get.body();
  longer.push_back(0);
  auto shorter = get.body();
  shorter.pop_back();
  Writer badKind;
  badKind.u32(2).address(address).u8(9);
  Writer badTranslationFlag;
  badTranslationFlag.u32(2).address(address).value({}).u32(4).u8(3);
  // A length near the 32-bit limit with no bytes behind it. Added in 32 bits to an offset of 21 it
  // would wrap to 5 and seem to fit, so the bounds check must not depend on such a sum.
  Writer hugeValue;
  hugeValue.u32(2).address(address).u8(1).u32(0xFFFFFFF0u);
  Writer hugeBundleID;
  hugeBundleID.u32(kProtocolVersion).string(std::string(kMaxBundleIDLength + 1, 'x'));
  EXPECT_FALSE(decodes(MessageType::GetData, longer));
  EXPECT_FALSE(decodes(MessageType::GetData, shorter));
  EXPECT_FALSE(decodes(MessageType::GetSize, badKind.body()));
  EXPECT_FALSE(decodes(MessageType::GetData, badTranslationFlag.body()));
  EXPECT_FALSE(decodes(MessageType::SetData, hugeValue.body()));
  EXPECT_FALSE(decodes(MessageType::Hello, hugeBundleID.body()));
  // These types are refused as requests whatever their body, and so is the number 77.
  EXPECT_FALSE(decodes(MessageType::Reply, {0, 0, 0, 0}));
  EXPECT_FALSE(decodes(MessageType::Notice, {}));
  EXPECT_FALSE(decodes(static_cast<MessageType>(77), {}));

  // A set: no flags, or "only if settable" and nothing after it.
  {
    Value one;
    one.kind = Value::Kind::Raw;
    one.bytes = {1, 0, 0, 0};
    // tail is what follows the value: nothing, the flag, an explicit 0, the unknown flag 2, or the
    // valid flag with a byte too many. An absent flag byte and a 0 both decode to no flags.
    struct Case {
      std::vector<std::uint8_t> tail;
      bool ok;
      std::uint8_t flags;
    };
    for (const auto& c : std::vector<Case>{{{}, true, 0},
                                           {{kSetOnlyIfSettable}, true, kSetOnlyIfSettable},
                                           {{0}, true, 0},
                                           {{2}, false, 0},
                                           {{kSetOnlyIfSettable, 0}, false, 0}}) {
      Writer set;
      set.u32(2).address(address).value({}).value(one);
      for (auto b : c.tail) set.u8(b);
      Request out;
      EXPECT_EQ(DecodeRequest({static_cast<std::uint32_t>(set.body().size()), MessageType::SetData, 1},
                              set.body().data(), set.body().size(), &out),
                c.ok)
          << c.tail.size();
      // The flags are compared only after a successful decode; nothing is expected of the output
      // of a refused one.
      if (c.ok) {
        EXPECT_EQ(out.setFlags, c.flags);
      }
    }
  }

  // A unit plugged in or out: a flag of 0 or 1 only, nothing after it.
  for (const auto& [flag, ok] : std::vector<std::pair<std::uint8_t, bool>>{{0, true}, {1, true}, {2, false}}) {
    Writer plug;
    plug.u32(3).u8(flag);
    // The cast makes a failure print the flag as a number, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(decodes(MessageType::UnitPlug, plug.body()), ok) << int(flag);
  }
  Writer plugLonger;
  plugLonger.u32(3).u8(1).u8(0);
  EXPECT_FALSE(decodes(MessageType::UnitPlug, plugLonger.body()));

  // A unit's signal: kinds 0 to 2 only, nothing after the frequency.
  for (const auto& [kind, ok] : std::vector<std::pair<std::uint8_t, bool>>{{0, true}, {2, true}, {3, false}}) {
    Writer signal;
    // Only the kind varies between the cases. The second field is all ones and must not cause a
    // refusal.
    signal.u32(0).u32(0xFFFFFFFFu).u8(kind).u32(5).u64(0);
    EXPECT_EQ(decodes(MessageType::UnitSignal, signal.body()), ok) << int(kind);
  }
  Writer signalLonger;
  signalLonger.u32(0).u32(0).u8(1).u32(5).u64(0).u8(0);
  EXPECT_FALSE(decodes(MessageType::UnitSignal, signalLonger.body()));

  // Packets a unit loses: a count, or -1 for all; nothing below.
  for (const auto& [count, ok] :
       std::vector<std::pair<std::uint32_t, bool>>{{0, true}, {5, true}, {0xFFFFFFFFu, true}, {0xFFFFFFFEu, false}}) {
    Writer lose;
    // The count is read as signed: 0xFFFFFFFF is -1 and accepted, 0xFFFFFFFE is -2 and refused.
    lose.u32(0).u32(count);
    EXPECT_EQ(decodes(MessageType::UnitLosePackets, lose.body()), ok) << count;
  }
  Writer loseShorter;
  // A single byte stands where the four of the count belong.
  loseShorter.u32(0).u8(1);
  EXPECT_FALSE(decodes(MessageType::UnitLosePackets, loseShorter.body()));

  // The clock held or let go: 0 or 1, nothing after it.
  for (const auto& [held, ok] : std::vector<std::pair<std::uint8_t, bool>>{{0, true}, {1, true}, {2, false}}) {
    Writer hold;
    hold.u8(held);
    EXPECT_EQ(decodes(MessageType::HoldClock, hold.body()), ok) << int(held);
  }
  Writer holdLonger;
  holdLonger.u8(1).u8(0);
  EXPECT_FALSE(decodes(MessageType::HoldClock, holdLonger.body()));
}

TEST(WireProtocol, ShapesComeFromTheStandardTableThenTheRegisteredCustomProperties) {
  // Each record gives a selector, the type of its data and the type of its qualifier.
  const AudioServerPlugInCustomPropertyInfo registered[] = {
      {FourCC("cpl1"), kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
       kAudioServerPlugInCustomPropertyDataTypeCFPropertyList},
      {FourCC("cst1"), kAudioServerPlugInCustomPropertyDataTypeCFString, kAudioServerPlugInCustomPropertyDataTypeNone},
      {FourCC("raw1"), kAudioServerPlugInCustomPropertyDataTypeNone, kAudioServerPlugInCustomPropertyDataTypeNone},
  };
  CustomShapes custom;
  // The size is in bytes. Three records of 12 make 36, and 41 still holds three whole ones;
  // reading a fourth would run past the array.
  AddCustomShapes(registered, sizeof registered + 5, &custom);  // a torn trailing record is ignored
  // in and out are the shapes of a translation's two halves; rows of another data shape expect Raw
  // for both.
  struct Case {
    AudioObjectPropertySelector selector;
    Shape data, qualifier, in, out;
  } cases[] = {
      {FourCC("lnam"), Shape::Reference, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("uid "), Shape::Reference, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("muid"), Shape::Reference, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("lchn"), Shape::Reference, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("uidd"), Shape::Translation, Shape::Raw, Shape::Reference, Shape::Raw},
      {FourCC("lcsn"), Shape::Translation, Shape::Raw, Shape::Raw, Shape::Reference},
      {FourCC("clkk"), Shape::Translation, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("lscn"), Shape::Translation, Shape::Raw, Shape::Raw, Shape::Reference},
      {FourCC("lcsd"), Shape::InOut, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("cpl1"), Shape::Reference, Shape::Reference, Shape::Raw, Shape::Raw},
      {FourCC("cst1"), Shape::Reference, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("raw1"), Shape::Raw, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("nsrt"), Shape::Raw, Shape::Raw, Shape::Raw, Shape::Raw},
      {FourCC("cust"), Shape::Raw, Shape::Raw, Shape::Raw, Shape::Raw},
  };
  for (const auto& c : cases) {
    // raw1 is registered with neither type and comes out Raw, just like nsrt and cust, which are
    // not registered here.
    auto shape = ShapeOf(c.selector, custom);
    EXPECT_EQ(shape.data, c.data) << c.selector;
    EXPECT_EQ(shape.qualifier, c.qualifier) << c.selector;
    EXPECT_EQ(shape.translationInput, c.in) << c.selector;
    EXPECT_EQ(shape.translationOutput, c.out) << c.selector;
  }
}

TEST(WireProtocol, PropertyListValuesRoundTripAsNewReferences) {
  std::uint8_t bytes[] = {0, 1, 2, 0xFF};
  cf::CFPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, bytes, sizeof bytes));
  const void* keys[] = {CFSTR("PropertyData")};
  const void* values[] = {data.get()};
  cf::CFPtr<CFDictionaryRef> envelope(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                         &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
  SInt32 n = -5;
  cf::CFPtr<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &n));
  // A dictionary holding binary data, a string beyond ASCII and a bare number: containers and
  // single values alike must survive the trip.
  for (CFTypeRef original : {static_cast<CFTypeRef>(envelope.get()), static_cast<CFTypeRef>(CFSTR("Ünïcode")),
                             static_cast<CFTypeRef>(number.get())}) {
    Value wire;
    ASSERT_TRUE(SerialiseReference(original, &wire));
    CFTypeRef back = nullptr;
    ASSERT_TRUE(MaterialiseReference(wire, &back));
    // Must stop the test on null, because CFEqual and CFGetRetainCount may not be given one.
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(CFEqual(back, original));
    EXPECT_NE(back, original);
    // A count of 1 means the caller is the sole owner, and the CFRelease below balances it.
    EXPECT_EQ(CFGetRetainCount(back), 1);
    CFRelease(back);
  }
  Value null;
  ASSERT_TRUE(SerialiseReference(nullptr, &null));
  EXPECT_EQ(null.kind, Value::Kind::NullReference);
  // A junk pointer that is never dereferenced: finding null afterwards proves that the call wrote
  // its output. A null reference is a valid value, so the call still succeeds.
  CFTypeRef back = reinterpret_cast<CFTypeRef>(0x1);
  EXPECT_TRUE(MaterialiseReference(null, &back));
  EXPECT_EQ(back, nullptr);
  // Bytes that are no serialised value, or raw bytes, make no reference.
  for (Value bad : {Value{Value::Kind::PropertyList, {1, 2, 3}}, Value{Value::Kind::Raw, {1, 2, 3, 4, 5, 6, 7, 8}},
                    Value{Value::Kind::None, {}}}) {
    CFTypeRef out = nullptr;
    EXPECT_FALSE(MaterialiseReference(bad, &out));
    EXPECT_EQ(out, nullptr);
  }
  // Two values in the wrapper are refused as well.
  const void* two[] = {CFSTR("a"), CFSTR("b")};
  // The list serialises properly, so the refusal has to come from the number of elements and not
  // from a parse error.
  cf::CFPtr<CFArrayRef> pair(CFArrayCreate(kCFAllocatorDefault, two, 2, &kCFTypeArrayCallBacks));
  cf::CFPtr<CFDataRef> pairData(
      CFPropertyListCreateData(kCFAllocatorDefault, pair.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  Value wrapped{Value::Kind::PropertyList,
                {CFDataGetBytePtr(pairData.get()), CFDataGetBytePtr(pairData.get()) + CFDataGetLength(pairData.get())}};
  CFTypeRef out = nullptr;
  EXPECT_FALSE(MaterialiseReference(wrapped, &out));
}

}  // namespace

namespace {

// Only EXPECT is used here, since a failed ASSERT would return before the loop at the end restores
// the variables for later tests in the process.
TEST(WireProtocol, TheSocketPathFollowsTheEnvironment) {
  struct Saved {
    std::string name;
    // Empty optional means the variable was not set, which differs from set to an empty string and
    // is restored by unsetting it.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"MARIVANE_AUDIO_SERVER_SOCKET", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    // The value is copied because the pointer from getenv may not stay valid once the environment
    // changes.
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  // For user id 1000 this is /tmp/marivane-1000.
  std::string fallback = "/tmp/marivane-" + std::to_string(::getuid());
  EXPECT_EQ(hal::wire::FallbackSocketDirectory(), fallback);
  EXPECT_EQ(hal::wire::SocketDirectory("/run/user/1/s.sock"), "/run/user/1");
  // A socket directly under the root keeps the slash as its directory, and a bare name below means
  // the current one.
  EXPECT_EQ(hal::wire::SocketDirectory("/s.sock"), "/");
  EXPECT_EQ(hal::wire::SocketDirectory("s.sock"), ".");

  ::unsetenv("MARIVANE_AUDIO_SERVER_SOCKET");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(hal::wire::DefaultSocketPath(), fallback + "/marivane-audio-server.socket");
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(hal::wire::DefaultSocketPath(), fallback + "/marivane-audio-server.socket");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(hal::wire::DefaultSocketPath(), "/run/user/1234/marivane-audio-server.socket");
  ::setenv("MARIVANE_AUDIO_SERVER_SOCKET", "/tmp/elsewhere.sock", 1);
  // XDG_RUNTIME_DIR is still set to an absolute path here, so this also shows that the socket
  // variable takes precedence, and that its value is the whole path with no file name added.
  EXPECT_EQ(hal::wire::DefaultSocketPath(), "/tmp/elsewhere.sock");

  for (auto& s : saved) {
    if (s.value) {
      ::setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name.c_str());
    }
  }
}

}  // namespace
