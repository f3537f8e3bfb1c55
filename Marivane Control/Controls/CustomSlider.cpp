#include "CustomSlider.h"

#include <algorithm>
#include <cmath>

#include "CustomTextView.h"

CustomSlider::CustomSlider(const NSRect& frame, const std::string& path, int _offset, CustomSliderListener* _listener)
    : CustomNSView(frame), listener(_listener) {
  highlightImage = NSImage::imageNamed("orange-highlight-ring-standard");
  offset = _offset;
  capImage = NSImage::imageNamed(path);
  recomputePositions();
}

CustomSlider::~CustomSlider() = default;

void CustomSlider::recomputePositions() {
  // Frames = image height / frame height in single precision, cut toward
  // zero; a short strip or no frame height still has one frame.
  positions = 1;
  if (!capImage || offset <= 0) return;
  float frames = static_cast<float>(capImage->size().height) / static_cast<float>(offset);
  if (std::isfinite(frames) && frames >= 1) positions = static_cast<int>(std::min(frames, 1e9f));
}

void CustomSlider::setSliderGraphic(const std::string& name, int frameHeight) {
  offset = frameHeight;
  capImage = NSImage::imageNamed(name);
  recomputePositions();
}

void CustomSlider::setUIValue(double v) {
  const bool same = v == uiValue || (std::isnan(v) && std::isnan(uiValue));
  const double drawnBefore = drawnValue();
  if (v != uiValue) value = v;  // also when either is not a number
  uiValue = v;
  // The cap stands where it stood: nothing to draw again.
  if (!same) showUIValueChange(drawnBefore);
}

void CustomSlider::showUIValueChange(double) { setNeedsDisplay(true); }

double CustomSlider::drawnValue() const { return std::isfinite(uiValue) ? std::clamp(uiValue, 0.0, 1.0) : 0.0; }

double CustomSlider::dragStart() const { return std::isfinite(value) ? value : minimum; }

void CustomSlider::reportChange() {
  auto keep = retainObject(this);
  if (CustomSliderListener* l = listener.get()) l->sliderChanged(this);
}

void CustomSlider::mouseDown(NSEvent*) { reportChange(); }

void CustomSlider::mouseDragged(NSEvent* event) {
  double c = dragStart() - 0.005 * event->deltaY();
  value = minimum > c ? minimum : std::min(maximum, c);
  reportChange();
}

void CustomSlider::drawRect(const NSRect&) {
  // Drawn into the whole bounds, not the dirty part: a partial repaint
  // would otherwise squeeze the frame and the text into that part.
  NSRect r = bounds();
  if (capImage) {
    // Frame i counts from the bottom of the image: value 1 is frame 0.
    double i = std::round((1 - drawnValue()) * (positions - 1));
    i = std::clamp(i, 0.0, static_cast<double>(positions - 1));
    NSSize size = capImage->size();
    NSRect source = offset > 0 ? NSRect(0, i * offset, std::trunc(size.width), offset) : NSRect(NSZeroPoint, size);
    capImage->drawInRect(r, source, NSCompositingOperationSourceOver, 1.0, true);
  }
  if (!externalLabel()) {
    NSStringAttributes attributes;
    attributes.font = NSFont::fontWithName("Helvetica Bold", 11);
    attributes.foregroundColor = NSColor(1, 1, 1, 1);
    attributes.paragraphStyle.alignment = NSTextAlignmentCenter;
    NSString::drawInRect(stringValue_, NSRect(0, r.size.height * 0.5 - 5, r.size.width, 13), attributes);
  }
  if (selected && highlightImage) highlightImage->drawInRect(r, NSZeroRect, NSCompositingOperationSourceOver, 1.0, true);
}

// ---------------------------------------------------------------------------

namespace {
// How far along its free travel a cap stands: inside the control for any
// shown value.
CGFloat CapPosition(CGFloat controlLength, CGFloat capLength, double drawn) {
  CGFloat travel = std::max<CGFloat>(0, controlLength - capLength);
  return std::trunc(travel * drawn);
}

bool Fills(const NSColor& color) { return color != NSColor::blackColor(); }
}  // namespace

CGFloat FaderSlider::capY(double drawn) const {
  return CapPosition(frame().size.height, faderRect.size.height, drawn);
}

void FaderSlider::showUIValueChange(double drawnBefore) {
  // The drawing follows the cap's row alone: the track is coloured up to 2
  // points above the cap's lower edge, inside the cap's band.
  const CGFloat before = capY(drawnBefore), after = capY(drawnValue());
  if (before == after) return;
  const CGFloat low = std::min(before, after);
  const CGFloat high = std::max(before, after) + std::max<CGFloat>(faderRect.size.height, 2);
  setNeedsDisplayInRect(NSRect(0, low, frame().size.width, high - low));
}

void FaderSlider::drawRect(const NSRect&) {
  faderRect.origin = NSPoint(0, capY(drawnValue()));
  if (Fills(backgroundColor)) {
    backgroundColor.setFill();
    NSRectFill(NSRect(backgroundRect.minX(), backgroundRect.minY(), backgroundRect.width(),
                      faderRect.minY() + 2 - backgroundRect.minY()));
  }
  if (capImage) capImage->drawInRect(faderRect, NSZeroRect, NSCompositingOperationSourceOver, 1.0, true);
}

void PanSlider::drawRect(const NSRect&) {
  NSSize size = frame().size;
  faderRect.origin = NSPoint(CapPosition(size.width, faderRect.size.width, drawnValue()), 0);
  if (Fills(backgroundColor)) {
    // From the centre line to the cap's left edge, on either side.
    backgroundColor.setFill();
    NSRectFill(NSRect(size.width * 0.5, backgroundRect.minY(), faderRect.minX() - size.width * 0.5,
                      backgroundRect.height()));
  }
  if (capImage) capImage->drawInRect(faderRect, NSZeroRect, NSCompositingOperationSourceOver, 1.0, true);
}

void PanSlider::mouseDragged(NSEvent* event) {
  double c = dragStart() + 0.01 * event->deltaX();
  value = minimum > c ? minimum : c > maximum ? maximum : c;
  reportChange();
}

// ---------------------------------------------------------------------------

void CustomSlider::setStringValue(const std::string& text) {
  stringValue_ = text;
  if (CustomTextView_Gain* label = externalLabel_.get()) label->setStringValue(text);
}

void CustomSlider::setLabel(CustomTextView_Gain* label) {
  externalLabel_.reset(label);
  if (label) label->setStringValue(stringValue_);
}

CustomTextView_Gain* CustomSlider::externalLabel() const { return externalLabel_.get(); }
