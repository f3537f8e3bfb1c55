/*
 * Draws a level meter from stored positions and passes its clicks on to the first device. update()
 * compares fresh channel data with the stored fields and calls a setter only for a real change, so
 * a steady signal asks for no repaint; drawRect then paints from those fields alone. The probe is
 * shared by the meters, with one file and one target at a time, and logs the left side of its
 * target.
 */
#include "Meter.h"

#include <cmath>
#include <cstdio>

#include "AudioChannelMeterData.h"
#include "AudioDevice.h"
#include "ShellServices.h"
#include "dispatch/Clock.h"
#include "ui/NSGraphicsContext.h"

const std::array<MeterFormat, 9> MeterSizes = {{
    {70, "meter marks 70"},
    {94, "meter marks 94"},
    {116, "meter marks 116"},
    {148, "meter marks 148"},
    {160, "meter marks 160"},
    {182, "meter marks 182"},
    {204, "meter marks 204"},
    {226, "meter marks 226"},
    {248, "meter marks 248"},
}};

namespace {
std::FILE* probeFile = nullptr;
const Meter* probeTarget = nullptr;

constexpr CGFloat kMonoWidth = 6;
// Two bars of 6 with a gap of one point, which is why the right bar is drawn from x = 7.
constexpr CGFloat kStereoWidth = 13;
constexpr CGFloat kThreshold = 0.0001;
CGFloat WidthOf(MeterType type) { return type == MeterType::stereo ? kStereoWidth : kMonoWidth; }
}  // namespace

Meter::Meter(MeterType _type) : CustomNSView(NSZeroRect) {
  type = _type;
  width = WidthOf(_type);
  setFrameSize(NSSize(width, height));
  descriptor = "MeterBlock";
}

void Meter::setValueL(CGFloat v) {
  valueL = v;
  setNeedsDisplay(true);
}
void Meter::setValueR(CGFloat v) {
  valueR = v;
  setNeedsDisplay(true);
}
void Meter::setPeakL(CGFloat v) {
  peakL = v;
  setNeedsDisplay(true);
}
void Meter::setPeakR(CGFloat v) {
  peakR = v;
  setNeedsDisplay(true);
}
void Meter::setOverL(bool v) {
  overL = v;
  setNeedsDisplay(true);
}
void Meter::setOverR(bool v) {
  overR = v;
  setNeedsDisplay(true);
}

void Meter::setHeights(CGFloat h) {
  // A negative or non-finite height would leave the frame without a size.
  if (!std::isfinite(h) || h < 0) h = MeterSizes[0].height;
  width = WidthOf(type);
  height = h;
  // For h = 70 this is about 55.2 while a full bar is 65, so the top colour begins at a value of
  // about 0.85.
  bottomHeight = h * 0.7878787878787878;
  setFrameSize(NSSize(width, h));
  setNeedsDisplay(true);
}

void Meter::setType(MeterType newType) {
  if (newType == type) return;
  type = newType;
  width = WidthOf(type);
  setFrameSize(NSSize(width, frame().size.height));
  setNeedsDisplay(true);
}

void Meter::update(const AudioChannelMeterData& chanL, const AudioChannelMeterData* chanR) {
  auto take = [this](CGFloat& field, double fresh, void (Meter::*set)(CGFloat)) {
    // The comparison is with the last stored value, so slow drift is not lost: from 0.5, a reading
    // of 0.50006 is skipped but 0.50012 is stored. A NaN fails the test and is skipped too.
    if (std::fabs(field - fresh) > kThreshold) (this->*set)(fresh);
  };
  take(valueL, chanL.level(), &Meter::setValueL);
  take(peakL, chanL.peak(), &Meter::setPeakL);
  if (chanL.over() != overL) setOverL(chanL.over());
  // Without a right channel the right-hand values stay as they were.
  if (!chanR) return;
  take(valueR, chanR->level(), &Meter::setValueR);
  take(peakR, chanR->peak(), &Meter::setPeakR);
  if (chanR->over() != overR) setOverR(chanR->over());
}

