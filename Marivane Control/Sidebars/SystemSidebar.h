#pragma once
// The system settings sidebar of the main window (for now its background
// and header), 130 points wide.

#include <memory>

#include "ChannelHeader.h"
#include "CustomNSView.h"

class SystemSidebar : public CustomNSView {
 public:
  static constexpr CGFloat kWidth = 130;
  SystemSidebar();
  std::shared_ptr<ChannelHeader> header;
  // Registers its listeners on the first unit and fills its rows.
  void populate();
  bool isFlipped() const override { return true; }
};
