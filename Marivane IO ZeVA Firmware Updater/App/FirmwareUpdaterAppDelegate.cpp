/*
 * Steers a firmware updater from page to page, finds units through a device manager, and shows how
 * an update run goes. goToView is the hub: it puts a page in the window and starts that page's
 * work, often a background scan whose result comes back through endScanningForUnit and picks the
 * next page. Page state is changed on the main queue, while background loops hold shared counters
 * and flags instead of the delegate and post their results back. Each loop keeps the generation
 * number it began with, and advancing that number ends it. During an update a second pair of loops
 * watches for the unit leaving or returning, until endFirmwareUpdate stops them.
 */
#include "FirmwareUpdaterAppDelegate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "CoreAudioUpdateDevicesManager.h"
#include "HDUpdateDevicesManager.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "ui/NSTask.h"

namespace fwupdater {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ull;
constexpr char kDriverBundle[] = "ZelnarMarivaneIO2T.kext";
constexpr char kActivityReason[] = "FirmwareUpdateKesto2";

std::string Bool(bool value) { return value ? "true" : "false"; }

// Runs on the main queue unless the delegate went.
void PostToMain(const std::weak_ptr<NSObject>& owner, std::function<void(AppDelegate&)> work) {
  // The block holds a weak reference, so queued work does not keep the delegate alive. The lock
  // taken inside lasts until work returns, so the delegate cannot be destroyed halfway through. An
  // expired owner gives a null pointer, the cast stays null and the work is dropped.
  dispatch_async(dispatch_get_main_queue(), [owner, work = std::move(work)] {
    auto strong = owner.lock();
    if (auto* app = dynamic_cast<AppDelegate*>(strong.get())) work(*app);
  });
}

}  // namespace

// The names go into log lines. The switch has no default, which lets a compiler warn when a new
// page type is not handled; the final return covers a value outside the enumeration.
const char* updaterViewTypeName(updaterViewType type) {
  switch (type) {
    case updaterViewType::askToConnectThunderboltViewType: return "askToConnectThunderboltViewType";
    case updaterViewType::askToConnectHDViewType: return "askToConnectHDViewType";
    case updaterViewType::scanningForUnitsViewType: return "scanningForUnitsViewType";
    case updaterViewType::scanningForUnitsLongTimeoutViewType: return "scanningForUnitsLongTimeoutViewType";
    case updaterViewType::mainUpdaterViewType: return "mainUpdaterViewType";
    case updaterViewType::askToDisconnectThunderboltViewType: return "askToDisconnectThunderboltViewType";
    case updaterViewType::askToPowerUpViewType: return "askToPowerUpViewType";
    case updaterViewType::noTBTDriverInstalledViewType: return "noTBTDriverInstalledViewType";
    case updaterViewType::badTBTDriverInstalledViewType: return "badTBTDriverInstalledViewType";
    case updaterViewType::askToReconnectThunderboltViewType: return "askToReconnectThunderboltViewType";
    case updaterViewType::askToDisconnect2ndUnitViewType: return "askToDisconnect2ndUnitViewType";
    case updaterViewType::confirmDeleteOfflineUnitViewType: return "confirmDeleteOfflineUnitViewType";
    case updaterViewType::updateStoppedViewType: return "updateStoppedViewType";
  }
  return "?";
}

// The first variable that is set and not empty wins. With only XDG_DATA_HOME=/data the result is
// /data/marivane/Extensions; with none of the three set it is ./.local/share/marivane/Extensions,
// relative to the working directory.
std::string DefaultExtensionsDirectory() {
  if (const char* dir = std::getenv("MARIVANE_EXTENSIONS_DIR"); dir && *dir) return dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/marivane/Extensions";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/marivane/Extensions";
}

// A property list can hold values of other types under these keys, so each type is checked before
// the cast. A null dictionary, a missing key or a wrong type leaves that setting at its default.
// Values got from the dictionary are borrowed and must not be released.
DriverCheckSettings DriverCheckSettingsFromInfo(CFDictionaryRef info) {
  DriverCheckSettings settings;
  if (!info) return settings;
  const void* command = CFDictionaryGetValue(info, CFSTR("MarivaneDriverCheckCommand"));
  if (command && CFGetTypeID(command) == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(command);
    std::vector<std::string> argv;
    // The command is taken whole or not at all. An empty array or a single item that is not a
    // string discards it, so a command with an argument missing is never run.
    bool allText = CFArrayGetCount(array) > 0;
    for (CFIndex i = 0; allText && i < CFArrayGetCount(array); ++i) {
      const void* item = CFArrayGetValueAtIndex(array, i);
      if (!item || CFGetTypeID(item) != CFStringGetTypeID()) allText = false;
      else argv.push_back(cf::ToStdString(static_cast<CFStringRef>(item)));
    }
    if (allText) settings.command = std::move(argv);
  }
  const void* dir = CFDictionaryGetValue(info, CFSTR("MarivaneExtensionsDirectory"));
  if (dir && CFGetTypeID(dir) == CFStringGetTypeID()) settings.extensionsDirectory = cf::ToStdString(static_cast<CFStringRef>(dir));
  return settings;
}

// Null until the application object exists, and also when its delegate is of another class, so
// callers must check the result.
AppDelegate* CurrentAppDelegate() {
  if (!NSApp) return nullptr;
  return dynamic_cast<AppDelegate*>(NSApp->delegate());
}

// Only stores the factories; the managers themselves are made by the first goToView. The driver
// settings come from the main bundle's information dictionary and keep their defaults when there
// is no bundle.
AppDelegate::AppDelegate() {
  services_.makeCoreAudioManager = [] {
    return std::static_pointer_cast<UpdateDevicesManagerProtocol>(CoreAudioUpdateDevicesManager::create(kUnitModelUID));
  };
  services_.makeHDManager = [] {
    return std::static_pointer_cast<UpdateDevicesManagerProtocol>(HDUpdateDevicesManager::create());
  };
  if (CFBundleRef bundle = CFBundleGetMainBundle()) services_.driver = DriverCheckSettingsFromInfo(CFBundleGetInfoDictionary(bundle));
  services_.keepAwake = MakeLogindKeepAwake();
  // True only when systemctl started and exited with status 0. The call blocks until the command
  // ends, and quitOrRestartPressed takes false as the sign to offer quitting instead.
  services_.restart = [] {
    NSTask task;
    task.setLaunchPath("/usr/bin/systemctl");
    task.setArguments({"reboot"});
    if (!task.launch()) return false;
    task.waitUntilExit();
    return task.terminationStatus() == 0;
  };
}

// Advancing both generations tells the background loops to end but does not wait for them. They
// can outlive the delegate because they own shared copies of the counters and managers they use.
AppDelegate::~AppDelegate() {
  stopScans();
  stopUpdateLooks();
}

