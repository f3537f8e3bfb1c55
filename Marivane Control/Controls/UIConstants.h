#pragma once
// The sizes and positions several views share, in points, and the six
// shared fonts. Every member is a constant; the derived ones are computed
// from the others.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "ui/WindowSystem.h"

namespace ui {

inline constexpr CGFloat eighteen = 18;
inline constexpr CGFloat toolbarHeight = 70;
// Placeholder of a frame coordinate that a later layout pass sets.
inline constexpr CGFloat setElsewhere = 0;

inline constexpr CGFloat mainScrollbarHeight = 15;
inline constexpr CGFloat titlebarHeight = 20;
inline constexpr CGFloat mixer0Height = 280;
inline constexpr CGFloat mixer0MeterHeight = 210;

inline constexpr CGFloat primaryWindowDefaultWidth = 1200;
inline constexpr CGFloat minimumWindowHeight =
    mixer0MeterHeight + mixer0Height + 70 /* toolbarHeight */ + titlebarHeight + mainScrollbarHeight;
inline constexpr CGFloat primaryWindowDefaultHeight = minimumWindowHeight;
inline constexpr CGFloat minimumWindowWidthSingle = 642;
inline constexpr CGFloat minimumWindowWidthMulti = minimumWindowWidthSingle;

inline constexpr CGFloat eBlockWidth = 100;
inline constexpr CGFloat eBlockHeight = 128;
inline constexpr CGFloat essentialsScrollWidth = 15;
inline constexpr CGFloat channelStripWidth = 74;
inline constexpr CGFloat masterChannelStripWidth = 114;
inline constexpr CGFloat inputBlockHeight = 150;
inline constexpr CGFloat inputBlockHeightWithPre = 178;
inline constexpr CGFloat outputBlockHeight = 109;
inline constexpr CGFloat outputRoutingBlockHeight = 27;
inline constexpr CGFloat inputBlockButtonTopMargin = 90;
inline constexpr CGFloat inputBlockButtonWidth = 24;
inline constexpr CGFloat inputBlockButtonHeight = 22;
inline constexpr CGFloat inputBlockButtonSpacing = 6;
inline constexpr CGFloat mixerIOSeparatorWidth = 9;
// Two buttons and their gap, centred in a strip.
inline constexpr CGFloat inputBlockButtonLeftMargin =
    (channelStripWidth - 2 * inputBlockButtonWidth - inputBlockButtonSpacing) * 0.5;
inline constexpr CGFloat deviceSidebarVerticalMargin = 10;
inline constexpr CGFloat headerHeight = 20;
inline constexpr CGFloat mixer1MeterHeight = 109;
inline constexpr CGFloat mixerMeterMicPreDiff = 28;
inline constexpr CGFloat ioMeterHeight2 = 117;
inline constexpr CGFloat ioMeterHeight3 = 167;
inline constexpr CGFloat ioMeterHeight4 = 218;
inline constexpr CGFloat ioMeterMicPreDiff = 14;
inline constexpr CGFloat meterTopMargin = 8;
inline constexpr CGFloat componentHeight = 90;
inline constexpr CGFloat monitorSidebarWidth = 148;
inline constexpr CGFloat monitorSidebarMeterHorizontalMargin = 10;
inline constexpr CGFloat monitorSidebarButton1X = 7;
inline constexpr CGFloat monitorSidebarButton2X = 54;
inline constexpr CGFloat monitorSidebarButton3X = 101;
inline constexpr CGFloat monitorSidebarButtonWidth = 40;
// The remote-assignment window, also the hover-help window.
inline constexpr CGFloat remoteWindowWidth = 310;
inline constexpr CGFloat remoteWindowHeight = 218;
inline constexpr CGFloat hoverHelpWindowWidth = remoteWindowWidth;
inline constexpr CGFloat hoverHelpWindowHeight = remoteWindowHeight;
inline constexpr CGFloat channelViewHeight = 400;
inline constexpr CGFloat insertsWindowWidth = 130;
inline constexpr CGFloat insertsWindowHeight = 175;

// The letter a unit of a system of several goes by, from its place in
// the chain ("A", "B", "C", ...).
inline std::string UnitLetter(int index) { return std::string(1, static_cast<char>('A' + std::clamp(index, 0, 25))); }

// The name a unit of a system of several goes by ("A Marivane I/O",
// "B Marivane I/O", ...).
inline std::string UnitCaption(int index) { return UnitLetter(index) + " Marivane I/O"; }

}  // namespace ui

// A font shared by many views, made once on first use; null when its face
// is not installed. Use it where a std::shared_ptr<NSFont> goes.
class SharedFont {
 public:
  constexpr SharedFont(const char* face, CGFloat size) : face_(face), size_(size) {}
  const std::shared_ptr<NSFont>& get() const;
  operator std::shared_ptr<NSFont>() const { return get(); }
  NSFont* operator->() const { return get().get(); }
  explicit operator bool() const { return get() != nullptr; }
  const char* face() const { return face_; }

 private:
  const char* face_;
  CGFloat size_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<NSFont> font_;
};

extern SharedFont HNFont9;
extern SharedFont HNFont10;
extern SharedFont HNFont11;
extern SharedFont HNFont13;
extern SharedFont HNMFont10;
extern SharedFont HPFilterFont;
