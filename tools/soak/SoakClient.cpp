// The client processes of scripts/soak, against an audio server on its real
// clock that units come and go from and that is restarted under them:
//
//   marivane-soak-client props SOCKET K N SEED OUT
//       a control client through the device model: at random moments it
//       switches an analog input it owns (inputs k, k + N, k + 2N ... of
//       every unit, counted from 0) to "Mic", writes its phantom power and
//       reads back every input it owns. SIGUSR1: one last write of every
//       owned input of every unit present, after which it writes nothing
//       more; each value the plug-in took goes to OUT as "UNITUID ELEMENT
//       VALUE" (a refused write is counted, not kept) and "final written"
//       to standard error. SIGTERM ends it.
//       MARIVANE_SOAK_KEEP_KIB_PER_MINUTE=K (for checking the soak's own
//       memory rule, never set by it): the client also keeps K KiB a
//       minute of written, never freed blocks it still points to, a leak
//       that no leak checker reports at exit.
//   marivane-soak-client audio SOCKET
//       plays a tone into every device of the server and records from it,
//       through an IO proc per device; a new device list or a new
//       connection starts them again. Every ten seconds, and at SIGTERM
//       before it ends, a line "audio cycles=C input=I late=L starts=S
//       devices=D" on standard error (late: cycles the server counted late,
//       summed over every proc it ran).
//   marivane-soak-client busy SOCKET SEED
//       a client that sets and gets, at random moments 20-400 ms apart: the
//       system device's nominal rate, the default input and output
//       devices, Auto Launch, and the phantom power of a random analog
//       input of a random unit. Every call is timed on the real clock;
//       every ten seconds, and at SIGTERM before it ends, a line "busy
//       calls=C slowest=MS (CALL) over1s=N over100ms=M" on standard error
//       (over1s: calls that took more than a second, each of which is named
//       on a line "busy slow call: CALL MS ms" when it ends; over100ms:
//       those that took more than 100 ms).
//   marivane-soak-client listen SOCKET
//       listens to every property of the system object and of every
//       device (again on each new device list); every ten seconds, and at
//       SIGTERM, "listen notices=N devices=D" on standard error.
//   marivane-soak-client devices SOCKET
//       a fresh client: connects, reads the device list and the units of
//       every device through the device model, writes "devices MS: D
//       units U[ offline O]" (MS: the milliseconds from its start until
//       it had the list) on standard output and ends; exit status 1 when
//       it found no server.
//   marivane-soak-client snapshot SOCKET COUNT INTERVAL_MS
//       takes the system device's snapshot once and stores it back COUNT
//       times, INTERVAL_MS apart (from the end of one store to the start of
//       the next): a snapshot recall each time. Each store is timed on
//       the real clock: "snapshot recall N: MS ms" on standard error after
//       each, "snapshot recalls=N slowest=MS" at the end; exit status 1
//       when it found no system device or snapshot.
//   marivane-soak-client check UNITS_DIRECTORY < WRITTEN
//       compares the phantom-power settings the simulated units keep in
//       their state files (in UNITS_DIRECTORY, the server ended) with the
//       values of WRITTEN; prints every mismatch, exits 1 when there is
//       one.
//   marivane-soak-client rate SOCKET HZ
//       a fresh client that sets the system device's nominal rate: "rate
//       MS: HZ status S" (MS: the milliseconds from its start until the
//       server answered the write) on standard output; exit status 1 when
//       it found no server or no system device, or the write was refused.
//   marivane-soak-client acknowledge SOCKET OUT
//       sets the headphone level and the label of insert 1 of every unit
//       the system device lists, one after the other, about every 30 ms,
//       each value a new one; every answer goes to OUT, a line "UNIT level
//       VALUE STATUS" or "UNIT label TEXT STATUS" (UNIT: U and the unit's
//       position in the system's list; STATUS 0: taken). SIGTERM ends it;
//       so does the server going away.
//   marivane-soak-client stored STORAGE_FILE < OUT
//       compares the plug-in's storage file (the server ended) with the
//       answers of an acknowledge client: each unit's last value taken must
//       be stored, no value refused after it may be, and every unit that
//       took a value must have its record (at its position in the stored
//       unit list). Prints "stored: units U, values
//       checked C, lost L, refused but stored R, records missing M" and
//       every fault; exit status 1 on one.
//   marivane-soak-client set SOCKET SELECTOR ELEMENT VALUE
//   marivane-soak-client get SOCKET SELECTOR ELEMENT
//       a 32-bit value of the system device (SELECTOR its four letters;
//       ELEMENT a number or uP:LOW, element LOW of the unit at position P
//       of the system's list) set and read back: "set SEL EL VALUE status
//       S", then "get SEL EL VALUE status S" on standard output.
//   marivane-soak-client recall SOCKET live|save:FILE|from:FILE LEVEL...
//       reads the system's snapshot (live), or the one saved in FILE
//       before (from:FILE), sets each unit's headphone level in it (one
//       LEVEL a unit, in order) and recalls it; save:FILE only saves the
//       snapshot read to FILE.
//   marivane-soak-client kept UNITS_DIRECTORY
//       every setting the simulated units keep in their state files, one a
//       line "UNITUID PROPERTY INDEX1 INDEX2 HEXDATA", sorted (for
//       comparing two moments with diff); exit status 1 when a state file
//       cannot be read.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <tuple>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "CoreAudioProperty/CoreAudioSelectionProperties.h"
#include "cf/CoreFoundation.h"
#include "ZelnarPropertySelectors.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "tolvierSharedUtilities.h"

