// Channel members: the trim wrapper across range changes, hold modes, the
// input's mixer controls and settings, and the output's source and speaker
// questions.

#include "DeviceTestSupport.h"
#include "InputGainControl.h"

namespace {

// The top byte, 0x01, is the unit's byte, which appears again in the element numbers expected
// below.
constexpr UInt32 kChannelUnitA = 0x01000021;

class ChannelTest : public DeviceModelTest {
 protected:
  // Stores the range on the input side, so an output channel with the same element does not see
  // it.
  void setTrimRange(UInt32 element, Float64 low, Float64 high) {
    server->setCustomValue<AudioValueRange>(kDevice, FourCC("AEtv"), AudioValueRange{low, high}, kInpt, element);
  }
};

// A trim wrapper has a fixed range, so a new range means a new wrapper. Closures registered on the
// old one have to move over, or views would stop hearing of trim changes without any error.
TEST_F(ChannelTest, TrimRebuiltAfterARangeChangeKeepsEveryClosure) {
  setTrimRange(2, -12, 12);
  server->setCustomValue<Float64>(kDevice, FourCC("AEtr"), 0.0, kInpt, 2);
  auto device = AudioDevice::create(kDevice);
  auto channel = AudioInputChannel::create(device, 2);
  auto oldTrim = channel->trim();
  EXPECT_EQ(oldTrim->range().mMaximum, 12);
  // Without a range change the same wrapper comes back, so closures registered through one call
  // are there for the next.
  EXPECT_EQ(channel->trim(), oldTrim);
  int views = 0, model = 0;
  oldTrim->addChangeNotificationForName("PravenaControl", [&] { ++views; });
  oldTrim->addChangeNotificationForName("MarivaneControl", [&] { ++model; });

  // The range is stored before the notice goes out, so a read prompted by the notice already finds
  // -24 to 6.
  setTrimRange(2, -24, 6);
  notice(FourCC("AEtv"), kInpt, 2);
  auto newTrim = channel->trim();
  // The old wrapper is still held here, so the new one cannot reuse its address and the pointers
  // really tell the two apart.
  ASSERT_NE(newTrim, oldTrim);
  EXPECT_EQ(newTrim->range().mMinimum, -24);
  EXPECT_EQ(newTrim->range().mMaximum, 6);
  // Two names, one closure each: both registrations came across, not just the last one.
  EXPECT_EQ(newTrim->changeListeners().size(), 2u);

  // A change of the trim runs, on the new wrapper, the closures registered
  // on the old one (which the views have let go of).
  oldTrim.reset();
  server->setCustomValue<Float64>(kDevice, FourCC("AEtr"), 3.0, kInpt, 2);
  // Reset to zero so that runs of the closures during the range change do not count.
  views = model = 0;
  notice(FourCC("AEtr"), kInpt, 2);
  // Exactly one run: 0 would mean the closure was lost, and 2 that it was carried over twice.
  EXPECT_EQ(views, 1);
  EXPECT_EQ(model, 1);
  EXPECT_EQ(newTrim->value(), 3.0);
}

// With no trim built yet, a range notice has no closures to collect. It must leave the channel's
// store of copied closures as it is.
TEST_F(ChannelTest, ARangeChangeBeforeAnyTrimCopiesNothing) {
  auto device = AudioDevice::create(kDevice);
  auto channel = AudioInputChannel::create(device, 4);
  // Put in by hand, under the same kind of name a view would use, so that clearing or adding to
  // the store would show.
  channel->copiedChangeListeners["PravenaControl"].push_back([] {});
  setTrimRange(4, -6, 6);
  notice(FourCC("AEtv"), kInpt, 4);
  EXPECT_EQ(channel->copiedChangeListeners.size(), 1u) << "kept what it held";
  // The range change itself still counts: the first trim built afterwards has the new maximum.
  EXPECT_EQ(channel->trim()->range().mMaximum, 6);
}

// A range that cannot be read becomes 0 to 0. The caller still gets a usable wrapper and not a
// null pointer.
TEST_F(ChannelTest, TrimOfAChannelWithoutRangeHasAnEmptyRange) {
  auto device = AudioDevice::create(kDevice);
  auto channel = AudioOutputChannel::create(device, 1);
  EXPECT_EQ(channel->trim()->range().mMinimum, 0.0);
  EXPECT_EQ(channel->trim()->range().mMaximum, 0.0);
}

TEST_F(ChannelTest, HoldModesComeFromTheOwnerDevice) {
  struct Case {
    std::optional<UInt32> raw;
    std::optional<meterMode> mode;
  };
  // The raw numbers are not consecutive: 0 is off, 1 is two seconds and 5 is infinite. An unread
  // value stays nullopt and is not taken for off.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{0, meterMode::off}, Case{1, meterMode::twoSeconds},
                        Case{5, meterMode::infinite}}) {
    // 999 is just the trace label for the case without a value; it is never stored.
    SCOPED_TRACE(c.raw.value_or(999));
    freshServer();
    // The hold modes are stored for the device as a whole, with no unit or channel in the call.
    // The channel below belongs to a unit, so its question has to pass through the unit to the
    // device.
    if (c.raw) server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), *c.raw);
    if (c.raw) server->setCustomValue<UInt32>(kDevice, FourCC("AEs5"), *c.raw);
    auto device = AudioDevice::create(kDevice);
    auto unit = AudioSubDevice::create(kChannelUnitA, device, 0);
    auto channel = AudioInputChannel::create(unit, 1);
    EXPECT_EQ(channel->peakMode(), c.mode);
    EXPECT_EQ(channel->overMode(), c.mode);
  }
}

