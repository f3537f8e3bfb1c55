// The driver interface table, the factory and the plug-in object's own
// properties, called directly as the audio server calls them.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "ZelnarAudioPlugIn.h"
#include "ZelnarAudioPlugInInterface.h"
#include "ZelnarCustomPropertyTable.h"
#include "ZelnarPropertySelectors.h"
#include "ZelnarTBTAudioPlugIn.h"
#include "cf/CoreFoundation.h"

namespace {

// Follows the driver reference, a pointer to a pointer, to the table that the tests call through.
AudioServerPlugInDriverInterface& Table() { return **GetAudioServerPlugInDriverRef(); }

// A reference of the right shape at the wrong address. The objects are static, so the pointer
// stays valid after the return. The table behind it holds only null pointers, which is why the
// tests call through Table() and pass this only as the argument.
AudioServerPlugInDriverRef ForeignRef() {
  static AudioServerPlugInDriverInterface other{};
  static AudioServerPlugInDriverInterface* otherPtr = &other;
  return &otherPtr;
}

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector) {
  return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The host's function pointers are all null. The tests compare only its address, so code that
// calls back into the host cannot be run with it.
const AudioServerPlugInHostInterface kHost{};

// Every test starts before Initialize: no plug-in object, no host.
class DriverInterface : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // The factory information outlives each test, so it is cleared on both sides of one. The driver
  // reference count is not touched here. That is why tests read the count first and compare
  // against it, and why a test that changes it must put it back.
  static void Reset() {
    factoryInformation_.setAudioPlugIn(nullptr);
    factoryInformation_.setPlugInHost(nullptr);
  }
  static AudioServerPlugInDriverRef Ref() { return GetAudioServerPlugInDriverRef(); }
  // A failed assert ends only this helper, and the calling test carries on.
  void InitializePlugIn() { ASSERT_EQ(Table().Initialize(Ref(), &kHost), 0); }
};

TEST_F(DriverInterface, FactoryAnswersOnlyThePlugInType) {
  // The count is compared at the end to show that the factory does not count the reference it
  // hands out, not even for the accepted type.
  const SInt32 count = factoryInformation_.getPlugInDriverReferenceCount();
  EXPECT_EQ(ZelnarAudioPlugInInterface_Create(nullptr, kAudioServerPlugInTypeUUID), Ref());
  EXPECT_EQ(ZelnarAudioPlugInInterface_Create(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(ZelnarAudioPlugInInterface_Create(nullptr, IUnknownUUID), nullptr);
  EXPECT_EQ(ZelnarAudioPlugInInterface_Create(nullptr, nullptr), nullptr);
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), count);
}

TEST_F(DriverInterface, TableLayout) {
  EXPECT_EQ(Table()._reserved, nullptr);
  // Every other slot is filled.
  auto* slots = reinterpret_cast<void**>(&Table());
  for (int i = 1; i < 23; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST_F(DriverInterface, QueryInterface) {
  const SInt32 count = factoryInformation_.getPlugInDriverReferenceCount();
  LPVOID out = nullptr;
  const CFUUIDBytes driverUUID = CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID);
  const CFUUIDBytes unknownUUID = CFUUIDGetUUIDBytes(IUnknownUUID);
  // This UUID is accepted by the factory but is no interface, so QueryInterface has to refuse it.
  // The two UUIDs above are the ones it accepts.
  const CFUUIDBytes typeUUID = CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID);

  // A null out argument: 'what', count unchanged.
  EXPECT_EQ(Table().QueryInterface(Ref(), driverUUID, nullptr), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), count);
  // A foreign reference or an unknown interface: 'what', count unchanged.
  EXPECT_EQ(Table().QueryInterface(ForeignRef(), driverUUID, &out), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().QueryInterface(Ref(), typeUUID, &out), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), count);

  EXPECT_EQ(Table().QueryInterface(Ref(), driverUUID, &out), S_OK);
  EXPECT_EQ(out, Ref());
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), count + 1);
  // Cleared so that the next check cannot pass on the pointer left by the first query.
  out = nullptr;
  EXPECT_EQ(Table().QueryInterface(Ref(), unknownUUID, &out), S_OK);
  EXPECT_EQ(out, Ref());
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), count + 2);
  // One release for each of the two successful queries, so the next test finds the count as it
  // was.
  Table().Release(Ref());
  Table().Release(Ref());
}

