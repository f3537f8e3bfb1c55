// A client's set of a value its list does not offer (an output pair's
// source, a remote button's function, the talkback destination, the
// keyboard volume's output, an S/PDIF choice) is refused with 'nope':
// nothing changes, nothing reaches the unit and the stored record stays as
// it was. The last value each list offers is taken.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ChainOfTwoFixture.h"
#include "../support/Envelopes.h"
#include "Kesto2TAudioDevice.h"
#include "ZelnarPropertySelectors.h"

namespace {

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;

class OfferedValues : public chainoftwo::ChainOfTwo {
 protected:
  OfferedValues() : ChainOfTwo("UNIT-OFFER-A", "UNIT-OFFER-B", 0x6E0) {}

  // A client's read on the system device: the value, or the status.
  std::string read(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 element) {
    const AudioObjectPropertyAddress address{selector, scope, element};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    const OSStatus status = system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr,
                                                      sizeof envelope, &size, &envelope);
    if (status != 0 || envelope == nullptr) return "status " + std::to_string(status);
    UInt32 value = 0;
    UInt32 length = 0;
    readDataFromCFPropertyList(&envelope, &value, sizeof value, &length);
    CFRelease(envelope);
    return std::to_string(value);
  }
  // The list a client is offered, read the same way.
  std::vector<UInt32> offered(AudioObjectPropertySelector list, AudioObjectPropertyScope scope, UInt32 element) {
    const AudioObjectPropertyAddress address{list, scope, element};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    std::vector<UInt32> values;
    if (system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof envelope, &size,
                                  &envelope) != 0 ||
        envelope == nullptr)
      return values;
    UInt32 ids[128] = {};
    UInt32 length = 0;
    if (readDataFromCFPropertyList(&envelope, ids, sizeof ids, &length)) values.assign(ids, ids + length / 4);
    CFRelease(envelope);
    return values;
  }
  OSStatus set(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 element, UInt32 value) {
    CFPropertyListRef envelope = envelopes::U32Envelope(value);
    const OSStatus status =
        setValue(system()->getAudioObjectID(), selector, scope, element, &envelope, sizeof envelope);
    CFRelease(envelope);
    return status;
  }
};

struct Choice {
  const char* name;
  AudioObjectPropertySelector selector, list;
  AudioObjectPropertyScope scope;
  // The element on the system device: a unit's (the master's) low bits,
  // or the chain's own.
  UInt32 low;
  bool unit;
  // Values beyond the list; `last` picks the last value it offers.
  std::vector<UInt32> beyond;
  std::function<UInt32(const std::vector<UInt32>&)> last;
};

UInt32 LastPlaybackPair(const std::vector<UInt32>& list) {
  UInt32 last = 0;
  for (UInt32 v : list)
    if (v < 0x10000000u) last = v;
  return last;
}
UInt32 Back(const std::vector<UInt32>& list) { return list.empty() ? 0 : list.back(); }

TEST_F(OfferedValues, AValueNoListOffersIsRefusedAndNothingChanges) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  const std::vector<Choice> choices = {
      // Playback pairs beyond the system's, a mixer and an input pair the
      // unit lacks, a kind of source that does not exist.
      {"output pair 1 source", kZelnarCustomProperty_OutputSourceID, kZelnarCustomProperty_OutputSourceIDList, kOut,
       Kesto2TAudioDevice::kRouteFirstPair, true, {186, 194, 4000, 0x1000000Bu, 0x2000000Bu, 0x30000000u},
       LastPlaybackPair},
      {"main source", kZelnarCustomProperty_OutputSourceID, kZelnarCustomProperty_OutputSourceIDList, kOut, 1, true,
       {186, 0x2000000Bu}, LastPlaybackPair},
      {"remote button 4", kZelnarCustomProperty_RemoteButtonAssignment, kZelnarCustomProperty_RemoteButtonFunctionIDList,
       kGlobal, 3, false, {39, 60, 0xFFFFFFFFu}, Back},
      {"talkback destination", kZelnarCustomProperty_TalkbackDestinationID,
       kZelnarCustomProperty_TalkbackDestinationIDList, kGlobal, 0, false, {}, Back},
      {"keyboard volume output", kZelnarCustomProperty_MonitorOutputID, kZelnarCustomProperty_MonitorOutputIDList,
       kGlobal, 0, false, {2, 7}, [](const std::vector<UInt32>&) { return 0u; }},
      {"S/PDIF replace", kZelnarCustomProperty_SPDIFReplaceID, kZelnarCustomProperty_SPDIFReplaceIDs, kGlobal, 0, true,
       {}, Back},
      {"S/PDIF mirror", kZelnarCustomProperty_SPDIFMirrorID, kZelnarCustomProperty_SPDIFMirrorIDs, kGlobal, 0, true,
       {}, Back},
  };
  const UInt32 master = unitAt(0)->getAudioObjectID();
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.name);
    const UInt32 element = c.unit ? master | c.low : c.low;
    const std::vector<UInt32> list = offered(c.list, c.scope, element);
    ASSERT_FALSE(list.empty()) << "the list a client is offered";
    std::vector<UInt32> beyond = c.beyond;
    // Just past the list's end, whatever its length.
    if (std::count(list.begin(), list.end(), Back(list) + 1) == 0) beyond.push_back(Back(list) + 1);
    const std::string before = read(c.selector, c.scope, element);
    const cf::CFPtr<CFDictionaryRef> recordBefore = stored(0);
    for (UInt32 value : beyond) {
      ASSERT_EQ(std::count(list.begin(), list.end(), value), 0) << value << " is offered";
      simulated[0]->clearRecords();
      EXPECT_EQ(set(c.selector, c.scope, element, value), kAudioHardwareIllegalOperationError) << value;
      EXPECT_EQ(read(c.selector, c.scope, element), before) << value;
      EXPECT_TRUE(simulated[0]->receivedPackets().empty()) << value << " reached the unit";
    }
    run(6000);
    EXPECT_TRUE(CFEqual(stored(0).get(), recordBefore.get())) << "the stored record changed";

    const UInt32 last = c.last(list);
    EXPECT_EQ(set(c.selector, c.scope, element, last), 0) << "the last value offered, " << last;
    EXPECT_EQ(read(c.selector, c.scope, element), std::to_string(last));
    run(6000);  // stored before the next case looks at the record
  }
}

}  // namespace
