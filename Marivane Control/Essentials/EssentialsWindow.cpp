#include "EssentialsWindow.h"

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "MonitorControl.h"
#include "MainMenu.h"
#include "UIConstants.h"
#include "ViewController.h"

namespace {
const NSColor kToolbarButtonColor = NSColor::rgb255(62, 62, 66);
}

EssentialsStatusBlock::EssentialsStatusBlock() : CustomNSView(NSRect(0, 0, ui::eBlockWidth, ui::eBlockHeight)) {
  descriptor = "essentialsStatusBlock";
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  alignmentButton = std::make_shared<CustomButton>(NSRect(10, 10, 80, 18), "Horizontal");
  alignmentButton->canToggle = true;
  addSubview(alignmentButton);
}

namespace {
constexpr CGFloat kMeterTop = 26;

std::string UnitLetter(std::size_t p) { return std::string(1, static_cast<char>('A' + std::min<std::size_t>(p, 1))); }
}  // namespace

EssentialsStandInBlock::EssentialsStandInBlock(CGFloat width, const std::string& title) {
  setFrameSize(NSSize(width, ui::eBlockHeight));
  descriptor = "essentialsBlock";
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  caption = std::make_shared<NSTextField>(NSRect(0, 4, width, 14));
  caption->setBezeled(false);
  caption->setDrawsBackground(false);
  caption->setEditable(false);
  caption->setSelectable(false);
  caption->setAlignment(NSTextAlignmentCenter);
  caption->setTextColor(NSColor::rgb255(123, 123, 136));
  caption->setFont(HNFont9);
  caption->setStringValue(title);
  addSubview(caption);
}

namespace {
// A half-width block with one meter in its middle (a mic-pre channel, a
// monitor).
std::shared_ptr<EssentialsStandInBlock> MeteredBlock(const std::string& title, MeterType type) {
  auto block = std::make_shared<EssentialsStandInBlock>(ui::eBlockWidth / 2, title);
  block->meter = std::make_shared<Meter>(type);
  block->meter->setHeights(MeterSizes[1].height);
  block->meter->setFrameOrigin(NSPoint((ui::eBlockWidth / 2 - block->meter->frame().size.width) / 2, kMeterTop));
  block->addSubview(block->meter);
  return block;
}

}  // namespace

EssentialsView::EssentialsView(const NSRect& frame)
    : CustomNSView(frame),
      scrollView(std::make_shared<NSScrollView>(frame)),
      statusBlock(std::make_shared<EssentialsStatusBlock>()),
      controlsBlock(std::make_shared<EssentialsControlBlock>()) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(37, 37, 40));
  descriptor = "essentialsView";
  scrollView->setHasHorizontalScroller(true);
  scrollView->setBackgroundColor(NSColor::blackColor());
  auto document = std::make_shared<NSView>(NSRect(0, 0, 2 * ui::eBlockWidth + 3, ui::eBlockHeight));
  document->addSubview(statusBlock);
  scrollView->setDocumentView(document);
  addSubview(scrollView);
  addSubview(controlsBlock);
}

