#include "MonitorSidebar.h"
#include "ViewLook.h"

#include "AppGlobals.h"
#include "MonitorControl.h"
#include "UIConstants.h"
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
  for (const auto& device : devices) {
    if (!device) continue;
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
  CGFloat height = 100;
  if (viewController) height = viewController->cV()->mixerView->cV->frame().size.height;
  CGFloat y = ui::headerHeight + 1;
  for (const auto& block : monitorBlocks) {
    block->setFrameOrigin(NSPoint(1, y));
    y += block->frame().size.height + 1;
  }
  setFrameSize(NSSize(ui::monitorSidebarWidth, height));
  CustomNSView::layout();
}
