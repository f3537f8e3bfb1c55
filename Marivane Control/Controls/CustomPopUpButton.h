#pragma once
// A pop-up button whose look is two images (off and on) and its title,
// with no bezel, sized to the on image.

#include <memory>
#include <string>

#include "ui/WindowSystem.h"

class CustomPopUpCell : public NSPopUpButtonCell {
 public:
  CustomPopUpCell() = default;
  CustomPopUpCell(const std::string& title, bool pullsDown) : NSPopUpButtonCell(title, pullsDown) {}
  // Draws nothing: only the images and the title show.
  void drawBezelWithFrame(const NSRect&, NSView*) override {}
};

class CustomPopUpButton : public NSPopUpButton {
 public:
  explicit CustomPopUpButton(const NSRect& frame) : NSPopUpButton(frame, false) {}
  // A missing on image keeps the given frame.
  CustomPopUpButton(const NSRect& frame, const std::string& name, const std::string& offFile,
                    const std::string& onFile);
};
