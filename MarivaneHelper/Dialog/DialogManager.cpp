/*
 * Takes each report of changed devices, stores the new list in deviceList and decides what the
 * user gets to see. An addition runs a chain: firmware mismatch, then default input and output,
 * then offline master, and at its end the auto-launch; a step that shows or schedules a dialog
 * ends the run, and some button handlers pick it up again. A removal only looks for an offline
 * master. Timers, button handlers and chain steps read deviceList afresh, so it has to be replaced
 * before they run. Buttons and timers name their operation by string, which must match an entry in
 * registerActions.
 */
#include "DialogManager.h"

#include "AudioHALObjects.h"
#include "ZelnarSharedConstants.h"
#include "cf/CoreFoundation.h"
#include "hal/AudioHardware.h"
#include "ui/NSUserDefaults.h"
#include "ui/NSWorkspace.h"

namespace {

// The devices manager holds its listeners; this one hands the reports on
// to the dialog manager while it exists, so the two do not keep each other.
class ReportForwarder : public devicesChangedListener {
 public:
  // The weak reference is locked anew for each report, so one that arrives after the manager is
  // gone is dropped.
  explicit ReportForwarder(std::weak_ptr<DialogManager> manager) : manager_(std::move(manager)) {}
  void devicesAdded(const DialogManager::DeviceList& devices, const DialogManager::DeviceList& current) override {
    if (auto m = manager_.lock()) m->devicesAdded(devices, current);
  }
  void devicesRemoved(const DialogManager::DeviceList& devices, const DialogManager::DeviceList& current) override {
    if (auto m = manager_.lock()) m->devicesRemoved(devices, current);
  }
  // Has to agree with DialogManager::interestModelUIDs: create registers this forwarder, not the
  // manager itself, so this is the answer the devices manager can ask for.
  std::optional<std::vector<std::string>> interestModelUIDs() const override {
    return std::vector<std::string>{kZelnarModelUID_MarivaneIO2};
  }

 private:
  std::weak_ptr<DialogManager> manager_;
};

// The result is borrowed, as with any Core Foundation Get function: it must not be released and is
// valid only while the dictionary holds it. An absent key gives null, which callers test before
// asking for a type.
CFTypeRef Value(CFDictionaryRef dictionary, const char* key) {
  cf::CFPtr<CFStringRef> k(cf::CreateString(key));
  return CFDictionaryGetValue(dictionary, k.get());
}

// The null test has to come first, because CFGetTypeID must not be given a null reference.
bool IsDictionary(CFTypeRef value) { return value && CFGetTypeID(value) == CFDictionaryGetTypeID(); }

// A Boolean flag: a Boolean, or a number that is exactly 0 or 1 (the
// plug-in writes its flags as numbers); nothing for any other value.
std::optional<bool> Flag(CFTypeRef value) {
  if (!value) return std::nullopt;
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  if (CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  // Read as a double so that a fraction is not cut down to a flag: 1.0 gives true, while 0.5
  // matches neither comparison and gives nothing.
  double number = -1;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, &number)) return std::nullopt;
  if (number == 0) return false;
  if (number == 1) return true;
  return std::nullopt;
}

// The updater's bundle identifier of the first child of the version
// information that says its firmware does not match; nothing when the
// information has another shape or every child matches.
std::optional<std::string> MismatchedUpdater(const std::shared_ptr<AudioDevice>& unit) {
  auto versionInfo = unit->versionInfo();
  if (!versionInfo) return std::nullopt;
  // The dictionaries and strings read below are borrowed from this array, so info has to stay in
  // scope until the identifier has been turned into a std::string.
  auto info = versionInfo->value();
  if (!info || !*info || CFArrayGetCount(info->get()) < 1) return std::nullopt;
  CFTypeRef first = CFArrayGetValueAtIndex(info->get(), 0);
  if (!IsDictionary(first)) return std::nullopt;
  CFTypeRef children = Value(static_cast<CFDictionaryRef>(first), "Children");
  if (!children || CFGetTypeID(children) != CFArrayGetTypeID()) return std::nullopt;
  auto list = static_cast<CFArrayRef>(children);
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    CFTypeRef child = CFArrayGetValueAtIndex(list, i);
    if (!IsDictionary(child)) continue;
    auto dictionary = static_cast<CFDictionaryRef>(child);
    auto matches = Flag(Value(dictionary, "firmwareMatchesInstalledSoftwareKesto2T"));
    // A flag that is absent or unreadable counts as a match, so incomplete information never
    // raises the firmware dialog.
    if (!matches || *matches) continue;
    CFTypeRef identifier = Value(dictionary, "firmwareUpdaterBundleID");
    // A mismatch without a usable identifier is passed over and the search goes on. With three
    // children, one matching, one mismatched without an identifier and one mismatched with it, the
    // third supplies the result.
    if (!identifier || CFGetTypeID(identifier) != CFStringGetTypeID()) continue;
    return cf::ToStdString(static_cast<CFStringRef>(identifier));
  }
  return std::nullopt;
}

