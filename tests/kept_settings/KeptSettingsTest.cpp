// What the audio server keeps of its own (each device's nominal sample
// rate, the default devices) and what the plug-in keeps in its storage,
// against the real server process on its test clock with the plug-in
// bundle, a simulated unit and the simulated microphone, in a state folder
// the test controls: a folder that refuses writes for a while, a refused
// rate, a rate set before the device is listed, files that cannot be read
// for a while, files grown past any sane size. The server runs as a user
// whom file permissions hold (as root, without the capabilities that pass
// over them), so that a file of mode 000 cannot be read.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../server_process/ServerProcess.h"
#include "../support/Envelopes.h"
#include "../support/TestClockServer.h"
#include "ZelnarPropertySelectors.h"
#include "cf/CoreFoundation.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSystemUID[] = "MarivaneIO Thunderbolt System";
constexpr char kRatesFile[] = "nominal-sample-rates.plist";
constexpr char kDefaultsFile[] = "default-devices.plist";
constexpr char kStorageFile[] = "com.zelnar.driver.MarivaneIO2T.plist";
// The plug-in's system device: the plug-in answers for it from the start
// and lists it once its units have started.
constexpr AudioObjectID kSystemDevice = 4;
// Runs a program as root without the capabilities that read and write
// what file permissions forbid.
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kWithoutOverride[] = "--bounding-set=-dac_override,-dac_read_search";

AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector, AudioObjectPropertyElement element = 0) {
  return {selector, kAudioObjectPropertyScopeGlobal, element};
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The dictionary a kept file holds (null when it cannot be read or is none).
cf::CFPtr<CFDictionaryRef> Kept(const std::string& path) {
  cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(path));
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return {};
  return cf::CFPtr<CFDictionaryRef>(static_cast<CFDictionaryRef>(plist.release()));
}
// A device's rate in the kept rates, -1 when none.
double KeptRate(const std::string& folder, const std::string& uid) {
  auto kept = Kept(folder + "/" + kRatesFile);
  if (!kept) return -1;
  cf::CFPtr<CFStringRef> key(cf::CreateString(uid));
  auto value = CFDictionaryGetValue(kept.get(), key.get());
  double rate = -1;
  if (value && CFGetTypeID(value) == CFNumberGetTypeID())
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &rate);
  return rate;
}
std::string KeptText(const std::string& path, const char* key) {
  auto kept = Kept(path);
  if (!kept) return "<no file>";
  cf::CFPtr<CFStringRef> k(cf::CreateString(key));
  auto value = CFDictionaryGetValue(kept.get(), k.get());
  return value && CFGetTypeID(value) == CFStringGetTypeID() ? cf::ToStdString(static_cast<CFStringRef>(value))
                                                           : "<none>";
}
// The plug-in's stored Auto Launch: 1, 0, or -1 when the file holds none.
int StoredAutoLaunch(const std::string& folder) {
  auto kept = Kept(folder + "/" + kStorageFile);
  if (!kept) return -1;
  auto system = CFDictionaryGetValue(kept.get(), CFSTR("System Settings"));
  if (!system || CFGetTypeID(system) != CFDictionaryGetTypeID()) return -1;
  auto flag = CFDictionaryGetValue(static_cast<CFDictionaryRef>(system), CFSTR("Auto Launch"));
  return flag == kCFBooleanTrue ? 1 : flag == kCFBooleanFalse ? 0 : -1;
}
std::string RatesFileOf(const std::vector<std::pair<std::string, double>>& rates) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [uid, rate] : rates)
    xml += "\t<key>" + uid + "</key>\n\t<real>" + std::to_string(static_cast<long>(rate)) + "</real>\n";
  return xml + "</dict>\n</plist>\n";
}

class KeptSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(std::string(REAL_PLUGIN_DIR) + "/ZelnarMarivaneIO2T.driver"))
      GTEST_SKIP() << "the plug-in bundle is not built";
    if (::geteuid() == 0 && servertest::RunToEnd({kSetpriv, kWithoutOverride, "/bin/true"}) != 0)
      GTEST_SKIP() << "root here cannot run the server without the capabilities that pass over file permissions";
    dir_ = servertest::MakeTempDir("kept-settings-");
    ASSERT_FALSE(dir_.empty());
    state_ = dir_ + "/state";
    fs::create_directories(state_);
  }
  void TearDown() override {
    disconnect();
    server_.kill(SIGKILL);
    if (dir_.empty()) return;
    std::error_code ec;
    fs::permissions(state_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Starts the server on its test clock with the plug-in bundle, one
  // simulated unit and the simulated microphone, keeping everything in
  // state_, and connects; as root, without the capabilities that read and
  // write what file permissions forbid.
  void start() { start({"--unit", "slot1=1,slot2=5"}); }
  // The same with the given units.
  void start(const std::vector<std::string>& units) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = {kSetpriv, kWithoutOverride};
    argv.insert(argv.end(), {SERVER_EXECUTABLE, "--socket", dir_ + "/server.sock", "--plugins", REAL_PLUGIN_DIR,
                             "--state-dir", state_, "--test-clock"});
    argv.insert(argv.end(), units.begin(), units.end());
    argv.push_back("--microphone");
    ASSERT_TRUE(server_.launch(argv, {"MARIVANE_EXTENSIONS_DIR=" + dir_ + "/extensions"}, false));
    ASSERT_TRUE(server_.waitForLog("listening on", 20000)) << server_.log();
    transport_ = hal::InstallSocketTransport(dir_ + "/server.sock");
    ASSERT_TRUE(transport_->isConnected()) << server_.log();
  }
  void disconnect() {
    hal::SetClientTransport(nullptr);
    transport_.reset();
  }
  // Ends the server the hard way and starts it again on the same folder.
  void restart() {
    disconnect();
    server_.kill(SIGKILL);
    start();
  }
  void stop() {
    disconnect();
    server_.kill(SIGKILL);
  }
  // Steps the server's clock until done() holds (up to a minute of it).
  bool stepUntil(const std::function<bool()>& done, int tenths = 600) {
    return servertest::StepServerUntil(*transport_, done, tenths);
  }
  void step(int seconds) {
    for (int i = 0; i < seconds; ++i) transport_->advanceServerClock(1'000'000'000ull);
  }

  std::vector<AudioObjectID> devices() {
    auto address = Global(kAudioHardwarePropertyDevices);
    AudioObjectID ids[16] = {};
    UInt32 size = sizeof ids;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids) != 0) return {};
    return std::vector<AudioObjectID>(ids, ids + size / sizeof(AudioObjectID));
  }
  std::string uidOf(AudioObjectID device) {
    auto address = Global(kAudioDevicePropertyDeviceUID);
    CFStringRef uid = nullptr;
    UInt32 size = sizeof uid;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &uid) != 0 || !uid) return {};
    const std::string text = cf::ToStdString(uid);
    CFRelease(uid);
    return text;
  }
  // Waits until the unit's system device and the microphone are listed.
  void waitForDevices() {
    ASSERT_TRUE(stepUntil([&] {
      auto ids = devices();
      return ids.size() == 2 && (ids[0] == kSystemDevice || ids[1] == kSystemDevice);
    })) << server_.log();
    for (AudioObjectID id : devices())
      if (id != kSystemDevice) microphone_ = id;
    ASSERT_EQ(uidOf(kSystemDevice), kSystemUID);
    microphoneUID_ = uidOf(microphone_);
    ASSERT_FALSE(microphoneUID_.empty());
  }
  double rate(AudioObjectID device = kSystemDevice) {
    auto address = Global(kAudioDevicePropertyNominalSampleRate);
    Float64 value = 0;
    UInt32 size = sizeof value;
    return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value) == 0 ? value : -1;
  }
  OSStatus setRate(double value, AudioObjectID device = kSystemDevice) {
    auto address = Global(kAudioDevicePropertyNominalSampleRate);
    const Float64 rate = value;
    return AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof rate, &rate);
  }
  AudioObjectID defaultInput() {
    auto address = Global(kAudioHardwarePropertyDefaultInputDevice);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    return AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id) == 0 ? id : 0;
  }
  OSStatus setDefaultInput(AudioObjectID device) {
    auto address = Global(kAudioHardwarePropertyDefaultInputDevice);
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, sizeof device, &device);
  }
  // The plug-in's Auto Launch as the system device answers it now.
  int autoLaunch() {
    auto address = Global(kZelnarCustomProperty_AutoLaunchPravenaControl);
    CFPropertyListRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (AudioObjectGetPropertyData(kSystemDevice, &address, 0, nullptr, &size, &envelope) != 0) return -1;
    UInt32 value = 99, length = 0;
    const bool read = readDataFromCFPropertyList(&envelope, &value, sizeof value, &length);
    if (envelope) CFRelease(envelope);
    return read && length == sizeof value ? static_cast<int>(value) : -1;
  }
  OSStatus setEnvelope(AudioObjectPropertySelector selector, AudioObjectPropertyElement element, UInt32 value) {
    CFPropertyListRef envelope = envelopes::U32Envelope(value);
    auto address = Global(selector, element);
    const OSStatus status = AudioObjectSetPropertyData(kSystemDevice, &address, 0, nullptr, sizeof envelope, &envelope);
    CFRelease(envelope);
    return status;
  }
  // The first unit of the system (the top byte of its elements).
  AudioObjectPropertyElement firstUnit() { return unitElement(0); }
  // The element of the system's unit at `index` of its list, offline ones
  // included (its top byte); 0 when there is none.
  AudioObjectPropertyElement unitElement(size_t index) {
    auto address = Global(kZelnarCustomProperty_DeviceList);
    CFPropertyListRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (AudioObjectGetPropertyData(kSystemDevice, &address, 0, nullptr, &size, &envelope) != 0) return 0;
    UInt32 ids[8] = {}, length = 0;
    readDataFromCFPropertyList(&envelope, ids, sizeof ids, &length);
    if (envelope) CFRelease(envelope);
    return index < length / sizeof(UInt32) ? (ids[index] & 0xFF000000u) : 0;
  }
  // A unit's 32-bit setting as a client reads it, -1 when it answers none.
  long long unitValue(AudioObjectPropertySelector selector, AudioObjectPropertyElement element) {
    auto address = Global(selector, element);
    CFPropertyListRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (AudioObjectGetPropertyData(kSystemDevice, &address, 0, nullptr, &size, &envelope) != 0) return -1;
    UInt32 value = 0, length = 0;
    const bool read = readDataFromCFPropertyList(&envelope, &value, sizeof value, &length);
    if (envelope) CFRelease(envelope);
    return read && length == sizeof value ? value : -1;
  }
  // The name of a unit's insert (from 0) as a client reads it.
  std::string insertName(AudioObjectPropertyElement unit, UInt32 insert) {
    auto address = Global(kZelnarCustomProperty_InsertNameForID, unit);
    CFPropertyListRef qualifier = envelopes::U32Envelope(insert);
    CFPropertyListRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    const OSStatus status =
        AudioObjectGetPropertyData(kSystemDevice, &address, sizeof qualifier, &qualifier, &size, &envelope);
    CFRelease(qualifier);
    if (status != 0) return "<no answer>";
    return envelopes::TakeText(envelope);
  }
  // The plug-in's snapshot data as a client saves it (null when none).
  cf::CFPtr<CFDictionaryRef> snapshot() {
    auto address = Global(kZelnarCustomProperty_Snapshot);
    CFPropertyListRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (AudioObjectGetPropertyData(kSystemDevice, &address, 0, nullptr, &size, &envelope) != 0) return {};
    CFPropertyListRef plist = createDictionaryFromCFPropertyList(&envelope);
    if (envelope) CFRelease(envelope);
    if (!plist || CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
      if (plist) CFRelease(plist);
      return {};
    }
    return cf::CFPtr<CFDictionaryRef>(static_cast<CFDictionaryRef>(plist));
  }

  // The units of the system, offline ones included, as the plug-in lists
  // them (-1 when it does not answer).
  int unitCount() {
    auto address = Global(kZelnarCustomProperty_DeviceList);
    CFPropertyListRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (AudioObjectGetPropertyData(kSystemDevice, &address, 0, nullptr, &size, &envelope) != 0) return -1;
    UInt32 ids[8] = {}, length = 0;
    const bool read = readDataFromCFPropertyList(&envelope, ids, sizeof ids, &length);
    if (envelope) CFRelease(envelope);
    return read ? static_cast<int>(length / sizeof(UInt32)) : -1;
  }
  // Whether the server logged `text`: its output reaches the test through
  // a pipe and a reader thread, so a line the server wrote before it
  // answered may still be on its way; waited for (real time, bounded).
  bool logHas(const std::string& text) { return server_.waitForLog(text, 20000); }

  // Auto Launch set on and stored, then the server killed and started
  // again with the plug-in's storage file unreadable (mode 000).
  void startWithAutoLaunchStoredOnAndTheStorageUnreadable() {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(waitForDevices());
    ASSERT_EQ(setEnvelope(kZelnarCustomProperty_AutoLaunchPravenaControl, 0, 1), 0);
    ASSERT_TRUE(stepUntil([&] { return StoredAutoLaunch(state_) == 1; })) << server_.log();
    disconnect();
    server_.kill(SIGKILL);

    ASSERT_EQ(::chmod(file(kStorageFile).c_str(), 0), 0);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(waitForDevices());
    EXPECT_TRUE(logHas("cannot be read")) << server_.log();
  }

  std::string file(const char* name) const { return state_ + "/" + name; }

  std::string dir_, state_;
  servertest::ServerProcess server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  AudioObjectID microphone_ = 0;
  std::string microphoneUID_;
};