// An engine already placed in services_ is used as it is; otherwise the shared controller is
// fetched once and kept.
std::shared_ptr<MarivaneIO2FirmwareUpdateController> AppDelegate::engine() {
  if (!services_.engine) services_.engine = MarivaneIO2FirmwareUpdateController::sharedController();
  return services_.engine;
}

// Makes a page when it is first asked for and hands back the same object afterwards, so its texts
// and hidden states survive navigation. A member that is still null means its page was never
// needed, which the scan code uses to avoid creating the scanning page just to animate it.
template <class T>
std::shared_ptr<T> AppDelegate::page(std::shared_ptr<T>& member) {
  if (!member) member = std::make_shared<T>();
  return member;
}

std::shared_ptr<InitialOptionSelectViewController> AppDelegate::initialOptionSelectViewController() { return page(initialOptionSelect_); }
std::shared_ptr<ConnectThunderboltViewController> AppDelegate::connectThunderboltViewController() { return page(connectThunderbolt_); }
std::shared_ptr<ReconnectThunderboltViewController> AppDelegate::reconnectThunberboltViewController() { return page(reconnectThunderbolt_); }
std::shared_ptr<BadThunderboltDriverViewController> AppDelegate::badThunderboltDriverViewController() { return page(badDriver_); }
std::shared_ptr<NoThunderboltDriverViewController> AppDelegate::noThunderboltDriverViewController() { return page(noDriver_); }
std::shared_ptr<DisconnectThunderboltViewController> AppDelegate::disconnectThunderboltViewController() { return page(disconnectThunderbolt_); }
std::shared_ptr<ConnectHDViewController> AppDelegate::connectHDViewController() { return page(connectHD_); }
std::shared_ptr<ScanningForUnitViewController> AppDelegate::scanningForUnitViewController() { return page(scanning_); }
std::shared_ptr<AskToPowerUpViewController> AppDelegate::askToPowerUpViewController() { return page(powerUp_); }
std::shared_ptr<MainUpdaterViewController> AppDelegate::mainUpdateViewController() { return page(main_); }
std::shared_ptr<Disconnect2ndUnitViewController> AppDelegate::disconnect2ndUnitViewController() { return page(disconnect2nd_); }
std::shared_ptr<ConfirmDeleteOfflineUnitViewController> AppDelegate::confirmDeleteOfflineUnitViewController() { return page(confirmDelete_); }
std::shared_ptr<UpdateStoppedViewController> AppDelegate::updateStoppedViewController() { return page(updateStopped_); }

// Each call asks the manager again, so two calls in a row can differ when a unit is plugged or
// pulled. Callers take one list and work from that. Without a manager the list is empty.
std::vector<UpdateDevicePtr> AppDelegate::units() const {
  if (!deviceManager) return {};
  return deviceManager->devices();
}

// ---- Start-up and navigation ------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  myprint("applicationDidFinishLaunching");
  if (NSWindow* w = window.get()) w->makeKeyAndOrderFront(nullptr);
  goToView(updaterViewType::askToConnectThunderboltViewType);
}

// Both scanning types share one page; they differ only in the timeout goToView picks. The return
// after the switch covers a value outside the enumeration.
std::shared_ptr<NSViewController> AppDelegate::viewController(updaterViewType type) {
  switch (type) {
    case updaterViewType::askToConnectThunderboltViewType: return connectThunderboltViewController();
    case updaterViewType::askToConnectHDViewType: return connectHDViewController();
    case updaterViewType::scanningForUnitsViewType:
    case updaterViewType::scanningForUnitsLongTimeoutViewType: return scanningForUnitViewController();
    case updaterViewType::mainUpdaterViewType: return mainUpdateViewController();
    case updaterViewType::askToDisconnectThunderboltViewType: return disconnectThunderboltViewController();
    case updaterViewType::askToPowerUpViewType: return askToPowerUpViewController();
    case updaterViewType::noTBTDriverInstalledViewType: return noThunderboltDriverViewController();
    case updaterViewType::badTBTDriverInstalledViewType: return badThunderboltDriverViewController();
    case updaterViewType::askToReconnectThunderboltViewType: return reconnectThunberboltViewController();
    case updaterViewType::askToDisconnect2ndUnitViewType: return disconnect2ndUnitViewController();
    case updaterViewType::confirmDeleteOfflineUnitViewType: return confirmDeleteOfflineUnitViewController();
    case updaterViewType::updateStoppedViewType: return updateStoppedViewController();
  }
  return connectThunderboltViewController();
}

// Shows the page first and then does the work that belongs to entering it. The previous and
// current types are recorded at the end, so a case that moves on to another page and returns early
// leaves the record to the nested call. Without a window the view is still loaded, so its controls
// exist for the code that fills them.
void AppDelegate::goToView(updaterViewType type) {
  myprint(std::string("goToView(") + updaterViewTypeName(type) + ")");
  auto controller = viewController(type);
  currentViewController = controller;
  if (NSWindow* w = window.get()) w->setContentView(controller->viewShared());
  else controller->loadViewIfNeeded();

  // Both managers are made on the first navigation and then kept. A missing factory leaves its
  // pointer null, and the later uses test for that.
  if (!hdDevicesManager && services_.makeHDManager) hdDevicesManager = services_.makeHDManager();
  if (!coreAudioDevicesManager && services_.makeCoreAudioManager) coreAudioDevicesManager = services_.makeCoreAudioManager();

  switch (type) {
    case updaterViewType::askToConnectThunderboltViewType: {
      auto list = units();
      // The unit's popup is turned off while the updater runs; applicationShouldTerminate turns it
      // on again.
      if (!list.empty()) list.front()->setEnablePopup(false);
      break;
    }
    case updaterViewType::scanningForUnitsViewType:
    case updaterViewType::scanningForUnitsLongTimeoutViewType: {
      // Counted in scan steps, not seconds. A step lasts one poll more than kTicksPerTimeoutStep,
      // so the long scan takes three times as long as the short one.
      const int timeout = type == updaterViewType::scanningForUnitsViewType ? 5 : 15;
      // Set before the scan starts, because the scan copies deviceManager and units() reads it
      // afterwards. The units counted and the units later worked on so come from the same list.
      deviceManager = coreAudioDevicesManager;
      expectedTransportType = updateTransportType::Thunderbolt;
      // A device in the HD manager's list stops the scan before it begins. Row 2 of the option
      // page is selected and the connect page shown, and the return keeps the scanning page from
      // being recorded over it.
      if (hdDevicesManager && !hdDevicesManager->devices().empty()) {
        if (auto matrix = initialOptionSelectViewController()->view() ? initialOptionSelectViewController()->optionsMatrix.get() : nullptr)
          matrix->selectCellAtRow(2, 0);
        goToView(updaterViewType::askToConnectThunderboltViewType);
        return;
      }
      // Both targets must be in place before the scan starts, since endScanningForUnit reads them
      // when the result arrives.
      viewAfterScanFailure = updaterViewType::askToConnectThunderboltViewType;
      viewAfterScanSuccess = updaterViewType::mainUpdaterViewType;
      startScanningForUnit(timeout, true);
      break;
    }
    case updaterViewType::mainUpdaterViewType:
      updateDisplayedVersionInfo();
      // The buttons and labels are set only when a unit is still listed and the chosen
      // configuration includes Thunderbolt; otherwise validation returns false.
      if (validateUserChoiceVersusDetected()) updateUIForUnitUpdateStatus();
      break;
    case updaterViewType::askToDisconnect2ndUnitViewType:
      // Starts a background wait that leads on by itself, without a button press, once one of the
      // two units goes offline or the list no longer holds two.
      waitForOfflineUnit();
      break;
    default:
      break;
  }
  previousViewType = currentViewType;
  currentViewType = type;
}

