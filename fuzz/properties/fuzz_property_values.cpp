// Property calls with malformed values, as any client of the audio server
// can make them: the shipped plug-in bundle runs in the in-process audio
// server with two simulated units on the manual clock, and each input is a
// short run of set / get / data-size / is-settable / has calls on the
// plug-in's objects (the system device, its streams and controls, the
// plug-in, the system object, raw IDs) with a selector (mostly the
// plug-in's custom properties and the standard ones it answers), a scope,
// an element (unit index in the top byte, mixer index in bits 16-19,
// channel + 1 in the low bits) and a value: a {"PropertyData": ...}
// envelope with random bytes, a random string or another type inside, a
// property list that is no dictionary, a dictionary without the key, raw
// bytes of any size, or no data at all. The plug-in may refuse any of
// them; it must not crash, leak or hang.
//
// Input layout, one call after the other (a byte past the end reads 0):
//   op      bits 0-2 call, bits 3-4 client, bit 5 pump the queues after
//   object  < 0xF0: one of the known objects; else a raw u32 follows
//   selector< 0xE0: one of the known selectors; else a raw u32 follows
//   scope   bits 0-2: global, input, output, play-through, wildcard, raw u32
//   element kind (0-3 unit, mixer, channel bytes follow; 4 main; 5 wildcard;
//           6 raw u32; 7 unit byte only)
//   value   kind byte, then its length and bytes
//   qualifier kind byte, then its length and bytes
//   capacity of the get buffer

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ZelnarCustomPropertyTable.h"
#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedUnit.h"
#include "support/MainLoopStart.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;

struct World {
  std::shared_ptr<hal::AudioServer> server;
  std::vector<std::shared_ptr<hal::InProcessTransport>> clients;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
  std::vector<AudioObjectID> objects;
  std::vector<AudioObjectPropertySelector> selectors;
  std::set<AudioObjectPropertySelector> cfSelectors;  // values that travel as CF objects
  std::set<AudioObjectPropertySelector> customSelectors;
  std::uint64_t inputs = 0;
};

World* gWorld = nullptr;

void Collect(AudioObjectID id, std::set<AudioObjectID>* seen, std::vector<AudioObjectID>* out) {
  if (!seen->insert(id).second) return;
  out->push_back(id);
  const AudioObjectPropertyAddress owned{kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  std::vector<AudioObjectID> ids(512);
  UInt32 size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(id, &owned, 0, nullptr, &size, ids.data()) != 0) return;
  ids.resize(size / sizeof(AudioObjectID));
  for (AudioObjectID child : ids) Collect(child, seen, out);
}

