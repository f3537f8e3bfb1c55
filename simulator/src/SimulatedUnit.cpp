// The simulated unit and its kernel-driver stand-in.

#include "simulator/SimulatedUnit.h"

#include "simulator/FirmwareImage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "Internal.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "dispatch/KeptFile.h"
#include "dispatch/dispatch.h"

namespace sim {

namespace {

constexpr double kSampleRates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr std::uint8_t kDefaultRateIndex = 1;
// While streaming the unit processes its rings as often as what it shows
// needs it: every millisecond while the record ring carries a signal (the
// host reads it a buffer after it was recorded), every 10 ms while the
// playback ring carries sound (the meters move), and otherwise only at
// each ring wrap, where the time-stamp region takes the wrap.
constexpr std::uint64_t kTickNanos = 1'000'000;
constexpr std::uint64_t kMeterTickNanos = 10'000'000;
// The time-stamp region takes a wrap this long after it, as a transfer's
// completion does: never in the same instant as the host's IO cycle, which
// falls on a wrap (the host's cycles are multiples of its buffer from a
// zero time stamp).
constexpr std::uint64_t kWrapLagNanos = 50'000;
constexpr std::uint64_t kIdleTickNanos = 10'000'000;    // metering while not streaming
// How long silence is still written after the last signal ends: a reader
// that is late sees the loudest of the writes it missed, and only the
// writes after that bring it down to silence (a reader reads every 50 ms).
constexpr std::uint64_t kIdleFallNanos = 1'000'000'000;
// Output pair routing: destination 16 is the headphone output; a source
// from 128 up is a playback ring pair (128 + pair). The eight software
// returns of the mixers read the ring pairs 17-20.
constexpr std::uint8_t kHeadphoneRouteDestination = 16;
constexpr std::uint8_t kPlaybackRouteSource = 128;
constexpr std::size_t kFirstSoftwareReturnPair = 17;
constexpr std::size_t kSoftwareReturns = 8;
// The state file is written once a burst of changes has been quiet for a
// second (a fader drag stores once, after it ends), and at the latest ten
// seconds after the first change that is not yet stored; a failed write is
// made again until it lands (dispatch/KeptFile.h).
constexpr std::uint64_t kSaveDelayNanos = 1'000'000'000;
constexpr std::uint64_t kSaveLatestNanos = 10'000'000'000;
// A size no unit's state file reaches (a few kilobytes).
constexpr std::size_t kMaxStateFileBytes = std::size_t{4} << 20;
constexpr std::size_t kTimeStampRegionSize = 16;
constexpr std::size_t kBAR0RegisterCount = 33;

std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void WriteU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::vector<std::uint8_t> U32Bytes(std::uint32_t v) {
  std::vector<std::uint8_t> out(4);
  WriteU32(out.data(), v);
  return out;
}
std::vector<std::uint8_t> U64Bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
std::uint32_t SettingKey(std::uint8_t property, std::uint8_t index1, std::uint8_t index2) {
  return (static_cast<std::uint32_t>(property) << 16) | (static_cast<std::uint32_t>(index1) << 8) | index2;
}

// Device properties whose set packets are actions rather than settings.
bool IsAction(std::uint8_t property) {
  switch (property) {
    case property::kClearMeters:
    case property::kResetRouting:
    case property::kFunctionalTestMode:
    case property::kFunctionalTestReadTemperature:
    case property::kFirmwareUpdateDFUMode:
    case property::kFirmwareUpdateComplete:
    case property::kFirmwareUpdateWritePacket:
    case property::kRestartPSoCFirmware:
      return true;
    default:
      return false;
  }
}

// Zero-filled memory for a region that the host maps.
struct Region {
  explicit Region(std::size_t bytes) : size(std::max<std::size_t>(bytes, 16)), data(new std::uint8_t[size]()) {}
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

// What the inspection records keep: the latest entries of each kind, few
// enough that a unit serving an audio server for hours reaches its bound in
// its first minutes (a packet is 120 bytes, a request block is the caller's
// size). Method selectors are 4 bytes, and a test of a caller retrying for
// good counts 10000 of them.
constexpr std::size_t kPacketRecordLimit = 2048;
constexpr std::size_t kMiscRecordLimit = 2048;
constexpr std::size_t kMiscRecordByteLimit = 256 * 1024;
constexpr std::size_t kMethodRecordLimit = 16384;

template <typename T>
void Record(std::deque<T>& records, T value, std::size_t limit) {
  if (records.size() >= limit) records.pop_front();
  records.push_back(std::move(value));
}

// The miscellaneous requests, bounded in entries and in the bytes of their
// blocks together.
void RecordMiscRequest(std::deque<MiscRequestRecord>& records, std::size_t& bytes, MiscRequestRecord value) {
  bytes += value.block.size();
  records.push_back(std::move(value));
  while (records.size() > kMiscRecordLimit || (bytes > kMiscRecordByteLimit && records.size() > 1)) {
    bytes -= records.front().block.size();
    records.pop_front();
  }
}

std::uint32_t SetPacketKey(std::uint8_t property, std::uint8_t index1, std::uint8_t index2) {
  return (std::uint32_t{property} << 16) | (std::uint32_t{index1} << 8) | index2;
}

struct Injection {
  int selector;
  IOReturn status;
  int remaining;  // < 0: until cleared
};

}  // namespace

class SimulatedUnit::Impl : public iokit::UserClientDriver, public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(const UnitConfig& config)
      : config_(config),
        playback_(static_cast<std::size_t>(config.ringSize) * config.playbackChannels * 4),
        record_(static_cast<std::size_t>(config.ringSize) * config.recordChannels * 4),
        timeStamps_(kTimeStampRegionSize),
        meters_(SimulatedUnit::kMeterRegionSize) {
    if (config_.deviceUID.empty()) {
      char text[40];
      std::snprintf(text, sizeof text, "MarivaneIO2-%016llX", static_cast<unsigned long long>(config_.unitUID));
      config_.deviceUID = text;
    }
    if (config_.thunderboltUID == 0) config_.thunderboltUID = (config_.unitUID << 4) | 0x0010'0000'0000'0000ull;
    config_.thunderboltUID &= ~0xFull;
    // Every module has an identifier of its own: one derived from the
    // unit's where the description gives none.
    for (std::size_t slot = 0; slot < 2; ++slot)
      if (config_.moduleUIDs[slot] == 0 && config_.moduleTypes[slot] != 0)
        config_.moduleUIDs[slot] = 0x00A6'0000'0000'0000ull ^ (config_.unitUID << 4) ^ (slot + 1);
    bootloaderStatus_ = config_.bootloaderStatus;
    moduleTypes_ = config_.moduleTypes;
    optionCardType_ = config_.optionCardType;
    versions_ = config_.versions;
    notReadyReads_ = config_.bootloaderNotReadyReads;
    powerSwitch_ = config_.powerSwitchOn;
    clockLocked_ = config_.externalClockLocked;
    queue_ = dispatch_queue_create("com.marivane.simulator.unit", DISPATCH_QUEUE_SERIAL);
    if (!config_.stateDirectory.empty()) {
      dispatch::KeptFile::Options options;
      options.path = statePath();
      options.description = "the unit's state " + options.path;
      options.maxBytes = kMaxStateFileBytes;
      options.quietNanos = kSaveDelayNanos;
      options.gatherNanos = kSaveLatestNanos;
      options.log = [](const std::string& line) { std::fprintf(stderr, "simulator: %s\n", line.c_str()); };
      stateFile_ = std::make_unique<dispatch::KeptFile>(
          options, [this](CFDictionaryRef root, bool late) { takeState(root, late); },
          [this] { return stateSnapshot(); });
      stateFile_->load();
    }
  }

  ~Impl() override {
    stopTimer();
    stopIdleTimer();
    if (queue_) dispatch_release(queue_);
  }

  // ---- registry presence ------------------------------------------------