namespace {

constexpr std::uint8_t kPhantomPowerProperty = 5;                   // the unit's device property
constexpr AudioObjectPropertySelector kPhantomPowerSelector = 0x41457068;  // 'AEph' on an input
constexpr AudioObjectPropertySelector kAutoLaunchSelector = 0x41456163;    // 'AEac' on the system device

std::atomic<bool> gStop{false};
std::atomic<bool> gFinal{false};

void OnStop(int) { gStop = true; }
void OnFinal(int) { gFinal = true; }

void Say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Pump(int ms) { dispatch::RunMainLoopUntil([] { return gStop.load() || gFinal.load(); }, ms); }

// The deliberate leak of MARIVANE_SOAK_KEEP_KIB_PER_MINUTE: blocks of 4 KiB
// kept reachable (so only a growing heap shows them), paced on the real
// clock the soak measures on.
class SoakKeeper {
 public:
  SoakKeeper() {
    const char* rate = std::getenv("MARIVANE_SOAK_KEEP_KIB_PER_MINUTE");
    kibPerMinute_ = rate ? std::strtoull(rate, nullptr, 10) : 0;
    start_ = std::chrono::steady_clock::now();
  }
  void keepDue() {
    if (kibPerMinute_ == 0) return;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const std::uint64_t due = kibPerMinute_ *
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) / 60000 / 4;
    while (kept_.size() < due) {
      kept_.push_back(std::make_unique<char[]>(4096));
      std::memset(kept_.back().get(), 0x5a, 4096);
    }
  }

 private:
  std::uint64_t kibPerMinute_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::unique_ptr<char[]>> kept_;
};

// --- props -----------------------------------------------------------------

struct Owned {
  std::string uid;
  std::shared_ptr<AudioInputChannel> input;
};

// The analog inputs of every unit of the system device that this client
// owns, switched to "Mic" when `select` (phantom power is there only).
std::vector<Owned> OwnedInputs(CoreAudioDevicesManager& manager, unsigned k, unsigned n, bool select) {
  std::vector<Owned> owned;
  for (const auto& [id, device] : manager.devices()) {
    if (device->subDeviceIndex()) continue;
    for (const auto& unit : device->subDevices) {
      const std::optional<std::string> uid = unit->deviceUID()->value();
      if (!uid) continue;
      unsigned analog = 0;
      for (const auto& channel : unit->inputChannels()) {
        if (channel->hardwareType != HardwareChannelType::isAnalog) continue;
        const unsigned position = analog++;
        if (position % n != k) continue;
        const auto names = channel->inputType()->selections();
        if (!names) continue;
        const auto mic = std::find(names->begin(), names->end(), "Mic");
        if (mic == names->end()) continue;
        if (select) channel->inputType()->setSelectedIndex(static_cast<int>(mic - names->begin()));
        owned.push_back({*uid, channel});
      }
    }
  }
  return owned;
}

int Props(const std::string& socket, unsigned k, unsigned n, unsigned seed, const std::string& out) {
  hal::SetClientBundleIdentifier("com.marivane.test.SoakClient");
  auto transport = hal::InstallSocketTransport(socket);
  auto manager = CoreAudioDevicesManager::create(std::nullopt);
  std::mt19937 random(seed);
  std::map<std::pair<std::string, UInt32>, bool> written;
  std::uint64_t writes = 0, reads = 0;
  bool finished = false;
  SoakKeeper keeper;
  Say("props ready");
  while (!gStop) {
    Pump(std::uniform_int_distribution<int>(20, 400)(random));
    if (gStop) break;
    keeper.keepDue();
    if (gFinal.exchange(false)) {
      // The last word on every owned input present: select, let the
      // selection arrive, then write. Only a write the plug-in took counts
      // as written (it refuses phantom power on an input that is not on
      // "Mic"); after it the client writes nothing more, so what it wrote
      // last is what the units keep.
      finished = true;
      OwnedInputs(*manager, k, n, true);
      Pump(1000);
      written.clear();
      int refused = 0;
      for (const Owned& owned : OwnedInputs(*manager, k, n, false)) {
        const UInt32 value = random() % 2;
        const std::optional<UInt32> before = owned.input->getValue<UInt32>(kPhantomPowerSelector);
        const OSStatus status = owned.input->setValue<UInt32>(value, kPhantomPowerSelector);
        Say("write " + owned.uid + " " + std::to_string(owned.input->element) + " " + std::to_string(value) +
            " (held " + (before ? std::to_string(*before) : "nothing") + "): status " + std::to_string(status));
        if (status == 0)
          written[{owned.uid, owned.input->element}] = value != 0;
        else
          ++refused;
      }
      Pump(2000);
      // What the plug-in holds now, read afresh from the server.
      int differs = 0;
      for (const Owned& owned : OwnedInputs(*manager, k, n, false)) {
        const std::optional<UInt32> now = owned.input->getValue<UInt32>(kPhantomPowerSelector);
        const auto it = written.find({owned.uid, owned.input->element});
        if (it != written.end() && now != std::optional<UInt32>(it->second ? 1 : 0)) {
          ++differs;
          Say("read back " + owned.uid + " " + std::to_string(owned.input->element) + ": wrote " +
              std::to_string(it->second) + ", reads " + (now ? std::to_string(*now) : "nothing"));
        }
      }
      std::ofstream file(out);
      for (const auto& [key, value] : written) file << key.first << ' ' << key.second << ' ' << value << '\n';
      file.close();
      Say("final written " + std::to_string(written.size()) + " refused " + std::to_string(refused) +
          " read back differently " + std::to_string(differs) + " writes " + std::to_string(writes) + " reads " +
          std::to_string(reads));
      continue;
    }
    if (finished) continue;  // the last word is said; wait for the end
    if (!transport->isConnected()) continue;
    const std::vector<Owned> owned = OwnedInputs(*manager, k, n, random() % 4 == 0);
    if (owned.empty()) continue;
    const Owned& pick = owned[random() % owned.size()];
    pick.input->phantomPower()->setValue(random() % 2);
    ++writes;
    for (const Owned& each : owned) {
      (void)each.input->phantomPower()->value();
      (void)each.input->inputType()->selectedIndex();
      ++reads;
    }
  }
  return 0;
}

