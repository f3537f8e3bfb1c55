// Feeds a live unit and the audio system stored settings that parse as a
// property list but hold anything: wrong types, missing keys, huge or
// negative numbers, arrays of the wrong length, containers nested where a
// value was kept.
//
// The skeleton is the stored dictionary a live unit on a simulated unit
// stores (taken once, after a few settings changed from their defaults).
// Each input is read as
//   byte 0:  the road (below);
//   then     up to 12 edits of the skeleton, each a walk from the top
//            dictionary down into its dictionaries and arrays (a key of the
//            container or one the skeleton uses anywhere, an index or one
//            past the end), ending in: remove the value, replace it with a
//            generated value, or descend one more level. Generated values
//            are numbers (32- and 64-bit, reals, NaN and the infinities),
//            flags, strings, data, and arrays and dictionaries (nested at
//            most four deep, keyed by the skeleton's own keys).
// The roads run the recall code the plug-in runs on stored settings:
//   0  the unit's recall in the start-up (non-volatile recall) context;
//   1  a snapshot recall of the unit (outputs muted, everything applied);
//   2  the recall after a configuration change;
//   3  the stored unit list in the host's storage, the edited dictionary
//      among generated entries, looked up and recalled by the system as a
//      unit arrives, copied as the unit's stored settings, and matched
//      against the unit's UID and module types;
//   4  what the audio system reads when it starts, over storage whose
//      system keys ("Zelnar Settings Version", "System Settings", the unit
//      list) hold generated values: the version check and the system
//      settings, then the unit's recall from it.
// After the inputs the unit must still store its settings (checked every
// 16th input, or every FUZZ_STORE_EVERY-th).

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CountingUnit.h"
#include "Kesto2TAudioDevice.h"
#include "PlugInStandIns.h"
#include "PluggedUnit.h"
#include "Quorinth2AudioSystem.h"
#include "StorageOwner.h"
#include "FuzzFlags.h"
#include "dispatch/Clock.h"
#include "simulator/SimulatedUnit.h"

namespace {

using Ctx = _eChangeContext;
constexpr AudioObjectID kUnitID = 0x01000000;
constexpr int kMaxDepth = 4;
constexpr const char* kDeviceUID = "FUZZ-STORED-1";

// The plug-in object: holds the audio system and an in-memory storage
// (reads hand out the stored values themselves: the recall only reads).
class Owner : public standins::StorageOwner {
 public:
  Owner() : StorageOwner(false) {
    put("Zelnar Settings Version", Int32(2));
    createSystem();
  }
  static CFNumberRef Int32(SInt32 v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }
};

// Every dictionary key the skeleton uses, at any depth.
void CollectKeys(CFTypeRef value, std::set<std::string>& keys) {
  if (value == nullptr) return;
  if (CFGetTypeID(value) == CFDictionaryGetTypeID()) {
    auto dict = static_cast<CFDictionaryRef>(value);
    const CFIndex n = CFDictionaryGetCount(dict);
    std::vector<const void*> k(static_cast<size_t>(n)), v(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(dict, k.data(), v.data());
    for (CFIndex i = 0; i < n; ++i) {
      if (k[i] != nullptr && CFGetTypeID(k[i]) == CFStringGetTypeID())
        keys.insert(cf::ToStdString(static_cast<CFStringRef>(k[i])));
      CollectKeys(v[i], keys);
    }
  } else if (CFGetTypeID(value) == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(value);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) CollectKeys(CFArrayGetValueAtIndex(array, i), keys);
  }
}

struct Rig {
  Rig() : plugged(Config()) {
    unit = std::make_unique<standins::CountingUnit>(&owner, plugged.service(), UnitRoleDescription{0, 0, 1, 0, 1},
                                                    kUnitID);
    standins::OpenWithModules(*unit, 1, 2);
    unit->constructConfiguration();
    // A few values away from their defaults, so that the skeleton carries
    // labels, routes and levels.
    CFStringRef label = CFSTR("Deck");
    unit->setIOBoardSPDIFReplacesLabel(0, label, Ctx::AppSet);
    unit->_setInsertLabel(label, 1, Ctx::AppSet);
    unit->_setOutputAttenuation(Kesto2TAudioDevice::kMonitorMain, 10, 0, Ctx::AppSet);
    if (unit->outputPairCount() > 1)
      unit->_setOutputSourceID(Kesto2TAudioDevice::kRouteFirstPair + 1, 3, 0, Ctx::AppSet, true);
    if (unit->mixers() != nullptr) {
      unit->mixers()->_setMixerChannelFaderLevel(0, 0, Ctx::AppSet, -12.0);
      unit->mixers()->_setMixerChannelLabel(0, label, Ctx::AppSet);
    }
    skeleton = unit->storeCreate();
    std::set<std::string> names;
    CollectKeys(skeleton, names);
    for (const char* extra : {"Zelnar Settings Version", "Devices Persistent Properties", "System Settings",
                              "Auto Launch", "Mixers"})
      names.insert(extra);
    for (const std::string& name : names)
      keys.push_back(CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8));
    plugged.simulated().clearRecords();
  }