  void plug() {
    std::lock_guard<std::mutex> lock(plugMutex_);
    if (service_) return;
    iokit::EntryPtr sw = detail::Topology::Shared().switchAt(config_.socketID, config_.chainPosition);
    sw->setNumberProperty("UID", static_cast<std::int64_t>(config_.thunderboltUID));
    iokit::EntryPtr port = detail::Topology::Shared().devicePortOf(sw);
    iokit::EntryPtr pci =
        iokit::Entry::Create("IOPCIDevice", {"IOService", "IORegistryEntry"}, "pci-bridge", "0");
    std::uint8_t revision[4];
    WriteU32(revision, config_.revisionID);
    pci->setDataProperty("revision-id", revision, sizeof revision);
    iokit::Attach(pci, port);
    iokit::RegisterService(pci);
    iokit::EntryPtr service =
        iokit::Entry::Create(kUnitDriverClassName, {kUnitDriverBaseClassName, "IOService", "IORegistryEntry"},
                             kUnitDriverClassName, "");
    service->setStringProperty("Device UID", config_.deviceUID);
    service->setNumberProperty("Buffer Frame Size", config_.ringSize);
    service->setStringProperty("Thunderbolt Path", port->path());
    service->setDriver(shared_from_this());
    iokit::Attach(service, pci);
    {
      std::lock_guard<std::mutex> stateLock(mutex_);
      pci_ = pci;
      service_ = service;
      switch_ = sw;
    }
    iokit::RegisterService(service);
    refreshIdleMeters();
  }

  void unplug() {
    std::lock_guard<std::mutex> lock(plugMutex_);
    iokit::EntryPtr pci;
    {
      std::lock_guard<std::mutex> stateLock(mutex_);
      if (!service_) return;
      pci = pci_;
      pci_ = nullptr;
      service_ = nullptr;
      getAllsWaiting_ = 0;  // a unit pulled out answers nothing more
      heldAnswers_.clear();
      stopEngineLocked();
    }
    stopTimer();
    stopIdleTimer();
    iokit::Terminate(pci);
    saveState();
  }

  // ---- user client ------------------------------------------------------

  IOReturn open(iokit::Connection& connection, std::uint32_t type) override {
    if (type != 0) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    openConnections_++;
    return kIOReturnSuccess;
  }

  void close(iokit::Connection&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openConnections_ > 0) openConnections_--;
  }

