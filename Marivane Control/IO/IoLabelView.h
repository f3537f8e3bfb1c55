#pragma once
// The I/O page's row-label column: "Input", "Analog Level", "Trim/Gain",
// "Digital Ref/Input Settings", "Output", "Analog Level", "Digital Ref"
// and "Source" beside the rows of the page's first column, a black header
// bar and a divider between the input and the output rows. It follows the
// first column of the first unit each time it is laid out. Main thread
// only.

#include <memory>

#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class IoSidebar : public CustomNSView {
 public:
  explicit IoSidebar(const NSRect& frame = NSZeroRect);

  std::shared_ptr<NSText> inputsLabel;
  std::shared_ptr<NSText> analogLevelLabel;
  std::shared_ptr<NSText> digitalRefLabel;
  std::shared_ptr<NSText> timeGainLabel;
  // -999 until a layout finds a column.
  CGFloat inOutDividerYPos = -999;
  std::shared_ptr<NSText> outputsLabel;
  std::shared_ptr<NSText> analogLevelLabel_2;
  std::shared_ptr<NSText> digitalRefLabel_2;
  std::shared_ptr<NSText> sourceLabel;

  // Moves the labels to the rows of the first unit's first column.
  void layout() override;
  void populate() { layout(); }
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }
};
