#pragma once
// Small views of application images: an image centred on a rounded
// background, a two-state image button, and a dot meter.

#include <memory>
#include <string>

#include "ui/WindowSystem.h"

// One image centred (at its own size) on a rounded background. The colour
// given to the constructor is not applied: owners that want a background
// set backgroundColor after construction.
class CustomImageView : public NSView {
 public:
  CustomImageView(const NSRect& frame, const NSColor& backgroundColor, const std::string& imageName);

  // May be null (a missing image draws nothing).
  std::shared_ptr<NSImage> viewImage;
  NSColor backgroundColor = NSColor::clearColor();
  NSColor strokeColor = NSColor(62 / 255.0, 62 / 255.0, 62 / 255.0, 1);

  void setImage(const std::string& name);
  void drawRect(const NSRect& dirtyRect) override;
};

// Gives a button two image faces: the off image, and the on image while it
// is on; no bezel; the button takes the on image's size (a missing on image
// keeps its frame).
void SetImageFaces(NSButton& button, const std::string& offFile, const std::string& onFile);

// A borderless button showing its off image, and its on image while on,
// sized to the on image (a missing on image keeps the given frame).
class ImageButton : public NSButton {
 public:
  explicit ImageButton(const NSRect& frame) : NSButton(frame) {}
  ImageButton(const NSRect& frame, const std::string& name, const std::string& offFile, const std::string& onFile);
};

// A 10 x 10 indicator showing "dot-meter-off.png", "dot-meter-green.png" or
// "dot-meter-red.png" by its mode ("off", "green", "red", case-sensitive);
// any other mode draws nothing.
class DotMeterView : public NSView {
 public:
  DotMeterView();

  std::shared_ptr<NSImage> offImage;
  std::shared_ptr<NSImage> greenImage;
  std::shared_ptr<NSImage> redImage;

  const std::string& mode() const { return mode_; }
  void setMode(const std::string& mode);
  void drawRect(const NSRect& dirtyRect) override;

 private:
  std::string mode_ = "green";
};
