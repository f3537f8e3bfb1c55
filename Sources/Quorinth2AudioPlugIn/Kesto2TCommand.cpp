/*
 * Turns single actions on the unit into command packets, each made of a device property, one or
 * two index bytes and an optional payload, and hands them to the base class's send calls. Most
 * setters only check ranges, narrow arguments to bytes and send. The firmware calls add a
 * handshake: under the transfer mutex they send and, where an acknowledge is due, poll the counter
 * that receivedFWUAck stores until it moves or the link closes. The remaining requests take the
 * miscellaneous path, and the static probe opens a driver connection of its own because it has no
 * object to work with.
 */
#include "Kesto2TCommand.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ZelnarIOKitUtility.h"
#include "dispatch/Clock.h"

using Prop = _MarivaneIO2DeviceProperty;

namespace {

// Highest mixer index, not a count: the checks read `mixer > kMaxMixer`, so 0 to 4 pass and 5 is
// refused.
constexpr UInt32 kMaxMixer = 4;
constexpr UInt32 kMaxOutputRouteDestination = 20;
constexpr UInt32 kMaxAttenuationSteps = 64;
constexpr UInt32 kInsertLabelLength = 24;
constexpr UInt32 kCommandInsertCount = 8;

// Nanoseconds in one millisecond; the pauses below are built from it because the sleep calls take
// nanoseconds.
constexpr std::uint64_t kKesto2TCommandMillis = 1'000'000ull;
// Also the step of pauseWhileLinked, so a longer poll interval also delays noticing that the link
// has closed.
constexpr std::uint64_t kAckPollNanos = 100 * kKesto2TCommandMillis;
// With 100 ms per poll this bounds one wait at about 95 seconds, during which the caller still
// holds the transfer mutex.
constexpr int kAckPollCount = 950;
constexpr std::uint64_t kDFUModePauseNanos = 1000 * kKesto2TCommandMillis;
constexpr std::uint64_t kI2CWritePauseNanos = 28 * kKesto2TCommandMillis;
constexpr std::uint64_t kResumeQueuePauseNanos = 500 * kKesto2TCommandMillis;

// The module FPGAs acknowledge the start and end of their transfer.
bool FirmwareTypeAcknowledges(UInt32 type) { return type == 7 || type == 9; }

// Whether the unit has acknowledged since the counter's low byte was
// `before`. The unit's counter is compared in its low 8 bits on both sides:
// once it passes 255, the full counter would always lie above an 8-bit
// value and every later wait would end without its acknowledge.
bool AcknowledgedSince(UInt32 before, UInt32 counter) { return ((counter - before) & 0xFF) != 0; }

// dB x scale rounded to nearest, as a signed byte; false when it does not fit.
bool ScaledSignedByte(double dB, double scale, UInt8* out) {
  // NaN must be refused before the range test: both comparisons there are false for NaN, so it
  // would slip through to the cast.
  if (!std::isfinite(dB)) return false;
  // std::round takes halves away from zero. For example -3.25 dB at scale 10 is -32.5, becomes -33
  // and is stored as byte 0xDF.
  double scaled = std::round(dB * scale);
  // Tested after rounding and before the cast, since converting a double outside the range of
  // SInt8 is undefined. Scale 10 leaves room for about -12.8 to 12.7 dB, scale 2 for about -64 to
  // 63.5 dB.
  if (scaled < -128.0 || scaled > 127.0) return false;
  *out = static_cast<UInt8>(static_cast<SInt8>(scaled));
  return true;
}

// AIM values of the hardware revisions that cannot tell it.
constexpr UInt32 kFirstRevisionWithAIM = 66;

// Gives two separate answers. The return value is true only when a revision was read, while
// *hasParent tells a service without a parent from one whose parent has no readable revision; the
// static probe treats those two cases differently.
bool ParentRevision(io_service_t service, bool* hasParent, UInt32* revision) {
  io_registry_entry_t parent = 0;
  *hasParent = service != 0 && IORegistryEntryGetParentEntry(service, kIOServicePlane, &parent) == KERN_SUCCESS &&
               parent != 0;
  if (!*hasParent) return false;
  // Must stay ahead of the release below, which gives up the parent entry it reads from.
  bool readable = ZelnarIOKitUtility::ReadCFDataUInt32(parent, CFSTR("revision-id"), revision);
  // The registry call handed over a retained entry, so it is released whether or not the revision
  // could be read.
  IOObjectRelease(parent);
  return readable;
}

// One misc request of form R, 4 bytes, as a single call (no retries).
IOReturn SingleReadRequest(io_connect_t connection, UInt32 request, UInt32* reply) {
  // The block carries the request number and the reply size in bytes. outSize goes in as the room
  // in `reply` and comes back as the size actually returned.
  UInt32 block[2] = {request, 4};
  size_t outSize = sizeof *reply;
  return IOConnectCallMethod(connection, kDriverMethodMiscRequest, nullptr, 0, block, sizeof block, nullptr,
                             nullptr, reply, &outSize);
}

}  // namespace

