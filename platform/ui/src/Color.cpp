// Colours: mixing, the current fill and stroke colours.
#include <ostream>

#include "ui/NSColor.h"
#include "ui/NSGraphicsContext.h"

// Each pointer may be null; that component is then skipped.
void NSColor::getRed(CGFloat* r, CGFloat* g, CGFloat* b, CGFloat* a) const {
  if (r) *r = r_;
  if (g) *g = g_;
  if (b) *b = b_;
  if (a) *a = a_;
}

NSColor NSColor::blendedColorWithFraction(CGFloat f, const NSColor& o) const {
  // Fraction 0 gives this colour and 1 the other; alpha is mixed too. Red 0.2 towards 0.6 at 0.25
  // gives 0.3. The fraction is not limited here.
  return NSColor(r_ + (o.r_ - r_) * f, g_ + (o.g_ - g_) * f, b_ + (o.b_ - b_) * f, a_ + (o.a_ - a_) * f);
}

void NSColor::set() const {
  // Without a current context the colour is not recorded anywhere.
  if (auto* context = NSGraphicsContext::currentContext()) {
    context->setFillColor(*this);
    context->setStrokeColor(*this);
  }
}

void NSColor::setFill() const {
  if (auto* context = NSGraphicsContext::currentContext()) context->setFillColor(*this);
}

void NSColor::setStroke() const {
  if (auto* context = NSGraphicsContext::currentContext()) context->setStrokeColor(*this);
}

// Colour parts are printed scaled by 255, alpha as stored.
std::ostream& operator<<(std::ostream& os, const NSColor& c) {
  return os << "NSColor(" << c.redComponent() * 255 << ", " << c.greenComponent() * 255 << ", "
            << c.blueComponent() * 255 << ", a " << c.alphaComponent() << ")";
}
