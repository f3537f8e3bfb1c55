// The nominal sample rates the server keeps, with a plug-in that takes a
// rate at once within the set, or answers a rate it cannot run at without
// a word: what is kept is what the device reports after the set.

#include <cstring>
#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "cf/CoreFoundation.h"

using namespace haltest;

namespace {

class KeptRatesTest : public ServerTest {
 protected:
  OSStatus setRate(Float64 rate) {
    auto address = Global(kAudioDevicePropertyNominalSampleRate);
    return AudioObjectSetPropertyData(kDevice, &address, 0, nullptr, sizeof rate, &rate);
  }
  Float64 rate() {
    auto address = Global(kAudioDevicePropertyNominalSampleRate);
    Float64 value = 0;
    UInt32 size = sizeof value;
    return AudioObjectGetPropertyData(kDevice, &address, 0, nullptr, &size, &value) == 0 ? value : -1;
  }
  // The device's kept rate on disk, -1 when none.
  Float64 kept() {
    cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(stateDir + "/nominal-sample-rates.plist"));
    if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return -1;
    auto value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist.get()), CFSTR("HalTestDevice-2"));
    Float64 rate = -1;
    if (value && CFGetTypeID(value) == CFNumberGetTypeID())
      CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &rate);
    return rate;
  }
};

}  // namespace

// A rate the device takes within the set is on disk when the set is
// answered; one it answers without taking changes nothing kept and is
// said in the log; the kept rate is the device's again when it appears
// in a new server.
TEST_F(KeptRatesTest, TheRateTheDeviceReportsAfterTheSetIsKeptNeverARefusedOne) {
  ASSERT_EQ(rate(), 44100);
  ASSERT_EQ(setRate(48000), 0);
  EXPECT_EQ(kept(), 48000);
  EXPECT_EQ(setRate(12345), 0);
  EXPECT_EQ(rate(), 48000);
  EXPECT_EQ(kept(), 48000);
  EXPECT_TRUE(logContains("did not take the sample rate 12345"));

  hal::SetClientTransport(nullptr);
  transport.reset();
  server.reset();
  startServer();
  transport = hal::InstallInProcessTransport(server);
  EXPECT_EQ(rate(), 48000) << "set again when the device appeared";
}

// A set of the rate the device runs at already keeps it too: the choice
// is the client's.
TEST_F(KeptRatesTest, ASetOfTheRateTheDeviceRunsAtIsKept) {
  ASSERT_EQ(kept(), -1);
  ASSERT_EQ(setRate(44100), 0);
  EXPECT_EQ(kept(), 44100);
}