World* Start() {
  auto* world = new World;
  dispatch::UseManualClock();
  // A call that pauses (the firmware-update property waits a second for
  // the unit) moves the clock itself: nobody else moves it for this thread.
  dispatch::SetSleepsMoveTheClock(true);
  mainloop::Start().detach();
  const std::filesystem::path stateDir =
      std::filesystem::temp_directory_path() / ("fuzz-property-values-" + std::to_string(::getpid()));
  std::filesystem::create_directories(stateDir);
  setenv("MARIVANE_STATE_DIR", stateDir.c_str(), 1);
  hal::AudioServer::Options options;
  options.stateDirectory = stateDir.string();
  world->server = std::make_shared<hal::AudioServer>(options);
  if (!world->server->loadPlugIn(ZELNAR_PLUGIN_BUNDLE_DIR)) std::abort();
  // One connection per kind of client; each input picks one.
  for (const char* bundleID : {"com.marivane.MarivaneControl", "com.marivane.MarivaneHelper",
                               "com.marivane.MarivaneIOZeVAFirmwareUpdater", "org.example.AnyProgram"}) {
    hal::SetClientBundleIdentifier(bundleID);
    world->clients.push_back(hal::InstallInProcessTransport(world->server));
  }
  for (int i = 0; i < 2; ++i) {
    sim::UnitConfig config;
    config.moduleTypes = i == 0 ? std::array<std::uint8_t, 2>{1, 5} : std::array<std::uint8_t, 2>{3, 2};
    config.socketID = 1 + i;
    config.unitUID = 0x00A5'0000'0000'0001ull + static_cast<std::uint64_t>(i);
    config.deviceUID = "FUZZ-" + std::to_string(i);
    world->units.push_back(std::make_unique<sim::SimulatedUnit>(config));
    world->units.back()->plug();
  }
  dispatch::AdvanceClock(10000 * kMs, 10 * kMs);

  std::set<AudioObjectID> seen;
  Collect(kAudioObjectSystemObject, &seen, &world->objects);
  for (AudioObjectID id : world->server->plugInObjectIDs()) Collect(id, &seen, &world->objects);
  for (AudioObjectID id : world->server->deviceIDs()) Collect(id, &seen, &world->objects);
  if (world->server->deviceIDs().empty()) std::abort();  // the units never showed a device
  for (AudioObjectID raw : {0u, 2u, 0x01000000u, 0x02000000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
    world->objects.push_back(raw);

  for (const ZelnarCustomPropertyTableEntry& entry : ZelnarCustomPropertyTable()) {
    world->selectors.push_back(entry.selector);
    world->customSelectors.insert(entry.selector);
    world->cfSelectors.insert(entry.selector);
  }
  const AudioObjectPropertySelector cfStandard[] = {
      kAudioObjectPropertyName, kAudioObjectPropertyModelName, kAudioObjectPropertyManufacturer,
      kAudioObjectPropertyElementName, kAudioObjectPropertyElementCategoryName,
      kAudioObjectPropertyElementNumberName, kAudioObjectPropertySerialNumber, kAudioObjectPropertyFirmwareVersion,
      kAudioPlugInPropertyBundleID, kAudioPlugInPropertyResourceBundle, kAudioDevicePropertyConfigurationApplication,
      kAudioDevicePropertyDeviceUID, kAudioDevicePropertyModelUID, kAudioDevicePropertyIcon,
      kAudioDevicePropertyClockSourceNameForIDCFString, kAudioSelectorControlPropertyItemName};
  for (AudioObjectPropertySelector s : cfStandard) {
    world->selectors.push_back(s);
    world->cfSelectors.insert(s);
  }
  const AudioObjectPropertySelector standard[] = {
      kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioObjectPropertyOwner,
      kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyIdentify, kAudioObjectPropertyCustomPropertyInfoList,
      kAudioPlugInPropertyDeviceList, kAudioPlugInPropertyTranslateUIDToDevice, kAudioPlugInPropertyBoxList,
      kAudioPlugInPropertyClockDeviceList, kAudioDevicePropertyTransportType, kAudioDevicePropertyRelatedDevices,
      kAudioDevicePropertyClockDomain, kAudioDevicePropertyDeviceIsAlive, kAudioDevicePropertyDeviceIsRunning,
      kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
      kAudioDevicePropertyLatency, kAudioDevicePropertyStreams, kAudioObjectPropertyControlList,
      kAudioDevicePropertySafetyOffset, kAudioDevicePropertyNominalSampleRate,
      kAudioDevicePropertyAvailableNominalSampleRates, kAudioDevicePropertyIsHidden,
      kAudioDevicePropertyPreferredChannelsForStereo, kAudioDevicePropertyPreferredChannelLayout,
      kAudioDevicePropertyZeroTimeStampPeriod, kAudioDevicePropertyClockAlgorithm,
      kAudioDevicePropertyClockIsStable, kAudioDevicePropertyClockSource, kAudioDevicePropertyClockSources,
      kAudioStreamPropertyIsActive, kAudioStreamPropertyDirection, kAudioStreamPropertyTerminalType,
      kAudioStreamPropertyStartingChannel, kAudioStreamPropertyLatency, kAudioStreamPropertyVirtualFormat,
      kAudioStreamPropertyAvailableVirtualFormats, kAudioStreamPropertyPhysicalFormat,
      kAudioStreamPropertyAvailablePhysicalFormats, kAudioControlPropertyScope, kAudioControlPropertyElement,
      kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue,
      kAudioLevelControlPropertyDecibelRange, kAudioLevelControlPropertyConvertScalarToDecibels,
      kAudioLevelControlPropertyConvertDecibelsToScalar, kAudioBooleanControlPropertyValue,
      kAudioSelectorControlPropertyCurrentItem, kAudioSelectorControlPropertyAvailableItems,
      kAudioSelectorControlPropertyItemKind, kAudioDevicePropertyStereoPanChannels};
  for (AudioObjectPropertySelector s : standard) world->selectors.push_back(s);
  return world;
}

using fuzz::Reader;

CFDictionaryRef Envelope(CFTypeRef inner, CFStringRef key = CFSTR("PropertyData")) {
  const void* keys[] = {key};
  const void* values[] = {inner};
  return CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

// A property-list value of some type built from the input (null when the
// bytes make no string).
CFTypeRef AnyValue(Reader& in, int depth) {
  const std::uint8_t kind = in.u8() % 8;
  switch (kind) {
    case 0: {
      const auto b = in.bytes(in.u8());
      return CFDataCreate(kCFAllocatorDefault, b.data(), static_cast<CFIndex>(b.size()));
    }
    case 1: {
      const auto b = in.bytes(in.u8());
      return CFStringCreateWithBytes(kCFAllocatorDefault, b.data(), static_cast<CFIndex>(b.size()),
                                     kCFStringEncodingISOLatin1, false);
    }
    case 2: {
      const SInt32 v = static_cast<SInt32>(in.u32());
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
    }
    case 3: {
      Float64 v;
      const std::uint32_t hi = in.u32(), lo = in.u32();
      const std::uint64_t bits = (std::uint64_t{hi} << 32) | lo;
      std::memcpy(&v, &bits, sizeof v);
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &v);
    }
    case 4:
      return CFRetain(in.u8() & 1 ? kCFBooleanTrue : kCFBooleanFalse);
    case 5: {
      std::vector<CFTypeRef> items;
      const int n = depth < 3 ? in.u8() % 4 : 0;
      for (int i = 0; i < n; ++i)
        if (CFTypeRef item = AnyValue(in, depth + 1)) items.push_back(item);
      CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, const_cast<const void**>(items.data()),
                                       static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks);
      for (CFTypeRef item : items) CFRelease(item);
      return array;
    }
    case 6: {
      CFTypeRef inner = depth < 3 ? AnyValue(in, depth + 1) : nullptr;
      if (inner == nullptr) return CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0,
                                                      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      CFDictionaryRef dict = Envelope(inner, in.u8() & 1 ? CFSTR("PropertyData") : CFSTR("Other"));
      CFRelease(inner);
      return dict;
    }
    default: {
      // A property list file inside the data: XML text the input writes.
      std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
      const auto b = in.bytes(in.u8());
      xml.append(b.begin(), b.end());
      return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(xml.data()),
                          static_cast<CFIndex>(xml.size()));
    }
  }
}

