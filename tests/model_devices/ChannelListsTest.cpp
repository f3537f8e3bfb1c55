// The input and output lists a device builds by probing 'AEC3', and its
// monitor outputs.

#include <algorithm>

#include "DeviceTestSupport.h"
#include "MonitorControl.h"

namespace {

// Answers to the 'AEC3' probe that name a channel type. 2 is no type, and neither is anything
// above 3; the cases below use such answers to end a list.
constexpr UInt32 kAnalog = 1;
constexpr UInt32 kDigital = 0;
constexpr UInt32 kPlayBack = 3;

// The two facts compared for each channel. Element and type together tell a blank pad (element 0)
// from a probed channel.
struct Entry {
  UInt32 element;
  HardwareChannelType type;
};

// A template because input and output lists hold different channel classes; both have element and
// hardwareType.
template <typename Channel>
std::vector<Entry> Layout(const std::vector<std::shared_ptr<Channel>>& list) {
  std::vector<Entry> out;
  for (const auto& c : list) out.push_back({c->element, c->hardwareType});
  return out;
}

// The size check must come first: ASSERT_EQ leaves this helper on a mismatch, so the loop never
// indexes past the shorter list. The calling test still goes on with its next statement.
void ExpectLayout(const std::vector<Entry>& actual, const std::vector<Entry>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].element, expected[i].element);
    EXPECT_EQ(actual[i].type, expected[i].type);
  }
}

// Both ends are included: Elements(9, 17, type) gives nine entries. With first above last the
// result is empty.
std::vector<Entry> Elements(UInt32 first, UInt32 last, HardwareChannelType type) {
  std::vector<Entry> out;
  for (UInt32 e = first; e <= last; ++e) out.push_back({e, type});
  return out;
}

std::vector<Entry> Concat(std::initializer_list<std::vector<Entry>> parts) {
  std::vector<Entry> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The master input is appended after probing and closes each expected input list, even that of a
// device that answers nothing. Output lists have no such entry.
const Entry kMaster{0x2000, HardwareChannelType::isMaster};

class ChannelListsTest : public DeviceModelTest {};

// An input list is built in two phases. First comes the run of analog inputs from element 1,
// padded with blanks up to the number of analog outputs. Then the remaining channels of any type
// follow, and the master last. Each case scripts the probe answers and gives both resulting lists.
TEST_F(ChannelListsTest, AnalogInputsFillUpToTheAnalogOutputsThenTheRestThenTheMaster) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioServer&)> script;
    std::vector<Entry> inputs;
    std::vector<Entry> outputs;
  };
  using T = HardwareChannelType;
  // Eight analog outputs less two analog inputs leave six pads.
  const std::vector<Entry> blanks6(6, Entry{0, T::isBlank});
  const Case cases[] = {
      {"8 analog and 9 digital inputs, 8 analog outputs: no pads",
       [](FakeAudioServer& t) {
         // The analog run stops at element 9, which answers digital. Eight inputs already match
         // eight analog outputs, so 8 - 8 = 0 pads.
         ProbeRun(t, kInpt, 1, 8, kAnalog);
         ProbeRun(t, kInpt, 9, 17, kDigital);
         ProbeRun(t, kOutp, 1, 8, kAnalog);
       },
       Concat({Elements(1, 8, T::isAnalog), Elements(9, 17, T::isDigital), {kMaster}}), Elements(1, 8, T::isAnalog)},
      {"2 analog inputs, 8 analog outputs: six blank pads before the rest",
       [](FakeAudioServer& t) {
         // Digital outputs 9 and 10 do not count towards the padding: it fills up to 8, not 10.
         // Digital input 3 therefore lands at index 8 of the list.
         ProbeRun(t, kInpt, 1, 2, kAnalog);
         ProbeRun(t, kInpt, 3, 4, kDigital);
         ProbeRun(t, kOutp, 1, 8, kAnalog);
         ProbeRun(t, kOutp, 9, 10, kDigital);
       },
       Concat({Elements(1, 2, T::isAnalog), blanks6, Elements(3, 4, T::isDigital), {kMaster}}),
       Concat({Elements(1, 8, T::isAnalog), Elements(9, 10, T::isDigital)})},
      {"input 1 is playback: pads first, then the second phase from element 1",
       [](FakeAudioServer& t) {
         // The analog run ends at once with a length of zero, so both analog outputs are padded.
         // The second phase begins at the element that ended the run and accepts analog answers
         // too, which is how element 2 comes in after the pads.
         Probe(t, kInpt, 1, kPlayBack);
         Probe(t, kInpt, 2, kAnalog);
         ProbeRun(t, kOutp, 1, 2, kAnalog);
       },
       Concat({std::vector<Entry>(2, Entry{0, T::isBlank}), {{1, T::isPlayBack}, {2, T::isAnalog}}, {kMaster}}),
       Elements(1, 2, T::isAnalog)},
      {"an answer of 2 ends the analog run and skips the second phase",
       [](FakeAudioServer& t) {
         // Element 3 would be a valid digital input, but it is never added, because the answer 2
         // closes the whole list and not just the analog run.
         Probe(t, kInpt, 1, kAnalog);
         Probe(t, kInpt, 2, 2);
         Probe(t, kInpt, 3, kDigital);
       },
       {{1, T::isAnalog}, kMaster}, {}},
      {"an answer above 3 ends the second phase",
       [](FakeAudioServer& t) {
         // A digital first answer leaves the analog run empty, and the second phase starts at
         // element 1. The 7 at element 2 then hides element 3. The output list stops in the same
         // way at 4, the lowest answer above the known types.
         Probe(t, kInpt, 1, kDigital);
         Probe(t, kInpt, 2, 7);
         Probe(t, kInpt, 3, kDigital);
         Probe(t, kOutp, 1, kDigital);
         Probe(t, kOutp, 2, 4);
       },
       {{1, T::isDigital}, kMaster}, {{1, T::isDigital}}},
      {"data of 8 bytes ends the list",
       [](FakeAudioServer& t) {
         // The values are valid analog answers; only their size is wrong. Eight bytes on the input
         // side and two on the output side are both refused, so an answer has to be exactly a
         // UInt32.
         Probe(t, kInpt, 1, kAnalog);
         t.setCustomValue<UInt64>(kDevice, FourCC("AEC3"), 1, kInpt, 2);
         Probe(t, kOutp, 1, kAnalog);
         t.setCustomValue<UInt16>(kDevice, FourCC("AEC3"), 1, kOutp, 2);
       },
       {{1, T::isAnalog}, kMaster}, {{1, T::isAnalog}}},
      {"an envelope without data, or a raw value, ends the list",
       [](FakeAudioServer& t) {
         // The input side holds a string inside the envelope, the output side a number without an
         // envelope. Both fail at element 1, so neither list gets a probed channel.
         cf::CFPtr<CFStringRef> text(cf::CreateString("1"));
         t.setEnvelope(kDevice, FourCC("AEC3"), text.get(), kInpt, 1);
         t.setRaw<UInt32>(kDevice, FourCC("AEC3"), 1, kOutp, 1);
       },
       {kMaster}, {}},
      {"a refused probe ends the list",
       [](FakeAudioServer& t) {
         // Element 2 has a good value and fails only when read, so the read status ends the list
         // whatever value is stored.
         Probe(t, kInpt, 1, kAnalog);
         Probe(t, kInpt, 2, kAnalog);
         t.property(kDevice, FourCC("AEC3"), kInpt, 2).failRead = kAudioHardwareUnknownPropertyError;
       },
       {{1, T::isAnalog}, kMaster}, {}},
      {"a device that answers no probe: only the master", [](FakeAudioServer&) {}, {kMaster}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty server, since probe answers left by an earlier case would lengthen
    // the lists of the next.
    freshServer();
    c.script(*server);
    auto device = AudioDevice::create(kDevice);
    ExpectLayout(Layout(device->inputChannels()), c.inputs);
    ExpectLayout(Layout(device->outputChannels()), c.outputs);
  }
}