// --- audio -----------------------------------------------------------------

struct ProcCounts {
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> inputSignal{0};  // cycles whose input was not silent
  double phase = 0;
};

OSStatus SoakProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                  AudioBufferList* output, const AudioTimeStamp*, void* clientData) {
  auto* counts = static_cast<ProcCounts*>(clientData);
  counts->cycles.fetch_add(1, std::memory_order_relaxed);
  bool heard = false;
  for (UInt32 b = 0; input && b < input->mNumberBuffers && !heard; ++b) {
    const auto* samples = static_cast<const float*>(input->mBuffers[b].mData);
    for (UInt32 i = 0; samples && i < input->mBuffers[b].mDataByteSize / 4; ++i)
      if (samples[i] != 0.0f) {
        heard = true;
        break;
      }
  }
  if (heard) counts->inputSignal.fetch_add(1, std::memory_order_relaxed);
  for (UInt32 b = 0; output && b < output->mNumberBuffers; ++b) {
    auto* samples = static_cast<float*>(output->mBuffers[b].mData);
    const UInt32 nch = std::max<UInt32>(1, output->mBuffers[b].mNumberChannels);
    const UInt32 frames = output->mBuffers[b].mDataByteSize / (4 * nch);
    double phase = counts->phase;
    for (UInt32 f = 0; f < frames; ++f) {
      const float value = static_cast<float>(0.1 * std::sin(phase));
      phase += 2 * M_PI * 440.0 / 48000.0;
      for (UInt32 c = 0; c < nch; ++c) samples[f * nch + c] = value;
    }
    if (b + 1 == output->mNumberBuffers) counts->phase = std::fmod(phase, 2 * M_PI);
  }
  return 0;
}

std::vector<AudioObjectID> DeviceList() {
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioObjectID ids[32] = {};
  UInt32 size = sizeof ids;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids) != 0) return {};
  return std::vector<AudioObjectID>(ids, ids + size / sizeof(AudioObjectID));
}

int Audio(const std::string& socket) {
  hal::SetClientBundleIdentifier("com.marivane.test.SoakAudioClient");
  auto transport = hal::InstallSocketTransport(socket);
  struct Running {
    AudioObjectID device;
    AudioDeviceIOProcID proc;
    std::unique_ptr<ProcCounts> counts;
  };
  std::vector<Running> running;
  std::vector<AudioObjectID> current;
  std::uint64_t connection = 0, cycles = 0, input = 0, late = 0, starts = 0;
  auto stopAll = [&] {
    for (Running& r : running) {
      late += transport->lateCycles(r.device);
      AudioDeviceStop(r.device, r.proc);
      AudioDeviceDestroyIOProcID(r.device, r.proc);
      cycles += r.counts->cycles.load();
      input += r.counts->inputSignal.load();
    }
    running.clear();
  };
  auto report = [&] {
    std::uint64_t c = cycles, i = input, l = late;
    for (const Running& r : running) {
      c += r.counts->cycles.load();
      i += r.counts->inputSignal.load();
      l += transport->lateCycles(r.device);
    }
    Say("audio cycles=" + std::to_string(c) + " input=" + std::to_string(i) + " late=" + std::to_string(l) +
        " starts=" + std::to_string(starts) + " devices=" + std::to_string(running.size()));
  };
  Say("audio ready");
  for (int tick = 0; !gStop; ++tick) {
    usleep(200'000);
    if (tick % 50 == 49) report();
    const std::vector<AudioObjectID> devices = transport->isConnected() ? DeviceList() : std::vector<AudioObjectID>{};
    if (devices == current && transport->connectionCount() == connection) continue;
    stopAll();
    current = devices;
    connection = transport->connectionCount();
    for (AudioObjectID device : devices) {
      Running r{device, nullptr, std::make_unique<ProcCounts>()};
      if (AudioDeviceCreateIOProcID(device, SoakProc, r.counts.get(), &r.proc) != 0) continue;
      if (AudioDeviceStart(device, r.proc) != 0) {
        AudioDeviceDestroyIOProcID(device, r.proc);
        continue;
      }
      ++starts;
      running.push_back(std::move(r));
    }
  }
  report();
  stopAll();
  return 0;
}

// --- busy ------------------------------------------------------------------

// The calls of a busy client, timed on the real clock.
class CallTimes {
 public:
  template <typename Call>
  auto time(const char* what, Call call) {
    const auto begin = std::chrono::steady_clock::now();
    auto result = call();
    const auto took = std::chrono::steady_clock::now() - begin;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    ++calls_;
    if (ms > slowest_) {
      slowest_ = ms;
      slowestWhat_ = what;
    }
    if (took > std::chrono::milliseconds(100)) ++overTenthSecond_;
    if (took > std::chrono::seconds(1)) {
      ++overOneSecond_;
      Say(std::string("busy slow call: ") + what + " " + std::to_string(ms) + " ms");
    }
    return result;
  }
  void report() const {
    Say("busy calls=" + std::to_string(calls_) + " slowest=" + std::to_string(slowest_) + " (" + slowestWhat_ +
        ") over1s=" + std::to_string(overOneSecond_) + " over100ms=" + std::to_string(overTenthSecond_));
  }

 private:
  std::uint64_t calls_ = 0;
  std::uint64_t overTenthSecond_ = 0;
  std::int64_t slowest_ = 0;
  std::string slowestWhat_ = "none";
  std::uint64_t overOneSecond_ = 0;
};

OSStatus GetUInt32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32* value) {
  const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  UInt32 size = sizeof *value;
  return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, value);
}

OSStatus SetUInt32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 value) {
  const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  return AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value);
}

