#pragma once
// A simulated Marivane I/O Mk II unit behind a stand-in of its kernel
// driver. Plugged in, it appears in the I/O registry as the driver's unit
// service under a Thunderbolt controller / port / switch chain, answers
// the driver's user-client methods and miscellaneous requests, keeps the
// settings its command packets carry (in a small state file per unit UID
// when a state directory is given), answers get and get-all requests with
// packets of its state on the user client's notification port, and while
// started moves audio on the process clock: it advances its sample clock
// at the nominal rate, writes the time-stamp region at every ring wrap,
// fills the record ring and writes the meter region.
//
// One object per unit; the tests and the audio server's command line use
// the same API:
//
//   sim::UnitConfig config;                 // or sim::ParseUnitConfig(...)
//   config.moduleTypes = {1, 5};
//   auto unit = std::make_unique<sim::SimulatedUnit>(config);
//   unit->plug();                           // publishes the service
//   ...
//   unit->unplug();                         // terminates it

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iokit/KernelRegistry.h"

namespace sim {

// The I/O registry class that every unit service of the kernel driver
// conforms to (what the plug-in matches), and the class of the service
// itself.
inline constexpr char kUnitDriverBaseClassName[] = "ZelnarThunderboltAudioDevice";
inline constexpr char kUnitDriverClassName[] = "ZelnarMarivaneIO2ThunderboltDevice";

// The driver's user-client interface (type 0).
enum Method : std::uint32_t {
  kMethodOpen = 0,
  kMethodClose = 1,
  kMethodStartHardware = 2,  // structure input: u32 sample depth
  kMethodStopHardware = 3,
  kMethodSendCommand = 4,    // structure input: one 120-byte packet
  kMethodMiscRequest = 5,    // structure input: a request block
};
enum MiscRequest : std::uint32_t {
  kMiscRemoteI2CConnection = 0,
  kMiscReadRemoteI2C = 1,
  kMiscWriteRemoteI2C = 2,
  kMiscBootloaderStatus = 3,
  kMiscPrepareFirmwareUpdate = 4,
  kMiscResumePSoCQueue = 5,
  kMiscEnableTimeStamp = 6,
  kMiscSetSneaky = 7,
  kMiscKextVersion = 8,
  kMiscMultiUnitPhase = 9,
  kMiscSetSyncPauses = 10,
  kMiscOverUnderflow = 11,
  kMiscUnused12 = 12,
  kMiscBAR0Registers = 13,
  kMiscCurrentAIM = 14,
  kMiscSneakyBit = 15,
};
enum MemoryType : std::uint32_t {
  kMemoryPlayback = 0,
  kMemoryRecord = 1,
  kMemoryTimeStamp = 2,
  kMemoryMeters = 3,
};
enum MessageType : std::uint8_t {
  kMessageSet = 1,
  kMessageSetData = 2,
  kMessageGet = 3,
  kMessageGetAll = 4,
  kMessageUnitGone = 5,
};

// Device properties the unit itself reports or acts on.
namespace property {
inline constexpr std::uint8_t kMeterPeakHold = 33;
inline constexpr std::uint8_t kOutputPairRouting = 21;
inline constexpr std::uint8_t kIdentify = 39;
inline constexpr std::uint8_t kClearMeters = 40;
inline constexpr std::uint8_t kSampleRate = 41;
inline constexpr std::uint8_t kClockSource = 42;
inline constexpr std::uint8_t kResetRouting = 44;
inline constexpr std::uint8_t kExternalClockLock = 66;
inline constexpr std::uint8_t kUserPowerSwitchOn = 67;
inline constexpr std::uint8_t kRequestAllComplete = 68;
inline constexpr std::uint8_t kFunctionalTestMode = 80;
inline constexpr std::uint8_t kFunctionalTestReadTemperature = 81;
inline constexpr std::uint8_t kFirmwareUpdateDFUMode = 96;
inline constexpr std::uint8_t kFirmwareUpdateComplete = 97;
inline constexpr std::uint8_t kFirmwareUpdateWritePacket = 98;
inline constexpr std::uint8_t kRestartPSoCFirmware = 99;
inline constexpr std::uint8_t kUnitConverterDelay = 117;
inline constexpr std::uint8_t kUID = 121;
inline constexpr std::uint8_t kVersionInfo = 128;
inline constexpr std::uint8_t kIOModuleType = 129;
inline constexpr std::uint8_t kOptionCardType = 130;
inline constexpr std::uint8_t kFirmwareUpdateStepACK = 140;
}  // namespace property

// One 120-byte command or notification packet: leading word (8 bytes,
// little-endian), message type, device property, index 1, index 2, data
// length (0-107), data.
struct Packet {
  static constexpr std::size_t kSize = 120;
  static constexpr std::size_t kHeaderSize = 13;
  static constexpr std::size_t kMaxData = 107;
  std::array<std::uint8_t, kSize> bytes{};

