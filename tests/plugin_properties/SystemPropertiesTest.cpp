// The system device's, streams' and standard controls' properties, and the
// hand-over of unit-addressed calls.

#include <cmath>
#include <cstring>

#include "PropertiesRig.h"

using namespace proptest;

namespace {

// The IDs the system gives its objects: streams, then the controls.
constexpr AudioObjectID kInputStream = kSystemID + 1;
// The numbering runs on from the system's own ID: the streams at +1 and +2, then the controls from
// +3. The lists checked below depend on this order, so moving one object shifts the IDs after it.
constexpr AudioObjectID kOutputStream = kSystemID + 2;
constexpr AudioObjectID kClockControl = kSystemID + 3;
constexpr AudioObjectID kOutLevelControl = kSystemID + 4;
// Software input 1's five controls: gain, phantom, phase, high-pass, type.
constexpr AudioObjectID kIn1Gain = kSystemID + 6;
// Each software input takes five consecutive IDs, so the phantom control sits right after the gain
// control of the same input.
constexpr AudioObjectID kIn1Phantom = kSystemID + 7;

// A unit that only answers the gain range and gain of its inputs, for the
// control arithmetic.
class GainRangeUnit : public ZelnarAudioDevice {
 public:
  GainRangeUnit(Float64 low, Float64 high)
      : ZelnarAudioDevice(nullptr, 0, 0, 0, UnitRoleDescription{0, 0, 1, 0, 1}, false), low_(low), high_(high) {
    // Set by hand, because the override below accepts an ID list without taking anything from it.
    // Routing entries name the unit by this ID.
    audioObjectID_ = 0x01000000;
  }
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>&) override { return true; }
  // Answers in the custom-property form: the caller's eight bytes receive a reference to a
  // property list that wraps the raw value, not the value itself.
  OSStatus getPropertyData(AudioObjectID, pid_t, const AudioObjectPropertyAddress* a, UInt32, const void*,
                           UInt32 dataSize, UInt32* outSize, void* outData) override {
    // Eight bytes is the size of one property list reference on a 64-bit platform, so any other
    // size cannot take the answer.
    if (dataSize != 8 || outData == nullptr) return kAudioHardwareIllegalOperationError;
    CFPropertyListRef envelope = nullptr;
    if (a->mSelector == FourCC("AEgr")) {
      // Low end first, then high end. The system's conversions between scalar and decibels run
      // over these two numbers.
      const Float64 range[2] = {low_, high_};
      writeDataToCFPropertyList(&envelope, range, sizeof range);
    } else if (a->mSelector == FourCC("AEmg")) {
      // The gain travels as a four-byte signed integer, unlike the range, which is a pair of
      // doubles.
      writeDataToCFPropertyList(&envelope, &gain, sizeof gain);
    } else {
      return kAudioHardwareUnknownPropertyError;
    }
    // Reached only for the two selectors served above, so a refused read leaves the last recorded
    // channel as it was.
    lastChannel = a->mElement;
    // Copies the reference and not the list behind it. It is not released here, so it passes to
    // the caller.
    std::memcpy(outData, &envelope, sizeof envelope);
    *outSize = 8;
    return 0;
  }
  OSStatus setPropertyData(AudioObjectID, pid_t, const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32,
                           const void* data) override {
    // The range is read-only here; the gain is the one value a write can change.
    if (a->mSelector != FourCC("AEmg")) return kAudioHardwareUnknownPropertyError;
    UInt32 length = 0;
    // The data points at a property list reference, which is unwrapped straight into the gain with
    // room for its four bytes.
    readDataFromCFPropertyList(static_cast<const CFPropertyListRef*>(data), &gain, 4, &length);
    return 0;
  }
  // Whole decibels. A fraction sent by a control cannot be kept, which the scalar write test below
  // relies on. Public, so that tests can set and inspect it without going through the system.
  SInt32 gain = 0;
  // The element of the last answered read, 0 before the first. It shows which unit channel the
  // system addressed for a software input.
  UInt32 lastChannel = 0;

 private:
  // The two may be equal, which gives the empty range that one test needs.
  Float64 low_, high_;
};

// The buffer works in both directions: it carries the value to convert into the call and holds the
// result afterwards. The outcome of the call goes to the status pointer, so a caller should check
// it before trusting the number. The array parameter takes four-character literals only.
Float32 Convert(Quorinth2AudioSystem* s, AudioObjectID control, const char (&selector)[5], Float32 value,
                OSStatus* status) {
  UInt32 size = 0;
  *status = GetRaw(s, control, Addr(selector, kIn), &value, sizeof value, &size);
  return value;
}