Kesto2TCommand::Kesto2TCommand(io_service_t service) : ZelnarTBTCommand(service), mAckCounter(0) {}

Kesto2TCommand::~Kesto2TCommand() { mAckCounter.store(0); }

// Sits in front of the base class's send as a filter. The name is looked up only to learn whether
// one exists and is then dropped; a property without one ends here with false and reaches no
// driver call.
bool Kesto2TCommand::_sendIOKitCommand(UInt8 messageType, _MarivaneIO2DeviceProperty property, UInt8 index1,
                                       UInt8 index2, UInt32 length, const void* data) {
  char name[256];
  if (!MarivaneIO2DevicePropertyName(static_cast<unsigned>(property), name, sizeof name)) return false;
  return ZelnarTBTCommand::_sendIOKitCommand(messageType, property, index1, index2, length, data);
}

// ---------------------------------------------------------------------------
// Unit settings

bool Kesto2TCommand::clearMeters() { return _sendCommand(Prop::ClearMeters, UInt8{1}); }

bool Kesto2TCommand::setKeyboardVolumeControl(UInt32 monitorOutput) {
  // The cast keeps the low byte only, here and in the setters below that do not check a range
  // first: 256 would go out as 0, so callers must pass values that fit a byte.
  return _sendCommand(Prop::KeyboardVolumeControl, static_cast<UInt8>(monitorOutput));
}

bool Kesto2TCommand::setClockSource(UInt32 source, UInt8 detail) {
  // Source and detail travel as a two-byte payload in this order, with both index bytes left at 0.
  const UInt8 data[2] = {static_cast<UInt8>(source), detail};
  return _sendCommand(Prop::ClockSource, 0, 0, sizeof data, data);
}

bool Kesto2TCommand::setOutputRouting(UInt32 source, UInt32 destination) {
  if (destination > kMaxOutputRouteDestination) {
    syslog(LOG_ERR, "Zelnar: [ERROR] Kesto2TCommand::setOutputRouting Invalid destination:%d\n",
           static_cast<int>(destination));
  }
  // The packet takes the destination first and the source second, the reverse of this method's
  // parameters.
  return _sendCommand(Prop::OutputPairRouting, static_cast<UInt8>(destination), static_cast<UInt8>(source));
}

bool Kesto2TCommand::setResetRouting(bool reset) { return _sendCommand(Prop::ResetRouting, UInt8{reset}); }

bool Kesto2TCommand::setMaxDelayInSystem(bool flag, UInt32 sampleRateIndex, UInt8 value) {
  // The flag and the rate index fill the two index bytes, so the value itself has to go as a
  // one-byte payload.
  return _sendCommand(Prop::MaxDelayInSystem, UInt8{flag}, static_cast<UInt8>(sampleRateIndex), 1, &value);
}

bool Kesto2TCommand::setSPDIFReplaces(UInt32 moduleSlot, UInt32 choice) {
  return _sendCommand(Prop::SPDIFReplaces, static_cast<UInt8>(moduleSlot), static_cast<UInt8>(choice));
}

bool Kesto2TCommand::setSPDIFMirrors(UInt32 moduleSlot, UInt32 choice) {
  return _sendCommand(Prop::SPDIFMirrors, static_cast<UInt8>(moduleSlot), static_cast<UInt8>(choice));
}

bool Kesto2TCommand::setMainOutputMode(UInt32 mode) {
  return _sendCommand(Prop::MainOutMode, static_cast<UInt8>(mode));
}

