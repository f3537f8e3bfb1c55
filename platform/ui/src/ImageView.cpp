// Image views: one image placed by alignment and scaling.
#include <algorithm>
#include <cmath>

#include "QtBridge.h"
#include "ui/NSImageView.h"

// Shows one image inside a control, placed by an alignment and a scaling mode. The setters store
// their value and request a redraw; drawRect then asks imageRect for the placement, computed
// afresh from the current bounds, and hands it to the image.
NSImageView::NSImageView(const NSRect& frame) : NSControl(frame) {}

std::shared_ptr<NSImageView> NSImageView::imageViewWithImage(std::shared_ptr<NSImage> image) {
  NSSize size = image ? image->size() : NSZeroSize;
  auto view = std::make_shared<NSImageView>(NSRect(NSZeroPoint, size));
  view->setImage(std::move(image));
  return view;
}

void NSImageView::setImage(std::shared_ptr<NSImage> image) {
  // Compares pointers, so setting the same image object again requests no redraw even if its
  // pixels have changed.
  if (image == image_) return;
  image_ = std::move(image);
  setNeedsDisplay(true);
}

void NSImageView::setImageAlignment(NSImageAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay(true);
}

void NSImageView::setImageScaling(NSImageScaling scaling) {
  scaling_ = scaling;
  setNeedsDisplay(true);
}

NSRect NSImageView::imageRect() const {
  if (!image_) return NSZeroRect;
  NSRect b = bounds();
  NSSize size = image_->size();
  if (size.width <= 0 || size.height <= 0) return NSZeroRect;
  // The largest factor at which the whole image fits. Bounds of 200x100 and a 50x50 image give
  // min(4, 2) = 2: scaling up or down yields 100x100, while scaling down only leaves 50x50. The
  // size check above prevents division by zero.
  double fit = std::min(b.size.width / size.width, b.size.height / size.height);
  switch (scaling_) {
    case NSImageScaleAxesIndependently: return b;
    case NSImageScaleProportionallyUpOrDown: size = NSSize(size.width * fit, size.height * fit); break;
    case NSImageScaleProportionallyDown:
      if (fit < 1) size = NSSize(size.width * fit, size.height * fit);
      break;
    default: break;
  }
  bool left = alignment_ == NSImageAlignLeft || alignment_ == NSImageAlignTopLeft || alignment_ == NSImageAlignBottomLeft;
  bool right =
      alignment_ == NSImageAlignRight || alignment_ == NSImageAlignTopRight || alignment_ == NSImageAlignBottomRight;
  bool top = alignment_ == NSImageAlignTop || alignment_ == NSImageAlignTopLeft || alignment_ == NSImageAlignTopRight;
  bool bottom =
      alignment_ == NSImageAlignBottom || alignment_ == NSImageAlignBottomLeft || alignment_ == NSImageAlignBottomRight;
  // Floor keeps the centring offset whole. It turns negative for an oversized image: width 100 in
  // 51 gives -25, so both sides overhang.
  double x = left ? b.origin.x : right ? b.maxX() - size.width : b.origin.x + std::floor((b.size.width - size.width) / 2);
  double low = b.origin.y, high = b.maxY() - size.height;
  double middle = b.origin.y + std::floor((b.size.height - size.height) / 2);
  // "Top" is the low y of a flipped view.
  double y = top ? (isFlipped() ? low : high) : bottom ? (isFlipped() ? high : low) : middle;
  return NSRect(x, y, size.width, size.height);
}

void NSImageView::drawRect(const NSRect&) {
  if (!image_) return;
  // A disabled view draws its image at half opacity.
  image_->drawInRect(imageRect(), NSZeroRect, NSCompositingOperationSourceOver, isEnabled() ? 1.0 : 0.5, true);
}