  static Packet Make(std::uint8_t type, std::uint8_t property, std::uint8_t index1, std::uint8_t index2,
                     const std::vector<std::uint8_t>& data);
  std::uint8_t type() const { return bytes[8]; }
  std::uint8_t property() const { return bytes[9]; }
  std::uint8_t index1() const { return bytes[10]; }
  std::uint8_t index2() const { return bytes[11]; }
  std::uint8_t length() const { return bytes[12]; }
  // The data bytes (at most kMaxData, whatever the length byte claims).
  std::vector<std::uint8_t> data() const;
};

// A firmware version triple.
struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t build = 0;
};

// What the record ring carries on one channel.
struct ChannelSignal {
  enum class Kind { Silence, Constant, Sine, LoopBack };
  Kind kind = Kind::Silence;
  std::int32_t value = 0;        // Constant: the sample; Sine: the peak amplitude
  double frequency = 1000.0;     // Sine, in Hz
  std::uint32_t sourceChannel = 0;  // LoopBack: the playback channel
};

struct UnitConfig {
  // Module types of slots 0 and 1 (0 empty, 1-11) and the option card type.
  std::array<std::uint8_t, 2> moduleTypes{1, 1};
  std::uint8_t optionCardType = 0;
  // The unit's 64-bit identifier (reported as UID index 3) and its
  // registry "Device UID" text (empty: "MarivaneIO2-" and the UID in hex).
  std::uint64_t unitUID = 0x00A5'0000'0000'0001ull;
  std::string deviceUID;
  std::uint64_t optionCardUID = 0;
  std::array<std::uint64_t, 2> moduleUIDs{0, 0};
  // Place on the Thunderbolt chain: the computer's socket and the number of
  // switches between the socket and this unit.
  int socketID = 1;
  int chainPosition = 0;
  // The "UID" of the unit's Thunderbolt switch (0: derived from the unit
  // UID; its low 4 bits are the bus number when the switch is first on its
  // socket).
  std::uint64_t thunderboltUID = 0;
  // "revision-id" of the service's parent (below 66 the unit is not asked
  // for its AIM value).
  std::uint32_t revisionID = 0x42;
  std::uint32_t aim = 1;
  // Ring size in frames ("Buffer Frame Size") and the channels of a ring
  // frame (4-byte samples).
  std::uint32_t ringSize = 8192;
  std::uint32_t recordChannels = 36;
  std::uint32_t playbackChannels = 42;
  // Firmware versions by firmware index (0 main hardware, 1 main PSoC,
  // 2 main resource, 3 main FPGA, 4 option PSoC, 5 option FPGA, 7 slot 0
  // FPGA, 8 slot 0 hardware, 9 slot 1 FPGA, 10 slot 1 hardware; 11 and 12
  // are answered from the module types).
  std::array<Version, 11> versions{};
  // The firmware indexes whose version the description named (bit N:
  // index N); ApplyFirmwareCatalogue leaves them alone.
  std::uint16_t namedVersions = 0;
  // The description's "firmware=old": the parts it does not name run
  // firmware one step older than the catalogue's.
  bool olderFirmware = false;
  // Bootloader status of the microcontroller (1 application, 2 bootloader)
  // and how many status reads answer 0 first (a unit still starting up).
  std::uint32_t bootloaderStatus = 1;
  int bootloaderNotReadyReads = 0;
  // The kernel driver's version (request 8).
  Version driverVersion{0, 7, 0};
  // Converter delays reported per side (0 output, 1 input) and sample-rate
  // index.
  std::array<std::array<std::uint8_t, 6>, 2> converterDelays{};
  bool powerSwitchOn = true;
  // Whether the microcontroller's restart after its bootloader reports the
  // power switch off before on; false: it reports only on.
  bool restartReportsPowerOff = true;
  bool externalClockLocked = true;
  // The record ring's content per channel; channels without an entry are
  // silent. loopBack: every record channel carries the playback channel of
  // the same number (entries of `signals` win).
  std::vector<ChannelSignal> signals;
  bool loopBack = false;
  // Directory of the per-unit state files; empty: settings live in memory.
  std::string stateDirectory;
  // Whether a host that starts with this unit plugs it in at once (the
  // audio server's --unit ... plugged=0 leaves it for marivane-simctl).
  bool plugged = true;
};