bool Kesto2TCommand::setActiveSpeakerSet(UInt8 speakerSet) {
  return _sendCommand(Prop::ActiveSpeakerSet, speakerSet);
}

bool Kesto2TCommand::setOutputAttenuation(UInt32 monitorOutput, UInt32 steps) {
  // Checked on the full 32-bit number, before the cast. Without this, 300 steps would shrink to 44
  // and go out as a valid but quite different attenuation. 64 itself is accepted.
  if (steps > kMaxAttenuationSteps) return false;
  return _sendCommand(Prop::OutputAttenuation, static_cast<UInt8>(monitorOutput), static_cast<UInt8>(steps));
}

bool Kesto2TCommand::setOutputMute(UInt32 monitorOutput, bool on) {
  return _sendCommand(Prop::OutputMute, static_cast<UInt8>(monitorOutput), UInt8{on});
}

bool Kesto2TCommand::setOutputDim(UInt32 monitorOutput, bool on) {
  return _sendCommand(Prop::OutputDim, static_cast<UInt8>(monitorOutput), UInt8{on});
}

bool Kesto2TCommand::setOutputSumToMono(UInt32 monitorOutput, bool on) {
  return _sendCommand(Prop::OutputSumToMono, static_cast<UInt8>(monitorOutput), UInt8{on});
}

bool Kesto2TCommand::setOpticalPortFormat(UInt32 moduleSlot, UInt32 format) {
  return _sendCommand(Prop::OpticalPortFormat, static_cast<UInt8>(moduleSlot), static_cast<UInt8>(format));
}

// ---------------------------------------------------------------------------
// Channel settings

bool Kesto2TCommand::setInputDigRefLevel(UInt32 channel, UInt32 level) {
  return _sendCommand(Prop::AnalogInputDigitalReferenceLevel, static_cast<UInt8>(channel), static_cast<UInt8>(level));
}

bool Kesto2TCommand::setOutputDigRefLevel(UInt32 channel, UInt32 level) {
  return _sendCommand(Prop::AnalogOutputDigitalReferenceLevel, static_cast<UInt8>(channel),
                      static_cast<UInt8>(level));
}

bool Kesto2TCommand::setAnalogInputType(UInt32 channel, UInt32 type) {
  return _sendCommand(Prop::AnalogInputType, static_cast<UInt8>(channel), static_cast<UInt8>(type));
}

bool Kesto2TCommand::setAnalogOutputType(UInt32 channel, UInt32 type) {
  return _sendCommand(Prop::AnalogOutputReferenceLevel, static_cast<UInt8>(channel), static_cast<UInt8>(type));
}

bool Kesto2TCommand::setSoftLimit(UInt32 channel, UInt32 choice) {
  return _sendCommand(Prop::SoftLimit, static_cast<UInt8>(channel), static_cast<UInt8>(choice));
}

bool Kesto2TCommand::setPreviousSoftLimit(UInt32 channel, UInt32 choice) {
  return _sendCommand(Prop::PreviousSoftLimit, static_cast<UInt8>(channel), static_cast<UInt8>(choice));
}

bool Kesto2TCommand::setInsertEnable(UInt32 channel, bool on) {
  return _sendCommand(Prop::InsertEnable, static_cast<UInt8>(channel), UInt8{on});
}

bool Kesto2TCommand::setInsert(UInt32 channel, UInt32 insert) {
  // The insert number goes out unchanged, unlike in setInsertLabel, which subtracts one.
  return _sendCommand(Prop::InsertAssign, static_cast<UInt8>(channel), static_cast<UInt8>(insert));
}

bool Kesto2TCommand::setInsertLabel(const char* text, UInt32 insert) {
  // Inserts count from 1 here. Refusing 0 also protects the `insert - 1` below, which would
  // otherwise wrap and be cut to index 255.
  if (insert == 0 || insert > kCommandInsertCount || text == nullptr) return false;
  // The text is read up to its terminator only; the rest of the 24 bytes
  // are zero.
  UInt8 label[kInsertLabelLength] = {};
  // strnlen bounds both the read of `text` and the copy into `label`. A text of 24 characters or
  // more fills the whole array, so such a label is sent without a terminating zero.
  std::memcpy(label, text, strnlen(text, kInsertLabelLength));
  // The packet counts inserts from 0: insert 8 becomes index 7. All 24 bytes are sent however
  // short the text is, which overwrites the tail of a longer earlier label.
  return _sendCommand(Prop::InsertLabel, static_cast<UInt8>(insert - 1), kInsertLabelLength, label);
}

