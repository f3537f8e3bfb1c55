/*
 * Draws a progress bar, either filled in proportion to a value or with a stripe moving along the
 * track. The setters and the animation calls only change state and request a redraw; drawRect
 * works out the picture from that state. Starting, stopping and moving between windows all go
 * through updateTimer, which creates or drops the timer that advances the stripe.
 */
#include "ui/NSProgressIndicator.h"

#include <algorithm>

#include "ui/NSBezierPath.h"
#include "ui/NSColor.h"
#include "ui/NSTimer.h"

namespace {
constexpr double kAnimationInterval = 1.0 / 12;  // seconds per stripe step
// At 12 steps a second, 24 phases make one sweep last two seconds.
constexpr int kPhases = 24;
}  // namespace

NSProgressIndicator::NSProgressIndicator(const NSRect& frame) : NSView(frame) {}

NSProgressIndicator::~NSProgressIndicator() {
  if (timer_) timer_->invalidate();
}

void NSProgressIndicator::setDoubleValue(double value) {
  value_ = value;
  setNeedsDisplay(true);
}
void NSProgressIndicator::setMinValue(double value) {
  min_ = value;
  setNeedsDisplay(true);
}
void NSProgressIndicator::setMaxValue(double value) {
  max_ = value;
  setNeedsDisplay(true);
}
void NSProgressIndicator::setIndeterminate(bool indeterminate) {
  indeterminate_ = indeterminate;
  setNeedsDisplay(true);
}

void NSProgressIndicator::startAnimation(NSObject*) {
  // Starts are not counted: one stop ends the animation however often it was started.
  if (animating_) return;
  animating_ = true;
  updateTimer();
  setNeedsDisplay(true);
}

void NSProgressIndicator::stopAnimation(NSObject*) {
  if (!animating_) return;
  animating_ = false;
  updateTimer();
  setNeedsDisplay(true);
}

void NSProgressIndicator::viewDidMoveToWindow() { updateTimer(); }

// The stripe moves only while it can be seen: an animating bar that is in
// no window costs no timer.
void NSProgressIndicator::updateTimer() {
  const bool wanted = animating_ && window() != nullptr;
  // Nothing to do when a timer exists exactly if one is wanted, so repeated calls never create a
  // second timer.
  if (wanted == (timer_ != nullptr)) return;
  if (!wanted) {
    timer_->invalidate();
    timer_.reset();
    return;
  }
  // The timer holds the indicator weakly (it is invalidated before the
  // indicator goes).
  NSProgressIndicator* self = this;
  timer_ = NSTimer::scheduledTimerWithTimeInterval(kAnimationInterval, true, [self](NSTimer*) {
    // After phase 23 the stripe jumps back to the start.
    self->phase_ = (self->phase_ + 1) % kPhases;
    self->setNeedsDisplay(true);
  });
}

void NSProgressIndicator::drawRect(const NSRect&) {
  const NSRect b = bounds();
  const CGFloat h = std::min<CGFloat>(b.size.height, 12);
  // The bar is at most 12 high and centred: bounds of 100 by 20 give a track at (0.5, 4.5) of 99
  // by 11.
  const NSRect track(b.origin.x + 0.5, b.origin.y + (b.size.height - h) / 2 + 0.5, b.size.width - 1, h - 1);
  NSColor(0.86, 0.86, 0.88, 1).setFill();
  auto trackPath = NSBezierPath::bezierPathWithRoundedRect(track, h / 2, h / 2);
  trackPath->fill();
  NSColor(0.2, 0.5, 0.9, 1).setFill();
  if (indeterminate_) {
    // A third of the track moving along it.
    const CGFloat stripe = track.size.width / 3;
    // Dividing by 23 makes the last phase reach exactly 1, so the stripe ends flush with the
    // track: for a width of 99 its x runs from 0.5 to 66.5.
    const CGFloat x = track.origin.x + (track.size.width - stripe) * (animating_ ? phase_ / double(kPhases - 1) : 0);
    NSBezierPath::bezierPathWithRoundedRect(NSRect(x, track.origin.y, stripe, track.size.height), h / 2, h / 2)->fill();
  } else if (max_ > min_) {
    // The range check above rules out division by zero, and values outside the range draw as empty
    // or full.
    const double fraction = std::clamp((value_ - min_) / (max_ - min_), 0.0, 1.0);
    if (fraction > 0)
      NSBezierPath::bezierPathWithRoundedRect(
          NSRect(track.origin.x, track.origin.y, track.size.width * fraction, track.size.height), h / 2, h / 2)
          ->fill();
  }
  // Stroked last, so the outline lies over the fill.
  NSColor(0.6, 0.6, 0.63, 1).setStroke();
  trackPath->stroke();
}
