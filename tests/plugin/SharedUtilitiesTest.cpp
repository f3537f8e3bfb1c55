// The formats the plug-in shares with the applications: envelope, element
// layout, meter records, pan law and stereo names.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cf/CoreFoundation.h"
#include "tolvierSharedUtilities.h"

namespace {

// Pins down, by fixed examples, how a 32-bit element number splits into fields, which gain a pan
// position gives, how meter data is laid out as a record and in serial form, how two mono names
// merge, and how values travel inside a CF dictionary. Tables of local cases drive the pure
// functions. The envelope tests hand over the address of a property list that starts null, let the
// first write create the dictionary, read it back through the same address and release it at the
// end. Those tests share a fixture that compares the number of live CF objects before and after.
std::string Str(CFStringRef s) { return cf::ToStdString(s); }

// A test body must release every reference it owns before it returns, because TearDown counts
// right after it. CFPtr locals are destroyed when the body ends, which is early enough.
class LeakCheck : public ::testing::Test {
 protected:
  // The count is a baseline rather than an assumed zero, so objects that live longer than one test
  // do not make this one fail.
  void SetUp() override { before_ = cf::LiveObjectCount(); }
  // Equality catches both directions: a leak raises the count, one release too many lowers it.
  void TearDown() override { EXPECT_EQ(cf::LiveObjectCount(), before_) << "CF objects leaked"; }
  std::size_t before_ = 0;
};

// ---------------------------------------------------------------------------
// Element layout.

TEST(ElementLayout, DecodesEveryField) {
  // The fields as they lie in the element: unit in bits 24 to 31, mixer from bit 16, descriptor in
  // bits 12 to 15 and kept in place, channel in the low 12 bits. The stored channel number is
  // one-based and the decoded one zero-based.
  struct Case {
    UInt32 element;
    UInt32 unit, mixer, descriptor, channel;
    bool noChannel, master, hardwareInput;
  };
  // 0x02031005 splits into unit 2, mixer 3, descriptor 0x1000 and a low field of 5, which decodes
  // to channel 4. A low field of 0 means no channel; the decoded number is then 0 and only the
  // flag tells it from the first channel. The 0xFFF row shows the top of the range, 0xFFE.
  const Case cases[] = {
      {0x02031005, 2, 3, 0x1000, 4, false, false, false},
      {0x00002000, 0, 0, 0x2000, 0, true, true, false},
      {0x00004001, 0, 0, 0x4000, 0, false, false, true},
      {0xFF0F0FFF, 0xFF, 0xF, 0x0000, 0xFFE, false, false, false},
      {0x00000000, 0, 0, 0, 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.element);
    EXPECT_EQ(tolvierSharedUtilitiesGetSubDeviceIndex(c.element), c.unit);
    // The ID leaves the unit in the top byte, so unit 2 reads as 0x02000000; the index is the same
    // byte shifted down.
    EXPECT_EQ(tolvierSharedUtilitiesGetSubDeviceID(c.element), c.unit << 24);
    EXPECT_EQ(tolvierSharedUtilitiesGetMixerIndex(c.element), c.mixer);
    EXPECT_EQ(tolvierSharedUtilitiesGetChannelDescriptor(c.element), c.descriptor);
    EXPECT_EQ(tolvierSharedUtilitiesIsMasterFaderChannel(c.element), c.master);
    EXPECT_EQ(tolvierSharedUtiltiesIsHardwareInputChannel(c.element), c.hardwareInput);
    // No row expects 99, so an output that the decoder forgets to write shows up as a failure.
    UInt32 mixer = 99, descriptor = 99, channel = 99;
    // Starts as the opposite of the expected answer for the same reason: a bool has no spare value
    // to mark it as unwritten.
    bool noChannel = !c.noChannel;
    tolvierSharedUtilitiesDecodeMixerChannel(c.element, &mixer, &descriptor, &channel, &noChannel);
    EXPECT_EQ(mixer, c.mixer);
    EXPECT_EQ(descriptor, c.descriptor);
    EXPECT_EQ(channel, c.channel);
    EXPECT_EQ(noChannel, c.noChannel);
  }
  // This getter returns the raw low field, 5, where the decoder above gives 4 for the same
  // element. Mixing the two puts a caller one channel off.
  EXPECT_EQ(tolvierSharedUtilitiesGetMixerChannelIndex(0x02031005), 0x05u);
  // Null outputs are skipped.
  tolvierSharedUtilitiesDecodeMixerChannel(0x02031005, nullptr, nullptr, nullptr, nullptr);
}

TEST(ElementLayout, SettersChangeOnlyTheirBits) {
  UInt32 e = 0x01031005;
  tolvierSharedUtilitiesSetSubDeviceIndex(&e, 0x102);  // only the low 8 bits count
  EXPECT_EQ(e, 0x02031005u);
  // Only the top byte of the ID is taken: 0x05 replaces the unit, 0x123456 is dropped, and mixer,
  // descriptor and channel stay as they were.
  tolvierSharedUtilitiesSetSubDeviceID(&e, 0x05123456);
  EXPECT_EQ(e, 0x05031005u);

  UInt32 m = 0x00010000;  // mixer 1
  tolvierSharedUtilitiesSetMixerIndex(2, &m);  // ORed: 1 | 2 = 3
  EXPECT_EQ(tolvierSharedUtilitiesGetMixerIndex(m), 3u);

  UInt32 c = 0x02035005;
  // Clears the whole upper half and not just the mixer, so unit 2 goes as well. A caller that
  // still needs the unit has to set it again afterwards.
  tolvierSharedUtilitiesClearMixerIndexBitMask(&c);
  EXPECT_EQ(c, 0x00005005u);
  // Removes 0x5000 alone; the channel number below it survives.
  tolvierSharedUtilitiesClearChannelDescriptor(&c);
  EXPECT_EQ(c, 0x00000005u);

  // Null element pointers are ignored.
  tolvierSharedUtilitiesSetSubDeviceIndex(nullptr, 1);
  // These calls have no result to compare; returning without a crash is what is tested.
  tolvierSharedUtilitiesSetSubDeviceID(nullptr, 1);
  tolvierSharedUtilitiesSetMixerIndex(1, nullptr);
  tolvierSharedUtilitiesClearMixerIndexBitMask(nullptr);
  tolvierSharedUtilitiesClearChannelDescriptor(nullptr);
}

// The result says whether the mask changed, not whether the bit is now as asked. Setting 0x4 in
// 0x1 gives 0x5 and true, and the same call again gives false with the mask still right. A null
// mask also gives false.
TEST(ElementLayout, SetBitMaskReportsChange) {
  UInt32 mask = 0x1;
  EXPECT_TRUE(tolvierSharedUtilitiesSetBitMask(&mask, 0x4, true));
  EXPECT_EQ(mask, 0x5u);
  EXPECT_FALSE(tolvierSharedUtilitiesSetBitMask(&mask, 0x4, true));
  EXPECT_TRUE(tolvierSharedUtilitiesSetBitMask(&mask, 0x1, false));
  EXPECT_EQ(mask, 0x4u);
  EXPECT_FALSE(tolvierSharedUtilitiesSetBitMask(&mask, 0x1, false));
  EXPECT_FALSE(tolvierSharedUtilitiesSetBitMask(nullptr, 0x1, true));
}

// ---------------------------------------------------------------------------
// Pan law.

TEST(PanLaw, LeftGainTable) {
  struct Case {
    double pan, gain;
  };
  // The gain falls in steps from just above -64 to -200.0 at 64. A pan between two whole positions
  // can already take the next step, as 0.5 gives -3.1 and not the -3.0 of 0. Outside the range the
  // answer is 0.0 on both sides, so 64 and 64.5 lie at opposite ends of the scale.
  const Case cases[] = {
      {-100, 0.0}, {-64, 0.0}, {-63, -0.1}, {-60, -0.1}, {-5, -2.7}, {-1, -3.0}, {0, -3.0},  {0.5, -3.1},
      {3, -3.5},   {10, -4.0}, {12, -4.0},  {44, -11.0}, {59, -24.0}, {62, -36.0}, {63, -36.0}, {64, -200.0},
      {64.5, 0.0}, {65, 0.0},
  };
  for (const Case& c : cases) {
    // The comparison allows only the last few bits to differ. Neighbours such as 10 and 12 share
    // -4.0, so a law that interpolates between the steps would fail here.
    EXPECT_DOUBLE_EQ(tolvierSharedUtilitiesPanToLeftGain(c.pan), c.gain) << "pan " << c.pan;
  }
}

// ---------------------------------------------------------------------------
// Meter record.

TEST(MeterRecord, HeaderSizes) {
  // Each value takes 2 bytes after a 14-byte header. Counts of 4 and 2 make 6 values, hence a
  // payload of 12 and a total of 26.
  struct Case {
    UInt16 counts[4];
    UInt16 total, payload;
  };
  const Case cases[] = {
      {{4, 0, 2, 0}, 26, 12},
      {{1, 0, 0, 0}, 16, 2},
      {{0, 0, 0, 7}, 28, 14},
      {{16, 16, 34, 34}, 214, 200},
  };
  for (const Case& c : cases) {
    // Count i sits in bits 16*i and up. Each count is widened to 64 bits before its shift, since
    // shifting a 32-bit int by 32 or 48 is undefined.
    const UInt64 packed = UInt64{c.counts[0]} | (UInt64{c.counts[1]} << 16) | (UInt64{c.counts[2]} << 32) |
                          (UInt64{c.counts[3]} << 48);
    _ZelnarMeterData* record = CreateZelnarMeterData(packed);
    // An ASSERT, because the lines below read through the pointer.
    ASSERT_NE(record, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record->mCount[i], c.counts[i]);
    EXPECT_EQ(record->mTotalSize, c.total);
    EXPECT_EQ(record->mPayloadSize, c.payload);
    EXPECT_EQ(record->mConsumed, 0);
    EXPECT_EQ(record->mReserved, 0);
    UInt16* values = ZelnarMeterDataBuffer(record);
    // The values start right behind the header, at the same 14 bytes by which total and payload
    // differ in every row.
    EXPECT_EQ(reinterpret_cast<UInt8*>(values) - reinterpret_cast<UInt8*>(record), 14);
    // The whole payload is writable (the sanitizers see an overrun).
    for (UInt32 i = 0; i < c.payload / 2u; ++i) values[i] = static_cast<UInt16>(i);
    // Checked after the payload was filled, so a write that reached back into the counts or sizes
    // would be noticed too.
    EXPECT_TRUE(tolvierSharedUtilitiesIsValidMeterData(record, c.total));
    DeleteZelnarMeterData(record);
  }
}

// A refusal is a null record, for counts that are all zero as well as for a total that the header
// cannot express.
TEST(MeterRecord, RefusesEmptyAndOversizedCounts) {
  EXPECT_EQ(CreateZelnarMeterData(0), nullptr);
  // 14 + 2 * 32761 = 65536 does not fit the 16-bit size field.
  EXPECT_EQ(CreateZelnarMeterData(32761), nullptr);
  // The two counts add up to 131070 values and 262154 bytes. Cut to 16 bits that would be 10,
  // which is why the limit has to be tested on a wider number.
  EXPECT_EQ(CreateZelnarMeterData(0xFFFFull | (0xFFFFull << 16)), nullptr);
  // The largest record that fits: 14 + 2 * 32760 = 65534.
  _ZelnarMeterData* largest = CreateZelnarMeterData(32760);
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(largest->mTotalSize, 65534);
  DeleteZelnarMeterData(largest);
  // The accessor and the delete both accept null, so a refused record can be passed on to them.
  EXPECT_EQ(ZelnarMeterDataBuffer(nullptr), nullptr);
  DeleteZelnarMeterData(nullptr);
}

TEST(MeterRecord, ValidationComparesSizesWithCounts) {
  // Packs 4 into the first count and 2 into the third: 6 values, 26 bytes in total.
  _ZelnarMeterData* record = CreateZelnarMeterData(4 | (2ull << 32));
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(tolvierSharedUtilitiesIsValidMeterData(record, 26));
  EXPECT_FALSE(tolvierSharedUtilitiesIsValidMeterData(record, 25));   // cut short
  EXPECT_FALSE(tolvierSharedUtilitiesIsValidMeterData(record, 13));   // not even a header
  EXPECT_FALSE(tolvierSharedUtilitiesIsValidMeterData(nullptr, 26));
  // The counts now add up to 7 values, or 14 payload bytes, while the header still says 12. The
  // byte length passed in is still right, so only the comparison with the counts can refuse it.
  record->mCount[1] = 1;  // counts no longer match the sizes
  EXPECT_FALSE(tolvierSharedUtilitiesIsValidMeterData(record, 26));
  DeleteZelnarMeterData(record);
}

// The serial form is a 4-byte count, 4 bytes per value and one 4-byte flag word for each started
// group of 32 values. So 32 values need 4 + 128 + 4 = 136 bytes, and the 33rd adds a value and a
// second flag word: 144.
TEST(MeterValues, SerialSize) {
  EXPECT_EQ(tolvierSharedUtilitiesGetMeterSize(0), 4u);
  EXPECT_EQ(tolvierSharedUtilitiesGetMeterSize(1), 12u);
  EXPECT_EQ(tolvierSharedUtilitiesGetMeterSize(32), 136u);
  EXPECT_EQ(tolvierSharedUtilitiesGetMeterSize(33), 144u);
  // A count beyond single precision still gets room for every flag word.
  const UInt64 huge = (UInt64{1} << 24) + 1;
  // 2^24 + 1 rounds to 2^24 as a float, and dividing that by 32 gives 524288 flag words, one too
  // few. Integer arithmetic gives 524289.
  EXPECT_EQ(tolvierSharedUtilitiesGetMeterSize(huge), 4 + 4 * huge + 4 * ((huge + 31) / 32));
}

TEST(MeterValues, RoundTrip) {
  std::vector<UInt32> values(33), flags(2);
  // Values run 1, 4, 7 and so on up to 97, all different and none zero, so a shifted or unwritten
  // element is seen.
  for (UInt32 i = 0; i < 33; ++i) values[i] = i * 3 + 1;
  flags = {0xDEADBEEF, 0x1};
  // The set only points at the vectors, which must therefore live until it has been serialised. 33
  // values are the smallest number that needs both flag words.
  _ZelnarMeterValueSet in{33, values.data(), flags.data()};
  UInt8* bytes = nullptr;
  UInt32 size = 0;
  ASSERT_TRUE(serializeMeterData(&in, &bytes, &size));
  EXPECT_EQ(size, 144u);

  // Null arrays ask the reader to allocate them. They then belong to the caller and are freed one
  // by one, as is the byte block from the writer.
  _ZelnarMeterValueSet out{0, nullptr, nullptr};
  ASSERT_TRUE(deserializeMeterData(bytes, size, &out));
  EXPECT_EQ(out.mCount, 33u);
  EXPECT_EQ(std::vector<UInt32>(out.mValues, out.mValues + 33), values);
  EXPECT_EQ(out.mFlags[0], 0xDEADBEEFu);
  EXPECT_EQ(out.mFlags[1], 0x1u);
  std::free(out.mValues);
  std::free(out.mFlags);
  std::free(bytes);
}

TEST(MeterValues, DeserialiseRefusesMismatchedSizes) {
  std::vector<UInt32> values(4, 7), flags(1, 0xF);
  _ZelnarMeterValueSet in{4, values.data(), flags.data()};
  UInt8* bytes = nullptr;
  UInt32 size = 0;
  ASSERT_TRUE(serializeMeterData(&in, &bytes, &size));
  // 4 for the count, 16 for four values and 4 for one flag word.
  ASSERT_EQ(size, 24u);

  // Goes through every refused call below with its null arrays, so the checks after the last one
  // cover them all.
  _ZelnarMeterValueSet out{0, nullptr, nullptr};
  EXPECT_FALSE(deserializeMeterData(bytes, size - 1, &out));  // cut short
  // Bytes beyond the serial form are not read, and no reason to refuse it.
  std::vector<UInt8> longer(bytes, bytes + size);
  longer.resize(size + 8, 0xEE);
  _ZelnarMeterValueSet padded{0, nullptr, nullptr};
  ASSERT_TRUE(deserializeMeterData(longer.data(), static_cast<UInt32>(longer.size()), &padded));
  EXPECT_EQ(padded.mCount, 4u);
  EXPECT_EQ(padded.mValues[3], 7u);
  EXPECT_EQ(padded.mFlags[0], 0xFu);
  std::free(padded.mValues);
  std::free(padded.mFlags);
  EXPECT_FALSE(deserializeMeterData(bytes, 0, &out));
  EXPECT_FALSE(deserializeMeterData(nullptr, size, &out));
  EXPECT_FALSE(deserializeMeterData(bytes, size, nullptr));
  // A count that claims more values than the bytes hold.
  UInt32 huge = 1000;
  // A count of 1000 would need 4 + 4000 + 128 = 4132 bytes, and 24 are there. The count comes from
  // the data and has to be checked against the size before it is used to allocate or copy.
  std::memcpy(bytes, &huge, 4);
  EXPECT_FALSE(deserializeMeterData(bytes, size, &out));
  // A refused read leaves no array and no count behind, so the caller has nothing to free.
  EXPECT_EQ(out.mValues, nullptr);
  EXPECT_EQ(out.mCount, 0u);

  // Caller-supplied arrays must hold the incoming count.
  UInt32 four = 4;
  // Puts the right count back, so that the next refusal can only come from the size of the
  // caller's arrays.
  std::memcpy(bytes, &four, 4);
  std::vector<UInt32> small(2), smallFlags(1);
  // With arrays supplied, mCount is their capacity on entry: 2 is too small for 4 values.
  _ZelnarMeterValueSet tooSmall{2, small.data(), smallFlags.data()};
  EXPECT_FALSE(deserializeMeterData(bytes, size, &tooSmall));
  std::vector<UInt32> room(8), roomFlags(1);
  _ZelnarMeterValueSet fits{8, room.data(), roomFlags.data()};
  EXPECT_TRUE(deserializeMeterData(bytes, size, &fits));
  // On success mCount changes from the capacity, 8, to the number of values read, 4. It must be
  // raised again before the set is reused for a longer read.
  EXPECT_EQ(fits.mCount, 4u);
  EXPECT_EQ(room[3], 7u);
  EXPECT_EQ(roomFlags[0], 0xFu);

  // n = 0 leaves the set as it is.
  UInt32 zero = 0;
  UInt8 empty[4];
  std::memcpy(empty, &zero, 4);
  // The call succeeds, yet mCount still holds the 4 of the read before. A caller cannot recognise
  // an empty serial form by the count unless it clears the field first.
  EXPECT_TRUE(deserializeMeterData(empty, 4, &fits));
  EXPECT_EQ(fits.mCount, 4u);
  std::free(bytes);

  EXPECT_FALSE(serializeMeterData(nullptr, &bytes, &size));
  // A count above zero without arrays to read from is refused.
  _ZelnarMeterValueSet missingArrays{3, nullptr, nullptr};
  EXPECT_FALSE(serializeMeterData(&missingArrays, &bytes, &size));
}

// ---------------------------------------------------------------------------
// Names.

TEST(StereoNames, FromMonos) {
  struct Case {
    const char* left;
    const char* right;
    const char* stereo;
  };
  // In each row the result is the left name, a dash and what the right name has after their common
  // prefix: "Mic 9" and "Mic 10" share "Mic ", which leaves "10". If nothing is left of the right
  // name, the left one stands alone without a dash.
  const Case cases[] = {
      {"Analog In 1", "Analog In 2", "Analog In 1-2"},
      {"Left", "Right", "Left-Right"},
      {"Out", "Out", "Out"},
      {"Out 1", "Out", "Out 1"},
      {"ADAT 7", "ADAT 8", "ADAT 7-8"},
      {"Main L", "Main R", "Main L-R"},
      {"Mic 9", "Mic 10", "Mic 9-10"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    cf::CFPtr<CFStringRef> l(cf::CreateString(c.left)), r(cf::CreateString(c.right));
    cf::CFPtr<CFStringRef> s(CreateStereoStringFromMonos(l.get(), r.get()));
    EXPECT_EQ(Str(s.get()), c.stereo) << c.left << " + " << c.right;
  }
}

TEST(StereoNames, TrailingNumberAndCommonPrefix) {
  struct Case {
    const char* name;
    const char* number;
  };
  // The result is the last word, provided it starts with a digit. "1a" therefore counts although
  // it ends in a letter, "x1" does not, and a space at the end leaves an empty last word.
  const Case cases[] = {{"Analog In 12", "12"}, {"Left", ""}, {"7", "7"}, {"Out 1a", "1a"},
                        {"Out x1", ""},         {"Out 1 ", ""}, {"", ""}};
  for (const Case& c : cases) {
    cf::CFPtr<CFStringRef> s(cf::CreateString(c.name));
    cf::CFPtr<CFStringRef> n(createNumericalStringAtEndOfString(s.get()));
    // A name without a number gives an empty string and not null, and so does a null name below.
    // The caller owns the result in either case.
    ASSERT_TRUE(n);
    EXPECT_EQ(Str(n.get()), c.number) << c.name;
  }
  cf::CFPtr<CFStringRef> none(createNumericalStringAtEndOfString(nullptr));
  EXPECT_EQ(Str(none.get()), "");

  // The common part is "Analog " with its space, 7 characters; "In" and "Out" differ from their
  // first letter.
  EXPECT_EQ(stringCommonPrefixLength(CFSTR("Analog In 1"), CFSTR("Analog Out 1")), 7);
  EXPECT_EQ(stringCommonPrefixLength(CFSTR("abc"), CFSTR("abcdef")), 3);
  EXPECT_EQ(stringCommonPrefixLength(CFSTR("abc"), nullptr), 0);
}

// ---------------------------------------------------------------------------
// Envelope.

using Envelope = LeakCheck;

TEST_F(Envelope, DataRoundTrip) {
  CFPropertyListRef envelope = nullptr;
  const UInt32 value = 0x12345678;
  ASSERT_TRUE(writeDataToCFPropertyList(&envelope, &value, sizeof(value)));
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(CFGetTypeID(envelope), CFDictionaryGetTypeID());

  UInt32 size = 0;
  EXPECT_TRUE(readDataSizeFromCFPropertyList(&envelope, &size));
  EXPECT_EQ(size, 4u);
  UInt32 read = 0, length = 0;
  EXPECT_TRUE(readDataFromCFPropertyList(&envelope, &read, sizeof(read), &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(read, value);

  CFDataRef copy = nullptr;
  EXPECT_TRUE(copyDataFromCFPropertyList(&envelope, &copy));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(CFDataGetLength(copy), 4);
  CFRelease(copy);

  // A second write keeps the first value.
  const UInt32 other = 7;
  // The result is true although 7 is not stored, so success does not prove that the envelope holds
  // the new value.
  EXPECT_TRUE(writeDataToCFPropertyList(&envelope, &other, sizeof(other)));
  EXPECT_TRUE(readDataFromCFPropertyList(&envelope, &read, sizeof(read), &length));
  EXPECT_EQ(read, value);
  CFRelease(envelope);
}

TEST_F(Envelope, ReadNeverWritesPastTheBuffer) {
  CFPropertyListRef envelope = nullptr;
  const UInt8 eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(writeDataToCFPropertyList(&envelope, eight, sizeof(eight)));

  UInt8 buffer[8];
  // 0xAA does not occur in the source bytes, so even a partial copy would be visible.
  std::memset(buffer, 0xAA, sizeof(buffer));
  UInt32 length = 0;
  // A 4-byte destination does not take an 8-byte value: nothing is copied
  // and the length needed is reported.
  EXPECT_FALSE(readDataFromCFPropertyList(&envelope, buffer, 4, &length));
  // The length is filled in on refusal too, which lets a caller come back with enough room, as the
  // 8-byte read below does.
  EXPECT_EQ(length, 8u);
  for (UInt8 b : buffer) EXPECT_EQ(b, 0xAA);
  EXPECT_TRUE(readDataFromCFPropertyList(&envelope, buffer, 8, &length));
  EXPECT_EQ(std::memcmp(buffer, eight, 8), 0);

  // The same for the qualifier key.
  ASSERT_TRUE(writeQualifierDataToCFPropertyList(&envelope, eight, sizeof(eight)));
  std::memset(buffer, 0xAA, sizeof(buffer));
  EXPECT_FALSE(readQualifierDataFromCFPropertyList(&envelope, buffer, 2, &length));
  for (UInt8 b : buffer) EXPECT_EQ(b, 0xAA);
  EXPECT_TRUE(readQualifierDataFromCFPropertyList(&envelope, buffer, 8, &length));
  EXPECT_EQ(length, 8u);
  CFRelease(envelope);
}

TEST_F(Envelope, BadEnvelopesAreRefused) {
  UInt32 value = 0, length = 0, size = 0;
  CFStringRef string = nullptr;
  CFDataRef data = nullptr;
  // Its address is valid while the dictionary behind it is null. Readers refuse that, whereas a
  // writer would create the dictionary.
  CFPropertyListRef none = nullptr;
  // Null pointers and null dictionaries.
  EXPECT_FALSE(readDataFromCFPropertyList(nullptr, &value, 4, &length));
  EXPECT_FALSE(readDataFromCFPropertyList(&none, &value, 4, &length));
  EXPECT_FALSE(readDataSizeFromCFPropertyList(&none, &size));
  EXPECT_FALSE(readStringFromCFPropertyList(&none, &string));
  EXPECT_FALSE(copyDataFromCFPropertyList(&none, &data));
  EXPECT_EQ(createDictionaryFromCFPropertyList(&none), nullptr);
  EXPECT_FALSE(writeDataToCFPropertyList(nullptr, &value, 4));
  EXPECT_FALSE(writeStringToCFPropertyList(nullptr, CFSTR("x")));

  // A value that is not a dictionary (a client can send anything).
  CFPropertyListRef notADictionary = CFSTR("PropertyData");
  EXPECT_FALSE(readDataFromCFPropertyList(&notADictionary, &value, 4, &length));
  EXPECT_FALSE(readStringFromCFPropertyList(&notADictionary, &string));
  // A writer creates a dictionary only in place of null; it refuses to add to an object of another
  // type.
  EXPECT_FALSE(writeDataToCFPropertyList(&notADictionary, &value, 4));
  EXPECT_EQ(createDictionaryFromCFPropertyList(&notADictionary), nullptr);

  // A dictionary without data: no value to read.
  CFPropertyListRef stringEnvelope = nullptr;
  ASSERT_TRUE(writeStringToCFPropertyList(&stringEnvelope, CFSTR("text")));
  EXPECT_FALSE(readDataFromCFPropertyList(&stringEnvelope, &value, 4, &length));
  EXPECT_FALSE(readDataSizeFromCFPropertyList(&stringEnvelope, &size));
  // Unlike the two readers above, the copy succeeds when there is no data and leaves a null
  // result. Callers have to test the pointer and not only the return value.
  EXPECT_TRUE(copyDataFromCFPropertyList(&stringEnvelope, &data));
  EXPECT_EQ(data, nullptr);
  // An absent qualifier is no error, and nothing is read: the length stays.
  length = 99;
  EXPECT_TRUE(readQualifierDataFromCFPropertyList(&stringEnvelope, &value, 4, &length));
  EXPECT_EQ(length, 99u);
  CFRelease(stringEnvelope);
}

TEST_F(Envelope, StringRoundTrip) {
  CFPropertyListRef envelope = nullptr;
  ASSERT_TRUE(writeStringToCFPropertyList(&envelope, CFSTR("Analog In 1")));
  CFStringRef out = nullptr;
  // The string comes back with a reference that the caller must release, or the fixture reports a
  // leak.
  EXPECT_TRUE(readStringFromCFPropertyList(&envelope, &out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Str(out), "Analog In 1");
  CFRelease(out);
  CFRelease(envelope);

  // An envelope with data but no string: true, and the out argument untouched.
  CFPropertyListRef dataEnvelope = nullptr;
  const UInt32 v = 1;
  ASSERT_TRUE(writeDataToCFPropertyList(&dataEnvelope, &v, 4));
  // A marker that would be overwritten by any assignment. A caller who wants to detect an absent
  // string has to set the argument to a known value first.
  CFStringRef untouched = CFSTR("keep");
  EXPECT_TRUE(readStringFromCFPropertyList(&dataEnvelope, &untouched));
  EXPECT_EQ(Str(untouched), "keep");
  CFRelease(dataEnvelope);
}

TEST_F(Envelope, SerialisedDictionary) {
  cf::CFPtr<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(dict.get(), CFSTR("Name"), CFSTR("Snapshot 1"));
  cf::CFPtr<CFDataRef> xml(CFPropertyListCreateData(nullptr, dict.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  ASSERT_TRUE(xml);
  CFPropertyListRef envelope = nullptr;
  // The envelope carries the XML as plain bytes; it is parsed only when the dictionary is asked
  // for.
  ASSERT_TRUE(writeDataToCFPropertyList(&envelope, CFDataGetBytePtr(xml.get()),
                                        static_cast<UInt32>(CFDataGetLength(xml.get()))));
  cf::CFPtr<CFPropertyListRef> parsed(createDictionaryFromCFPropertyList(&envelope));
  ASSERT_TRUE(parsed);
  // Parsing builds a new object, so the two are compared by content and not by address.
  EXPECT_TRUE(CFEqual(parsed.get(), dict.get()));
  CFRelease(envelope);

  CFPropertyListRef garbage = nullptr;
  // 11 is the text without its terminating zero. The write accepts any bytes, and only the parse
  // afterwards fails.
  ASSERT_TRUE(writeDataToCFPropertyList(&garbage, "not a plist", 11));
  EXPECT_EQ(createDictionaryFromCFPropertyList(&garbage), nullptr);
  CFRelease(garbage);
}

TEST_F(Envelope, AddDataAndDictionaryHelpers) {
  CFPropertyListRef envelope = nullptr;
  const UInt32 a = 1, b = 2;
  EXPECT_TRUE(addDataToCFPropertyList(&envelope, "Extra", &a, 4));
  EXPECT_TRUE(addDataToCFPropertyList(&envelope, "Extra", &b, 4));  // add, not replace
  EXPECT_FALSE(addDataToCFPropertyList(&envelope, nullptr, &a, 4));
  EXPECT_FALSE(addDataToCFPropertyList(nullptr, "Extra", &a, 4));
  // Dropping const is valid here because the helper above created the dictionary as a mutable one.
  // dict is a second name for the envelope and not a second reference, so a single release at the
  // end covers both.
  auto* dict = const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(envelope));
  // A Get function lends its result, so extra is not released.
  auto* extra = static_cast<CFDataRef>(CFDictionaryGetValue(dict, CFSTR("Extra")));
  ASSERT_NE(extra, nullptr);
  UInt32 stored = 0;
  std::memcpy(&stored, CFDataGetBytePtr(extra), 4);
  EXPECT_EQ(stored, a);

  EXPECT_TRUE(writeObjectForKeyToCFDictionary(dict, CFSTR("Name"), CFSTR("one")));
  EXPECT_TRUE(writeObjectForKeyToCFDictionary(dict, CFSTR("Name"), CFSTR("two")));  // replaces
  EXPECT_FALSE(writeObjectForKeyToCFDictionary(dict, CFSTR("Name"), nullptr));
  CFTypeRef value = kCFBooleanTrue;  // must be non-null on entry
  EXPECT_TRUE(readObjectForKeyFromCFDictionary(dict, CFSTR("Name"), &value));
  EXPECT_EQ(Str(static_cast<CFStringRef>(value)), "two");
  value = kCFBooleanTrue;
  // An absent key is a success with a null value; the pointer is what tells it from a key that was
  // found.
  EXPECT_TRUE(readObjectForKeyFromCFDictionary(dict, CFSTR("Absent"), &value));
  EXPECT_EQ(value, nullptr);
  // value is still null from the lookup before, and that alone makes this call fail although
  // "Name" exists. A variable used for several lookups must be set again before each one.
  EXPECT_FALSE(readObjectForKeyFromCFDictionary(dict, CFSTR("Name"), &value));  // null on entry
  CFRelease(envelope);
}

}  // namespace
