// The remote manager's life, its action table and the decoding of the
// remote's input reports.

#include "RemoteControlManager.h"

#include <algorithm>
#include <cstring>

#include "CoreAudioProperty.h"
#include "dispatch/Clock.h"
#include "InputGainControl.h"
#include "ZelnarSharedConstants.h"
#include "ui/NSWorkspace.h"

namespace {

// The input report's bytes that mean something.
constexpr std::size_t kDecodedBytes = 13;
constexpr std::size_t kEncoderByte = 0;
constexpr std::size_t kNextInputKey = 9;
constexpr std::size_t kNextHeadphoneKey = 10;
constexpr std::size_t kSelectSpeakerKey = 11;
constexpr std::size_t kKnobKey = 12;
constexpr RemoteControlManager::Int kMomentaryTalkback = 17;
constexpr std::uint64_t kEncoderResetNanos = 100'000'000ull;

// The key byte of programmable control j (0-7 buttons, 8 the knob).
std::size_t KeyByteOf(std::size_t j) { return j < 8 ? j + 1 : kKnobKey; }

}  // namespace

const std::vector<UInt8>& RemoteControlManager::noDeviceReport() {
  static const std::vector<UInt8> report = [] {
    std::vector<UInt8> r(kRemoteOutputReportLength, 0);
    // Byte 21 is the mic type LED and 2 the dim code, so this single LED shows that no unit is
    // listed. fillLEDStatus calls this function twice for one copy, taking the start and the end
    // from separate calls, so both must return the same vector.
    r[21] = 2;
    return r;
  }();
  return report;
}

const std::vector<UInt8>& RemoteControlManager::allOffReport() {
  static const std::vector<UInt8> report(kRemoteOutputReportLength, 0);
  return report;
}

RemoteControlManager::RemoteControlManager() = default;

RemoteControlManager::~RemoteControlManager() {
  // The centre keys observers by address: none may outlive the object it names.
  if (encoderTimer) CFRunLoopTimerInvalidate(encoderTimer.get());
  NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
}

// The setup cannot be done in the constructor: weak_from_this and shared_from_this work only once
// a shared_ptr owns the object. A manager made without this step has no listeners and no action
// table.
std::shared_ptr<RemoteControlManager> RemoteControlManager::start() {
  auto manager = std::make_shared<RemoteControlManager>();
  manager->setUp();
  return manager;
}

void RemoteControlManager::setUp() {
  // The transport comes first because devicesChanged uses hidManager without a null test, and the
  // manager is registered as a listener in the steps that follow.
  hidManager = HIDDevicesManager::create(kZelnarUSBVendorID, kZelnarRemoteProductID);
  hidManager->deviceChangeListeners.push_back(weak_from_this());

  CoreAudioDevicesManager::metersEnabled = false;
  devicesManager = CoreAudioDevicesManager::create(
      std::vector<std::shared_ptr<devicesChangedListener>>{shared_from_this()});

  updateLEDStatus();

  auto center = NSWorkspace::sharedWorkspace()->notificationCenter();
  std::weak_ptr<RemoteControlManager> weak = weak_from_this();
  // The centre holds on to the listener, so it captures a weak pointer; a shared one would keep
  // the manager alive for as long as the observer stays registered.
  auto listener = [weak](const NSNotification& notification) {
    if (auto self = weak.lock()) self->sleepListener(notification);
  };
  center->addObserver(this, listener, NSWorkspaceWillSleepNotification, nullptr);
  center->addObserver(this, listener, NSWorkspaceDidWakeNotification, nullptr);

  fillButtonFunctions();
}

void RemoteControlManager::shutdown() {
  if (stopped_) return;
  // Set before the rest: from here on input reports, device changes, new error flashes and LED
  // updates return at once, so a flash still running does not bring the status display back at its
  // end. A second call does nothing.
  stopped_ = true;
  if (encoderTimer) CFRunLoopTimerInvalidate(encoderTimer.get());
  encoderTimer.reset();
  encoderResetPending_ = false;
  NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
  if (hidManager) hidManager->closeAfter(allOffReport());
}

