/*
 * Arranges the settings columns, the label column, the two pages and the monitor column inside one
 * vertically scrolling view. MainWindowView::layout() sizes the content, then calls the content's
 * own layout(), which walks the columns with a running x and gives the remaining width to the
 * pages. The mixer and I/O pages share one rectangle, and showMixerView() or showIOView() picks
 * the visible one. populate() replaces the monitor column without placing it, so a layout has to
 * follow.
 */
#include "MainWindowView.h"
#include "ViewLook.h"

#include "AppGlobals.h"
#include "ShellServices.h"
#include "UIConstants.h"
#include "ViewController.h"

// --- CustomScroller ----------------------------------------------------------

CustomScroller::CustomScroller(const NSRect& frame) : NSScroller(frame) { vertical = true; }

// Left empty on purpose for the override: drawRect() paints the whole track itself.
void CustomScroller::drawKnobSlotInRect(const NSRect&, bool) {}

void CustomScroller::drawKnob() {
  NSRect knob = rectForPart(NSScrollerKnob);
  // Inset across the scroll direction only, so the knob keeps its full length: a vertical knob 15
  // points wide is drawn 9 wide.
  knob = vertical ? knob.insetBy(3, 0) : knob.insetBy(0, 3);
  auto path = NSBezierPath::bezierPathWithRoundedRect(knob, 5, 5);
  NSColor::rgb255(37, 37, 40).setFill();
  path->fill();
}

void CustomScroller::drawRect(const NSRect& dirtyRect) {
  // The track: black behind a knob, as the scroll views around it; with
  // nothing to scroll, the window's colour, so that no black band runs
  // along the window's edge or under a page.
  const bool knob = usableParts() != NSNoScrollerParts;
  (knob ? NSColor::blackColor() : UncoveredAreaColor(*this)).setFill();
  NSRectFill(dirtyRect);
  if (knob) drawKnob();
}

// --- MainWindowContentView ----------------------------------------------------

MainWindowContentView::MainWindowContentView(const NSRect& frame)
    : NSView(frame),
      systemSidebar(std::make_shared<SystemSidebar>()),
      mixerSettingsView(std::make_shared<DeviceSideBar>(NSZeroRect)),
      mixerView(std::make_shared<MixerMainView>()),
      ioView(std::make_shared<IOMainView>()),
      channelSidebar(std::make_shared<ChannelSidebar>(NSZeroRect)),
      backgroundStrip(std::make_shared<NSView>()) {
  setFrameSize(NSSize(100, 100));
  setFrameOrigin(NSPoint(100, 100));
  PaintLayer(*this, NSColor::blackColor(), 1);
  backgroundStrip->setFrameSize(NSSize(this->frame().size.width, ui::headerHeight));
  backgroundStrip->setFrameOrigin(NSPoint(0, 0));
  backgroundStrip->setWantsLayer(true);
  backgroundStrip->layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  // Added first so that it lies behind the columns and shows only where they leave the header band
  // uncovered.
  addSubview(backgroundStrip);
  addSubview(systemSidebar);
  addSubview(mixerSettingsView);
  addSubview(channelSidebar);
  addSubview(mixerView);
  addSubview(ioView);
}

// Page and label column are switched together, and all four flags are set, so the result does not
// depend on what was shown before. The label column is laid out once it is visible.
void MainWindowContentView::showMixerView() {
  ioView->setHidden(true);
  mixerView->setHidden(false);
  channelSidebar->ioSidebar->setHidden(true);
  channelSidebar->mixerSidebar->setHidden(false);
  channelSidebar->mixerSidebar->layout();
}

void MainWindowContentView::showIOView() {
  mixerView->setHidden(true);
  ioView->setHidden(false);
  channelSidebar->mixerSidebar->setHidden(true);
  channelSidebar->ioSidebar->setHidden(false);
  channelSidebar->ioSidebar->layout();
}

void MainWindowContentView::keyUp(NSEvent* event) {
  // Without a controller the key event is dropped here.
  if (viewController) viewController->keyUp(event);
}

void MainWindowContentView::keyDown(NSEvent* event) {
  if (viewController) viewController->keyDown(event);
}

