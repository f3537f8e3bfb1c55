// The talkback controller in process: it publishes the microphone and the
// interface as talkback sources, and the talkback switch plays the chosen
// source into the chosen pair of the interface.

#include <gtest/gtest.h>

#include "TalkbackController.h"
#include "TalkbackFixture.h"
#include "ZelnarModelSelectors.h"

namespace {

using namespace talkback_test;

// The controller is left empty by the set-up: a test makes it itself on the main thread, once the
// server runs.
class Talkback : public TalkbackFixture {
 protected:
  void SetUp() override { startServer(); }
  void TearDown() override {
    // Released on the main thread, where it was made, and before the fixture's own teardown, so it
    // does not outlive what that takes down.
    OnMain([&] { controller.reset(); });
    TalkbackFixture::TearDown();
  }
  // A custom value on the system device, in its envelope.
  template <typename T>
  OSStatus setCustom(UInt32 selector, UInt32 element, T value) {
    return talkbacksignals::SetCustom(interface_, selector, element, value);
  }
  std::shared_ptr<TalkbackController> controller;
};

TEST_F(Talkback, TheSwitchPlaysTheChosenSourceIntoTheChosenPair) {
  const auto sources = ringChannelSources();
  OnMain([&] { controller = TalkbackController::create(); });
  run(500);
  std::vector<std::string> published;
  OnMain([&] {
    // A fatal assertion here leaves only the lambda, not the test; the list then stays empty and
    // the size check below ends the test.
    ASSERT_TRUE(controller->pravenaCoreAudioDevice());
    auto config = controller->createConfigDictionary();
    auto devices = static_cast<CFArrayRef>(CFDictionaryGetValue(config.get(), CFSTR("devices")));
    for (CFIndex i = 0; i < CFArrayGetCount(devices); ++i) {
      auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(devices, i));
      published.push_back(cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("name")))));
    }
  });
  ASSERT_EQ(published.size(), 2u);
  EXPECT_NE(std::find(published.begin(), published.end(), "Marivane I/O"), published.end());
  EXPECT_NE(std::find(published.begin(), published.end(), sim::kMicrophoneName), published.end());
  OnMain([&] {
    ASSERT_NE(controller->playThrough(), nullptr) << "built once the interface is seen";
    EXPECT_FALSE(controller->playThrough()->host().Started());
    ASSERT_TRUE(controller->inputCoreAudioDevice());
    EXPECT_EQ(controller->inputDeviceID(), microphone_) << "the plug-in's default choice";
  });

  // Destination 1 (outputs 3-4), talkback on.
  ASSERT_EQ(setCustom<UInt32>(FourCC("Atdi"), 0, 1), 0);
  run(300);
  // The setting counts pairs, the play-through counts channels from zero: pair 1 starts at channel
  // 2, so sources 2 and 3 should carry the tone.
  OnMain([&] { EXPECT_EQ(controller->playThrough()->destination(), 2u); });
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0);
  run(2000);
  OnMain([&] { EXPECT_TRUE(controller->playThrough()->host().IsRunning()); });
  for (auto [ring, source] : sources) {
    const auto samples = newestSamples(ring, 4410);
    if (source == 2 || source == 3) {
      EXPECT_NEAR(RmsPeakDb(samples, 0, samples.size()), -20.0, 1.0) << ring;
    } else {
      EXPECT_EQ(PeakDb(samples), -999) << ring;
    }
  }

  // Off: silent (another client keeps the interface running).
  ASSERT_EQ(AudioDeviceStart(interface_, nullptr), 0);
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 0), 0);
  // The wait must outlast the samples read next, or they would still hold the tone: at 44.1 kHz,
  // 500 ms is 22050 samples, well over 4410.
  run(500);
  OnMain([&] { EXPECT_FALSE(controller->playThrough()->host().IsRunning()); });
  for (auto [ring, source] : sources) EXPECT_EQ(PeakDb(newestSamples(ring, 4410)), -999) << ring;
  EXPECT_EQ(AudioDeviceStop(interface_, nullptr), 0);
}

TEST(TalkbackLists, DevicesCompareByIdentifierAndCount) {
  // a and a2 are separate objects with the same identifier, so a comparison of pointers would fail
  // the first check, which also swaps the order.
  auto a = AudioDevice::create(10), b = AudioDevice::create(11), a2 = AudioDevice::create(10);
  EXPECT_TRUE(TalkbackController::compareDeviceArrays({a, b}, {b, a2}));
  EXPECT_FALSE(TalkbackController::compareDeviceArrays({a, b}, {a}));
  // Equal lengths are not enough: identifiers 10 and 11 stand against 10 twice, so 11 has no
  // partner even though each entry on the right is found on the left.
  EXPECT_FALSE(TalkbackController::compareDeviceArrays({a, b}, {a, a2}));
  EXPECT_TRUE(TalkbackController::compareDeviceArrays({}, {}));
}

}  // namespace
