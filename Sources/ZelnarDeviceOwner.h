#pragma once
// What the audio system and the units need of the plug-in object beyond
// the delegate calls: registration of devices in the plug-in's object
// tables and the unit service matching. The plug-in object implements it
// and makes itself the current owner when it is created.

#include <functional>

#include "hal/AudioHardwareBase.h"

class ZelnarAudioDevice;
class Quorinth2AudioSystem;

class ZelnarDeviceOwner {
 public:
  virtual ~ZelnarDeviceOwner() = default;

  // The one audio system, or null.
  virtual Quorinth2AudioSystem* getAudioSystem() = 0;
  // Gives a unit its object ID and enters it in the plug-in's tables.
  virtual void _requestObjectIDAndRegister(ZelnarAudioDevice* device) = 0;
  // A new unit takes the place (and object ID) of an old one.
  virtual void _swapDevice(ZelnarAudioDevice* oldDevice, ZelnarAudioDevice* newDevice) = 0;
  // Runs the service matching again for a unit's service.
  virtual void _callMatchingHandlerForExistingDevice(ZelnarAudioDevice* device) = 0;
  // Runs the block once the matchings asked for before it have run (they
  // run on a queue of the owner's), on that queue.
  virtual void _afterMatching(std::function<void()> block) { block(); }
  // Adds a unit whose configuration is complete to the audio system and
  // activates it.
  virtual bool _addAndActivate(ZelnarAudioDevice* device) = 0;
  // The audio system lets a unit go for good: it leaves the owner's tables
  // before it can be deleted; currentIDUnused: no other unit holds its
  // object ID. Called under the system's lock (which comes before the
  // owner's).
  virtual void _forgetDevice(ZelnarAudioDevice* device, bool currentIDUnused) {}

  // The plug-in object of this process (null before it exists).
  static ZelnarDeviceOwner* Current();
  static void SetCurrent(ZelnarDeviceOwner* owner);
};