bool Kesto2TCommand::setInputGroup(UInt32 channel, UInt32 group) {
  return _sendCommand(Prop::InputGroup, static_cast<UInt8>(channel), static_cast<UInt8>(group));
}

bool Kesto2TCommand::setMicGain(UInt32 channel, UInt32 gain) {
  return _sendCommand(Prop::MicInputGain, static_cast<UInt8>(channel), static_cast<UInt8>(gain));
}

bool Kesto2TCommand::setInstrumentGain(UInt32 channel, UInt32 gain) {
  return _sendCommand(Prop::InstrumentInputGain, static_cast<UInt8>(channel), static_cast<UInt8>(gain));
}

bool Kesto2TCommand::setPhantomPower(UInt32 channel, bool on) {
  return _sendCommand(Prop::InputPhantomPower, static_cast<UInt8>(channel), UInt8{on});
}

bool Kesto2TCommand::setPhaseInverse(UInt32 channel, bool on) {
  return _sendCommand(Prop::InputPolarityReverse, static_cast<UInt8>(channel), UInt8{on});
}

bool Kesto2TCommand::setHighPassFilter(UInt32 channel, bool on) {
  return _sendCommand(Prop::HighPassFilter, static_cast<UInt8>(channel), UInt8{on});
}

bool Kesto2TCommand::setAnalogOutputTrim(UInt32 channel, UInt32 trimKind, double dB) {
  UInt8 value = 0;
  // At this scale one step is 0.1 dB: 1.5 dB becomes 15. A value outside the byte range sends
  // nothing rather than being clamped.
  if (!ScaledSignedByte(dB, 10.0, &value)) return false;
  return _sendCommand(Prop::AnalogOutputTrim, static_cast<UInt8>(channel), static_cast<UInt8>(trimKind), 1, &value);
}

bool Kesto2TCommand::setAnalogInputTrim(UInt32 channel, UInt32 trimKind, double dB) {
  UInt8 value = 0;
  if (!ScaledSignedByte(dB, 10.0, &value)) return false;
  return _sendCommand(Prop::AnalogInputTrim, static_cast<UInt8>(channel), static_cast<UInt8>(trimKind), 1, &value);
}

bool Kesto2TCommand::setAnalogInputTrimVariable(UInt32 channel, double dB) {
  UInt8 value = 0;
  if (!ScaledSignedByte(dB, 2.0, &value)) return false;
  // Here the scaled trim is the second byte argument itself and there is no payload, because this
  // trim has no kind to name. 1.5 dB at scale 2 becomes 3.
  return _sendCommand(Prop::AnalogInputVariableTrim, static_cast<UInt8>(channel), value);
}

// ---------------------------------------------------------------------------
// Mixers

bool Kesto2TCommand::setMixerChannelFaderLevel(UInt32 mixer, UInt32 channel, UInt16 level) {
  // The limit is 41, two above the ordinary channels, because the mixer matrix addresses the two
  // master levels as channels 40 and 41.
  if (mixer > kMaxMixer || channel > 41) return false;
  // High byte first: level 660 is 0x0294 and goes as 0x02, 0x94. packetFromHardwareArrived in the
  // mixer matrix reassembles reports in the same order, so the two must change together.
  const UInt8 data[2] = {static_cast<UInt8>(level >> 8), static_cast<UInt8>(level & 0xFF)};
  return _sendCommand(Prop::MixerChannelFaderLevel, static_cast<UInt8>(channel), static_cast<UInt8>(mixer),
                      sizeof data, data);
}

bool Kesto2TCommand::setMixerChannelPan(UInt32 mixer, UInt32 channel, UInt8 pan) {
  if (mixer > kMaxMixer || channel > 39) return false;
  return _sendCommand(Prop::MixerChannelPan, static_cast<UInt8>(channel), static_cast<UInt8>(mixer), 1, &pan);
}