int Busy(const std::string& socket, unsigned seed) {
  hal::SetClientBundleIdentifier("com.marivane.test.SoakBusyClient");
  auto transport = hal::InstallSocketTransport(socket);
  auto manager = CoreAudioDevicesManager::create(std::nullopt);
  std::mt19937 random(seed);
  CallTimes times;
  const auto start = std::chrono::steady_clock::now();
  auto nextReport = start + std::chrono::seconds(10);
  Say("busy ready");
  while (!gStop) {
    Pump(std::uniform_int_distribution<int>(20, 400)(random));
    if (gStop) break;
    if (std::chrono::steady_clock::now() >= nextReport) {
      times.report();
      nextReport += std::chrono::seconds(10);
    }
    if (!transport->isConnected()) continue;
    const std::vector<AudioObjectID> devices = times.time("device list", [] { return DeviceList(); });
    std::shared_ptr<AudioDevice> system;
    for (const auto& [id, device] : manager->devices()) {
      if (!device->subDeviceIndex() && !device->subDevices.empty()) system = device;
    }
    switch (random() % 4) {
      case 0:
        if (system) {
          const std::optional<Float64> rate =
              times.time("get rate", [&] { return system->getValue<Float64>(kAudioDevicePropertyNominalSampleRate); });
          const Float64 next = rate && *rate == 44100.0 ? 48000.0 : 44100.0;
          times.time("set rate", [&] { return system->setValue<Float64>(next, kAudioDevicePropertyNominalSampleRate); });
        }
        break;
      case 1: {
        const AudioObjectPropertySelector which =
            random() % 2 ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice;
        UInt32 current = 0;
        times.time("get default device", [&] { return GetUInt32(kAudioObjectSystemObject, which, &current); });
        if (!devices.empty())
          times.time("set default device",
                     [&] { return SetUInt32(kAudioObjectSystemObject, which, devices[random() % devices.size()]); });
        break;
      }
      case 2:
        if (system) {
          const std::optional<UInt32> on = times.time("get Auto Launch", [&] { return system->getValue<UInt32>(kAutoLaunchSelector); });
          times.time("set Auto Launch", [&] { return system->setValue<UInt32>(on && *on ? 0 : 1, kAutoLaunchSelector); });
        }
        break;
      default:
        if (system) {
          const auto& units = system->subDevices;
          const auto& unit = units[random() % units.size()];
          std::vector<std::shared_ptr<AudioInputChannel>> analog;
          for (const auto& channel : unit->inputChannels()) {
            if (channel->hardwareType == HardwareChannelType::isAnalog) analog.push_back(channel);
          }
          if (analog.empty()) break;
          const auto& input = analog[random() % analog.size()];
          const std::optional<UInt32> on = times.time("get phantom power", [&] { return input->getValue<UInt32>(kPhantomPowerSelector); });
          times.time("set phantom power", [&] { return input->setValue<UInt32>(on && *on ? 0 : 1, kPhantomPowerSelector); });
        }
        break;
    }
  }
  times.report();
  return 0;
}

// --- snapshot --------------------------------------------------------------

int Snapshot(const std::string& socket, int count, int intervalMs) {
  hal::SetClientBundleIdentifier("com.marivane.test.SoakSnapshotClient");
  auto transport = hal::InstallSocketTransport(socket);
  auto manager = CoreAudioDevicesManager::create(std::nullopt);
  std::shared_ptr<AudioDevice> system;
  for (int waited = 0; !system && waited < 10000 && !gStop; waited += 100) {
    Pump(100);
    for (const auto& [id, device] : manager->devices()) {
      if (!device->subDeviceIndex() && !device->subDevices.empty()) system = device;
    }
  }
  std::shared_ptr<CoreAudioDictionaryProperty> property = system ? system->snapShot() : nullptr;
  const std::optional<CFDictionaryPtr> snapshot = property ? property->value() : std::nullopt;
  if (!snapshot) {
    Say("snapshot: no system device or snapshot");
    return 1;
  }
  std::int64_t slowest = 0;
  int done = 0;
  for (int n = 1; n <= count && !gStop; ++n) {
    const auto start = std::chrono::steady_clock::now();
    property->setValue(snapshot);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    slowest = std::max<std::int64_t>(slowest, took);
    done = n;
    Say("snapshot recall " + std::to_string(n) + ": " + std::to_string(took) + " ms");
    if (n == count) break;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
    while (!gStop && std::chrono::steady_clock::now() < next) Pump(10);
  }
  Say("snapshot recalls=" + std::to_string(done) + " slowest=" + std::to_string(slowest));
  return 0;
}

// --- listen ----------------------------------------------------------------

std::atomic<std::uint64_t> gNotices{0};

OSStatus CountNotices(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress*, void*) {
  gNotices.fetch_add(count, std::memory_order_relaxed);
  return 0;
}

int Listen(const std::string& socket) {
  hal::SetClientBundleIdentifier("com.marivane.test.SoakListenClient");
  auto transport = hal::InstallSocketTransport(socket);
  const AudioObjectPropertyAddress every{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                         kAudioObjectPropertyElementWildcard};
  std::vector<AudioObjectID> listened;
  std::uint64_t connection = 0;
  auto report = [&] {
    Say("listen notices=" + std::to_string(gNotices.load()) + " devices=" + std::to_string(listened.size()));
  };
  AudioObjectAddPropertyListener(kAudioObjectSystemObject, &every, CountNotices, nullptr);
  Say("listen ready");
  for (int tick = 0; !gStop; ++tick) {
    Pump(200);
    if (tick % 50 == 49) report();
    const std::vector<AudioObjectID> devices = transport->isConnected() ? DeviceList() : std::vector<AudioObjectID>{};
    if (devices == listened && transport->connectionCount() == connection) continue;
    for (AudioObjectID device : listened) AudioObjectRemovePropertyListener(device, &every, CountNotices, nullptr);
    listened = devices;
    connection = transport->connectionCount();
    for (AudioObjectID device : listened) AudioObjectAddPropertyListener(device, &every, CountNotices, nullptr);
  }
  report();
  return 0;
}

