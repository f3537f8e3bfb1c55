// The built plug-in bundle, loaded the way the audio server loads it: its
// Info.plist names the factory for the audio-server plug-in type, the
// executable is opened and the factory called; then the server core itself
// loads it and a client reads the plug-in's properties.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "hal/AudioServerPlugIn.h"
#include "hal/ClientTransport.h"
#include "../support/InProcessServer.h"

namespace {

// The path comes from a macro that the build has to define.
constexpr const char* kBundleDir = ZELNAR_PLUGIN_BUNDLE_DIR;

AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

CFDictionaryRef InfoDictionary(CFBundleRef bundle) { return CFBundleGetInfoDictionary(bundle); }

// Finds a value and checks its type before the cast. A missing dictionary, a missing key and a
// value of another type all give null, so callers need one test. The static_cast checks nothing
// itself, so the type ID passed in must match T. The result is borrowed from the dictionary and
// must not be released.
template <typename T>
T Lookup(CFDictionaryRef dictionary, const char* key, CFTypeID type) {
  if (dictionary == nullptr) return nullptr;
  cf::CFPtr<CFStringRef> k(cf::CreateString(key));
  CFTypeRef value = CFDictionaryGetValue(dictionary, k.get());
  if (value == nullptr || CFGetTypeID(value) != type) return nullptr;
  return static_cast<T>(value);
}

// Opens the bundle as the server does and answers its factory.
class BuiltBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    cf::CFPtr<CFStringRef> path(cf::CreateString(kBundleDir));
    cf::CFPtr<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, true));
    bundle_.reset(CFBundleCreate(nullptr, url.get()));
    // A failed assert in SetUp makes the framework skip the test body, so the tests can use the
    // bundle without checking it again.
    ASSERT_TRUE(bundle_) << "no readable bundle at " << kBundleDir;
  }
  // TearDown also runs for tests that never asked for the factory, where the handle is still null.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  // The factory function CFPlugInTypes and CFPlugInFactories name for the
  // audio-server plug-in type.
  CFPlugInFactoryFunction Factory() {
    // The property list is followed in two steps: the plug-in type's UUID leads to an array of
    // factory UUIDs, and the first of these leads to the name of a function. A broken link at
    // either step returns null before the executable is opened.
    CFDictionaryRef info = InfoDictionary(bundle_.get());
    auto types = Lookup<CFDictionaryRef>(info, "CFPlugInTypes", CFDictionaryGetTypeID());
    auto factories = Lookup<CFDictionaryRef>(info, "CFPlugInFactories", CFDictionaryGetTypeID());
    if (types == nullptr || factories == nullptr) return nullptr;
    cf::CFPtr<CFStringRef> type(CFUUIDCreateString(nullptr, kAudioServerPlugInTypeUUID));
    auto factoryUUIDs = Lookup<CFArrayRef>(types, cf::ToStdString(type.get()).c_str(), CFArrayGetTypeID());
    if (factoryUUIDs == nullptr || CFArrayGetCount(factoryUUIDs) < 1) return nullptr;
    auto factoryUUID = static_cast<CFStringRef>(CFArrayGetValueAtIndex(factoryUUIDs, 0));
    auto function = Lookup<CFStringRef>(factories, cf::ToStdString(factoryUUID).c_str(), CFStringGetTypeID());
    if (function == nullptr) return nullptr;

    cf::CFPtr<CFURLRef> executable(CFBundleCopyExecutableURL(bundle_.get()));
    if (!executable) return nullptr;
    cf::CFPtr<CFStringRef> executablePath(CFURLCopyFileSystemPath(executable.get(), kCFURLPOSIXPathStyle));
    // RTLD_NOW resolves the undefined symbols during the load, so a missing one fails here with a
    // message and not at some later call. RTLD_LOCAL keeps the plug-in's symbols out of the lookup
    // for libraries loaded later.
    handle_ = dlopen(cf::ToStdString(executablePath.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return nullptr;
    }
    // If the executable does not export the name from the property list, dlsym gives null and the
    // caller's assert catches it. The function can be used only while the handle is open, which
    // lasts until TearDown.
    return reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle_, cf::ToStdString(function).c_str()));
  }

  cf::CFPtr<CFBundleRef> bundle_;
  void* handle_ = nullptr;
};

