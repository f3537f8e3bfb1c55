#pragma once
// The DAW mixer slots of one client application, the owner. Nothing in this
// system registers an owner or attaches a mixer matrix, so the controller
// keeps empty tables; the audio system tells it when a client goes away.

#include <sys/types.h>

#include <map>
#include <set>

#include "cf/CoreFoundation.h"

class DAWMixerMatrixInterface;

struct DAWMixerChannel {
  UInt32 mixerIndex = 0;
  bool active = false;
};

class DAWMixersController {
 public:
  DAWMixersController() = default;
  DAWMixersController(const DAWMixersController&) = delete;
  DAWMixersController& operator=(const DAWMixersController&) = delete;

  // A departing client: when it is the owner, the owner is cleared and every
  // DAW mixer channel is reset.
  void removeClient(pid_t pid);
  pid_t owner() const { return owner_; }
  size_t channelCount() const { return channels_.size(); }

 private:
  void ResetAllDAWMixers();

  pid_t owner_ = 0;
  std::set<UInt32> freeMixers_;
  std::set<UInt32> usedMixers_;
  DAWMixerMatrixInterface* matrix_ = nullptr;
  std::map<UInt32, DAWMixerChannel> channels_;
};