void Meter::drawBar(CGFloat x, CGFloat value, CGFloat peak, bool over, bool truncatePeak) const {
  const CGFloat H = frame().size.height;
  // The upper 5 points hold the over lamp (0 to 4) and a gap of one, so a value of 1 ends at y =
  // 5.
  const CGFloat L = H - 5;
  const CGFloat bar = value * L;
  levelColor().setFill();
  NSRectFill(NSRect(x, H - bar, kMonoWidth, bar));
  if (bottomHeight < bar) {
    topColor().setFill();
    NSRectFill(NSRect(x, H - bar, kMonoWidth, bar - bottomHeight));
  }
  peakColor().setFill();
  CGFloat y = H - peak * L;
  if (truncatePeak) y = std::trunc(y);
  NSRectFill(NSRect(x, y, kMonoWidth, 2));
  if (over) NSRectFill(NSRect(x, 0, kMonoWidth, 4));
}

void Meter::setBackdropColor(std::optional<NSColor> color) {
  // isOpaque() reads backdrop_, so the old answer has to be taken before the assignment.
  const bool wasOpaque = isOpaque();
  backdrop_ = color;
  // Qt learns whether the widget covers what lies under it from its
  // geometry's update.
  if (isOpaque() != wasOpaque) updateWidgetGeometry();
  setNeedsDisplay(true);
}

void Meter::drawRect(const NSRect&) {
  const bool stereo = type == MeterType::stereo;
  if (backdrop_) {
    backdrop_->setFill();
    NSRectFill(bounds());
  }
  backgroundColor().setFill();
  NSRectFill(NSRect(0, 0, kMonoWidth, 4));
  // 600 exceeds the tallest row of the table, 248, so the background reaches the bottom at each of
  // those heights.
  NSRectFill(NSRect(0, 5, kMonoWidth, 600));
  if (stereo) {
    NSRectFill(NSRect(7, 0, kMonoWidth, 4));
    NSRectFill(NSRect(7, 5, kMonoWidth, 600));
  }
  drawBar(0, valueL, peakL, overL, true);
  if (stereo) drawBar(7, valueR, peakR, overR, false);
  if (probeFile && probeTarget == this) {
    std::fprintf(probeFile, "meter %llu %.4f %.4f %d\n", static_cast<unsigned long long>(dispatch::HostTimeNanos()),
                 static_cast<double>(valueL), static_cast<double>(peakL), overL ? 1 : 0);
    std::fflush(probeFile);
  }
}

Meter::~Meter() {
  // A stale target could match a later meter created at the same address.
  if (probeTarget == this) probeTarget = nullptr;
}

void Meter::mouseDown(NSEvent*) { meters::ClearPeaksAndOvers(); }

namespace meters {

void ClearPeaksAndOvers() {
  ShellServices* shell = controls::Shell();
  if (!shell) return;
  const std::vector<std::shared_ptr<AudioDevice>> devices = shell->audioDevices();
  if (devices.empty() || !devices.front()) return;
  const std::shared_ptr<AudioDevice>& device = devices.front();
  auto clear = device->clearPeakOverMeters();
  if (!clear) return;
  const std::optional<bool> held = clear->value();
  if (!held) return;
  // The held value is inverted, so the write is a change whichever way it stood. With no value
  // held the function has already returned, and the local meter data keep their peaks as well.
  clear->setValue(!*held);
  device->clearMetersUI();
}

bool OpenProbe(const std::string& path) {
  // The new file is opened before the old one is closed, so a failed open leaves an earlier probe
  // running.
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  if (probeFile) std::fclose(probeFile);
  probeFile = file;
  return true;
}

void SetProbeTarget(const Meter* meter) { probeTarget = meter; }

}  // namespace meters