// The unit's offline value, when it has been read.
std::optional<bool> Offline(const std::shared_ptr<AudioDevice>& unit) { return unit->offline()->value(); }

// The audio object ID of the device: a unit's is its parent's.
UInt32 DeviceID(const std::shared_ptr<AudioDevice>& device) { return device->audioObjectID(); }


}  // namespace

std::shared_ptr<DialogManager> DialogManager::create(std::shared_ptr<ViewController> viewController) {
  auto manager = std::make_shared<DialogManager>(std::move(viewController));
  // Needs the finished shared_ptr: shared_from_this does not work inside the constructor, so the
  // registration cannot move there.
  manager->registerActions();
  // Set before the devices manager is made, so that the value is already in place during its
  // construction.
  CoreAudioDevicesManager::metersEnabled = false;
  // The member stays null until this call returns, which is one reason why systemObject tests it.
  manager->devicesManager = CoreAudioDevicesManager::create(
      std::vector<std::shared_ptr<devicesChangedListener>>{std::make_shared<ReportForwarder>(manager)});
  return manager;
}

DialogManager::DialogManager(std::shared_ptr<ViewController> controller) : viewController(std::move(controller)) {
  configureDialogs();
}

DialogManager::~DialogManager() = default;

void DialogManager::configureDialogs() {
  auto& io = *viewController->defaultIODialogWindow->dialogView;
  viewController->defaultIODialogWindow->setTitle("Default Input/Ouput Device");
  // The first entry is written as a std::pair to fix the element type, which the two bare braces
  // after it then take on. This window keeps the Yes and No titles from DialogView, and its
  // message is filled in only when it is shown, as it contains a device name.
  for (auto [button, action] : {std::pair{io.yesButton.get(), "setDefaultDevice"},
                                {io.noButton.get(), "noDefaultDevice"},
                                {io.doNotShowButton.get(), "saveDoNotAsk"}}) {
    button->setTarget(this);
    button->setAction(action);
  }

  auto& firmware = *viewController->firmwareWindow->dialogView;
  viewController->firmwareWindow->setTitle("Firmware Mismatch");
  // All three windows share one view class, but the stored "do not ask" choice concerns only the
  // default device, so the checkbox is hidden here and in the master dialog.
  firmware.doNotShowButton->setHidden(true);
  firmware.yesButton->setTitle("Update");
  firmware.yesButton->setTarget(this);
  firmware.yesButton->setAction("launchFirmwareUpdater");
  firmware.noButton->setTitle("Not now");
  firmware.noButton->setTarget(this);
  firmware.noButton->setAction("noFirmware");

  auto& master = *viewController->noMasterWindow->dialogView;
  viewController->noMasterWindow->setTitle("Master Device Not Connected");
  master.doNotShowButton->setHidden(true);
  master.yesButton->setTitle("Delete");
  master.noButton->setTitle("Ignore");
  master.textLabel->setStringValue(kNoMasterText);
  master.yesButton->setTarget(this);
  master.yesButton->setAction("resetConfiguration");
  master.noButton->setTarget(this);
  master.noButton->setAction("noMaster");
}

