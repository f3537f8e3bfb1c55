#pragma once
// The unit's vocabulary of commands on top of the kernel driver link: one
// member per device property the plug-in writes, each building one command
// packet; the get requests; the firmware-transfer primitives with their
// acknowledge handshake; and the miscellaneous requests the firmware update
// and the unit's probe use. A packet whose device property has no name is
// never sent.
//
// Every setter answers true when the driver accepted the packet, false when
// a range check refused it, the property filter dropped it or the driver
// refused it. Enumerated arguments are passed as their numbers; the low
// byte goes into the packet.

#include <atomic>
#include <mutex>

#include "MarivaneIO2DeviceProperty.h"
#include "ZelnarTBTCommand.h"

class Kesto2TCommand : public ZelnarTBTCommand {
 public:
  explicit Kesto2TCommand(io_service_t service);
  ~Kesto2TCommand() override;

  // Refuses a property without a name, then sends as the base does.
  bool _sendIOKitCommand(UInt8 messageType, _MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 index2,
                         UInt32 length, const void* data) override;

  // --- Unit settings ---------------------------------------------------------
  bool clearMeters();
  bool setKeyboardVolumeControl(UInt32 monitorOutput);
  bool setClockSource(UInt32 source, UInt8 detail);
  // A destination above 20 is logged and sent all the same.
  bool setOutputRouting(UInt32 source, UInt32 destination);
  bool setResetRouting(bool reset);
  bool setMaxDelayInSystem(bool flag, UInt32 sampleRateIndex, UInt8 value);
  bool setSPDIFReplaces(UInt32 moduleSlot, UInt32 choice);
  bool setSPDIFMirrors(UInt32 moduleSlot, UInt32 choice);
  bool setMainOutputMode(UInt32 mode);
  bool setActiveSpeakerSet(UInt8 speakerSet);
  bool setOutputAttenuation(UInt32 monitorOutput, UInt32 steps);  // refused above 64 steps
  bool setOutputMute(UInt32 monitorOutput, bool on);
  bool setOutputDim(UInt32 monitorOutput, bool on);
  bool setOutputSumToMono(UInt32 monitorOutput, bool on);
  bool setOpticalPortFormat(UInt32 moduleSlot, UInt32 format);

  // --- Channel settings ------------------------------------------------------
  bool setInputDigRefLevel(UInt32 channel, UInt32 level);
  bool setOutputDigRefLevel(UInt32 channel, UInt32 level);
  bool setAnalogInputType(UInt32 channel, UInt32 type);
  bool setAnalogOutputType(UInt32 channel, UInt32 type);
  bool setSoftLimit(UInt32 channel, UInt32 choice);
  bool setPreviousSoftLimit(UInt32 channel, UInt32 choice);
  bool setInsertEnable(UInt32 channel, bool on);
  bool setInsert(UInt32 channel, UInt32 insert);
  // 24 bytes of label text for insert 1-8 (refused otherwise); a shorter
  // text is padded with zeroes.
  bool setInsertLabel(const char* text, UInt32 insert);
  bool setInputGroup(UInt32 channel, UInt32 group);
  bool setMicGain(UInt32 channel, UInt32 gain);
  bool setInstrumentGain(UInt32 channel, UInt32 gain);
  bool setPhantomPower(UInt32 channel, bool on);
  bool setPhaseInverse(UInt32 channel, bool on);
  bool setHighPassFilter(UInt32 channel, bool on);
  // Trims go as a signed byte of dB x 10 (dB x 2 for the variable input
  // trim), rounded to nearest; a value that does not fit is refused.
  bool setAnalogOutputTrim(UInt32 channel, UInt32 trimKind, double dB);
  bool setAnalogInputTrim(UInt32 channel, UInt32 trimKind, double dB);
  bool setAnalogInputTrimVariable(UInt32 channel, double dB);

  // --- Mixers (mixer 0-4; hardware channels: inputs from 0, returns from 32)
  bool setMixerChannelFaderLevel(UInt32 mixer, UInt32 channel, UInt16 level);  // channel <= 41
  bool setMixerChannelPan(UInt32 mixer, UInt32 channel, UInt8 pan);             // channel <= 39
  bool setMixerChannelSolo(UInt32 mixer, UInt32 channel, bool on);              // channel <= 39
  bool setMixerChannelMute(UInt32 mixer, UInt32 channel, bool on);              // channel <= 40
  bool setMixerChannelIsVisible(UInt32 mixer, UInt32 channel, bool on);         // channel <= 39
  bool setMixerChannelIsStereo(UInt32 mixer, UInt32 channel, bool on);          // channel <= 39
  bool setMixerChannelSoloSafe(UInt32 channel, bool on);                        // channel <= 39
  bool setMixerIsPreFader(UInt32 mixer, bool on);

  // --- Factory test and microcontroller ------------------------------------
  bool setFunctionalTestMode(UInt32 mode);
  bool setFunctionalTestReadTemperatureSensor(UInt32 sensor);
  bool setFunctionalTestResetAll();  // sends nothing
  bool restartPSocFirmware(UInt32 request);

  // --- Get requests (answers arrive as packets) ----------------------------
  bool getAllPersistentProperties();
  bool getPersistentProperty(_MarivaneIO2DeviceProperty property, UInt8 index1, UInt8 index2);

  // --- Firmware transfer -----------------------------------------------------
  // The primitives are serialised by the transfer mutex and wait for the
  // unit's acknowledge counter (polled every 100 ms, at most 950 times). A
  // wait ends, answering false, once the link to the unit is closed (the
  // unit left): no acknowledge can come any more.
  void receivedFWUAck(UInt32 value);
  UInt32 acknowledgeCounter() const { return mAckCounter.load(); }
  bool setFirmwareUpdateDFUMode(UInt32 firmwareType);
  bool setFirmwareUpdateComplete(UInt32 firmwareType);
  bool sendFirmwareUpdatePacket(const UInt8* bytes, UInt32 length);

  // --- Miscellaneous requests ------------------------------------------------
  bool openRemoteI2CConnection();
  bool closeRemoteI2Connection();
  bool readDataFromRemoteI2C(UInt8* buffer, UInt32 length);
  bool writeDataToRemoteI2C(const UInt8* bytes, UInt32 length);  // pauses 28 ms after
  bool readPSOCBootloaderStatus(UInt32* status);
  bool prepareForFirmwareUpdate(bool prepare);
  bool resumePSocMessagingQueue();  // pauses 500 ms after
  bool setSneaky(bool hidden);
  // The unit's AIM value: 1 without asking when the parent's "revision-id"
  // is missing or below 66; 0 when the request fails.
  UInt32 getCurrentAIM() const;
  // For a service without a unit object: low 32 bits the AIM value, high 32
  // bits the hidden bit. Single driver calls, no retries.
  static UInt64 MarivaneIO2AIMAndSneakyInfoForIOObject(io_service_t service);

  // Whether the link to the unit is open: false once the unit left.
  bool linkOpen() const { return mConnection.load() != 0; }
  // Pauses `nanoseconds` on the process clock in steps of at most 100 ms,
  // stopping early once the link closes; false when it did.
  bool pauseWhileLinked(std::uint64_t nanoseconds) const;

 private:
  // Polls the counter until `done` holds; false after the last pause.
  template <typename Done>
  bool waitForAcknowledge(Done done);

  std::atomic<UInt32> mAckCounter;
  std::mutex mTransferMutex;
};