// Parses a unit description of the audio server's command line:
// comma-separated key=value pairs. Keys: slot1, slot2 (module types),
// option, uid, deviceuid, socket, chain, tbuid, revision, aim, ring,
// inputs, outputs, psoc, resource, fpga, v0 ... v10 (versions as a.b.c;
// vN is firmware index N), firmware (current or old), bootloader,
// driver (a.b.c), power (0/1), loopback (0/1), state (directory),
// plugged (0/1).
// Unknown keys and bad values are errors.
bool ParseUnitConfig(const std::string& text, UnitConfig* config, std::string* error = nullptr);

// The firmware versions of the catalogue the plug-in bundle ships
// (Contents/Resources/Kesto2TUpdateVersionInfo.plist): the main unit's
// parts, the option card's and each module family's (by its catalogue
// key).
struct FirmwareCatalogue {
  Version psoc, resource, fpga;
  Version optionPSoC, optionFPGA;
  std::vector<std::pair<std::string, Version>> modules;
};
// Reads the catalogue of a plug-in bundle; false (error says why) when the
// file is missing or not a catalogue. Versions are hexadecimal texts there.
bool ReadFirmwareCatalogue(const std::string& path, FirmwareCatalogue* catalogue, std::string* error = nullptr);
// The catalogue of the plug-in bundle in a plug-in directory.
std::string FirmwareCataloguePath(const std::string& plugInDirectory);
// Gives every firmware part of the unit that the description did not name
// the catalogue's version (one step older with olderFirmware): main PSoC,
// resource and FPGA, the option card's parts when it has one, and each
// slot's module FPGA (a module family the catalogue lacks, such as the
// preamplifier module, runs 1.0.0). Hardware revisions stay as they are.
void ApplyFirmwareCatalogue(const FirmwareCatalogue& catalogue, UnitConfig* config);
// One step older: every non-zero minor and build number one lower; a
// version of major alone goes to the previous major's .9.0.
Version OlderVersion(const Version& version);

// The kernel driver's bundle, as installed software finds it: the directory
// kDriverBundleName (Contents/Info.plist with "CFBundleShortVersionString",
// "CFBundleVersion" and "CFBundleIdentifier") in the extensions directory.
// That directory stands for the platform's system extensions folder:
// $MARIVANE_EXTENSIONS_DIR when set, else $XDG_DATA_HOME/marivane/Extensions,
// else ~/.local/share/marivane/Extensions.
inline constexpr char kDriverBundleName[] = "ZelnarMarivaneIO2T.kext";
inline constexpr char kDriverBundleIdentifier[] = "com.zelnar.driver.MarivaneIO2T.kext";
std::string DriverExtensionsDirectory();
// Writes the bundle with the version as "major.minor.third" (what the
// simulated units answer to the driver-version request should match it).
// False when the directory cannot be written.
bool InstallDriverBundle(const Version& version, const std::string& directory = DriverExtensionsDirectory());

// What the unit recorded of one miscellaneous request.
struct MiscRequestRecord {
  std::uint32_t request = 0;
  std::vector<std::uint8_t> block;  // the whole request block
};

class SimulatedUnit {
 public:
  explicit SimulatedUnit(const UnitConfig& config);
  ~SimulatedUnit();  // unplugs and writes the state file
  SimulatedUnit(const SimulatedUnit&) = delete;
  SimulatedUnit& operator=(const SimulatedUnit&) = delete;

  const UnitConfig& config() const;

  // Registry presence.
  void plug();
  void unplug();
  bool isPlugged() const;
  iokit::EntryPtr service() const;       // null while unplugged
  iokit::EntryPtr thunderboltSwitch() const;

  // Fault injection: the next `count` calls of the method (selector -1:
  // any method) answer `status` and do nothing; count < 0: until cleared.
  // kIOReturnBusy exercises the caller's pause, others its retries.
  void injectMethodResult(int selector, IOReturn status, int count);
  void clearInjectedResults();
  // Mapping the memory type fails (kIOReturnNoMemory) while set.
  void failMapping(std::uint32_t memoryType, bool fail);

