#pragma once
// An audio server in this process with a plug-in bundle loaded, and this
// process connected to it as the control application.

#include <memory>
#include <string>

#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"

namespace plugin_server {

struct InProcessServer {
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<hal::InProcessTransport> transport;  // null when the bundle did not load
  bool loaded = false;
};

// The server keeps its storage in `stateDir`.
inline InProcessServer StartInProcessServer(const std::string& stateDir, const char* bundleDir) {
  hal::AudioServer::Options options;
  options.stateDirectory = stateDir;
  InProcessServer started;
  started.server = std::make_shared<hal::AudioServer>(options);
  started.loaded = started.server->loadPlugIn(bundleDir);
  if (!started.loaded) return started;
  hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
  started.transport = hal::InstallInProcessTransport(started.server);
  return started;
}

}  // namespace plugin_server
