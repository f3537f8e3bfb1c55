/*
 * Holds a colour as four plain numbers that are copied by value, so there is no shared colour
 * object to retain or release. Factories and the named and semantic colours build values. The
 * component readers take them apart, and the alpha and blend helpers return a new colour, leaving
 * the one they are called on unchanged. Only the set methods reach beyond the value, to the
 * drawing context, so a colour affects drawing only once it is made current.
 */
#pragma once
// Colours are values: red, green, blue and alpha in sRGB, 0 to 1. Every
// colour-space variant of the constructors (calibrated, device, generic,
// sRGB) gives the same sRGB value, and == compares the four components.
// set/setFill/setStroke make the colour current in the drawing context.

#include <iosfwd>
#include <string>

#include "ui/Geometry.h"

class NSColor {
 public:
  constexpr NSColor() = default;  // clear
  // Alpha defaults to opaque here, while the constructor without arguments gives transparent
  // black. Components are stored as passed, with no clamping to the 0 to 1 range, so callers must
  // keep to it.
  constexpr NSColor(CGFloat r, CGFloat g, CGFloat b, CGFloat a = 1.0) : r_(r), g_(g), b_(b), a_(a) {}

  static NSColor colorWithRed(CGFloat r, CGFloat g, CGFloat b, CGFloat a) { return NSColor(r, g, b, a); }
  static NSColor colorWithCalibratedRed(CGFloat r, CGFloat g, CGFloat b, CGFloat a) { return NSColor(r, g, b, a); }
  static NSColor colorWithDeviceRed(CGFloat r, CGFloat g, CGFloat b, CGFloat a) { return NSColor(r, g, b, a); }
  static NSColor colorWithSRGBRed(CGFloat r, CGFloat g, CGFloat b, CGFloat a) { return NSColor(r, g, b, a); }
  // White w becomes three equal components: 0.25 with alpha 1 is stored as (0.25, 0.25, 0.25, 1).
  static NSColor colorWithWhite(CGFloat w, CGFloat a) { return NSColor(w, w, w, a); }
  static NSColor colorWithCalibratedWhite(CGFloat w, CGFloat a) { return NSColor(w, w, w, a); }
  static NSColor colorWithDeviceWhite(CGFloat w, CGFloat a) { return NSColor(w, w, w, a); }
  static NSColor colorWithGenericGamma22White(CGFloat w, CGFloat a) { return NSColor(w, w, w, a); }
  // Components 0-255 (a convenience of this layer).
  static NSColor rgb255(int r, int g, int b, CGFloat a = 1.0) { return NSColor(r / 255.0, g / 255.0, b / 255.0, a); }

