#pragma once
// A listener of a client's devices manager that keeps the interface's
// units as the last report gave them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioDevicesManager.h"
#include "ZelnarSharedConstants.h"

namespace testsupport {

class UnitsWatcher : public devicesChangedListener {
 public:
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>&,
                    const std::vector<std::shared_ptr<AudioDevice>>& now) override {
    current = now;
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>&,
                      const std::vector<std::shared_ptr<AudioDevice>>& now) override {
    current = now;
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override {
    return std::vector<std::string>{kZelnarModelUID_MarivaneIO2};
  }
  std::vector<std::shared_ptr<AudioDevice>> current;
};

}  // namespace testsupport
