/*
 * Lays out and paints three stereo meters with their marks, icons and offline covers. layout()
 * picks the meter row first, because the vertical placement depends on it, then sets the covers
 * from the units' offline flags and places everything. drawRect repeats the same small-row test to
 * put marks and icons around the meters, so the offsets in the two methods have to change
 * together.
 */
#include "MonitorMeterBlock.h"

#include "AudioDevice.h"
#include "ShellServices.h"
#include "UIConstants.h"
#include "ui/NSImage.h"

namespace {
constexpr CGFloat kSpaceAboveMeters = 22;
}

MonitorMeterBlock::MonitorMeterBlock(EOutputDisplaySetup, bool multiUnit) : MeterBlockView(NSZeroRect) {
  for (const char* name : {"output-icon-headphones", "output-icon-headphones", "output-icon-speaker",
                           "output-icon-speaker"})
    meterIconImages.push_back(NSImage::imageNamed(name));
  setFrameSize(NSSize(ui::monitorSidebarWidth, ui::setElsewhere));
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_shared<Meter>(MeterType::stereo);
    m->setFrameOrigin(NSPoint(ui::setElsewhere, ui::setElsewhere));
    meters.push_back(m);
    addSubview(m);
    auto cover = std::make_shared<OfflineOverlay>(NSZeroRect);
    cover->setHidden(true);
    offlineOverlays.push_back(cover);
    // Added after its meter, so that the cover lies on top of it.
    addSubview(cover);
  }
  meters[1]->setHidden(!multiUnit);
}

CGFloat MonitorMeterBlock::xPos(int i) const { return i * ui::monitorSidebarWidth / 3; }

void MonitorMeterBlock::layout() {
  const NSSize size = frame().size;
  setMeterHeight(size.height - kSpaceAboveMeters);
  if (ShellServices* shell = controls::Shell()) {
    const auto devices = shell->audioDevices();
    for (std::size_t p = 0; p < devices.size(); ++p) {
      bool offline = false;
      if (devices[p]) {
        auto flag = devices[p]->offline();
        offline = flag && flag->value().value_or(false);
      }
      // The first unit sets columns 0 and 2 and hides the middle cover; a later unit then sets the
      // middle one, so the order of the units matters. A null unit or an unread flag counts as
      // online.
      if (p == 0) {
        offlineOverlays[0]->setHidden(!offline);
        offlineOverlays[2]->setHidden(!offline);
        offlineOverlays[1]->setHidden(true);
      } else {
        offlineOverlays[1]->setHidden(!offline);
      }
    }
  }
  // Exact comparison works because setHeights stores the table's own number. In the smallest row
  // the meters move up to y = 13 and the icons are left out; otherwise they start at 36, below the
  // icons at 7.
  const bool small = meters[0]->frame().size.height == MeterSizes[0].height;
  for (int i = 0; i < 3; ++i)
    meters[static_cast<std::size_t>(i)]->setFrameOrigin(
        NSPoint(xPos(i) + ui::monitorSidebarMeterHorizontalMargin, small ? 13 : 36));
  const CGFloat W = ui::monitorSidebarWidth;
  for (int k = 0; k < 3; ++k) offlineOverlays[static_cast<std::size_t>(k)]->setFrame(NSRect(W * k / 3, 0, W / 3, size.height));
}

void MonitorMeterBlock::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(26, 26, 28).setFill();
  NSRectFill(dirtyRect);
  const bool small = meters[0]->frame().size.height == MeterSizes[0].height;
  const CGFloat y = small ? 13 : 36;
  const CGFloat margin = ui::monitorSidebarMeterHorizontalMargin;
  for (int i = 0; i < 3; ++i) {
    const auto& m = meters[static_cast<std::size_t>(i)];
    // A hidden middle meter gets neither marks nor icon.
    if (m->isHidden()) continue;
    const NSPoint origin(xPos(i) + margin, y);
    // Moved only when out of place, so painting after a settled layout changes no geometry.
    if (m->frame().origin.x != origin.x || m->frame().origin.y != origin.y) m->setFrameOrigin(origin);
    if (meterMarksImage) {
      const NSSize s = meterMarksImage->size();
      meterMarksImage->drawInRect(NSRect(xPos(i) + 14 + margin, y, s.width, s.height), NSZeroRect,
                                  NSCompositeSourceOver, 1.0, true);
    }
    const auto& icon = meterIconImages[static_cast<std::size_t>(i)];
    if (!small && icon) {
      const NSSize s = icon->size();
      icon->drawInRect(NSRect(xPos(i) + margin, 7, s.width, s.height), NSZeroRect, NSCompositeSourceOver, 1.0, true);
    }
  }
}