bool Kesto2TCommand::setMixerChannelSolo(UInt32 mixer, UInt32 channel, bool on) {
  if (mixer > kMaxMixer || channel > 39) return false;
  const UInt8 flag = on ? 1 : 0;
  // Solo is not per mixer.
  return _sendCommand(Prop::MixerChannelSolo, static_cast<UInt8>(channel), 0, 1, &flag);
}

bool Kesto2TCommand::setMixerChannelMute(UInt32 mixer, UInt32 channel, bool on) {
  // Channel 40 is allowed here, one more than for pan or solo, because the matrix sends a mixer's
  // master mute there.
  if (mixer > kMaxMixer || channel > 40) return false;
  const UInt8 flag = on ? 1 : 0;
  return _sendCommand(Prop::MixerChannelMute, static_cast<UInt8>(channel), static_cast<UInt8>(mixer), 1, &flag);
}

bool Kesto2TCommand::setMixerChannelIsVisible(UInt32 mixer, UInt32 channel, bool on) {
  if (mixer > kMaxMixer || channel > 39) return false;
  const UInt8 flag = on ? 1 : 0;
  return _sendCommand(Prop::MixerInputIsVisible, static_cast<UInt8>(channel), static_cast<UInt8>(mixer), 1, &flag);
}

bool Kesto2TCommand::setMixerChannelIsStereo(UInt32 mixer, UInt32 channel, bool on) {
  if (mixer > kMaxMixer || channel > 39) return false;
  const UInt8 flag = on ? 1 : 0;
  return _sendCommand(Prop::MixerInputIsStereo, static_cast<UInt8>(channel), static_cast<UInt8>(mixer), 1, &flag);
}

bool Kesto2TCommand::setMixerChannelSoloSafe(UInt32 channel, bool on) {
  if (channel > 39) return false;
  const UInt8 flag = on ? 1 : 0;
  return _sendCommand(Prop::MixerInputIsSoloSafe, static_cast<UInt8>(channel), 0, 1, &flag);
}

bool Kesto2TCommand::setMixerIsPreFader(UInt32 mixer, bool on) {
  if (mixer > kMaxMixer) return false;
  const UInt8 flag = on ? 1 : 0;
  // The mixer takes the first index byte, where the per-channel packets carry the channel. The
  // matrix reads the report of this property the same way round.
  return _sendCommand(Prop::MixerInputIsPreFader, static_cast<UInt8>(mixer), 0, 1, &flag);
}

// ---------------------------------------------------------------------------
// Factory test and microcontroller

bool Kesto2TCommand::setFunctionalTestMode(UInt32 mode) {
  return _sendCommand(Prop::FunctionalTestMode, static_cast<UInt8>(mode));
}

bool Kesto2TCommand::setFunctionalTestReadTemperatureSensor(UInt32 sensor) {
  return _sendCommand(Prop::FunctionalTestReadTemperature, static_cast<UInt8>(sensor), UInt8{0});
}

bool Kesto2TCommand::setFunctionalTestResetAll() { return true; }

bool Kesto2TCommand::restartPSocFirmware(UInt32 request) {
  return _sendCommand(Prop::RestartPSoCFirmware, static_cast<UInt8>(request));
}

// ---------------------------------------------------------------------------
// Get requests

bool Kesto2TCommand::getAllPersistentProperties() { return _sendGetAllRequest(); }

bool Kesto2TCommand::getPersistentProperty(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 index2) {
  // True means only that the request was accepted; the value itself comes back later as a packet.
  return _sendGetRequest(property, index1, index2);
}

// ---------------------------------------------------------------------------
// Firmware transfer

void Kesto2TCommand::receivedFWUAck(UInt32 value) { mAckCounter.store(value); }

// Sleeps first and tests afterwards, so even an immediate acknowledge costs one 100 ms pause. The
// counter is tested before the link, so an acknowledge that arrived just before the unit left
// still counts. Callers hold mTransferMutex for the whole wait; receivedFWUAck therefore has to go
// on storing the counter without taking that mutex, or no acknowledge could get in.
template <typename Done>
bool Kesto2TCommand::waitForAcknowledge(Done done) {
  for (int pause = 0; pause < kAckPollCount; ++pause) {
    dispatch::SleepFor(kAckPollNanos);
    if (done(mAckCounter.load())) return true;
    // The unit left: its acknowledge will never come, and the caller (a
    // client's call in the audio server) is answered now.
    if (!linkOpen()) return false;
  }
  return false;
}