// The value (or qualifier) of one call: its bytes, size and the CF object
// it owns, if any.
struct Value {
  std::vector<std::uint8_t> raw;
  CFTypeRef object = nullptr;
  UInt32 size = 0;
  bool null = false;
  const void* data() const { return null ? nullptr : object != nullptr ? static_cast<const void*>(&object) : raw.data(); }
  ~Value() {
    if (object != nullptr) CFRelease(object);
  }
};

// `cf`: the selector's values travel as CF objects, so an 8-byte value
// must be one (or null), never raw bytes.
void Decode(Reader& in, bool cf, Value* v) {
  const std::uint8_t kind = in.u8() % 12;
  switch (kind) {
    case 0:
      return;  // no value at all
    case 1: {  // an envelope with random bytes
      const auto b = in.bytes(in.u8());
      CFDataRef data = CFDataCreate(kCFAllocatorDefault, b.data(), static_cast<CFIndex>(b.size()));
      v->object = Envelope(data);
      CFRelease(data);
      break;
    }
    case 2: {  // an envelope with a random string
      const auto b = in.bytes(in.u8());
      CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, b.data(), static_cast<CFIndex>(b.size()),
                                              kCFStringEncodingISOLatin1, false);
      v->object = s != nullptr ? Envelope(s) : nullptr;
      if (s != nullptr) CFRelease(s);
      break;
    }
    case 3: {  // an envelope with any type inside
      CFTypeRef inner = AnyValue(in, 0);
      v->object = inner != nullptr ? Envelope(inner) : nullptr;
      if (inner != nullptr) CFRelease(inner);
      break;
    }
    case 4:  // any property list, often no dictionary
      v->object = AnyValue(in, 0);
      break;
    case 5: {  // a dictionary under another key
      CFTypeRef inner = AnyValue(in, 0);
      v->object = inner != nullptr ? Envelope(inner, CFSTR("propertydata")) : nullptr;
      if (inner != nullptr) CFRelease(inner);
      break;
    }
    case 6:
    case 7: {  // raw bytes of any size
      v->raw = in.bytes(in.u8() % 64);
      v->size = static_cast<UInt32>(v->raw.size());
      if (cf && v->size == 8) v->raw.resize(v->size = 9);
      return;
    }
    case 8:  // a null pointer with a size
      v->null = true;
      v->size = in.u8() % 16;
      return;
    case 9:  // a null object
      v->raw.assign(8, 0);
      v->size = 8;
      return;
    case 10: {  // a well-formed 4-byte value
      const std::uint32_t x = in.u32();
      if (cf) {
        CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(&x), 4);
        v->object = Envelope(data);
        CFRelease(data);
      } else {
        v->raw.resize(4);
        std::memcpy(v->raw.data(), &x, 4);
        v->size = 4;
        return;
      }
      break;
    }
    default: {  // an envelope in a value of the wrong size
      CFDataRef data = CFDataCreate(kCFAllocatorDefault, nullptr, 0);
      v->object = Envelope(data);
      CFRelease(data);
      static const UInt32 sizes[] = {0, 4, 7, 16};
      v->size = sizes[in.u8() % 4];
      return;
    }
  }
  v->size = 8;
  if (v->object == nullptr) {  // the bytes made no object: a null one
    v->raw.assign(8, 0);
  }
}

