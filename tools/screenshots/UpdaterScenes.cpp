// The firmware updater's pages, each in its 900 x 480 window, from a fake
// devices manager: every wizard page, and the main page needing an update,
// updating and up to date.
#include <deque>
#include <tuple>

#include "FirmwareUpdaterAppDelegate.h"
#include "Screenshots.h"
#include "UpdaterAppFakes.h"

namespace {

using fwupdater::MakeUpdaterWindow;
using fwupdater::MarivaneIO2FirmwareUpdateController;
using fwupdater::updaterViewType;
using UpdaterApp = fwupdater::AppDelegate;
using apptest::FakeManager;
using apptest::FakeUnit;
using apptest::I;
using apptest::V;

// What MainPage() shows. needsUpdate is the plain case: the unit keeps its first versions and no
// progress is set.
enum class MainState { needsUpdate, updating, upToDate };

// The bundle is made on the first call and kept for the life of the process; each call makes a new
// controller on it, so a device set on one scene's engine is not carried into the next scene.
std::shared_ptr<MarivaneIO2FirmwareUpdateController> Engine() {
  static CFBundleRef bundle = [] {
    const std::string root = MARIVANE_UPDATER_BUNDLE_DIR;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(root.data()),
                                                           static_cast<CFIndex>(root.size()), true);
    CFBundleRef made = CFBundleCreate(nullptr, url);
    // The URL came from a Create function and is released here; the bundle stays held by the
    // static.
    CFRelease(url);
    return made;
  }();
  return MarivaneIO2FirmwareUpdateController::create(bundle);
}

// Builds an app on fake services, opens its window, lets `show` bring up the wanted page, and
// grabs the window once pending work has been drained. The app, the manager and the window are new
// for each picture.
QImage Shoot(const std::function<void(UpdaterApp&, FakeManager&)>& show) {
  auto app = std::make_shared<UpdaterApp>();
  auto manager = std::make_shared<FakeManager>();
  // The app is handed the same manager that `show` receives, so units set there are the ones the
  // app finds. The HD manager is a separate, empty fake.
  app->services().makeCoreAudioManager = [manager] { return manager; };
  app->services().makeHDManager = [] { return std::make_shared<FakeManager>(); };
  app->services().engine = Engine();
  app->services().keepAwake = nullptr;
  // Reports success without restarting anything.
  app->services().restart = [] { return true; };
  auto window = MakeUpdaterWindow(app);
  window->makeKeyAndOrderFront(nullptr);
  show(*app, *manager);
  ws::test::Drain();
  QImage image = ws::test::GrabWindow(window.get());
  // Done whichever page was shown, so that a scan begun by one page does not run on into the next
  // scene.
  app->abortScanningForUnit();
  window->orderOut(nullptr);
  // NSApp outlives this app object and must not keep it as its delegate.
  NSApp->setDelegate(nullptr);
  ws::test::Drain();
  return image;
}

// Shoots one wizard page, reached through the Thunderbolt page.
QImage Page(updaterViewType type) {
  return Shoot([type](UpdaterApp& app, FakeManager& manager) {
    // The second-unit page waits for one of two connected units to go.
    if (type == updaterViewType::askToDisconnect2ndUnitViewType)
      manager.set({std::make_shared<FakeUnit>(), std::make_shared<FakeUnit>()});
    // The devices manager is read from the app only after this first page, and is in place before
    // the wanted page opens. For the Thunderbolt page itself the same view is simply asked for
    // twice.
    app.goToView(updaterViewType::askToConnectThunderboltViewType);
    app.deviceManager = app.coreAudioDevicesManager;
    app.goToView(type);
  });
}

// This page is put up by hand instead of through goToView(): its controller becomes the current
// one and its view the window's content. No device manager is set.
QImage OptionPage() {
  return Shoot([](UpdaterApp& app, FakeManager&) {
    auto page = app.initialOptionSelectViewController();
    app.currentViewController = page;
    app.window->setContentView(page->viewShared());
  });
}