// Each input has one fader and one pan for each mixer, five with this unit attached. The mixer
// index is packed into the element next to the channel and the unit.
TEST_F(ChannelTest, EveryInputHasAFaderAndPanPerMixer) {
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(kChannelUnitA, device, 0);
  device->subDevices.push_back(unit);
  auto input3 = AudioInputChannel::create(unit, 3);
  auto master = AudioInputChannel::create(unit, 0x2000);
  ASSERT_EQ(input3->faders().size(), 5u);
  ASSERT_EQ(input3->pans().size(), 5u);
  // The list holds the pans under a more general type, so the cast is needed to reach the range.
  auto pan = std::dynamic_pointer_cast<CoreAudioRangedFloat64Property>(input3->pans()[4]);
  ASSERT_NE(pan, nullptr);
  EXPECT_EQ(pan->range().mMinimum, -64.0);
  EXPECT_EQ(pan->range().mMaximum, 64.0);
  auto panAddress = pan->owner()->audioObjectPropertyAddress(pan->selector(), pan->scope(), pan->element());
  EXPECT_EQ(panAddress.mSelector, FourCC("AEMp"));
  EXPECT_EQ(panAddress.mScope, kGlob);
  // 0x01040003 reads from the top as unit byte 01, mixer index 04 and channel 0003.
  EXPECT_EQ(panAddress.mElement, 0x01040003u);
  auto fader = std::dynamic_pointer_cast<CoreAudioMixerFaderProperty>(master->faders()[2]);
  ASSERT_NE(fader, nullptr);
  EXPECT_EQ(fader->selector(), FourCC("AEMl"));
  // Mixer 2 shifted by 16 is 0x20000, and with channel 0x2000 that makes 0x22000. The property
  // itself does not carry the unit's byte; the owner adds it when it builds the address, as the
  // pan above shows.
  EXPECT_EQ(fader->element(), 0x2000u | (2u << 16));
  EXPECT_EQ(input3->faders(), input3->faders());

  // Device-owned members: global scope, the channel's element.
  EXPECT_EQ(input3->bottomLabel()->owner(), unit);
  // These properties belong to the unit and not to the channel, so they have to carry the channel
  // number themselves.
  EXPECT_EQ(input3->stereo()->element(), 3u);
  // Without mixers the lists are empty, and stay so.
  auto lone = AudioDevice::create(kDevice);
  auto loneInput = AudioInputChannel::create(lone, 1);
  EXPECT_TRUE(loneInput->faders().empty());
  EXPECT_TRUE(loneInput->pans().empty());
  EXPECT_TRUE(loneInput->mutes().empty());
  // Must simply return when there are no mutes to update.
  loneInput->updateAllMuteStates();
}