TEST_F(DriverInterface, AddRefAndReleaseCount) {
  const SInt32 count = factoryInformation_.getPlugInDriverReferenceCount();
  // Both calls answer the count after their change. Starting from 1, the four answers are 2, 3, 2
  // and 1.
  EXPECT_EQ(Table().AddRef(Ref()), static_cast<ULONG>(count + 1));
  EXPECT_EQ(Table().AddRef(Ref()), static_cast<ULONG>(count + 2));
  EXPECT_EQ(Table().Release(Ref()), static_cast<ULONG>(count + 1));
  EXPECT_EQ(Table().Release(Ref()), static_cast<ULONG>(count));
  // A foreign reference gets 0 and leaves the real count alone.
  EXPECT_EQ(Table().AddRef(ForeignRef()), 0u);
  EXPECT_EQ(Table().Release(ForeignRef()), 0u);
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), count);
}

TEST_F(DriverInterface, ReleaseBelowZeroFreesNothing) {
  InitializePlugIn();
  ZelnarAudioPlugIn* plugIn = factoryInformation_.getAudioPlugIn();
  const SInt32 count = factoryInformation_.getPlugInDriverReferenceCount();
  // The loop includes the bound and so releases once more than the count. From 1 it runs twice,
  // through 0 to -1. The plug-in pointer must survive both steps.
  for (SInt32 i = 0; i <= count; ++i) Table().Release(Ref());
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), -1);
  EXPECT_EQ(factoryInformation_.getAudioPlugIn(), plugIn);
  // Adds back as many references as were released, because the fixture does not restore the count.
  for (SInt32 i = 0; i <= count; ++i) Table().AddRef(Ref());
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), count);
}

TEST_F(DriverInterface, ReferenceCountIsSafeAcrossThreads) {
  const SInt32 count = factoryInformation_.getPlugInDriverReferenceCount();
  std::vector<std::thread> threads;
  // Each thread adds and releases in pairs, 40,000 pairs in all. The final count equals the first
  // only if no update was lost between threads.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        Table().AddRef(Ref());
        Table().Release(Ref());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(factoryInformation_.getPlugInDriverReferenceCount(), count);
}