  IOReturn externalMethod(iokit::Connection&, std::uint32_t selector, iokit::MethodArguments& args) override {
    std::vector<Packet> replies;
    IOReturn status;
    bool startTimerNow = false;
    bool stopTimerNow = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Record(methodCalls_, selector, kMethodRecordLimit);
      if (auto injected = takeInjection(static_cast<int>(selector))) {
        args.scalarOutputCount = 0;
        args.structureOutputSize = 0;
        return *injected;
      }
      args.scalarOutputCount = 0;
      const auto* in = static_cast<const std::uint8_t*>(args.structureInput);
      const std::size_t inSize = in ? args.structureInputSize : 0;
      switch (selector) {
        case kMethodOpen:
        case kMethodClose:
          args.structureOutputSize = 0;
          status = kIOReturnSuccess;
          break;
        case kMethodStartHardware:
          args.structureOutputSize = 0;
          if (inSize < 4) {
            status = kIOReturnBadArgument;
            break;
          }
          sampleDepth_ = ReadU32(in);
          startTimerNow = !running_;
          startEngineLocked();
          status = kIOReturnSuccess;
          break;
        case kMethodStopHardware:
          args.structureOutputSize = 0;
          stopTimerNow = running_;
          stopEngineLocked();
          status = kIOReturnSuccess;
          break;
        case kMethodSendCommand:
          args.structureOutputSize = 0;
          status = commandLocked(in, inSize, replies);
          break;
        case kMethodMiscRequest:
          status = miscRequestLocked(in, inSize, args, replies);
          break;
        default:
          args.structureOutputSize = 0;
          status = kIOReturnBadArgument;
          break;
      }
    }
    if (startTimerNow) {
      stopIdleTimer();
      startTimer();
    }
    if (stopTimerNow) {
      stopTimer();
      refreshIdleMeters(false);
    }
    for (const Packet& p : replies) sendPacket(p);
    return status;
  }

  IOReturn mapMemory(iokit::Connection&, std::uint32_t memoryType, IOOptionBits,
                     iokit::MemoryMapping& mapping) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failedMappings_.count(memoryType)) return kIOReturnNoMemory;
    switch (memoryType) {
      case kMemoryPlayback:
        mapping = {playback_.data.get(), playback_.size};
        break;
      case kMemoryRecord:
        mapping = {record_.data.get(), record_.size};
        break;
      case kMemoryTimeStamp:
        mapping = {timeStamps_.data.get(), kTimeStampRegionSize};
        break;
      case kMemoryMeters:
        mapping = {meters_.data.get(), meters_.size};
        break;
      default:
        return kIOReturnBadArgument;
    }
    return kIOReturnSuccess;
  }

  // ---- packets ----------------------------------------------------------

  IOReturn commandLocked(const std::uint8_t* in, std::size_t size, std::vector<Packet>& replies) {
    if (size != Packet::kSize) return kIOReturnBadArgument;
    Packet packet;
    std::copy_n(in, Packet::kSize, packet.bytes.begin());
    if (packet.length() > Packet::kMaxData) return kIOReturnBadArgument;
    Record(received_, packet, kPacketRecordLimit);
    if (packet.type() == kMessageSet || packet.type() == kMessageSetData)
      ++setPacketCounts_[SetPacketKey(packet.property(), packet.index1(), packet.index2())];
    const std::uint8_t p = packet.property();
    switch (packet.type()) {
      case kMessageSet:
      case kMessageSetData:
        applySetLocked(packet, replies);
        return kIOReturnSuccess;
      case kMessageGet:
        answerGetLocked(p, packet.index1(), packet.index2(), replies);
        return kIOReturnSuccess;
      case kMessageGetAll:
        // Held: the answers, made now, reach the host when let go.
        if (getAllHeld_) {
          ++getAllsWaiting_;
          answerGetAllLocked(heldAnswers_);
        } else {
          answerGetAllLocked(replies);
        }
        return kIOReturnSuccess;
      default:
        return kIOReturnBadArgument;
    }
  }

  void applySetLocked(const Packet& packet, std::vector<Packet>& replies) {
    const std::uint8_t p = packet.property();
    const std::vector<std::uint8_t> data = packet.data();
    const std::uint8_t d0 = data.empty() ? 0 : data[0];
    switch (p) {
      case property::kSampleRate:
        if (d0 < 6) setRateIndexLocked(d0);
        // A unit on an external clock (a unit behind the first on the
        // chain) locks to it again at the rate it was given and reports
        // the lock, as it does whenever the lock comes back.
        if (clockLocked_) replies.push_back(ReportPacket(property::kExternalClockLock, 0, 0, {1}));
        break;
      case property::kResetRouting:
        // Back to the default routing: the pair sources it was told.
        for (auto it = settings_.begin(); it != settings_.end();) {
          it = (it->first >> 16) == 21 ? settings_.erase(it) : std::next(it);
        }
        markDirtyLocked();
        break;
      case property::kFirmwareUpdateDFUMode:
        firmwareType_ = d0;
        firmwareMode_ = true;
        ackCounter_ = 0;
        firmwareData_[d0].clear();
        if (d0 == 1) {
          bootloaderStatus_ = 2;
          bootloader_.reset();
        }
        if (d0 == 7 || d0 == 9) replies.push_back(ackLocked());
        break;
      case property::kFirmwareUpdateWritePacket:
        if (packetsToLose_ != 0) {
          if (packetsToLose_ > 0) --packetsToLose_;
          break;
        }
        firmwareData_[firmwareType_].insert(firmwareData_[firmwareType_].end(), data.begin(), data.end());
        replies.push_back(ackLocked());
        break;
      case property::kFirmwareUpdateComplete: {
        std::uint8_t type = packet.index1();
        if (type == 7 || type == 9) replies.push_back(ackLocked());
        replies.push_back(Packet::Make(kMessageSet, property::kFirmwareUpdateComplete, type, 0,
                                       {checkReceivedImageLocked(type)}));
        firmwareMode_ = false;
        break;
      }
      case property::kRestartPSoCFirmware:
        firmwareMode_ = false;
        restartLocked(replies);
        break;
      default:
        break;
    }
    if (IsAction(p)) return;
    settings_[SettingKey(p, packet.index1(), packet.index2())] = data;
    markDirtyLocked();
  }

  // The result of a streamed transfer: an image of the test form is checked
  // (every byte, the sum, the kind) and, when intact, runs after the next
  // restart; other data gets the configured result.
  std::uint8_t checkReceivedImageLocked(std::uint8_t type) {
    const std::vector<std::uint8_t>& data = firmwareData_[type];
    if (!LooksLikeFirmwareImage(data)) return firmwareCompleteResult_;
    const std::optional<FirmwareImageInfo> image = CheckFirmwareImage(data);
    const std::uint8_t kind = (type == 9) ? 7 : type;
    if (!image || image->kind != kind) {
      imageRejections_++;
      return kImageRejected;
    }
    if (firmwareCompleteResult_ == 0 && type < versions_.size())
      pendingVersions_[type] = Version{image->major, image->minor, image->build};
    return firmwareCompleteResult_;
  }

  // The unit restarts: new firmware runs, and the unit reports the power
  // cycle of its restart and its modules.
  void restartLocked(std::vector<Packet>& replies) {
    for (const auto& [index, version] : pendingVersions_) versions_[index] = version;
    if (!pendingVersions_.empty()) markDirtyLocked();
    pendingVersions_.clear();
    replies.push_back(ReportPacket(property::kUserPowerSwitchOn, 0, 0, {0}));
    replies.push_back(ReportPacket(property::kUserPowerSwitchOn, 0, 0, {1}));
    powerSwitch_ = true;
    for (std::uint8_t slot = 0; slot < 2; ++slot)
      replies.push_back(ReportPacket(property::kIOModuleType, slot, 0, {moduleTypes_[slot]}));
  }

  Packet ackLocked() {
    ackCounter_++;
    return Packet::Make(kMessageSetData, property::kFirmwareUpdateStepACK, 0, 0, U32Bytes(ackCounter_));
  }

  std::optional<std::vector<std::uint8_t>> stateValueLocked(std::uint8_t p, std::uint8_t i1, std::uint8_t i2) const {
    switch (p) {
      case property::kIOModuleType:
        if (i1 < 2) return std::vector<std::uint8_t>{moduleTypes_[i1]};
        return std::nullopt;
      case property::kOptionCardType:
        return std::vector<std::uint8_t>{optionCardType_};
      case property::kUserPowerSwitchOn:
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(powerSwitch_ ? 1 : 0)};
      case property::kExternalClockLock:
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(clockLocked_ ? 1 : 0)};
      case property::kSampleRate:
        return std::vector<std::uint8_t>{rateIndex_};
      case property::kVersionInfo: {
        if (i1 == 11 || i1 == 12) return std::vector<std::uint8_t>{0, 0, moduleTypes_[i1 - 11]};
        if (i1 >= versions_.size()) return std::nullopt;
        const Version& v = versions_[i1];
        return std::vector<std::uint8_t>{v.major, v.minor, v.build};
      }
      case property::kUID:
        switch (i1) {
          case 3: return U64Bytes(config_.unitUID);
          case 5: return U64Bytes(config_.optionCardUID);
          case 7: return U64Bytes(config_.moduleUIDs[0]);
          case 9: return U64Bytes(config_.moduleUIDs[1]);
          default: return std::nullopt;
        }
      case property::kUnitConverterDelay:
        if (i2 < 6) return std::vector<std::uint8_t>{config_.converterDelays[i1 ? 1 : 0][i2]};
        return std::nullopt;
      default:
        break;
    }
    auto it = settings_.find(SettingKey(p, i1, i2));
    if (it == settings_.end()) return std::nullopt;
    return it->second;
  }

  static Packet ReportPacket(std::uint8_t p, std::uint8_t i1, std::uint8_t i2, const std::vector<std::uint8_t>& data) {
    return Packet::Make(data.size() == 1 ? kMessageSet : kMessageSetData, p, i1, i2, data);
  }

  void answerGetLocked(std::uint8_t p, std::uint8_t i1, std::uint8_t i2, std::vector<Packet>& replies) {
    if (auto value = stateValueLocked(p, i1, i2)) replies.push_back(ReportPacket(p, i1, i2, *value));
  }

  void answerGetAllLocked(std::vector<Packet>& replies) {
    for (const auto& [key, data] : settings_) {
      std::uint8_t p = static_cast<std::uint8_t>(key >> 16);
      if (p == property::kSampleRate) continue;
      replies.push_back(ReportPacket(p, static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key), data));
    }
    replies.push_back(ReportPacket(property::kSampleRate, 0, 0, {rateIndex_}));
    replies.push_back(ReportPacket(property::kExternalClockLock, 0, 0, {static_cast<std::uint8_t>(clockLocked_)}));
    replies.push_back(ReportPacket(property::kRequestAllComplete, 0, 0, {1}));
  }

  // ---- miscellaneous requests ---------------------------------------------

  IOReturn miscRequestLocked(const std::uint8_t* in, std::size_t size, iokit::MethodArguments& args,
                             std::vector<Packet>& replies) {
    auto* out = static_cast<std::uint8_t*>(args.structureOutput);
    const std::size_t capacity = out ? args.structureOutputSize : 0;
    args.structureOutputSize = 0;
    if (size < 4) return kIOReturnBadArgument;
    const std::uint32_t request = ReadU32(in);
    RecordMiscRequest(misc_, miscBytes_, MiscRequestRecord{request, std::vector<std::uint8_t>(in, in + size)});
    if (request > kMiscSneakyBit) return kIOReturnBadArgument;
    if (request == kMiscKextVersion) {
      if (capacity < 4) return kIOReturnBadArgument;
      out[0] = config_.driverVersion.major;
      out[1] = config_.driverVersion.minor;
      out[2] = config_.driverVersion.build;
      out[3] = 0;
      args.structureOutputSize = 4;
      return kIOReturnSuccess;
    }
    if (size < 8) return kIOReturnBadArgument;
    const std::uint32_t value = ReadU32(in + 4);
    switch (request) {
      case kMiscRemoteI2CConnection:
      case kMiscPrepareFirmwareUpdate:
      case kMiscResumePSoCQueue:
      case kMiscEnableTimeStamp:
      case kMiscSetSneaky:
      case kMiscSetSyncPauses:
        if (size != 8) return kIOReturnBadArgument;
        return setRequestLocked(request, value, replies);
      case kMiscWriteRemoteI2C: {
        if (size < 8 + static_cast<std::size_t>(value)) return kIOReturnBadArgument;
        if (!i2cOpen_) return kIOReturnNotOpen;
        bootloader_.write(in + 8, value);
        if (bootloader_.exitRequested()) {
          // The microcontroller restarts its application (the one it was
          // given, when its rows say their version): the unit goes through
          // a power cycle and reports it.
          if (auto version = bootloader_.programmedVersion()) {
            versions_[1] = Version{version->major, version->minor, version->build};
            markDirtyLocked();
          }
          bootloaderStatus_ = 1;
          firmwareMode_ = false;
          if (config_.restartReportsPowerOff)
            replies.push_back(ReportPacket(property::kUserPowerSwitchOn, 0, 0, {0}));
          replies.push_back(ReportPacket(property::kUserPowerSwitchOn, 0, 0, {1}));
          powerSwitch_ = true;
        }
        return kIOReturnSuccess;
      }
      case kMiscReadRemoteI2C: {
        const std::size_t rounded = (static_cast<std::size_t>(value) + 3) & ~std::size_t{3};
        if (capacity < rounded) return kIOReturnBadArgument;
        if (!i2cOpen_) return kIOReturnNotOpen;
        std::vector<std::uint8_t> bytes = bootloader_.read(rounded);
        std::copy(bytes.begin(), bytes.end(), out);
        args.structureOutputSize = rounded;
        return kIOReturnSuccess;
      }
      default:
        break;
    }
    // Form R: the driver writes `value` bytes.
    if (size != 8 || capacity < value) return kIOReturnBadArgument;
    std::vector<std::uint8_t> answer;
    switch (request) {
      case kMiscBootloaderStatus:
        if (notReadyReads_ > 0) {
          notReadyReads_--;
          answer = U32Bytes(0);
        } else {
          answer = U32Bytes(bootloaderStatus_);
        }
        break;
      case kMiscOverUnderflow:
        answer = U32Bytes((overflow_ ? 2u : 0u) | (underflow_ ? 1u : 0u));
        overflow_ = underflow_ = false;
        break;
      case kMiscBAR0Registers: {
        answer.assign(kBAR0RegisterCount * 4, 0);
        WriteU32(answer.data(), static_cast<std::uint32_t>(sampleTimeLocked()));
        WriteU32(answer.data() + 4, config_.ringSize);
        WriteU32(answer.data() + 8, running_ ? 1 : 0);
        WriteU32(answer.data() + 12, rateIndex_);
        break;
      }
      case kMiscCurrentAIM:
        answer = U32Bytes(config_.aim);
        break;
      case kMiscSneakyBit:
        answer = U32Bytes(sneaky_ ? 1 : 0);
        break;
      default:  // 9, 12
        break;
    }
    std::memset(out, 0, value);
    std::copy_n(answer.begin(), std::min<std::size_t>(answer.size(), value), out);
    args.structureOutputSize = value;
    return kIOReturnSuccess;
  }

  IOReturn setRequestLocked(std::uint32_t request, std::uint32_t value, std::vector<Packet>&) {
    switch (request) {
      case kMiscRemoteI2CConnection:
        i2cOpen_ = value != 0;
        break;
      case kMiscPrepareFirmwareUpdate:
        prepareFirmwareUpdate_ = value != 0;
        break;
      case kMiscResumePSoCQueue:
        queueResumes_++;
        break;
      case kMiscEnableTimeStamp:
        timeStampEnabled_ = value != 0;
        if (timeStampEnabled_ && running_) writeTimeStampLocked(lastWrap_.first, lastWrap_.second);
        break;
      case kMiscSetSneaky:
        sneaky_ = value != 0;
        break;
      case kMiscSetSyncPauses:
        syncPauses_ = value;
        break;
      default:
        return kIOReturnBadArgument;
    }
    return kIOReturnSuccess;
  }

  // ---- the unit's own packets -------------------------------------------

  void sendPacket(const Packet& packet) { sendRaw(packet.bytes.data(), packet.bytes.size()); }

  void holdGetAll(bool hold) {
    std::vector<Packet> replies;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      getAllHeld_ = hold;
      if (hold) return;
      replies.swap(heldAnswers_);
      getAllsWaiting_ = 0;
    }
    for (const Packet& p : replies) sendPacket(p);
  }
  int getAllsWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return getAllsWaiting_;
  }

  void sendRaw(const void* body, std::size_t size) {
    iokit::EntryPtr service;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      service = service_;
    }
    if (!service) return;
    for (const auto& connection : service->connections()) {
      if (connection->hasNotificationPort()) connection->sendMessage(body, size);
    }
  }

  void frontPanelChange(std::uint8_t p, std::uint8_t i1, std::uint8_t i2, const std::vector<std::uint8_t>& data) {
    Packet packet = ReportPacket(p, i1, i2, data);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (p == property::kSampleRate && !data.empty() && data[0] < 6) setRateIndexLocked(data[0]);
      if (p == property::kUserPowerSwitchOn) powerSwitch_ = !data.empty() && data[0] != 0;
      if (p == property::kExternalClockLock) clockLocked_ = !data.empty() && data[0] != 0;
      // A module or option card changed, or a part reports a new version:
      // later questions get the new answer.
      if (p == property::kIOModuleType && i1 < 2 && !data.empty()) moduleTypes_[i1] = data[0];
      if (p == property::kOptionCardType && !data.empty()) optionCardType_ = data[0];
      if (p == property::kVersionInfo && i1 < versions_.size() && data.size() >= 3)
        versions_[i1] = Version{data[0], data[1], data[2]};
      if (!IsAction(p) && stateValueLockedIsSetting(p)) {
        settings_[SettingKey(p, i1, i2)] = packet.data();
        markDirtyLocked();
      }
    }
    sendPacket(packet);
  }

  static bool stateValueLockedIsSetting(std::uint8_t p) {
    switch (p) {
      case property::kUserPowerSwitchOn:
      case property::kExternalClockLock:
      case property::kRequestAllComplete:
      case property::kIOModuleType:
      case property::kOptionCardType:
      case property::kVersionInfo:
      case property::kUID:
      case property::kUnitConverterDelay:
      case property::kFirmwareUpdateStepACK:
        return false;
      default:
        return true;
    }
  }

  // ---- the audio engine -------------------------------------------------

  double rateLocked() const { return kSampleRates[rateIndex_ < 6 ? rateIndex_ : kDefaultRateIndex]; }

  std::uint64_t sampleTimeAtLocked(std::uint64_t host) const {
    if (!running_) return stoppedSampleTime_;
    if (host <= anchorHost_) return anchorSample_;
    long double frames = static_cast<long double>(host - anchorHost_) * rateLocked() / 1e9L;
    return anchorSample_ + static_cast<std::uint64_t>(frames);
  }
  std::uint64_t sampleTimeLocked() const { return sampleTimeAtLocked(dispatch::HostTimeNanos()); }

  std::uint64_t hostTimeOfSampleLocked(std::uint64_t sample) const {
    long double frames = static_cast<long double>(sample) - static_cast<long double>(anchorSample_);
    long double host = static_cast<long double>(anchorHost_) + frames * 1e9L / rateLocked();
    return host <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(host));
  }

  // A rate change while running takes effect now: the audio up to now moves
  // at the old rate, and the sample clock goes on from where it is.
  void setRateIndexLocked(std::uint8_t index) {
    if (index == rateIndex_) return;
    if (running_) {
      processLocked();
      std::uint64_t now = dispatch::HostTimeNanos();
      anchorSample_ = sampleTimeAtLocked(now);
      anchorHost_ = now;
    }
    rateIndex_ = index;
    if (running_) armTickLocked(nextTickLocked());  // the next wrap moved
  }

  void startEngineLocked() {
    if (running_) return;
    running_ = true;
    idleQuietUntil_ = 0;  // the engine's own writes take over
    anchorHost_ = dispatch::HostTimeNanos();
    anchorSample_ = 0;
    processed_ = 0;
    lastWrap_ = {0, anchorHost_};
    if (timeStampEnabled_) writeTimeStampLocked(0, anchorHost_);
  }

  void stopEngineLocked() {
    if (!running_) return;
    processLocked();
    stoppedSampleTime_ = processed_;
    running_ = false;
    // A last write that carried playback sound falls to silence like an
    // ended signal does: the idle writes go on until then (without them it
    // would stand until the next signal, the bars frozen at the level the
    // host last played).
    idleQuietUntil_ = std::max(idleQuietUntil_, playbackSoundUntil_);
  }

  void writeTimeStampLocked(std::uint64_t sample, std::uint64_t host) {
    auto* words = reinterpret_cast<std::uint64_t*>(timeStamps_.data.get());
    std::atomic_ref<std::uint64_t>(words[0]).store(sample, std::memory_order_release);
    std::atomic_ref<std::uint64_t>(words[1]).store(host, std::memory_order_release);
  }

  std::pair<std::uint64_t, std::uint64_t> readTimeStamp() const {
    auto* words = reinterpret_cast<std::uint64_t*>(timeStamps_.data.get());
    return {std::atomic_ref<std::uint64_t>(words[0]).load(std::memory_order_acquire),
            std::atomic_ref<std::uint64_t>(words[1]).load(std::memory_order_acquire)};
  }

  std::int32_t signalSample(std::uint32_t channel, std::uint64_t frame, std::uint32_t ringPos) const {
    const ChannelSignal* signal = channel < config_.signals.size() ? &config_.signals[channel] : nullptr;
    ChannelSignal loop;
    if (!signal && config_.loopBack) {
      loop.kind = ChannelSignal::Kind::LoopBack;
      loop.sourceChannel = channel;
      signal = &loop;
    }
    if (!signal) return 0;
    switch (signal->kind) {
      case ChannelSignal::Kind::Silence:
        return 0;
      case ChannelSignal::Kind::Constant:
        return signal->value;
      case ChannelSignal::Kind::Sine: {
        double phase = 2.0 * M_PI * signal->frequency * static_cast<double>(frame) / rateLocked();
        return static_cast<std::int32_t>(std::lround(signal->value * std::sin(phase)));
      }
      case ChannelSignal::Kind::LoopBack: {
        if (signal->sourceChannel >= config_.playbackChannels) return 0;
        const auto* ring = reinterpret_cast<const std::int32_t*>(playback_.data.get());
        return std::atomic_ref<const std::int32_t>(
                   ring[static_cast<std::size_t>(ringPos) * config_.playbackChannels + signal->sourceChannel])
            .load(std::memory_order_relaxed);
      }
    }
    return 0;
  }

  static std::uint16_t MeterWord(std::uint32_t peak) {
    std::uint32_t level = std::min<std::uint32_t>(peak >> 17, 0x3FFF);
    bool over = peak >= 0x7FFFFF00u;
    return static_cast<std::uint16_t>(level | (over ? 0x8000 : 0));
  }

  static std::uint32_t Magnitude(std::int32_t s) {
    return s < 0 ? 0u - static_cast<std::uint32_t>(s) : static_cast<std::uint32_t>(s);
  }

  // The peak magnitude of each channel of `rows` interleaved rows, into
  // peaks[channel]. The ring's other side writes it meanwhile (ahead of
  // the part read here), hence the atomic loads.
  static void AddRowPeaks(const std::int32_t* row, std::uint32_t channels, std::uint32_t rows,
                          std::uint32_t* __restrict peaks) {
    for (std::uint32_t r = 0; r < rows; ++r, row += channels)
      for (std::uint32_t c = 0; c < channels; ++c) {
        const std::int32_t s = std::atomic_ref<const std::int32_t>(row[c]).load(std::memory_order_relaxed);
        peaks[c] = std::max(peaks[c], Magnitude(s));
      }
  }

  void processLocked() {
    if (!running_) return;
    const std::uint32_t ring = config_.ringSize;
    std::uint64_t target = sampleTimeLocked();
    if (target <= processed_) return;
    std::uint64_t first = processed_;
    if (target - first > ring) first = target - ring;  // a ring behind: only the last ring counts
    std::vector<std::uint32_t> recordPeak(config_.recordChannels, 0);
    std::vector<std::uint32_t> playbackPeak(config_.playbackChannels, 0);
    auto* rec = reinterpret_cast<std::int32_t*>(record_.data.get());
    const auto* play = reinterpret_cast<const std::int32_t*>(playback_.data.get());
    const bool anySignal = config_.loopBack || !config_.signals.empty();
    // In runs of whole rows that end at the ring's end.
    for (std::uint64_t frame = first; frame < target;) {
      const auto start = static_cast<std::uint32_t>(frame % ring);
      const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(target - frame, ring - start));
      AddRowPeaks(play + static_cast<std::size_t>(start) * config_.playbackChannels, config_.playbackChannels, rows,
                  playbackPeak.data());
      for (std::uint32_t i = 0; anySignal && i < rows; ++i) {
        const std::uint32_t pos = start + i;
        for (std::uint32_t c = 0; c < config_.recordChannels; ++c) {
          std::int32_t s = signalSample(c, frame + i, pos);
          std::atomic_ref<std::int32_t>(rec[static_cast<std::size_t>(pos) * config_.recordChannels + c])
              .store(s, std::memory_order_relaxed);
          recordPeak[c] = std::max(recordPeak[c], Magnitude(s));
        }
      }
      frame += rows;
    }
    processed_ = target;
    if (std::any_of(playbackPeak.begin(), playbackPeak.end(), [](std::uint32_t peak) { return peak != 0; }))
      playbackSoundUntil_ = dispatch::HostTimeNanos() + kIdleFallNanos;
    // Time stamps: the last ring wrap passed.
    std::uint64_t wrap = target - target % ring;
    if (wrap > lastWrap_.first) {
      lastWrap_ = {wrap, hostTimeOfSampleLocked(wrap)};
      if (timeStampEnabled_) writeTimeStampLocked(lastWrap_.first, lastWrap_.second);
    }
    writeMetersLocked(recordPeak, playbackPeak);
  }

  // The playback ring pair the headphone output plays. Its pair routing
  // (destination 16) names a ring pair as 128 + pair; with none stored (at
  // start, after a routing reset) it plays the first pair. A mixer or an
  // input as its source is not modelled: -1, silence.
  int headphonePlaybackPairLocked() const {
    auto it = settings_.find(SettingKey(property::kOutputPairRouting, kHeadphoneRouteDestination, 0));
    if (it == settings_.end() || it->second.empty()) return 0;
    return it->second[0] >= kPlaybackRouteSource ? it->second[0] - kPlaybackRouteSource : -1;
  }

  // Meter words from byte 4: outputs at 16 x slot + channel (playback ring
  // channels 0-31), inputs from word 96 (record ring channels), the eight
  // software returns from word 192 (ring pairs 17-20: the host's playback
  // channels 1-8), the headphone output at 216 and 217 (the ring pair its
  // routing names). The sequence byte at 0 counts up by one once every
  // write is complete.
  void writeMetersLocked(const std::vector<std::uint32_t>& recordPeak, const std::vector<std::uint32_t>& playbackPeak) {
    auto* words = reinterpret_cast<std::uint16_t*>(meters_.data.get() + 4);
    auto put = [words](std::size_t index, std::uint32_t peak) {
      if (index < SimulatedUnit::kMeterWordCount)
        std::atomic_ref<std::uint16_t>(words[index]).store(MeterWord(peak), std::memory_order_release);
    };
    auto playback = [&playbackPeak](std::size_t channel) {
      return channel < playbackPeak.size() ? playbackPeak[channel] : 0u;
    };
    for (std::size_t c = 0; c < playbackPeak.size() && c < 32; ++c) put(c, playbackPeak[c]);
    for (std::size_t c = 0; c < recordPeak.size() && c < 96; ++c) put(96 + c, recordPeak[c]);
    for (std::size_t r = 0; r < kSoftwareReturns; ++r) put(192 + r, playback(2 * kFirstSoftwareReturnPair + r));
    const int headphone = headphonePlaybackPairLocked();
    put(216, headphone < 0 ? 0 : playback(2 * static_cast<std::size_t>(headphone)));
    put(217, headphone < 0 ? 0 : playback(2 * static_cast<std::size_t>(headphone) + 1));
    // A release store: a reader that sees the new byte sees the words.
    std::atomic_ref<std::uint8_t> sequence(meters_.data[0]);
    sequence.store(static_cast<std::uint8_t>(sequence.load(std::memory_order_relaxed) + 1), std::memory_order_release);
  }

  // ---- metering while the computer does not stream -----------------------

  // A record channel carries a signal (loop-back counts as silence here:
  // nothing plays while the engine stands).
  bool idleSignalLocked() const {
    for (const ChannelSignal& signal : config_.signals)
      if ((signal.kind == ChannelSignal::Kind::Constant || signal.kind == ChannelSignal::Kind::Sine) && signal.value != 0)
        return true;
    return false;
  }

  // A signal, or one ended so lately that a reader's bars still fall.
  bool idleMetersMoveLocked() const {
    return idleSignalLocked() || dispatch::HostTimeNanos() < idleQuietUntil_;
  }

  // The peak of |sin| over the phases [a, b].
  static double SinePeak(double a, double b) {
    if (b - a >= M_PI) return 1.0;
    // A crest (pi/2 + n pi) inside the interval?
    const double n = std::ceil((a - M_PI / 2) / M_PI);
    if (M_PI / 2 + n * M_PI <= b) return 1.0;
    return std::max(std::fabs(std::sin(a)), std::fabs(std::sin(b)));
  }

  // Meter words of the record channels' signals over the time since the
  // last idle write; the playback words are silent. After the last signal
  // ends the unit goes on writing silence a little while, then rests.
  void writeIdleMetersLocked() {
    const std::uint64_t now = dispatch::HostTimeNanos();
    if (idleSignalLocked()) idleQuietUntil_ = now + kIdleFallNanos;
    const std::uint64_t from = idleMeteredUntil_ && idleMeteredUntil_ < now ? idleMeteredUntil_ : now - std::min<std::uint64_t>(now, kIdleTickNanos);
    idleMeteredUntil_ = now;
    std::vector<std::uint32_t> recordPeak(config_.recordChannels, 0);
    std::vector<std::uint32_t> playbackPeak(config_.playbackChannels, 0);
    for (std::size_t c = 0; c < recordPeak.size() && c < config_.signals.size(); ++c) {
      const ChannelSignal& signal = config_.signals[c];
      const double amplitude = std::fabs(static_cast<double>(signal.value));
      if (signal.kind == ChannelSignal::Kind::Constant) {
        recordPeak[c] = static_cast<std::uint32_t>(amplitude);
      } else if (signal.kind == ChannelSignal::Kind::Sine) {
        const double a = 2.0 * M_PI * signal.frequency * static_cast<double>(from) / 1e9;
        const double b = 2.0 * M_PI * signal.frequency * static_cast<double>(now) / 1e9;
        recordPeak[c] = static_cast<std::uint32_t>(std::lround(amplitude * SinePeak(a, b)));
      }
    }
    writeMetersLocked(recordPeak, playbackPeak);
  }

  // While plugged and not streaming: writes the meters now (unless the
  // engine just stopped: its last write stands until the next tick), and
  // every 10 ms while a channel carries a signal.
  void refreshIdleMeters(bool writeNow = true) {
    bool keepTicking = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (service_ && !running_) {
        if (writeNow) writeIdleMetersLocked();
        keepTicking = idleMetersMoveLocked();
      }
    }
    if (keepTicking)
      startIdleTimer();
    else
      stopIdleTimer();
  }

  void startIdleTimer() {
    std::weak_ptr<Impl> weak = weak_from_this();
    startSource(idleTimer_, kIdleTickNanos, [weak] {
      auto self = weak.lock();
      if (!self) return;
      bool rest = false;
      {
        std::lock_guard<std::mutex> inner(self->mutex_);
        if (self->service_ && !self->running_) self->writeIdleMetersLocked();
        rest = !self->idleMetersMoveLocked();
      }
      if (rest) self->stopIdleTimer();
    });
  }

  void stopIdleTimer() { stopSource(idleTimer_); }

  // Replaces the signal of one record channel (or of all with
  // kAllRecordChannels); false for a channel beyond the record channels.
  bool setSignal(std::uint32_t channel, const ChannelSignal& signal) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (channel != kAllRecordChannels && channel >= config_.recordChannels) return false;
      processLocked();  // the audio up to now carries the old signals
      if (config_.signals.size() < config_.recordChannels) {
        // Channels without an entry keep what they carried.
        const std::size_t had = config_.signals.size();
        config_.signals.resize(config_.recordChannels);
        for (std::size_t c = had; c < config_.signals.size(); ++c) {
          if (!config_.loopBack) continue;
          config_.signals[c].kind = ChannelSignal::Kind::LoopBack;
          config_.signals[c].sourceChannel = static_cast<std::uint32_t>(c);
        }
      }
      if (channel == kAllRecordChannels) {
        for (ChannelSignal& entry : config_.signals) entry = signal;
      } else {
        config_.signals[channel] = signal;
      }
      if (running_) armTickLocked(nextTickLocked());  // the record ring now carries a signal
    }
    refreshIdleMeters();
    return true;
  }

  void startTimer() {
    std::weak_ptr<Impl> weak = weak_from_this();
    startSource(timer_, kTickNanos, [weak] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> inner(self->mutex_);
        self->processLocked();
        if (self->running_) self->armTickLocked(self->nextTickLocked());
      }
    });
  }

  // When the streaming unit next has to process its rings (see kTickNanos):
  // the next ring wrap, or sooner.
  std::uint64_t nextTickLocked() const {
    const std::uint64_t now = dispatch::HostTimeNanos();
    const std::uint32_t ring = config_.ringSize;
    const std::uint64_t wrap = (processed_ / ring + 1) * ring;
    // A little after the first host time at which the sample clock has
    // reached the wrap.
    std::uint64_t due = std::max(hostTimeOfSampleLocked(wrap) + kWrapLagNanos, now + 1);
    for (int i = 0; i < 4 && sampleTimeAtLocked(due) < wrap; ++i) due += 1000;
    // The same test as processLocked's: while it writes the record ring,
    // it does so before the host reads it.
    if (config_.loopBack || !config_.signals.empty()) return std::min(due, now + kTickNanos);
    if (now < playbackSoundUntil_) return std::min(due, now + kMeterTickNanos);
    return due;
  }

  // Moves the streaming timer's next run to the host time `due`.
  void armTickLocked(std::uint64_t due) {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (timer_) dispatch_source_set_timer(timer_, due, DISPATCH_TIME_FOREVER, 0);
  }

  void stopTimer() { stopSource(timer_); }

  // A repeating timer on the unit's queue in `slot`, unless one runs.
  void startSource(dispatch_source_t& slot, std::uint64_t interval, std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (slot) return;
    slot = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue_);
    if (!slot) return;
    dispatch_source_set_event_handler(slot, std::move(handler));
    dispatch_source_set_timer(slot, dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(interval)), interval, 0);
    dispatch_resume(slot);
  }

  void stopSource(dispatch_source_t& slot) {
    dispatch_source_t timer = nullptr;
    {
      std::lock_guard<std::mutex> lock(timerMutex_);
      timer = slot;
      slot = nullptr;
    }
    if (timer) {
      dispatch_source_cancel(timer);
      dispatch_release(timer);
    }
  }


  // ---- settings on disk ---------------------------------------------------

  std::string statePath() const {
    if (config_.stateDirectory.empty()) return std::string();
    char name[48];
    std::snprintf(name, sizeof name, "/unit-%016llX.plist", static_cast<unsigned long long>(config_.unitUID));
    return config_.stateDirectory + name;
  }

  void markDirtyLocked() {
    if (stateFile_) stateFile_->changed();
  }

  // Writes the state file now; false when it could not be written (it is
  // written again until it lands). Never under mutex_.
  bool saveState() { return stateFile_ && stateFile_->flush(); }

  // What the state file is to hold.
  cf::CFPtr<CFDictionaryRef> stateSnapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    cf::CFPtr<CFMutableDictionaryRef> root(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    cf::CFPtr<CFStringRef> uid(cf::CreateString(config_.deviceUID));
    CFDictionarySetValue(root.get(), CFSTR("Device UID"), uid.get());
    cf::CFPtr<CFMutableArrayRef> list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    for (const auto& [key, data] : settings_) {
      cf::CFPtr<CFMutableDictionaryRef> item(CFDictionaryCreateMutable(
          nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
      int values[3] = {static_cast<int>(key >> 16), static_cast<int>((key >> 8) & 0xFF),
                       static_cast<int>(key & 0xFF)};
      const CFStringRef names[3] = {CFSTR("Property"), CFSTR("Index 1"), CFSTR("Index 2")};
      for (int i = 0; i < 3; ++i) {
        cf::CFPtr<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberIntType, &values[i]));
        CFDictionarySetValue(item.get(), names[i], n.get());
      }
      cf::CFPtr<CFDataRef> bytes(CFDataCreate(nullptr, data.data(), static_cast<CFIndex>(data.size())));
      CFDictionarySetValue(item.get(), CFSTR("Data"), bytes.get());
      CFArrayAppendValue(list.get(), item.get());
    }
    CFDictionarySetValue(root.get(), CFSTR("Settings"), list.get());
    // The firmware the unit runs, with the firmware it was described with
    // then: it runs again after a restart while the description stays.
    cf::CFPtr<CFMutableDictionaryRef> firmware(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const std::vector<std::uint8_t> described = VersionBytes(config_.versions), held = VersionBytes(versions_);
    cf::CFPtr<CFDataRef> describedData(CFDataCreate(nullptr, described.data(), static_cast<CFIndex>(described.size())));
    cf::CFPtr<CFDataRef> heldData(CFDataCreate(nullptr, held.data(), static_cast<CFIndex>(held.size())));
    CFDictionarySetValue(firmware.get(), CFSTR("Described"), describedData.get());
    CFDictionarySetValue(firmware.get(), CFSTR("Running"), heldData.get());
    CFDictionarySetValue(root.get(), CFSTR("Firmware"), firmware.get());
    return cf::CFPtr<CFDictionaryRef>(root.release());
  }

  // The state file's content: at the start, the firmware and settings it
  // stored; read late (it could not be read at first), only the settings
  // the unit has not taken since.
  void takeState(CFDictionaryRef root, bool late) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!late) loadFirmware(root);
    loadSettings(root, late);
  }

  static std::vector<std::uint8_t> VersionBytes(const std::array<Version, 11>& versions) {
    std::vector<std::uint8_t> bytes;
    for (const Version& v : versions) bytes.insert(bytes.end(), {v.major, v.minor, v.build});
    return bytes;
  }

  // The firmware a unit ran when it was stored runs again, unless it was
  // described with other firmware then (a description that names other
  // versions starts the unit with those). A damaged entry changes nothing.
  void loadFirmware(CFDictionaryRef root) {
    auto firmware = static_cast<CFDictionaryRef>(CFDictionaryGetValue(root, CFSTR("Firmware")));
    if (!firmware || CFGetTypeID(firmware) != CFDictionaryGetTypeID()) return;
    auto described = static_cast<CFDataRef>(CFDictionaryGetValue(firmware, CFSTR("Described")));
    auto running = static_cast<CFDataRef>(CFDictionaryGetValue(firmware, CFSTR("Running")));
    const std::vector<std::uint8_t> expected = VersionBytes(config_.versions);
    const auto size = static_cast<CFIndex>(expected.size());
    if (!described || !running || CFGetTypeID(described) != CFDataGetTypeID() ||
        CFGetTypeID(running) != CFDataGetTypeID() || CFDataGetLength(described) != size ||
        CFDataGetLength(running) != size)
      return;
    if (!std::equal(expected.begin(), expected.end(), CFDataGetBytePtr(described))) return;
    const UInt8* bytes = CFDataGetBytePtr(running);
    for (std::size_t i = 0; i < versions_.size(); ++i)
      versions_[i] = Version{bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
  }

  // The stored settings; late (the file was read after the unit ran): only
  // those the unit has not taken since.
  void loadSettings(CFDictionaryRef root, bool late) {
    auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(root, CFSTR("Settings")));
    if (!list || CFGetTypeID(list) != CFArrayGetTypeID()) return;
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      auto item = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
      if (!item || CFGetTypeID(item) != CFDictionaryGetTypeID()) continue;
      int values[3];
      const CFStringRef names[3] = {CFSTR("Property"), CFSTR("Index 1"), CFSTR("Index 2")};
      bool ok = true;
      for (int k = 0; k < 3 && ok; ++k) {
        auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(item, names[k]));
        ok = n && CFGetTypeID(n) == CFNumberGetTypeID() && CFNumberGetValue(n, kCFNumberIntType, &values[k]) &&
             values[k] >= 0 && values[k] <= 255;
      }
      auto data = static_cast<CFDataRef>(CFDictionaryGetValue(item, CFSTR("Data")));
      if (!ok || !data || CFGetTypeID(data) != CFDataGetTypeID() ||
          CFDataGetLength(data) > static_cast<CFIndex>(Packet::kMaxData))
        continue;
      const UInt8* bytes = CFDataGetBytePtr(data);
      std::vector<std::uint8_t> value(bytes, bytes + CFDataGetLength(data));
      auto p = static_cast<std::uint8_t>(values[0]);
      const std::uint32_t key = SettingKey(p, static_cast<std::uint8_t>(values[1]), static_cast<std::uint8_t>(values[2]));
      if (late && settings_.count(key) != 0) continue;
      if (!late && p == property::kSampleRate && !value.empty() && value[0] < 6) rateIndex_ = value[0];
      settings_[key] = value;
    }
  }

  // ---- faults -------------------------------------------------------------

  std::optional<IOReturn> takeInjection(int selector) {
    for (auto it = injections_.begin(); it != injections_.end(); ++it) {
      if (it->selector >= 0 && it->selector != selector) continue;
      IOReturn status = it->status;
      if (it->remaining > 0 && --it->remaining == 0) injections_.erase(it);
      return status;
    }
    return std::nullopt;
  }

  // ---- fields -------------------------------------------------------------

  UnitConfig config_;
  std::mutex plugMutex_;
  mutable std::mutex mutex_;
  std::mutex timerMutex_;
  dispatch_source_t idleTimer_ = nullptr;
  std::uint64_t idleMeteredUntil_ = 0;
  std::uint64_t idleQuietUntil_ = 0;
  // While streaming: until when the meters still move after the playback
  // ring last carried sound.
  std::uint64_t playbackSoundUntil_ = 0;
  dispatch_queue_t queue_ = nullptr;
  dispatch_source_t timer_ = nullptr;

  iokit::EntryPtr pci_;
  iokit::EntryPtr service_;
  iokit::EntryPtr switch_;
  int openConnections_ = 0;

  std::vector<Injection> injections_;
  std::set<std::uint32_t> failedMappings_;
  // The records keep the latest entries of each kind (limits above), so a
  // unit serving an audio server for days stops growing early; the count
  // of set packets per property and indexes is kept whole.
  std::deque<Packet> received_;
  std::deque<MiscRequestRecord> misc_;
  std::size_t miscBytes_ = 0;
  std::deque<std::uint32_t> methodCalls_;
  std::map<std::uint32_t, std::uint32_t> setPacketCounts_;

  std::map<std::uint32_t, std::vector<std::uint8_t>> settings_;

  Region playback_;
  Region record_;
  Region timeStamps_;
  Region meters_;
  bool running_ = false;
  bool timeStampEnabled_ = false;
  std::uint32_t sampleDepth_ = 0;
  std::uint8_t rateIndex_ = kDefaultRateIndex;
  std::uint64_t anchorHost_ = 0;
  std::uint64_t anchorSample_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t stoppedSampleTime_ = 0;
  std::pair<std::uint64_t, std::uint64_t> lastWrap_{0, 0};
  bool overflow_ = false;
  bool underflow_ = false;

  std::array<std::uint8_t, 2> moduleTypes_{};
  std::uint8_t optionCardType_ = 0;
  std::array<Version, 11> versions_{};
  std::uint32_t bootloaderStatus_ = 1;
  int notReadyReads_ = 0;
  bool powerSwitch_ = true;
  bool clockLocked_ = true;
  bool sneaky_ = false;
  std::uint32_t syncPauses_ = 0;
  int queueResumes_ = 0;
  bool i2cOpen_ = false;
  bool prepareFirmwareUpdate_ = false;
  bool firmwareMode_ = false;
  std::uint8_t firmwareType_ = 0;
  std::uint32_t ackCounter_ = 0;
  std::uint8_t firmwareCompleteResult_ = 0;
  std::map<std::uint8_t, std::vector<std::uint8_t>> firmwareData_;
  std::map<std::uint8_t, Version> pendingVersions_;
  int imageRejections_ = 0;
  int packetsToLose_ = 0;  // -1: every packet
  // Requests for everything the unit keeps, held unanswered meanwhile.
  bool getAllHeld_ = false;
  int getAllsWaiting_ = 0;
  std::vector<Packet> heldAnswers_;
  static constexpr std::uint8_t kImageRejected = 1;
  detail::Bootloader bootloader_;
  // Last: destroyed first, while what its callbacks use is still there.
  std::unique_ptr<dispatch::KeptFile> stateFile_;
};

