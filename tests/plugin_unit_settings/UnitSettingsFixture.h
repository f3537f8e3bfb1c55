#pragma once
// A unit with its settings on a simulated unit: the real unit class with its
// command set opened on the simulated unit's service, both module slots
// filled and its configuration built (so it has its mixers), an audio
// system behind it, a delegate that records the change notices, and a count
// of the snapshot-dirty marks. The packets the simulated unit receives are
// what the unit sent; the unit's stereo routes are recorded as the audio
// system is handed them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Kesto2DeviceChannel.h"
#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarDeviceOwner.h"
#include "simulator/SimulatedUnit.h"

namespace unitsettings {

using Prop = _MarivaneIO2DeviceProperty;
using Ctx = _eChangeContext;

inline constexpr AudioObjectID kUnitID = 0x01000000;
inline constexpr AudioObjectPropertyScope kGlob = kAudioObjectPropertyScopeGlobal;
inline constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
inline constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;
inline constexpr UInt32 kBit22 = 1u << 22;

inline const UnitRoleDescription kMaster{0, 0, 1, 0, 1};
inline const UnitRoleDescription kNotMaster{1, 0, 0, 1, 1};

inline constexpr Ctx kContexts[] = {Ctx::AppSet,   Ctx::Hardware,           Ctx::NonVolatileRecall,
                                    Ctx::SystemWake, Ctx::SnapshotFileRecall, Ctx::ConfigurationChange};

class RecordingDelegate : public ZelnarPlugInDelegate {
 public:
  std::vector<AudioObjectPropertyAddress> notices;        // on the unit
  std::vector<AudioObjectPropertyAddress> systemNotices;  // the second change call
  std::vector<std::pair<UInt32, UInt32>> controlNotices;  // standard controls: kind, selector
  int speakerModeRoutings = 0;

  void DeviceIsOnlineNotification(AudioObjectID, UInt32) override {}
  void DeviceIsOfflineNotification(AudioObjectID) override {}
  void NotifyPropertyChanges(AudioObjectID id, const AudioObjectPropertyAddress* a, UInt32 n) override {
    if (id == kUnitID) notices.insert(notices.end(), a, a + n);
  }
  void NotifyPropertyChanges(const AudioObjectPropertyAddress* a, UInt32 n) override {
    systemNotices.insert(systemNotices.end(), a, a + n);
  }
  void _notifyStandardInputControlChange(UInt32 kind, UInt32, UInt32 selector) override {
    controlNotices.emplace_back(kind, selector);
  }
  OSStatus CopyFromStorage(CFStringRef, CFPropertyListRef* out) override {
    *out = nullptr;
    return 0;
  }
  OSStatus WriteToStorage(CFStringRef, CFPropertyListRef) override { return 0; }
  OSStatus DeleteFromStorage(CFStringRef) override { return 0; }
  void RequestDeviceConfigurationChange(AudioObjectID, UInt64, void*) override {}
  void updateRoutingForSpeakerModeChange() override { ++speakerModeRoutings; }

  size_t count(const char (&selector)[5], AudioObjectPropertyScope scope, UInt32 element) const {
    size_t n = 0;
    for (const auto& a : notices) n += a.mSelector == FourCC(selector) && a.mScope == scope && a.mElement == element;
    return n;
  }
  size_t count(const char (&selector)[5]) const {
    size_t n = 0;
    for (const auto& a : notices) n += a.mSelector == FourCC(selector);
    return n;
  }
  void clear() {
    notices.clear();
    systemNotices.clear();
    controlNotices.clear();
    speakerModeRoutings = 0;
  }
};

// The plug-in object as far as the unit asks it: it holds the audio system.
class FakeOwner : public ZelnarDeviceOwner, public ZelnarPlugInDelegate {
 public:
  FakeOwner() {
    ZelnarDeviceOwner::SetCurrent(this);
    system_ = std::make_unique<Quorinth2AudioSystem>(this);
  }
  ~FakeOwner() override {
    system_.reset();
    ZelnarDeviceOwner::SetCurrent(nullptr);
  }
  Quorinth2AudioSystem* getAudioSystem() override { return system_.get(); }
  void _requestObjectIDAndRegister(ZelnarAudioDevice*) override {}
  void _swapDevice(ZelnarAudioDevice*, ZelnarAudioDevice*) override {}
  void _callMatchingHandlerForExistingDevice(ZelnarAudioDevice*) override {}
  bool _addAndActivate(ZelnarAudioDevice*) override { return true; }