TEST_F(BuiltBundle, InformationKeys) {
  CFDictionaryRef info = InfoDictionary(bundle_.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(cf::ToStdString(CFBundleGetIdentifier(bundle_.get())), "com.zelnar.driver.MarivaneIO2T");
  auto executable = Lookup<CFStringRef>(info, "CFBundleExecutable", CFStringGetTypeID());
  ASSERT_NE(executable, nullptr);
  EXPECT_EQ(cf::ToStdString(executable), "ZelnarMarivaneIO2T");

  // Latency constants: six numbers each, one per rate index.
  auto expectSixNumbers = [](CFArrayRef array, const char* what) {
    // An assert returns from the function it stands in, here the lambda, so a bad array does not
    // keep the later arrays from being checked.
    ASSERT_NE(array, nullptr) << what;
    ASSERT_EQ(CFArrayGetCount(array), 6) << what;
    for (CFIndex i = 0; i < 6; ++i) {
      CFTypeRef n = CFArrayGetValueAtIndex(array, i);
      ASSERT_EQ(CFGetTypeID(n), CFNumberGetTypeID()) << what << " " << i;
      // Starts at -1 so that a conversion that stores nothing fails the positive check too.
      SInt32 v = -1;
      CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt32Type, &v);
      EXPECT_GT(v, 0) << what << " " << i;
    }
  };
  expectSixNumbers(Lookup<CFArrayRef>(info, "Kesto2TSampleDepth", CFArrayGetTypeID()), "sample depth");
  for (const char* safety : {"Kesto2TSingleSafety", "Kesto2TMultiSafety"}) {
    // Each safety entry is a dictionary with one array per direction. With the sample depths that
    // makes five arrays of six numbers.
    auto dict = Lookup<CFDictionaryRef>(info, safety, CFDictionaryGetTypeID());
    ASSERT_NE(dict, nullptr) << safety;
    expectSixNumbers(Lookup<CFArrayRef>(dict, "Input", CFArrayGetTypeID()), safety);
    expectSixNumbers(Lookup<CFArrayRef>(dict, "Output", CFArrayGetTypeID()), safety);
  }
  EXPECT_FALSE(CFDictionaryContainsKey(info, CFSTR("Kesto2TDebugFakeBoards")));
}

TEST_F(BuiltBundle, FactoryAndDriverTable) {
  CFPlugInFactoryFunction factory = Factory();
  ASSERT_NE(factory, nullptr);

  // Another type: no driver.
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  // An arbitrary UUID, to show that the factory refuses more than the one related UUID tried
  // above.
  CFUUIDRef otherType = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_EQ(factory(nullptr, otherType), nullptr);

  auto driver = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_NE(driver, nullptr);
  // The driver reference is a pointer to a pointer to the table, hence the two dereferences.
  AudioServerPlugInDriverInterface& table = **driver;
  EXPECT_EQ(table._reserved, nullptr);

  // The count as AddRef/Release report it.
  auto count = [&] {
    // AddRef answers the count after adding its own reference, so one is taken off again. With a
    // count of 1, AddRef gives 2, Release puts it back and the lambda answers 1.
    const ULONG c = table.AddRef(driver);
    table.Release(driver);
    return c - 1;
  };
  const ULONG before = count();

  // QueryInterface with a null out argument: 'what', the count unchanged.
  const CFUUIDBytes driverInterface = CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID);
  EXPECT_EQ(table.QueryInterface(driver, driverInterface, nullptr), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(count(), before);
  LPVOID out = nullptr;
  EXPECT_EQ(table.QueryInterface(driver, driverInterface, &out), S_OK);
  EXPECT_EQ(out, driver);
  EXPECT_EQ(count(), before + 1);
  // A successful query adds a reference, and this gives it back.
  table.Release(driver);

  AudioObjectID device = 0;
  EXPECT_EQ(table.CreateDevice(driver, nullptr, nullptr, &device), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(table.DestroyDevice(driver, 2), kAudioHardwareUnsupportedOperationError);
}

// The server core loads the bundle from its directory and a client of this
// process talks to the plug-in through the client property API.
class LoadedByServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    std::string pattern = (std::filesystem::temp_directory_path() / "plugin-bundle-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so it needs a writable buffer.
    // Afterwards the pattern holds the real directory name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    stateDir_ = pattern;
    const plugin_server::InProcessServer started = plugin_server::StartInProcessServer(stateDir_, kBundleDir);
    // Kept before the assert, so TearDown can drop the server even when the plug-in did not load.
    server_ = started.server;
    ASSERT_TRUE(started.loaded);
    transport_ = started.transport;
  }
  void TearDown() override {
    // The client API lets go of the transport before the fixture drops it, and the server goes
    // before its state directory is deleted. The error code overload keeps a failed removal from
    // throwing.
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
  }

  std::string stateDir_;
  std::shared_ptr<hal::AudioServer> server_;
  std::shared_ptr<hal::InProcessTransport> transport_;
};