// The state folder takes nothing for a while (as a full disk does): a rate
// and a default input set meanwhile land once it takes them again, with no
// further change, and are there after a restart.
TEST_F(KeptSettings, WhatAFolderThatTookNothingForAWhileOwesLandsOnceItCanAndSurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  ASSERT_EQ(defaultInput(), kSystemDevice);
  ASSERT_EQ(::chmod(state_.c_str(), 0500), 0);
  ASSERT_EQ(setRate(96000), 0);
  ASSERT_TRUE(stepUntil([&] { return rate() == 96000; })) << server_.log();
  ASSERT_EQ(setDefaultInput(microphone_), 0);
  step(5);
  EXPECT_FALSE(fs::exists(file(kRatesFile)));
  EXPECT_FALSE(fs::exists(file(kDefaultsFile)));
  EXPECT_TRUE(logHas("cannot write the kept sample rates")) << server_.log();

  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  EXPECT_TRUE(stepUntil([&] {
    return KeptRate(state_, kSystemUID) == 96000 && KeptText(file(kDefaultsFile), "input") == microphoneUID_;
  })) << server_.log();

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  EXPECT_TRUE(stepUntil([&] { return rate() == 96000; })) << rate() << "\n" << server_.log();
  EXPECT_EQ(defaultInput(), microphone_);
}