// Prepares one fake unit, opens the main page on it as Page() does, then adds what the state
// needs.
QImage MainPage(MainState state) {
  return Shoot([state](UpdaterApp& app, FakeManager& manager) {
    auto engine = app.services().engine;
    auto unit = apptest::UnitWith(V{2, 1, 4}, V{3, 1, 0}, V{1, 3, 0});
    unit->report(I::PrimaryModuleType, V{0, 0, 1});
    unit->report(I::PrimaryFPGA, V{0, 0, 0x10});
    // The engine must know the unit and have read its hardware types before it is asked for the
    // catalogue's versions. Each version found is reported back as the unit's own; a part without
    // one keeps what it had.
    if (state == MainState::upToDate) {
      // Every part as the catalogue has it.
      engine->setDevice(unit);
      unit->updateHardwareVersionsAndTypes();
      using T = fwupdater::MarivaneIO2FirmwareType;
      using S = fwupdater::MarivaneIO2FirmwareSubType;
      using Part = std::tuple<T, S, I>;
      for (const auto& [type, sub, index] : {Part{T::Main, S::PSoC, I::MainPSoC}, Part{T::Main, S::Resource, I::MainResource},
                                             Part{T::Main, S::FPGA, I::MainFPGA}, Part{T::Primary, S::FPGA, I::PrimaryFPGA}})
        if (auto v = engine->versionInFile(type, sub)) unit->report(index, *v);
    }
    // The unit joins the manager only when its reports are complete, so the app first sees it in
    // its final state.
    manager.set({unit});
    app.goToView(updaterViewType::askToConnectThunderboltViewType);
    app.deviceManager = app.coreAudioDevicesManager;
    // Set before the main page opens, so the page already finds it.
    app.didPerformFirmwareUpdate = state == MainState::upToDate;
    app.goToView(updaterViewType::mainUpdaterViewType);
    // No update is started: the flag and the percentage alone make the page look busy. The flag
    // comes before the refresh that is to show it, and 42.5 leaves the progress a little under
    // half.
    if (state == MainState::updating) {
      app.inUpdatePhases = true;
      app.updateUIForUnitUpdateStatus();
      app.setUpdatePercentage(42.5f);
    }
  });
}

// A picture's file name and the page drawn into it.
struct PageScene {
  const char* file;
  updaterViewType type;
};
// The pages that Page() can reach without further set-up; the option page and the main page have
// functions of their own. The table stands before kScenes, which reads it during static
// initialisation.
const PageScene kPages[] = {
    {"updater-ConnectThunderboltView.png", updaterViewType::askToConnectThunderboltViewType},
    {"updater-ConnectHDView.png", updaterViewType::askToConnectHDViewType},
    {"updater-ScanningForUnitView.png", updaterViewType::scanningForUnitsViewType},
    {"updater-DisconnectThunderboltView.png", updaterViewType::askToDisconnectThunderboltViewType},
    {"updater-AskToPowerUpView.png", updaterViewType::askToPowerUpViewType},
    {"updater-NoThunderboltDriverView.png", updaterViewType::noTBTDriverInstalledViewType},
    {"updater-BadThunderboltDriverView.png", updaterViewType::badTBTDriverInstalledViewType},
    {"updater-EndUpdateReConnectThunderboltView.png", updaterViewType::askToReconnectThunderboltViewType},
    {"updater-Disconnect2ndUnitView.png", updaterViewType::askToDisconnect2ndUnitViewType},
    {"updater-ConfirmDeleteOfflineUnitView.png", updaterViewType::confirmDeleteOfflineUnitViewType},
    {"updater-UpdateStoppedView.png", updaterViewType::updateStoppedViewType},
};

// A deque builds each scene in place and does not move the earlier ones as it grows, so their
// addresses hold; a vector would have to relocate them.
const std::deque<ScreenshotScene> kScenes = [] {
  std::deque<ScreenshotScene> scenes;
  // The type is copied into the lambda, which therefore does not depend on the loop's reference
  // when it is called later.
  for (const auto& p : kPages) scenes.emplace_back(p.file, [type = p.type] { return Page(type); });
  scenes.emplace_back("updater-InitialOptionSelectView.png", [] { return OptionPage(); });
  scenes.emplace_back("updater-MainUpdaterView-needs-update.png", [] { return MainPage(MainState::needsUpdate); });
  scenes.emplace_back("updater-MainUpdaterView-updating.png", [] { return MainPage(MainState::updating); });
  scenes.emplace_back("updater-MainUpdaterView-up-to-date.png", [] { return MainPage(MainState::upToDate); });
  return scenes;
}();

}  // namespace
