#pragma once
// The look the shell's views share: a painted layer with square corners,
// and the one-line captions the columns and blocks carry.

#include <memory>
#include <string>

#include "ui/WindowSystem.h"

// Layer-backed, filled with the colour, square corners, the border as given.
inline void PaintLayer(NSView& view, const NSColor& background, CGFloat borderWidth = 0) {
  view.setWantsLayer(true);
  view.layer()->setBackgroundColor(background);
  view.layer()->setCornerRadius(0);
  view.layer()->setBorderWidth(borderWidth);
}

// A one-line text: no bezel or background, neither editable nor
// selectable, centred.
inline std::shared_ptr<NSTextField> MakeCaption(const NSRect& frame, const std::string& text, const NSColor& color,
                                                std::shared_ptr<NSFont> font) {
  auto caption = std::make_shared<NSTextField>(frame);
  caption->setBezeled(false);
  caption->setDrawsBackground(false);
  caption->setEditable(false);
  caption->setSelectable(false);
  caption->setAlignment(NSTextAlignmentCenter);
  caption->setTextColor(color);
  caption->setFont(std::move(font));
  caption->setStringValue(text);
  return caption;
}