// A rate the device refuses (the plug-in answers the set, then its
// configuration change fails) changes nothing kept: the file holds the
// rate the device runs at, and so does the device after a restart.
TEST_F(KeptSettings, ARateTheDeviceRefusedIsNotKept) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  ASSERT_EQ(setRate(96000), 0);
  ASSERT_TRUE(stepUntil([&] { return KeptRate(state_, kSystemUID) == 96000; })) << server_.log();
  EXPECT_EQ(setRate(12345), 0);
  step(3);
  EXPECT_EQ(rate(), 96000);
  EXPECT_EQ(KeptRate(state_, kSystemUID), 96000);
  EXPECT_TRUE(logHas("did not take the sample rate")) << server_.log();

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  EXPECT_TRUE(stepUntil([&] { return rate() == 96000; })) << rate() << "\n" << server_.log();
}

// A rate set right after the start, before the plug-in lists its device
// (its units still starting), is the device's and is kept, also over the
// rate kept from before, which the device takes when it appears.
TEST_F(KeptSettings, ARateSetBeforeTheDeviceIsListedIsKeptAndWins) {
  std::ofstream(file(kRatesFile)) << RatesFileOf({{kSystemUID, 96000}});
  ASSERT_NO_FATAL_FAILURE(start());
  const auto listed = devices();
  ASSERT_EQ(std::count(listed.begin(), listed.end(), kSystemDevice), 0) << "the unit's device is listed already";
  ASSERT_EQ(setRate(48000), 0);
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  step(3);
  EXPECT_EQ(rate(), 48000);
  EXPECT_EQ(KeptRate(state_, kSystemUID), 48000) << server_.log();

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  EXPECT_TRUE(stepUntil([&] { return rate() == 48000; })) << rate() << "\n" << server_.log();
}