// Decides by the class of the page on show rather than by currentViewType. Presses are ignored
// while an abort pause runs, because its timer will change the page itself and a second navigation
// would compete with it.
void AppDelegate::viewToNextOrPrevious(bool next) {
  if (abortPauseRunning()) return;
  myprint("viewToNextOrPrevious(" + Bool(next) + ")");
  NSViewController* current = currentViewController.get();
  auto scanAgain = [this](updaterViewType view) {
    viewAfterScanSuccess = updaterViewType::mainUpdaterViewType;
    viewAfterScanFailure = updaterViewType::scanningForUnitsViewType;
    goToView(view);
  };
  if (!current) {
    goToView(updaterViewType::askToConnectThunderboltViewType);
  } else if (dynamic_cast<InitialOptionSelectViewController*>(current)) {
    if (!next) return;
    NSMatrix* matrix = initialOptionSelectViewController()->view() ? initialOptionSelectViewController()->optionsMatrix.get() : nullptr;
    NSButton* cell = matrix ? matrix->selectedCell() : nullptr;
    if (!cell) return;
    // The button's title is itself the mode: goToStartViewForMode compares it with the kOption
    // constants, so a reworded title must be changed there too or it falls through to the connect
    // page.
    modelTypeToUpdate = cell->title();
    goToStartViewForMode();
  } else if (dynamic_cast<ConnectThunderboltViewController*>(current) ||
             dynamic_cast<ConnectHDViewController*>(current)) {
    if (next) scanAgain(updaterViewType::scanningForUnitsViewType);
    else goToView(updaterViewType::askToConnectThunderboltViewType);
  } else if (dynamic_cast<DisconnectThunderboltViewController*>(current)) {
    if (next) goToView(updaterViewType::askToReconnectThunderboltViewType);
  } else if (dynamic_cast<ScanningForUnitViewController*>(current)) {
    if (next) {
      scanAgain(updaterViewType::scanningForUnitsViewType);
    } else {
      // The page to go back to is copied now, because previousViewType may have changed by the
      // time the pause ends.
      abortScanningForUnit([this, back = previousViewType] { goToView(back); });
    }
  } else if (dynamic_cast<ConfirmDeleteOfflineUnitViewController*>(current)) {
    if (!next) return;
    // The entry is deleted before the new scan begins, and that scan is the longer one, with 15
    // steps instead of 5.
    deleteOfflineUnit();
    scanAgain(updaterViewType::scanningForUnitsLongTimeoutViewType);
  } else {
    goToView(updaterViewType::askToConnectThunderboltViewType);
  }
}

// Acts only on a list of exactly two and deletes at most one entry. The second is tried first, so
// with both offline only the second goes, and with both online nothing is deleted.
void AppDelegate::deleteOfflineUnit() {
  auto list = units();
  if (list.size() != 2) return;
  if (!list[1]->isOnline()) list[1]->deleteDevice();
  else if (!list[0]->isOnline()) list[0]->deleteDevice();
}

// Turns the chosen mode into modelConfiguration and a first page. The configuration is stored
// before navigating because validation and the scan log read it later. An unknown mode leaves the
// configuration as it was, and no mode at all does nothing.
void AppDelegate::goToStartViewForMode() {
  myprint("goToStartViewForMode");
  if (!modelTypeToUpdate) return;
  const std::string& mode = *modelTypeToUpdate;
  if (mode == kOptionThunderboltOnly) {
    modelConfiguration = {true, MarivaneIOZeVAOptionCardType::none};
    // Presence is tested before version, so a missing driver leads to its own page and not to the
    // wrong-version page.
    if (!thunderboltDriverIsInstalled()) goToView(updaterViewType::noTBTDriverInstalledViewType);
    else if (!thunderboltDriverIsGoodVersion()) goToView(updaterViewType::badTBTDriverInstalledViewType);
    else goToView(updaterViewType::askToConnectThunderboltViewType);
  } else if (mode == kOptionHDOnly) {
    modelConfiguration = {false, MarivaneIOZeVAOptionCardType::ProToolsHD};
    goToView(updaterViewType::askToConnectHDViewType);
  } else if (mode == kOptionThunderboltAndHD) {
    modelConfiguration = {true, MarivaneIOZeVAOptionCardType::ProToolsHD};
    goToView(updaterViewType::askToConnectHDViewType);
  } else {
    goToView(updaterViewType::askToConnectThunderboltViewType);
  }
}

// With a check command configured, its exit status alone decides: the first element is the
// program, the rest its arguments, and 0 means installed. A command that cannot be started counts
// as not installed. The caller is blocked until the command ends.
bool AppDelegate::thunderboltDriverIsInstalled() {
  const auto& command = services_.driver.command;
  if (!command.empty()) {
    NSTask task;
    task.setLaunchPath(command.front());
    task.setArguments(std::vector<std::string>(command.begin() + 1, command.end()));
    if (!task.launch()) return false;
    task.waitUntilExit();
    return task.terminationStatus() == 0;
  }
  // Without a check command the driver counts as installed when its
  // bundle opens.
  const std::string dir = services_.driver.extensionsDirectory.empty() ? DefaultExtensionsDirectory()
                                                                       : services_.driver.extensionsDirectory;
  const std::string path = dir + "/" + kDriverBundle;
  // The last argument marks the path as a directory, as a bundle is. CFPtr owns the created URL
  // and bundle and releases them on return.
  cf::CFPtr<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()), true));
  cf::CFPtr<CFBundleRef> bundle(url ? CFBundleCreate(nullptr, url.get()) : nullptr);
  // A bundle object is not enough by itself; its information dictionary must be there as well.
  return bundle && CFBundleGetInfoDictionary(bundle.get()) != nullptr;
}

