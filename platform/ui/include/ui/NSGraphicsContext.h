#pragma once
// Drawing. While a view draws (drawRect, its layer), the current graphics
// context paints into the window (or into a recorder, in tests) in the
// view's own coordinates: y up in a plain view, y down in a flipped one.
// Fills and images composite source-over unless told otherwise; a
// rectangle with a negative width or height fills its standardised form;
// text and images come out upright whatever the view's orientation; text
// is laid out from the top of its rectangle and clipped to it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/NSBezierPath.h"
#include "ui/NSColor.h"
#include "ui/NSFont.h"
#include "ui/NSImage.h"

class NSView;

namespace ws {
class DrawTarget;
}

enum NSImageInterpolation : NSUInteger {
  NSImageInterpolationDefault = 0,
  NSImageInterpolationNone = 1,
  NSImageInterpolationLow = 2,
  NSImageInterpolationMedium = 4,
  NSImageInterpolationHigh = 3,
};

class NSGraphicsContext {
 public:
  // The context of the drawing in progress, or null outside drawing.
  static NSGraphicsContext* currentContext();
  static void setCurrentContext(NSGraphicsContext* context);
  // Save and restore of the current context's state (colours, clip,
  // transform, compositing).
  static void saveGraphicsState();
  static void restoreGraphicsState();

  NSGraphicsContext(ws::DrawTarget* target, NSView* view, bool flipped);
  ~NSGraphicsContext();
  NSGraphicsContext(const NSGraphicsContext&) = delete;
  NSGraphicsContext& operator=(const NSGraphicsContext&) = delete;

  void saveGraphicsStateOfContext();
  void restoreGraphicsStateOfContext();

  bool isFlipped() const { return flipped_; }
  NSView* focusView() const { return view_; }
  NSCompositingOperation compositingOperation() const { return state_.operation; }
  void setCompositingOperation(NSCompositingOperation op) { state_.operation = op; }
  NSImageInterpolation imageInterpolation() const { return state_.interpolation; }
  void setImageInterpolation(NSImageInterpolation i) { state_.interpolation = i; }
  bool shouldAntialias() const { return state_.antialias; }
  void setShouldAntialias(bool a);

  const NSColor& fillColor() const { return state_.fill; }
  const NSColor& strokeColor() const { return state_.stroke; }
  void setFillColor(const NSColor& c) { state_.fill = c; }
  void setStrokeColor(const NSColor& c) { state_.stroke = c; }

  ws::DrawTarget* target() const { return target_; }

 private:
  struct State {
    NSColor fill = NSColor::blackColor();
    NSColor stroke = NSColor::blackColor();
    NSCompositingOperation operation = NSCompositingOperationSourceOver;
    NSImageInterpolation interpolation = NSImageInterpolationDefault;
    bool antialias = true;
  };
  ws::DrawTarget* target_;
  NSView* view_;
  bool flipped_;
  State state_;
  std::vector<State> saved_;
  NSGraphicsContext* previous_ = nullptr;
};

// Fills in the current fill colour, source-over (or the given operation).
void NSRectFill(const NSRect& rect);
void NSRectFillUsingOperation(const NSRect& rect, NSCompositingOperation op);
void NSRectFillList(const NSRect* rects, NSInteger count);
// A frame of one point (or the width) inside the rectangle.
void NSFrameRect(const NSRect& rect);
void NSFrameRectWithWidth(const NSRect& rect, CGFloat width);
// Intersects the current clip with the rectangle.
void NSRectClip(const NSRect& rect);

// ---------------------------------------------------------------------------
// Text.

enum NSTextAlignment : NSInteger {
  NSTextAlignmentLeft = 0,
  NSTextAlignmentCenter = 1,
  NSTextAlignmentRight = 2,
  NSTextAlignmentJustified = 3,
  NSTextAlignmentNatural = 4,
};

enum NSLineBreakMode : NSUInteger {
  NSLineBreakByWordWrapping = 0,
  NSLineBreakByCharWrapping = 1,
  NSLineBreakByClipping = 2,
  NSLineBreakByTruncatingHead = 3,
  NSLineBreakByTruncatingTail = 4,
  NSLineBreakByTruncatingMiddle = 5,
};

struct NSParagraphStyle {
  NSTextAlignment alignment = NSTextAlignmentNatural;
  NSLineBreakMode lineBreakMode = NSLineBreakByWordWrapping;
  CGFloat lineSpacing = 0;
};

// The attributes of drawn text. A null font draws in Nimbus Sans 12, an
// absent colour in black.
struct NSStringAttributes {
  std::shared_ptr<NSFont> font;
  std::optional<NSColor> foregroundColor;
  std::optional<NSColor> backgroundColor;
  NSParagraphStyle paragraphStyle;
  CGFloat kern = 0;
};

enum NSStringDrawingOptions : NSInteger {
  NSStringDrawingUsesLineFragmentOrigin = 1,
  NSStringDrawingUsesFontLeading = 2,
  NSStringDrawingTruncatesLastVisibleLine = 32,
};

// String drawing and measuring (UTF-8 strings).
struct NSString {
  static void drawInRect(const std::string& text, const NSRect& rect, const NSStringAttributes& attributes);
  // One line whose top-left (flipped) or bottom-left (plain) is the point.
  static void drawAtPoint(const std::string& text, NSPoint point, const NSStringAttributes& attributes);
  // The size of the text on one line per line break.
  static NSSize sizeWithAttributes(const std::string& text, const NSStringAttributes& attributes);
  // The size of the text wrapped to size.width (0: unlimited).
  static NSRect boundingRectWithSize(const std::string& text, NSSize size, NSInteger options,
                                     const NSStringAttributes& attributes);
};