// --- devices ---------------------------------------------------------------

int Devices(const std::string& socket) {
  const auto start = std::chrono::steady_clock::now();
  hal::SetClientBundleIdentifier("com.marivane.test.SoakDevicesClient");
  auto transport = hal::InstallSocketTransport(socket);
  if (!transport->isConnected()) {
    Say("no audio server answers on " + socket);
    return 1;
  }
  auto manager = CoreAudioDevicesManager::create(std::nullopt);
  const auto had = std::chrono::steady_clock::now() - start;
  std::size_t units = 0, offline = 0;
  for (const auto& [id, device] : manager->devices()) {
    for (const auto& unit : device->subDevices) {
      ++units;
      if (unit->offline()->value().value_or(false)) ++offline;
    }
  }
  std::printf("devices %lld: %zu units %zu offline %zu\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(had).count()),
              manager->devices().size(), units, offline);
  std::fflush(stdout);
  return 0;
}

// --- rate ------------------------------------------------------------------

int Rate(const std::string& socket, Float64 hz) {
  const auto start = std::chrono::steady_clock::now();
  hal::SetClientBundleIdentifier("com.marivane.test.SoakRateClient");
  auto transport = hal::InstallSocketTransport(socket);
  if (!transport->isConnected()) {
    Say("no audio server answers on " + socket);
    return 1;
  }
  auto manager = CoreAudioDevicesManager::create(std::nullopt);
  std::shared_ptr<AudioDevice> system;
  for (const auto& [id, device] : manager->devices())
    if (!device->subDeviceIndex() && !device->subDevices.empty()) system = device;
  if (!system) {
    Say("the audio server lists no system device");
    return 1;
  }
  const OSStatus status = system->setValue<Float64>(hz, kAudioDevicePropertyNominalSampleRate);
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("rate %lld: %.0f status %d\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), hz,
              static_cast<int>(status));
  std::fflush(stdout);
  return status == 0 ? 0 : 1;
}

// --- check -----------------------------------------------------------------

// A unit's kept settings from its state file: (property, index 1, index 2)
// to data, and its device UID.
struct KeptSettings {
  std::string uid;
  std::map<std::tuple<int, int, int>, std::vector<std::uint8_t>> values;
};

int IntegerOf(CFDictionaryRef entry, const char* key) {
  cf::CFPtr<CFStringRef> name(CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(entry, name.get()));
  std::int64_t value = -1;
  if (!number || CFGetTypeID(number) != CFNumberGetTypeID() || !CFNumberGetValue(number, kCFNumberSInt64Type, &value))
    return -1;
  return static_cast<int>(value);
}

std::optional<KeptSettings> ReadKept(const std::filesystem::path& file) {
  cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(file.string()));
  if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return std::nullopt;
  auto root = static_cast<CFDictionaryRef>(plist.get());
  KeptSettings kept;
  auto uid = static_cast<CFStringRef>(CFDictionaryGetValue(root, CFSTR("Device UID")));
  if (!uid || CFGetTypeID(uid) != CFStringGetTypeID()) return std::nullopt;
  kept.uid = cf::ToStdString(uid);
  auto settings = static_cast<CFArrayRef>(CFDictionaryGetValue(root, CFSTR("Settings")));
  if (!settings || CFGetTypeID(settings) != CFArrayGetTypeID()) return kept;
  for (CFIndex i = 0; i < CFArrayGetCount(settings); ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i));
    if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
    auto bytes = static_cast<CFDataRef>(CFDictionaryGetValue(entry, CFSTR("Data")));
    if (!bytes || CFGetTypeID(bytes) != CFDataGetTypeID()) continue;
    kept.values[{IntegerOf(entry, "Property"), IntegerOf(entry, "Index 1"), IntegerOf(entry, "Index 2")}] =
        std::vector<std::uint8_t>(CFDataGetBytePtr(bytes), CFDataGetBytePtr(bytes) + CFDataGetLength(bytes));
  }
  return kept;
}

int Check(const std::string& unitsDirectory) {
  std::map<std::string, KeptSettings> units;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(unitsDirectory, ec)) {
    if (file.path().extension() != ".plist") continue;
    if (auto kept = ReadKept(file.path())) {
      units[kept->uid] = *kept;
    } else {
      std::printf("UNREADABLE state file %s\n", file.path().c_str());
      return 1;
    }
  }
  std::string uid;
  int element = 0, value = 0, checked = 0, wrong = 0;
  while (std::cin >> uid >> element >> value) {
    ++checked;
    const auto unit = units.find(uid);
    std::vector<std::uint8_t> kept;
    if (unit != units.end()) {
      const auto found = unit->second.values.find({kPhantomPowerProperty, element - 1, 0});
      if (found != unit->second.values.end()) kept = found->second;
    }
    if (kept != std::vector<std::uint8_t>{static_cast<std::uint8_t>(value)}) {
      ++wrong;
      std::printf("MISMATCH unit %s input %d: written %d, the unit keeps %s\n", uid.c_str(), element, value,
                  kept.empty() ? "nothing" : std::to_string(kept[0]).c_str());
    }
  }
  std::printf("settings checked %d, mismatched %d\n", checked, wrong);
  return wrong == 0 && checked > 0 ? 0 : 1;
}

// The plug-in's system device, as every client finds it.
constexpr AudioObjectID kSystemDevice = 4;

