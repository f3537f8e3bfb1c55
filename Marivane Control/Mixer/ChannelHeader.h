#pragma once
// The header bar on top of every column: a black bar with an editable,
// centred channel name.

#include <memory>

#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class ChannelHeader : public CustomNSView {
 public:
  // The plain header: 10 x 20, black, "INPUT".
  ChannelHeader();

  CGFloat componentHeight = 20;
  CGFloat textSize = 12;
  CGFloat borderWidth = 2;
  std::shared_ptr<NSTextField> channelLabel;

  bool isFlipped() const override { return true; }
};
