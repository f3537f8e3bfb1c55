#pragma once
// Fakes for the updater application: a unit that answers versions, can be
// taken offline and records pop-up, delete and power-down requests, and a
// devices manager whose list the test sets.

#include <atomic>
#include <mutex>
#include <vector>

#include "EngineFixtures.h"

namespace apptest {

using namespace fwupdater;
using I = MarivaneIO2FirmwareIndex;
using V = _ZelnarVersionInfo;

class FakeUnit : public enginetest::FakeDevice {
 public:
  std::atomic<bool> online{true};
  std::atomic<int> deletes{0};
  // Its Device UID (set before it is listed); none by default.
  std::optional<std::string> uid;
  std::mutex popupsMutex;
  std::vector<bool> popups;

  bool isOnline() override { return online.load(); }
  std::optional<std::string> unitIdentity() override { return uid; }
  bool deleteDevice() override {
    ++deletes;
    return true;
  }
  bool setEnablePopup(bool enable) override {
    std::lock_guard lock(popupsMutex);
    popups.push_back(enable);
    return true;
  }
  std::vector<bool> popupRequests() {
    std::lock_guard lock(popupsMutex);
    return popups;
  }
};

class FakeManager : public UpdateDevicesManagerProtocol {
 public:
  std::vector<UpdateDevicePtr> devices() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return list_;
  }
  void set(std::vector<UpdateDevicePtr> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::vector<UpdateDevicePtr> list_;
  int reads_ = 0;
};

// A unit reporting the main parts, and the modules in both slots.
inline std::shared_ptr<FakeUnit> UnitWith(V psoc, std::optional<V> resource, V fpga) {
  auto unit = std::make_shared<FakeUnit>();
  unit->report(I::MainHardware, V{0, 0, 1});
  unit->report(I::MainPSoC, psoc);
  unit->report(I::MainResource, resource);
  unit->report(I::MainFPGA, fpga);
  unit->report(I::OptionCardType, V{0, 0, 0});
  unit->report(I::PrimaryModuleType, V{0, 0, 0});
  unit->report(I::SecondaryModuleType, V{0, 0, 0});
  return unit;
}

}  // namespace apptest