// Reads the version from the driver bundle on disk even when a check command answered the presence
// question. Failing to find the bundle, its dictionary or a version string counts as a wrong
// version.
bool AppDelegate::thunderboltDriverIsGoodVersion() {
  const std::string dir = services_.driver.extensionsDirectory.empty() ? DefaultExtensionsDirectory()
                                                                       : services_.driver.extensionsDirectory;
  const std::string path = dir + "/" + kDriverBundle;
  cf::CFPtr<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()), true));
  if (!url) return false;
  cf::CFPtr<CFBundleRef> bundle(CFBundleCreate(nullptr, url.get()));
  if (!bundle) return false;
  CFDictionaryRef info = CFBundleGetInfoDictionary(bundle.get());
  if (!info) return false;
  const void* value = CFDictionaryGetValue(info, CFSTR("CFBundleShortVersionString"));
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return false;
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test: 0.7.2 passes, 1.0.7 does not.
  return cf::ToStdString(static_cast<CFStringRef>(value)).rfind("0.7", 0) == 0;
}

// ---- Versions and status ----------------------------------------------------

namespace {
// Upper-case hexadecimal without padding or prefix, so 26 becomes 1A and 5 stays 5.
std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}
}  // namespace

// Fills the unit column and the files column of the main page from the engine's versions. Returns
// before touching a text when there is no manager, no unit or no pair of columns, so the page
// keeps what it showed.
void AppDelegate::updateDisplayedVersionInfo() {
  myprint("updateDisplayedVersionInfo\n");
  if (!deviceManager) return;
  auto list = units();
  if (list.empty()) return;  // nothing written for a unit that went
  UpdateDevicePtr unit = list.front();
  auto mainPage = mainUpdateViewController();
  mainPage->loadViewIfNeeded();
  auto& boxes = mainPage->versionsViewControllers;
  // Tested before the lookups below, because operator[] would insert an empty column for a missing
  // key.
  if (!boxes.count(VersionKind::inHardware) || !boxes.count(VersionKind::inFiles)) return;
  auto& unitColumn = boxes[VersionKind::inHardware];
  auto& filesColumn = boxes[VersionKind::inFiles];
  // The unit reads its versions afresh before the engine is pointed at it, so that the engine's
  // answers below come after the refresh.
  unit->updateHardwareVersionsAndTypes();
  auto e = engine();
  letTheEngineWorkOn(unit);
  using T = MarivaneIO2FirmwareType;
  using S = MarivaneIO2FirmwareSubType;
  // Gives a borrowed pointer that the column still owns, or null when the column has no box of
  // that type; each use below checks for null.
  auto box = [](std::map<VersionTypes, std::shared_ptr<VersionsViewController>>& column, VersionTypes type) {
    auto it = column.find(type);
    return it == column.end() ? nullptr : it->second.get();
  };

  // Main.
  for (bool hardware : {true, false}) {
    auto version = [&](S sub) { return hardware ? e->versionInHardware(T::Main, sub) : e->versionInFile(T::Main, sub); };
    VersionsViewController* b = box(hardware ? unitColumn : filesColumn, VersionTypes::Main);
    if (!b) continue;
    auto psoc = version(S::PSoC), resource = version(S::Resource), fpga = version(S::FPGA);
    // Three PSoC numbers followed by the Resource minor, all in hexadecimal: 1, 2 and 10 with a
    // Resource minor of 3 read 1.2.A.3. If either version is missing the whole text is TBD, so a
    // partial number is never shown.
    b->topVersionText->setStringValue(psoc && resource ? Hex(psoc->major) + "." + Hex(psoc->minor) + "." +
                                                             Hex(psoc->build) + "." + Hex(resource->minor)
                                                       : "TBD");
    b->midVersionText->setStringValue(fpga ? Hex(fpga->minor) : "TBD");
  }

  // Option: written when a card is fitted, never shown.
  VersionsViewController* unitOption = box(unitColumn, VersionTypes::Option);
  VersionsViewController* filesOption = box(filesColumn, VersionTypes::Option);
  auto model = e->versionInHardware(T::Option, S::Model);
  // A model whose build number is 0 is treated as no card, just like a missing model, and the
  // option texts are then left alone.
  if (model && model->build != 0) {
    if (auto title = e->titleFor(T::Option, S::FPGA)) {
      for (bool hardware : {false, true}) {
        VersionsViewController* b = hardware ? unitOption : filesOption;
        if (!b) continue;
        auto psoc = hardware ? e->versionInHardware(T::Option, S::PSoC) : e->versionInFile(T::Option, S::PSoC);
        auto fpga = hardware ? e->versionInHardware(T::Option, S::FPGA) : e->versionInFile(T::Option, S::FPGA);
        b->box->setTitle("Option (" + *title + ")");
        if (psoc) b->topVersionText->setStringValue(Hex(psoc->minor) + "." + Hex(psoc->build));
        if (fpga) b->midVersionText->setStringValue(Hex(fpga->minor));
      }
    }
  }
  if (unitOption) unitOption->view()->setHidden(true);
  if (filesOption) filesOption->view()->setHidden(true);

  // Modules.
  for (auto [type, slot] : {std::pair{T::Primary, VersionTypes::Primary}, std::pair{T::Secondary, VersionTypes::Secondary}}) {
    VersionsViewController* u = box(unitColumn, slot);
    VersionsViewController* f = box(filesColumn, slot);
    // Without a title the earlier text stays, so a slot that stops answering does not lose its
    // name.
    if (auto title = e->titleFor(type, S::FPGA)) {
      if (u) u->topVersionText->setStringValue(*title);
      if (f) f->topVersionText->setStringValue(*title);
    }
    if (auto file = e->versionInFile(type, S::FPGA); file && f) f->midVersionText->setStringValue(Hex(file->build));
    // A slot whose module answers no version is hidden while it does not;
    // once it answers (a unit back from its boot loader) it shows again.
    auto hardware = e->versionInHardware(type, S::FPGA);
    if (u) u->box->setHidden(!hardware);
    if (f) f->box->setHidden(!hardware);
    if (hardware && u) u->midVersionText->setStringValue(Hex(hardware->build));
  }
}

// Points the engine at the first listed unit as a side effect, then accepts a configuration that
// includes Thunderbolt. One without it is sent to the connect page. False tells goToView not to
// set up the update buttons.
bool AppDelegate::validateUserChoiceVersusDetected() {
  myprint("validateUserChoiceVersusDetected");
  if (!deviceManager) return false;
  auto list = units();
  if (list.empty()) return false;  // the unit went: no check
  letTheEngineWorkOn(list.front());
  if (modelConfiguration.hasThunderbolt) return true;
  goToView(updaterViewType::askToConnectThunderboltViewType);
  return false;
}