// A gain-range unit whose channel `channel` feeds software input 1.
GainRangeUnit* RoutedGainUnit(Rig& rig, Float64 low, Float64 high, UInt32 channel) {
  // The unit has to be known to the system and visible before the routing is worked on. The last
  // call then ties software input 1 of the system to the given channel of this unit.
  auto* unit = rig.adopt(new GainRangeUnit(low, high));
  unit->setHidden(false);
  rig.system->_updateRouting();
  rig.system->_updateRoutingfor({kSystemID, 1}, {unit->getAudioObjectID(), channel}, true, false, false);
  return unit;
}

}  // namespace

TEST(SystemDeviceProperties, WithoutUnitsAnswerTheFixedValues) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;

  CFStringRef name = nullptr;
  UInt32 size = 0;
  ASSERT_EQ(GetRaw(s, kSystemID, Addr("lnam"), &name, sizeof name, &size), 0);
  EXPECT_EQ(Text(name), "Marivane I/O Thunderbolt");
  // The value is a string reference, so the size is that of a pointer and not the length of the
  // text. The reader owns the string and releases it.
  EXPECT_EQ(size, 8u);
  CFRelease(name);
  EXPECT_EQ(GetU32Raw(s, kSystemID, Addr("ring")), 8192u);
  EXPECT_EQ(GetU32Raw(s, kSystemID, Addr("tran")), FourCC("thun"));
  EXPECT_EQ(GetU32Raw(s, kSystemID, Addr("clas")), FourCC("adev"));
  const AudioObjectPropertyAddress clock = Addr("csrc");
  EXPECT_TRUE(s->hasProperty(kSystemID, 0, &clock));

  // Room for three of the six rates.
  AudioValueRange ranges[3] = {};
  // A buffer too small for the whole list is no error: it is filled with as many 16-byte ranges as
  // fit, here 3 * 16 = 48 bytes.
  ASSERT_EQ(GetRaw(s, kSystemID, Addr("nsr#"), ranges, sizeof ranges, &size), 0);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(ranges[0].mMinimum, 44100.0);
  EXPECT_EQ(ranges[1].mMinimum, 48000.0);
  EXPECT_EQ(ranges[2].mMaximum, 88200.0);
  const AudioObjectPropertyAddress rates = Addr("nsr#");
  // The size query reports the full list whatever a reader has room for: 6 * 16 = 96 bytes.
  EXPECT_EQ(s->getPropertyDataSize(kSystemID, 0, &rates, 0, nullptr), 96u);

  // The element name of element 0: success with nothing written.
  UInt32 nothing = 0;
  EXPECT_EQ(GetRaw(s, kSystemID, Addr("lchn", kIn, 0), &nothing, 8, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST(SystemDeviceProperties, ObjectListsHoldAsManyAsFit) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  const AudioObjectPropertyAddress owned = Addr("ownd");
  // Both streams and the 363 controls.
  EXPECT_EQ(s->getPropertyDataSize(kSystemID, 0, &owned, 0, nullptr), 4u * 363 + 8);
  AudioObjectID ids[4] = {};
  UInt32 size = 0;
  ASSERT_EQ(GetRaw(s, kSystemID, owned, ids, sizeof ids, &size), 0);
  // Four IDs of four bytes out of the 365 the system owns. The streams come first, so they are
  // present even in a short read.
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(ids[0], kInputStream);
  EXPECT_EQ(ids[1], kOutputStream);

  AudioObjectID streams[2] = {};
  // There is room for two, but the output scope holds one stream, so the returned size follows the
  // list and not the buffer.
  ASSERT_EQ(GetRaw(s, kSystemID, Addr("stm#", kOut), streams, sizeof streams, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(streams[0], kOutputStream);
  const AudioObjectPropertyAddress inputControls = Addr("ctrl", kIn);
  EXPECT_EQ(s->getPropertyDataSize(kSystemID, 0, &inputControls, 0, nullptr), 4u * 360);
  const AudioObjectPropertyAddress playThrough = Addr("ownd", kAudioObjectPropertyScopePlayThrough);
  EXPECT_EQ(s->getPropertyDataSize(kSystemID, 0, &playThrough, 0, nullptr), 0u);
}

TEST(SystemDeviceProperties, RateChangesGoToTheHostOnlyForEightBytes) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  const AudioObjectPropertyAddress rate = Addr("nsrt");
  const UInt32 shortValue = 48000;
  // A wrong size still returns success here, so the recorded requests are the only way to see that
  // the value was ignored.
  EXPECT_EQ(s->setPropertyData(kSystemID, 0, &rate, 0, nullptr, 4, &shortValue), 0);
  EXPECT_TRUE(rig.owner.rateRequests.empty());
  const Float64 value = 96000.0;
  EXPECT_EQ(s->setPropertyData(kSystemID, 0, &rate, 0, nullptr, 8, &value), 0);
  ASSERT_EQ(rig.owner.rateRequests.size(), 1u);
  EXPECT_EQ(rig.owner.rateRequests[0], 96000u);
  // A rate that is no number of samples asks for nothing.
  for (const Float64 bad : {std::nan(""), -48000.0, HUGE_VAL, 1e300}) {
    // Not a number, negative, infinite and far too large: each is accepted without error on the
    // device and, through the physical format, on a stream. Both routes must filter the rate
    // before it becomes the integer handed to the host.
    EXPECT_EQ(s->setPropertyData(kSystemID, 0, &rate, 0, nullptr, 8, &bad), 0);
    AudioStreamBasicDescription badFormat{};
    badFormat.mSampleRate = bad;
    const AudioObjectPropertyAddress physical = Addr("pft ", kIn);
    EXPECT_EQ(s->setPropertyData(kInputStream, 0, &physical, 0, nullptr, sizeof badFormat, &badFormat), 0);
  }
  // Still the single request for 96000 from above.
  EXPECT_EQ(rig.owner.rateRequests.size(), 1u);

  // A stream format of the wrong size is refused.
  AudioStreamBasicDescription format{};
  const AudioObjectPropertyAddress virtualFormat = Addr("sfmt", kIn);
  // One byte short of the 40-byte format. Unlike the device's rate, a stream format of the wrong
  // size gives an error.
  EXPECT_EQ(s->setPropertyData(kInputStream, 0, &virtualFormat, 0, nullptr, 39, &format),
            kAudioHardwareBadPropertySizeError);
}

TEST(StreamProperties, FormatAndActiveFlagByStream) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  AudioStreamBasicDescription format{};
  UInt32 size = 0;
  ASSERT_EQ(GetRaw(s, kOutputStream, Addr("sfmt"), &format, sizeof format, &size), 0);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(format.mFormatID, FourCC("lpcm"));
  // In Core Audio's linear PCM flags this is signed integer (4) plus packed (8), so the 32-bit
  // samples are integers and not floats.
  EXPECT_EQ(format.mFormatFlags, 0xCu);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  // Interleaved samples of four bytes each, so a frame grows with the channel count.
  EXPECT_EQ(format.mBytesPerFrame, 4 * format.mChannelsPerFrame);
  // Core Audio's direction is 1 for input and 0 for output.
  EXPECT_EQ(GetU32Raw(s, kInputStream, Addr("sdir")), 1u);
  EXPECT_EQ(GetU32Raw(s, kOutputStream, Addr("sdir")), 0u);

  // The active flag is kept per stream and read back by stream.
  const AudioObjectPropertyAddress active = Addr("sact");
  const UInt32 off = 0;
  ASSERT_EQ(s->setPropertyData(kInputStream, 0, &active, 0, nullptr, 4, &off), 0);
  EXPECT_EQ(GetU32Raw(s, kInputStream, active), 0u);
  EXPECT_EQ(GetU32Raw(s, kOutputStream, active), 1u);
}

TEST(ControlProperties, ClassesAndUnroutedInputControls) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  EXPECT_EQ(GetU32Raw(s, kClockControl, Addr("clas")), FourCC("clck"));
  // The base class says how the control behaves, a toggle; its own class says what it switches.
  EXPECT_EQ(GetU32Raw(s, kIn1Phantom, Addr("bcls")), FourCC("togl"));
  EXPECT_EQ(GetU32Raw(s, kIn1Phantom, Addr("clas")), FourCC("phan"));
  // The control's element is the number of its software input.
  EXPECT_EQ(GetU32Raw(s, kIn1Phantom, Addr("celm")), 1u);

  // Software input 1 is routed to no unit channel.
  OSStatus status = 0;
  // The returned value means nothing here; the status is what is checked.
  GetU32Raw(s, kIn1Phantom, Addr("bcvl", kIn), &status);
  EXPECT_EQ(status, kAudioHardwareUnknownPropertyError);
  const UInt32 on = 1;
  const AudioObjectPropertyAddress value = Addr("bcvl", kIn);
  // The process ID only has to differ from the plug-in's own. The next call repeats the write with
  // the own ID and gets another error although the input is still unrouted, so the process is
  // checked before the routing.
  EXPECT_EQ(s->setPropertyData(kIn1Phantom, 1234, &value, 0, nullptr, 4, &on), kAudioHardwareUnknownPropertyError);
  // A set from the plug-in's own process is refused.
  EXPECT_EQ(s->setPropertyData(kIn1Phantom, getpid(), &value, 0, nullptr, 4, &on),
            kAudioHardwareIllegalOperationError);
  // Without a master the output level has no range.
  AudioValueRange range{};
  UInt32 size = 0;
  EXPECT_NE(GetRaw(s, kOutLevelControl, Addr("lcdr", kOut), &range, sizeof range, &size), 0);
}

