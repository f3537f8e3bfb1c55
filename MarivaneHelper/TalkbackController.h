#pragma once
// Talkback in the helper: publishes the computer's input devices to the
// interface as its talkback configuration ('Atcf'), keeps a play-through
// from the chosen talkback source to the chosen output pair of the
// interface, and starts or stops it with the talkback switch. Every call
// runs on the main thread.
//
// The helper's launch makes one with TalkbackController::create() after
// CoreAudioDevicesManager::metersEnabled is false, and keeps it for the
// process's life.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The device model's AudioDevice (the play-through engine has a private
// one of the same name).
#include "../ZelnarModel/AudioDevice.h"
#include "AudioHALObjects.h"
#include "CoreAudioDevicesManager.h"
#include "PlayThrough/CAPlayThroughController.h"
#include "cf/CoreFoundation.h"

class TalkbackController : public std::enable_shared_from_this<TalkbackController> {
 public:
  using DeviceList = std::vector<std::shared_ptr<AudioDevice>>;

  // The interface's model identifier and the name it is published under.
  static constexpr const char* kInterfaceModelUID = "MarivaneIO Thunderbolt System";
  static constexpr const char* kInterfaceName = "Marivane I/O";
  // Devices whose name holds this are not published.
  static constexpr const char* kExcludedNameFragment = "bridgeOS";

  // Builds the controller: publishes nothing yet (no interface is known),
  // then makes its devices manager, which reports every device.
  static std::shared_ptr<TalkbackController> create();
  ~TalkbackController();
  TalkbackController(const TalkbackController&) = delete;
  TalkbackController& operator=(const TalkbackController&) = delete;

  // The devices manager's reports (current device list only).
  void devicesAdded(const DeviceList& devices, const DeviceList& currentDeviceList);
  void devicesRemoved(const DeviceList& devices, const DeviceList& currentDeviceList);
  std::optional<std::vector<std::string>> interestModelUIDs() const { return std::nullopt; }

  // Builds the talkback configuration and writes it to the interface (only
  // when one is known and the property is settable).
  void setConfigDictionary();
  // The configuration as it would be written now.
  cf::CFPtr<CFDictionaryRef> createConfigDictionary();
  void setPravenaDevice(const std::shared_ptr<AudioDevice>& device);
  static bool compareDeviceArrays(const DeviceList& oldDevices, const DeviceList& newDevices);
  // The input devices of a device list: not units of the interface, with
  // at least one input stream, in list order.
  DeviceList inputDevicesOf(const DeviceList& list);

  // --- state, for the helper and tests ------------------------------------
  const DeviceList& inputCoreAudioDevices() const { return inputCoreAudioDevices_; }
  std::shared_ptr<AudioDevice> pravenaCoreAudioDevice() const { return pravenaCoreAudioDevice_; }
  std::shared_ptr<AudioDevice> inputCoreAudioDevice() const { return inputCoreAudioDevice_; }
  std::optional<int> inputCoreAudioDeviceIndex() const { return inputCoreAudioDeviceIndex_; }
  UInt32 inputDeviceID() const { return inputDeviceID_; }
  UInt32 outputDeviceID() const { return outputDeviceID_; }
  CAPlayThroughController* playThrough() const { return playThrough_.get(); }
  std::shared_ptr<DevicesManager> audioDevicesManager() const { return audioDevicesManager_; }

 private:
  TalkbackController() = default;
  void start();
  // The devices the configuration publishes (those without the excluded
  // name fragment), in order.
  DeviceList publishedDevices();
  // True when it republished the sources.
  bool listUpdate(const DeviceList& newInputDevices, bool interfaceIsNew);
  // The interface's output as the play-through was built for it: its units
  // (their audio object identifiers, in order) and its output channels.
  struct OutputLayout {
    std::vector<UInt32> units;
    UInt32 channels = 0;
    bool operator==(const OutputLayout&) const = default;
  };
  OutputLayout outputLayoutOf(const DeviceList& currentDeviceList) const;
  // Builds the play-through again (keeping its running state) when the
  // interface's output layout changed since it was built: a unit that left
  // and came back moves the channels the destination pair stands for.
  // True when the layout is new (also the first one seen).
  bool followOutputLayout(const DeviceList& currentDeviceList);
  // Starts or stops the play-through as the talkback switch reads on the
  // interface now.
  void applyTalkbackSwitch();
  void applyPlayThroughSettings();
  void talkbackChanged();
  void talkbackSourceChanged();
  // The device's streams, read once per device object.
  std::vector<std::shared_ptr<AudioStream>> audioStreams(const std::shared_ptr<AudioDevice>& device);
  static std::optional<std::string> nameOf(const std::shared_ptr<AudioDevice>& device);
  static std::optional<std::string> modelUIDOf(const std::shared_ptr<AudioDevice>& device);

  std::shared_ptr<DevicesManager> audioDevicesManager_;
  DeviceList inputCoreAudioDevices_;
  std::shared_ptr<AudioDevice> pravenaCoreAudioDevice_;
  std::shared_ptr<AudioDevice> inputCoreAudioDevice_;
  std::optional<int> inputCoreAudioDeviceIndex_;
  UInt32 inputDeviceID_ = 1;
  UInt32 outputDeviceID_ = 1;
  std::unique_ptr<CAPlayThroughController> playThrough_;
  std::optional<OutputLayout> outputLayout_;
  std::map<const AudioDevice*, std::pair<std::weak_ptr<AudioDevice>, std::vector<std::shared_ptr<AudioStream>>>>
      streams_;
};
