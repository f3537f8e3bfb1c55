#pragma once
// A view that shows one image, placed by its alignment and scaling inside
// its bounds (the whole view: no frame is drawn).
#include <memory>

#include "ui/NSControl.h"
#include "ui/NSImage.h"

enum NSImageAlignment : NSUInteger {
  NSImageAlignCenter = 0,
  NSImageAlignTop = 1,
  NSImageAlignTopLeft = 2,
  NSImageAlignTopRight = 3,
  NSImageAlignLeft = 4,
  NSImageAlignBottom = 5,
  NSImageAlignBottomLeft = 6,
  NSImageAlignBottomRight = 7,
  NSImageAlignRight = 8,
};

enum NSImageFrameStyle : NSUInteger {
  NSImageFrameNone = 0,
  NSImageFramePhoto = 1,
  NSImageFrameGrayBezel = 2,
  NSImageFrameGroove = 3,
  NSImageFrameButton = 4,
};

class NSImageView : public NSControl {
 public:
  explicit NSImageView(const NSRect& frame = NSZeroRect);
  static std::shared_ptr<NSImageView> imageViewWithImage(std::shared_ptr<NSImage> image);

  // May be null: nothing is drawn.
  const std::shared_ptr<NSImage>& image() const { return image_; }
  void setImage(std::shared_ptr<NSImage> image);
  NSImageAlignment imageAlignment() const { return alignment_; }
  void setImageAlignment(NSImageAlignment alignment);
  // Default: proportionally down (a larger image shrinks to fit).
  NSImageScaling imageScaling() const { return scaling_; }
  void setImageScaling(NSImageScaling scaling);
  NSImageFrameStyle imageFrameStyle() const { return frameStyle_; }
  void setImageFrameStyle(NSImageFrameStyle style) { frameStyle_ = style; }
  bool isEditable() const { return false; }
  void setEditable(bool) {}
  bool animates() const { return false; }
  void setAnimates(bool) {}

  // Where the image lands in the view's coordinates (zero without image).
  NSRect imageRect() const;
  void drawRect(const NSRect& dirtyRect) override;

 private:
  std::shared_ptr<NSImage> image_;
  NSImageAlignment alignment_ = NSImageAlignCenter;
  NSImageScaling scaling_ = NSImageScaleProportionallyDown;
  NSImageFrameStyle frameStyle_ = NSImageFrameNone;
};
