#pragma once
// A unit with its channels on a simulated unit: the real unit class with its
// command set opened on the simulated unit's service, its two module slots
// filled directly, a delegate that records the change notices on the unit's
// object, and a count of the snapshot-dirty marks. The packets the
// simulated unit receives are what the channels sent.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Kesto2DeviceChannel.h"
#include "Kesto2TAudioDevice.h"
#include "ZelnarPropertySelectors.h"
#include "simulator/SimulatedUnit.h"
#include "tolvierSharedUtilities.h"
#include "../support/CommandPackets.h"
#include "../support/CountingUnit.h"
#include "../support/Envelopes.h"
#include "../support/PlugInStandIns.h"
#include "../support/PluggedUnit.h"
#include "../support/UnitRig.h"

namespace channeltest {

using namespace unitrig;

// The statuses the channels answer property calls with.
inline constexpr OSStatus kWho = kAudioHardwareUnknownPropertyError;
inline constexpr OSStatus kNope = kAudioHardwareIllegalOperationError;
inline constexpr OSStatus kUnop = kAudioHardwareUnsupportedOperationError;
inline constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;

// Records the change notices on the unit's object.
class RecordingDelegate : public standins::NoticeRecorder {
 public:
  RecordingDelegate() : NoticeRecorder(kUnitID) {}
};

// The real unit; only the snapshot-dirty mark is counted instead of going
// to an audio system.
class TestUnit : public standins::CountingUnit {
 public:
  TestUnit(ZelnarPlugInDelegate* delegate, io_service_t service, const UnitRoleDescription& role)
      : CountingUnit(delegate, service, role, kUnitID) {}
};

// A simulated unit plugged in, and a unit on its service with an open
// command set and the given module types.
class ChannelRig : public unitrig::PluggedUnitRig<TestUnit, RecordingDelegate> {
 public:
  ChannelRig(_IOModuleType slot0, _IOModuleType slot1, const UnitRoleDescription& role = UnitRoleDescription{})
      : PluggedUnitRig(Config(), slot0, slot1, role) {
    reset();
  }

  // Forget what was sent, noticed and marked so far.
  void reset() {
    forget();
    delegate.notices.clear();
  }

  Kesto2DeviceChannel* input(size_t i) { return unit().inputChannels().at(i); }
  Kesto2DeviceChannel* output(size_t i) { return unit().outputChannels().at(i); }
  Kesto2DeviceAnalogInputChannel* analogIn(size_t i) {
    return dynamic_cast<Kesto2DeviceAnalogInputChannel*>(input(i));
  }
  Kesto2DeviceAnalogOutputChannel* analogOut(size_t i) {
    return dynamic_cast<Kesto2DeviceAnalogOutputChannel*>(output(i));
  }
  Kesto2DeviceMicPreChannel* micPre(size_t i) {
    auto* analog = analogIn(i);
    return analog != nullptr ? analog->micPreChannel() : nullptr;
  }

 private:
  // Each rig's unit sits on its own socket, so several rigs can live at
  // once with distinct registry paths.
  static sim::UnitConfig Config() {
    static std::uint64_t nextUID = 0xC0;
    sim::UnitConfig config;
    config.socketID = static_cast<int>(nextUID - 0xC0 + 10);
    config.unitUID = nextUID++;
    return config;
  }
};

using namespace envelopes;

inline AudioObjectPropertyAddress Address(const char (&selector)[5], const Kesto2DeviceChannel* channel) {
  return {FourCC(selector), channel->isInput() ? kIn : kOut, static_cast<UInt32>(channel->deviceChannelIndex() + 1)};
}

// Writes a property on a channel; the envelope is released.
inline OSStatus Set(Kesto2DeviceChannel* channel, const char (&selector)[5], CFPropertyListRef envelope) {
  const AudioObjectPropertyAddress address = Address(selector, channel);
  const OSStatus status = channel->_customPropertySetPropertyData(kUnitID, 0, &address, 0, nullptr, 8, &envelope);
  if (envelope != nullptr) CFRelease(envelope);
  return status;
}

// Reads a property at an address; *out is the envelope (released by the
// caller); a qualifier envelope is released here.
inline OSStatus GetAt(const Kesto2DeviceChannel* channel, const AudioObjectPropertyAddress& address,
                      CFPropertyListRef* out, CFPropertyListRef qualifier = nullptr, UInt32* outSize = nullptr) {
  UInt32 size = 99;
  *out = nullptr;
  const OSStatus status = channel->_customPropertyGetPropertyData(
      kUnitID, 0, &address, qualifier != nullptr ? 8 : 0, qualifier != nullptr ? &qualifier : nullptr, 8, &size, out);
  if (qualifier != nullptr) CFRelease(qualifier);
  if (outSize != nullptr) *outSize = size;
  return status;
}
inline OSStatus Get(const Kesto2DeviceChannel* channel, const char (&selector)[5], CFPropertyListRef* out,
                    CFPropertyListRef qualifier = nullptr) {
  return GetAt(channel, Address(selector, channel), out, qualifier);
}

inline OSStatus GetStatus(const Kesto2DeviceChannel* channel, const char (&selector)[5],
                          CFPropertyListRef qualifier = nullptr) {
  CFPropertyListRef out = nullptr;
  const OSStatus status = Get(channel, selector, &out, qualifier);
  if (out != nullptr) CFRelease(out);
  return status;
}

// The values a property's envelope carries, at most `most`.
template <typename T>
std::vector<T> GetValues(const Kesto2DeviceChannel* channel, const char (&selector)[5], size_t most, T filler) {
  CFPropertyListRef envelope = nullptr;
  EXPECT_EQ(Get(channel, selector, &envelope), 0) << selector;
  std::vector<T> values(most, filler);
  UInt32 length = 0;
  if (envelope != nullptr) {
    EXPECT_TRUE(
        readDataFromCFPropertyList(&envelope, values.data(), static_cast<UInt32>(most * sizeof(T)), &length));
    CFRelease(envelope);
  }
  values.resize(length / sizeof(T));
  return values;
}
inline std::vector<UInt32> GetU32s(const Kesto2DeviceChannel* channel, const char (&selector)[5]) {
  return GetValues<UInt32>(channel, selector, 16, 0xDEAD);
}
inline UInt32 GetU32(const Kesto2DeviceChannel* channel, const char (&selector)[5]) {
  const std::vector<UInt32> values = GetU32s(channel, selector);
  EXPECT_EQ(values.size(), 1u) << selector;
  return values.empty() ? 0xDEAD : values[0];
}
inline std::vector<Float64> GetF64s(const Kesto2DeviceChannel* channel, const char (&selector)[5]) {
  return GetValues<Float64>(channel, selector, 4, -999.0);
}
inline std::string GetString(const Kesto2DeviceChannel* channel, const char (&selector)[5],
                             CFPropertyListRef qualifier = nullptr) {
  CFPropertyListRef envelope = nullptr;
  const OSStatus status = Get(channel, selector, &envelope, qualifier);
  if (status != 0) return "<status " + std::to_string(status) + ">";
  return TakeText(envelope);
}
inline std::string Name(const Kesto2DeviceChannel* channel) { return GetString(channel, "APen"); }

// The first data byte of a packet the unit received (0xEE when none).
inline UInt8 Byte(const sim::Packet& packet) { return packet.data().empty() ? 0xEE : packet.data()[0]; }

// A packet as the unit's decoder hands it on.
inline _Quorinth2DriverCommandPacket Packet(Prop property, UInt8 index1, UInt8 index2, UInt8 byte) {
  return packets::Report(property, index1, index2, {byte});
}

}  // namespace channeltest