// The kept rates cannot be read at the start (mode 000) and hold two
// devices' rates: the file is kept as it is, the log says so, a set
// meanwhile does not write over it; once it reads, the other device's
// rate is merged with the one set. A file the server makes is the user's
// alone.
TEST_F(KeptSettings, AnUnreadableKeptRatesFileIsKeptAndMergedOnceItReads) {
  const std::string before = RatesFileOf({{"Another Device", 88200}, {kSystemUID, 96000}});
  std::ofstream(file(kRatesFile)) << before;
  ASSERT_EQ(::chmod(file(kRatesFile).c_str(), 0), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(logHas("the kept sample rates " + file(kRatesFile) + " cannot be read")) << server_.log();
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  ASSERT_EQ(setRate(48000), 0);
  ASSERT_TRUE(stepUntil([&] { return rate() == 48000; }));
  ASSERT_EQ(setDefaultInput(microphone_), 0);
  step(5);
  struct stat st {};
  ASSERT_EQ(::stat(file(kRatesFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u) << "written over";
  ASSERT_EQ(::stat(file(kDefaultsFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(::chmod(file(kRatesFile).c_str(), 0600), 0);
  EXPECT_EQ(Contents(file(kRatesFile)), before) << "written over";
  EXPECT_TRUE(stepUntil([&] { return KeptRate(state_, kSystemUID) == 48000; })) << server_.log();
  EXPECT_EQ(KeptRate(state_, "Another Device"), 88200);
  EXPECT_EQ(rate(), 48000) << "the rate set meanwhile stands";
}

// The plug-in's storage cannot be read at the start: the plug-in starts
// without its settings (Auto Launch off where the file holds it on). Once
// the file reads again, the plug-in takes its settings (Auto Launch is on
// again), and its next store keeps them: the file still holds Auto Launch
// on, and so does the plug-in after a restart.
TEST_F(KeptSettings, ThePlugInTakesItsStoredSettingsBackOnceTheyReadAndStoresThemAgain) {
  ASSERT_NO_FATAL_FAILURE(startWithAutoLaunchStoredOnAndTheStorageUnreadable());
  EXPECT_EQ(autoLaunch(), 0);
  ASSERT_EQ(::chmod(file(kStorageFile).c_str(), 0600), 0);
  EXPECT_TRUE(stepUntil([&] { return autoLaunch() == 1; })) << server_.log();

  // A change of the unit's: the plug-in stores everything five seconds on.
  const AudioObjectPropertyElement unit = firstUnit();
  ASSERT_NE(unit, 0u);
  ASSERT_EQ(setEnvelope(FourCC("AEog"), unit | 1u, 3), 0);
  step(8);
  EXPECT_EQ(StoredAutoLaunch(state_), 1) << server_.log();

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  EXPECT_EQ(autoLaunch(), 1);
}

// The plug-in's storage cannot be read at the start and holds Auto Launch
// on; a client sets it off meanwhile (the set answers success) and the
// plug-in stores. Once the file reads again, the client's setting stands:
// the plug-in answers off, the file comes to hold off, and so does the
// plug-in after a restart.
TEST_F(KeptSettings, AutoLaunchSetWhileTheStorageCouldNotBeReadStandsOnceItReads) {
  ASSERT_NO_FATAL_FAILURE(startWithAutoLaunchStoredOnAndTheStorageUnreadable());
  EXPECT_EQ(setEnvelope(kZelnarCustomProperty_AutoLaunchPravenaControl, 0, 0), 0);
  step(8);
  EXPECT_EQ(autoLaunch(), 0);
  ASSERT_EQ(::chmod(file(kStorageFile).c_str(), 0600), 0);
  EXPECT_TRUE(stepUntil([&] { return StoredAutoLaunch(state_) == 0; })) << server_.log();
  step(8);
  EXPECT_EQ(autoLaunch(), 0) << "the client's setting was undone by the older file";
  EXPECT_EQ(StoredAutoLaunch(state_), 0);

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  EXPECT_EQ(autoLaunch(), 0);
}

// The stored units' "Device UID"s, in order, as the plug-in's storage
// file holds them.
std::vector<std::string> StoredUnits(const std::string& folder) {
  std::vector<std::string> uids;
  auto kept = Kept(folder + "/" + kStorageFile);
  if (!kept) return uids;
  auto units = CFDictionaryGetValue(kept.get(), CFSTR("Devices Persistent Properties"));
  if (!units || CFGetTypeID(units) != CFArrayGetTypeID()) return uids;
  for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(units)); ++i) {
    auto unit = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(units), i);
    auto uid = CFGetTypeID(unit) == CFDictionaryGetTypeID()
                   ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(unit), CFSTR("Device UID"))
                   : nullptr;
    uids.push_back(uid && CFGetTypeID(uid) == CFStringGetTypeID() ? cf::ToStdString(static_cast<CFStringRef>(uid))
                                                                  : "<none>");
  }
  return uids;
}

// The plug-in's storage remembers a chain of two, the plugged-in unit and
// one that is not there, and cannot be read at the start: the unit is
// placed alone. Once the file reads, the system is as a start with the
// file readable makes it: the unit that is not there is listed offline,
// and the next store keeps it, also across a restart.
TEST_F(KeptSettings, AChainRememberedInAStorageThatReadsLateIsPlacedAsAtAStart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  ASSERT_EQ(setEnvelope(kZelnarCustomProperty_AutoLaunchPravenaControl, 0, 1), 0);
  ASSERT_TRUE(stepUntil([&] { return StoredAutoLaunch(state_) == 1 && StoredUnits(state_).size() == 1; }))
      << server_.log();
  const std::string present = StoredUnits(state_)[0];
  EXPECT_EQ(unitCount(), 1);
  disconnect();
  server_.kill(SIGKILL);

  // The same unit and another one after it.
  auto kept = Kept(file(kStorageFile));
  ASSERT_TRUE(kept);
  cf::CFPtr<CFMutableDictionaryRef> storage(CFDictionaryCreateMutableCopy(nullptr, 0, kept.get()));
  auto units = static_cast<CFArrayRef>(CFDictionaryGetValue(storage.get(), CFSTR("Devices Persistent Properties")));
  cf::CFPtr<CFMutableDictionaryRef> other(CFDictionaryCreateMutableCopy(
      nullptr, 0, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(units, 0))));
  CFDictionarySetValue(other.get(), CFSTR("Device UID"), CFSTR("Another Unit"));
  cf::CFPtr<CFMutableArrayRef> chain(CFArrayCreateMutableCopy(nullptr, 0, units));
  CFArrayAppendValue(chain.get(), other.get());
  CFDictionarySetValue(storage.get(), CFSTR("Devices Persistent Properties"), chain.get());
  ASSERT_TRUE(cf::WritePropertyListFile(file(kStorageFile), storage.get()));
  ASSERT_EQ(StoredUnits(state_), (std::vector<std::string>{present, "Another Unit"}));

  ASSERT_EQ(::chmod(file(kStorageFile).c_str(), 0), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  EXPECT_EQ(unitCount(), 1);
  ASSERT_EQ(::chmod(file(kStorageFile).c_str(), 0600), 0);
  EXPECT_TRUE(stepUntil([&] { return unitCount() == 2; })) << "the remembered unit is not listed\n" << server_.log();
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  EXPECT_EQ(autoLaunch(), 1);

  // A change of the unit's: the plug-in stores everything five seconds on.
  const AudioObjectPropertyElement unit = firstUnit();
  ASSERT_NE(unit, 0u);
  ASSERT_EQ(setEnvelope(FourCC("AEog"), unit | 1u, 3), 0);
  step(8);
  EXPECT_EQ(StoredUnits(state_), (std::vector<std::string>{present, "Another Unit"}))
      << "the next store dropped the remembered unit\n"
      << server_.log();

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  EXPECT_EQ(unitCount(), 2);
}

// The unit at `index` of the plug-in's stored unit list (null when none).
cf::CFPtr<CFDictionaryRef> StoredUnit(const std::string& folder, CFIndex index) {
  auto kept = Kept(folder + "/" + kStorageFile);
  if (!kept) return {};
  auto units = CFDictionaryGetValue(kept.get(), CFSTR("Devices Persistent Properties"));
  if (!units || CFGetTypeID(units) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(units)) <= index)
    return {};
  auto unit = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(units), index);
  if (CFGetTypeID(unit) != CFDictionaryGetTypeID()) return {};
  return cf::CFPtr<CFDictionaryRef>(static_cast<CFDictionaryRef>(CFRetain(unit)));
}
long long Number(CFDictionaryRef unit, const char* key) {
  if (!unit) return -1;
  cf::CFPtr<CFStringRef> k(cf::CreateString(key));
  auto value = CFDictionaryGetValue(unit, k.get());
  SInt32 number = 0;
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number))
    return -1;
  return number;
}
// The keys whose values two unit dictionaries do not share.
std::vector<std::string> DifferingKeys(CFDictionaryRef a, CFDictionaryRef b) {
  if (!a || !b) return {"<no dictionary>"};
  std::vector<std::string> keys;
  for (CFDictionaryRef from : {a, b}) {
    const CFIndex count = CFDictionaryGetCount(from);
    std::vector<const void*> names(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(from, names.data(), nullptr);
    for (const void* name : names) {
      auto key = static_cast<CFStringRef>(name);
      auto x = CFDictionaryGetValue(a, key), y = CFDictionaryGetValue(b, key);
      const std::string text = cf::ToStdString(key);
      if ((!x || !y || !CFEqual(x, y)) && std::find(keys.begin(), keys.end(), text) == keys.end())
        keys.push_back(text);
    }
  }
  return keys;
}
// Whether two unit dictionaries hold the same playback names.
bool SamePlaybackNames(CFDictionaryRef a, CFDictionaryRef b) {
  auto x = a ? CFDictionaryGetValue(a, CFSTR("Playback Names")) : nullptr;
  auto y = b ? CFDictionaryGetValue(b, CFSTR("Playback Names")) : nullptr;
  return x && y && CFEqual(x, y);
}
// The unit at `index` of a snapshot's unit list (null when none).
CFDictionaryRef SnapshotUnit(CFDictionaryRef snapshot, CFIndex index) {
  auto units = snapshot ? CFDictionaryGetValue(snapshot, CFSTR("Devices Persistent Properties")) : nullptr;
  if (!units || CFGetTypeID(units) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(units)) <= index)
    return nullptr;
  auto unit = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(units), index);
  return CFGetTypeID(unit) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(unit) : nullptr;
}

