/*
 * Builds the list of clock sources from two fixed entries plus the inputs of the modules in the
 * slots, and turns an ID into a source or a display name. Adding or removing a module changes the
 * list, and with it the numbers in the names, which are counted from the entries ahead. The
 * selection is held as an index, not a copy, so it is looked up in the list on each request. One
 * mutex guards both.
 */
#include "Kesto2TClockSourceManager.h"

#include "ZelnarTBTAudioDevice.h"

namespace {
std::uint32_t KindForSlot(UInt32 slot) { return slot == 0 ? kClockSourceModuleSlot0 : kClockSourceModuleSlot1; }
bool IsOptical(std::uint32_t portType) {
  return portType == kClockPortTypeOpticalADAT || portType == kClockPortTypeOpticalSPDIF;
}
}  // namespace

Kesto2TClockSourceManager::Kesto2TClockSourceManager(ZelnarTBTAudioDevice* unit) : unit_(unit) {
  // These two entries have kinds that removeIOModule never matches, so the list is never empty and
  // ID 0 stays the internal clock.
  sources_.push_back({kClockSourceInternal, 0, kClockPortTypeInternal});
  sources_.push_back({kClockSourceWordClock, 0, kClockPortTypeInternal});
}

// Appends only, so the order of the add calls decides the IDs. Type 1 in slot 0 on a fresh list
// gives coaxial ID 2 and the AES pairs IDs 3 to 6. An unlisted type adds nothing.
void Kesto2TClockSourceManager::addIOModule(UInt32 slot, UInt32 moduleType) {
  std::lock_guard lock(mutex_);
  const std::uint32_t kind = KindForSlot(slot);
  auto add = [&](std::uint32_t port, std::uint32_t type) { sources_.push_back({kind, port, type}); };
  switch (moduleType) {
    case 1:
    case 9:
      add(6, kClockPortTypeCoaxialSPDIF);
      for (std::uint32_t p = 0; p < 4; ++p) add(p, kClockPortTypeAES);
      break;
    case 2:
    case 10:
      add(6, kClockPortTypeCoaxialSPDIF);
      add(4, kClockPortTypeOpticalADAT);
      break;
    case 4:
      add(4, kClockPortTypeOpticalADAT);
      add(5, kClockPortTypeOpticalADAT);
      break;
    case 7:
    case 11:
      add(6, kClockPortTypeCoaxialSPDIF);
      add(0, kClockPortTypeAES);
      add(4, kClockPortTypeOpticalADAT);
      break;
    case 3:
    case 6:
    case 8:
      add(6, kClockPortTypeCoaxialSPDIF);
      break;
    default:
      break;
  }
}

void Kesto2TClockSourceManager::removeIOModule(UInt32 slot) {
  std::lock_guard lock(mutex_);
  const std::uint32_t kind = KindForSlot(slot);
  // Entries behind the erased ones move down, which lowers their IDs.
  std::erase_if(sources_, [&](const _MarivaneIO2DeviceClockSource& s) { return s.kind == kind; });
}

void Kesto2TClockSourceManager::setOpticalIsSPDIF(UInt32 slot, bool isSPDIF) {
  std::lock_guard lock(mutex_);
  const std::uint32_t kind = KindForSlot(slot);
  for (auto& s : sources_) {
    // Only the port type changes; position, kind and port stay, so the ID remains valid.
    if (s.kind == kind && IsOptical(s.portType)) s.portType = isSPDIF ? kClockPortTypeOpticalSPDIF : kClockPortTypeOpticalADAT;
  }
}

OSStatus Kesto2TClockSourceManager::getNumberOfClockSources(UInt32* outCount) const {
  // count() locks the mutex itself, and std::mutex is not recursive, so no lock may be held here.
  if (outCount != nullptr) *outCount = count();
  return 0;
}

_MarivaneIO2DeviceClockSource Kesto2TClockSourceManager::clockSourceForID(UInt32 id) const {
  std::lock_guard lock(mutex_);
  // An ID past the end yields the internal clock.
  if (id >= sources_.size()) return sources_.front();
  return sources_[id];
}

void Kesto2TClockSourceManager::setClockSource(const _MarivaneIO2DeviceClockSource& source) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < sources_.size(); ++i) {
    // The port type is left out of the match, so a source is still found after its optical port
    // changes mode. Without a match the selection stays as it was.
    if (sources_[i].kind == source.kind && sources_[i].port == source.port) {
      current_ = static_cast<UInt32>(i);
      return;
    }
  }
}

_MarivaneIO2DeviceClockSource Kesto2TClockSourceManager::currentClockSource() {
  std::lock_guard lock(mutex_);
  // Removing a module can leave the index past the end of the shorter
  // list: the internal clock is then current.
  if (current_ >= sources_.size()) current_ = 0;
  return sources_[current_];
}

CFStringRef Kesto2TClockSourceManager::clockSourceNameForID(UInt32 id) const {
  // The overload takes the lock. Without a unit, index 7 lies above both rate ranges, so ADAT
  // ports are named N/A.
  return clockSourceNameForID(id, unit_ != nullptr ? unit_->getSampleRate() : 7);
}

CFStringRef Kesto2TClockSourceManager::clockSourceNameForID(UInt32 id, UInt32 sampleRateIndex) const {
  std::lock_guard lock(mutex_);
  if (id >= sources_.size()) return CFSTR("ERROR");
  const _MarivaneIO2DeviceClockSource& source = sources_[id];
  switch (source.kind) {
    case kClockSourceInternal:
      return CFSTR("Internal");
    case kClockSourceWordClock:
      return CFSTR("Word Clock");
    case kClockSourceOptionCard:
      return CFSTR("Option");
    case kClockSourceModuleSlot0:
    case kClockSourceModuleSlot1:
      break;
    default:
      return CFSTR("Option");
  }
  int sameType = 0;
  // Counts ADAT and optical S/PDIF together, so switching one port's mode does not renumber the
  // ports behind it. With one optical port ahead, the next is ADAT 9-10 or SPDIF Opt 3-4.
  int optical = 0;
  for (UInt32 i = 0; i < id; ++i) {
    if (sources_[i].portType == source.portType) ++sameType;
    if (IsOptical(sources_[i].portType)) ++optical;
  }
  switch (source.portType) {
    case kClockPortTypeAES:
      return CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("AES %d-%d"), 2 * sameType + 1,
                                      2 * sameType + 2);
    case kClockPortTypeOpticalADAT:
      if (sampleRateIndex <= 1)
        return CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("ADAT %d-%d"), 8 * optical + 1,
                                        8 * optical + 2);
      if (sampleRateIndex <= 3)
        return CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("SMUX %d-%d"), 8 * optical + 1,
                                        8 * optical + 2);
      return CFSTR("N/A");
    case kClockPortTypeOpticalSPDIF:
      return CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("SPDIF Opt %d-%d"), 2 * optical + 1,
                                      2 * optical + 2);
    case kClockPortTypeCoaxialSPDIF:
      return CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("SPDIF Coax %d-%d"), 2 * sameType + 1,
                                      2 * sameType + 2);
    default:
      return CFSTR("Option");
  }
}
