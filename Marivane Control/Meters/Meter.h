#pragma once
// The level meter: one vertical bar (mono) or two side by side (stereo),
// each with a held-peak line and an over lamp. The meter refresh feeds it
// twenty times a second; a click clears the system's peaks and overs.

#include <array>
#include <optional>
#include <string>

#include "CustomNSView.h"
#include "ZelnarModelTypes.h"

class AudioChannelMeterData;

struct MeterFormat {
  CGFloat height;
  std::string imageName;
};

// The meter heights a block may pick, ascending, with their scale marks.
extern const std::array<MeterFormat, 9> MeterSizes;

class Meter : public CustomNSView {
 public:
  explicit Meter(MeterType _type);
  ~Meter() override;

  MeterType type = MeterType::mono;
  CGFloat valueL = 0, valueR = 0;
  CGFloat peakL = 0, peakR = 0;
  bool overL = false, overR = false;
  CGFloat bottomHeight = 52;
  CGFloat width = 6;
  CGFloat height = 70;

  // Setters that mark the meter for display.
  void setValueL(CGFloat v);
  void setValueR(CGFloat v);
  void setPeakL(CGFloat v);
  void setPeakR(CGFloat v);
  void setOverL(bool v);
  void setOverR(bool v);

  // Width by type, height h (a negative or non-finite h takes the smallest
  // row), the top colour from 26/33 of h up.
  void setHeights(CGFloat h);
  // Changes between mono and stereo: the width follows, the height stays.
  void setType(MeterType newType);

  // Takes over the channels' positions (0..1 as the meter data give them);
  // a move of 0.0001 or less is neither stored nor drawn.
  void update(const AudioChannelMeterData& chanL, const AudioChannelMeterData* chanR = nullptr);

  // The colour of the view under the meter where the meter leaves lines
  // of it showing (between the over lamp and the bar, between stereo
  // bars). With one the meter paints each of its pixels itself, and a
  // repaint of the meter leaves the views under it alone; without one
  // (the default) those lines show what lies beneath.
  void setBackdropColor(std::optional<NSColor> color);
  const std::optional<NSColor>& backdropColor() const { return backdrop_; }

  void drawRect(const NSRect& dirtyRect) override;
  void mouseDown(NSEvent* event) override;
  // The meter takes its click: a drag on it leaves the window where it is.
  bool mouseDownCanMoveWindow() const override { return false; }
  bool isFlipped() const override { return true; }
  bool isOpaque() const override { return backdrop_.has_value(); }

  static NSColor backgroundColor() { return NSColor::rgb255(82, 82, 86); }
  static NSColor levelColor() { return NSColor::rgb255(0, 229, 223); }
  static NSColor topColor() { return NSColor::rgb255(31, 255, 252); }
  static NSColor peakColor() { return NSColor::rgb255(255, 111, 0); }

 private:
  void drawBar(CGFloat x, CGFloat value, CGFloat peak, bool over, bool truncatePeak) const;

  std::optional<NSColor> backdrop_;
};

namespace meters {
// The click's clear: the first unit's peak/over clear is written (when
// its value was ever read) and the system's meter data drop their peaks
// and overs. Nothing without a device.
void ClearPeaksAndOvers();

// The probe: after each paint of the target meter a line
// "meter <host ns> <valueL> <peakL> <overL>" goes to the file. False when
// the file cannot be opened (no probe then).
bool OpenProbe(const std::string& path);
// The meter the probe follows (null: none).
void SetProbeTarget(const Meter* meter);
}  // namespace meters