TEST(ControlProperties, InputGainMapsOverTheRoutedChannelsRange) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  auto* unit = RoutedGainUnit(rig, -10.0, 60.0, 5);

  OSStatus status = 1;
  // Halfway through a range 70 wide: -10 + 0.5 * 70 = 25.
  EXPECT_FLOAT_EQ(Convert(s, kIn1Gain, "lcsd", 0.5f, &status), 25.0f);
  EXPECT_EQ(status, 0);
  // The range was asked for on the unit's channel 5, where the routing leads, and not on software
  // input 1.
  EXPECT_EQ(unit->lastChannel, 5u);
  // The way back: (60 + 10) / 70 = 1.
  EXPECT_FLOAT_EQ(Convert(s, kIn1Gain, "lcds", 60.0f, &status), 1.0f);
  // Changed behind the system's back, so the read below succeeds only if the gain is fetched from
  // the unit and not remembered.
  unit->gain = 32;
  Float32 db = 0;
  UInt32 size = 0;
  ASSERT_EQ(GetRaw(s, kIn1Gain, Addr("lcdv", kIn), &db, 4, &size), 0);
  EXPECT_FLOAT_EQ(db, 32.0f);

  // A scalar write lands on the unit as the integer gain.
  const Float32 scalar = 0.25f;
  const AudioObjectPropertyAddress scalarValue = Addr("lcsv", kIn);
  ASSERT_EQ(s->setPropertyData(kIn1Gain, 1234, &scalarValue, 0, nullptr, 4, &scalar), 0);
  EXPECT_EQ(unit->gain, 7);  // -10 + 0.25 * 70 = 7.5
}