// Soft limit is a choice among IDs that is shown as a switch. Turning it on writes 5, while
// reading takes any ID other than 0 as on.
TEST_F(ChannelTest, SoftLimitWritesFiveForOn) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEsl"), 0, kInpt, 1);
  server->setCustomArray(kDevice, FourCC("AEsM"), {0, 5}, kInpt, 1);
  auto device = AudioDevice::create(kDevice);
  auto input = AudioInputChannel::create(device, 1);
  EXPECT_EQ(input->softLimitEnable(), false);
  input->setSoftLimitEnable(true);
  EXPECT_EQ(lastWrittenUInt32(FourCC("AEsl")), 5u);
  // nullopt means no choice, so nothing is sent and the count below stays at the one write made
  // before.
  input->setSoftLimitEnable(std::nullopt);
  EXPECT_EQ(server->writesOf(FourCC("AEsl")).size(), 1u);

  server->setCustomValue<UInt32>(kDevice, FourCC("AEsl"), 2, kInpt, 1);
  notice(FourCC("AEsl"), kInpt, 1);
  EXPECT_EQ(input->softLimitEnable(), true) << "any non-zero ID is on";
  auto unread = AudioInputChannel::create(device, 2);
  // An input whose value cannot be read answers nullopt, which callers must keep apart from off.
  EXPECT_FALSE(unread->softLimitEnable().has_value());
}

// Three answers with different sources: the type follows the current ID, the preamplifier answer
// follows the names of the choices, and the focus needs both.
TEST_F(ChannelTest, AnalogInputTypeMicPreAndFocus) {
  struct Case {
    const char* what;
    HardwareChannelType hardware;
    std::map<UInt32, std::string> names;
    std::optional<UInt32> id;
    std::optional<AnalogInputType> type;
    bool micPre;
    bool focusable;
  };
  const std::map<UInt32, std::string> micNames{{0, "Line"}, {3, "Mic"}, {4, "Inst"}};
  using A = AnalogInputType;
  using H = HardwareChannelType;
  // ID 3 is microphone and 4 instrument; 0, 1 and 5 come out as line. The preamplifier answer
  // needs a choice named exactly "Mic", so "MIC" and "Mic " do not count. The case "case differs"
  // has the type isMic and still cannot take the focus, because it is no preamplifier. The digital
  // input is the reverse: it has the names but no analog type.
  const Case cases[] = {
      {"mic", H::isAnalog, micNames, 3, A::isMic, true, true},
      {"instrument", H::isAnalog, micNames, 4, A::isInstrument, true, true},
      {"line on a preamplifier", H::isAnalog, micNames, 0, A::isLine, true, false},
      {"ID 5 is line", H::isAnalog, micNames, 5, A::isLine, true, false},
      {"type not read", H::isAnalog, micNames, std::nullopt, std::nullopt, true, false},
      {"digital input", H::isDigital, micNames, 3, std::nullopt, true, false},
      {"line-level names", H::isAnalog, {{0, "+4dBu"}, {1, "-10dBV"}}, 1, A::isLine, false, false},
      {"case differs", H::isAnalog, {{0, "mic"}, {3, "MIC"}}, 3, A::isMic, false, false},
      {"further characters", H::isAnalog, {{3, "Mic "}}, 3, A::isMic, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshServer();
    std::vector<UInt32> ids;
    // The map is walked in key order, so the ID array comes out ascending and holds just the IDs
    // that have names.
    for (const auto& [id, name] : c.names) ids.push_back(id);
    server->setCustomArray(kDevice, FourCC("AErM"), ids, kInpt, 1);
    server->setNames(kDevice, FourCC("AErN"), c.names, kInpt, 1);
    if (c.id) server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), *c.id, kInpt, 1);
    auto device = AudioDevice::create(kDevice);
    auto input = AudioInputChannel::create(device, 1);
    // Set by hand because the channel is created directly and not by the probing that would give
    // it a type.
    input->hardwareType = c.hardware;
    EXPECT_EQ(input->analogInputType(), c.type);
    EXPECT_EQ(input->isMicPreChannel(), c.micPre);
    EXPECT_EQ(input->focusable(), c.focusable);
  }
}

TEST_F(ChannelTest, MicPreAnswerIsKeptAfterTheNamesChange) {
  server->setCustomArray(kDevice, FourCC("AErM"), {0, 3}, kInpt, 1);
  server->setNames(kDevice, FourCC("AErN"), {{0, "Line"}, {3, "Mic"}}, kInpt, 1);
  auto device = AudioDevice::create(kDevice);
  auto input = AudioInputChannel::create(device, 1);
  // This first question fixes the answer, so it has to come before the names change.
  EXPECT_TRUE(input->isMicPreChannel());
  server->setNames(kDevice, FourCC("AErN"), {{0, "Line"}, {3, "Hi-Z"}}, kInpt, 1);
  notice(FourCC("AErN"), kInpt, 1);
  EXPECT_TRUE(input->isMicPreChannel());
  // The underscored method works the answer out again from the current names, where "Mic" no
  // longer occurs. The two methods therefore disagree from here on.
  EXPECT_FALSE(input->_isMicPreChannel());
}

