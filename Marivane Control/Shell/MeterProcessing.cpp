#include "MeterProcessing.h"

#include "AudioDevice.h"

void MeterRefreshClosure::operator()() const {
  const std::shared_ptr<AudioDevice> unit = device.lock();
  if (!unit) return;
  // The meter views of unit k read the unit's levels here.
}

std::function<void()> installMeterProcessing(const std::shared_ptr<AudioDevice>& device, int k) {
  return MeterRefreshClosure{device, k};
}