// ---------------------------------------------------------------------------

SimulatedUnit::SimulatedUnit(const UnitConfig& config) : impl_(std::make_shared<Impl>(config)) {}

SimulatedUnit::~SimulatedUnit() {
  impl_->unplug();
  impl_->stopTimer();
  impl_->saveState();
}

const UnitConfig& SimulatedUnit::config() const { return impl_->config_; }

void SimulatedUnit::plug() { impl_->plug(); }
void SimulatedUnit::unplug() { impl_->unplug(); }
bool SimulatedUnit::isPlugged() const { return service() != nullptr; }

iokit::EntryPtr SimulatedUnit::service() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->service_;
}

iokit::EntryPtr SimulatedUnit::thunderboltSwitch() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->switch_;
}

void SimulatedUnit::injectMethodResult(int selector, IOReturn status, int count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->injections_.push_back(Injection{selector, status, count});
}

void SimulatedUnit::clearInjectedResults() {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->injections_.clear();
}

void SimulatedUnit::failMapping(std::uint32_t memoryType, bool fail) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  if (fail) {
    impl_->failedMappings_.insert(memoryType);
  } else {
    impl_->failedMappings_.erase(memoryType);
  }
}

std::vector<Packet> SimulatedUnit::receivedPackets() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return std::vector<Packet>(impl_->received_.begin(), impl_->received_.end());
}

