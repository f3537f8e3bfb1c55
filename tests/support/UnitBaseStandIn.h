#pragma once
// The unit base with no hardware behind it: IO starts and stops at once,
// writes to the unit's own object are taken, its command set is the one
// given, and the snapshot-dirty marks are counted. A derived test unit
// initializes it in its own constructor, so the unit base's set-up calls
// reach the derived class's overrides.

#include "ZelnarTBTAudioDevice.h"

namespace standins {

class CommandUnit : public ZelnarTBTAudioDevice {
 public:
  // The command set may be a member of the derived class: only its address
  // is kept here.
  CommandUnit(ZelnarPlugInDelegate* delegate, ZelnarTBTCommand* command)
      : ZelnarTBTAudioDevice(delegate, 0, 36, 42, UnitRoleDescription{}, false), command_(command) {}

  UInt32 TBTDeviceType() override { return 1; }
  bool startHardware(UInt32) override { return true; }
  bool stopHardware() override { return true; }
  io_registry_entry_t getThunderboltSwitchObject() override { return 0; }
  OSStatus _deviceSetPropertyData(AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32,
                                  const void*) override {
    return 0;
  }
  ZelnarTBTCommand* getCommand() override { return command_; }
  void setSnapshotDirty(bool dirty) override { dirtyMarks += dirty ? 1 : 0; }

  int dirtyMarks = 0;

 private:
  ZelnarTBTCommand* command_;
};

}  // namespace standins