  static sim::UnitConfig Config() {
    sim::UnitConfig config;
    config.unitUID = 0xF0330;
    config.deviceUID = kDeviceUID;
    return config;
  }

  Owner owner;
  plugged::PluggedUnit plugged;
  std::unique_ptr<standins::CountingUnit> unit;
  CFDictionaryRef skeleton = nullptr;
  std::vector<CFStringRef> keys;
};

Rig& TheRig() {
  static Rig* rig = [] {
    dispatch::UseManualClock();
    return new Rig();  // lives for the whole run
  }();
  return *rig;
}

class Generator {
 public:
  Generator(FuzzedDataProvider& in, const std::vector<CFStringRef>& keys) : in_(in), keys_(keys) {}

  CFStringRef key() { return keys_[in_.ConsumeIntegralInRange<size_t>(0, keys_.size() - 1)]; }

  // A new value (retained).
  CFTypeRef value(int depth) {
    switch (in_.ConsumeIntegralInRange<int>(0, depth > 0 ? 8 : 6)) {
      case 0: {
        static const SInt32 picks[] = {0, 1, -1, 2, 7, 8, 9, 255, 256, 0x40000000, std::numeric_limits<SInt32>::max(),
                                       std::numeric_limits<SInt32>::min()};
        SInt32 v = in_.ConsumeBool() ? picks[in_.ConsumeIntegralInRange<size_t>(0, std::size(picks) - 1)]
                                     : in_.ConsumeIntegral<SInt32>();
        return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
      }
      case 1: {
        SInt64 v = in_.ConsumeIntegral<SInt64>();
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
      }
      case 2: {
        static const double picks[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300, -0.0, 0.5, -144.0, 12.0};
        double v = in_.ConsumeBool() ? picks[in_.ConsumeIntegralInRange<size_t>(0, std::size(picks) - 1)]
                                     : in_.ConsumeFloatingPoint<double>();
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v);
      }
      case 3: return CFRetain(in_.ConsumeBool() ? kCFBooleanTrue : kCFBooleanFalse);
      case 4: {
        if (in_.ConsumeBool()) return CFRetain(key());
        std::string text = in_.ConsumeRandomLengthString(64);
        CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
        return s != nullptr ? s : CFSTR("");
      }
      case 5: {
        std::string bytes = in_.ConsumeRandomLengthString(64);
        return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size()));
      }
      case 6: return CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
      case 7: {
        CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        const int n = in_.ConsumeIntegralInRange<int>(0, 40);
        for (int i = 0; i < n && in_.remaining_bytes() > 0; ++i) {
          CFTypeRef v = value(depth - 1);
          CFArrayAppendValue(array, v);
          CFRelease(v);
        }
        return array;
      }
      default: {
        CFMutableDictionaryRef dict =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        const int n = in_.ConsumeIntegralInRange<int>(0, 12);
        for (int i = 0; i < n && in_.remaining_bytes() > 0; ++i) {
          CFTypeRef v = value(depth - 1);
          CFDictionarySetValue(dict, key(), v);
          CFRelease(v);
        }
        return dict;
      }
    }
  }

  // `current` edited once along a walk down from it (a new reference).
  CFTypeRef edit(CFTypeRef current, int depth) {
    if (current != nullptr && CFGetTypeID(current) == CFDictionaryGetTypeID()) {
      auto dict = static_cast<CFDictionaryRef>(current);
      CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
      CFStringRef k = nullptr;
      const CFIndex n = CFDictionaryGetCount(dict);
      if (n > 0 && in_.ConsumeIntegralInRange<int>(0, 3) != 0) {
        std::vector<const void*> ks(static_cast<size_t>(n)), vs(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(dict, ks.data(), vs.data());
        k = static_cast<CFStringRef>(ks[in_.ConsumeIntegralInRange<size_t>(0, ks.size() - 1)]);
      } else {
        k = key();
      }
      CFTypeRef child = CFDictionaryGetValue(copy, k);
      switch (action(child, depth)) {
        case 0: CFDictionaryRemoveValue(copy, k); break;
        case 1: {
          CFTypeRef v = value(kMaxDepth - depth);
          CFDictionarySetValue(copy, k, v);
          CFRelease(v);
          break;
        }
        default: {
          CFTypeRef v = edit(child, depth + 1);
          CFDictionarySetValue(copy, k, v);
          CFRelease(v);
        }
      }
      return copy;
    }
    if (current != nullptr && CFGetTypeID(current) == CFArrayGetTypeID()) {
      auto array = static_cast<CFArrayRef>(current);
      CFMutableArrayRef copy = CFArrayCreateMutableCopy(nullptr, 0, array);
      const CFIndex n = CFArrayGetCount(array);
      const CFIndex at = in_.ConsumeIntegralInRange<CFIndex>(0, n);
      if (at == n) {  // one past the end: append
        CFTypeRef v = value(kMaxDepth - depth);
        CFArrayAppendValue(copy, v);
        CFRelease(v);
        return copy;
      }
      CFTypeRef child = CFArrayGetValueAtIndex(copy, at);
      switch (action(child, depth)) {
        case 0:
          if (in_.ConsumeBool()) {
            CFArrayRemoveValueAtIndex(copy, at);
          } else {
            while (CFArrayGetCount(copy) > at) CFArrayRemoveValueAtIndex(copy, CFArrayGetCount(copy) - 1);
          }
          break;
        case 1: {
          CFTypeRef v = value(kMaxDepth - depth);
          CFArraySetValueAtIndex(copy, at, v);
          CFRelease(v);
          break;
        }
        default: {
          CFTypeRef v = edit(child, depth + 1);
          CFArraySetValueAtIndex(copy, at, v);
          CFRelease(v);
        }
      }
      return copy;
    }
    return value(kMaxDepth - depth);
  }

 private:
  // 0 remove, 1 replace, 2 descend (only into a container, above the bound).
  int action(CFTypeRef child, int depth) {
    const bool container = child != nullptr && (CFGetTypeID(child) == CFDictionaryGetTypeID() ||
                                                 CFGetTypeID(child) == CFArrayGetTypeID());
    const int pick = in_.ConsumeIntegralInRange<int>(0, 2);
    if (pick == 2 && !(container && depth < kMaxDepth)) return 1;
    return pick;
  }

  FuzzedDataProvider& in_;
  const std::vector<CFStringRef>& keys_;
};

