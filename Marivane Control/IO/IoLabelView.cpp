/*
 * Keeps a column of fixed captions level with the blocks of the I/O page's first strip. The
 * constructor gives the captions rough start positions; layout() then looks up the first column
 * through the global view controller and moves them to the frames it finds there. It reads those
 * frames as they stand, so the column has to be laid out before this view. The divider is painted
 * rather than being a view, so layout() records its position and asks for a redraw.
 */
#include "IoLabelView.h"

#include "AppGlobals.h"
#include "IOMainView.h"
#include "MainWindowView.h"
#include "UIConstants.h"
#include "ViewController.h"

namespace {
std::shared_ptr<NSText> RowLabel(const std::string& text, CGFloat y) {
  auto label = std::make_shared<NSText>(NSRect(0, y, ui::channelStripWidth, 12));
  label->setVerticallyResizable(false);
  label->setString(text);
  label->setDrawsBackground(false);
  label->setEditable(false);
  label->setSelectable(false);
  label->setTextColor(NSColor::rgb255(123, 123, 136));
  label->setAlignment(NSTextAlignmentCenter);
  label->setFont(HNFont9);
  label->setFrameSize(NSSize(ui::channelStripWidth, 12));
  return label;
}

// The first column of the first unit's row on the I/O page, or null.
IOChannelStripView* FirstColumn() {
  if (!viewController || !viewController->mainWindowView || !viewController->mainWindowView->cV) return nullptr;
  const auto& page = viewController->cV()->ioView;
  if (!page || !page->cV || page->cV->ioDeviceViews.empty()) return nullptr;
  const auto& row = page->cV->ioDeviceViews.front();
  return row && !row->channelStrips.empty() ? row->channelStrips.front().get() : nullptr;
}
}  // namespace

IoSidebar::IoSidebar(const NSRect& frame) : CustomNSView(frame) {
  // Some captions share a start height, such as "Analog Level" and "Trim/Gain"; layout() pulls
  // them apart.
  constexpr CGFloat h = ui::headerHeight;
  inputsLabel = RowLabel("Input", h + 40);
  analogLevelLabel = RowLabel("Analog Level", h + 100);
  digitalRefLabel = RowLabel("Digital Ref/Input Settings", h + 141);
  timeGainLabel = RowLabel("Trim/Gain", h + 100);
  outputsLabel = RowLabel("Output", h + 301);
  analogLevelLabel_2 = RowLabel("Analog Level", h + 351);
  digitalRefLabel_2 = RowLabel("Digital Ref", h + 401);
  sourceLabel = RowLabel("Source", h + 401);
  // Replaces the size and origin of the frame passed in.
  setFrameSize(NSSize(ui::channelStripWidth, 100));
  setFrameOrigin(NSPoint(0, 0));
  setWantsLayer(true);
  descriptor = "ioSidebar";
  for (const auto& label : {inputsLabel, analogLevelLabel, digitalRefLabel, timeGainLabel, outputsLabel,
                            analogLevelLabel_2, digitalRefLabel_2, sourceLabel})
    addSubview(label);
}

void IoSidebar::layout() {
  CustomNSView::layout();
  helpRegions.clear();
  IOChannelStripView* strip = FirstColumn();
  // Without a column the captions and the divider stay where they were.
  if (!strip) return;
  // Heights are taken over from the column unchanged, so the top of this view must be level with
  // the top of the column.
  auto place = [](const std::shared_ptr<NSText>& label, CGFloat y) { label->setFrameOrigin(NSPoint(0, y)); };
  if (strip->inputMeter) {
    const NSRect meter = strip->inputMeter->frame();
    // The caption's top edge, not its centre, goes to the middle of the meter: a meter at 30 with
    // height 200 puts it at 130.
    place(inputsLabel, meter.origin.y + meter.size.height / 2);
  }
  if (strip->channelInputBlock) {
    const CGFloat y = strip->channelInputBlock->frame().origin.y;
    // With the block at 200, "Analog Level" comes to 205 and "Trim/Gain" to 245.
    place(analogLevelLabel, y + 5);
    place(timeGainLabel, y + 45);
    place(digitalRefLabel, y + ui::inputBlockButtonTopMargin);
  }
  if (strip->outputHeader) inOutDividerYPos = strip->outputHeader->frame().origin.y - 2;
  if (strip->outputMeter) {
    const NSRect meter = strip->outputMeter->frame();
    place(outputsLabel, meter.origin.y + meter.size.height / 2);
  }
  if (strip->channelOutputBlock) {
    const CGFloat y = strip->channelOutputBlock->frame().origin.y;
    place(analogLevelLabel_2, y + 5);
    place(digitalRefLabel_2, y + ui::inputBlockButtonTopMargin + 2);
    place(sourceLabel, y + ui::inputBlockButtonTopMargin + 27);
  }
  setNeedsDisplay(true);
}

void IoSidebar::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(26, 26, 28).setFill();
  NSRectFill(dirtyRect);
  NSColor::blackColor().setFill();
  NSRectFill(NSRect(0, 0, frame().size.width, ui::headerHeight));
  // Until a layout has found an output header the position is negative, and the divider goes to
  // the middle of the view.
  const CGFloat y = inOutDividerYPos > 0 ? inOutDividerYPos : frame().size.height / 2;
  // In a column 74 wide this leaves 7 points free on both sides.
  NSRectFill(NSRect(7, y, 60, 1));
}