void MainWindowContentView::populate() {
  // The monitor column takes the device list in its constructor, so it is replaced rather than
  // refilled. The old one must leave the view first, or both would stay in it. Before the first
  // populate() the pointer is null, which layout() allows for.
  if (monitorSidebar) monitorSidebar->removeFromSuperview();
  monitorSidebar = std::make_shared<MonitorSidebar>(audioDevices);
  addSubview(monitorSidebar);
  systemSidebar->populate();
  mixerSettingsView->populate();
  channelSidebar->mixerSidebar->populate();
  channelSidebar->ioSidebar->layout();
  mixerView->cV->populate();
  ioView->cV->populate();
}

void MainWindowContentView::layout() {
  // The mixer page's content sets the height for the side columns and for both pages, so the I/O
  // page is as tall as the mixer page.
  const CGFloat H = mixerView->cV->frame().size.height;
  const CGFloat W = frame().size.width;
  CGFloat x = 0;
  if (!systemSidebar->isHidden()) {
    systemSidebar->setFrameSize(NSSize(systemSidebar->frame().size.width, H));
    systemSidebar->setFrameOrigin(NSPoint(0, 0));
    // The extra point leaves a thin gap in which the background shows. Columns of 130 and 200
    // points put the second at 131 and the label column at 332. A hidden column takes neither
    // width nor gap.
    x = systemSidebar->frame().size.width + 1;
  }
  mixerSettingsView->layout();
  if (!mixerSettingsView->isHidden()) {
    mixerSettingsView->setFrameSize(NSSize(mixerSettingsView->frame().size.width, H));
    mixerSettingsView->setFrameOrigin(NSPoint(x, 0));
    x += mixerSettingsView->frame().size.width + 1;
  }
  if (!channelSidebar->isHidden()) {
    channelSidebar->setFrameSize(NSSize(channelSidebar->frame().size.width, H));
    channelSidebar->setFrameOrigin(NSPoint(x, 0));
    x += channelSidebar->frame().size.width;
  }
  if (monitorSidebar) {
    monitorSidebar->layout();
    monitorSidebar->setFrameOrigin(NSPoint(W - ui::monitorSidebarWidth, 0));
  }
  backgroundStrip->setFrameSize(NSSize(W, ui::headerHeight));
  backgroundStrip->setFrameOrigin(NSPoint(0, 0));
  // The pages get what the left columns and the monitor column leave over: with W 1200, x 400 and
  // a monitor column of 100 that is 700. When the columns need more than W, the width stops at 0
  // instead of going negative.
  const NSSize pageSize(std::max<CGFloat>(0, W - x - ui::monitorSidebarWidth), H);
  ioView->setFrameSize(pageSize);
  ioView->setFrameOrigin(NSPoint(x, 0));
  ioView->layout();
  mixerView->setFrameSize(pageSize);
  mixerView->setFrameOrigin(NSPoint(x, 0));
  mixerView->layout();
}

// --- MainWindowView -------------------------------------------------------------

MainWindowView::MainWindowView(const NSRect& frame)
    : NSScrollView(frame), cV(std::make_shared<MainWindowContentView>(NSZeroRect)) {
  setFrameSize(NSSize(100, 100));
  setFrameOrigin(NSPoint(100, 100));
  PaintLayer(*this, NSColor::blackColor());
  setBackgroundColor(NSColor::blackColor());
  setHasVerticalScroller(true);
  setHasHorizontalScroller(false);
  setDocumentView(cV);
  setScrollerKnobStyle(NSScrollerKnobStyleLight);
  setVerticalScroller(std::make_shared<CustomScroller>());
  // The legacy style keeps the scroller beside the content instead of floating over it, which
  // makes contentSize() narrower than the frame.
  setScrollerStyle(NSScrollerStyleLegacy);
}

void MainWindowView::layout() {
  NSScrollView::layout();
  // Below the page, in a window taller than it, the window's colour.
  ShowUncoveredAreaColor(*this);
  const CGFloat H = cV->mixerView->cV->frame().size.height;
  // As wide as the clip view, so the monitor column at the content's right
  // edge ends where the scroller begins and none of it lies under it.
  cV->setFrameSize(NSSize(contentSize().width, H));
  cV->setFrameOrigin(NSPoint(0, 0));
  // Runs after the resize because the content's layout() reads its own frame width to place the
  // monitor column.
  cV->layout();
}

void MainWindowView::scrollWheel(NSEvent* event) {
  // The shell may be null; the view then just scrolls.
  if (ShellServices* shell = controls::Shell()) shell->closeOpenPopup();
  NSScrollView::scrollWheel(event);
}