AudioObjectPropertyScope Scope(Reader& in) {
  switch (in.u8() % 6) {
    case 0: return kAudioObjectPropertyScopeGlobal;
    case 1: return kAudioObjectPropertyScopeInput;
    case 2: return kAudioObjectPropertyScopeOutput;
    case 3: return kAudioObjectPropertyScopePlayThrough;
    case 4: return kAudioObjectPropertyScopeWildcard;
    default: return in.u32();
  }
}

AudioObjectPropertyElement Element(Reader& in) {
  const std::uint8_t kind = in.u8() % 8;
  if (kind < 4) {
    const std::uint32_t unit = in.u8() % 4, mixer = in.u8() & 0xF, channel = in.u8();
    return (unit << 24) | (mixer << 16) | channel;
  }
  if (kind == 4) return kAudioObjectPropertyElementMain;
  if (kind == 5) return kAudioObjectPropertyElementWildcard;
  if (kind == 6) return in.u32();
  return static_cast<std::uint32_t>(in.u8() % 4) << 24;
}

// Releases what a get handed back as a CF object.
void ReleaseResult(bool cf, UInt32 size, const std::vector<std::uint8_t>& out) {
  if (!cf || size != 8) return;
  CFTypeRef ref = nullptr;
  std::memcpy(&ref, out.data(), sizeof ref);
  if (ref != nullptr) CFRelease(ref);
}

void Pump() { dispatch::AdvanceClock(10 * kMs, 10 * kMs); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The server lives across inputs and its allocations (queued notices,
  // caches) do not balance per input, so a per-input leak check would scan
  // the heap after most inputs: leaks are checked once, at exit.
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  gWorld = Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *gWorld;
  Reader in(data, size);
  for (int call = 0; call < 4 && in.more(); ++call) {
    const std::uint8_t op = in.u8();
    hal::SetClientTransport(w.clients[(op >> 3) & 3]);
    const std::uint8_t objectPick = in.u8();
    const AudioObjectID object = objectPick < 0xF0 ? w.objects[objectPick % w.objects.size()] : in.u32();
    const std::uint8_t selectorPick = in.u8();
    const AudioObjectPropertySelector selector =
        selectorPick < 0xE0 ? w.selectors[selectorPick % w.selectors.size()] : in.u32();
    const AudioObjectPropertyScope scope = Scope(in);
    const AudioObjectPropertyElement element = Element(in);
    const AudioObjectPropertyAddress address{selector, scope, element};
    const bool cf = w.cfSelectors.count(selector) != 0;
    Value value, qualifier;
    Decode(in, cf, &value);
    Decode(in, w.customSelectors.count(selector) != 0, &qualifier);
    const UInt32 capacity = in.u8() % 4 == 0 ? in.u8() % 80 : 8;
    std::vector<std::uint8_t> out(std::max<UInt32>(capacity, 8), 0);

    switch (op & 7) {
      case 0:
      case 1:
        AudioObjectSetPropertyData(object, &address, qualifier.size, qualifier.data(), value.size, value.data());
        [[fallthrough]];
      case 2:
      case 3: {
        UInt32 got = capacity;
        if (AudioObjectGetPropertyData(object, &address, qualifier.size, qualifier.data(), &got, out.data()) == 0)
          ReleaseResult(cf, got, out);
        break;
      }
      case 4: {
        UInt32 dataSize = 0;
        AudioObjectGetPropertyDataSize(object, &address, qualifier.size, qualifier.data(), &dataSize);
        break;
      }
      case 5: {
        Boolean settable = false;
        AudioObjectIsPropertySettable(object, &address, &settable);
        break;
      }
      case 6:
        AudioObjectHasProperty(object, &address);
        break;
      default:
        AudioObjectSetPropertyData(object, &address, qualifier.size, qualifier.data(), value.size, value.data());
        break;
    }
    if (op & 0x20) Pump();
  }
  // Deferred work (change notices, configuration changes) runs now and then.
  if (++w.inputs % 64 == 0) Pump();
  return 0;
}
