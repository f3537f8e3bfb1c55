#pragma once
// Knobs, faders and pans: controls that turn mouse drags into a value
// between 0 and 1. A slider does not talk to the model: a press and every
// drag step report to its listener with the dragged `value`; what is drawn
// (`uiValue`) moves only when the owner answers with setUIValue, once the
// model's change comes back.

#include <memory>
#include <string>

#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class CustomSlider;
class CustomTextView_Gain;

// What a view implements to hear its sliders.
class CustomSliderListener {
 public:
  virtual ~CustomSliderListener() = default;
  virtual void sliderChanged(CustomSlider* sender) = 0;
};

// A rotary knob drawn from a filmstrip (frames of `offset` points stacked
// from top to bottom; value 0 shows the top frame), dragged vertically:
// 200 points cover the range.
class CustomSlider : public CustomNSView {
 public:
  // `path` names the filmstrip (or the cap image of a fader or pan),
  // `_offset` the height of one frame. The listener is not kept alive.
  CustomSlider(const NSRect& frame, const std::string& path, int _offset, CustomSliderListener* _listener);
  ~CustomSlider() override;

  // What the user's drag sets, kept between minimum and maximum.
  double value = 0;
  // What is drawn, 0 to 1.
  double uiValue = 0;
  // The filmstrip (knob) or cap (fader, pan); null draws nothing.
  std::shared_ptr<NSImage> capImage;
  // Height of one frame; 0 or less draws the whole image as one frame.
  int offset = 1;
  // Frames in the filmstrip, at least 1.
  int positions = 1;
  ws::WeakRef<CustomSliderListener> listener;
  // Draws the highlight ring over the knob.
  bool selected = false;
  std::shared_ptr<NSImage> highlightImage;
  double minimum = 0;
  double maximum = 1;

  const std::string& stringValue() const { return stringValue_; }
  // Also the external read-out's text; no redraw.
  void setStringValue(const std::string& text);

  // The external read-out (none: the knob draws its own text).
  CustomTextView_Gain* externalLabel() const;
  // Attaches the read-out and gives it the knob's text.
  void setLabel(CustomTextView_Gain* label);

  // uiValue := v, and value := v when v differs from the shown value (so an
  // echo of the shown value leaves a drag's value alone); redraws.
  void setUIValue(double v);
  // Another image and frame height; no redraw (owners follow with
  // setUIValue).
  void setSliderGraphic(const std::string& name, int frameHeight);

  void drawRect(const NSRect& dirtyRect) override;
  // Reports once with the value unchanged.
  void mouseDown(NSEvent* event) override;
  void mouseDragged(NSEvent* event) override;
  void rightMouseDown(NSEvent*) override {}
  bool acceptsFirstMouse(NSEvent*) override { return true; }
  bool mouseDownCanMoveWindow() const override { return false; }

 protected:
  // What setUIValue repaints once the shown value changed from one whose
  // drawn position was `drawnBefore`: the whole control.
  virtual void showUIValueChange(double drawnBefore);
  // Tells the listener, if it is still there.
  void reportChange();
  // The drawn position 0-1: uiValue clamped, a non-finite one as 0.
  double drawnValue() const;
  // The value a drag starts from: a non-finite value starts at minimum.
  double dragStart() const;

 private:
  void recomputePositions();
  std::string stringValue_ = "0";
  ws::WeakRef<CustomTextView_Gain> externalLabel_;
};

// A vertical fader (y up): the cap moves from the bottom (0) to the top
// (1), the track is coloured from its bottom to 2 points above the cap's
// lower edge.
class FaderSlider : public CustomSlider {
 public:
  using CustomSlider::CustomSlider;

  // Where the cap is drawn: the owner sets its size, drawing its origin.
  NSRect faderRect;
  // The track: its left edge, bottom edge and width are used.
  NSRect backgroundRect;
  // The coloured part of the track; black fills nothing.
  NSColor backgroundColor = NSColor::blackColor();

  void drawRect(const NSRect& dirtyRect) override;

 protected:
  // Only the band the cap and the track's top moved through, and nothing
  // when the cap stays on the same pixel row.
  void showUIValueChange(double drawnBefore) override;

 private:
  CGFloat capY(double drawn) const;
};

// A horizontal pan control (flipped, y down): the cap moves from the left
// (0) to the right (1), the bar runs from the centre to the cap; 100
// points of drag cover the range.
class PanSlider : public CustomSlider {
 public:
  using CustomSlider::CustomSlider;

  NSRect faderRect;
  // The track: its top edge and height are used.
  NSRect backgroundRect;
  NSColor backgroundColor = NSColor::blackColor();

  bool isFlipped() const override { return true; }
  void drawRect(const NSRect& dirtyRect) override;
  void mouseDragged(NSEvent* event) override;
};