TEST_F(DriverInterface, CreateAndDestroyDeviceAreUnsupported) {
  AudioObjectID id = 1234;
  EXPECT_EQ(Table().CreateDevice(Ref(), nullptr, nullptr, &id), kAudioHardwareUnsupportedOperationError);
  // A foreign reference and a null out pointer get the same answer, so the refusal depends on
  // neither. The last call repeats it after Initialize.
  EXPECT_EQ(Table().CreateDevice(ForeignRef(), nullptr, nullptr, nullptr), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(Table().DestroyDevice(Ref(), 2), kAudioHardwareUnsupportedOperationError);
  // The ID still holds its starting value, so the refused call wrote nothing.
  EXPECT_EQ(id, 1234u);
  InitializePlugIn();
  EXPECT_EQ(Table().CreateDevice(Ref(), nullptr, nullptr, &id), kAudioHardwareUnsupportedOperationError);
}

TEST_F(DriverInterface, CallsBeforeInitialize) {
  const AudioObjectPropertyAddress clas = Address(kAudioObjectPropertyClass);
  EXPECT_TRUE(Table().HasProperty(Ref(), 1, 0, &clas));
  // 7 is neither true nor false as the driver would write it, so finding it again proves that
  // nothing was stored. The 77 for the size works the same way.
  Boolean settable = 7;
  // Without a plug-in object this call and the size query report success but write nothing, while
  // reading or setting the data is an error. A caller cannot rely on the status alone here.
  EXPECT_EQ(Table().IsPropertySettable(Ref(), 1, 0, &clas, &settable), 0);
  EXPECT_EQ(settable, 7);
  UInt32 size = 77;
  EXPECT_EQ(Table().GetPropertyDataSize(Ref(), 1, 0, &clas, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 77u);
  UInt32 value = 0, outSize = 0;
  EXPECT_EQ(Table().GetPropertyData(Ref(), 1, 0, &clas, 0, nullptr, 4, &outSize, &value),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().SetPropertyData(Ref(), 1, 0, &clas, 0, nullptr, 4, &value), kAudioHardwareUnspecifiedError);
  // Starting and stopping answer success even with no plug-in object, unlike the client,
  // configuration and I/O operation calls below.
  EXPECT_EQ(Table().StartIO(Ref(), 2, 1), 0);
  EXPECT_EQ(Table().StopIO(Ref(), 2, 1), 0);
  EXPECT_EQ(Table().AddDeviceClient(Ref(), 2, nullptr), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().RemoveDeviceClient(Ref(), 2, nullptr), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().PerformDeviceConfigurationChange(Ref(), 2, 0, nullptr), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().AbortDeviceConfigurationChange(Ref(), 2, 0, nullptr), kAudioHardwareUnspecifiedError);
  Float64 sampleTime = 0;
  UInt64 hostTime = 0, seed = 0;
  EXPECT_EQ(Table().GetZeroTimeStamp(Ref(), 2, 1, &sampleTime, &hostTime, &seed), kAudioHardwareUnspecifiedError);
  Boolean willDo = 0, inPlace = 0;
  EXPECT_EQ(Table().WillDoIOOperation(Ref(), 2, 1, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().BeginIOOperation(Ref(), 2, 1, kAudioServerPlugInIOOperationReadInput, 512, nullptr),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().DoIOOperation(Ref(), 2, 3, 1, kAudioServerPlugInIOOperationReadInput, 512, nullptr, nullptr,
                                  nullptr),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().EndIOOperation(Ref(), 2, 1, kAudioServerPlugInIOOperationReadInput, 512, nullptr),
            kAudioHardwareUnspecifiedError);
}

TEST_F(DriverInterface, ForeignReferenceDoesNothing) {
  // Initialized first, so the refusals below come from the foreign reference and not from a
  // missing plug-in object.
  InitializePlugIn();
  const AudioObjectPropertyAddress cust = Address(kAudioObjectPropertyCustomPropertyInfoList);
  const AudioObjectPropertyAddress nothing = Address(FourCC("xxxx"));
  // HasProperty answers a Boolean and has no way to report an error. For a foreign reference it
  // says true, even for a selector made up for this test.
  EXPECT_TRUE(Table().HasProperty(ForeignRef(), 1, 0, &nothing));
  Boolean settable = 7;
  EXPECT_EQ(Table().IsPropertySettable(ForeignRef(), 1, 0, &cust, &settable), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(settable, 7);
  UInt32 size = 77;
  EXPECT_EQ(Table().GetPropertyDataSize(ForeignRef(), 1, 0, &cust, 0, nullptr, &size),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(size, 77u);
  UInt8 buffer[24];
  UInt32 outSize = 0;
  EXPECT_EQ(Table().GetPropertyData(ForeignRef(), 1, 0, &cust, 0, nullptr, 24, &outSize, buffer),
            kAudioHardwareUnspecifiedError);
  EXPECT_EQ(outSize, 0u);
  EXPECT_EQ(Table().Initialize(ForeignRef(), &kHost), kAudioHardwareUnspecifiedError);
  // Before Initialize the same call with the right reference answers 0, so the reference is
  // checked ahead of the plug-in object.
  EXPECT_EQ(Table().StartIO(ForeignRef(), 2, 1), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().StopIO(ForeignRef(), 2, 1), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().AddDeviceClient(ForeignRef(), 2, nullptr), kAudioHardwareUnspecifiedError);
}

TEST_F(DriverInterface, InitializeStoresHostAndPlugIn) {
  InitializePlugIn();
  ZelnarAudioPlugIn* plugIn = factoryInformation_.getAudioPlugIn();
  ASSERT_NE(plugIn, nullptr);
  // Initialize stores the shared instance and does not create a new object for each call.
  EXPECT_EQ(plugIn, ZelnarTBTAudioPlugIn::Instance());
  EXPECT_EQ(factoryInformation_.getPlugInHost(), &kHost);
  EXPECT_EQ(plugIn->getHost(), &kHost);
  // A second Initialize keeps the same object and does not grow its list.
  const UInt32 entries = plugIn->customPropertyInfoCount();
  Quorinth2AudioSystem* system = ZelnarTBTAudioPlugIn::Instance()->getAudioSystem();
  ASSERT_NE(system, nullptr);
  InitializePlugIn();
  EXPECT_EQ(factoryInformation_.getAudioPlugIn(), plugIn);
  EXPECT_EQ(plugIn->customPropertyInfoCount(), entries);
  // ... and keeps its one audio system.
  EXPECT_EQ(ZelnarTBTAudioPlugIn::Instance()->getAudioSystem(), system);
  // Calls now reach the plug-in object.
  AudioServerPlugInClientInfo client{1, 100, true, CFSTR("com.example.Client")};
  // Before Initialize this call was refused. Now it succeeds, although no device has the ID 2.
  EXPECT_EQ(Table().AddDeviceClient(Ref(), 2, &client), 0);
  EXPECT_EQ(Table().RemoveDeviceClient(Ref(), 2, &client), 0);
  // No device serves ID 2 yet.
  EXPECT_EQ(Table().StartIO(Ref(), 2, 1), 0);
  // A configuration change for an ID without a device is an error, while StartIO for the same ID
  // answers 0.
  EXPECT_EQ(Table().PerformDeviceConfigurationChange(Ref(), 2, 0, nullptr), kAudioHardwareUnspecifiedError);
}

TEST(HostTime, ConvertsWithTheTimeBase) {
  // The host time base is 1/1: host time units are nanoseconds.
  EXPECT_DOUBLE_EQ(convert_mach_absolute_to_nanosec(0), 0.0);
  // The value is well below 2 to the 53rd, so a double holds it exactly. The trailing 7 would be
  // lost in a calculation done in single precision.
  EXPECT_DOUBLE_EQ(convert_mach_absolute_to_nanosec(1'000'000'007ull), 1'000'000'007.0);
}

// ---------------------------------------------------------------------------
// The plug-in object's own properties, through the table.

class PlugInObject : public DriverInterface {
 protected:
  // The base class clears the old state first, then the plug-in object is set up. The inherited
  // TearDown clears it again.
  void SetUp() override {
    DriverInterface::SetUp();
    InitializePlugIn();
  }
  // The size starts at a value no test expects, so a call that succeeds without writing is not
  // mistaken for a size of 0. The check is an EXPECT because a fatal assert cannot be used in a
  // function that returns a value.
  UInt32 SizeOf(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress a = Address(selector);
    UInt32 size = 0xFFFFFFFF;
    EXPECT_EQ(Table().GetPropertyDataSize(Ref(), object, 0, &a, 0, nullptr, &size), 0);
    return size;
  }
  // Hands the status back unchecked, since callers also test refusals and reads that succeed with
  // nothing written.
  OSStatus Get(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 dataSize, UInt32* outSize,
               void* data) {
    const AudioObjectPropertyAddress a = Address(selector);
    return Table().GetPropertyData(Ref(), object, 0, &a, 0, nullptr, dataSize, outSize, data);
  }
};

TEST_F(PlugInObject, CustomPropertyInfoList) {
  EXPECT_EQ(SizeOf(1, kAudioObjectPropertyCustomPropertyInfoList), 4716u);  // 12 x 393
  // 'cust' is answered on any object.
  EXPECT_EQ(SizeOf(0x02000000, kAudioObjectPropertyCustomPropertyInfoList), 4716u);
  const AudioObjectPropertyAddress cust = Address(kAudioObjectPropertyCustomPropertyInfoList);
  EXPECT_TRUE(Table().HasProperty(Ref(), 12345, 0, &cust));

  std::vector<AudioServerPlugInCustomPropertyInfo> all(393);
  UInt32 outSize = 0;
  ASSERT_EQ(Get(1, kAudioObjectPropertyCustomPropertyInfoList, 4716, &outSize, all.data()), 0);
  EXPECT_EQ(outSize, 4716u);

  // Three identical passes of 131 entries in registration order.
  std::vector<AudioObjectPropertySelector> pass;
  // Builds the expected pass from the registration sequence. One selector appears in that sequence
  // but adds no entry to the list, so 132 steps give 131 entries.
  for (AudioObjectPropertySelector s : ZelnarCustomPropertyRegistrationSequence()) {
    if (s != kZelnarCustomProperty_SoftLimitLevelRange) pass.push_back(s);
  }
  // Fatal on purpose: the fixed indices below, up to 130, need a vector of this length.
  ASSERT_EQ(pass.size(), 131u);
  // Landmarks of one pass: the first entry, the S/PDIF run twice in a row,
  // the last entry.
  EXPECT_EQ(pass[0], kZelnarCustomProperty_OwnedObjects);
  EXPECT_EQ(pass[19], kZelnarCustomProperty_SoftLimitLevel);
  EXPECT_EQ(pass[20], kZelnarCustomProperty_GroupID);  // 'AElr' adds nothing
  EXPECT_EQ(pass[86], kZelnarCustomProperty_MonitorOutputNameForID);
  // The run covers 12 entries, 87 to 98, and comes again at 99 to 110. These 12 repeats are why
  // 131 entries hold only 119 different selectors.
  EXPECT_EQ(pass[87], kZelnarCustomProperty_SPDIFReplaceID);
  EXPECT_EQ(pass[98], kZelnarCustomProperty_SPDIFMirror2NameForID);
  EXPECT_EQ(pass[99], kZelnarCustomProperty_SPDIFReplaceID);
  EXPECT_EQ(pass[110], kZelnarCustomProperty_SPDIFMirror2NameForID);
  EXPECT_EQ(pass[111], kZelnarCustomProperty_PeakHoldMode);
  EXPECT_EQ(pass[130], kZelnarCustomProperty_ModuleType);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The remainder maps each entry back to its place in the pass. Entry 131 is compared with
    // place 0, entry 392 with place 130.
    EXPECT_EQ(all[i].mSelector, pass[i % 131]) << i;
    EXPECT_EQ(all[i].mPropertyDataType, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList);
  }
  // Sets drop the repeats within a pass and across the three passes, so the sizes below count
  // different selectors.
  std::set<AudioObjectPropertySelector> listed, qualified;
  for (const auto& info : all) {
    listed.insert(info.mSelector);
    // An entry either takes a property list as its qualifier or has the type 0.
    if (info.mQualifierDataType == kAudioServerPlugInCustomPropertyDataTypeCFPropertyList) qualified.insert(info.mSelector);
    else EXPECT_EQ(info.mQualifierDataType, 0u);
  }
  EXPECT_EQ(listed.size(), 119u);
  EXPECT_EQ(qualified.size(), 19u);
  EXPECT_EQ(listed.count(kZelnarCustomProperty_SoftLimitLevelRange), 0u);
  EXPECT_EQ(listed.count(kZelnarCustomProperty_MiscChannelProperty2), 0u);
  EXPECT_EQ(qualified.count(kZelnarCustomProperty_OutputSourceNameForID), 1u);
  EXPECT_EQ(qualified.count(kZelnarCustomProperty_FunctionalTest), 1u);

  // Only whole entries that fit: 100 bytes hold 8.
  std::vector<UInt8> small(100, 0xAA);
  ASSERT_EQ(Get(1, kAudioObjectPropertyCustomPropertyInfoList, 100, &outSize, small.data()), 0);
  EXPECT_EQ(outSize, 96u);
  EXPECT_EQ(std::memcmp(small.data(), all.data(), 96), 0);
  // The last 4 bytes keep their fill, so no part of a ninth entry was written.
  for (std::size_t i = 96; i < 100; ++i) EXPECT_EQ(small[i], 0xAA);
  // One byte short of a single entry. The read still succeeds, with 0 bytes, and is not refused
  // for its size.
  ASSERT_EQ(Get(1, kAudioObjectPropertyCustomPropertyInfoList, 11, &outSize, small.data()), 0);
  EXPECT_EQ(outSize, 0u);
}

TEST_F(PlugInObject, OwnProperties) {
  UInt32 value = 0, outSize = 0;
  struct Case {
    AudioObjectPropertySelector selector;
    UInt32 value;
  };
  const Case cases[] = {{kAudioObjectPropertyClass, kAudioPlugInClassID},
                        {kAudioObjectPropertyBaseClass, kAudioObjectClassID},
                        {kAudioObjectPropertyOwner, kAudioObjectUnknown}};
  for (const Case& c : cases) {
    EXPECT_EQ(SizeOf(1, c.selector), 4u);
    ASSERT_EQ(Get(1, c.selector, 4, &outSize, &value), 0) << FourCCString(c.selector);
    EXPECT_EQ(outSize, 4u);
    EXPECT_EQ(value, c.value) << FourCCString(c.selector);
    // A number property refuses a buffer that is too small. The lists and the maker's name answer
    // success with less or nothing instead.
    EXPECT_EQ(Get(1, c.selector, 2, &outSize, &value), kAudioHardwareBadPropertySizeError);
  }
  // No devices yet.
  for (AudioObjectPropertySelector s : {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyOwnedObjects}) {
    EXPECT_EQ(SizeOf(1, s), 0u);
    // Set to 99 so that the 0 below must have been written by the call.
    outSize = 99;
    EXPECT_EQ(Get(1, s, 16, &outSize, &value), 0);
    EXPECT_EQ(outSize, 0u);
  }
  // Strings: new references owned by the caller.
  struct StringCase {
    AudioObjectPropertySelector selector;
    const char* text;
  };
  const StringCase strings[] = {{kAudioObjectPropertyManufacturer, "Marivane"},
                                {kAudioDevicePropertyConfigurationApplication, "com.marivane.PravenaControl"}};
  for (const StringCase& c : strings) {
    // The data is a string reference, so its size is that of a 64-bit pointer whatever the length
    // of the text.
    EXPECT_EQ(SizeOf(1, c.selector), 8u);
    CFStringRef text = nullptr;
    ASSERT_EQ(Get(1, c.selector, 8, &outSize, &text), 0);
    EXPECT_EQ(outSize, 8u);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(cf::ToStdString(text), c.text);
    // The read handed over a reference, and this balances it.
    CFRelease(text);
  }
  // The maker's name only for an 8-byte request.
  CFStringRef untouched = nullptr;
  // A wrong size is answered with success and 0 bytes, so a caller has to look at the byte count
  // before using the pointer.
  EXPECT_EQ(Get(1, kAudioObjectPropertyManufacturer, 4, &outSize, &untouched), 0);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(outSize, 0u);
}

TEST_F(PlugInObject, AnswersNothingElse) {
  const AudioObjectPropertyAddress name = Address(kAudioObjectPropertyName);
  const AudioObjectPropertyAddress clas = Address(kAudioObjectPropertyClass);
  EXPECT_TRUE(Table().HasProperty(Ref(), 1, 0, &name));
  EXPECT_TRUE(Table().HasProperty(Ref(), 1, 0, &clas));
  EXPECT_FALSE(Table().HasProperty(Ref(), 2, 0, &clas));  // not the plug-in object, no device serves it
  // Other selectors of the plug-in object and objects no device serves
  // answer with nothing written.
  UInt32 value = 0, outSize = 99;
  // Success with 0 bytes is how an unknown selector is answered. The 99 set beforehand shows that
  // the count really was written.
  EXPECT_EQ(Get(1, FourCC("xxxx"), 4, &outSize, &value), 0);
  EXPECT_EQ(outSize, 0u);
  outSize = 99;
  EXPECT_EQ(Get(2, kAudioObjectPropertyClass, 4, &outSize, &value), 0);
  EXPECT_EQ(outSize, 0u);
  // The size query goes by the selector and still answers 4 for an object that HasProperty denies.
  EXPECT_EQ(SizeOf(2, kAudioObjectPropertyClass), 4u) << "fixed sizes whatever the object";
  // The bundle identifier is not among the plug-in object's own properties.
  const AudioObjectPropertyAddress bundleID = Address(kAudioPlugInPropertyBundleID);
  EXPECT_FALSE(Table().HasProperty(Ref(), 1, 0, &bundleID));
  EXPECT_EQ(SizeOf(1, kAudioPlugInPropertyBundleID), 0u);
  CFStringRef untouched = nullptr;
  outSize = 99;
  EXPECT_EQ(Get(1, kAudioPlugInPropertyBundleID, 8, &outSize, &untouched), 0);
  EXPECT_EQ(outSize, 0u);
  EXPECT_EQ(untouched, nullptr);
  // A set for an object nobody has is refused, not answered as taken.
  EXPECT_EQ(Table().SetPropertyData(Ref(), 2, 0, &clas, 0, nullptr, 4, &value), kAudioHardwareBadObjectError);
  // Missing out pointers are refused, not written through.
  EXPECT_EQ(Get(1, kAudioObjectPropertyClass, 4, nullptr, &value), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Get(1, kAudioObjectPropertyClass, 4, &outSize, nullptr), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(Table().GetPropertyData(Ref(), 1, 0, nullptr, 0, nullptr, 4, &outSize, &value),
            kAudioHardwareUnspecifiedError);
}

TEST_F(PlugInObject, SettableSelectorsDoNotDependOnTheObject) {
  struct Case {
    AudioObjectPropertySelector selector;
    bool settable;
  };
  // Covers custom and standard selectors, with both answers among the custom ones.
  const Case cases[] = {
      {kZelnarCustomProperty_ClockStatus, true},       {kZelnarCustomProperty_SPDIFReplaceIDs, false},
      {kZelnarCustomProperty_UnitOffline, true},       {kZelnarCustomProperty_MeterData, false},
      {kZelnarCustomProperty_MiscChannelProperty2, false}, {FourCC("nsrt"), true},
      {FourCC("pft "), true},                          {FourCC("ssrc"), true},
      {kAudioObjectPropertyName, false},               {kAudioObjectPropertyClass, false},
  };
  // The same answers are expected for the plug-in object, ID 1, and for two IDs with no device
  // behind them, so the result can only come from the selector.
  for (AudioObjectID object : {1u, 0x02000000u, 999u}) {
    for (const Case& c : cases) {
      const AudioObjectPropertyAddress a = Address(c.selector);
      Boolean settable = 7;
      ASSERT_EQ(Table().IsPropertySettable(Ref(), object, 0, &a, &settable), 0);
      EXPECT_EQ(settable != 0, c.settable) << FourCCString(c.selector) << " on " << object;
    }
  }
}

TEST(CustomPropertyTable, Counts) {
  const auto table = ZelnarCustomPropertyTable();
  EXPECT_EQ(table.size(), 121u);
  std::size_t registered = 0, settable = 0, qualified = 0;
  for (const auto& e : table) {
    // The flags add up as 0 or 1, so each sum is the number of entries with that flag set.
    registered += e.registered;
    settable += e.settable;
    qualified += e.hasQualifier;
    // A selector packs four characters with the first in the top byte, so the shift leaves that
    // character alone.
    EXPECT_EQ(e.selector >> 24, static_cast<UInt32>('A')) << e.name;
    // The finder must return this very entry and not an equal one. That holds only if the table is
    // a view of the storage the finder searches, and if no selector occurs twice in it.
    EXPECT_EQ(ZelnarFindCustomProperty(e.selector), &e);
  }
  EXPECT_EQ(registered, 119u);  // all but 'AEC2' and 'AElr'
  EXPECT_EQ(settable, 66u);
  EXPECT_EQ(qualified, 19u);
  EXPECT_EQ(ZelnarFindCustomProperty(kAudioObjectPropertyClass), nullptr);
  // One pass has 119 registered selectors, the 12 repeated S/PDIF steps and the one step that adds
  // no entry: 119 + 12 + 1 = 132.
  EXPECT_EQ(ZelnarCustomPropertyRegistrationSequence().size(), 132u);
  // Filled with 1, 2 and 3 so that a write by a refused lookup would show. The selector is still 1
  // at the end.
  AudioServerPlugInCustomPropertyInfo info{1, 2, 3};
  EXPECT_FALSE(ZelnarCustomPropertyInfoForSelector(kZelnarCustomProperty_SoftLimitLevelRange, &info));
  EXPECT_FALSE(ZelnarCustomPropertyInfoForSelector(kAudioObjectPropertyClass, &info));
  EXPECT_EQ(info.mSelector, 1u);
}

}  // namespace
