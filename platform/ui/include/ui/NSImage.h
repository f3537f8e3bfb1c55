#pragma once
// Bitmap images in points (1 pixel per point). imageNamed finds "name" or
// "name.png" among the main bundle's resources and caches the result; a
// missing or unreadable image is null and is logged once. Drawing goes
// through the current graphics context, always upright, source-over by
// default; a source rectangle is given in the image's own coordinates,
// whose origin is its bottom-left corner.

#include <memory>
#include <string>

#include "ui/NSObject.h"

namespace ws {
struct ImageData;
}

enum NSCompositingOperation : NSUInteger {
  NSCompositingOperationClear = 0,
  NSCompositingOperationCopy = 1,
  NSCompositingOperationSourceOver = 2,
  NSCompositingOperationSourceIn = 3,
  NSCompositingOperationSourceOut = 4,
  NSCompositingOperationSourceAtop = 5,
  NSCompositingOperationDestinationOver = 6,
  NSCompositingOperationDestinationIn = 7,
  NSCompositingOperationDestinationOut = 8,
  NSCompositingOperationDestinationAtop = 9,
  NSCompositingOperationXOR = 10,
  NSCompositingOperationPlusDarker = 11,
  NSCompositingOperationPlusLighter = 13,
  NSCompositingOperationMultiply = 14,
  NSCompositingOperationScreen = 15,
};
inline constexpr NSCompositingOperation NSCompositeCopy = NSCompositingOperationCopy;
inline constexpr NSCompositingOperation NSCompositeSourceOver = NSCompositingOperationSourceOver;

enum NSImageScaling : NSUInteger {
  NSImageScaleProportionallyDown = 0,
  NSImageScaleAxesIndependently = 1,
  NSImageScaleNone = 2,
  NSImageScaleProportionallyUpOrDown = 3,
};

class NSImage : public NSObject {
 public:
  // The application image of that name, or null.
  static std::shared_ptr<NSImage> imageNamed(const std::string& name);
  // A file image, or null when the file cannot be read.
  static std::shared_ptr<NSImage> imageWithContentsOfFile(const std::string& path);
  // A blank (transparent) image of that size.
  explicit NSImage(NSSize size);
  NSImage(std::shared_ptr<ws::ImageData> data, std::string name);
  ~NSImage() override;

  NSSize size() const { return size_; }
  // Changes the drawn size; the pixels are scaled when drawn.
  void setSize(NSSize size) { size_ = size; }
  const std::string& name() const { return name_; }
  bool isValid() const;

  // Whole image into rect, source-over, opaque.
  void drawInRect(const NSRect& rect) const;
  // fromRect in image coordinates (NSZeroRect: the whole image).
  void drawInRect(const NSRect& rect, const NSRect& fromRect, NSCompositingOperation operation, CGFloat fraction,
                  bool respectFlipped = true) const;
  void drawAtPoint(NSPoint point, const NSRect& fromRect, NSCompositingOperation operation, CGFloat fraction) const;

  const ws::ImageData& data() const { return *data_; }

  // Forgets every cached named image (tests that swap bundles).
  static void clearNamedImageCache();

 private:
  std::shared_ptr<ws::ImageData> data_;
  NSSize size_;
  std::string name_;
};