TEST_F(ChannelTest, IncrementStepsTheGainLevel) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEmg"), 40, kInpt, 1);
  server->setCustomValue<AudioValueRange>(kDevice, FourCC("AEgr"), AudioValueRange{0, 85}, kInpt, 1);
  auto device = AudioDevice::create(kDevice);
  auto input = AudioInputChannel::create(device, 1);
  // 40 - 3 = 37, which lies within the range of 0 to 85 and is written as it is.
  input->increment(-3);
  EXPECT_EQ(lastWrittenUInt32(FourCC("AEmg")), 37u);
  auto unread = AudioInputChannel::create(device, 2);
  // Clears the record of the write of 37, so that the check below sees only what the second
  // channel does.
  server->clearCounts();
  // With no known gain there is no level to step from, so no write is made.
  unread->increment(1);
  EXPECT_TRUE(server->writesOf(FourCC("AEmg")).empty());
  EXPECT_EQ(input->gain(), input->gain());
  input->setFocusNumber(4);
  EXPECT_EQ(input->getFocusNumber(), 4);
}

TEST_F(ChannelTest, OutputSourcePairsAndElementZero) {
  auto device = AudioDevice::create(kDevice);
  struct Case {
    UInt32 element;
    std::optional<UInt32> source;
  };
  // Two neighbouring outputs share one source element, 15 + (element + 1) / 2 in whole numbers: 1
  // and 2 give 16, 3 gives 17, 7 and 8 give 19. Element 0 belongs to no pair and has to be refused
  // before this sum.
  for (const Case& c : {Case{1, 16}, Case{2, 16}, Case{3, 17}, Case{7, 19}, Case{8, 19}, Case{0, std::nullopt}}) {
    SCOPED_TRACE(c.element);
    auto output = AudioOutputChannel::create(device, c.element);
    EXPECT_EQ(output->sourceElement(), c.source);
    auto source = output->source();
    if (!c.source) {
      EXPECT_EQ(source, nullptr) << "no pair below element 1";
      // The checks below use the source pointer, which is null for element 0.
      continue;
    }
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->element(), *c.source);
    auto address = output->audioObjectPropertyAddress(source->selector(), source->scope(), source->element());
    EXPECT_EQ(address.mScope, kOutp);
    EXPECT_EQ(source->idsArraySelector(), FourCC("AErI"));
  }
}

// The mode of the main output decides which outputs feed speakers and which of those have a source
// that can still be chosen.
TEST_F(ChannelTest, SpeakerOutputsFollowTheMainOutputMode) {
  struct Case {
    const char* what;
    std::optional<UInt32> mode;
    std::vector<UInt32> active;       // elements 1 to 8 that are active speakers
    std::vector<UInt32> unavailable;  // elements 1 to 8 without a free source
  };
  // With speaker sets, the first pair keeps its free source and the further pairs lose theirs:
  // three sets use outputs 1 to 6, and 3 to 6 are unavailable. The surround modes use six or eight
  // outputs, and all of them stay available. An unread or unknown mode makes no output a speaker
  // and blocks none.
  const Case cases[] = {
      {"Line", 0, {}, {}},
      {"mode not read", std::nullopt, {}, {}},
      {"Speaker", 1, {1, 2}, {}},
      {"2 Speaker Sets", 2, {1, 2, 3, 4}, {3, 4}},
      {"3 Speaker Sets", 3, {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6}},
      {"5.1", 4, {1, 2, 3, 4, 5, 6}, {}},
      {"7.1", 5, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"unknown mode", 9, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshServer();
    // Element 0x01000001 is the unit's byte with element 1, the element of the main output.
    if (c.mode) server->setCustomValue<UInt32>(kDevice, FourCC("AEog"), *c.mode, kGlob, 0x01000001);
    auto device = AudioDevice::create(kDevice);
    auto unit = AudioSubDevice::create(kChannelUnitA, device, 0);
    std::vector<UInt32> active, unavailable;
    // Walks the outputs in ascending order, so both collected lists can be compared directly with
    // those of the case.
    for (UInt32 e = 1; e <= 8; ++e) {
      auto output = AudioOutputChannel::create(unit, e);
      if (output->isActiveSpeakerChannel()) active.push_back(e);
      if (!output->sourceIsAvailable()) unavailable.push_back(e);
    }
    EXPECT_EQ(active, c.active);
    EXPECT_EQ(unavailable, c.unavailable);
  }
}

}  // namespace