TEST(ControlProperties, AnEmptyGainRangeDividesNothing) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  // Both ends equal. Converting 12 dB would divide 12 - 12 by 12 - 12, and 0 / 0 is not a number;
  // the expected answer is 0 with success.
  RoutedGainUnit(rig, 12.0, 12.0, 1);
  OSStatus status = 1;
  const Float32 scalar = Convert(s, kIn1Gain, "lcds", 12.0f, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::isfinite(scalar));
  EXPECT_EQ(scalar, 0.0f);
}

// A gain far outside what the unit's signed 32-bit value holds is refused
// and the unit's gain stays.
TEST(ControlProperties, AGainBeyondWhatTheUnitHoldsIsRefused) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  auto* unit = RoutedGainUnit(rig, -10.0, 60.0, 5);
  // A value inside the range that none of the writes below would produce, so any write that got
  // through would show.
  unit->gain = 21;
  // The decibel values miss the signed 32-bit range directly, 3e9 being above 2147483647. The
  // scalars miss it after the mapping: -10 + 70 * -4e8 is about -2.8e10.
  const struct {
    const char* selector;
    Float32 value;
  } cases[] = {{"lcdv", -1.81958e12f}, {"lcdv", 3e9f}, {"lcsv", 1e30f}, {"lcsv", -4e8f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " " + std::to_string(c.value));
    const AudioObjectPropertyAddress a{Code(c.selector), kIn, 0};
    EXPECT_EQ(s->setPropertyData(kIn1Gain, 1234, &a, 0, nullptr, sizeof c.value, &c.value),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(unit->gain, 21);
  }
  const Float32 db = 30.0f;
  const AudioObjectPropertyAddress decibels = Addr("lcdv", kIn);
  // An ordinary value still lands after the refusals, so they leave the control usable.
  ASSERT_EQ(s->setPropertyData(kIn1Gain, 1234, &decibels, 0, nullptr, sizeof db, &db), 0);
  EXPECT_EQ(unit->gain, 30);
}

