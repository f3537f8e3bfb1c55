#pragma once
// What a view drew, as a list of operations in the drawing view's own
// coordinates (tests record drawing instead of painting pixels; see
// ws::test::Record).

#include <memory>
#include <string>
#include <vector>

#include "ui/NSBezierPath.h"
#include "ui/NSColor.h"
#include "ui/NSGraphicsContext.h"
#include "ui/NSImage.h"

class NSView;

namespace ws {

struct DrawOp {
  enum class Kind {
    FillRect,    // rect, color, operation
    FillPath,    // path, color
    StrokePath,  // path, color, lineWidth
    Image,       // image, imageName, rect (destination), fromRect (image coordinates), operation, fraction
    Text,        // text, rect, color, fontName, fontSize, alignment, lineBreakMode
    Clip,        // rect (bounds of the clip)
    Control,     // control ("push", "checkbox", "radio", "popup"), rect, state, highlighted, enabled
  };
  Kind kind = Kind::FillRect;
  const NSView* view = nullptr;  // the view that drew it
  bool fromLayer = false;        // painted by the view's layer
  NSRect rect;
  NSRect fromRect;
  NSColor color;
  NSCompositingOperation operation = NSCompositingOperationSourceOver;
  CGFloat fraction = 1.0;
  std::vector<NSBezierPath::Element> path;
  CGFloat lineWidth = 0;
  std::shared_ptr<NSImage> image;
  std::string imageName;
  std::string text;
  std::string fontName;
  CGFloat fontSize = 0;
  NSTextAlignment alignment = NSTextAlignmentNatural;
  NSLineBreakMode lineBreakMode = NSLineBreakByWordWrapping;
  std::string control;
  int state = 0;
  bool highlighted = false;
  bool enabled = true;
};

using DrawRecording = std::vector<DrawOp>;

}  // namespace ws