  static NSColor clearColor() { return NSColor(0, 0, 0, 0); }
  static NSColor blackColor() { return NSColor(0, 0, 0, 1); }
  static NSColor whiteColor() { return NSColor(1, 1, 1, 1); }
  static NSColor grayColor() { return NSColor(0.5, 0.5, 0.5, 1); }
  static NSColor darkGrayColor() { return NSColor(1.0 / 3, 1.0 / 3, 1.0 / 3, 1); }
  static NSColor lightGrayColor() { return NSColor(2.0 / 3, 2.0 / 3, 2.0 / 3, 1); }
  static NSColor redColor() { return NSColor(1, 0, 0, 1); }
  static NSColor greenColor() { return NSColor(0, 1, 0, 1); }
  static NSColor blueColor() { return NSColor(0, 0, 1, 1); }
  static NSColor yellowColor() { return NSColor(1, 1, 0, 1); }
  static NSColor orangeColor() { return NSColor(1, 0.5, 0, 1); }
  static NSColor cyanColor() { return NSColor(0, 1, 1, 1); }
  static NSColor magentaColor() { return NSColor(1, 0, 1, 1); }
  static NSColor purpleColor() { return NSColor(0.5, 0, 0.5, 1); }
  static NSColor brownColor() { return NSColor(0.6, 0.4, 0.2, 1); }
  // The rgb255 form divides by 255.0, a floating-point division, so 149 becomes about 0.584
  // instead of being cut to 0.
  static NSColor systemOrangeColor() { return rgb255(255, 149, 0); }
  static NSColor systemRedColor() { return rgb255(255, 59, 48); }
  static NSColor systemGreenColor() { return rgb255(40, 205, 65); }
  static NSColor systemBlueColor() { return rgb255(0, 122, 255); }
  static NSColor systemYellowColor() { return rgb255(255, 204, 0); }
  static NSColor systemGrayColor() { return rgb255(142, 142, 147); }
  // Semantic colours of the light appearance.
  static NSColor controlColor() { return NSColor(1, 1, 1, 1); }
  // Black with partial alpha rather than a fixed grey, so the result depends on what lies beneath:
  // over white it looks like a grey of about 0.15.
  static NSColor controlTextColor() { return NSColor(0, 0, 0, 0.85); }
  static NSColor disabledControlTextColor() { return NSColor(0, 0, 0, 0.25); }
  static NSColor textColor() { return NSColor(0, 0, 0, 1); }
  static NSColor textBackgroundColor() { return NSColor(1, 1, 1, 1); }
  static NSColor labelColor() { return NSColor(0, 0, 0, 0.85); }
  static NSColor secondaryLabelColor() { return NSColor(0, 0, 0, 0.5); }
  static NSColor windowBackgroundColor() { return rgb255(236, 236, 236); }
  static NSColor selectedTextBackgroundColor() { return rgb255(179, 215, 255); }
  static NSColor keyboardFocusIndicatorColor() { return rgb255(0, 103, 244, 0.5); }

  CGFloat redComponent() const { return r_; }
  CGFloat greenComponent() const { return g_; }
  CGFloat blueComponent() const { return b_; }
  CGFloat alphaComponent() const { return a_; }
  // A plain average without weights for perceived brightness, so pure red, green and blue each
  // give 1/3. Alpha plays no part.
  CGFloat whiteComponent() const { return (r_ + g_ + b_) / 3.0; }
  void getRed(CGFloat* r, CGFloat* g, CGFloat* b, CGFloat* a) const;

  // Replaces the alpha rather than multiplying it: labelColor() with 0.5 ends at 0.5, not 0.425.
  NSColor colorWithAlphaComponent(CGFloat a) const { return NSColor(r_, g_, b_, a); }
  // All colour spaces are sRGB here.
  NSColor colorUsingColorSpaceName(const std::string&) const { return *this; }
  NSColor CGColor() const { return *this; }
  // Mix: (1 - f) of this and f of the other.
  NSColor blendedColorWithFraction(CGFloat fraction, const NSColor& other) const;
  // By the mix formula, level 0 keeps this colour and level 1 gives white; black at level 0.25
  // becomes a grey of 0.25.
  NSColor highlightWithLevel(CGFloat level) const { return blendedColorWithFraction(level, whiteColor()); }
  NSColor shadowWithLevel(CGFloat level) const { return blendedColorWithFraction(level, blackColor()); }

  // Makes this the current fill and stroke colour (set), or one of them.
  void set() const;
  void setFill() const;
  void setStroke() const;

  friend constexpr bool operator==(const NSColor& a, const NSColor& b) {
    // The comparison is exact, with no tolerance: grayColor() at 0.5 differs from rgb255(128, 128,
    // 128) at about 0.502. Two fully transparent colours with different red, green or blue are
    // also unequal.
    return a.r_ == b.r_ && a.g_ == b.g_ && a.b_ == b.b_ && a.a_ == b.a_;
  }
  friend constexpr bool operator!=(const NSColor& a, const NSColor& b) { return !(a == b); }

 private:
  // The zero defaults make a default-constructed colour equal to clearColor().
  CGFloat r_ = 0, g_ = 0, b_ = 0, a_ = 0;
};

inline NSColor CGColorCreateGenericRGB(CGFloat r, CGFloat g, CGFloat b, CGFloat a) { return NSColor(r, g, b, a); }

// Only iosfwd is included here, so code that prints a colour must include the full stream header
// itself.
std::ostream& operator<<(std::ostream& os, const NSColor& c);
