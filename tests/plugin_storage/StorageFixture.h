#pragma once
// The audio system over an in-memory host storage, and units built on
// simulated units behind it. The owner plays the plug-in object: it holds
// the system, is the system's delegate and keeps the storage, counting the
// writes and deletes of every key.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kesto2DeviceChannel.h"
#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarDeviceOwner.h"
#include "dispatch/Clock.h"
#include "simulator/SimulatedUnit.h"
#include "../support/CountingUnit.h"
#include "../support/PlugInStandIns.h"

namespace storagetest {

using Prop = _MarivaneIO2DeviceProperty;
using Ctx = _eChangeContext;

inline constexpr AudioObjectID kUnitID = 0x01000000;
inline constexpr std::uint64_t kMs = 1'000'000ull;
inline const UnitRoleDescription kMaster{0, 0, 1, 0, 1};
inline const UnitRoleDescription kSlave{1, 0, 0, 1, 1};

inline CFStringRef Str(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }
inline std::string Text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return "<none>";
  return cf::ToStdString(static_cast<CFStringRef>(value));
}
inline CFNumberRef Num(SInt32 value) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value); }
inline SInt32 IntOf(CFTypeRef value) {
  SInt32 out = -99999;
  if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID())
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &out);
  return out;
}

class StorageOwner : public standins::QuietOwner {
 public:
  ~StorageOwner() override {
    system_.reset();
    for (auto& [key, value] : storage_) CFRelease(value);
  }
  // The system, created over what the storage holds now.
  Quorinth2AudioSystem* createSystem() {
    system_ = std::make_unique<Quorinth2AudioSystem>(this);
    return system_.get();
  }
  void destroySystem() { system_.reset(); }

  Quorinth2AudioSystem* getAudioSystem() override { return system_.get(); }

  OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(cf::ToStdString(key));
    *out = it == storage_.end() ? nullptr : CFPropertyListCreateDeepCopy(nullptr, it->second, 0);
    return 0;
  }
  OSStatus WriteToStorage(CFStringRef key, CFPropertyListRef value) override {
    if (value == nullptr) return 0;
    put(cf::ToStdString(key), CFPropertyListCreateDeepCopy(nullptr, value, 0));
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_[cf::ToStdString(key)];
    return 0;
  }
  OSStatus DeleteFromStorage(CFStringRef key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string k = cf::ToStdString(key);
    ++deletes_[k];
    auto it = storage_.find(k);
    if (it != storage_.end()) {
      CFRelease(it->second);
      storage_.erase(it);
    }
    return 0;
  }

  // Takes ownership of value.
  void put(const std::string& key, CFPropertyListRef value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(key);
    if (it != storage_.end()) CFRelease(it->second);
    storage_[key] = value;
  }
  // A new reference, or null.
  CFPropertyListRef copy(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(key);
    return it == storage_.end() ? nullptr : CFRetain(it->second);
  }
  bool has(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_.count(key) != 0;
  }
  int writes(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_[key];
  }
  int deletes(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return deletes_[key];
  }
  void clearCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
    deletes_.clear();
  }

 private:
  std::unique_ptr<Quorinth2AudioSystem> system_;
  std::mutex mutex_;
  std::map<std::string, CFPropertyListRef> storage_;
  std::map<std::string, int> writes_;
  std::map<std::string, int> deletes_;
};

// A delegate for the units that swallows their notices.
using QuietDelegate = standins::QuietDelegate;

// The real unit on a simulated unit's service, its command set open and its
// configuration built from the given module types.
class BuiltUnit {
 public:
  BuiltUnit(sim::SimulatedUnit& simulated, const UnitRoleDescription& role, _IOModuleType slot0 = 1,
            _IOModuleType slot1 = 2) {
    service_ = IORegistryEntryFromPath(kIOMainPortDefault, simulated.service()->path().c_str());
    unit_ = std::make_unique<Kesto2TAudioDevice>(&delegate_, service_, false, role);
    unit_->initialize({kUnitID}, 1);
    opened_ = standins::OpenWithModules(*unit_, slot0, slot1);
    unit_->constructConfiguration();
  }
  ~BuiltUnit() {
    unit_->command().closeConnection();
    unit_.reset();
    IOObjectRelease(service_);
  }
  Kesto2TAudioDevice* operator->() { return unit_.get(); }
  Kesto2TAudioDevice& get() { return *unit_; }
  bool opened() const { return opened_; }

 private:
  QuietDelegate delegate_;
  io_service_t service_ = 0;
  std::unique_ptr<Kesto2TAudioDevice> unit_;
  bool opened_ = false;
};

inline sim::UnitConfig SimConfig() {
  static std::uint64_t nextUID = 0x7A0;
  sim::UnitConfig config;
  config.unitUID = nextUID++;
  config.deviceUID = "STORE-" + std::to_string(config.unitUID);
  return config;
}

}  // namespace storagetest