void DialogManager::registerActions() {
  // The operations the buttons and timers reach by name; each holds the
  // manager weakly.
  std::weak_ptr<DialogManager> weak =
      std::static_pointer_cast<DialogManager>(std::const_pointer_cast<NSObject>(shared_from_this()));
  // A new button action or timer target needs a row here, with exactly the string that is passed
  // to setAction or schedule.
  const std::pair<const char*, void (DialogManager::*)()> operations[] = {
      {"closeAllDialogs", &DialogManager::closeAllDialogs},
      {"doFirmwareDialog", &DialogManager::doFirmwareDialog},
      {"doIsDefaultInputOutputDialog", &DialogManager::doIsDefaultInputOutputDialog},
      {"doAutoLaunch", &DialogManager::doAutoLaunch},
      {"displayDefaultIODialog", &DialogManager::displayDefaultIODialog},
      {"throwNoMasterDialog", &DialogManager::throwNoMasterDialog},
      {"setDefaultDevice", &DialogManager::setDefaultDevice},
      {"noDefaultDevice", &DialogManager::noDefaultDevice},
      {"saveDoNotAsk", &DialogManager::saveDoNotAsk},
      {"launchFirmwareUpdater", &DialogManager::launchFirmwareUpdater},
      {"noFirmware", &DialogManager::noFirmware},
      {"resetConfiguration", &DialogManager::resetConfiguration},
      {"noMaster", &DialogManager::noMaster},
      {"launchMarivaneControl", &DialogManager::launchMarivaneControl},
  };
  for (const auto& entry : operations) {
    // Copied out of the entry because the table is a local array that no longer exists when the
    // action runs; the closure below therefore captures the member pointer by value.
    const auto operation = entry.second;
    registerAction(entry.first, [weak, operation](NSObject*) {
      if (auto self = weak.lock()) (self.get()->*operation)();
    });
  }
}

std::optional<std::vector<std::string>> DialogManager::interestModelUIDs() const {
  return std::vector<std::string>{kZelnarModelUID_MarivaneIO2};
}

// Old dialogs go first, since they may speak of units that have changed, and the list is replaced
// before isPopupEnabled reads it. When popups are disabled the whole chain is skipped, including
// the auto-launch at its end, but the offline notices below are still registered.
void DialogManager::devicesAdded(const DeviceList&, const DeviceList& currentDeviceList) {
  closeAllDialogs();
  deviceList = currentDeviceList;
  if (isPopupEnabled()) doFirmwareDialog();
  // Registered again on every report, as each report adds its own.
  std::weak_ptr<DialogManager> weak =
      std::static_pointer_cast<DialogManager>(std::const_pointer_cast<NSObject>(shared_from_this()));
  for (const auto& unit : deviceList) {
    auto flag = unit->offline();
    // Only a change of the value counts: the plug-in also announces it
    // unchanged (as the system shows a unit that came online), and such a
    // notice would hide the dialog this report has just shown. Every
    // closure sees every change, so each one's last value is the cache's.
    auto seen = std::make_shared<std::optional<bool>>(flag->value());
    // The closure is handed to the property itself, so a strong capture of that property could
    // keep it alive through its own notification.
    std::weak_ptr<CoreAudioBoolProperty> weakFlag = flag;
    flag->addChangeNotificationForName("dialogManager", [weak, weakFlag, seen] {
      auto self = weak.lock();
      auto flag = weakFlag.lock();
      if (!self || !flag) return;
      const std::optional<bool> now = flag->value();
      // The optionals are compared whole, so going from no value to a first value also counts as a
      // change.
      if (now == *seen) return;
      *seen = now;
      self->closeAllDialogs();
      // The check is made now and again when the timer fires. A master that goes offline and is
      // back after 3 seconds shows nothing, because throwNoMasterDialog finds it online at 5
      // seconds.
      if (self->isMasterOffline()) self->schedule(kNoMasterDelay, "throwNoMasterDialog");
    });
  }
}

// Neither the firmware nor the default device question is asked after a removal, and the popup
// setting is not consulted.
void DialogManager::devicesRemoved(const DeviceList&, const DeviceList& currentDeviceList) {
  closeAllDialogs();
  deviceList = currentDeviceList;
  if (isMasterOffline()) schedule(kNoMasterDelay, "throwNoMasterDialog");
}

void DialogManager::closeAllDialogs() {
  viewController->defaultIODialogWindow->close();
  viewController->firmwareWindow->close();
  viewController->noMasterWindow->close();
}

// Only a value that was read as false disables the popups; an empty list or an unread setting
// leaves them enabled. The first unit's setting speaks for the whole list.
bool DialogManager::isPopupEnabled() {
  if (deviceList.empty()) return true;
  auto enabled = deviceList.front()->popupEnabled()->value();
  return !enabled || *enabled;
}