// Puts the main page into one of four states: update running, catalogue unreadable, up to date, or
// update offered. The order of the tests matters: a running update hides the quit button before
// anything else is considered, and an unreadable catalogue must be caught before isUpToDate is
// asked. With no unit listed the page is left unchanged.
void AppDelegate::updateUIForUnitUpdateStatus() {
  auto list = units();
  if (list.empty()) return;
  auto e = engine();
  letTheEngineWorkOn(list.front());
  // Cleared first and set again only in the up-to-date branch. endScanningForUnit reads it to
  // decide where the removal of the unit leads.
  updateCompletedViewActive = false;
  auto mainPage = mainUpdateViewController();
  mainPage->loadViewIfNeeded();
  auto show = [](const std::shared_ptr<NSView>& view, bool shown) {
    if (view) view->setHidden(!shown);
  };
  if (inUpdatePhases) {
    myprint("updateUIForUnitUpdateStatus inUpdatePhases");
    show(mainPage->progressBar, true);
    show(mainPage->progressLabel, true);
    show(mainPage->updateButton, false);
    show(mainPage->noUpdateRequiredLabel, false);
    show(mainPage->quitButton, false);
    return;
  }
  // The title must agree with quitOrRestartPressed, which restarts after an update run and quits
  // before one or once a restart has failed.
  const char* quitTitle = didPerformFirmwareUpdate && !restartFailed_ ? "Restart" : "Quit";
  // A catalogue with no version of any Main part was not read: the page
  // says so and offers no update (there would be nothing to send).
  if (!e->versionInFile(MarivaneIO2FirmwareType::Main, MarivaneIO2FirmwareSubType::PSoC) &&
      !e->versionInFile(MarivaneIO2FirmwareType::Main, MarivaneIO2FirmwareSubType::FPGA) &&
      !e->versionInFile(MarivaneIO2FirmwareType::Main, MarivaneIO2FirmwareSubType::Resource)) {
    myprint("updateUIForUnitUpdateStatus catalogue unreadable");
    mainPage->catalogueUnreadable = true;
    show(mainPage->progressBar, false);
    show(mainPage->progressLabel, false);
    show(mainPage->updateButton, false);
    if (mainPage->noUpdateRequiredLabel) mainPage->noUpdateRequiredLabel->setStringValue(kCatalogueUnreadableText);
    show(mainPage->noUpdateRequiredLabel, true);
    show(mainPage->quitButton, true);
    if (mainPage->quitButton) mainPage->quitButton->setTitle(quitTitle);
    return;
  }
  mainPage->catalogueUnreadable = false;
  const bool upToDate = e->isUpToDate();
  myprint("updateUIForUnitUpdateStatus !inUpdatePhases");
  if (upToDate) {
    myprint("updateUIForUnitUpdateStatus isUptoDate");
    show(mainPage->progressBar, false);
    show(mainPage->progressLabel, false);
    // The failed-restart text is chosen again here, so redrawing the page does not replace it with
    // the ordinary one.
    if (mainPage->noUpdateRequiredLabel)
      mainPage->noUpdateRequiredLabel->setStringValue(restartFailed_ ? kRestartFailedText : kNoUpdateRequiredText);
    show(mainPage->noUpdateRequiredLabel, true);
    show(mainPage->quitButton, true);
    if (mainPage->quitButton) mainPage->quitButton->setTitle(quitTitle);
    updateCompletedViewActive = true;
    // Waits without a time limit for the finished unit to be unplugged. With
    // updateCompletedViewActive set, its removal brings back the connect page, ready for another
    // unit.
    startScanningForUnit(0, false);
  } else {
    myprint("updateUIForUnitUpdateStatus !isUptoDate");
    if (mainPage->progressLabel) mainPage->progressLabel->setStringValue("0.0%");
    if (mainPage->progressBar) mainPage->progressBar->setDoubleValue(0);
    show(mainPage->noUpdateRequiredLabel, false);
    show(mainPage->updateButton, true);
    show(mainPage->quitButton, true);
    if (mainPage->quitButton) mainPage->quitButton->setTitle(quitTitle);
  }
}

// ---- Scans ------------------------------------------------------------------

void ScanGeneration::advance() {
  // The number changes before the lock is taken, and the notice goes out under the lock. A waiter
  // tests the number while holding the same mutex, so it either sees the new value or is already
  // waiting and gets woken; the notice cannot fall between its test and its wait.
  value_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notifyAll();
}

// True means the full time passed with the caller's number still current; false means a stop,
// reported as soon as it happens. A number only grows, so a loop that was stopped cannot become
// current again when a newer scan begins, which a plain flag could not promise.
bool ScanGeneration::waitUnlessStopped(std::uint64_t mine, std::uint64_t nanoseconds) {
  const std::uint64_t deadline = dispatch::HostTimeNanos() + nanoseconds;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (value_.load() != mine) return false;
    const std::uint64_t now = dispatch::HostTimeNanos();
    // The deadline is fixed, so an early wake only waits for the rest: with a deadline of 1500 and
    // a wake at 1200, 300 remain. This test also keeps the unsigned subtraction below from
    // wrapping.
    if (now >= deadline) return true;
    changed_.waitFor(lock, deadline - now);
  }
}

// Ends the scans and the wait for an offline unit alike, as both compare against generation_. It
// returns at once; a loop notices at its next check or is woken from its wait.
void AppDelegate::stopScans() {
  abortFlag_->store(true);
  generation_->advance();
}

// Stops the scans and runs then on the main queue once the pause is over. If the delegate has gone
// by that time, then is not called.
void AppDelegate::abortScanningForUnit(std::function<void()> then) {
  // The loops read the generation and the main queue drops what a stopped
  // loop had already posted. A user-action step whose scan this was is
  // released: its wait would never end.
  stopScans();
  rescan_->store(false);
  // The pause runs on a timer of the main queue rather than by blocking the
  // main thread, which on the manual clock would wait for ever for a clock
  // that only the main thread moves.
  ++abortPauses_;
  std::weak_ptr<NSObject> owner = weak_from_this();
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(kAbortPauseNanos)),
                 dispatch_get_main_queue(), [owner, then = std::move(then)] {
                   auto strong = owner.lock();
                   auto* app = dynamic_cast<AppDelegate*>(strong.get());
                   if (!app) return;
                   // Lowered before then runs, so that code reached from it finds the pause over.
                   // A count instead of a flag keeps the buttons blocked until the last of several
                   // overlapping pauses has ended.
                   --app->abortPauses_;
                   if (then) then();
                 });
}

