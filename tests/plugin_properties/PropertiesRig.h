/*
 * Sets up an audio system with units on simulated hardware and gives tests short calls for getting
 * and setting its properties. A test makes a Rig, adds units, then acts through the system's
 * property entry points or hands a Packet straight to a unit. The results show in two records: the
 * owner keeps the notices meant for the host, and sent() returns the packets a unit was sent.
 * Custom values travel in Core Foundation envelopes that are released by hand, so each helper's
 * ownership rule matters.
 */
#pragma once
// An audio system with real units on simulated units, owned by a small
// stand-in of the plug-in object that records every change notice the
// system sends to the host. Property calls go through the system's own
// entry points, as the plug-in object hands them on.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarDeviceOwner.h"
#include "ZelnarPlugInDelegate.h"
#include "dispatch/Clock.h"
#include "simulator/SimulatedUnit.h"
#include "tolvierSharedUtilities.h"
#include "../support/CommandPackets.h"
#include "../support/CountingUnit.h"
#include "../support/Envelopes.h"
#include "../support/PlugInStandIns.h"
#include "../support/PluggedUnit.h"

namespace proptest {

using namespace envelopes;

using Prop = _MarivaneIO2DeviceProperty;

inline constexpr AudioObjectID kSystemID = 100;
inline constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
inline constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
inline constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;

struct Notice {
  AudioObjectID objectID;
  AudioObjectPropertyAddress address;
};

// The mutex guards the notices because tests make property calls from several threads at once.
class Owner : public standins::QuietOwner {
 public:
  Quorinth2AudioSystem* getAudioSystem() override { return system; }

  void NotifyPropertyChanges(AudioObjectID id, const AudioObjectPropertyAddress* a, UInt32 n) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (UInt32 i = 0; i < n; ++i) notices.push_back({id, a[i]});
  }
  // The request carries a malloc'd UInt64 that becomes this method's to free. The value is
  // recorded and the change is not carried out.
  void RequestDeviceConfigurationChange(AudioObjectID, UInt64, void* info) override {
    if (info != nullptr) {
      rateRequests.push_back(*static_cast<UInt64*>(info));
      std::free(info);
    }
  }

  // The array parameter accepts only literals of four characters plus the terminator, so a
  // selector of another length does not compile. Repeated notices for one address each count.
  size_t count(AudioObjectID id, const char (&selector)[5], UInt32 element) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Notice& x : notices)
      n += x.objectID == id && x.address.mSelector == FourCC(selector) && x.address.mElement == element ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    notices.clear();
  }

  Quorinth2AudioSystem* system = nullptr;
  std::mutex mutex;
  std::vector<Notice> notices;
  std::vector<UInt64> rateRequests;
};

// The real unit, with the clients it was asked to serve counted.
class TestUnit : public Kesto2TAudioDevice {
 public:
  using Kesto2TAudioDevice::Kesto2TAudioDevice;
  // Counted before the call is passed on, so a client the unit refuses is counted too.
  OSStatus addDeviceClient(const AudioServerPlugInClientInfo* info) override {
    ++clientsAdded;
    return Kesto2TAudioDevice::addDeviceClient(info);
  }
  int clientsAdded = 0;
};

class Rig {
 public:
  Rig() {
    dispatch::UseManualClock();
    // The owner's pointer is still null while the system's constructor runs; it is set only once
    // that returns.
    owner.system = system = new Quorinth2AudioSystem(&owner);
    std::vector<AudioObjectID> ids(Quorinth2AudioSystem::kNumberOfObjectIDs);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = kSystemID + static_cast<AudioObjectID>(i);
    system->initialize(ids, kAudioObjectPlugInObject);
  }
  ~Rig() {
    for (auto& u : units_) {
      u->command().closeConnection();
    }
    // Units were built with the system as their delegate, so they must go before it. Left to
    // member destruction they would outlive it, since that runs after this body.
    units_.clear();
    extras_.clear();
    delete system;
    owner.system = nullptr;
    // The simulated side goes last because each unit was built on its service.
    plugged_.clear();
  }