void RemoteControlManager::fillButtonFunctions() {
  std::weak_ptr<RemoteControlManager> weak = weak_from_this();
  auto bind = [weak](void (RemoteControlManager::*operation)()) {
    // These functions are stored in the manager itself, so a shared pointer inside them would form
    // a cycle and the manager would never be freed.
    return [weak, operation] {
      if (auto self = weak.lock()) (self.get()->*operation)();
    };
  };
  buttonFunctions[0] = [] {};
  // The IDs must agree with the cases in updateProgrammableLEDsStatus, which choose the LED state
  // by the same numbers. 23 to 30 and 36 to 38 are left to the loops below because their actions
  // take an argument: 25 focuses input 2, 37 selects set 2.
  const std::pair<Int, void (RemoteControlManager::*)()> table[] = {
      {1, &RemoteControlManager::toggleDevice},
      {2, &RemoteControlManager::muteAllOutputs},
      {3, &RemoteControlManager::toggleMuteSpeakers},
      {4, &RemoteControlManager::toggleMuteHeadphones},
      {5, &RemoteControlManager::togglemuteAllOutputs},
      {6, &RemoteControlManager::toggleMuteEitherSpeakerHeadphones},
      {7, &RemoteControlManager::toggleDimSpeakers},
      {8, &RemoteControlManager::toggleDimHeadphones},
      {9, &RemoteControlManager::toggleDimAllOutputs},
      {10, &RemoteControlManager::toggleSumToMonoSpeakers},
      {11, &RemoteControlManager::toggleSumToMonoHeadphones},
      {12, &RemoteControlManager::toggleSumToMonoAll},
      {13, &RemoteControlManager::toggleSpeakerSet},
      {14, &RemoteControlManager::setReferenceLevel},
      {15, &RemoteControlManager::clearMeters},
      {16, &RemoteControlManager::toggleTalkback},
      {17, &RemoteControlManager::momentaryTalkbackOn},
      {18, &RemoteControlManager::toggleAnalogLevel},
      {19, &RemoteControlManager::togglePhantomPower},
      {20, &RemoteControlManager::togglePhaseInvert},
      {21, &RemoteControlManager::toggleGroup},
      {22, &RemoteControlManager::toggleSoftLimit},
      {31, &RemoteControlManager::launchPravenaControl},
      {32, &RemoteControlManager::toggleDigitalLevel},
      {33, &RemoteControlManager::toggleHighPassFilter},
      {34, &RemoteControlManager::toggleInsertEnable},
      {35, &RemoteControlManager::toggleSpeakerSource},
  };
  for (const auto& [id, operation] : table) buttonFunctions[id] = bind(operation);
  for (Int input = 0; input < 8; ++input)
    buttonFunctions[23 + input] = [weak, input] {
      if (auto self = weak.lock()) self->setInputFocus(input);
    };
  for (Int set = 1; set <= 3; ++set)
    buttonFunctions[35 + set] = [weak, set] {
      if (auto self = weak.lock()) self->setSpeakerSet(set);
    };
}

void RemoteControlManager::runButtonFunction(Int id) {
  auto it = buttonFunctions.find(id);
  if (it != buttonFunctions.end() && it->second) it->second();
}

std::optional<std::vector<std::string>> RemoteControlManager::interestModelUIDs() const {
  return std::vector<std::string>{kZelnarModelUID_MarivaneIO2};
}

void RemoteControlManager::devicesChanged() {
  if (stopped_) return;
  // Runs over the whole list on each change, and after waking, so a remote plugged in later also
  // delivers its reports here.
  for (const auto& device : hidManager->hidDevices) device->dataReceivedDelegate = weak_from_this();
  updateLEDStatus();
}

void RemoteControlManager::resetEncoderAmount() { encoderAmount = 1.0; }

void RemoteControlManager::scheduleEncoderReset(std::uint64_t delayNanos) {
  std::weak_ptr<RemoteControlManager> weak = weak_from_this();
  encoderResetPending_ = true;
  encoderTimer = RunLoopTimer::schedule(static_cast<Float64>(delayNanos) / 1e9, [weak](CFRunLoopTimerRef) {
    auto self = weak.lock();
    if (!self) return;
    self->encoderResetPending_ = false;
    const std::uint64_t since = dispatch::HostTimeNanos() - self->lastDetentNanos_;
    // With detents at 0 and 60 ms the timer fires at 100 ms, finds 40 ms passed and waits 60 more,
    // so the reset comes at 160 ms. The remaining time cannot wrap below zero, because it is
    // computed only when less than the limit has passed.
    if (since >= kEncoderResetNanos)
      self->resetEncoderAmount();
    else
      self->scheduleEncoderReset(kEncoderResetNanos - since);
  });
}

std::shared_ptr<AudioDevice> RemoteControlManager::unit(Int u) const {
  if (u < 0 || static_cast<std::size_t>(u) >= audioDeviceList.size()) return nullptr;
  return audioDeviceList[static_cast<std::size_t>(u)];
}