// A chain of two units. While both are there a client sets the second
// one's headphone level; then a hand writes more into its stored record
// (the main level, insert labels, playback names, a key the plug-in does
// not know). The server starts twice with the second unit away, its
// storage readable at the start or only later. Each time the unit is
// listed offline and shows its stored settings, the snapshot a client
// saves holds them, and after the plug-in stores (a change of the first
// unit's) its record is as it was, every key of its own; the playback
// names, which are the chain's, are in both as the chain holds them.
class AnAwayUnit : public KeptSettings, public ::testing::WithParamInterface<bool> {};

TEST_P(AnAwayUnit, IsShownAndKeptWithExactlyItsStoredSettings) {
  const bool readLate = GetParam();
  const std::string first = "slot1=1,slot2=5", second = "slot1=3,slot2=0,chain=1";
  ASSERT_NO_FATAL_FAILURE(start({"--unit", first, "--unit", second}));
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  ASSERT_TRUE(stepUntil([&] { return unitCount() == 2; })) << server_.log();
  ASSERT_EQ(setEnvelope(kZelnarCustomProperty_OutputLevel, unitElement(1) | 2u, 33), 0);
  ASSERT_TRUE(stepUntil([&] { return Number(StoredUnit(state_, 1).get(), "Headphone Attenuation") == 33; }))
      << server_.log();
  stop();

  auto kept = Kept(file(kStorageFile));
  ASSERT_TRUE(kept);
  cf::CFPtr<CFMutableDictionaryRef> storage(CFDictionaryCreateMutableCopy(nullptr, 0, kept.get()));
  cf::CFPtr<CFMutableArrayRef> units(CFArrayCreateMutableCopy(
      nullptr, 0, static_cast<CFArrayRef>(CFDictionaryGetValue(storage.get(), CFSTR("Devices Persistent Properties")))));
  ASSERT_EQ(CFArrayGetCount(units.get()), 2);
  cf::CFPtr<CFMutableDictionaryRef> record(CFDictionaryCreateMutableCopy(
      nullptr, 0, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(units.get(), 1))));
  const SInt32 mainLevel = 27;
  cf::CFPtr<CFNumberRef> level(CFNumberCreate(nullptr, kCFNumberSInt32Type, &mainLevel));
  CFDictionarySetValue(record.get(), CFSTR("Main Out Attenuation"), level.get());
  cf::CFPtr<CFMutableArrayRef> inserts(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (int i = 1; i <= 8; ++i) {
    cf::CFPtr<CFStringRef> label(cf::CreateString("Return " + std::to_string(i)));
    CFArrayAppendValue(inserts.get(), label.get());
  }
  CFDictionarySetValue(record.get(), CFSTR("Insert Labels"), inserts.get());
  auto names = static_cast<CFArrayRef>(CFDictionaryGetValue(record.get(), CFSTR("Playback Names")));
  ASSERT_TRUE(names && CFGetTypeID(names) == CFArrayGetTypeID());
  cf::CFPtr<CFMutableArrayRef> playback(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (CFIndex i = 0; i < CFArrayGetCount(names); ++i) {
    cf::CFPtr<CFStringRef> name(cf::CreateString("Deck " + std::to_string(i + 1)));
    CFArrayAppendValue(playback.get(), name.get());
  }
  CFDictionarySetValue(record.get(), CFSTR("Playback Names"), playback.get());
  CFDictionarySetValue(record.get(), CFSTR("Written By Hand"), CFSTR("kept"));
  CFArraySetValueAtIndex(units.get(), 1, record.get());
  CFDictionarySetValue(storage.get(), CFSTR("Devices Persistent Properties"), units.get());
  ASSERT_TRUE(cf::WritePropertyListFile(file(kStorageFile), storage.get()));
  const auto before = StoredUnit(state_, 1);
  ASSERT_TRUE(before);
  // The second unit's own settings, which the first unit's differ from.
  const auto firstUnit = StoredUnit(state_, 0);
  for (const char* key : {"Clock Source ID", "Main Out Mode", "Headphone Attenuation"})
    ASSERT_NE(Number(before.get(), key), Number(firstUnit.get(), key)) << key;

  for (const UInt32 mode : {3u, 2u}) {
    SCOPED_TRACE(mode == 3 ? "the first start with the unit away" : "the second start with the unit away");
    if (readLate) {
      ASSERT_EQ(::chmod(file(kStorageFile).c_str(), 0), 0);
    }
    ASSERT_NO_FATAL_FAILURE(start({"--unit", first, "--unit", second + ",plugged=0"}));
    ASSERT_NO_FATAL_FAILURE(waitForDevices());
    if (readLate) {
      EXPECT_TRUE(logHas("cannot be read")) << server_.log();
      EXPECT_EQ(unitCount(), 1);
      ASSERT_EQ(::chmod(file(kStorageFile).c_str(), 0600), 0);
    }
    ASSERT_TRUE(stepUntil([&] { return unitCount() == 2; })) << "the away unit is not listed\n" << server_.log();
    ASSERT_NO_FATAL_FAILURE(waitForDevices());
    const AudioObjectPropertyElement away = unitElement(1);
    ASSERT_NE(away, 0u);
    EXPECT_EQ(unitValue(kZelnarCustomProperty_UnitOffline, away), 1);
    EXPECT_EQ(unitValue(kZelnarCustomProperty_OutputLevel, away | 2u), 33) << "the headphone level";
    EXPECT_EQ(insertName(away, 0), "Return 1");
    EXPECT_EQ(insertName(away, 7), "Return 8");
    auto saved = snapshot();
    EXPECT_EQ(DifferingKeys(SnapshotUnit(saved.get(), 1), before.get()), std::vector<std::string>{"Playback Names"})
        << "the snapshot a client saves";
    EXPECT_TRUE(SamePlaybackNames(SnapshotUnit(saved.get(), 1), SnapshotUnit(saved.get(), 0)))
        << "the chain's playback names, as in the first unit's entry";

    // A change of the first unit's: the plug-in stores everything five
    // seconds on; and on, past any store at the start.
    ASSERT_EQ(setEnvelope(kZelnarCustomProperty_OutputSettingID, unitElement(0) | 1u, mode), 0);
    EXPECT_TRUE(stepUntil([&] { return Number(StoredUnit(state_, 0).get(), "Main Out Mode") == mode; }))
        << server_.log();
    step(12);
    EXPECT_EQ(DifferingKeys(StoredUnit(state_, 1).get(), before.get()), std::vector<std::string>{"Playback Names"})
        << "the stored record of the unit away";
    EXPECT_TRUE(SamePlaybackNames(StoredUnit(state_, 1).get(), StoredUnit(state_, 0).get()))
        << "the chain's playback names, as in the first unit's record";
    EXPECT_EQ(unitValue(kZelnarCustomProperty_OutputLevel, away | 2u), 33) << "the headphone level";
    stop();
  }
}

INSTANTIATE_TEST_SUITE_P(KeptSettings, AnAwayUnit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "StorageReadLate" : "StorageReadable");
                         });

