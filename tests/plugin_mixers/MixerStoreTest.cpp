// Store and recall of the unit's mixers: the stored dictionary's shape, a
// recall at start-up (labels only), a snapshot recall (everything), and
// stored data that is missing or malformed.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MixerFixture.h"

using namespace mixertest;

namespace {

// The caller owns the returned string and must release it. CFSTR literals elsewhere in the tests
// need no release.
CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

// Each matrix a test builds is given the one shared unit, so packets, notices and dirty marks from
// all of them land in the same recorders. A test therefore builds its matrices first, calls
// reset(), runs the recall under test and only then counts.
class MixerStore : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a link that did
  // not open.
  void SetUp() override { ASSERT_TRUE(link.opened()); }

  std::unique_ptr<Kesto2TMixerMatrix> fresh() {
    return std::make_unique<Kesto2TMixerMatrix>(5, kAnalog, kOther, 8, &unit);
  }
  // Clears all three recorders together, so that what they hold afterwards comes only from the
  // calls that follow.
  void reset() {
    link.clear();
    delegate.notices.clear();
    unit.dirtyMarks = 0;
  }

  // A matrix with something other than the defaults everywhere.
  std::unique_ptr<Kesto2TMixerMatrix> edited() {
    auto x = fresh();
    // Both strings are released right after being set, and the tests still read them back later,
    // so the matrix must keep a hold of its own on the label.
    CFStringRef kick = Str("Kick");
    CFStringRef vox = Str("Vox \xE2\x80\x94 lead");
    x->_setMixerChannelLabel(0, kick, Ctx::AppSet);
    x->_setMixerChannelLabel(kInputs, vox, Ctx::AppSet);
    CFRelease(kick);
    CFRelease(vox);
    // Links channel 2 with its neighbour 3. The levels written to channel 2 further down are thus
    // written to a channel that is already linked.
    x->_setMixerChannelIsStereo(2, true, Ctx::AppSet, true);
    x->_setMixerChannelIsVisible(6, false, Ctx::AppSet);
    x->_setMixerChannelIsVisible(kAnalog, true, Ctx::AppSet);
    // Solo and solo-safe are set by way of mixer 0 but read back without a mixer index, as they
    // belong to the channel across the unit.
    x->_setMixerChannelSolo(0, 1, true, Ctx::AppSet);
    x->_setMixerChannelSoloSafe(0, 4, true, Ctx::AppSet);
    for (UInt32 m = 0; m < 5; ++m) {
      // The value differs per mixer, from -1.5 on mixer 0 to -7.5 on mixer 4, so data recalled
      // into the wrong mixer would show up as a mismatch.
      x->_setMixerChannelFaderLevel(m, 0, Ctx::AppSet, -1.5 * (m + 1));
      x->_setMixerChannelFaderLevel(m, 2, Ctx::AppSet, -20.0 + m);
      // Level indexes kChannels and kChannels + 1 lie just past the channels and address two
      // further faders, which is why ExpectSame compares them outside its channel loop.
      x->_setMixerChannelFaderLevel(m, kChannels, Ctx::AppSet, -3.0);
      x->_setMixerChannelFaderLevel(m, kChannels + 1, Ctx::AppSet, -4.0 - m);
      // Gives -8, 4, 16, -8 and 4 for mixers 0 to 4, so both signs are covered and all stay within
      // the 64 limit.
      x->_setMixerChannelPan(m, 5, Ctx::AppSet, 12.0 * (m % 3) - 8);
      x->_setMixerChannelMute(m, 7, m != 2, Ctx::AppSet);
      x->_setMixerMasterMute(m, m == 1, Ctx::AppSet);
      x->_setMixerIsPreFader(m, m % 2 == 0, Ctx::AppSet);
    }
    return x;
  }