  // What arrived: every command packet (method 4), every miscellaneous
  // request, and the selector of every method call; each keeps its latest
  // entries only (2048 packets, 2048 requests of 256 KiB at most together,
  // 16384 selectors).
  std::vector<Packet> receivedPackets() const;
  std::vector<MiscRequestRecord> miscRequests() const;
  std::vector<std::uint32_t> methodCalls() const;
  // Set packets (set and set-data) that arrived for the property and its
  // indexes, all of them since the unit was made or its records cleared.
  std::uint32_t setPacketCount(std::uint8_t property, std::uint8_t index1, std::uint8_t index2) const;
  void clearRecords();

  // Settings the unit keeps (the data of the last set packet for the
  // property and its indexes).
  std::optional<std::vector<std::uint8_t>> setting(std::uint8_t property, std::uint8_t index1 = 0,
                                                   std::uint8_t index2 = 0) const;
  std::size_t settingCount() const;
  // Writes the state file now (it is written on its own a second after a
  // change, at unplug and at destruction).
  bool saveState() const;

  // The unit's own doings, sent on every notification port set by an open
  // user client. A front-panel change is kept as a setting and reported; a
  // report of a module type (129), the option card (130) or a version (128)
  // changes what the unit answers from then on.
  void sendFrontPanelChange(std::uint8_t property, std::uint8_t index1, std::uint8_t index2,
                            const std::vector<std::uint8_t>& data);
  void setPowerSwitch(bool on);
  void setExternalClockLocked(bool locked);
  void sendUnitGone();
  void sendPacket(const Packet& packet);
  // While held, the unit's answers to every request for all its settings
  // (the reads of a unit arriving), made as the request comes, wait; let
  // go, they reach the host (after whatever it was sent meanwhile). How
  // many requests wait.
  void holdGetAll(bool hold);
  int getAllsWaiting() const;
  // A message body as it stands (for malformed messages).
  void sendRawMessage(const void* body, std::size_t size);
  int openConnectionCount() const;
  bool hasNotificationPort() const;

  // Audio engine state.
  bool isRunning() const;
  bool timeStampEnabled() const;
  double nominalSampleRate() const;
  std::uint32_t sampleDepth() const;  // given with the last start
  std::uint64_t currentSampleTime() const;
  // The time-stamp region: sample time and host time of the last wrap.
  std::pair<std::uint64_t, std::uint64_t> timeStamp() const;
  // Replaces what record channel `channel` carries (kAllRecordChannels:
  // every one) and writes the meter words at once. While plugged and not
  // streaming the unit meters its record signals every 10 ms as long as
  // any carries one. False (nothing changes) for a channel beyond the
  // record channels.
  static constexpr std::uint32_t kAllRecordChannels = 0xFFFFFFFFu;
  bool setSignal(std::uint32_t channel, const ChannelSignal& signal);
  // Moves the audio up to the current host time now (the periodic task
  // does it every millisecond while started).
  void process();
  // Direct access to the regions (valid for the unit's life).
  std::int32_t* playbackRing();
  std::int32_t* recordRing();
  // The meter region: a sequence byte at 0, one more after every write of
  // the meter words; the words from byte 4.
  const std::uint8_t* meterRegion() const;
  static constexpr std::size_t kMeterRegionSize = 512;
  static constexpr std::size_t kMeterWordCount = 218;
  void setOverUnderflow(bool overflow, bool underflow);

  // Firmware side.
  std::uint32_t acknowledgeCounter() const;
  std::vector<std::uint8_t> firmwareData(std::uint8_t firmwareType) const;
  bool inFirmwareUpdateMode() const;
  bool remoteI2COpen() const;
  // Rows programmed through the bootloader: (array, row) -> data.
  std::vector<std::uint8_t> programmedRow(std::uint8_t array, std::uint16_t row) const;
  std::size_t programmedRowCount() const;
  // The result byte the unit reports at the end of a firmware transfer
  // (0 success).
  void setFirmwareCompleteResult(std::uint8_t result);
  // Transfers of the test image form (simulator/FirmwareImage.h) that
  // arrived incomplete, damaged or of the wrong kind; they end with result 1.
  int rejectedFirmwareImages() const;
  // The version the unit reports for a firmware index now.
  Version firmwareVersion(std::uint8_t index) const;
  // The next `count` firmware data packets are lost: neither stored nor
  // acknowledged. -1 loses all of them until the next call; 0 ends a loss.
  void loseFirmwarePackets(int count);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sim
