// marivane-audio-server: hosts the audio-server plug-ins of its plug-in
// directory and the simulated units it is given, and serves clients on its
// Unix socket.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerOptions.h"
#include "SocketServer.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedMicrophone.h"
#include "iokit/IOMessage.h"
#include "iokit/KernelRegistry.h"
#include "simulator/SimulatedUnit.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using server::Log;

// The plug-in directory: lib/marivane/plugins of the tree this program is
// installed in, else the build tree's plugins/ (bin/../plugins).
std::string DefaultPlugInDirectory() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "plugins";
  std::string path(exe, static_cast<std::size_t>(n));
  std::string bin = path.substr(0, path.find_last_of('/'));
  std::string top = bin.substr(0, bin.find_last_of('/'));
  std::string installed = top + "/lib/marivane/plugins";
  struct stat info {};
  if (::stat(installed.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return installed;
  return top + "/plugins";
}

// The simulated microphone's bundle: bin/../simulator-plugins beside this
// program.
std::string MicrophoneBundlePath() {
  const std::string plugins = DefaultPlugInDirectory();
  return plugins.substr(0, plugins.find_last_of('/') + 1) + "simulator-plugins/" + sim::kMicrophoneBundleName;
}

}  // namespace

int main(int argc, char** argv) {
  server::Options options;
  std::string error;
  if (!server::ParseCommandLine(argc, argv, &options, &error)) {
    std::fprintf(stderr, "marivane-audio-server: %s\n\n%s", error.c_str(), server::Usage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(server::Usage().c_str(), stdout);
    return 0;
  }

  // Signals are taken by one thread with sigwait; every other thread
  // (created below) inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The server's threads come and go with its clients and its jobs, and
  // each new one would get a malloc arena of its own that keeps its pages:
  // over an hour the server's resident memory crept up by megabytes with
  // no more memory in use. Its few busy threads share two.
  ::mallopt(M_ARENA_MAX, 2);

  // Each client holds descriptors: the soft limit (1024 under a default
  // service manager) goes up to the hard one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) Log(std::string("cannot raise the descriptor limit: ") + std::strerror(errno));
  }

  // What plug-ins write to the system log ("Zelnar: [ERROR] ..." lines)
  // goes to the server's standard error as well.
  ::openlog("marivane-audio-server", LOG_PERROR, LOG_USER);

  if (options.testClock) dispatch::UseManualClock();
  // The main thread owns the main run loop (the plug-in schedules work on
  // the main queue and its kernel notifications arrive there).
  CFRunLoopRef mainLoop = CFRunLoopGetCurrent();

  if (options.stateDirectory.empty()) options.stateDirectory = hal::DefaultStateDirectory();
  if (options.plugInDirectory.empty()) options.plugInDirectory = DefaultPlugInDirectory();

  if (options.microphone) {
    sim::MicrophoneConfig microphone;
    if (!sim::ParseMicrophoneConfig(options.microphoneConfig, &microphone, &error)) {
      Log("bad microphone description \"" + options.microphoneConfig + "\": " + error);
      return 2;
    }
    sim::SetMicrophoneConfig(microphone);
  }

  // Simulated units first: the plug-in finds them when it starts matching.
  // They run the firmware of the catalogue the plug-in bundle ships, except
  // where their description says otherwise.
  sim::FirmwareCatalogue catalogue;
  const bool haveCatalogue =
      options.units.empty() ||
      sim::ReadFirmwareCatalogue(sim::FirmwareCataloguePath(options.plugInDirectory), &catalogue, &error);
  if (!haveCatalogue) Log("the simulated units run firmware 0.0.0: " + error);
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
  for (std::size_t i = 0; i < options.units.size(); ++i) {
    sim::UnitConfig config;
    config.unitUID += i;
    config.chainPosition = static_cast<int>(i);
    config.stateDirectory = options.stateDirectory + "/simulated-units";
    if (!sim::ParseUnitConfig(options.units[i], &config, &error)) {
      Log("bad unit description \"" + options.units[i] + "\": " + error);
      return 2;
    }
    if (haveCatalogue) sim::ApplyFirmwareCatalogue(catalogue, &config);
    // The simulated kernel driver is installed once (a bundle already
    // there, maybe of another version on purpose, is left alone).
    std::string driverBundle = sim::DriverExtensionsDirectory() + "/" + sim::kDriverBundleName;
    if (i == 0 && ::access(driverBundle.c_str(), F_OK) != 0 && !sim::InstallDriverBundle(config.driverVersion))
      Log("cannot install the simulated kernel driver's bundle in " + sim::DriverExtensionsDirectory());
    units.push_back(std::make_unique<sim::SimulatedUnit>(config));
    if (config.plugged) units.back()->plug();
  }

  hal::AudioServer::Options coreOptions;
  coreOptions.stateDirectory = options.stateDirectory;
  // IO threads at real-time priority, except on the manual clock of tests.
  coreOptions.realTimeIO = !options.testClock;
  auto core = std::make_shared<hal::AudioServer>(coreOptions);
  std::size_t loaded = core->loadPlugInsFromDirectory(options.plugInDirectory);
  Log("loaded " + std::to_string(loaded) + " plug-in(s) from " + options.plugInDirectory + "; storage in " +
      core->stateDirectory());
  if (options.microphone && !core->loadPlugIn(MicrophoneBundlePath())) {
    Log("cannot load the simulated microphone from " + MicrophoneBundlePath());
    return 1;
  }

  server::SocketServer::Options socketOptions;
  socketOptions.socketPath = options.socketPath;
  socketOptions.testMode = options.testClock;
  socketOptions.unitSetting = [&units](std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                       std::uint8_t index2, std::vector<std::uint8_t>* data, bool* found) {
    if (unit >= units.size()) return false;
    auto setting = units[unit]->setting(property, index1, index2);
    *found = setting.has_value();
    if (setting) *data = std::move(*setting);
    return true;
  };
  socketOptions.unitFrontPanelChange = [&units](std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                                std::uint8_t index2, const std::vector<std::uint8_t>& data) {
    if (unit >= units.size()) return false;
    units[unit]->sendFrontPanelChange(property, index1, index2, data);
    return true;
  };
  socketOptions.unitPacketCount = [&units](std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                           std::uint8_t index2, std::uint32_t* count) {
    if (unit >= units.size()) return false;
    *count = units[unit]->setPacketCount(property, index1, index2);
    return true;
  };
  socketOptions.unitPlayback = [&units](std::uint32_t unit, std::uint32_t channel, std::uint32_t frames,
                                        std::vector<std::int32_t>* samples) {
    if (unit >= units.size()) return false;
    const sim::UnitConfig& config = units[unit]->config();
    if (channel >= config.playbackChannels) return false;
    // The newest frames: those just before the unit's playback position.
    frames = std::min(frames, config.ringSize);
    const std::int32_t* ring = units[unit]->playbackRing();
    const std::uint64_t end = units[unit]->currentSampleTime();
    samples->resize(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const std::uint64_t frame = (end + config.ringSize - frames + i) % config.ringSize;
      (*samples)[i] = ring[frame * config.playbackChannels + channel];
    }
    return true;
  };
  // Plugging happens on the main run loop, where the plug-ins hear their
  // hardware come and go; the client's request waits for it.
  socketOptions.unitPlug = [&units](std::uint32_t unit, bool plugged) {
    if (unit >= units.size()) return false;
    sim::SimulatedUnit* target = units[unit].get();
    dispatch_sync(dispatch_get_main_queue(), [target, plugged] {
      if (plugged && !target->isPlugged()) target->plug();
      if (!plugged && target->isPlugged()) target->unplug();
    });
    return true;
  };
  socketOptions.unitSignal = [&units](std::uint32_t unit, std::uint32_t channel, std::uint8_t kind,
                                      std::int32_t amplitude, double hz) {
    if (unit >= units.size()) return false;
    sim::ChannelSignal signal;
    signal.kind = kind == 1 ? sim::ChannelSignal::Kind::Constant
                            : kind == 2 ? sim::ChannelSignal::Kind::Sine : sim::ChannelSignal::Kind::Silence;
    signal.value = amplitude;
    signal.frequency = kind == 2 ? hz : 1000.0;
    return units[unit]->setSignal(channel, signal);
  };
  socketOptions.unitLosePackets = [&units](std::uint32_t unit, std::int32_t count) {
    if (unit >= units.size()) return false;
    units[unit]->loseFirmwarePackets(count);
    return true;
  };
  auto socket = std::make_unique<server::SocketServer>(core, socketOptions);
  if (!socket->start(&error)) {
    Log(error);
    return 1;
  }
  Log("listening on " + socket->socketPath() + (options.testClock ? " (test mode: manual clock)" : "") + " with " +
      std::to_string(units.size()) + " simulated unit(s)");
  Log("clients reach it with MARIVANE_AUDIO_SERVER_SOCKET=" + socket->socketPath() +
      " (the default path when unset); stop it with Ctrl-C");

  // The end of the stop, once: the socket goes, the units' and the
  // plug-ins' last stores (which their storage files take a moment after
  // them) are on disk, and the process leaves. Plug-in threads may still
  // run: it leaves without tearing down statics under them.
  std::once_flag finishing;
  const auto finish = [&] {
    std::call_once(finishing, [&] {
      socket.reset();
      for (auto& unit : units) unit->saveState();
      core->flushStorage();
      Log("stopped");
      std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
      // The leak check that exit() runs in a build with AddressSanitizer.
      if (__lsan_do_recoverable_leak_check() != 0) std::_Exit(1);
#endif
      std::_Exit(0);
    });
  };

  // The stop: no new clients, the clients closed (which ends their IO).
  // Then the plug-ins hear that the system powers off, on the main loop
  // where their power notices arrive: each stores at once what it still
  // had to write (a change waits a few seconds for its store otherwise)
  // and allows the power change. Once all have answered the main loop
  // ends: nothing waits for a countdown, and the clock is left alone. A
  // main loop held up inside a plug-in's call does not hold the stop up
  // for long: the stop ends without it.
  std::mutex loopMutex;
  std::condition_variable loopEnded;
  bool mainLoopEnded = false;
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    Log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    socket->stopAccepting();
    socket->closeConnections();
    const std::intptr_t powerOff = iokit::SendSystemPowerMessage(kIOMessageSystemWillPowerOff);
    if (!iokit::WaitForSystemPowerReplies(powerOff, std::chrono::milliseconds(server::kStopReplyLimitMs)))
      Log("a plug-in did not answer the stop; its last changes may not be stored");
    CFRunLoopStop(mainLoop);
    // On the test clock a main loop that waits for the clock waits for
    // ever once the clients are gone: the stop goes on as soon as every
    // thread of the process waits. Ending early costs nothing here: the
    // main loop has nothing left to do but end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(server::kStopMainLoopLimitMs);
    std::unique_lock<std::mutex> lock(loopMutex);
    while (!mainLoopEnded && std::chrono::steady_clock::now() < end) {
      if (loopEnded.wait_for(lock, std::chrono::milliseconds(20), [&] { return mainLoopEnded; })) return;
      if (options.testClock) {
        lock.unlock();
        const bool stuck = dispatch::WaitUntilQuiet(0);
        lock.lock();
        if (stuck && !mainLoopEnded) break;
      }
    }
    if (mainLoopEnded) return;
    lock.unlock();
    Log("the main loop is held up in a plug-in's call; stopping without it");
    finish();
  });

  CFRunLoopRun();
  {
    std::lock_guard<std::mutex> lock(loopMutex);
    mainLoopEnded = true;
  }
  loopEnded.notify_all();
  stopper.join();
  finish();
}