  // Every value of b equals a's.
  static void ExpectSame(Kesto2TMixerMatrix& a, Kesto2TMixerMatrix& b) {
    // Expectations here are non-fatal, so one mismatch does not hide the others, and the trace
    // names the channel. Levels and pans are compared exactly, without a tolerance; a level of
    // minus infinity equals itself and passes.
    for (UInt32 c = 0; c < kChannels; ++c) {
      SCOPED_TRACE(testing::Message() << "channel " << c);
      // Both labels are owned copies and are released below. CFRelease does not accept null, so
      // copyLabel has to return a string for every channel, even one never labelled.
      CFStringRef la = a.copyLabel(c), lb = b.copyLabel(c);
      EXPECT_EQ(Text(la), Text(lb));
      CFRelease(la);
      CFRelease(lb);
      EXPECT_EQ(a.getSolo(c), b.getSolo(c));
      EXPECT_EQ(a.getSoloSafe(c), b.getSoloSafe(c));
      for (UInt32 m = 0; m < 5; ++m) {
        EXPECT_EQ(a.getLevel(m, c), b.getLevel(m, c)) << "mixer " << m;
        EXPECT_EQ(a.getPan(m, c), b.getPan(m, c)) << "mixer " << m;
        EXPECT_EQ(a.getMute(m, c), b.getMute(m, c)) << "mixer " << m;
        EXPECT_EQ(a.getStereo(m, c), b.getStereo(m, c)) << "mixer " << m;
        EXPECT_EQ(a.getVisible(m, c), b.getVisible(m, c)) << "mixer " << m;
      }
    }
    for (UInt32 m = 0; m < 5; ++m) {
      EXPECT_EQ(a.getPreFader(m), b.getPreFader(m)) << "mixer " << m;
      EXPECT_EQ(a.getMasterMute(m), b.getMasterMute(m)) << "mixer " << m;
      EXPECT_EQ(a.getLevel(m, kChannels), b.getLevel(m, kChannels)) << "mixer " << m;
      EXPECT_EQ(a.getLevel(m, kChannels + 1), b.getLevel(m, kChannels + 1)) << "mixer " << m;
    }
  }

  // The array is borrowed from the dictionary: it must not be released and is valid only while the
  // dictionary lives. The cast checks nothing, and a missing key gives null.
  static CFArrayRef MixersOf(CFDictionaryRef stored) {
    return static_cast<CFArrayRef>(CFDictionaryGetValue(stored, CFSTR("Mixers")));
  }

  // The order of these members matters: unit's initializer uses both delegate and link, so it has
  // to be declared after them. It is also destroyed first, while they still exist.
  SimulatedLink link;
  RecordingDelegate delegate;
  TestUnit unit{&delegate, link.command()};
};

