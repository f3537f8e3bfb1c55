#pragma once
// Screens in the platform's global coordinates: the origin is the bottom
// left of the primary screen (the first in the list) and y grows upwards.
// The list follows Qt's screens unless tests set their own.

#include <memory>
#include <string>
#include <vector>

#include "ui/NSObject.h"

class NSScreen : public NSObject {
 public:
  NSScreen(const NSRect& frame, const NSRect& visibleFrame, CGFloat scale, std::string name);
  // The primary screen first.
  static std::vector<std::shared_ptr<NSScreen>> screens();
  // The screen of the key window, else the primary screen; null without
  // any screen.
  static std::shared_ptr<NSScreen> mainScreen();
  static std::shared_ptr<NSScreen> deepestScreen() { return mainScreen(); }

  NSRect frame() const { return frame_; }
  NSRect visibleFrame() const { return visibleFrame_; }
  CGFloat backingScaleFactor() const { return scale_; }
  const std::string& localizedName() const { return name_; }

 private:
  NSRect frame_;
  NSRect visibleFrame_;
  CGFloat scale_;
  std::string name_;
};