std::vector<MiscRequestRecord> SimulatedUnit::miscRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return std::vector<MiscRequestRecord>(impl_->misc_.begin(), impl_->misc_.end());
}

std::vector<std::uint32_t> SimulatedUnit::methodCalls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return std::vector<std::uint32_t>(impl_->methodCalls_.begin(), impl_->methodCalls_.end());
}

std::uint32_t SimulatedUnit::setPacketCount(std::uint8_t property, std::uint8_t index1, std::uint8_t index2) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  auto it = impl_->setPacketCounts_.find(SetPacketKey(property, index1, index2));
  return it == impl_->setPacketCounts_.end() ? 0 : it->second;
}

void SimulatedUnit::clearRecords() {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->received_.clear();
  impl_->misc_.clear();
  impl_->miscBytes_ = 0;
  impl_->methodCalls_.clear();
  impl_->setPacketCounts_.clear();
}

std::optional<std::vector<std::uint8_t>> SimulatedUnit::setting(std::uint8_t p, std::uint8_t index1,
                                                                std::uint8_t index2) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  auto it = impl_->settings_.find(SettingKey(p, index1, index2));
  if (it == impl_->settings_.end()) return std::nullopt;
  return it->second;
}

std::size_t SimulatedUnit::settingCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->settings_.size();
}