TEST_F(MixerStore, StoresOneDictionaryPerMixerInMixerOrder) {
  auto x = edited();
  CFDictionaryRef stored = x->storeCreate();
  CFArrayRef mixers = MixersOf(stored);
  ASSERT_NE(mixers, nullptr);
  // Fatal, because reading an array index past the end is undefined and the lines below use
  // indexes 0 and 2.
  ASSERT_EQ(CFArrayGetCount(mixers), 5);
  auto mixer2 = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(mixers, 2));

  SInt32 id = 0;
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(mixer2, CFSTR("Software Return ID")));
  ASSERT_NE(number, nullptr);
  ASSERT_TRUE(CFNumberGetValue(number, kCFNumberSInt32Type, &id));
  // The ID is not the array index: the mixer at index 2 stores 3.
  EXPECT_EQ(id, 3);
  // The CFBoolean values are singletons, so comparing pointers checks the type as well as the
  // value; a number 1 would fail. edited() sets pre-fader on even mixers and master mute on mixer
  // 1 alone, hence true and false here.
  EXPECT_EQ(CFDictionaryGetValue(mixer2, CFSTR("Mixer Is Pre Fader")), kCFBooleanTrue);
  EXPECT_EQ(CFDictionaryGetValue(mixer2, CFSTR("Master Mute")), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetValue(mixer2, CFSTR("Software Return Mute")), kCFBooleanFalse);
  EXPECT_EQ(CFDictionaryGetValue(mixer2, CFSTR("Software Return Solo")), kCFBooleanFalse);
  const struct {
    const char* key;
    CFIndex count;
  } arrays[] = {{"Channel Labels", kChannels},  {"Mute Channels", kChannels},
                {"Solo Channels", kChannels},   {"SoloSafe Channels", kChannels},
                {"Channel Levels", kChannels},  {"Channel Pans", kChannels},
                {"Stereo Channels", kChannels}, {"Visible Channels", kChannels},
                {"Software Return Levels", 2},  {"Master Levels", 2}};
  for (const auto& a : arrays) {
    CFStringRef key = Str(a.key);
    auto array = static_cast<CFArrayRef>(CFDictionaryGetValue(mixer2, key));
    // Releasing the key does not affect the array just found, which the dictionary owns.
    CFRelease(key);
    ASSERT_NE(array, nullptr) << a.key;
    // The type is checked before the count, since CFArrayGetCount is only valid on a real array.
    ASSERT_EQ(CFGetTypeID(array), CFArrayGetTypeID()) << a.key;
    EXPECT_EQ(CFArrayGetCount(array), a.count) << a.key;
  }
  auto levels = static_cast<CFArrayRef>(CFDictionaryGetValue(mixer2, CFSTR("Channel Levels")));
  Float64 level = 0;
  ASSERT_TRUE(
      CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(levels, 2)), kCFNumberFloat64Type, &level));
  // edited() wrote -20.0 + m to channel 2, which for mixer 2 is -18.0.
  EXPECT_EQ(level, -18.0);
  auto labels = static_cast<CFArrayRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(mixers, 0)), CFSTR("Channel Labels")));
  EXPECT_EQ(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(labels, 0))), "Kick");

  // The whole form survives the stored-settings file, a fader at the
  // bottom (minus infinity) included.
  x->_setMixerChannelFaderLevel(0, 9, Ctx::AppSet, -std::numeric_limits<Float64>::infinity());
  // The first dictionary was built before the fader moved to the bottom, so it is released and
  // built again to include the new level.
  CFRelease(stored);
  stored = x->storeCreate();
  CFDataRef xml = CFPropertyListCreateData(nullptr, stored, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  // Creating the data fails with null if the dictionary holds anything a property list cannot, so
  // this also checks the types of the stored values.
  ASSERT_NE(xml, nullptr);
  CFPropertyListRef back = CFPropertyListCreateWithData(nullptr, xml, kCFPropertyListImmutable, nullptr, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(CFEqual(back, stored));
  auto y = fresh();
  // The snapshot context is needed here, as a start-up recall would restore the labels alone and
  // ExpectSame would fail.
  y->recall(MixersOf(static_cast<CFDictionaryRef>(back)), Ctx::SnapshotFileRecall);
  ExpectSame(*x, *y);
  CFRelease(back);
  CFRelease(xml);
  CFRelease(stored);
}

TEST_F(MixerStore, StartUpRecallRestoresOnlyTheLabels) {
  auto source = edited();
  CFDictionaryRef stored = source->storeCreate();
  auto x = fresh();
  // An untouched matrix supplies the expected values, so the test does not repeat the defaults as
  // constants.
  auto defaults = fresh();
  reset();

  x->recall(MixersOf(stored), Ctx::NonVolatileRecall);
  CFStringRef label = x->copyLabel(0);
  EXPECT_EQ(Text(label), "Kick");
  CFRelease(label);
  label = x->copyLabel(kInputs);
  EXPECT_EQ(Text(label), "Vox \xE2\x80\x94 lead");
  CFRelease(label);
  // The delegate still hears of the new label, although no packet goes to the unit.
  EXPECT_TRUE(delegate.has("AEML", Element(0, 0)));
  EXPECT_EQ(unit.dirtyMarks, 0) << "a recall does not dirty the snapshot";
  EXPECT_EQ(link.sentCount(), 0u) << "labels have no packet";

  // Everything else stays as the unit reports it.
  for (UInt32 m = 0; m < 5; ++m) {
    // The channels read here are the ones edited() changed: level 0, pan 5, mute 7, stereo 2 and
    // visible 6. A value restored by mistake would differ from the default.
    EXPECT_EQ(x->getLevel(m, 0), defaults->getLevel(m, 0));
    EXPECT_EQ(x->getPan(m, 5), defaults->getPan(m, 5));
    EXPECT_EQ(x->getMute(m, 7), defaults->getMute(m, 7));
    EXPECT_EQ(x->getPreFader(m), defaults->getPreFader(m));
    EXPECT_EQ(x->getMasterMute(m), defaults->getMasterMute(m));
    EXPECT_EQ(x->getStereo(m, 2), defaults->getStereo(m, 2));
    EXPECT_EQ(x->getVisible(m, 6), defaults->getVisible(m, 6));
  }
  EXPECT_FALSE(x->getSolo(1));
  EXPECT_FALSE(x->getSoloSafe(4));
  CFRelease(stored);
}

TEST_F(MixerStore, SnapshotRecallRestoresEverythingAndSendsIt) {
  auto source = edited();
  CFDictionaryRef stored = source->storeCreate();
  auto x = fresh();
  reset();

  x->recall(MixersOf(stored), Ctx::SnapshotFileRecall);
  ExpectSame(*source, *x);
  EXPECT_EQ(unit.dirtyMarks, 0);
  // What differed from the defaults went to the unit, in the context's rule
  // (changed values only): e.g. the five mixers' channel 0 levels and the
  // unit-wide solo of channel 1.
  size_t channel0Levels = 0;
  // Counts only the packets for channel 0, because the recall also sends levels for other
  // channels. One packet per mixer makes five.
  for (const auto& p : link.sent(Prop::MixerChannelFaderLevel)) channel0Levels += p.index1() == 0 ? 1 : 0;
  EXPECT_EQ(channel0Levels, 5u);
  // (The pair 2-3 the recall links is given the pair's values with it, its
  // solo on channel 2 among them.)
  const auto solos = link.sent(Prop::MixerChannelSolo);
  // Fatal, so that the two elements indexed below are known to exist.
  ASSERT_EQ(solos.size(), 2u);
  EXPECT_EQ(solos[0].index1(), 1);
  EXPECT_EQ(solos[0].data(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(solos[1].index1(), 2);
  // edited() sets the flag on mixers 0, 2 and 4 and clears it on 1 and 3. Mixers 0 and 2 already
  // have that value by default, so three packets remain.
  EXPECT_EQ(link.sent(Prop::MixerInputIsPreFader).size(), 3u) << "mixers 1 and 3 changed; so did 4";

  // A second snapshot recall of the same data sends nothing new.
  reset();
  // The matrix now holds the stored values, so the changed-values rule leaves nothing to send.
  x->recall(MixersOf(stored), Ctx::SnapshotFileRecall);
  EXPECT_EQ(link.sentCount(), 0u);
  CFRelease(stored);
}

// A stored file may hold a pair half linked (written before a link was
// kept on both channels). The link is the pair's even channel's, as the
// unit holds it: a recall links or unlinks the whole pair by it.
TEST_F(MixerStore, ASnapshotWithHalfAPairLinkedComesBackWithThePairWhole) {
  auto source = fresh();
  CFDictionaryRef stored = source->storeCreate();
  CFArrayRef mixers = MixersOf(stored);
  CFMutableArrayRef halves = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  // The two pairs are split in opposite ways so that only the even channel's rule passes. Linking
  // when either flag is set would wrongly link the kAnalog pair, and linking only when both are
  // set would leave 2-3 unlinked.
  const struct {
    UInt32 channel;
    bool flag;
  } edits[] = {{2, true}, {3, false}, {kAnalog, false}, {kAnalog + 1, true}};
  for (CFIndex m = 0; m < CFArrayGetCount(mixers); ++m) {
    auto mixer = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(mixers, m));
    // A mutable copy is shallow: the flags array inside is still the stored one, so it is copied
    // separately below before being changed.
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, mixer);
    auto flags = static_cast<CFArrayRef>(CFDictionaryGetValue(mixer, CFSTR("Stereo Channels")));
    CFMutableArrayRef edited = CFArrayCreateMutableCopy(nullptr, 0, flags);
    for (const auto& e : edits) CFArraySetValueAtIndex(edited, e.channel, e.flag ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(copy, CFSTR("Stereo Channels"), edited);
    CFArrayAppendValue(halves, copy);
    // The dictionary and the halves array retain what they were given, so the local references can
    // go. For the same reason stored can be released after the loop.
    CFRelease(edited);
    CFRelease(copy);
  }
  CFRelease(stored);

  auto x = fresh();
  reset();
  x->recall(halves, Ctx::SnapshotFileRecall);
  for (UInt32 m = 0; m < 5; ++m) {
    SCOPED_TRACE(testing::Message() << "mixer " << m);
    EXPECT_TRUE(x->getStereo(m, 2));
    EXPECT_TRUE(x->getStereo(m, 3));
    EXPECT_FALSE(x->getStereo(m, kAnalog));
    EXPECT_FALSE(x->getStereo(m, kAnalog + 1));
  }
  // The stored form of the result holds the pairs whole.
  CFDictionaryRef again = x->storeCreate();
  std::vector<bool> flags;
  // Fatal, because flags is indexed up to kChannels below and is filled only if the read succeeds.
  ASSERT_TRUE(ZelnarMixerReadBoolArray(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(MixersOf(again), 4)),
                                       "Stereo Channels", kChannels, &flags));
  for (UInt32 c = 0; c + 1 < kChannels; c += 2) EXPECT_EQ(flags[c], flags[c + 1]) << "pair " << c << "-" << c + 1;
  CFRelease(again);
  CFRelease(halves);
}

TEST_F(MixerStore, MissingOrMalformedDataLeavesThoseValuesAlone) {
  auto source = edited();
  CFDictionaryRef stored = source->storeCreate();
  CFMutableArrayRef mixers = CFArrayCreateMutableCopy(nullptr, 0, MixersOf(stored));
  // Swaps mixer m for a mutable copy and returns that copy. It is still valid after the release
  // because the mixers array retains it, so later changes to it are seen by the recall.
  auto edit = [&](CFIndex m) {
    CFMutableDictionaryRef copy =
        CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(mixers, m)));
    CFArraySetValueAtIndex(mixers, m, copy);
    CFRelease(copy);
    return copy;
  };
  // Mixer 0: pans of the wrong length, a level that is a string.
  CFMutableDictionaryRef mixer0 = edit(0);
  const void* one[] = {CFSTR("x")};
  // One element instead of kChannels, so the whole pan array is refused, not just an entry.
  CFArrayRef shortArray = CFArrayCreate(nullptr, one, 1, &kCFTypeArrayCallBacks);
  CFDictionarySetValue(mixer0, CFSTR("Channel Pans"), shortArray);
  CFRelease(shortArray);
  CFMutableArrayRef levels = CFArrayCreateMutableCopy(
      nullptr, 0, static_cast<CFArrayRef>(CFDictionaryGetValue(mixer0, CFSTR("Channel Levels"))));
  // Only entry 0 becomes unreadable; the rest keep the right type and should still be applied.
  CFArraySetValueAtIndex(levels, 0, CFSTR("loud"));
  CFDictionarySetValue(mixer0, CFSTR("Channel Levels"), levels);
  CFRelease(levels);
  // Mixer 1: no levels, no pre-fader flag, a pan of 300.
  CFMutableDictionaryRef mixer1 = edit(1);
  CFDictionaryRemoveValue(mixer1, CFSTR("Channel Levels"));
  CFDictionaryRemoveValue(mixer1, CFSTR("Mixer Is Pre Fader"));
  CFMutableArrayRef pans = CFArrayCreateMutableCopy(
      nullptr, 0, static_cast<CFArrayRef>(CFDictionaryGetValue(mixer1, CFSTR("Channel Pans"))));
  const Float64 wild = 300.0;
  CFNumberRef wildNumber = CFNumberCreate(nullptr, kCFNumberFloat64Type, &wild);
  // The array keeps its full length and only the entry for channel 5 is out of range, which tests
  // the check on a single value.
  CFArraySetValueAtIndex(pans, 5, wildNumber);
  CFRelease(wildNumber);
  CFDictionarySetValue(mixer1, CFSTR("Channel Pans"), pans);
  CFRelease(pans);
  // Mixer 3 is not a dictionary at all.
  CFArraySetValueAtIndex(mixers, 3, CFSTR("garbage"));

  auto x = fresh();
  auto defaults = fresh();
  x->recall(mixers, Ctx::SnapshotFileRecall);

  EXPECT_EQ(x->getPan(0, 5), defaults->getPan(0, 5)) << "pans of the wrong length";
  EXPECT_EQ(x->getLevel(0, 2), source->getLevel(0, 2)) << "the readable levels apply";
  EXPECT_EQ(x->getLevel(0, 0), defaults->getLevel(0, 0)) << "the unreadable one does not";
  EXPECT_EQ(x->getLevel(1, 0), defaults->getLevel(1, 0));
  EXPECT_EQ(x->getPreFader(1), defaults->getPreFader(1));
  EXPECT_EQ(x->getPan(1, 5), defaults->getPan(1, 5)) << "a pan past +64 is refused";
  // The faults in mixer 1 cost only the values concerned; its mutes are still recalled.
  EXPECT_EQ(x->getMute(1, 7), source->getMute(1, 7));
  EXPECT_EQ(x->getLevel(3, 0), defaults->getLevel(3, 0));
  EXPECT_EQ(x->getMasterMute(3), defaults->getMasterMute(3));
  EXPECT_EQ(x->getLevel(4, 0), source->getLevel(4, 0)) << "the mixers after a bad one still apply";
  EXPECT_EQ(x->getSolo(1), source->getSolo(1));

  // Nothing, an empty list and a value that is no list change nothing.
  reset();
  // The matrix is built after reset(), so the empty counts below also require that building one
  // sends and announces nothing.
  x = fresh();
  x->recall(nullptr, Ctx::SnapshotFileRecall);
  CFArrayRef empty = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  x->recall(empty, Ctx::SnapshotFileRecall);
  CFRelease(empty);
  // This passes the stored dictionary itself under an array's type. The compiler cannot catch it,
  // so recall has to look at the object's type at run time.
  x->recall(reinterpret_cast<CFArrayRef>(const_cast<void*>(static_cast<const void*>(stored))), Ctx::SnapshotFileRecall);
  EXPECT_EQ(link.sentCount(), 0u);
  EXPECT_TRUE(delegate.notices.empty());
  CFRelease(mixers);
  CFRelease(stored);
}

