#include "EssentialsWindow.h"

#include "AppGlobals.h"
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

EssentialsControlBlock::EssentialsControlBlock() : CustomNSView(NSRect(0, 0, ui::eBlockWidth, ui::eBlockHeight)) {
  descriptor = "essentialsControlBlock";
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  muteOuputButton = std::make_shared<CustomImageButton>(NSRect(30, 20, 40, 30), kToolbarButtonColor,
                                                        "icon-muteall-off-hover", "icon-muteall-off-hover");
  muteOuputButton->canToggle = true;
  muteOuputButton->setCustomButtonOnColor(NSColor::colorWithCalibratedRed(0, 206 / 255.0, 195 / 255.0, 1));
  talkbackButton = std::make_shared<CustomImageButton>(NSRect(30, 70, 40, 30), kToolbarButtonColor,
                                                       "icon-talkback-on", "icon-talkback-off-hover");
  talkbackButton->canToggle = true;
  talkbackButton->setCustomButtonOnColor(NSColor::colorWithCalibratedRed(242 / 255.0, 112 / 255.0, 33 / 255.0, 1));
  addSubview(muteOuputButton);
  addSubview(talkbackButton);
}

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
  document->addSubview(controlsBlock);
  scrollView->setDocumentView(document);
  addSubview(scrollView);
}

void EssentialsView::populate() { setNeedsLayout(true); }

void EssentialsView::layout() {
  const NSSize size = frame().size;
  scrollView->setFrame(NSRect(0, 0, size.width, size.height));
  statusBlock->setFrameOrigin(NSPoint(1, 0));
  if (horizontal)
    controlsBlock->setFrameOrigin(NSPoint(ui::eBlockWidth + 2, 0));
  else
    controlsBlock->setFrameOrigin(NSPoint(1, ui::eBlockHeight + 1));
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