TEST_F(ChannelListsTest, ListsAreBuiltOnceAndInputsBuildTheOutputs) {
  probeRun(kInpt, 1, 2, kAnalog);
  probeRun(kOutp, 1, 4, kAnalog);
  auto device = AudioDevice::create(kDevice);
  auto inputs = device->inputChannels();
  int probesAfterInputs = server->dataReads(FourCC("AEC3"));
  // Inputs 1 and 2 succeed and 3 fails, which makes three reads; outputs 1 to 4 succeed and 5
  // fails, which makes five. The total of 8 also shows that the failed input probe is not repeated
  // for the second phase.
  EXPECT_EQ(probesAfterInputs, 3 + 5) << "inputs until the first failure, outputs likewise";
  auto outputs = device->outputChannels();
  EXPECT_EQ(server->dataReads(FourCC("AEC3")), probesAfterInputs) << "the input list built the output list";
  EXPECT_EQ(outputs.size(), 4u);

  // Nothing rebuilds a list once it exists.
  probeRun(kInpt, 3, 6, kDigital);
  // Elements 3 to 6 would now answer as digital. The comparison is by pointer, so it also fails if
  // equal channels are created anew.
  EXPECT_EQ(device->inputChannels(), inputs);
  EXPECT_EQ(device->outputChannels(), outputs);
  EXPECT_EQ(server->dataReads(FourCC("AEC3")), probesAfterInputs);
  // Each channel lives on the device it was probed on.
  EXPECT_EQ(inputs[0]->_owner.lock(), device);
  EXPECT_EQ(outputs[3]->defaultScope(), kOutp);
}