TEST_F(MixerStore, MixerDataRoundTripsItsOwnDictionary) {
  // Works on the data class directly, with no unit or link. Six channels make 0 to 5 the valid
  // indexes, so 6 is the first one past the end.
  ZelnarMixerData data(6);
  CFStringRef label = Str("Gtr");
  data.setLabel(3, label);
  CFRelease(label);
  data.setMute(1, true);
  data.setSolo(2, true);
  data.setSoloSafe(5, true);
  data.setLevel(4, -33.5);
  data.setPan(0, -64.0);
  data.setStereo(4, true);
  data.setVisible(2, false);
  data.setSoftwareReturnID(4);
  data.setSoftwareReturnMute(true);
  data.setSoftwareReturnSolo(true);
  data.setSoftwareReturnLevel(1, -7.0);
  data.setMasterLevel(0, 2.5);
  data.setMasterMute(true);
  data.setIsMasterMixer(true);
  EXPECT_FALSE(data.preFader()) << "a master mixer has no pre-fader sends";
  // Writes past the channels are ignored; reads answer nothing.
  data.setMute(6, true);
  EXPECT_FALSE(data.mute(6));
  EXPECT_EQ(data.label(6), nullptr);

  CFDictionaryRef stored = data.storeCreate();
  // Built with the same channel count, since the stored arrays are only accepted at the expected
  // length.
  ZelnarMixerData copy(6);
  copy.recall(stored, Ctx::SnapshotFileRecall);
  CFDictionaryRef again = copy.storeCreate();
  // Comparing the two stored dictionaries covers every key at once, including those with no getter
  // used here.
  EXPECT_TRUE(CFEqual(stored, again));
  CFRelease(again);
  CFRelease(stored);
}

}  // namespace
