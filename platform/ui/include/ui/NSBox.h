#pragma once
// A titled box: a frame with its title above, around a content view that
// holds what the box groups. The content view fills the box less its
// margins and the title line.
#include <memory>
#include <string>

#include "ui/NSView.h"

class NSBox : public NSView {
 public:
  static constexpr CGFloat kMargin = 6;
  static constexpr CGFloat kTitleHeight = 18;

  explicit NSBox(const NSRect& frame = NSZeroRect);

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  NSView* contentView() const { return contentView_.get(); }
  std::shared_ptr<NSView> contentViewShared() const { return contentView_; }
  // The frame a box needs for a content view of the size.
  static NSRect frameForContentSize(NSPoint origin, NSSize size);

  void setFrame(const NSRect& frame) override;
  void drawRect(const NSRect& dirtyRect) override;

 private:
  NSRect contentRect() const;
  std::string title_;
  std::shared_ptr<NSView> contentView_;
};
