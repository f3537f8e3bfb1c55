#pragma once
// The meter refresh closure of one unit: it holds the unit weakly and the
// unit's position k in the device list (0 for unit A, 1 for unit B), and
// feeds the unit's levels to the meter views of unit k after each meter
// update. It never keeps the unit alive.

#include <functional>
#include <memory>

class AudioDevice;

struct MeterRefreshClosure {
  std::weak_ptr<AudioDevice> device;
  int k = 0;
  void operator()() const;
};

std::function<void()> installMeterProcessing(const std::shared_ptr<AudioDevice>& device, int k);