// A unit counts as the offline master when it is offline and the index selected in its own master
// setting is its position in deviceList. With the unit at position 1 offline, a selected index of
// 1 gives true and 0 does not. The order of deviceList therefore matters and must not be changed
// by sorting or filtering.
bool DialogManager::isMasterOffline() {
  bool offline = false;
  for (std::size_t i = 0; i < deviceList.size(); ++i) {
    auto unitOffline = Offline(deviceList[i]);
    // A state that has not been read counts as online here, so no warning is raised on missing
    // information.
    if (!unitOffline || !*unitOffline) continue;
    auto master = deviceList[i]->masterDevice();
    if (!master) continue;
    auto selected = master->selectedIndex();
    // The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned
    // position.
    if (selected && *selected >= 0 && static_cast<std::size_t>(*selected) == i) offline = true;
  }
  return offline;
}

// A running updater ends the chain at once, so the default device question, the master check and
// the auto-launch are left out as well.
void DialogManager::doFirmwareDialog() {
  for (const auto& app : NSWorkspace::sharedWorkspace()->runningApplications())
    if (app->bundleIdentifier() == kZelnarFirmwareUpdaterBundleID) return;
  for (const auto& unit : deviceList) {
    if (!MismatchedUpdater(unit)) continue;
    auto offline = Offline(unit);
    // Unlike in isMasterOffline, an unread state excludes the unit: the update is offered only for
    // one known to be online. If the first mismatched unit is offline and the second online, the
    // second is used.
    if (!offline || *offline) continue;
    // Kept for launchFirmwareUpdater, which runs later from the button and has no unit at hand.
    fwuBundleID = fwuBundleIDIfMisMatched(unit);
    viewController->firmwareWindow->dialogView->textLabel->setStringValue(kFirmwareText);
    Show(viewController->firmwareWindow);
    return;
  }
  doIsDefaultInputOutputDialog();
}

std::optional<std::string> DialogManager::fwuBundleIDIfMisMatched(const std::shared_ptr<AudioDevice>& unit) {
  return MismatchedUpdater(unit);
}

void DialogManager::doIsDefaultInputOutputDialog() {
  // Only a stored Boolean counts; any other value reads false.
  auto stored = NSUserDefaults::standardUserDefaults()->objectForKey(defaultDontAskAgainKey);
  // The type is tested before the cast, because the stored object may be of any property list
  // type.
  if (stored && CFGetTypeID(stored.get()) == CFBooleanGetTypeID() &&
      CFBooleanGetValue(static_cast<CFBooleanRef>(stored.get()))) {
    viewController->defaultIODialogWindow->dialogView->doNotShowButton->setState(NSControlStateValueOn);
    doNoMasterDialog(true);
    return;
  }
  if (!deviceList.empty() && !isDefaultInputOutputDevice(deviceList.front())) {
    // The chain pauses here and goes on from the user's answer: setDefaultDevice and
    // noDefaultDevice both call doNoMasterDialog.
    schedule(kDefaultIODelay, "displayDefaultIODialog");
    return;
  }
  doNoMasterDialog(true);
}

// An offline master takes precedence over the auto-launch. Once the dialog is scheduled the
// control application is not started from here; noMaster does that if the user chooses to ignore
// the warning.
void DialogManager::doNoMasterDialog(bool autoLaunch) {
  if (isMasterOffline()) {
    schedule(kNoMasterDelay, "throwNoMasterDialog");
    return;
  }
  if (autoLaunch) doAutoLaunch();
}

// A missing property, an unread value or any value other than 1 means no launch. The first unit's
// setting decides.
void DialogManager::doAutoLaunch() {
  if (deviceList.empty()) return;
  auto autoLaunch = deviceList.front()->autoLaunch();
  if (!autoLaunch) return;
  auto value = autoLaunch->value();
  if (value && *value == 1) Launch(kZelnarControlAppBundleID);
}

// Answers true whenever it cannot tell, so that missing information does not bring up the
// question. For a device with ID 42, input 42 and output 57 give false, while input 42 and an
// unread output give true.
bool DialogManager::isDefaultInputOutputDevice(const std::shared_ptr<AudioDevice>& device) {
  auto system = systemObject();
  if (!system) return true;
  const UInt32 id = DeviceID(device);
  auto input = system->defaultInputDeviceID()->value();
  if (input && *input != id) return false;
  auto output = system->defaultOutputDeviceID()->value();
  if (output && *output != id) return false;
  return true;
}