// Splits the pause so that a closed link is noticed within one step: 250 ms becomes 100, 100 and
// 50. The last check catches a link that closed during the final step, and a pause of zero simply
// reports the link state.
bool Kesto2TCommand::pauseWhileLinked(std::uint64_t nanoseconds) const {
  while (nanoseconds > 0) {
    if (!linkOpen()) return false;
    // The smaller of the two keeps the unsigned subtraction below from wrapping past zero on a
    // remainder shorter than one step.
    const std::uint64_t step = std::min(nanoseconds, kAckPollNanos);
    dispatch::SleepFor(step);
    nanoseconds -= step;
  }
  return linkOpen();
}

// Starts a transfer. The counter is zeroed first, so any nonzero value afterwards counts as the
// acknowledge, and no earlier value needs remembering. Types other than 7 and 9 return as soon as
// the packet is accepted.
bool Kesto2TCommand::setFirmwareUpdateDFUMode(UInt32 firmwareType) {
  std::lock_guard<std::mutex> lock(mTransferMutex);
  mAckCounter.store(0);
  if (!pauseWhileLinked(kDFUModePauseNanos)) return false;
  if (!_sendCommand(Prop::FirmwareUpdateDFUMode, static_cast<UInt8>(firmwareType))) return false;
  if (!FirmwareTypeAcknowledges(firmwareType)) return true;
  return waitForAcknowledge([](UInt32 counter) { return counter != 0; });
}

bool Kesto2TCommand::setFirmwareUpdateComplete(UInt32 firmwareType) {
  std::lock_guard<std::mutex> lock(mTransferMutex);
  // Read before sending: an acknowledge can arrive while the send call is still returning, and a
  // value read afterwards would already include it and leave the wait running to its end.
  const UInt32 before = mAckCounter.load() & 0xFF;
  if (!_sendCommand(Prop::FirmwareUpdateComplete, static_cast<UInt8>(firmwareType), UInt8{1})) return false;
  if (!FirmwareTypeAcknowledges(firmwareType)) return true;
  // Compares modulo 256: with `before` at 255, a counter of 256 or of 0 gives a difference of 1
  // and ends the wait.
  return waitForAcknowledge([before](UInt32 counter) { return AcknowledgedSince(before, counter); });
}

// Sends one packet and waits until the unit has taken it, so packets cannot overrun each other.
// Unlike the start and the end of a transfer, this waits for every firmware type. The length goes
// out twice, as the index byte and as the payload size.
bool Kesto2TCommand::sendFirmwareUpdatePacket(const UInt8* bytes, UInt32 length) {
  std::lock_guard<std::mutex> lock(mTransferMutex);
  if (length > kQuorinth2MaxPacketDataLength) return false;
  const UInt32 before = mAckCounter.load() & 0xFF;
  if (!_sendCommand(Prop::FirmwareUpdateWritePacket, static_cast<UInt8>(length), length, bytes)) return false;
  return waitForAcknowledge([before](UInt32 counter) { return AcknowledgedSince(before, counter); });
}

// ---------------------------------------------------------------------------
// Miscellaneous requests

bool Kesto2TCommand::openRemoteI2CConnection() {
  UInt8 value = 1;
  return _sendMiscellaneousIOKitCommand(kMiscRequestRemoteI2CConnection, &value, 1);
}

bool Kesto2TCommand::closeRemoteI2Connection() {
  UInt8 value = 0;
  return _sendMiscellaneousIOKitCommand(kMiscRequestRemoteI2CConnection, &value, 1);
}

bool Kesto2TCommand::readDataFromRemoteI2C(UInt8* buffer, UInt32 length) {
  return _sendMiscellaneousIOKitCommand(kMiscRequestReadRemoteI2C, buffer, length);
}