  void DeviceIsOnlineNotification(AudioObjectID, UInt32) override {}
  void DeviceIsOfflineNotification(AudioObjectID) override {}
  void NotifyPropertyChanges(AudioObjectID, const AudioObjectPropertyAddress*, UInt32) override {}
  OSStatus CopyFromStorage(CFStringRef, CFPropertyListRef* out) override {
    *out = nullptr;
    return 0;
  }
  OSStatus WriteToStorage(CFStringRef, CFPropertyListRef) override { return 0; }
  OSStatus DeleteFromStorage(CFStringRef) override { return 0; }
  void RequestDeviceConfigurationChange(AudioObjectID, UInt64, void*) override {}

 private:
  std::unique_ptr<Quorinth2AudioSystem> system_;
};

struct Route {
  UInt32 destinationChannel;  // the unit's output channel, 1-based
  AudioObjectID sourceObject;
  UInt64 sourceChannel;
};

// The real unit; the snapshot-dirty mark is counted and the stereo routes
// handed to the audio system are recorded before they go on.
class TestUnit : public Kesto2TAudioDevice {
 public:
  TestUnit(ZelnarPlugInDelegate* delegate, io_service_t service, const UnitRoleDescription& role)
      : Kesto2TAudioDevice(delegate, service, false, role) {
    initialize({kUnitID}, 1);
  }
  void setSnapshotDirty(bool dirty) override { dirtyMarks += dirty ? 1 : 0; }
  bool routeHardwareOutputStereo(UInt32 destinationChannel, const _ZelnarRoutingInfo& source) override {
    routes.push_back({destinationChannel, source.audioObjectID, source.channel});
    return Kesto2TAudioDevice::routeHardwareOutputStereo(destinationChannel, source);
  }
  int dirtyMarks = 0;
  std::vector<Route> routes;
};

// A simulated unit plugged in, and a built unit on its service.
class UnitRig {
 public:
  UnitRig(_IOModuleType slot0 = 1, _IOModuleType slot1 = 2, const UnitRoleDescription& role = kMaster,
          bool withSystem = true) {
    static std::uint64_t nextUID = 0x5E0;
    if (withSystem) owner_ = std::make_unique<FakeOwner>();
    sim::UnitConfig config;
    config.unitUID = nextUID++;
    sim_ = std::make_unique<sim::SimulatedUnit>(config);
    sim_->plug();
    service_ = IORegistryEntryFromPath(kIOMainPortDefault, sim_->service()->path().c_str());
    unit_ = std::make_unique<TestUnit>(&delegate, service_, role);
    opened_ = unit_->command().openConnection();
    unit_->addIOModule(0, slot0);
    unit_->addIOModule(1, slot1);
    unit_->constructConfiguration();
    reset();
  }
  ~UnitRig() {
    unit_->command().closeConnection();
    unit_.reset();
    IOObjectRelease(service_);
    sim_->unplug();
    owner_.reset();
  }

  bool opened() const { return opened_; }
  TestUnit& unit() { return *unit_; }
  sim::SimulatedUnit& simulated() { return *sim_; }
  Quorinth2AudioSystem* system() { return owner_ ? owner_->getAudioSystem() : nullptr; }

  // Forget what was sent, noticed, marked and routed so far.
  void reset() {
    sim_->clearRecords();
    delegate.clear();
    unit_->dirtyMarks = 0;
    unit_->routes.clear();
  }
  std::vector<sim::Packet> sent(Prop property) const {
    std::vector<sim::Packet> out;
    for (const auto& p : sim_->receivedPackets())
      if (p.property() == static_cast<std::uint8_t>(property)) out.push_back(p);
    return out;
  }
  size_t sentCount() const { return sim_->receivedPackets().size(); }

  RecordingDelegate delegate;

 private:
  std::unique_ptr<FakeOwner> owner_;
  std::unique_ptr<sim::SimulatedUnit> sim_;
  io_service_t service_ = 0;
  std::unique_ptr<TestUnit> unit_;
  bool opened_ = false;
};

// A packet as the unit reports it.
inline _Quorinth2DriverCommandPacket Packet(Prop property, UInt8 index1, UInt8 index2,
                                            std::vector<UInt8> data) {
  _Quorinth2DriverCommandPacket packet{};
  packet.leadingWord = 1;
  packet.messageType = kCommandMessageSet;
  packet.deviceProperty = static_cast<UInt8>(property);
  packet.index1 = index1;
  packet.index2 = index2;
  packet.dataLength = static_cast<UInt8>(data.size());
  for (size_t i = 0; i < data.size() && i < sizeof packet.data; ++i) packet.data[i] = data[i];
  return packet;
}

inline CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

inline std::string Text(CFStringRef string) {
  if (string == nullptr) return "<null>";
  return cf::ToStdString(string);
}

}  // namespace unitsettings