bool SimulatedUnit::saveState() const { return impl_->saveState(); }

void SimulatedUnit::sendFrontPanelChange(std::uint8_t p, std::uint8_t index1, std::uint8_t index2,
                                         const std::vector<std::uint8_t>& data) {
  impl_->frontPanelChange(p, index1, index2, data);
}

void SimulatedUnit::setPowerSwitch(bool on) {
  impl_->frontPanelChange(property::kUserPowerSwitchOn, 0, 0, {static_cast<std::uint8_t>(on ? 1 : 0)});
}

void SimulatedUnit::setExternalClockLocked(bool locked) {
  impl_->frontPanelChange(property::kExternalClockLock, 0, 0, {static_cast<std::uint8_t>(locked ? 1 : 0)});
}

void SimulatedUnit::sendUnitGone() { impl_->sendPacket(Packet::Make(kMessageUnitGone, 0, 0, 0, {})); }
void SimulatedUnit::sendPacket(const Packet& packet) { impl_->sendPacket(packet); }
void SimulatedUnit::holdGetAll(bool hold) { impl_->holdGetAll(hold); }
int SimulatedUnit::getAllsWaiting() const { return impl_->getAllsWaiting(); }
void SimulatedUnit::sendRawMessage(const void* body, std::size_t size) { impl_->sendRaw(body, size); }

