// Names and addresses of a unit's channels: the unit letter in a system of
// several units, custom labels, the rate-dependent names of optical
// channels, the S/PDIF pair names, and the scope and element checks every
// channel makes.

#include <gtest/gtest.h>

#include "ChannelFixture.h"

using namespace channeltest;

namespace {

const UnitRoleDescription kSecondOfTwo{1, 0, 0, 1, 1};
const UnitRoleDescription kFirstOfTwo{1, 0, 1, 0, 1};

TEST(ChannelNames, TheUnitLetterGoesInFrontInATwoUnitSystemAndACustomLabelDropsIt) {
  ChannelRig first(1, 4, kFirstOfTwo);
  ChannelRig second(1, 4, kSecondOfTwo);
  ChannelRig alone(1, 4);
  ASSERT_TRUE(second.opened());
  EXPECT_EQ(Name(first.input(0)), "A Analog 1");
  EXPECT_EQ(Name(second.input(0)), "B Analog 1");
  EXPECT_EQ(Name(alone.input(0)), "Analog 1");
  // Outputs carry the letter as well: module 1's analog outputs, then
  // module 4's sixteen analog outputs, then the AES outputs.
  EXPECT_EQ(Name(second.output(0)), "B Analog 1");
  EXPECT_EQ(Name(second.output(23)), "B Analog 24");
  EXPECT_EQ(Name(second.output(24)), "B Digital 1");
  EXPECT_EQ(Name(second.input(8)), "B Digital 1") << "AES inputs of module type 1";

  EXPECT_EQ(Set(second.input(0), "APen", StringEnvelope("Kick")), 0);
  EXPECT_EQ(Name(second.input(0)), "Kick");
  EXPECT_EQ(Set(second.input(8), "APen", StringEnvelope("Ambience")), 0);
  EXPECT_EQ(Name(second.input(8)), "Ambience");
  // Clearing the label brings the letter back.
  EXPECT_EQ(Set(second.input(0), "APen", StringEnvelope("")), 0);
  EXPECT_EQ(Name(second.input(0)), "B Analog 1");
}

TEST(ChannelNames, ALabelChangeMarksDirtyOnceAndEveryWriteIsTold) {
  ChannelRig rig(1, 0);
  auto* in = static_cast<Kesto2DeviceInputChannel*>(rig.input(2));
  EXPECT_EQ(Set(in, "APen", StringEnvelope("Snare ÄÖ 🥁")), 0);
  EXPECT_EQ(Name(in), "Snare ÄÖ 🥁") << "a label keeps every character whole";
  EXPECT_EQ(rig.unit().dirtyMarks, 1);
  EXPECT_EQ(rig.delegate.count("APen", kIn, 3), 1u);
  EXPECT_EQ(Set(in, "APen", StringEnvelope("Snare ÄÖ 🥁")), 0);
  EXPECT_EQ(rig.unit().dirtyMarks, 1) << "the same text is no change";
  EXPECT_EQ(rig.delegate.count("APen", kIn, 3), 2u);
  EXPECT_EQ(rig.sentCount(), 0u) << "labels live in the plug-in only";

  // An envelope without text changes nothing and is accepted; one that is
  // not an envelope at all is refused.
  EXPECT_EQ(Set(in, "APen", U32Envelope(5)), 0);
  EXPECT_EQ(Name(in), "Snare ÄÖ 🥁");
  CFPropertyListRef notADictionary = CFSTR("x");
  const AudioObjectPropertyAddress address = Address("APen", in);
  EXPECT_EQ(in->_customPropertySetPropertyData(kUnitID, 0, &address, 0, nullptr, 8, &notADictionary),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(in->_customPropertySetPropertyData(kUnitID, 0, nullptr, 0, nullptr, 8, &notADictionary),
            kAudioHardwareBadObjectError);
}

TEST(ChannelNames, OpticalChannelsOfTheCombinedModuleAreNamedByFormatAndRate) {
  // Module type 7 in slot 0: inputs AES 2-3 and optical 4-11; outputs AES
  // 6-7 and optical 8-15. Slot 1 holds a second analog module.
  ChannelRig rig(7, 6);
  auto& unit = rig.unit();
  // Inputs: 2 + 16 analog, then AES (18, 19), optical (20-27).
  auto* opticalIn0 = dynamic_cast<Kesto2DeviceDigitalInputChannel*>(rig.input(20));
  auto* opticalIn4 = dynamic_cast<Kesto2DeviceDigitalInputChannel*>(rig.input(24));
  ASSERT_NE(opticalIn0, nullptr);
  ASSERT_NE(opticalIn4, nullptr);
  EXPECT_EQ(opticalIn4->moduleChannel(), 8);
  EXPECT_EQ(Name(rig.input(18)), "AES 1");
  EXPECT_EQ(Name(rig.input(19)), "AES 2");
  EXPECT_EQ(Name(opticalIn0), "N/A") << "no format yet";

  rig.reset();
  for (size_t i = 20; i < 28; ++i)
    dynamic_cast<Kesto2DeviceDigitalInputChannel*>(rig.input(i))->setOpticalFormat(kOpticalFormatADAT);
  EXPECT_EQ(rig.delegate.count("APen", kIn, 21), 1u);
  opticalIn0->setOpticalFormat(kOpticalFormatADAT);
  EXPECT_EQ(rig.delegate.count("APen", kIn, 21), 1u) << "the same format tells nothing";
  EXPECT_EQ(rig.unit().dirtyMarks, 0);
  EXPECT_EQ(rig.sentCount(), 0u);

  struct Case {
    UInt32 rate;
    const char* first;
    const char* fifth;
  };
  for (const Case& c : {Case{kSampleRate48000, "ADAT 1", "ADAT 5"}, Case{kSampleRate96000, "SMUX 1", "N/A"},
                        Case{kSampleRate192000, "N/A", "N/A"}}) {
    unit.ZelnarTBTAudioDevice::setSampleRate(c.rate, true);
    EXPECT_EQ(Name(opticalIn0), c.first) << "rate " << c.rate;
    EXPECT_EQ(Name(opticalIn4), c.fifth) << "rate " << c.rate;
  }

  // Outputs: 6 + 16 analog, AES (22, 23), optical (24-31) on module
  // channels 8-15; at 96 kHz only module channels 12 and above read N/A.
  auto* opticalOut0 = dynamic_cast<Kesto2DeviceDigitalOutputChannel*>(rig.output(24));
  auto* opticalOut4 = dynamic_cast<Kesto2DeviceDigitalOutputChannel*>(rig.output(28));
  ASSERT_NE(opticalOut4, nullptr);
  EXPECT_EQ(opticalOut4->moduleChannel(), 12);
  for (size_t i = 24; i < 32; ++i)
    dynamic_cast<Kesto2DeviceDigitalOutputChannel*>(rig.output(i))->setOpticalFormat(kOpticalFormatADAT);
  unit.ZelnarTBTAudioDevice::setSampleRate(kSampleRate96000, true);
  EXPECT_EQ(Name(opticalOut0), "SMUX 1");
  EXPECT_EQ(Name(rig.output(27)), "SMUX 4");
  EXPECT_EQ(Name(opticalOut4), "N/A");
  EXPECT_EQ(Name(rig.output(22)), "AES 1");

  // S/PDIF format: the first two optical channels, the rest N/A.
  for (size_t i = 20; i < 28; ++i)
    dynamic_cast<Kesto2DeviceDigitalInputChannel*>(rig.input(i))->setOpticalFormat(kOpticalFormatSPDIF);
  EXPECT_EQ(Name(rig.input(20)), "SPDIF Opt 1");
  EXPECT_EQ(Name(rig.input(21)), "SPDIF Opt 2");
  for (size_t i = 22; i < 28; ++i) EXPECT_EQ(Name(rig.input(i)), "N/A") << i;

  // A rate change tells the host of every optical name of the module.
  rig.reset();
  unit.setSampleRate(kSampleRate48000, true);
  for (UInt32 element = 21; element <= 28; ++element) EXPECT_EQ(rig.delegate.count("APen", kIn, element), 1u);
  EXPECT_EQ(rig.delegate.count("APen", kIn, 19), 0u) << "AES names do not depend on the rate";
  for (UInt32 element = 25; element <= 32; ++element) EXPECT_EQ(rig.delegate.count("APen", kOut, element), 1u);
}

TEST(ChannelNames, SpdifPairNamesFollowTheChannelKinds) {
  ChannelRig rig(7, 2);
  auto pairName = [](CFStringRef name) {
    const std::string text = Text(name);
    CFRelease(name);
    return text;
  };
  auto in = [&](size_t i) { return static_cast<Kesto2DeviceInputChannel*>(rig.input(i)); };
  auto out = [&](size_t i) { return static_cast<Kesto2DeviceOutputChannel*>(rig.output(i)); };
  EXPECT_EQ(pairName(in(0)->spdifReplaceName()), "Analog 1-2");
  // Digital inputs: AES 2-3 of slot 0 (10, 11), optical of slot 0 (12-19),
  // optical of slot 1 (20-27).
  EXPECT_EQ(pairName(in(10)->spdifReplaceName()), "AES 1-2");
  EXPECT_EQ(pairName(in(14)->spdifReplaceName()), "Optical 3-4");
  EXPECT_EQ(pairName(out(0)->spdifMirrorName()), "Analog 1-2");
  EXPECT_EQ(pairName(out(14)->spdifMirrorName()), "AES 1-2");
  EXPECT_EQ(pairName(out(16)->spdifMirrorName()), "Optical 1-2");
  // Channels of module type 2 are plain digital channels by name.
  EXPECT_EQ(Name(rig.input(20)), "Digital 11");
}

TEST(ChannelNames, EveryChannelAnswersOnlyItsOwnScopeAndElement) {
  ChannelRig rig(1, 5);
  const Kesto2DeviceChannel* analogIn = rig.input(1);
  const Kesto2DeviceChannel* digitalIn = rig.input(9);
  const Kesto2DeviceChannel* analogOut = rig.output(1);
  const Kesto2DeviceChannel* digitalOut = rig.output(9);
  for (const Kesto2DeviceChannel* channel : {analogIn, digitalIn, analogOut, digitalOut}) {
    const AudioObjectPropertyScope scope = channel->isInput() ? kIn : kOut;
    const AudioObjectPropertyScope other = channel->isInput() ? kOut : kIn;
    const UInt32 own = static_cast<UInt32>(channel->deviceChannelIndex() + 1);
    for (const AudioObjectPropertyAddress& wrong :
         {AudioObjectPropertyAddress{FourCC("AEC3"), scope, 0}, AudioObjectPropertyAddress{FourCC("AEC3"), scope, own + 1},
          AudioObjectPropertyAddress{FourCC("AEC3"), other, own}}) {
      CFPropertyListRef out = nullptr;
      EXPECT_EQ(GetAt(channel, wrong, &out), kAudioHardwareUnknownPropertyError);
      EXPECT_EQ(out, nullptr);
      EXPECT_FALSE(channel->_customPropertyHasProperty(kUnitID, 0, &wrong));
    }
    const AudioObjectPropertyAddress right{FourCC("AEC3"), scope, own};
    EXPECT_TRUE(channel->_customPropertyHasProperty(kUnitID, 0, &right));
    EXPECT_EQ(GetU32(channel, "AEC3"), channel->deviceChannelType() == kChannelTypeAnalog ? 1u : 0u);
    // Module slot and type come from the base, though no has lists them.
    EXPECT_EQ(GetU32(channel, "Amid"), channel->moduleSlot());
    EXPECT_EQ(GetU32(channel, "Amtp"), 1u);
    const AudioObjectPropertyAddress slot{FourCC("Amid"), scope, own};
    EXPECT_FALSE(channel->_customPropertyHasProperty(kUnitID, 0, &slot));
    EXPECT_EQ(GetStatus(channel, "AEzz"), kAudioHardwareUnknownPropertyError);
    // A wrong data size or no buffer.
    UInt32 size = 0;
    CFPropertyListRef out = nullptr;
    EXPECT_EQ(channel->_customPropertyGetPropertyData(kUnitID, 0, &right, 0, nullptr, 4, &size, &out),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(channel->_customPropertyGetPropertyData(kUnitID, 0, &right, 0, nullptr, 8, &size, nullptr),
              kAudioHardwareIllegalOperationError);
  }
  // 'AEtr' is the analog output's at output scope, nobody's at input scope
  // with that element.
  const AudioObjectPropertyAddress trimOut{FourCC("AEtr"), kOut, 2};
  const AudioObjectPropertyAddress trimIn{FourCC("AEtr"), kIn, 2};
  EXPECT_TRUE(analogOut->_customPropertyHasProperty(kUnitID, 0, &trimOut));
  EXPECT_FALSE(analogOut->_customPropertyHasProperty(kUnitID, 0, &trimIn));
  // A channel the unit has not indexed yet answers no address.
  Kesto2DeviceAnalogInputChannel loose(1, 0, 0, &rig.unit());
  const AudioObjectPropertyAddress zero{FourCC("AEC3"), kIn, 0};
  EXPECT_FALSE(loose._customPropertyHasProperty(kUnitID, 0, &zero));
}

TEST(ChannelNames, ChannelsWithoutAUnitStillWorkAndSendNothing) {
  Kesto2DeviceAnalogInputChannel analog(1, 0, 0, nullptr);
  analog.setDeviceChannelIndex(0);
  EXPECT_EQ(Name(&analog), "Analog 1");
  EXPECT_EQ(analog.getCommand(), nullptr);
  EXPECT_TRUE(analog.setPlus4Trim(1.5, Ctx::AppSet));
  EXPECT_EQ(analog.getPlus4Trim(), 1.5);
  Kesto2DeviceDigitalInputChannel digital(7, 4, 0, nullptr, kChannelTypeOptical);
  digital.setDeviceChannelIndex(3);
  digital.setOpticalFormat(kOpticalFormatADAT);
  EXPECT_EQ(Name(&digital), "N/A") << "no rate without a unit";
  EXPECT_EQ(digital.numberOfPrecedingChannelsMatchingDirectionAndType(), 0u);
}

}  // namespace
