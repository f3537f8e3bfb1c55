/*
 * Builds a column with a "Monitor" header, a meter block and one captioned block per monitor
 * control of the given devices. The constructor creates the views and keeps the captioned blocks
 * in monitorBlocks; layout then places them from the end of the column backwards and gives the
 * meters what is left.
 */
#include "MonitorSidebar.h"
#include "ViewLook.h"

#include "AppGlobals.h"
#include "MonitorControl.h"
#include "UIConstants.h"

#include <algorithm>
#include "ViewController.h"

MonitorSidebar::MonitorSidebar(const std::vector<std::shared_ptr<AudioDevice>>& devices)
    : CustomNSView(NSRect(0, 0, ui::monitorSidebarWidth, 100)) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "monitorSidebar";
  header = std::make_shared<ChannelHeader>();
  header->setFrameSize(NSSize(ui::monitorSidebarWidth, ui::headerHeight));
  header->channelLabel->setFrame(NSRect(-3, 2, ui::monitorSidebarWidth + 6, header->textSize + 4));
  header->channelLabel->setStringValue("Monitor");
  header->channelLabel->setEditable(false);
  header->channelLabel->setSelectable(false);
  addSubview(header);
  monitorMeterBlock = std::make_shared<MonitorMeterBlock>(EOutputDisplaySetup::eOutputDisplaySetup_Mvn2MainSpeakers,
                                                          devices.size() > 1);
  monitorMeterBlock->layoutType = MeterLayoutType::input;
  addSubview(monitorMeterBlock);
  for (const auto& device : devices) {
    if (!device) continue;
    // A null monitor still gets its block, with an empty caption; a null device adds none.
    for (const auto& monitor : device->monitorControls()) {
      auto block = std::make_shared<CustomNSView>(NSRect(0, 0, ui::monitorSidebarWidth - 2, 120));
      block->descriptor = "monitorBlock";
      block->setWantsLayer(true);
      block->layer()->setBackgroundColor(NSColor::rgb255(37, 37, 40));
      auto caption = MakeCaption(NSRect(0, 4, ui::monitorSidebarWidth - 2, 14), monitor ? monitor->name() : "", NSColor::rgb255(123, 123, 136), HNFont9);
      block->addSubview(caption);
      monitorBlocks.push_back(block);
      addSubview(block);
    }
  }
}

void MonitorSidebar::layout() {
  // The column takes the mixer view's height, or 100 while there is no view controller.
  CGFloat height = 100;
  if (viewController) height = viewController->cV()->mixerView->cV->frame().size.height;
  // The monitor blocks stand at the bottom; the meters fill the column
  // between them and the header.
  CGFloat y = height;
  // Walking in reverse puts the last block lowest, with one point between blocks: at height 600,
  // two blocks of 120 land at y 479 and 358.
  for (auto it = monitorBlocks.rbegin(); it != monitorBlocks.rend(); ++it) {
    y -= (*it)->frame().size.height + 1;
    (*it)->setFrameOrigin(NSPoint(1, y));
  }
  const CGFloat top = ui::headerHeight + 1;
  // When the blocks leave no room, the height is held at 0 instead of going negative.
  monitorMeterBlock->setFrame(NSRect(0, top, ui::monitorSidebarWidth, std::max<CGFloat>(0, y - 1 - top)));
  monitorMeterBlock->layout();
  setFrameSize(NSSize(ui::monitorSidebarWidth, height));
  CustomNSView::layout();
}