TEST(SystemDeviceProperties, ControlListsTakeEveryControlOfTheAskedScope) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  struct Case {
    AudioObjectPropertyScope scope;
    // The expected number of controls; 360 for input and 2 for output leave one of the 363 that
    // belongs to neither scope.
    UInt32 controls;
  } cases[] = {{kGlobal, 363}, {kAudioObjectPropertyScopeWildcard, 363}, {kIn, 360}, {kOut, 2},
               {kAudioObjectPropertyScopePlayThrough, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FourCCString(c.scope));
    const AudioObjectPropertyAddress list = Addr("ctrl", c.scope);
    EXPECT_EQ(s->getPropertyDataSize(kSystemID, 0, &list, 0, nullptr), 4 * c.controls);
    // More room than the 363 controls need, so the returned size is limited by the list and not by
    // the buffer.
    std::vector<AudioObjectID> ids(400, 0);
    UInt32 size = 0;
    ASSERT_EQ(GetRaw(s, kSystemID, list, ids.data(), 4 * 400, &size), 0);
    EXPECT_EQ(size, 4 * c.controls);
    // The clock control leads the full lists only; those of the input and output scopes start
    // elsewhere.
    if (c.controls == 363) {
      EXPECT_EQ(ids[0], kClockControl);
    }
  }
}

TEST(SystemDeviceProperties, AUnitsOwnObjectAnswersItsHasAndSetButNoSizeOrData) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  // The same number serves twice below: as the object asked directly, and as the element when the
  // system device is asked.
  const AudioObjectID unitID = unit->getAudioObjectID();
  const AudioObjectPropertyAddress name = Addr("AUna");
  EXPECT_TRUE(s->hasProperty(unitID, 0, &name));
  EXPECT_EQ(s->getPropertyDataSize(unitID, 0, &name, 0, nullptr), 0u);
  CFPropertyListRef envelope = nullptr;
  UInt32 size = 0;
  // Success with nothing written: the size is 0 and the reference stays null, so a reader must not
  // take status 0 as proof of a value.
  EXPECT_EQ(GetRaw(s, unitID, name, &envelope, 8, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(envelope, nullptr);
  // The same property through the system device with the unit's index.
  ASSERT_EQ(GetRaw(s, kSystemID, Addr("AUna", kGlobal, unitID), &envelope, 8, &size), 0);
  EXPECT_EQ(size, 8u);
  ASSERT_NE(envelope, nullptr);
  CFRelease(envelope);
}

TEST(ControlProperties, TheClockControlAnswersItsSelectorsAndLeavesTheDevicesToTheDevice) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  // The device answers the master's clock source, its list and names.
  OSStatus status = 1;
  // Kept to compare with the control's current item and as a valid value for the refused write at
  // the end.
  const UInt32 current = GetU32Raw(s, kSystemID, Addr("csrc"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(GetU32Raw(s, kClockControl, Addr("scci")), current);
  // The control answers its own selectors only.
  for (const char* selector : {"csrc", "csc#", "lcsn"}) {
    SCOPED_TRACE(selector);
    // The 32 bytes suffice even for the translation record of the name selector, so the refusals
    // come from the selector and not from a short buffer.
    UInt32 out[8] = {};
    UInt32 size = 0;
    EXPECT_EQ(GetRaw(s, kClockControl, {Code(selector), kGlobal, 0}, out, sizeof out, &size),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(size, 0u);
  }
  const AudioObjectPropertyAddress clockSource = Addr("csrc");
  // Even the source already in use is refused, because the selector belongs to the device.
  EXPECT_EQ(s->setPropertyData(kClockControl, 1234, &clockSource, 0, nullptr, 4, &current),
            kAudioHardwareUnknownPropertyError);
}

TEST(ControlProperties, AClockChoiceOnTheControlAlwaysTellsTheDevicesClockSource) {
  Rig rig;  // no unit: the choice itself fails
  Quorinth2AudioSystem* s = rig.system;
  const AudioObjectPropertyAddress item = Addr("scci");
  const UInt32 id = 1;
  // Success is returned although there is no master to switch, and the host is told of the
  // device's clock source all the same. A caller cannot learn from the status whether the choice
  // took effect.
  EXPECT_EQ(s->setPropertyData(kClockControl, 1234, &item, 0, nullptr, 4, &id), 0);
  EXPECT_EQ(rig.owner.count(kSystemID, "csrc", 0), 1u);
  // Any other size changes nothing and tells nothing.
  EXPECT_EQ(s->setPropertyData(kClockControl, 1234, &item, 0, nullptr, 8, &id), 0);
  // The count adds up over the whole test, so 1 here means that the second write sent no further
  // notice.
  EXPECT_EQ(rig.owner.count(kSystemID, "csrc", 0), 1u);
}