  // A unit with the given module types, added to the system at the next
  // position; its object ID is (position + 1) << 24. A chained unit hangs
  // behind the one added before it, further from the computer.
  TestUnit* addUnit(_IOModuleType slot0, _IOModuleType slot1, std::uint32_t aim = 1, bool chained = false) {
    // Shared by all rigs in the process, so a later test's unchained units get fresh sockets.
    static int nextSocket = 200;
    const UInt32 position = static_cast<UInt32>(units_.size());
    sim::UnitConfig config;
    // A chained unit reuses the socket handed out last: if the first unit took 200, the counter
    // stands at 201 and the chained one gets 200 again.
    config.socketID = chained && position > 0 ? nextSocket - 1 : nextSocket++;
    if (chained) config.chainPosition = static_cast<int>(position);
    // Position keeps units on one socket apart. On socket 200 the first unit gets 0xE0C8 and a
    // chained one at position 1 gets 0xE1C8.
    config.unitUID = 0xE000 + static_cast<std::uint64_t>(config.socketID) + (chained ? 0x100 * position : 0);
    config.deviceUID = "PROP-" + std::to_string(config.socketID) + (chained ? "-" + std::to_string(position) : "");
    config.aim = aim;
    plugged_.push_back(std::make_unique<plugged::PluggedUnit>(config));
    const UnitRoleDescription role{0, 0, static_cast<UInt8>(position == 0), position, 1};
    auto unit =
        std::make_unique<TestUnit>(static_cast<ZelnarPlugInDelegate*>(system), plugged_.back()->service(), false, role);
    // Position 0 gives 0x01000000 and position 1 gives 0x02000000; the low bits stay free for the
    // element a test ORs in.
    unit->initialize({(position + 1) << 24}, kSystemID);
    EXPECT_TRUE(standins::OpenWithModules(*unit, slot0, slot1));
    system->addDevice(unit.get(), false);
    units_.push_back(std::move(unit));
    // Drops the traffic and notices of the set-up itself. Only the new unit's packets are cleared,
    // but the owner's notices go for all units.
    plugged_.back()->simulated().clearRecords();
    owner.clear();
    return units_.back().get();
  }
  // Another device placed in the system's unit list, deleted with the rig.
  template <typename T>
  T* adopt(T* device) {
    // The rig takes ownership here. Adopted devices are not counted in units_, so they do not
    // shift the IDs or indexes of real units.
    extras_.emplace_back(device);
    system->addDevice(device, false);
    return device;
  }
  sim::SimulatedUnit& simulated(size_t i) { return plugged_.at(i)->simulated(); }

  std::vector<sim::Packet> sent(size_t unit, Prop property) { return plugged_.at(unit)->sent(property); }

  // Declared first so that it is destroyed last, after everything that might reach it.
  Owner owner;
  Quorinth2AudioSystem* system = nullptr;

 private:
  std::vector<std::unique_ptr<plugged::PluggedUnit>> plugged_;
  std::vector<std::unique_ptr<TestUnit>> units_;
  std::vector<std::unique_ptr<ZelnarAudioDevice>> extras_;
};

// --- Calls on the system, as the plug-in object makes them -----------------

inline AudioObjectPropertyAddress Addr(const char (&selector)[5], AudioObjectPropertyScope scope = kGlobal,
                                       UInt32 element = 0) {
  return {FourCC(selector), scope, element};
}

// A plain (non-custom) get of up to `capacity` bytes.
inline OSStatus GetRaw(Quorinth2AudioSystem* s, AudioObjectID object, const AudioObjectPropertyAddress& a, void* out,
                       UInt32 capacity, UInt32* outSize, UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
  *outSize = 0xDEAD;
  return s->getPropertyData(object, 1234, &a, qualifierSize, qualifier, capacity, outSize, out);
}

inline UInt32 GetU32Raw(Quorinth2AudioSystem* s, AudioObjectID object, const AudioObjectPropertyAddress& a,
                        OSStatus* status = nullptr) {
  // 0xDEAD marks a value the get never wrote, so a failed call does not pass for a real 0.
  UInt32 value = 0xDEAD;
  UInt32 size = 0;
  const OSStatus st = GetRaw(s, object, a, &value, 4, &size);
  if (status != nullptr) *status = st;
  return value;
}