// The units of the system device, offline ones included: the object ID of
// each (the top byte of its elements on the system device).
std::vector<UInt32> SystemUnits() {
  const AudioObjectPropertyAddress address{kZelnarCustomProperty_DeviceList, kAudioObjectPropertyScopeGlobal, 0};
  CFPropertyListRef envelope = nullptr;
  UInt32 size = sizeof envelope;
  if (AudioObjectGetPropertyData(kSystemDevice, &address, 0, nullptr, &size, &envelope) != 0) return {};
  UInt32 ids[8] = {}, length = 0;
  const bool read = readDataFromCFPropertyList(&envelope, ids, sizeof ids, &length);
  if (envelope) CFRelease(envelope);
  if (!read) return {};
  return std::vector<UInt32>(ids, ids + std::min<UInt32>(length / sizeof(UInt32), 8));
}

int Acknowledge(const std::string& socket, const std::string& out) {
  hal::SetClientBundleIdentifier("com.marivane.test.SoakClient");
  auto transport = hal::InstallSocketTransport(socket);
  std::FILE* log = std::fopen(out.c_str(), "w");
  if (log == nullptr) return 2;
  unsigned n = 0, taken = 0, refused = 0, gone = 0;
  while (!gStop) {
    const std::vector<UInt32> units = SystemUnits();
    if (units.empty() && !transport->isConnected() && ++gone > 100) break;
    for (size_t position = 0; position < units.size() && !gStop; ++position) {
      const UInt32 id = units[position] & 0xFF000000u;
      const std::string uid = "U" + std::to_string(position);
      ++n;
      const UInt32 level = 10 + n % 50;
      const std::string label = "L" + std::to_string(n);
      CFPropertyListRef envelope = nullptr;
      writeDataToCFPropertyList(&envelope, &level, sizeof level);
      AudioObjectPropertyAddress address{kZelnarCustomProperty_OutputLevel, kAudioObjectPropertyScopeGlobal, id | 2u};
      OSStatus status = AudioObjectSetPropertyData(kSystemDevice, &address, 0, nullptr, sizeof envelope, &envelope);
      CFRelease(envelope);
      std::fprintf(log, "%s level %u %d\n", uid.c_str(), level, static_cast<int>(status));
      (status == 0 ? taken : refused)++;
      envelope = nullptr;
      cf::CFPtr<CFStringRef> text(cf::CreateString(label));
      writeStringToCFPropertyList(&envelope, text.get());
      address = {kZelnarCustomProperty_InsertNameForID, kAudioObjectPropertyScopeInput, id};
      status = AudioObjectSetPropertyData(kSystemDevice, &address, 0, nullptr, sizeof envelope, &envelope);
      CFRelease(envelope);
      std::fprintf(log, "%s label %s %d\n", uid.c_str(), label.c_str(), static_cast<int>(status));
      (status == 0 ? taken : refused)++;
      std::fflush(log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::fclose(log);
  Say("acknowledge taken=" + std::to_string(taken) + " refused=" + std::to_string(refused));
  return 0;
}

// --- set, get, recall --------------------------------------------------------

// An element as the command line gives it: a number, or "uP:LOW", the
// element LOW of the unit at position P of the system's list (offline
// units included).
std::optional<UInt32> ElementOf(const std::string& text) {
  if (text.size() > 1 && text[0] == 'u') {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const unsigned long position = std::strtoul(text.substr(1, colon - 1).c_str(), nullptr, 10);
    const std::vector<UInt32> units = SystemUnits();
    if (position >= units.size()) return std::nullopt;
    return (units[position] & 0xFF000000u) | static_cast<UInt32>(std::strtoul(text.substr(colon + 1).c_str(), nullptr, 0));
  }
  return static_cast<UInt32>(std::strtoul(text.c_str(), nullptr, 0));
}

std::optional<AudioObjectPropertyAddress> AddressOf(const std::string& selector, const std::string& element) {
  if (selector.size() != 4) return std::nullopt;
  const std::optional<UInt32> e = ElementOf(element);
  if (!e) return std::nullopt;
  const UInt32 code = (static_cast<UInt32>(static_cast<unsigned char>(selector[0])) << 24) |
                      (static_cast<UInt32>(static_cast<unsigned char>(selector[1])) << 16) |
                      (static_cast<UInt32>(static_cast<unsigned char>(selector[2])) << 8) |
                      static_cast<UInt32>(static_cast<unsigned char>(selector[3]));
  return AudioObjectPropertyAddress{code, kAudioObjectPropertyScopeGlobal, *e};
}

// Waits up to ten seconds for the system device to answer.
bool SystemAnswers() {
  for (int waited = 0; waited < 10000 && !gStop; waited += 100) {
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_DeviceList, kAudioObjectPropertyScopeGlobal, 0};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (AudioObjectGetPropertyData(kSystemDevice, &address, 0, nullptr, &size, &envelope) == 0) {
      if (envelope) CFRelease(envelope);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int SetOrGet(const std::string& socket, const std::string& selector, const std::string& element,
             std::optional<UInt32> value) {
  hal::SetClientBundleIdentifier("com.marivane.test.SoakSetClient");
  auto transport = hal::InstallSocketTransport(socket);
  if (!SystemAnswers()) {
    Say("set: no system device");
    return 1;
  }
  const std::optional<AudioObjectPropertyAddress> address = AddressOf(selector, element);
  if (!address) {
    Say("set: no such element " + element);
    return 2;
  }
  if (value) {
    CFPropertyListRef envelope = nullptr;
    writeDataToCFPropertyList(&envelope, &*value, sizeof *value);
    const OSStatus status = AudioObjectSetPropertyData(kSystemDevice, &*address, 0, nullptr, sizeof envelope, &envelope);
    CFRelease(envelope);
    std::printf("set %s %s %u status %d\n", selector.c_str(), element.c_str(), *value, static_cast<int>(status));
  }
  CFPropertyListRef envelope = nullptr;
  UInt32 size = sizeof envelope;
  UInt32 read = 0, length = 0;
  const OSStatus status = AudioObjectGetPropertyData(kSystemDevice, &*address, 0, nullptr, &size, &envelope);
  if (status == 0 && envelope != nullptr) readDataFromCFPropertyList(&envelope, &read, sizeof read, &length);
  if (envelope) CFRelease(envelope);
  std::printf("get %s %s %u status %d\n", selector.c_str(), element.c_str(), read, static_cast<int>(status));
  return 0;
}

// Reads the system's snapshot, sets each unit's headphone level in it to
// the levels given (one a unit, in order), and recalls it.
int Recall(const std::string& socket, const std::string& file, const std::vector<SInt32>& levels) {
  hal::SetClientBundleIdentifier("com.marivane.test.SoakRecallClient");
  auto transport = hal::InstallSocketTransport(socket);
  if (!SystemAnswers()) {
    Say("recall: no system device");
    return 1;
  }
  // Read and written as the system device's own property, also while it
  // is hidden (every unit away).
  const AudioObjectPropertyAddress address{kZelnarCustomProperty_Snapshot, kAudioObjectPropertyScopeGlobal, 0};
  CFPropertyListRef envelope = nullptr;
  UInt32 size = sizeof envelope;
  std::vector<UInt8> bytes(4 << 20);
  UInt32 length = 0;
  const bool read = AudioObjectGetPropertyData(kSystemDevice, &address, 0, nullptr, &size, &envelope) == 0 &&
                    envelope != nullptr &&
                    readDataFromCFPropertyList(&envelope, bytes.data(), static_cast<UInt32>(bytes.size()), &length);
  if (envelope) CFRelease(envelope);
  // SAVE: the snapshot as read goes to FILE; FROM FILE: what is recalled
  // is the snapshot saved there before.
  if (file.rfind("save:", 0) == 0 && read) {
    std::ofstream(file.substr(5), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), length);
    std::printf("snapshot saved, %u bytes\n", length);
    return 0;
  }
  if (file.rfind("from:", 0) == 0) {
    std::ifstream in(file.substr(5), std::ios::binary);
    const std::vector<char> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    length = static_cast<UInt32>(std::min(saved.size(), bytes.size()));
    std::memcpy(bytes.data(), saved.data(), length);
  }
  cf::CFPtr<CFDataRef> xml(read ? CFDataCreate(nullptr, bytes.data(), length) : nullptr);
  cf::CFPtr<CFPropertyListRef> parsed(xml ? CFPropertyListCreateWithData(nullptr, xml.get(), 0, nullptr, nullptr)
                                          : nullptr);
  if (!parsed || CFGetTypeID(parsed.get()) != CFDictionaryGetTypeID()) {
    Say("recall: no snapshot");
    return 1;
  }
  const std::optional<CFDictionaryPtr> snapshot(
      CFDictionaryPtr(static_cast<CFDictionaryRef>(CFRetain(parsed.get()))));
  cf::CFPtr<CFMutableDictionaryRef> changed(CFDictionaryCreateMutableCopy(nullptr, 0, snapshot->get()));
  auto entries = static_cast<CFArrayRef>(CFDictionaryGetValue(changed.get(), CFSTR("Devices Persistent Properties")));
  if (entries == nullptr || CFGetTypeID(entries) != CFArrayGetTypeID()) {
    Say("recall: the snapshot holds no units");
    return 1;
  }
  cf::CFPtr<CFMutableArrayRef> units(CFArrayCreateMutableCopy(nullptr, 0, entries));
  for (CFIndex i = 0; i < CFArrayGetCount(units.get()) && static_cast<size_t>(i) < levels.size(); ++i) {
    cf::CFPtr<CFMutableDictionaryRef> entry(CFDictionaryCreateMutableCopy(
        nullptr, 0, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(units.get(), i))));
    cf::CFPtr<CFNumberRef> level(CFNumberCreate(nullptr, kCFNumberSInt32Type, &levels[static_cast<size_t>(i)]));
    CFDictionarySetValue(entry.get(), CFSTR("Headphone Attenuation"), level.get());
    CFArraySetValueAtIndex(units.get(), i, entry.get());
  }
  CFDictionarySetValue(changed.get(), CFSTR("Devices Persistent Properties"), units.get());
  cf::CFPtr<CFDataRef> out(CFPropertyListCreateData(nullptr, changed.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  envelope = nullptr;
  writeDataToCFPropertyList(&envelope, CFDataGetBytePtr(out.get()), static_cast<UInt32>(CFDataGetLength(out.get())));
  const OSStatus status = AudioObjectSetPropertyData(kSystemDevice, &address, 0, nullptr, sizeof envelope, &envelope);
  CFRelease(envelope);
  std::printf("recall units %ld status %d\n", static_cast<long>(CFArrayGetCount(units.get())), static_cast<int>(status));
  return status == 0 ? 0 : 1;
}

int Stored(const std::string& storageFile) {
  // What each unit took last, and what was refused after it.
  struct Answers {
    std::string taken;
    std::vector<std::string> refusedSince;
  };
  std::map<std::pair<std::string, std::string>, Answers> answers;
  std::string uid, kind, value;
  int status = 0;
  while (std::cin >> uid >> kind >> value >> status) {
    Answers& a = answers[{uid, kind}];
    if (status == 0) {
      a.taken = value;
      a.refusedSince.clear();
    } else {
      a.refusedSince.push_back(value);
    }
  }
  cf::CFPtr<CFPropertyListRef> file(cf::CreatePropertyListFromFile(storageFile));
  CFTypeRef records = file && CFGetTypeID(file.get()) == CFDictionaryGetTypeID()
                          ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(file.get()), CFSTR("Devices Persistent Properties"))
                          : nullptr;
  // "U<position>": the record at that position of the stored unit list.
  const auto record = [&](const std::string& unit) -> CFDictionaryRef {
    if (records == nullptr || CFGetTypeID(records) != CFArrayGetTypeID()) return nullptr;
    const CFIndex i = std::atoi(unit.c_str() + 1);
    if (i >= CFArrayGetCount(static_cast<CFArrayRef>(records))) return nullptr;
    auto r = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(records), i);
    return CFGetTypeID(r) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(r) : nullptr;
  };
  const auto storedValue = [](CFDictionaryRef r, const std::string& kind) -> std::string {
    if (kind == "level") {
      auto v = CFDictionaryGetValue(r, CFSTR("Headphone Attenuation"));
      SInt32 number = -1;
      if (v == nullptr || CFGetTypeID(v) != CFNumberGetTypeID() ||
          !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &number))
        return "<none>";
      return std::to_string(number);
    }
    auto labels = CFDictionaryGetValue(r, CFSTR("Insert Labels"));
    if (labels == nullptr || CFGetTypeID(labels) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(labels)) == 0)
      return "<none>";
    auto label = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(labels), 0);
    return CFGetTypeID(label) == CFStringGetTypeID() ? cf::ToStdString(static_cast<CFStringRef>(label)) : "<none>";
  };
  std::map<std::string, bool> units;
  int checked = 0, lost = 0, refusedStored = 0, missing = 0;
  for (const auto& [key, a] : answers) {
    const auto& [unit, what] = key;
    if (a.taken.empty()) continue;
    CFDictionaryRef r = record(unit);
    if (r == nullptr) {
      if (units.emplace(unit, true).second) {
        ++missing;
        std::printf("MISSING the record of unit %s\n", unit.c_str());
      }
      continue;
    }
    units.emplace(unit, true);
    ++checked;
    const std::string kept = storedValue(r, what);
    if (what == "label" && std::find(a.refusedSince.begin(), a.refusedSince.end(), kept) != a.refusedSince.end()) {
      ++refusedStored;
      std::printf("REFUSED BUT STORED unit %s %s %s\n", unit.c_str(), what.c_str(), kept.c_str());
    } else if (kept != a.taken) {
      ++lost;
      std::printf("LOST unit %s %s: taken %s, stored %s\n", unit.c_str(), what.c_str(), a.taken.c_str(), kept.c_str());
    }
  }
  std::printf("stored: units %zu, values checked %d, lost %d, refused but stored %d, records missing %d\n",
              units.size(), checked, lost, refusedStored, missing);
  return checked > 0 && lost == 0 && refusedStored == 0 && missing == 0 ? 0 : 1;
}