// Files past any sane size or count: a kept-rates file larger than such a
// file gets is set aside as damaged (a copy kept) and the server starts
// without it; one of many devices keeps only the devices set last, the
// one set now among them.
TEST_F(KeptSettings, KeptRatesStayBoundedInSizeAndDevices) {
  std::vector<std::pair<std::string, double>> many;
  for (int i = 0; i < 30'000; ++i) many.emplace_back("Device " + std::to_string(i), 44100);
  std::ofstream(file(kRatesFile)) << RatesFileOf(many);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(logHas("the kept sample rates " + file(kRatesFile) + " is damaged")) << server_.log();
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(state_))
    copies += entry.path().filename().string().rfind(std::string(kRatesFile) + ".corrupt-", 0) == 0;
  EXPECT_EQ(copies, 1);
  disconnect();
  server_.kill(SIGKILL);

  many.resize(100);
  std::ofstream(file(kRatesFile)) << RatesFileOf(many);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitForDevices());
  ASSERT_EQ(setRate(96000), 0);
  ASSERT_TRUE(stepUntil([&] { return KeptRate(state_, kSystemUID) == 96000; })) << server_.log();
  auto kept = Kept(file(kRatesFile));
  ASSERT_TRUE(kept);
  EXPECT_EQ(CFDictionaryGetCount(kept.get()), 64);
  EXPECT_EQ(KeptRate(state_, "Device 99"), 44100) << "the devices set last stay";
  EXPECT_EQ(KeptRate(state_, "Device 36"), -1) << "those set first go";
}

}  // namespace