// A custom get: the envelope in *out (released by the caller).
inline OSStatus GetCustom(Quorinth2AudioSystem* s, const AudioObjectPropertyAddress& a, CFPropertyListRef* out,
                          CFPropertyListRef qualifier = nullptr, UInt32* outSize = nullptr, pid_t pid = 1234) {
  *out = nullptr;
  UInt32 size = 0xDEAD;
  // The envelope and the qualifier are passed as references, hence the 8 bytes of a pointer for
  // each; the qualifier goes in by address.
  const OSStatus status = s->getPropertyData(kSystemID, pid, &a, qualifier != nullptr ? 8 : 0,
                                             qualifier != nullptr ? &qualifier : nullptr, 8, &size, out);
  if (outSize != nullptr) *outSize = size;
  return status;
}

// Consumes the qualifier, so a test can pass a freshly made envelope inline but must not use it
// afterwards.
inline OSStatus GetStatus(Quorinth2AudioSystem* s, const AudioObjectPropertyAddress& a,
                          CFPropertyListRef qualifier = nullptr, UInt32* outSize = nullptr) {
  CFPropertyListRef out = nullptr;
  const OSStatus status = GetCustom(s, a, &out, qualifier, outSize);
  if (out != nullptr) CFRelease(out);
  if (qualifier != nullptr) CFRelease(qualifier);
  return status;
}

inline std::vector<UInt32> GetU32s(Quorinth2AudioSystem* s, const AudioObjectPropertyAddress& a,
                                   OSStatus* outStatus = nullptr) {
  CFPropertyListRef envelope = nullptr;
  const OSStatus status = GetCustom(s, a, &envelope);
  if (outStatus != nullptr) *outStatus = status;
  std::vector<UInt32> values(64, 0);
  UInt32 length = 0;
  if (envelope != nullptr) {
    readDataFromCFPropertyList(&envelope, values.data(), 256, &length);
    CFRelease(envelope);
  }
  // The length is in bytes: 12 bytes leave three values, and a missing envelope leaves none.
  values.resize(length / 4);
  return values;
}

// Anything but exactly one value gives 0xDEAD. A bad status fails the test without ending it.
inline UInt32 GetU32(Quorinth2AudioSystem* s, const AudioObjectPropertyAddress& a) {
  OSStatus status = 0;
  const std::vector<UInt32> values = GetU32s(s, a, &status);
  EXPECT_EQ(status, 0);
  return values.size() == 1 ? values[0] : 0xDEAD;
}

// Releases the qualifier. A failed get returns its status as text, so a comparison shows the code
// in its message.
inline std::string GetText(Quorinth2AudioSystem* s, const AudioObjectPropertyAddress& a,
                           CFPropertyListRef qualifier = nullptr) {
  CFPropertyListRef envelope = nullptr;
  const OSStatus status = GetCustom(s, a, &envelope, qualifier);
  if (qualifier != nullptr) CFRelease(qualifier);
  if (status != 0) return "<status " + std::to_string(status) + ">";
  return TakeText(envelope);
}

// A property list sent as XML data in the envelope.
inline CFPropertyListRef XMLEnvelope(CFPropertyListRef plist) {
  CFDataRef xml = CFPropertyListCreateData(kCFAllocatorDefault, plist, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  CFPropertyListRef envelope = BytesEnvelope(CFDataGetBytePtr(xml), static_cast<UInt32>(CFDataGetLength(xml)));
  CFRelease(xml);
  return envelope;
}

// A custom set; the envelope is released.
inline OSStatus SetCustom(Quorinth2AudioSystem* s, const AudioObjectPropertyAddress& a, CFPropertyListRef envelope,
                          pid_t pid = 1234) {
  // The envelope is released whatever the status, so it can be made inline in the call and must
  // not be reused.
  const OSStatus status = s->setPropertyData(kSystemID, pid, &a, 0, nullptr, 8, &envelope);
  if (envelope != nullptr) CFRelease(envelope);
  return status;
}

inline _Quorinth2DriverCommandPacket Packet(Prop property, UInt8 index1, UInt8 index2,
                                            std::vector<UInt8> data, UInt8 messageType = kCommandMessageSet) {
  return packets::Report(property, index1, index2, data, messageType);
}

}  // namespace proptest