int SimulatedUnit::openConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->openConnections_;
}

bool SimulatedUnit::hasNotificationPort() const {
  iokit::EntryPtr s = service();
  if (!s) return false;
  for (const auto& c : s->connections()) {
    if (c->hasNotificationPort()) return true;
  }
  return false;
}

bool SimulatedUnit::isRunning() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->running_;
}

bool SimulatedUnit::timeStampEnabled() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->timeStampEnabled_;
}

double SimulatedUnit::nominalSampleRate() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->rateLocked();
}

std::uint32_t SimulatedUnit::sampleDepth() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->sampleDepth_;
}

std::uint64_t SimulatedUnit::currentSampleTime() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->sampleTimeLocked();
}

std::pair<std::uint64_t, std::uint64_t> SimulatedUnit::timeStamp() const { return impl_->readTimeStamp(); }

bool SimulatedUnit::setSignal(std::uint32_t channel, const ChannelSignal& signal) {
  return impl_->setSignal(channel, signal);
}

void SimulatedUnit::process() {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->processLocked();
}

std::int32_t* SimulatedUnit::playbackRing() { return reinterpret_cast<std::int32_t*>(impl_->playback_.data.get()); }
std::int32_t* SimulatedUnit::recordRing() { return reinterpret_cast<std::int32_t*>(impl_->record_.data.get()); }
const std::uint8_t* SimulatedUnit::meterRegion() const { return impl_->meters_.data.get(); }

