#pragma once
// The I/O page's row-label column (for now its background and header).

#include <memory>

#include "ChannelHeader.h"
#include "CustomNSView.h"

class IoSidebar : public CustomNSView {
 public:
  IoSidebar();
  std::shared_ptr<ChannelHeader> header;
  // Places the labels for the current block heights.
  void layout() override;
  bool isFlipped() const override { return true; }
};
