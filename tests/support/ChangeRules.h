#pragma once
// The send and dirty rules over the change contexts, as one table for the
// setters of every unit-side object: each row gives, for a changed or an
// unchanged value, whether the setter sends it to the unit and whether it
// marks the snapshot dirty.

#include "MarivaneIO2DeviceProperty.h"

namespace changerules {

struct Row {
  _eChangeContext context;
  bool changed;
  bool sends;
  bool dirties;
};

inline constexpr Row kRows[] = {
    {_eChangeContext::AppSet, true, true, true},
    {_eChangeContext::AppSet, false, false, false},
    {_eChangeContext::Hardware, true, false, true},
    {_eChangeContext::Hardware, false, false, false},
    {_eChangeContext::NonVolatileRecall, true, true, false},
    {_eChangeContext::NonVolatileRecall, false, false, false},
    {_eChangeContext::SystemWake, true, true, false},
    {_eChangeContext::SystemWake, false, true, false},
    {_eChangeContext::SnapshotFileRecall, true, true, false},
    {_eChangeContext::SnapshotFileRecall, false, false, false},
    {_eChangeContext::ConfigurationChange, true, true, false},
    {_eChangeContext::ConfigurationChange, false, true, false},
};

}  // namespace changerules
