#pragma once
// The updater benchmarks' world: the plug-in bundle in the in-process audio
// server on the real clock, one simulated unit (modules 1 and 5), and the
// Core Audio update devices manager that finds it.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "CoreAudioUpdateDevicesManager.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedUnit.h"
#include "support/MainLoopStart.h"

namespace benchupdater {

struct PlugInUnit {
  std::filesystem::path dir;
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<hal::InProcessTransport> transport;
  std::unique_ptr<sim::SimulatedUnit> unit;
  std::shared_ptr<fwupdater::CoreAudioUpdateDevicesManager> manager;
  fwupdater::UpdateDevicePtr device;  // none when the unit did not come up
};

// Starts it all in a scratch directory named by `prefix` and the process.
inline void Start(PlugInUnit* w, const std::string& prefix) {
  w->dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
  std::filesystem::create_directories(w->dir);
  ::setenv("MARIVANE_STATE_DIR", w->dir.c_str(), 1);
  mainloop::Start().detach();
  hal::AudioServer::Options options;
  options.stateDirectory = w->dir.string();
  w->server = std::make_shared<hal::AudioServer>(options);
  if (!w->server->loadPlugIn(ZELNAR_PLUGIN_BUNDLE_DIR)) return;
  w->transport = hal::InstallInProcessTransport(w->server);
  sim::UnitConfig config;
  config.moduleTypes = {1, 5};
  w->unit = std::make_unique<sim::SimulatedUnit>(config);
  w->unit->plug();
  w->manager = fwupdater::CoreAudioUpdateDevicesManager::create(fwupdater::kUpdaterUnitModelUID);
  // Matching waits two seconds, then the unit starts up.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (w->manager->devices().empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!w->manager->devices().empty()) w->device = w->manager->devices()[0];
}

}  // namespace benchupdater