std::shared_ptr<AudioInputChannel> RemoteControlManager::micPreInput(Int u, Int n) const {
  if (u < 0 || n < 0 || static_cast<std::size_t>(u) >= micPreChannels.size()) return nullptr;
  const auto& list = micPreChannels[static_cast<std::size_t>(u)];
  return static_cast<std::size_t>(n) < list.size() ? list[static_cast<std::size_t>(n)] : nullptr;
}

// One report leads to at most one control action: a detent goes before the navigation keys, these
// before the buttons from the lowest up, and the knob key comes last. The release of momentary
// talkback is seen only in a report with none of them.
void RemoteControlManager::dataReceived(const UInt8* report, CFIndex reportLength) {
  if (stopped_ || audioDeviceList.empty()) return;
  // Bytes a short report lacks read as 0.
  std::array<UInt8, kDecodedBytes> s{};
  if (report && reportLength > 0)
    std::memcpy(s.data(), report, std::min<std::size_t>(static_cast<std::size_t>(reportLength), s.size()));

  if (s[kEncoderByte] != 0) {
    // encoderAmount goes back to 1.0 0.1 s after the last detent. One timer
    // serves a run of detents: when it fires early it waits for the rest.
    lastDetentNanos_ = dispatch::HostTimeNanos();
    if (!encoderResetPending_) scheduleEncoderReset(kEncoderResetNanos);
    // The step is taken before the amount grows, so the first detent of a run moves by 1.0 and the
    // following ones by 2.0, where the growth stops. 0xFF turns down and 0x01 up; another non-zero
    // value counts as a plain 1.0.
    const Float64 step = s[kEncoderByte] == 0xFF ? -encoderAmount : s[kEncoderByte] == 0x01 ? encoderAmount : 1.0;
    if (encoderAmount < 2.0) encoderAmount += 1.0;

    const Int u = activeDevice;
    auto device = unit(u);
    if (device && u < 2) {
      const Int sel = channelSelection[static_cast<std::size_t>(u)];
      if (sel < micPreChannelCount[static_cast<std::size_t>(u)]) {
        if (auto input = micPreInput(u, sel)) {
          auto gain = input->gain();
          if (auto level = gain ? gain->value() : std::nullopt) gain->setValue(*level + step);
        }
      } else {
        std::shared_ptr<MonitorControl> target;
        // A headphone output has the focus only when the selection equals the remembered headphone
        // number; the one right after the inputs is the first headphone output. Other numbers mean
        // Main.
        if (sel == headphoneSelection[static_cast<std::size_t>(u)])
          target = sel == micPreChannelCount[static_cast<std::size_t>(u)] ? device->hp1Monitor() : device->hp2Monitor();
        else
          target = device->mainOut();
        // The level is read as an attenuation but written as a negative number, so one step up
        // from 20 writes 1 - 20 = -19 and one step down writes -21.
        if (auto level = target ? target->_Level()->value() : std::nullopt)
          target->setValue(step - static_cast<Float64>(*level));
      }
    }
  } else if (s[kNextInputKey] == 1) {
    nextInputChannel();
  } else if (s[kNextHeadphoneKey] == 1) {
    nextHeadphone();
  } else if (s[kSelectSpeakerKey] == 1) {
    selectSpeaker();
  } else if (auto k = std::find(s.begin() + 1, s.begin() + 9, 1); k != s.begin() + 9) {
    runButtonFunction(programmableButtons[static_cast<std::size_t>(k - s.begin() - 1)]);
  } else if (s[kKnobKey] == 1) {
    runButtonFunction(programmableButtons[8]);
  } else {
    // No key pressed: the momentary-talkback control that was held is let go.
    for (std::size_t j = 0; j < programmableButtons.size(); ++j) {
      // Talkback ends only when the control noted as held is up and still has this action. Without
      // that check a report with no key down would also end talkback that toggleTalkback had
      // switched on.
      if (programmableButtons[j] != kMomentaryTalkback || s[KeyByteOf(j)] != 0 ||
          momentaryTalkbackButton != static_cast<Int>(j))
        continue;
      talkbackOn = false;
      if (auto device = unit(activeDevice))
        if (auto talkback = device->talkBackOn()) talkback->setValue(false);
      momentaryTalkbackButton.reset();
    }
  }
  // The momentary-talkback control held in this report (the last one wins).
  for (std::size_t j = 0; j < programmableButtons.size(); ++j)
    if (programmableButtons[j] == kMomentaryTalkback && s[KeyByteOf(j)] == 1) momentaryTalkbackButton = static_cast<Int>(j);

  // The order matters: the status report copies programmableLEDs, so sending it first would show
  // these LEDs as they stood after the previous report.
  updateProgrammableLEDsStatus();
  updateLEDStatus();
}
