#pragma once
// The list of clock sources a unit offers. It depends on the modules in the
// unit's two slots; the clock source ID that the audio system and the
// stored settings use is the index in this list.

#include <cstdint>
#include <mutex>
#include <vector>

#include "cf/CoreFoundation.h"

class ZelnarTBTAudioDevice;

enum _MarivaneIO2ClockSourceKind : std::uint32_t {
  kClockSourceInternal = 0,
  kClockSourceWordClock = 1,
  kClockSourceModuleSlot0 = 2,
  kClockSourceModuleSlot1 = 3,
  kClockSourceOptionCard = 4,
};

enum _MarivaneIO2ClockPortType : std::uint32_t {
  kClockPortTypeAES = 0,
  kClockPortTypeOpticalADAT = 1,
  kClockPortTypeOpticalSPDIF = 2,
  kClockPortTypeCoaxialSPDIF = 3,
  kClockPortTypeInternal = 4,
};

// Kind and port are what the ClockSource packet carries as its two bytes.
struct _MarivaneIO2DeviceClockSource {
  std::uint32_t kind;
  std::uint32_t port;  // 0-3 AES pairs, 4-5 optical ports, 6 coaxial S/PDIF
  std::uint32_t portType;
};
static_assert(sizeof(_MarivaneIO2DeviceClockSource) == 12);

class Kesto2TClockSourceManager {
 public:
  explicit Kesto2TClockSourceManager(ZelnarTBTAudioDevice* unit);

  void addIOModule(UInt32 slot, UInt32 moduleType);
  void removeIOModule(UInt32 slot);
  void setOpticalIsSPDIF(UInt32 slot, bool isSPDIF);

  OSStatus getNumberOfClockSources(UInt32* outCount) const;
  UInt32 count() const {
    std::lock_guard lock(mutex_);
    return static_cast<UInt32>(sources_.size());
  }
  // Callers check the id against the list length first.
  _MarivaneIO2DeviceClockSource clockSourceForID(UInt32 id) const;
  void setClockSource(const _MarivaneIO2DeviceClockSource& source);
  _MarivaneIO2DeviceClockSource currentClockSource();
  UInt32 currentIndex() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void setCurrentIndex(UInt32 index) {
    std::lock_guard lock(mutex_);
    current_ = index;
  }

  // The name of a source at the unit's current sample-rate index; created
  // for the caller.
  CFStringRef clockSourceNameForID(UInt32 id) const;
  CFStringRef clockSourceNameForID(UInt32 id, UInt32 sampleRateIndex) const;

 private:
  ZelnarTBTAudioDevice* unit_;
  // The list and the current index change on the main loop (settings,
  // modules) and are read on the metering queue and the clients' threads.
  mutable std::mutex mutex_;
  std::vector<_MarivaneIO2DeviceClockSource> sources_;
  UInt32 reserved0_ = 255;
  UInt32 reserved1_ = 255;
  UInt32 current_ = 0;
};
