#pragma once
// The control application in the screenshot tool's process, as the tests
// run it: the plug-in bundle in the in-process audio server on the manual
// clock, private XDG directories, and the application delegate started and
// dropped again around a scene. Include after the simulator's headers
// (whose names Qt's "signals" macro would break).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "InProcessServer.h"
#include "SettleWithClock.h"
#include "ViewController.h"
#ifndef MARIVANE_UI_TESTING_NO_GTEST
#define MARIVANE_UI_TESTING_NO_GTEST
#endif
#include "ui/Testing.h"

namespace screenshots {

// A fresh folder under the temporary directory with the private config,
// data and state directories the application uses.
inline std::filesystem::path PrivateDirectories(const std::string& name) {
  const auto root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  for (const char* sub : {"config", "data", "state"}) std::filesystem::create_directories(root / sub);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("MARIVANE_STATE_DIR", (root / "state").c_str(), 1);
  return root;
}

// Starts the application on an in-process server; false when the plug-in
// did not load.
inline bool StartApplication(const std::filesystem::path& root, plugin_server::InProcessServer* server) {
  *server = plugin_server::StartInProcessServer((root / "state").string(), ZELNAR_PLUGIN_BUNDLE_DIR);
  if (!server->loaded) return false;
  appDelegate = std::make_shared<AppDelegate>();
  NSApp->setDelegate(appDelegate.get());
  appDelegate->applicationDidFinishLaunching();
  mainqueue::SettleUntil([] { return false; }, 100);
  return true;
}

// Waits until the units (unplugged by the caller) are gone, then drops the
// application's objects and the server's transport and closes every window.
inline void StopApplication() {
  mainqueue::SettleUntil([] { return audioDevices.empty(); }, 20000);
  mainqueue::SettleUntil([] { return false; }, 500);
  viewController.reset();
  NSApp->setDelegate(nullptr);
  NSApp->setMainMenu(nullptr);
  devicesManager.reset();
  appDelegate.reset();
  hal::SetClientTransport(nullptr);
  ws::test::CloseAllWindows();
  ws::test::Drain();
}

}  // namespace screenshots