CFTypeRef EditedSkeleton(Rig& rig, FuzzedDataProvider& in, Generator& gen) {
  CFTypeRef settings = CFRetain(rig.skeleton);
  const int edits = in.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < edits && in.remaining_bytes() > 0; ++i) {
    CFTypeRef next = gen.edit(settings, 0);
    CFRelease(settings);
    settings = next;
  }
  return settings;
}

bool Feed(Rig& rig, const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int road = in.ConsumeIntegralInRange<int>(0, 4);
  Generator gen(in, rig.keys);
  Quorinth2AudioSystem* system = rig.owner.getAudioSystem();
  switch (road) {
    case 0:
    case 1:
    case 2: {
      CFTypeRef settings = EditedSkeleton(rig, in, gen);
      static const Ctx contexts[] = {Ctx::NonVolatileRecall, Ctx::SnapshotFileRecall, Ctx::ConfigurationChange};
      rig.unit->recall(static_cast<CFDictionaryRef>(settings), contexts[road]);
      CFRelease(settings);
      break;
    }
    case 3: {
      CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      const int before = in.ConsumeIntegralInRange<int>(0, 3);
      for (int i = 0; i < before; ++i) {
        CFTypeRef v = gen.value(2);
        CFArrayAppendValue(list, v);
        CFRelease(v);
      }
      CFTypeRef settings = EditedSkeleton(rig, in, gen);
      CFArrayAppendValue(list, settings);
      CFRelease(settings);
      rig.owner.put("Devices Persistent Properties", list);
      system->startRecallSettings(rig.unit.get(), Ctx::NonVolatileRecall);
      if (CFDictionaryRef copy = system->GetDeviceSettingsFromStorage(rig.unit.get())) CFRelease(copy);
      // As a unit arrives: does the stored list know it, and its modules?
      UInt32 count = 0;
      UInt32 index = 0;
      bool multi = false;
      system->_deviceMatchesPreviousConfiguration(rig.unit->getDeviceUID(), &count, &multi, &index);
      system->deviceDeepMatchPreviousConfiguration(rig.unit.get());
      break;
    }
    default: {
      for (const char* key : {"Zelnar Settings Version", "System Settings", "Devices Persistent Properties"}) {
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
          case 0: rig.owner.put(key, nullptr); break;
          case 1: rig.owner.put(key, gen.value(3)); break;
          default: rig.owner.put(key, std::string(key) == "Zelnar Settings Version" ? Owner::Int32(2)
                                                                                      : EditedSkeleton(rig, in, gen));
        }
      }
      // What the audio system reads of them when it starts: the version
      // check and the system settings (the stored list as road 3 reads it).
      system->checkStorageVersion();
      system->recallSystemSettings();
      system->startRecallSettings(rig.unit.get(), Ctx::NonVolatileRecall);
      break;
    }
  }
  // What the recalls left must still store. A store of the whole unit
  // costs several inputs' worth of time, so it runs after every 16th input
  // (the unit keeps what each input did, so a state that cannot be stored
  // is still met); FUZZ_STORE_EVERY=1 stores after each input, to tell
  // which input of a crashing run left that state.
  static const unsigned every = [] {
    const char* text = std::getenv("FUZZ_STORE_EVERY");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? static_cast<unsigned>(n) : 16u;
  }();
  static unsigned inputs = 0;
  if (++inputs % every == 0) {
    if (CFDictionaryRef stored = rig.unit->storeCreate()) CFRelease(stored);
  }
  return true;
}

}  // namespace

// The unit and the audio system live across inputs and what they allocate does not balance per
// input (caches, queued work), so a per-input leak check would scan the
// heap after most inputs: leaks are checked once, at exit.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& rig = TheRig();
  // The input runs on this thread; where the plug-in pauses (the snapshot
  // recall waits with the outputs muted) the pause moves the manual clock
  // itself: no other thread, no real-time wait.
  dispatch::SetSleepsMoveTheClock(true);
  Feed(rig, data, size);
  rig.plugged.simulated().clearRecords();
  return 0;
}