TEST_F(ChannelListsTest, AUnitProbesItsOwnChannelsThroughTheSystemDevice) {
  constexpr UInt32 kUnitByte = 0x01000000;
  // The unit's byte goes into the top byte of the probed element: its input 1 is element
  // 0x01000001 on the system device.
  probeRun(kInpt, 1, 2, kAnalog, kUnitByte);
  probeRun(kInpt, 3, 4, kDigital, kUnitByte);
  probeRun(kOutp, 1, 2, kAnalog, kUnitByte);
  // The system device's own channels are not the unit's.
  probeRun(kInpt, 1, 8, kAnalog);
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(kUnitByte | 0x21, device, 0);
  // Creating a unit does not enter it in its device's list, so the test does that itself.
  device->subDevices.push_back(unit);

  using T = HardwareChannelType;
  // Two analog inputs meet two analog outputs, so there are no pads. Probing without the unit's
  // byte would give eight analog inputs instead.
  ExpectLayout(Layout(unit->inputChannels()),
               {{1, T::isAnalog}, {2, T::isAnalog}, {3, T::isDigital}, {4, T::isDigital}, kMaster});
  const auto& master = unit->inputChannels().back();
  auto address = master->audioObjectPropertyAddress(FourCC("AEMl"));
  EXPECT_EQ(address.mElement, 0x01002000u) << "the master input carries the unit's byte";
  // Requests go to the system device's object. What selects the unit is the byte in the element,
  // not the unit's own object ID.
  EXPECT_EQ(master->audioObjectID(), kDevice);
}

TEST_F(ChannelListsTest, ADeviceThatAnswersEveryProbeStillEndsItsLists) {
  // Answers far past any real unit: probing stops below the master's
  // element, so the lists end and no input shares the master's element.
  ProbeRun(*server, kInpt, 1, 0x2010, kAnalog);
  // Digital outputs keep the number of analog outputs at zero, so no pads disturb the input count
  // below.
  ProbeRun(*server, kOutp, 1, 0x2010, kDigital);
  auto device = AudioDevice::create(kDevice);
  const auto& outputs = device->outputChannels();
  ASSERT_EQ(outputs.size(), 0x1FFFu);
  EXPECT_EQ(outputs.back()->element, 0x1FFFu);
  const auto& inputs = device->inputChannels();
  // Elements 1 to 0x1FFF make 0x1FFF probed inputs, and the master brings the list to 0x2000.
  ASSERT_EQ(inputs.size(), 0x2000u);
  EXPECT_EQ(inputs[0x1FFE]->element, 0x1FFFu);
  EXPECT_EQ(inputs.back()->element, 0x2000u);
  EXPECT_EQ(inputs.back()->hardwareType, HardwareChannelType::isMaster);
  EXPECT_EQ(std::count_if(inputs.begin(), inputs.end(), [](const auto& c) { return c->element == 0x2000u; }), 1);
}

// A headphone output is listed when its level can be read, at element 2 for "HP" and 3 for "HP2".
// "Main" is listed last in each case, although no level is stored for it.
TEST_F(ChannelListsTest, MonitorOutputsAreHeadphonesWithALevelThenMain) {
  struct Case {
    const char* what;
    bool hp1;
    bool hp2;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"both headphone levels readable", true, true, {"HP", "HP2", "Main"}},
      {"HP2 level cannot be read", true, false, {"HP", "Main"}},
      {"no headphone level", false, false, {"Main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshServer();
    if (c.hp1) server->setCustomValue<UInt32>(kDevice, FourCC("AEl3"), 10, kGlob, 2);
    if (c.hp2) server->setCustomValue<UInt32>(kDevice, FourCC("AEl3"), 10, kGlob, 3);
    auto device = AudioDevice::create(kDevice);
    std::vector<std::string> names;
    for (const auto& m : device->monitorControls()) names.push_back(m->name());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(device->monitorControls().back(), device->mainOut()) << "one object per monitor output";
  }
}

// The numbers each monitor output is addressed with. They are not interchangeable: "HP2" has
// element 3 but destination 4, and 3 is the destination of "HP".
TEST_F(ChannelListsTest, MonitorParametersOfTheThreeOutputs) {
  auto device = AudioDevice::create(kDevice);
  auto main = device->mainOut();
  EXPECT_EQ(main->_element, 1u);
  EXPECT_EQ(main->_dest, 1u);
  EXPECT_EQ(main->_altDest, 5u);
  EXPECT_EQ(main->_altSelect, 7u);
  EXPECT_EQ(main->type, MonitorControlType::Main);
  auto hp2 = device->hp2Monitor();
  EXPECT_EQ(hp2->_element, 3u);
  EXPECT_EQ(hp2->_dest, 4u);
  EXPECT_EQ(hp2->monitorIndex, 1);
  EXPECT_EQ(hp2->type, MonitorControlType::Headphones);
  EXPECT_EQ(device->hp1Monitor()->_dest, 3u);
  EXPECT_EQ(device->hp1Monitor(), device->hp1Monitor());
}

}  // namespace