// Polls the manager in the background until exactly one unit, or none, is listed, and hands the
// last count to endScanningForUnit. A timeout of 0 means no limit. When one unit is wanted and two
// are listed the loop goes on, and a timed scan then reports 2.
void AppDelegate::startScanningForUnit(int timeout, bool lookForUnitIsConnected) {
  abortFlag_->store(false);
  myprint("startScanningForUnit to be isConnected: " + Bool(lookForUnitIsConnected) + " with timeout " +
          std::to_string(timeout));
  if (scanning_ && scanning_->isViewLoaded() && scanning_->progress) scanning_->progress->startAnimation(nullptr);
  if (modelConfiguration.option == MarivaneIOZeVAOptionCardType::ProToolsHD) myprint("Setup USB device manager");
  else if (modelConfiguration.hasThunderbolt) myprint("Setup Thunderbolt device manager");

  const std::size_t expected = lookForUnitIsConnected ? 1 : 0;
  auto manager = deviceManager;
  // Scans already running go on beside this one; only an abort stops them.
  auto generation = generation_;
  // Read here and not inside the block, so a stop made before the worker gets to run is noticed as
  // well.
  const std::uint64_t mine = generation->load();
  auto running = running_;
  std::weak_ptr<NSObject> owner = weak_from_this();
  // Counted before the block is queued, so a scan is included even while it waits for a thread.
  // Each way out of the block must lower the count exactly once, either through finish or directly
  // when stopped.
  running->fetch_add(1);
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                 [=] {
    auto stopped = [&] { return generation->load() != mine; };
    auto finish = [&](std::size_t count) {
      if (!stopped())
        PostToMain(owner, [mine, count, lookForUnitIsConnected](AppDelegate& app) {
          if (app.generation_->load() != mine) return;  // aborted after posting
          app.endScanningForUnit(static_cast<int>(count), lookForUnitIsConnected);
        });
      running->fetch_sub(1);
    };
    if (!manager) return finish(0);
    // With no timeout, remaining starts at 1 and is not lowered, so only the count or a stop can
    // end the loop.
    int remaining = timeout == 0 ? 1 : timeout;
    std::size_t count = manager->devices().size();
    // A list that already fits is reported without waiting.
    if (remaining <= 0 || count == expected) return finish(count);
    if (stopped()) return void(running->fetch_sub(1));
    int ticks = kTicksPerTimeoutStep;
    for (;;) {
      count = manager->devices().size();
      // The passes count ticks down to 0, and the one after that lowers remaining and refills
      // ticks. A step therefore takes kTicksPerTimeoutStep + 1 passes, and a timeout of 5 takes
      // five such rounds.
      if (ticks > 0) {
        --ticks;
      } else {
        myprint("waiting for unit..." + (timeout ? std::to_string(remaining) : std::string()));
        if (timeout) --remaining;
        ticks = kTicksPerTimeoutStep;
      }
      // The count tested below was read before this wait, so a match is reported one poll after it
      // was seen. A stop during the wait ends the loop without a report.
      if (!generation->waitUnlessStopped(mine, kPollNanos)) return void(running->fetch_sub(1));
      if (count == expected || remaining <= 0) return finish(count);
      if (stopped()) return void(running->fetch_sub(1));
    }
  });
}

// Chooses the next page from the count and from what the scan was waiting for. With one unit
// wanted, 1 is success, 0 is failure and more leads to the pages for two units; with removal
// wanted, only 0 is success. Runs on the main queue.
void AppDelegate::endScanningForUnit(int numberOfUnits, bool lookForUnitIsConnected) {
  myprint("endScanningForUnit Units found: " + std::to_string(numberOfUnits) + " viewAfterScanSuccess = " +
          updaterViewTypeName(viewAfterScanSuccess) + " and viewAfterScanFailure = " +
          updaterViewTypeName(viewAfterScanFailure));
  auto stopIndicator = [this] {
    if (scanning_ && scanning_->isViewLoaded() && scanning_->progress) scanning_->progress->stopAnimation(nullptr);
  };
  if (numberOfUnits == 0) {
    if (lookForUnitIsConnected) {
      stopIndicator();
      goToView(viewAfterScanFailure);
    } else {
      myprint("Looking for unit removal...and voila no more units");
      goToView(updateCompletedViewActive ? updaterViewType::askToConnectThunderboltViewType : viewAfterScanSuccess);
      // Cleared after the page has changed, because this releases the thread blocked in
      // performUserAction, which then posts its next step.
      rescan_->store(false);
    }
  } else if (numberOfUnits == 1) {
    if (lookForUnitIsConnected) {
      goToView(viewAfterScanSuccess);
      myprint("Looking for unit ..and voila a unit was found");
      rescan_->store(false);
    } else {
      myprint("Looking for unit removal...but still unit seen");
      goToView(viewAfterScanFailure);
    }
  } else if (lookForUnitIsConnected) {
    myprint("Looking for unit ...but multipleseen");
    stopIndicator();
    if (!deviceManager) return;
    // One reading of the list: it may have changed since it was counted.
    auto list = units();
    if (list.size() < 2) {
      // The list shrank between the count and this reading, so the question is asked again with a
      // short scan instead of choosing a page from old numbers.
      startScanningForUnit(5, true);
    } else if (list[0]->isOnline() && list[1]->isOnline()) {
      // Two online units leave it to the user to unplug one; if either is offline, its entry can
      // be deleted instead.
      goToView(updaterViewType::askToDisconnect2ndUnitViewType);
    } else {
      goToView(updaterViewType::confirmDeleteOfflineUnitViewType);
    }
  } else {
    myprint("Looking for unit removal...but multiple units seen");
    goToView(viewAfterScanFailure);
  }
}

// Polls for as long as exactly two units are listed. It reports 2 when one of them is offline;
// otherwise it reports the new size, so a unit that drops off the list gives 1. It shares
// generation_ with the scans, so an abort ends it too.
void AppDelegate::waitForOfflineUnit() {
  abortFlag_->store(false);
  auto manager = deviceManager;
  auto generation = generation_;
  const std::uint64_t mine = generation->load();
  auto running = running_;
  std::weak_ptr<NSObject> owner = weak_from_this();
  running->fetch_add(1);
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [=] {
    auto finish = [&](int found) {
      if (generation->load() == mine)
        PostToMain(owner, [mine, found](AppDelegate& app) {
          if (app.generation_->load() == mine) app.endWaitForOfflineUnit(found);
        });
      running->fetch_sub(1);
    };
    if (!manager) return finish(0);
    auto list = manager->devices();
    while (list.size() == 2) {
      if (!list[0]->isOnline() || !list[1]->isOnline()) return finish(2);
      if (!generation->waitUnlessStopped(mine, kPollNanos)) return void(running->fetch_sub(1));
      list = manager->devices();
    }
    finish(static_cast<int>(list.size()));
  });
}

// Looks at the list again, because it may have changed while the result was queued. The delete
// page is shown only if two entries remain and one is still offline; two units online again lead
// to the failure page.
void AppDelegate::endWaitForOfflineUnit(int found) {
  myprint("endWaitForOfflineUnit found: " + std::to_string(found));
  if (found != 2) return goToView(viewAfterScanFailure);
  if (!deviceManager) return;
  auto list = units();
  if (list.size() < 2) return goToView(viewAfterScanFailure);
  if (list[0]->isOnline() && list[1]->isOnline()) return goToView(viewAfterScanFailure);
  goToView(updaterViewType::confirmDeleteOfflineUnitViewType);
}

