#pragma once
// An entry of the device's control-focus ring: the control that the
// hardware knob and the arrow keys act on (microphone inputs and monitor
// outputs).

class Focusable {
 public:
  virtual ~Focusable() = default;
  // Whether the entry can take the focus now.
  virtual bool focusable() = 0;
  virtual void setFocusNumber(int n) = 0;
  // The entry's number in the ring; -1 before the ring numbered it.
  virtual int getFocusNumber() = 0;
  // A step change of the entry's level, `steps` may be negative.
  virtual void increment(int steps) = 0;
};
