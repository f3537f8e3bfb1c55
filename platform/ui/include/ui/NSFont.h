#pragma once
// Fonts by face name and size. The faces the applications ask for are
// mapped onto the fonts this desktop has: "Helvetica Neue" (regular,
// "Medium" at weight 500, "Bold"), "Helvetica", "Helvetica Bold" and the
// (bold) system font onto Nimbus Sans, "STIXGeneral-Regular" onto
// STIXGeneral; any other face is used when it is installed, else the font
// is null. Sizes are in points, and 1 point is 1 logical pixel.

#include <memory>
#include <string>

#include "ui/NSObject.h"

namespace ws {
struct FontData;
}

class NSFont : public NSObject {
 public:
  // Null when the face is not available.
  static std::shared_ptr<NSFont> fontWithName(const std::string& name, CGFloat size);
  static std::shared_ptr<NSFont> systemFontOfSize(CGFloat size);
  static std::shared_ptr<NSFont> boldSystemFontOfSize(CGFloat size);
  static std::shared_ptr<NSFont> labelFontOfSize(CGFloat size) { return systemFontOfSize(size); }
  static std::shared_ptr<NSFont> messageFontOfSize(CGFloat size) { return systemFontOfSize(size); }
  static std::shared_ptr<NSFont> monospacedDigitSystemFontOfSize(CGFloat size, CGFloat weight);
  static CGFloat systemFontSize() { return 13; }
  static CGFloat smallSystemFontSize() { return 11; }
  static CGFloat labelFontSize() { return 10; }

  // The name it was asked for, its family and size.
  const std::string& fontName() const { return name_; }
  std::string familyName() const;
  std::string displayName() const { return name_; }
  CGFloat pointSize() const { return size_; }
  int weight() const;  // CSS-like: 400 regular, 500 medium, 700 bold
  bool isBold() const { return weight() >= 600; }

  // Metrics in points.
  CGFloat ascender() const;
  CGFloat descender() const;  // negative
  CGFloat leading() const;
  CGFloat capHeight() const;
  CGFloat xHeight() const;
  // Default line height: ascender - descender + leading.
  CGFloat lineHeight() const;

  std::shared_ptr<NSFont> fontWithSize(CGFloat size) const;

  // The face this font draws with, for the layer's own code.
  const ws::FontData& data() const { return *data_; }

  NSFont(const std::string& name, CGFloat size, std::shared_ptr<ws::FontData> data);
  ~NSFont() override;

 private:
  std::string name_;
  CGFloat size_;
  std::shared_ptr<ws::FontData> data_;
};
