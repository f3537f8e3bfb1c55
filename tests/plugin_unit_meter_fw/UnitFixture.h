#pragma once
// A live unit on a simulated unit, brought up as the plug-in object brings
// it up (probe, configuration, activation) on the manual clock, and a
// temporary plug-in bundle whose resources are the ones the project ships.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/ClockWorker.h"
#include "../support/Envelopes.h"
#include "../support/PlugInStandIns.h"
#include "../support/PluggedUnit.h"
#include "Kesto2TAudioDevice.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"
#include "simulator/SimulatedUnit.h"
#include "tolvierSharedUtilities.h"

namespace unittest {

inline constexpr std::uint64_t kMs = 1'000'000ull;

using NullDelegate = standins::QuietDelegate;

// Moves the manual clock in steps of `step` until `done` holds (at most
// `limit` of clock time). True when it holds.
inline bool AdvanceUntil(const std::function<bool()>& done, std::uint64_t limit = 20'000 * kMs,
                         std::uint64_t step = 10 * kMs) {
  for (std::uint64_t t = 0; t < limit; t += step) {
    if (done()) return true;
    dispatch::AdvanceClock(step, step);
  }
  return done();
}

// Runs `work` on its own thread (it may sleep on the manual clock) while
// the clock moves on; its result.
template <typename Work>
auto RunOnClock(Work work, std::uint64_t limit = 600'000 * kMs) {
  return clockworker::RunOnClock(work, 10 * kMs, 10 * kMs, limit);
}

// A plug-in bundle in a temporary directory holding the shipped resources;
// the unit finds it by its identifier. A bundle found that way stays open
// for the rest of the process, so every one of a process lives in the same
// directory: a second directory would leave two open bundles of the one
// identifier, and the unit could be handed the earlier one, whose files are
// gone.
class ShippedBundle {
 public:
  explicit ShippedBundle(bool withResources = true) {
    dir_ = std::filesystem::temp_directory_path() / ("meterfw-" + std::to_string(::getpid())) /
           kZelnarPlugInBundleDirectoryName;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "Contents" / "Resources");
    CFMutableDictionaryRef info = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(info, CFSTR("CFBundleIdentifier"), __CFStringMakeConstantString(kZelnarPlugInBundleID));
    cf::WritePropertyListFile((dir_ / "Contents" / "Info.plist").string(), info);
    CFRelease(info);
    if (withResources) {
      for (const auto& entry : std::filesystem::directory_iterator(BUNDLE_RESOURCES_DIR))
        std::filesystem::copy_file(entry.path(), resources() / entry.path().filename());
    }
    CFStringRef path = cf::CreateString(dir_.string());
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, kCFURLPOSIXPathStyle, true);
    bundle_ = CFBundleCreate(kCFAllocatorDefault, url);
    CFRelease(url);
    CFRelease(path);
  }
  ~ShippedBundle() {
    if (bundle_ != nullptr) CFRelease(bundle_);
    std::filesystem::remove_all(dir_.parent_path());
  }
  bool valid() const { return bundle_ != nullptr; }
  std::filesystem::path resources() const { return dir_ / "Contents" / "Resources"; }
  static std::vector<std::uint8_t> Resource(const std::string& name) {
    std::vector<std::uint8_t> bytes;
    FILE* f = std::fopen((std::string(BUNDLE_RESOURCES_DIR) + "/" + name).c_str(), "rb");
    if (f == nullptr) return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
    return bytes;
  }

 private:
  std::filesystem::path dir_;
  CFBundleRef bundle_ = nullptr;
};

// A simulated unit and a live unit on its service, reporting to `delegate`
// when one is given (it outlives the live unit).
class LiveUnit {
 public:
  explicit LiveUnit(const sim::UnitConfig& config, ZelnarPlugInDelegate* delegate = nullptr) : plugged_(config) {
    unit_ = std::make_unique<Kesto2TAudioDevice>(delegate != nullptr ? delegate : &delegate_, plugged_.service(),
                                                 false, UnitRoleDescription{0, 0, 1, 0, 1});
  }
  ~LiveUnit() { remove(); }

  // Deletes the unit (the simulated unit stays), as the plug-in lets go of
  // a unit that left; the main loop may be handing it a packet meanwhile.
  void remove() {
    RunOnClock([this] {
      unit_.reset();
      return true;
    });
  }

  // Probe, configuration and activation, as the plug-in object does them.
  bool bringUp() {
    bool normal = false;
    int plugIn = 0;
    if (!RunOnClock([&] { return unit_->probe(&normal, &plugIn); })) return false;
    unit_->startConfigurationProcess();
    if (!AdvanceUntil([&] { return unit_->isConfigurationBuilt(); }, 5000 * kMs)) return false;
    RunOnClock([&] {
      unit_->activate();
      return true;
    });
    return unit_->isActive();
  }

  Kesto2TAudioDevice& unit() { return *unit_; }
  sim::SimulatedUnit& sim() { return plugged_.simulated(); }

 private:
  NullDelegate delegate_;
  plugged::PluggedUnit plugged_;
  std::unique_ptr<Kesto2TAudioDevice> unit_;
};

// A value envelope of bytes or of a 32-bit value; released by the caller.
inline CFPropertyListRef Envelope(const std::vector<std::uint8_t>& bytes) {
  return envelopes::BytesEnvelope(bytes.data(), static_cast<UInt32>(bytes.size()));
}
using envelopes::U32Envelope;

}  // namespace unittest
