#pragma once
// The helper's remote-control unit: its manager decodes the unit's encoder,
// keys and programmable buttons into one action on the interface, keeps the
// remote's focus in step with the control focus the control application
// shows, and keeps the unit's LEDs in step with the interface, whoever
// changes it.
//
// One manager lives for the helper's whole run: start() makes it at launch
// (on the main thread, which runs the main run loop) and shutdown() ends it
// at termination. Everything runs on the main thread but the LED error
// flash, which runs on the global dispatch queue and sends its reports to a
// copy of the transport's list.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "HIDDevicesManager.h"
#include "MonitorControl.h"
#include "dispatch/RunLoop.h"

class NSNotification;

class RemoteControlManager : public devicesChangedNotificationProtocol,
                             public hidDataReceiverProtocol,
                             public devicesChangedListener,
                             public std::enable_shared_from_this<RemoteControlManager> {
 public:
  using Int = std::int64_t;
  using UnitList = std::vector<std::shared_ptr<AudioDevice>>;
  using InputList = std::vector<std::shared_ptr<AudioInputChannel>>;

  // The reports of the LED display.
  static const std::vector<UInt8>& noDeviceReport();  // all 0 but byte 21, which is 2
  static const std::vector<UInt8>& allOffReport();    // all 0

  // The helper's launch step: the manager with its transport, its own
  // devices manager and its sleep and wake observers, on the main thread.
  static std::shared_ptr<RemoteControlManager> start();
  // The helper's termination: the remote's LEDs go dark (allOffReport) and
  // stay dark: the manager sends nothing more and acts on nothing more.
  void shutdown();

  RemoteControlManager();
  ~RemoteControlManager() override;
  RemoteControlManager(const RemoteControlManager&) = delete;
  RemoteControlManager& operator=(const RemoteControlManager&) = delete;

  // --- the transport's listener and receiver ----------------------------
  void devicesChanged() override;
  void dataReceived(const UInt8* report, CFIndex reportLength) override;
  // --- the devices manager's listener ------------------------------------
  void devicesAdded(const UnitList& devices, const UnitList& currentDeviceList) override;
  void devicesRemoved(const UnitList& devices, const UnitList& currentDeviceList) override;
  std::optional<std::vector<std::string>> interestModelUIDs() const override;

  // --- the display ----------------------------------------------------------
  virtual void updateProgrammableLEDsStatus();
  virtual void updateLEDStatus();
  // The report updateLEDStatus sends for the current state.
  std::vector<UInt8> ledStatusReport();
  // Starts the error flash unless one runs.
  void errorState();
  void sleepListener(const NSNotification& notification);
  // Sends the report (64 bytes) to every attached remote.
  void sendMessage(const std::vector<UInt8>& bytes);

  // --- units and focus --------------------------------------------------------
  virtual void initDevice(Int index);
  virtual void updateControlFocus();
  virtual void decodeControlFocus();
  void resetEncoderAmount();

  // --- output and device actions -------------------------------------------
  virtual void toggleDevice();
  virtual void muteAllOutputs();
  virtual void togglemuteAllOutputs();
  virtual void toggleMuteSpeakers();
  virtual void toggleMuteHeadphones();
  virtual void setHPMute(bool mute);
  virtual void toggleMuteEitherSpeakerHeadphones();
  virtual void toggleDimAllOutputs();
  virtual void toggleDimSpeakers();
  virtual void toggleDimHeadphones();
  virtual void toggleSumToMonoAll();
  virtual void toggleSumToMonoSpeakers();
  virtual void toggleSumToMonoHeadphones();
  virtual void toggleSpeakerSource();
  virtual void toggleSpeakerSet();
  virtual void setReferenceLevel();
  virtual void setSpeakerSet(Int set);
  // --- input, meter, talkback and navigation actions -------------------------
  virtual void toggleAnalogLevel();
  virtual void toggleDigitalLevel();
  virtual void togglePhantomPower();
  virtual void toggleGroup();
  virtual void toggleSoftLimit();
  virtual void togglePhaseInvert();
  virtual void toggleInsertEnable();
  virtual void toggleHighPassFilter();
  virtual void clearMeters();
  virtual void setInputFocus(Int index);
  virtual void momentaryTalkbackOn();
  virtual void toggleTalkback();
  virtual void launchPravenaControl();
  virtual void nextInputChannel();
  virtual void nextHeadphone();
  virtual void selectSpeaker();

  // --- state -------------------------------------------------------------------
  std::shared_ptr<CoreAudioDevicesManager> devicesManager;
  UnitList audioDeviceList;  // at most the first two units there (not offline)
  // Every unit the devices manager lists, offline placeholders included.
  UnitList listedUnits;
  std::shared_ptr<HIDDevicesManager> hidManager;
  Int activeDevice = 0;
  std::array<Int, 9> programmableButtons{};
  std::array<bool, 8> programmableLEDs{};
  std::map<Int, std::function<void()>> buttonFunctions;
  std::array<Int, 2> channelSelection{};
  std::array<Int, 2> analogInputSelection{};
  std::array<Int, 2> headphoneSelection{};
  std::array<Int, 2> speakerSelection{};
  Int analogInputButtonSelection = 0;
  Int headphoneButtonSelection = 0;
  std::array<Int, 2> inputChannelCount{};
  std::array<Int, 2> micPreChannelCount{};
  std::array<Int, 2> headphoneChannelCount{};
  std::array<Int, 2> speakerCount{};
  std::vector<InputList> micPreChannels;
  bool talkbackOn = false;
  // Tested and set in one step, so two refusals never start two flashes.
  std::atomic<bool> inErrorState{false};
  Float64 encoderAmount = 1.0;
  std::optional<Int> momentaryTalkbackButton;
  cf::CFPtr<CFRunLoopTimerRef> encoderTimer;

  // What the last devicesAdded registered, in order: the row of the
  // registration table (1 to 22) and the unit (or input of micPreChannels)
  // it was made on.
  struct Registration {
    int row;
    Int unit;
    Int input;  // -1 for a registration on the unit
  };
  std::vector<Registration> registrations;

 private:
  // The steps of start() that need the manager's shared pointer.
  void setUp();
  void fillButtonFunctions();
  // The status report into 64 bytes.
  void fillLEDStatus(UInt8* report);
  void scheduleEncoderReset(std::uint64_t delayNanos);
  void runButtonFunction(Int id);
  // The flash task, on a thread of the global queue.
  void flash();

  // Entry u of the unit list, or null.
  std::shared_ptr<AudioDevice> unit(Int u) const;
  // Entry n of unit u's mic-pre inputs, or null.
  std::shared_ptr<AudioInputChannel> micPreInput(Int u, Int n) const;
  // The focused input of the active unit, or null (the focus is on an output).
  std::shared_ptr<AudioInputChannel> focusedInput() const;
  // The error flash when no input is focused; the input otherwise.
  std::shared_ptr<AudioInputChannel> focusedInputOrFlash();
  void toggleFocusedInputFlag(const std::function<std::shared_ptr<BoolPropertyProtocol>(AudioInputChannel&)>& member);
  void stepLevel(const std::shared_ptr<CoreAudioTripletProperty>& level);

  // The switches of a monitor output.
  enum class Switch { Mute, Dim, Sum };
  static std::shared_ptr<CoreAudioValueProperty<UInt32>> SwitchWrapper(MonitorControl& output, Switch which);
  static void SetSwitch(MonitorControl& output, Switch which, bool on);
  void singleToggle(Switch which);
  void groupToggle(Switch which, bool withMain);
  // Every present value of the switch on the outputs is on.
  bool allOn(Switch which, bool withMain);

  // Counts and selections of indices no listed unit holds go back to 0.
  void forgetUnlistedUnits();
  // The listed units that are there: an unplugged unit of a chain stays
  // listed, offline, until it is forgotten, and the remote neither shows
  // nor drives it.
  static UnitList UnitsThere(const UnitList& listed);
  // Watches each listed unit's offline flag once; a change adopts the units
  // there again.
  void watchOffline();
  void unitsThereChanged();
  // Some listed unit is away (or beyond the first two): the focus ring
  // numbers controls the remote does not show.
  bool ringHoldsUnitsAway() const;
  void adoptUnits(const UnitList& there);
  std::vector<std::weak_ptr<AudioDevice>> offlineWatched_;
  void registerListeners();
  // A refresh callback that does nothing once the manager is gone or shut down.
  std::function<void()> ledRefresh();

  bool stopped_ = false;
  std::uint64_t lastDetentNanos_ = 0;
  bool encoderResetPending_ = false;
};
