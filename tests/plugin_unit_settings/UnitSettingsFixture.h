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
#include "../support/CommandPackets.h"
#include "../support/CountingUnit.h"
#include "../support/Envelopes.h"
#include "../support/PlugInStandIns.h"
#include "../support/PluggedUnit.h"
#include "../support/UnitRig.h"

namespace unitsettings {

using namespace unitrig;
inline constexpr UInt32 kBit22 = 1u << 22;

inline const UnitRoleDescription kMaster{0, 0, 1, 0, 1};
inline const UnitRoleDescription kNotMaster{1, 0, 0, 1, 1};

inline constexpr Ctx kContexts[] = {Ctx::AppSet,   Ctx::Hardware,           Ctx::NonVolatileRecall,
                                    Ctx::SystemWake, Ctx::SnapshotFileRecall, Ctx::ConfigurationChange};

// Records the change notices on the unit (in notices), the system's, the
// standard controls' and the speaker-mode routings.
class RecordingDelegate : public standins::NoticeRecorder {
 public:
  RecordingDelegate() : NoticeRecorder(kUnitID) {}
  std::vector<AudioObjectPropertyAddress> systemNotices;  // the second change call
  std::vector<std::pair<UInt32, UInt32>> controlNotices;  // standard controls: kind, selector
  std::vector<std::size_t> unitNoticesBeforeControl;      // per control notice, the unit notices before it
  int speakerModeRoutings = 0;

  using NoticeRecorder::NotifyPropertyChanges;
  void NotifyPropertyChanges(const AudioObjectPropertyAddress* a, UInt32 n) override {
    systemNotices.insert(systemNotices.end(), a, a + n);
  }
  void _notifyStandardInputControlChange(UInt32 kind, UInt32, UInt32 selector) override {
    controlNotices.emplace_back(kind, selector);
    unitNoticesBeforeControl.push_back(notices.size());
  }
  void updateRoutingForSpeakerModeChange() override { ++speakerModeRoutings; }

  void clear() {
    notices.clear();
    systemNotices.clear();
    controlNotices.clear();
    unitNoticesBeforeControl.clear();
    speakerModeRoutings = 0;
  }
};

// The plug-in object as far as the unit asks it: it holds the audio system.
class FakeOwner : public standins::QuietOwner {
 public:
  FakeOwner() { system_ = std::make_unique<Quorinth2AudioSystem>(this); }
  ~FakeOwner() override { system_.reset(); }
  Quorinth2AudioSystem* getAudioSystem() override { return system_.get(); }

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
class TestUnit : public standins::CountingUnit {
 public:
  TestUnit(ZelnarPlugInDelegate* delegate, io_service_t service, const UnitRoleDescription& role)
      : CountingUnit(delegate, service, role, kUnitID) {}
  bool routeHardwareOutputStereo(UInt32 destinationChannel, const _ZelnarRoutingInfo& source) override {
    routes.push_back({destinationChannel, source.audioObjectID, source.channel});
    return Kesto2TAudioDevice::routeHardwareOutputStereo(destinationChannel, source);
  }
  std::vector<Route> routes;
};

// The audio system behind the unit, made before the unit (or none).
class OwnerSlot {
 public:
  explicit OwnerSlot(bool withSystem) : owner_(withSystem ? std::make_unique<FakeOwner>() : nullptr) {}
  Quorinth2AudioSystem* system() { return owner_ ? owner_->getAudioSystem() : nullptr; }

 private:
  std::unique_ptr<FakeOwner> owner_;
};

// A simulated unit plugged in, and a built unit on its service.
class UnitRig : public OwnerSlot, public unitrig::PluggedUnitRig<TestUnit, RecordingDelegate> {
 public:
  UnitRig(_IOModuleType slot0 = 1, _IOModuleType slot1 = 2, const UnitRoleDescription& role = kMaster,
          bool withSystem = true)
      : OwnerSlot(withSystem), PluggedUnitRig(Config(), slot0, slot1, role) {
    unit().constructConfiguration();
    reset();
  }

  // Forget what was sent, noticed, marked and routed so far.
  void reset() {
    forget();
    delegate.clear();
    unit().routes.clear();
  }

 private:
  static sim::UnitConfig Config() {
    static std::uint64_t nextUID = 0x5E0;
    sim::UnitConfig config;
    config.unitUID = nextUID++;
    return config;
  }
};

// A packet as the unit reports it.
inline _Quorinth2DriverCommandPacket Packet(Prop property, UInt8 index1, UInt8 index2,
                                            std::vector<UInt8> data) {
  return packets::Report(property, index1, index2, data);
}

inline CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

using envelopes::Text;

}  // namespace unitsettings
