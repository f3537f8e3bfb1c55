/*
 * Draws images by name: one centred on a background, one pair as the two faces of a button, and
 * one of three picked by a meter's mode. The setters of the views ask for a redraw only on a real
 * change, and the drawing methods then read the stored state. Missing images are passed over at
 * drawing time.
 */
#include "ImageViews.h"

#include <cmath>

CustomImageView::CustomImageView(const NSRect& frame, const NSColor&, const std::string& imageName)
    : NSView(frame), viewImage(NSImage::imageNamed(imageName)), backgroundColor(NSColor::clearColor()) {}

void CustomImageView::setImage(const std::string& name) {
  std::shared_ptr<NSImage> image = NSImage::imageNamed(name);
  // Compares the image objects, not the names; two missing images also count as equal and cause no
  // redraw.
  if (image == viewImage) return;
  viewImage = std::move(image);
  setNeedsDisplay(true);
}

void CustomImageView::drawRect(const NSRect& dirtyRect) {
  backgroundColor.setFill();
  NSBezierPath::bezierPathWithRoundedRect(dirtyRect, 2, 2)->fill();
  if (!viewImage) return;
  // A view 25 wide with an image 10 wide gives x = 12.5 - 5 = 7.5, cut to 7. An image larger than
  // the view gets a negative origin and extends past the frame on both sides.
  NSSize view = frame().size;
  NSSize image = viewImage->size();
  // Centred on the frame, each value cut to a whole number.
  NSRect r(std::trunc(view.width * 0.5 - image.width * 0.5), std::trunc(view.height * 0.5 - image.height * 0.5),
           std::trunc(image.width), std::trunc(image.height));
  viewImage->drawInRect(r, NSZeroRect, NSCompositingOperationSourceOver, 1.0, true);
}

void SetImageFaces(NSButton& button, const std::string& offFile, const std::string& onFile) {
  button.setImage(NSImage::imageNamed(offFile));
  auto on = NSImage::imageNamed(onFile);
  button.setAlternateImage(on);
  if (on) button.setFrameSize(on->size());
  // Makes the on state show the alternate image set above.
  button.buttonCell()->setShowsStateBy(NSContentsCellMask);
  button.setBordered(false);
}

ImageButton::ImageButton(const NSRect& frame, const std::string& name, const std::string& offFile,
                         const std::string& onFile)
    : NSButton(frame) {
  setTitle(name);
  SetImageFaces(*this, offFile, onFile);
}

DotMeterView::DotMeterView() : NSView(NSRect(0, 0, 10, 10)) {
  offImage = NSImage::imageNamed("dot-meter-off.png");
  greenImage = NSImage::imageNamed("dot-meter-green.png");
  redImage = NSImage::imageNamed("dot-meter-red.png");
}

void DotMeterView::setMode(const std::string& mode) {
  if (mode == mode_) return;
  mode_ = mode;
  setNeedsDisplay(true);
}

void DotMeterView::drawRect(const NSRect& dirtyRect) {
  // Stays null for an unknown mode; the check before drawing covers that case and a missing image
  // file alike.
  const std::shared_ptr<NSImage>* image = nullptr;
  if (mode_ == "off")
    image = &offImage;
  else if (mode_ == "green")
    image = &greenImage;
  else if (mode_ == "red")
    image = &redImage;
  if (image && *image) (*image)->drawInRect(dirtyRect);
}