void SimulatedUnit::setOverUnderflow(bool overflow, bool underflow) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->overflow_ = overflow;
  impl_->underflow_ = underflow;
}

std::uint32_t SimulatedUnit::acknowledgeCounter() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->ackCounter_;
}

std::vector<std::uint8_t> SimulatedUnit::firmwareData(std::uint8_t firmwareType) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  auto it = impl_->firmwareData_.find(firmwareType);
  return it == impl_->firmwareData_.end() ? std::vector<std::uint8_t>() : it->second;
}

bool SimulatedUnit::inFirmwareUpdateMode() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->firmwareMode_;
}

bool SimulatedUnit::remoteI2COpen() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->i2cOpen_;
}

std::vector<std::uint8_t> SimulatedUnit::programmedRow(std::uint8_t array, std::uint16_t row) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->bootloader_.row(array, row);
}

std::size_t SimulatedUnit::programmedRowCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->bootloader_.rowCount();
}

int SimulatedUnit::rejectedFirmwareImages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->imageRejections_;
}

Version SimulatedUnit::firmwareVersion(std::uint8_t index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return index < impl_->versions_.size() ? impl_->versions_[index] : Version{};
}

void SimulatedUnit::loseFirmwarePackets(int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->packetsToLose_ = count < 0 ? -1 : count;
}

void SimulatedUnit::setFirmwareCompleteResult(std::uint8_t result) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->firmwareCompleteResult_ = result;
}

}  // namespace sim
