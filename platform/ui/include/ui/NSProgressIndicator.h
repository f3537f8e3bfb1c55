#pragma once
// A progress bar: a value between the minimum and maximum, or, when
// indeterminate, a moving stripe that a repeating main-loop timer animates
// between startAnimation and stopAnimation while the bar is in a window.
#include <memory>

#include "ui/NSView.h"

class NSTimer;

enum NSProgressIndicatorStyle : NSUInteger {
  NSProgressIndicatorStyleBar = 0,
  NSProgressIndicatorStyleSpinning = 1,
};

class NSProgressIndicator : public NSView {
 public:
  explicit NSProgressIndicator(const NSRect& frame = NSZeroRect);
  ~NSProgressIndicator() override;

  double doubleValue() const { return value_; }
  void setDoubleValue(double value);
  double minValue() const { return min_; }
  void setMinValue(double value);
  double maxValue() const { return max_; }
  void setMaxValue(double value);
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool indeterminate);
  NSProgressIndicatorStyle style() const { return style_; }
  void setStyle(NSProgressIndicatorStyle style) { style_ = style; }

  void startAnimation(NSObject* sender = nullptr);
  void stopAnimation(NSObject* sender = nullptr);
  bool isAnimating() const { return animating_; }
  // The stripe's step (advanced by the timer).
  int animationPhase() const { return phase_; }

  void drawRect(const NSRect& dirtyRect) override;
  void viewDidMoveToWindow() override;

 private:
  void updateTimer();
  double value_ = 0;
  double min_ = 0;
  double max_ = 100;
  bool indeterminate_ = false;
  bool animating_ = false;
  int phase_ = 0;
  NSProgressIndicatorStyle style_ = NSProgressIndicatorStyleBar;
  std::shared_ptr<NSTimer> timer_;
};