bool Kesto2TCommand::writeDataToRemoteI2C(const UInt8* bytes, UInt32 length) {
  // The cast is needed because the same request call also fills buffers for reads and so takes a
  // mutable pointer.
  bool ok = _sendMiscellaneousIOKitCommand(kMiscRequestWriteRemoteI2C, const_cast<UInt8*>(bytes), length);
  // The pause follows a failed write as well, so back-to-back writes keep their spacing in either
  // case.
  dispatch::SleepFor(kI2CWritePauseNanos);
  return ok;
}

bool Kesto2TCommand::readPSOCBootloaderStatus(UInt32* status) {
  UInt32 value = 0;
  // Reads into a local, so a failed request leaves the caller's *status as it was.
  bool ok = _sendMiscellaneousIOKitCommand(kMiscRequestBootloaderStatus, &value, sizeof value);
  if (ok && status != nullptr) {
    *status = value;
  } else {
    syslog(LOG_ERR, "Zelnar: [ERROR] Error getting bootloader status %x", ok ? 1u : 0u);
  }
  return ok;
}

bool Kesto2TCommand::prepareForFirmwareUpdate(bool prepare) {
  UInt8 value = prepare ? 1 : 0;
  return _sendMiscellaneousIOKitCommand(kMiscRequestPrepareFirmwareUpdate, &value, 1);
}

bool Kesto2TCommand::resumePSocMessagingQueue() {
  UInt8 value = 1;
  bool ok = _sendMiscellaneousIOKitCommand(kMiscRequestResumePSoCQueue, &value, 1);
  // Slept whatever the result, so the caller is blocked for half a second even when the request
  // was refused.
  dispatch::SleepFor(kResumeQueuePauseNanos);
  return ok;
}

bool Kesto2TCommand::setSneaky(bool hidden) {
  UInt8 value = hidden ? 1 : 0;
  return _sendMiscellaneousIOKitCommand(kMiscRequestSetSneaky, &value, 1);
}

UInt32 Kesto2TCommand::getCurrentAIM() const {
  bool hasParent = false;
  UInt32 revision = 0;
  // A unit without a readable revision gets the fixed answer 1 here, with no request made. The
  // static probe below differs: it still asks when a parent exists but its revision cannot be
  // read.
  if (!ParentRevision(mService, &hasParent, &revision) || revision < kFirstRevisionWithAIM) return 1;
  UInt32 reply = 0;
  if (!_sendMiscellaneousIOKitCommand(kMiscRequestCurrentAIM, &reply, sizeof reply)) return 0;
  return reply & 0xFF;
}

// Opens its own connection, asks two questions and closes it again in reverse order. A missing
// parent, an old revision or a service that will not open answers 1; a driver that refuses its
// open call answers 0.
UInt64 Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(io_service_t service) {
  constexpr UInt64 kNoAIM = 1;  // AIM 1, not hidden
  bool hasParent = false;
  UInt32 revision = 0;
  bool readable = ParentRevision(service, &hasParent, &revision);
  if (!hasParent) return kNoAIM;
  if (readable && revision < kFirstRevisionWithAIM) return kNoAIM;

  io_connect_t connection = 0;
  if (IOServiceOpen(service, mach_task_self(), 0, &connection) != KERN_SUCCESS || connection == 0) return kNoAIM;
  if (IOConnectCallMethod(connection, kDriverMethodOpen, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                          nullptr) != kIOReturnSuccess) {
    // The service connection already exists at this point, so it must be closed on this early exit
    // too.
    IOServiceClose(connection);
    return 0;
  }
  UInt32 reply = 0;
  UInt64 aim = SingleReadRequest(connection, kMiscRequestCurrentAIM, &reply) == kIOReturnSuccess ? (reply & 0xFF) : 0;
  // Cleared so that the hidden test cannot pick up the AIM reply left over from the first request.
  reply = 0;
  UInt64 hidden = (SingleReadRequest(connection, kMiscRequestSneakyBit, &reply) == kIOReturnSuccess && reply != 0)
                      ? 1
                      : 0;
  IOConnectCallMethod(connection, kDriverMethodClose, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  IOServiceClose(connection);
  // Hidden sits at bit 32, clear of the AIM byte: AIM 3 on a hidden unit gives 0x100000003. A
  // failed request contributes zero to its own half only.
  return aim | (hidden << 32);
}
