#pragma once
// Test seams of the audio units.

namespace audiounit::testing {

// While hidden, AudioComponentFindNext finds no hardware-abstraction output
// unit (as on a system without one).
void SetOutputUnitHidden(bool hidden);

}  // namespace audiounit::testing