int Kept(const std::string& unitsDirectory) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(unitsDirectory, ec)) {
    if (file.path().extension() != ".plist") continue;
    const auto kept = ReadKept(file.path());
    if (!kept) {
      std::printf("UNREADABLE state file %s\n", file.path().c_str());
      return 1;
    }
    for (const auto& [key, data] : kept->values) {
      std::string hex;
      char digits[3];
      for (std::uint8_t byte : data) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
      }
      lines.push_back(kept->uid + " " + std::to_string(std::get<0>(key)) + " " + std::to_string(std::get<1>(key)) +
                      " " + std::to_string(std::get<2>(key)) + " " + (hex.empty() ? "-" : hex));
    }
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  struct sigaction last {};
  last.sa_handler = OnFinal;
  sigaction(SIGUSR1, &last, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (mode == "props" && argc == 7) {
    const unsigned n = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    if (n == 0) return 2;
    return Props(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) % n, n,
                 static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)), argv[6]);
  }
  if (mode == "audio" && argc == 3) return Audio(argv[2]);
  if (mode == "busy" && argc == 4) return Busy(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  if (mode == "listen" && argc == 3) return Listen(argv[2]);
  if (mode == "devices" && argc == 3) return Devices(argv[2]);
  if (mode == "check" && argc == 3) return Check(argv[2]);
  if (mode == "snapshot" && argc == 5)
    return Snapshot(argv[2], std::atoi(argv[3]), std::max(0, std::atoi(argv[4])));
  if (mode == "kept" && argc == 3) return Kept(argv[2]);
  if (mode == "acknowledge" && argc == 4) return Acknowledge(argv[2], argv[3]);
  if (mode == "stored" && argc == 3) return Stored(argv[2]);
  if (mode == "set" && argc == 6)
    return SetOrGet(argv[2], argv[3], argv[4], static_cast<UInt32>(std::strtoul(argv[5], nullptr, 0)));
  if (mode == "get" && argc == 5) return SetOrGet(argv[2], argv[3], argv[4], std::nullopt);
  if (mode == "recall" && argc >= 4) {
    std::vector<SInt32> levels;
    for (int i = 4; i < argc; ++i) levels.push_back(static_cast<SInt32>(std::atoi(argv[i])));
    return Recall(argv[2], argv[3], levels);
  }
  if (mode == "rate" && argc == 4) {
    char* end = nullptr;
    const double hz = std::strtod(argv[3], &end);
    if (!end || *end != '\0' || !std::isfinite(hz) || hz <= 0) return 2;
    return Rate(argv[2], hz);
  }
  std::fprintf(stderr,
               "usage: marivane-soak-client props SOCKET K N SEED OUT\n"
               "       marivane-soak-client audio SOCKET\n"
               "       marivane-soak-client busy SOCKET SEED\n"
               "       marivane-soak-client listen SOCKET\n"
               "       marivane-soak-client devices SOCKET\n"
               "       marivane-soak-client snapshot SOCKET COUNT INTERVAL_MS\n"
               "       marivane-soak-client check UNITS_DIRECTORY < WRITTEN\n"
               "       marivane-soak-client rate SOCKET HZ\n"
               "       marivane-soak-client kept UNITS_DIRECTORY\n"
               "       marivane-soak-client set SOCKET SELECTOR ELEMENT VALUE\n"
               "       marivane-soak-client get SOCKET SELECTOR ELEMENT\n"
               "       marivane-soak-client recall SOCKET live|save:FILE|from:FILE LEVEL...\n");
  return 2;
}
