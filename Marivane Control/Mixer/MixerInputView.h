#pragma once
// The mixer input panel: which inputs of each unit have a strip on the
// mixer page. Headings across the top, per unit "Analog In" and "Digital
// In" (each when the unit has such inputs; "A "/"B " before them with two
// units or more) and "Playback" after all units, a rule under each; below
// them a scroll area with one dot toggle per input and its name. A toggle
// is the input's mixer-visibility flag: a click writes it (with Command,
// that of every input of the same kind on the unit; a playback input of
// unit A also sets the input at the same place on every other unit). A
// stereo-linked pair is one toggle with the pair's name. Main thread only.

#include <memory>
#include <vector>

#include "ButtonVariants.h"
#include "CustomButton.h"
#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class AudioDevice;

// The grid of toggles and names, placed in one column per heading.
class InputButtonContentView : public NSView, public CustomButtonListener {
 public:
  explicit InputButtonContentView(const NSRect& frame = NSZeroRect);

  bool isFlipped() const override { return true; }

  // Per unit of the device list, toggle and name i belong to input channel
  // i (the master channel, listed last, has none).
  std::vector<std::vector<std::shared_ptr<SquareCircleButton>>> buttons;
  std::vector<std::vector<std::shared_ptr<NSText>>> buttonLabels;

  // Builds the toggles and names for the device list, makes every input's
  // stereo, name and visibility change resynchronise the grid (one run a
  // second after the first change of a burst), then synchronises.
  void populate();
  // Shows each unit's analog and digital toggles in the unit's columns and
  // unit A's playback toggles in the last column, each set from its flag;
  // sizes the grid. Nothing while the device list differs from the one the
  // grid was built for.
  void hardwareSync();
  // Writes the clicked toggle's state into its input's visibility flag,
  // then lays the mixer page and the Essentials window out.
  void buttonClicked(CustomButton* sender) override;

  // The id that groups this grid's change notices: a serial number no
  // other grid ever has.
  int groupId() const { return groupId_; }

 private:
  int groupId_;
  // The units the grid was built for, in order.
  std::vector<std::weak_ptr<AudioDevice>> units_;
  bool inStepWithDevices() const;
};

// The panel's scroll area: a vertical scroller only.
class InputButtonScrollView : public NSScrollView {
 public:
  explicit InputButtonScrollView(const NSRect& frame = NSZeroRect);

  std::shared_ptr<InputButtonContentView> inputButtonContentView;

  bool isFlipped() const override { return true; }
  // Closes an open pop-up menu, then scrolls.
  void scrollWheel(NSEvent* event) override;
};

class MixerInputView : public CustomNSView {
 public:
  explicit MixerInputView(const NSRect& frame = NSZeroRect);

  std::vector<std::shared_ptr<NSText>> headlabels;
  // The rules' y under the headings.
  int lineYPos = 0;
  std::shared_ptr<InputButtonScrollView> inputButtonScrollView;

  bool isFlipped() const override { return true; }
  // Rebuilds the whole panel for the device list: a new scroll area and
  // grid, the headings and their help regions, the panel's (and window's)
  // size.
  void populate();
  void drawRect(const NSRect& dirtyRect) override;
};

// A push button carrying an integer.
class IndexButton : public NSButton {
 public:
  explicit IndexButton(const NSRect& frame = NSZeroRect) : NSButton(frame) {}
  NSInteger index = 0;
};