TEST_F(LoadedByServer, ClientSeesSystemAndPlugInObjects) {
  const std::vector<AudioObjectID> plugIns = server_->plugInObjectIDs();
  ASSERT_EQ(plugIns.size(), 1u);
  const AudioObjectID plugIn = plugIns[0];
  EXPECT_NE(plugIn, kAudioObjectSystemObject);

  // The system object is 1 and lists the plug-in under its translated ID.
  UInt32 value = 0;
  // The size goes both ways: the buffer's capacity on the way in, the bytes written on the way
  // out. It is therefore set again before each read.
  UInt32 size = sizeof(value);
  AudioObjectPropertyAddress clas = Global(kAudioObjectPropertyClass);
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &clas, 0, nullptr, &size, &value), 0);
  EXPECT_EQ(value, kAudioSystemObjectClassID);

  AudioObjectPropertyAddress plugInList = Global(kAudioHardwarePropertyPlugInList);
  // Room for eight IDs. The returned byte count then trims the vector: with one plug-in it is 4,
  // which leaves one element.
  std::vector<AudioObjectID> listed(8);
  size = static_cast<UInt32>(listed.size() * sizeof(AudioObjectID));
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &plugInList, 0, nullptr, &size, listed.data()), 0);
  listed.resize(size / sizeof(AudioObjectID));
  EXPECT_EQ(listed, plugIns);

  // The plug-in object answers as itself under that ID.
  size = sizeof(value);
  ASSERT_EQ(AudioObjectGetPropertyData(plugIn, &clas, 0, nullptr, &size, &value), 0);
  EXPECT_EQ(value, kAudioPlugInClassID);

  // A string reaches the client as its own reference: the maker's name.
  AudioObjectPropertyAddress maker = Global(kAudioObjectPropertyManufacturer);
  CFStringRef text = nullptr;
  size = sizeof(text);
  ASSERT_EQ(AudioObjectGetPropertyData(plugIn, &maker, 0, nullptr, &size, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(cf::ToStdString(text), "Marivane");
  // The client owns the reference it was given and has to release it.
  CFRelease(text);
  AudioObjectPropertyAddress bundleID = Global(kAudioPlugInPropertyBundleID);
  EXPECT_FALSE(AudioObjectHasProperty(plugIn, &bundleID));
}

TEST_F(LoadedByServer, CustomPropertyInfoList) {
  const AudioObjectID plugIn = server_->plugInObjectIDs().at(0);
  AudioObjectPropertyAddress cust = Global(kAudioObjectPropertyCustomPropertyInfoList);
  EXPECT_TRUE(AudioObjectHasProperty(plugIn, &cust));
  UInt32 size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(plugIn, &cust, 0, nullptr, &size), 0);
  // 393 entries of 12 bytes, each made of three 32-bit fields.
  EXPECT_EQ(size, 4716u);

  std::vector<AudioServerPlugInCustomPropertyInfo> entries(393);
  size = 4716;
  ASSERT_EQ(AudioObjectGetPropertyData(plugIn, &cust, 0, nullptr, &size, entries.data()), 0);
  EXPECT_EQ(size, 4716u);
  EXPECT_EQ(entries[0].mSelector, FourCC("APOW"));
  // The list repeats after 131 entries, so entry 131 starts the second pass with the same selector
  // as entry 0. Entry 392 ends the third.
  EXPECT_EQ(entries[131].mSelector, FourCC("APOW"));
  EXPECT_EQ(entries[392].mSelector, FourCC("Amtp"));

  // A 100-byte read answers 8 whole entries.
  std::vector<UInt8> small(100, 0xAA);
  size = 100;
  ASSERT_EQ(AudioObjectGetPropertyData(plugIn, &cust, 0, nullptr, &size, small.data()), 0);
  EXPECT_EQ(size, 96u);
  // The short read must match the start of the full list byte for byte.
  EXPECT_EQ(std::memcmp(small.data(), entries.data(), 96), 0);

  // Settable as the table says, on the plug-in object as elsewhere.
  AudioObjectPropertyAddress clockStatus = Global(FourCC("AEs3"));
  Boolean settable = 0;
  ASSERT_EQ(AudioObjectIsPropertySettable(plugIn, &clockStatus, &settable), 0);
  EXPECT_TRUE(settable);
}

}  // namespace
