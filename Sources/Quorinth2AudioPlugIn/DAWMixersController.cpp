#include "DAWMixersController.h"

void DAWMixersController::removeClient(pid_t pid) {
  if (pid != owner_) return;
  owner_ = 0;
  ResetAllDAWMixers();
}

void DAWMixersController::ResetAllDAWMixers() {
  // Without a matrix there is no hardware mixer to hand back.
  if (matrix_ == nullptr) {
    channels_.clear();
    return;
  }
  for (auto& [channel, state] : channels_) {
    if (state.active) freeMixers_.insert(state.mixerIndex);
    usedMixers_.erase(state.mixerIndex);
  }
  channels_.clear();
}