// Takes the user through two steps, the unit going away and the unit coming back, and returns when
// both are done. It must run off the main thread: it blocks on rescan_, which is cleared by work
// on the main queue, so a call from there would never return.
void AppDelegate::performUserAction(requiredUserAction action) {
  const std::string name = action == requiredUserAction::replugThunderbolt ? "replugThunderbolt" : "powerCycleUnit";
  myprint("start performUserAction " + name);
  std::weak_ptr<NSObject> owner = weak_from_this();
  // Set before the work is posted. The other way round, a quick scan could clear the flag first
  // and this thread would then wait on a flag set too late.
  rescan_->store(true);
  PostToMain(owner, [action](AppDelegate& app) {
    if (action == requiredUserAction::replugThunderbolt) {
      app.goToView(updaterViewType::askToDisconnectThunderboltViewType);
      app.viewAfterScanSuccess = updaterViewType::askToReconnectThunderboltViewType;
    } else {
      auto list = app.units();
      if (!list.empty()) list.front()->automaticPowerDownIfCapable();
      app.viewAfterScanSuccess = updaterViewType::askToPowerUpViewType;
    }
    // No time limit, as the wait depends on the user pulling the cable or on the power going off.
    app.startScanningForUnit(0, false);
  });
  waitForRescanToComplete();
  // The end of the first scan cleared the flag, so it is raised again for the second step.
  rescan_->store(true);
  PostToMain(owner, [action](AppDelegate& app) {
    if (action == requiredUserAction::powerCycleUnit) app.goToView(updaterViewType::askToPowerUpViewType);
    app.viewAfterScanSuccess = updaterViewType::mainUpdaterViewType;
    // Ends when exactly one unit is listed, and then goes to the main page.
    app.startScanningForUnit(0, true);
  });
  waitForRescanToComplete();
  myprint("end performUserAction " + name);
}

// Checks once a second until a finished scan or an abort clears the flag. The local copy keeps the
// flag itself alive during the wait.
void AppDelegate::waitForRescanToComplete() {
  auto rescan = rescan_;
  for (int waited = 0; rescan->load(); ++waited) {
    myprint(".....zzzz waiting as reScanCycleInProgress still true " + std::to_string(waited));
    dispatch::SleepFor(kSecond);
  }
}

// ---- The update run ---------------------------------------------------------

void AppDelegate::startFirmwareUpdate() {
  myprint("appDelegate startFirmwareUpdate");
  if (!deviceManager) return;
  auto list = units();
  // The run needs exactly one unit, so there is no doubt about which one gets the firmware. With
  // none or several the failure page is shown and the run does not start.
  if (list.size() != 1) {
    goToView(viewAfterScanFailure);
    return;
  }
  inUpdatePhases = true;
  didPerformFirmwareUpdate = true;
  auto mainPage = mainUpdateViewController();
  if (mainPage->progressBar) mainPage->progressBar->setHidden(false);
  if (mainPage->progressLabel) mainPage->progressLabel->setHidden(false);
  if (mainPage->updateButton) mainPage->updateButton->setHidden(true);
  if (mainPage->quitButton) mainPage->quitButton->setHidden(true);
  auto e = engine();
  e->setAppDelegate(std::dynamic_pointer_cast<UpdaterAppDelegate>(shared_from_this()));
  // Set directly and not through letTheEngineWorkOn: inUpdatePhases is already true, so that
  // method would refuse a unit other than the engine's last one.
  e->setDevice(list.front());
  // Comes after setDevice, because the watch remembers the engine's device as the unit being
  // updated, and before the engine starts, so an early unplugging is seen.
  startUpdateWatch();
  e->startFirmwareUpdate();
}

void AppDelegate::startUpdateWatch() {
  updateStopShown_ = false;
  // The update starts on a listed unit: one pulled before the first look
  // is a stop too.
  unitSeenOnline_ = true;
  stopUpdateLooks();
  // -1 stands for no look finished yet. watchUnitDuringUpdate acts on 0, 1 and 2 only, so a result
  // from an earlier run is not taken for this one.
  unitThere_->store(-1);
  {
    // waitForUnitBack reads this copy under the same lock, so it need not touch deviceManager,
    // which navigation may replace.
    std::lock_guard lock(lookManagerMutex_);
    lookManager_ = deviceManager;
  }
  lookForUnitDuringUpdate();
  // The raised number makes a timer chain left from an earlier run end at its next tick, so only
  // one chain stays active.
  watchUnitDuringUpdate(++updateWatch_);
}

void AppDelegate::stopUpdateLooks() { updateLooks_->advance(); }

// During an update the engine accepts only the unit it already has. That unit may come as a new
// object after being plugged in again, and is then passed on. Outside an update any unit is taken.
void AppDelegate::letTheEngineWorkOn(const UpdateDevicePtr& unit) {
  auto e = engine();
  if (inUpdatePhases && !IsTheUnit(e->device(), unit)) {
    myprint("another unit than the update's: the update keeps its unit");
    return;
  }
  e->setDevice(unit);
}

// Looks for the unit on a background thread and leaves the answer in unitThere_: 1 for the
// update's unit, 2 for another unit online, 0 for neither. The timer on the main queue reads only
// that number, so a slow device query cannot freeze the window.
void AppDelegate::lookForUnitDuringUpdate() {
  auto manager = deviceManager;
  auto e = engine();
  auto looks = updateLooks_;
  const std::uint64_t mine = looks->load();
  auto there = unitThere_;
  // The unit the update began on.
  const UpdateDevicePtr updated = e->device();
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [=] {
    for (;;) {
      if (looks->load() != mine) return;
      // The update's unit still answers (online or hidden for its update),
      // or is listed online (plugged back in); else whether another unit
      // is listed online.
      int found = 0;
      // The engine's device is fetched anew in each pass, as it can change during the update, and
      // is compared with the unit the update began on.
      if (auto unit = e->device(); unit && IsTheUnit(updated, unit) && unit->isPresent()) found = 1;
      if (!found && manager) {
        for (const auto& unit : manager->devices()) {
          if (!unit || !unit->isOnline()) continue;
          found = IsTheUnit(updated, unit) ? 1 : 2;
          // Finding another unit does not end the search, since the update's own unit may come
          // later in the list and must win.
          if (found == 1) break;
        }
      }
      // Listing the devices can take time, so the number is checked again to keep a stopped look
      // from storing its answer.
      if (looks->load() != mine) return;
      there->store(found);
      if (!looks->waitUnlessStopped(mine, kPollNanos)) return;
    }
  });
}

