#pragma once
// Fixtures of the update engine's tests: a bundle in a scratch directory
// holding a catalogue and images, a recording device that plays a unit, and
// a delegate that records what the engine tells the application.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MarivaneIO2FirmwareUpdateController.h"
#include "dispatch/Clock.h"

namespace enginetest {

using namespace fwupdater;
using T = MarivaneIO2FirmwareType;
using S = MarivaneIO2FirmwareSubType;
using I = MarivaneIO2FirmwareIndex;
using V = _ZelnarVersionInfo;

// An entry of a catalogue in property-list text. `version` is the inner
// text of the "version" dictionary; `extra` further keys ("force" etc.).
inline std::string Entry(const std::string& key, const std::string& version, const std::string& file,
                         const std::string& extra = "") {
  std::string text = "<key>" + key + "</key><dict>";
  if (!version.empty()) text += "<key>version</key><dict>" + version + "</dict>";
  if (!file.empty()) text += "<key>filename</key><string>" + file + "</string>";
  return text + extra + "</dict>";
}
inline std::string Version(const std::string& major, const std::string& minor, const std::string& build) {
  return "<key>major</key><string>" + major + "</string><key>minor</key><string>" + minor +
         "</string><key>build</key><string>" + build + "</string>";
}
inline std::string Forced() { return "<key>force</key><true/>"; }

struct CatalogueSpec {
  std::string main = Entry("PSoC", Version("2", "1", "5"), "Main_PSoC.cyacd") +
                     Entry("FPGA", Version("1", "4", "0"), "Main_FPGA.bin") +
                     Entry("Resource", Version("3", "2", "0"), "Main_Resource.bin");
  std::string option = Entry("PSoC", Version("1", "0", "0"), "Opt_PSoC.cyacd") +
                       Entry("FPGA", Version("1", "0", "0"), "Opt_FPGA.bin");
  std::string modules = Entry("AD8", Version("0", "12", "12"), "AD8_FPGA.bin") +
                        Entry("A16I", Version("0", "8", "8"), "A16I_FPGA.bin") +
                        Entry("ZAD8", Version("0", "22", "22"), "ZAD8_FPGA.bin");
  std::string text() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Main</key><dict>" + main +
           "</dict><key>Option</key><dict><key>ProToolsHD</key><dict>" + option +
           "</dict></dict><key>IOModules</key><dict>" + modules + "</dict></dict></plist>";
  }
};

// A folder for scratch files kept in memory when the system has one.
inline std::string InMemoryScratch() {
  std::error_code error;
  return std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

// A bundle in a scratch directory of its own, under `base` (a fuzz target
// that writes a file per input keeps it in memory, under /dev/shm).
class FixtureBundle {
 public:
  explicit FixtureBundle(const std::string& base = std::filesystem::temp_directory_path().string()) {
    std::string pattern = base + "/engine-bundle-XXXXXX";
    const char* dir = ::mkdtemp(pattern.data());
    root_ = std::string(dir ? dir : "/tmp/engine-bundle-failed") + "/Updater.app";
    std::filesystem::create_directories(root_ + "/Contents/Resources");
    write("../Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
          "<string>com.marivane.test.updater</string></dict></plist>");
  }
  ~FixtureBundle() {
    if (bundle_) CFRelease(bundle_);
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(root_).parent_path(), ignored);
  }
  FixtureBundle(const FixtureBundle&) = delete;
  FixtureBundle& operator=(const FixtureBundle&) = delete;

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ + "/Contents/Resources/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  void remove(const std::string& name) const { std::filesystem::remove(root_ + "/Contents/Resources/" + name); }
  void catalogue(const std::string& text) const { write("Kesto2TUpdateVersionInfo.plist", text); }
  CFBundleRef bundle() {
    if (!bundle_) {
      CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(root_.data()),
                                                             static_cast<CFIndex>(root_.size()), true);
      bundle_ = CFBundleCreate(nullptr, url);
      CFRelease(url);
    }
    return bundle_;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  CFBundleRef bundle_ = nullptr;
};

// A unit played in memory. Start makes a part InProgress, so does the first
// packet of a part that was not; stop makes it Done and, when the part has a
// target, the unit then reports it. Every call is recorded with the clock.
class FakeDevice : public UpdateDeviceProtocol {
 public:
  struct Call {
    std::string what;  // begin, end, start, stop, packet, status
    int index = -1;
    std::size_t size = 0;
    std::uint64_t at = 0;
    std::string data;
  };

  explicit FakeDevice(updateTransportType transport = updateTransportType::Thunderbolt) : transport_(transport) {}

