/*
 * Draws the screen shown without a unit: a narrow system column with a red status dot, and a large
 * panel with a waiting message. The two child views set up their own contents at fixed start
 * sizes. NoHardwareView::layout() then fits them to its frame, which has to be set from outside
 * beforehand, and centres the message in the visible part of the panel.
 */
#include "NoHardwareView.h"
#include "ViewLook.h"

#include "UIConstants.h"

namespace {
// Makes a fixed-size, read-only line of text. Centring works within the frame's width, so a caller
// that wants the text centred elsewhere has to change the frame. The font is left to the caller.
std::shared_ptr<NSText> GreyLine(const NSRect& frame, const std::string& text) {
  auto line = std::make_shared<NSText>(frame);
  line->setVerticallyResizable(false);
  line->setHorizontallyResizable(false);
  line->setDrawsBackground(false);
  line->setBackgroundColor(NSColor::clearColor());
  line->setEditable(false);
  line->setSelectable(false);
  line->setTextColor(NSColor(0.5, 0.5, 0.5, 1));
  line->setString(text);
  line->setAlignment(NSTextAlignmentCenter);
  return line;
}
}  // namespace

SystemSidebar_Stripped::SystemSidebar_Stripped(const NSRect& frame)
    : CustomNSView(frame), header(std::make_shared<ChannelHeader>()) {
  // Set before anything else because the header and the status label take their width of 130 from
  // this frame.
  setFrameSize(NSSize(130, 100));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  header->setFrameSize(NSSize(this->frame().size.width, ui::headerHeight));
  header->setFrameOrigin(NSPoint(0, 0));
  header->channelLabel->setStringValue("System");
  header->channelLabel->setFrameSize(NSSize(header->frame().size.width, header->textSize + 4));
  header->channelLabel->setFrameOrigin(
      NSPoint(0, header->frame().size.height * 0.5 - header->textSize * 0.5 - 4));
  header->channelLabel->setSelectable(false);
  header->channelLabel->setEditable(false);
  header->channelLabel->setFont(HNFont10);
  addSubview(header);
  statusLabel = GreyLine(NSRect(0, ui::headerHeight + 6 + 20, this->frame().size.width, 12), "No System");
  statusLabel->setFont(HNFont10);
  addSubview(statusLabel);
}

void SystemSidebar_Stripped::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(26, 26, 28).setFill();
  NSRectFill(dirtyRect);
  // The fixed numbers suit a column 130 wide: the box spans 11 to 119 and the dot 61 to 69, both
  // centred on 65. Counted from the header height, the box runs from 6 to 52, the dot from 12 to
  // 20 and the label from 26 to 38. A change to one needs the others checked.
  auto box = NSBezierPath::bezierPathWithRoundedRect(NSRect(11, ui::headerHeight + 6, 108, 46), 2, 2);
  NSColor::rgb255(62, 62, 62).setStroke();
  box->stroke();
  NSColor::rgb255(237, 28, 36).setFill();
  NSBezierPath::bezierPathWithOvalInRect(NSRect(61, ui::headerHeight + 12, 8, 8))->fill();
}

LargeBackground::LargeBackground(const NSRect& frame) : CustomNSView(frame) {
  setFrameSize(NSSize(130, 100));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  // This frame is only a start value; NoHardwareView::layout() replaces its origin and size.
  noHardwareTitle = GreyLine(NSRect(50, 10, this->frame().size.width, 20), "Waiting for Zelnar Marivane I/O");
  noHardwareTitle->setFont(NSFont::fontWithName("Helvetica Neue", 14));
  addSubview(noHardwareTitle);
}

void LargeBackground::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(26, 26, 28).setFill();
  NSRectFill(dirtyRect);
}

NoHardwareView::NoHardwareView(const NSRect& frame)
    : CustomNSView(frame),
      systemSidebar(std::make_shared<SystemSidebar_Stripped>()),
      backgroundLarge(std::make_shared<LargeBackground>()) {
  setFrameSize(NSSize(ui::setElsewhere, ui::setElsewhere));
  setFrameOrigin(NSPoint(0, 0));
  PaintLayer(*this, NSColor::blackColor());
  addSubview(systemSidebar);
  addSubview(backgroundLarge);
}

void NoHardwareView::layout() {
  const NSSize size = frame().size;
  systemSidebar->setFrameSize(NSSize(systemSidebar->frame().size.width, size.height));
  systemSidebar->setFrameOrigin(NSPoint(0, 0));
  const CGFloat column = systemSidebar->frame().size.width;
  backgroundLarge->setFrameSize(NSSize(size.width - column, size.height));
  // The panel begins one point after the column and a header height down, yet its size allows for
  // neither, so it reaches past the container's edges.
  backgroundLarge->setFrameOrigin(NSPoint(column + 1, ui::headerHeight));
  // The part of the panel the container does not clip.
  const NSRect panel = backgroundLarge->frame();
  // In a container of 1000 by 600 with a header of 20, the panel is 870 by 600 at 131, 20, of
  // which 869 by 580 is visible. The message then starts at 270 and is 869 wide. The lower limit
  // of 0 covers a container smaller than the panel's origin.
  const CGFloat visibleWidth = std::max<CGFloat>(0, std::min(panel.size.width, size.width - panel.origin.x));
  const CGFloat visibleHeight = std::max<CGFloat>(0, std::min(panel.size.height, size.height - panel.origin.y));
  backgroundLarge->noHardwareTitle->setFrameOrigin(NSPoint(0, visibleHeight * 0.5 - 20));
  backgroundLarge->noHardwareTitle->setFrameSize(NSSize(visibleWidth, 20));
}

void NoHardwareView::drawRect(const NSRect&) {
  NSColor::rgb255(62, 62, 62).setFill();
  // Fills the header part of the gap between the column, which ends at 130, and the panel, which
  // starts at 131; no child view covers that point.
  NSRectFill(NSRect(130, 1, 1, 19));
}