// Repeats on a main-queue timer and turns the latest look into page changes. When the unit is
// pulled while the engine works on it, the stopped page appears once; when it returns, the
// progress page comes back. If another unit is online instead, the connect page is shown. The
// chain ends when the run is over or a newer watch has started.
void AppDelegate::watchUnitDuringUpdate(std::uint64_t watch) {
  if (watch != updateWatch_ || !inUpdatePhases) return;
  // The unit stopped the update when it was seen during it and is no
  // longer there while a phase works on it: one that comes back (or is
  // being built, or sits in its boot loader) and has not been seen since is
  // not told as a stop, nor is the restart that ends a phase. A user
  // action's pages say what to do while the unit is away on purpose.
  // Only what the looks found is read here: the main thread never waits
  // on the audio server during an update.
  const int there = unitThere_->load();
  if (rescan_->load()) {
    updateStopShown_ = false;
    unitSeenOnline_ = false;
  } else if (there == 1) {
    unitSeenOnline_ = true;
    if (updateStopShown_) {
      // Back while the update goes on: its progress is shown again.
      updateStopShown_ = false;
      // Only the two pages this watch may have put up are replaced, so a page reached in another
      // way stays.
      if (currentViewType == updaterViewType::updateStoppedViewType ||
          currentViewType == updaterViewType::askToConnectThunderboltViewType)
        showPageAsItStands(updaterViewType::mainUpdaterViewType);
    }
  } else if (there == 0 || there == 2) {
    if (unitSeenOnline_ && !updateStopShown_ && engine()->workingOnTheUnit()) {
      myprint("the unit left during the update");
      // Keeps the stop from being announced again at each poll while the unit is away. It is
      // cleared when the unit is back or a user action begins.
      updateStopShown_ = true;
      goToView(updaterViewType::updateStoppedViewType);
    }
    // Another unit is not the one the update waits for: the unit is asked for.
    if (there == 2 && updateStopShown_ && currentViewType == updaterViewType::updateStoppedViewType) {
      myprint("another unit than the update's is connected");
      showPageAsItStands(updaterViewType::askToConnectThunderboltViewType);
    }
  }
  std::weak_ptr<NSObject> owner = weak_from_this();
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(kPollNanos)), dispatch_get_main_queue(),
                 [owner, watch] {
                   auto strong = owner.lock();
                   if (auto* app = dynamic_cast<AppDelegate*>(strong.get())) app->watchUnitDuringUpdate(watch);
                 });
}

// Swaps the page without the work goToView does on entry. During an update that work would query
// the unit for its versions or change its popup setting from the main thread, and here only the
// view is wanted.
void AppDelegate::showPageAsItStands(updaterViewType type) {
  auto controller = viewController(type);
  currentViewController = controller;
  if (NSWindow* w = window.get()) w->setContentView(controller->viewShared());
  else controller->loadViewIfNeeded();
  previousViewType = currentViewType;
  currentViewType = type;
}

// Blocks until the unit is listed online again and returns the manager's current object for it,
// which may differ from gone. There is no time limit; null comes back when stopUpdateLooks ends
// the wait. On the main thread it would hold up the endFirmwareUpdate call that does this.
UpdateDevicePtr AppDelegate::waitForUnitBack(const UpdateDevicePtr& gone) {
  std::shared_ptr<UpdateDevicesManagerProtocol> manager;
  {
    std::lock_guard lock(lookManagerMutex_);
    manager = lookManager_;
  }
  auto looks = updateLooks_;
  const std::uint64_t mine = looks->load();
  for (;;) {
    if (manager) {
      for (const auto& unit : manager->devices())
        if (unit && unit->isOnline() && IsTheUnit(gone, unit)) return unit;
    }
    if (!looks->waitUnlessStopped(mine, kPollNanos)) return nullptr;
  }
}

// inUpdatePhases has to be cleared first, or updateUIForUnitUpdateStatus would draw the page as
// still updating. The timer chain sees the same flag at its next tick and ends.
void AppDelegate::endFirmwareUpdate() {
  myprint("AppDelegate endFirmwareUpdate");
  inUpdatePhases = false;
  stopUpdateLooks();
  updateUIForUnitUpdateStatus();
  permitAppNappOrSleep(true);
  // An update that ended while its unit was away: the unit is asked for.
  if (currentViewType == updaterViewType::updateStoppedViewType)
    goToView(units().empty() ? updaterViewType::askToConnectThunderboltViewType : updaterViewType::mainUpdaterViewType);
}

// Holding updateActivity does two jobs: the token inside keeps the machine awake, and its mere
// presence makes applicationShouldTerminate refuse. Permitting sleep drops the delegate's hold and
// allows quitting again.
void AppDelegate::permitAppNappOrSleep(bool permit) {
  myprint("permitAppNappOrSleep(" + Bool(permit) + ")");
  if (!permit) {
    std::shared_ptr<void> token;
    if (services_.keepAwake) token = services_.keepAwake->begin(kActivityReason);
    // Held even when no lock could be taken: quitting stays refused.
    updateActivity = token ? token : std::make_shared<int>(0);
  } else {
    updateActivity.reset();
  }
}

void AppDelegate::setUpdatePercentage(float percent) {
  auto mainPage = mainUpdateViewController();
  mainPage->loadViewIfNeeded();
  if (mainPage->progressBar) mainPage->progressBar->setDoubleValue(static_cast<double>(percent));
  char text[32];
  // One decimal and a literal percent sign, so 42.25 shows about 42.2% and 99.96 shows 100.0%,
  // while the bar gets the unrounded value.
  std::snprintf(text, sizeof text, "%0.1f%%", static_cast<double>(percent));
  if (mainPage->progressLabel) mainPage->progressLabel->setStringValue(text);
}

// Refuses to quit while updateActivity is held, so the updater does not end in the middle of a
// run. Otherwise the first listed unit gets its popup back before the application goes.
NSApplicationTerminateReply AppDelegate::applicationShouldTerminate(NSApplication*) {
  if (updateActivity) return NSTerminateCancel;
  auto list = units();
  if (!list.empty()) list.front()->setEnablePopup(true);
  return NSTerminateNow;
}

// Before any update run the button simply asks to quit, which still passes through
// applicationShouldTerminate. After a run it restarts the machine, and only a failed restart turns
// it into a quit button for the next press.
void AppDelegate::quitOrRestartPressed() {
  if (!didPerformFirmwareUpdate) {
    if (NSApp) NSApp->terminate(this);
    return;
  }
  // The restart quits the updater; it does not end itself. When it cannot
  // be done the page says so, and the button then quits.
  if (restartFailed_) {
    if (NSApp) NSApp->terminate(this);
    return;
  }
  if (services_.restart && services_.restart()) return;
  // Remembered as well as shown, because updateUIForUnitUpdateStatus picks its title and text from
  // this flag when the page is drawn again.
  restartFailed_ = true;
  auto mainPage = mainUpdateViewController();
  if (!mainPage) return;
  mainPage->loadViewIfNeeded();
  if (mainPage->noUpdateRequiredLabel) {
    mainPage->noUpdateRequiredLabel->setStringValue(kRestartFailedText);
    mainPage->noUpdateRequiredLabel->setHidden(false);
  }
  if (mainPage->quitButton) mainPage->quitButton->setTitle("Quit");
}

}  // namespace fwupdater
