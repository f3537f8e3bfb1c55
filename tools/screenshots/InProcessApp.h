#pragma once
// The control application started in this process for a scene, as the
// tests run it: private XDG and state directories, the plug-in bundle in
// the in-process audio server on the manual clock, the application
// delegate launched. Going away, it hides the main window (which then goes
// with its controller), tears the application down and removes the
// directories. Units are plugged and pulled by the scene.
// The simulator's headers come before Qt's (whose "signals" is a macro):
// include this before any Qt header.
#include "InProcessServer.h"
#include "SettleWithClock.h"
#include "simulator/SimulatedUnit.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "ViewController.h"
#ifndef MARIVANE_UI_TESTING_NO_GTEST
#define MARIVANE_UI_TESTING_NO_GTEST
#endif
#include "ui/Testing.h"

namespace screenshots {

class InProcessApp {
 public:
  // `name` names the scene's directory.
  explicit InProcessApp(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    for (const char* sub : {"config", "data", "state"}) std::filesystem::create_directories(root_ / sub);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("MARIVANE_STATE_DIR", (root_ / "state").c_str(), 1);
    started_ = plugin_server::StartInProcessServer((root_ / "state").string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    if (!started_.loaded) return;
    delegate = std::make_shared<AppDelegate>();
    NSApp->setDelegate(delegate.get());
    delegate->applicationDidFinishLaunching();
    mainqueue::SettleUntil([] { return false; }, 100);
  }
  ~InProcessApp() {
    if (started_.loaded) {
      if (viewController) viewController->primaryWindow->orderOut(nullptr);
      viewController.reset();
      NSApp->setDelegate(nullptr);
      NSApp->setMainMenu(nullptr);
      devicesManager.reset();
      delegate.reset();
      hal::SetClientTransport(nullptr);
      ws::test::CloseAllWindows();
      ws::test::Drain();
    }
    started_ = {};
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  InProcessApp(const InProcessApp&) = delete;
  InProcessApp& operator=(const InProcessApp&) = delete;

  // The server runs and the application is up.
  bool ok() const { return started_.loaded && viewController; }

  // A simulated unit of the description (as the server's --unit takes it)
  // at chain position `position`; null for a description that does not
  // parse.
  static std::unique_ptr<sim::SimulatedUnit> Unit(const std::string& description, int position = 0) {
    sim::UnitConfig config;
    config.unitUID += static_cast<std::uint64_t>(position);
    config.chainPosition = position;
    std::string error;
    if (!sim::ParseUnitConfig(description, &config, &error)) return nullptr;
    return std::make_unique<sim::SimulatedUnit>(config);
  }

 private:
  std::filesystem::path root_;
  plugin_server::InProcessServer started_;
};

}  // namespace screenshots