  void report(I index, std::optional<V> version) {
    std::lock_guard lock(mutex_);
    if (version) hardware_[index] = *version;
    else hardware_.erase(index);
  }
  // After a stop of `index` the unit reports `version`.
  void converge(I index, V version) {
    std::lock_guard lock(mutex_);
    targets_[index] = version;
  }
  // A script for status reads: answers instead of the model when it gives one.
  void statusScript(std::function<std::optional<ZelnarProgressStatus>(I, int read)> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls(const std::string& what) const {
    std::vector<Call> out;
    for (const Call& c : calls())
      if (c.what == what) out.push_back(c);
    return out;
  }
  int powerDowns() const { return powerDowns_.load(); }

  updateTransportType transportType() override { return transport_; }
  bool setUpdatesBegin() override { return record("begin", -1); }
  bool setUpdatesEnd() override { return record("end", -1); }
  bool sendUpdateStart(I index) override {
    std::lock_guard lock(mutex_);
    status_[index] = eZelnarProgressStatus_InProgress;
    return recordLocked("start", rawValue(index));
  }
  bool sendUpdateStop(I index) override {
    std::lock_guard lock(mutex_);
    status_[index] = eZelnarProgressStatus_Done;
    if (auto it = targets_.find(index); it != targets_.end()) hardware_[index] = it->second;
    return recordLocked("stop", rawValue(index));
  }
  bool sendUpdatePacket(T type, S subType, const Bytes& data) override {
    std::lock_guard lock(mutex_);
    const auto index = FirmwareIndexFor(type, subType);
    if (index && status_[*index] != eZelnarProgressStatus_InProgress && status_[*index] != eZelnarProgressStatus_Failed)
      status_[*index] = eZelnarProgressStatus_InProgress;
    Call call{"packet", index ? rawValue(*index) : -1, data.size(), dispatch::HostTimeNanos(),
              std::string(data.begin(), data.end())};
    calls_.push_back(call);
    return true;
  }
  ZelnarProgressStatus getFirmwareStatus(I index) override {
    std::function<std::optional<ZelnarProgressStatus>(I, int)> script;
    int read = 0;
    ZelnarProgressStatus modelled;
    {
      std::lock_guard lock(mutex_);
      read = ++reads_[index];
      recordLocked("status", rawValue(index));
      script = script_;
      modelled = status_[index];
    }
    if (script)
      if (auto s = script(index, read)) return *s;
    return modelled;
  }
  std::optional<V> getVersionInfoFromHardware(I index) override {
    std::lock_guard lock(mutex_);
    auto it = hardware_.find(index);
    if (it == hardware_.end()) return std::nullopt;
    return it->second;
  }
  bool automaticPowerDownIfCapable() override {
    ++powerDowns_;
    return true;
  }
  bool isOnline() override { return true; }
  bool deleteDevice() override { return false; }
  bool setEnablePopup(bool) override { return true; }

 private:
  bool record(const char* what, int index) {
    std::lock_guard lock(mutex_);
    return recordLocked(what, index);
  }
  bool recordLocked(const char* what, int index) {
    calls_.push_back(Call{what, index, 0, dispatch::HostTimeNanos(), {}});
    return true;
  }

  const updateTransportType transport_;
  mutable std::mutex mutex_;
  std::map<I, V> hardware_;
  std::map<I, V> targets_;
  std::map<I, ZelnarProgressStatus> status_;
  std::map<I, int> reads_;
  std::function<std::optional<ZelnarProgressStatus>(I, int)> script_;
  std::vector<Call> calls_;
  std::atomic<int> powerDowns_{0};
};

// Records the engine's calls; `onAction` runs for each user action.
class RecordingDelegate : public UpdaterAppDelegate {
 public:
  void permitAppNappOrSleep(bool permit) override {
    std::lock_guard lock(mutex);
    naps.push_back(permit);
  }
  void setUpdatePercentage(float percent) override {
    std::lock_guard lock(mutex);
    percentages.push_back(percent);
  }
  void endFirmwareUpdate() override { ++ends; }
  void performUserAction(requiredUserAction action) override {
    {
      std::lock_guard lock(mutex);
      actions.push_back(action);
    }
    if (onAction) onAction(action);
  }
  std::vector<float> progress() const {
    std::lock_guard lock(mutex);
    return percentages;
  }
  std::vector<requiredUserAction> userActions() const {
    std::lock_guard lock(mutex);
    return actions;
  }

  mutable std::mutex mutex;
  std::vector<bool> naps;
  std::vector<float> percentages;
  std::vector<requiredUserAction> actions;
  std::atomic<int> ends{0};
  std::function<void(requiredUserAction)> onAction;
};

// A bundle on disk (the updater's shipped one, say); empty when none opens.
inline cf::CFPtr<CFBundleRef> OpenBundle(const char* path) {
  cf::CFPtr<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(path), static_cast<CFIndex>(std::strlen(path)), true));
  return cf::CFPtr<CFBundleRef>(url ? CFBundleCreate(nullptr, url.get()) : nullptr);
}

// The parts the shipped catalogue has for a unit with both module slots
// filled, each with the version record the unit reports it in.
inline const std::vector<std::pair<FirmwarePart, I>> kCatalogueParts = {
    {{T::Main, S::PSoC}, I::MainPSoC},         {{T::Main, S::Resource}, I::MainResource},
    {{T::Main, S::FPGA}, I::MainFPGA},         {{T::Primary, S::FPGA}, I::PrimaryFPGA},
    {{T::Secondary, S::FPGA}, I::SecondaryFPGA}};

// Expects the version the unit reports for each of those parts (read by
// `reported`) to be the one the engine's catalogue gives it.
inline void ExpectCatalogueVersions(const MarivaneIO2FirmwareUpdateController& engine,
                                    const std::function<std::optional<V>(I)>& reported) {
  for (const auto& [part, index] : kCatalogueParts) {
    SCOPED_TRACE(FirmwareIndexName(index));
    const auto expected = engine.versionInFile(part.first, part.second);
    ASSERT_TRUE(expected);
    const auto version = reported(index);
    ASSERT_TRUE(version);
    EXPECT_TRUE(*version == *expected);
  }
}

}  // namespace enginetest