void DialogManager::displayDefaultIODialog() {
  if (deviceList.empty() || isDefaultInputOutputDevice(deviceList.front())) return;
  for (const auto& entry : deviceList) {
    // The message needs the parent device's name, so an entry is passed over when it is no
    // sub-device, is not known to be online, or has a parent that is gone or unnamed.
    auto unit = std::dynamic_pointer_cast<AudioSubDevice>(entry);
    if (!unit) continue;
    auto offline = Offline(unit);
    if (!offline || *offline) continue;
    auto parent = unit->parent.lock();
    if (!parent) continue;
    auto name = parent->name() ? parent->name()->value() : std::nullopt;
    if (!name) continue;
    viewController->defaultIODialogWindow->dialogView->textLabel->setStringValue(
        "Would you like to choose " + *name + " for Mac sound input and output?");
    Show(viewController->defaultIODialogWindow);
  }
}

// Several timers may be pending for this target, from removals, offline notices and the chain.
// Each one tests the state at its own time, and showing a window that is already visible only
// brings it forward.
void DialogManager::throwNoMasterDialog() {
  if (isMasterOffline()) Show(viewController->noMasterWindow);
}

void DialogManager::setDefaultDevice() {
  viewController->defaultIODialogWindow->close();
  // front() needs a list that is not empty; without devices the chain also stops here.
  if (deviceList.empty()) return;
  // Without a system object nothing is set, but the chain still goes on to the master check.
  if (auto system = systemObject()) {
    const UInt32 id = DeviceID(deviceList.front());
    system->defaultOutputDeviceID()->setValue(id);
    system->defaultInputDeviceID()->setValue(id);
  }
  doNoMasterDialog(true);
}

// The checkbox is not read here: its own action, saveDoNotAsk, stores the state at the moment it
// is clicked.
void DialogManager::noDefaultDevice() {
  viewController->defaultIODialogWindow->close();
  doNoMasterDialog(true);
}

// Both states are written, so clearing the checkbox stores false and the question is asked again
// on a later run of the chain.
void DialogManager::saveDoNotAsk() {
  bool on = viewController->defaultIODialogWindow->dialogView->doNotShowButton->state() == NSControlStateValueOn;
  NSUserDefaults::standardUserDefaults()->setBool(on, defaultDontAskAgainKey);
}

void DialogManager::launchFirmwareUpdater() {
  viewController->firmwareWindow->close();
  if (fwuBundleID) Launch(*fwuBundleID);
}

// Does not resume the chain: after "Not now" the remaining steps wait for the next report of added
// devices.
void DialogManager::noFirmware() { viewController->firmwareWindow->close(); }

// Changes no configuration itself; it starts the control application, where the message tells the
// user to delete the master.
void DialogManager::resetConfiguration() {
  viewController->noMasterWindow->close();
  Launch(kZelnarControlAppBundleID);
}

void DialogManager::noMaster() {
  viewController->noMasterWindow->close();
  doAutoLaunch();
}

void DialogManager::launchMarivaneControl() { Launch(kZelnarControlAppBundleID); }

std::shared_ptr<AudioSystemObject> DialogManager::systemObject() const {
  if (!devicesManager) return nullptr;
  auto it = devicesManager->objects().find(kAudioObjectSystemObject);
  // The iterators come from separate calls to objects(), so the comparison holds only while that
  // function refers to one and the same container.
  if (it == devicesManager->objects().end()) return nullptr;
  return std::dynamic_pointer_cast<AudioSystemObject>(it->second);
}

void DialogManager::schedule(double seconds, const SEL& target) {
  NSTimer::scheduledTimerWithTimeInterval(seconds, this, target, nullptr, false);
}

// Brings the window to the front even when the helper is not the active application, without
// making it the key window.
void DialogManager::Show(const std::shared_ptr<DialogWindow>& window) { window->orderFrontRegardless(); }

// The asynchronous option lets the call return without waiting for the application to start, so
// the main thread is not held up.
void DialogManager::Launch(const std::string& bundleIdentifier) {
  NSWorkspace::sharedWorkspace()->launchAppWithBundleIdentifier(bundleIdentifier, NSWorkspaceLaunchAsync, nullptr,
                                                                nullptr);
}