void EssentialsView::populate() {
  for (const auto* list : {&channelBlocksA, &channelBlocksB, &monitorBlocks})
    for (const auto& block : *list) block->removeFromSuperview();
  for (const auto* list : {&meterBlocksA, &meterBlocksB})
    for (const auto& block : *list) block->removeFromSuperview();
  channelBlocksA.clear();
  channelBlocksB.clear();
  meterBlocksA.clear();
  meterBlocksB.clear();
  monitorBlocks.clear();
  meterSlotsA.clear();
  meterSlotsB.clear();
  NSView* document = scrollView->documentView();
  const bool several = audioDevices.size() > 1;
  for (std::size_t p = 0; p < audioDevices.size(); ++p) {
    const auto& device = audioDevices[p];
    if (!device) continue;
    const bool unitA = p == 0;
    const std::string letter = several ? UnitLetter(p) + " " : "";
    const EssentialsMeterLayout layout = essentialsMeterLayout(*device);
    (unitA ? meterSlotsA : meterSlotsB) = layout.meterSlots;
    meterSlotsMicPre[unitA ? 0 : 1] = layout.micPreUnit;
    if (layout.micPreUnit) {
      auto& blocks = unitA ? channelBlocksA : channelBlocksB;
      for (std::size_t k = 0; k < layout.meterSlots.size(); ++k) {
        if (!layout.meterSlots[k]) continue;
        auto block = MeteredBlock(letter + std::to_string(k + 1), MeterType::mono);
        blocks.push_back(block);
        if (document) document->addSubview(block);
      }
    } else {
      auto& blocks = unitA ? meterBlocksA : meterBlocksB;
      const auto& inputs = device->inputChannels();
      for (std::size_t g = 0; g < layout.groups.size(); ++g) {
        const EssentialsMeterGroup& group = layout.groups[g];
        auto block = std::make_shared<EssentialsMeterBlock>(group.kind, group.first);
        blocks.push_back(block);
        if (document) document->addSubview(block);
        const MeterType type = group.kind == MeterBlockType::isAnalog ? MeterType::mono : MeterType::stereo;
        for (const int input : group.inputs)
          if (input >= 0 && static_cast<std::size_t>(input) < inputs.size()) block->addChannel(inputs[input], type);
        block->startChannelIndx = group.first;
        block->endChannelIndx = group.last;
        block->setBlockLabel(UnitLetter(p), group.kind, std::nullopt);
        block->hardwareSync();
      }
    }
    // Monitors: the headphones, the speaker set (unit A) before the main
    // output; unit B's main output has no block.
    for (const auto& monitor : device->monitorControls()) {
      if (!monitor) continue;
      const bool main = monitor == std::static_pointer_cast<MonitorControl>(device->mainOut());
      if (main && !unitA) continue;
      if (main) {
        auto speakers = std::make_shared<EssentialsStandInBlock>(ui::eBlockWidth / 2, "Speakers");
        monitorBlocks.push_back(speakers);
        if (document) document->addSubview(speakers);
      }
      auto block = MeteredBlock(letter + monitor->name(), MeterType::stereo);
      block->isSecondDevice = !unitA;
      block->monitor = monitor;
      monitorBlocks.push_back(block);
      if (document) document->addSubview(block);
    }
  }
  controlsBlock->populate();
  setNeedsLayout(true);
}

void EssentialsView::layout() {
  const NSSize size = frame().size;
  controlsBlock->setFrameOrigin(NSPoint(1, 21));
  controlsBlock->layout();
  const CGFloat left = controlsBlock->frame().maxX() + 1;
  scrollView->setFrame(NSRect(left, 0, std::max<CGFloat>(0, size.width - left), size.height));
  statusBlock->setFrameOrigin(NSPoint(1, 0));
  // One row: the status block, the units' meter and monitor blocks, the
  // control block.
  CGFloat x = ui::eBlockWidth + 2;
  auto place = [&x](NSView* block) {
    block->setFrameOrigin(NSPoint(x, 0));
    x += block->frame().size.width + 1;
  };
  for (const auto& block : channelBlocksA) place(block.get());
  for (const auto& block : meterBlocksA) place(block.get());
  for (const auto& block : channelBlocksB) place(block.get());
  for (const auto& block : meterBlocksB) place(block.get());
  for (const auto& block : monitorBlocks) place(block.get());
  if (NSView* document = scrollView->documentView()) document->setFrameSize(NSSize(x, ui::eBlockHeight));
  CustomNSView::layout();
}

void EssentialsView::setOrientation(bool wantsHorizontal) {
  if (wantsHorizontal == horizontal) return;
  NSWindow* w = window();
  if (w) w->saveFrameUsingName(frameName());
  horizontal = wantsHorizontal;
  setNeedsLayout(true);
  if (w) w->setFrameUsingName(frameName());
}

void EssentialsView::keyDown(NSEvent* event) {
  if (viewController) viewController->keyDown(event);
}

void EssentialsView::keyUp(NSEvent* event) {
  if (viewController) viewController->keyUp(event);
}

EssentialsWindow::EssentialsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                                   bool defer)
    : NSWindow(contentRect, style, backing, defer) {
  setTitle("Essentials");
  setBackgroundColor(NSColor::rgb255(37, 37, 40));
  setReleasedWhenClosed(false);
  setMinSize(NSSize(kMinimumWidth, kMinimumHeight));
  if (frame().size.width < kMinimumWidth || frame().size.height < kMinimumHeight)
    setContentSize(NSSize(std::max(frame().size.width, kMinimumWidth), std::max(frame().size.height, kMinimumHeight)));
  essentialsView = std::make_shared<EssentialsView>(NSRect(0, 0, frame().size.width, frame().size.height));
  essentialsView->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
  contentView()->addSubview(essentialsView);
  // Keys typed here act as in every window of the application.
  setInitialFirstResponder(essentialsView.get());
  makeFirstResponder(essentialsView.get());
  setDelegate(this);
}

void EssentialsWindow::windowWillClose(NSWindow*) {
  saveFrameUsingName(essentialsView->frameName());
  setMenuItemState("Window", "Essentials", 0);
  if (viewController && viewController->essentialsButton) SetSilently(viewController->essentialsButton.get(), false);
}
