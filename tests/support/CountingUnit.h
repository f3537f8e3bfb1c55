#pragma once
// The real unit for tests that drive it directly on a simulated unit's
// service: its snapshot-dirty marks are counted instead of going to an
// audio system, and one step opens its command set and fills its two
// module slots, as the probe would.

#include "Kesto2TAudioDevice.h"

namespace standins {

class CountingUnit : public Kesto2TAudioDevice {
 public:
  CountingUnit(ZelnarPlugInDelegate* delegate, io_service_t service, const UnitRoleDescription& role,
               AudioObjectID objectID)
      : Kesto2TAudioDevice(delegate, service, false, role) {
    initialize({objectID}, 1);
  }
  void setSnapshotDirty(bool dirty) override { dirtyMarks += dirty ? 1 : 0; }
  int dirtyMarks = 0;
};

// Opens the unit's command set and fills its two module slots; whether the
// command set opened.
inline bool OpenWithModules(Kesto2TAudioDevice& unit, _IOModuleType slot0, _IOModuleType slot1) {
  const bool opened = unit.command().openConnection();
  unit.addIOModule(0, slot0);
  unit.addIOModule(1, slot1);
  return opened;
}

}  // namespace standins
