/*
 * Builds and arranges the Essentials window: for each unit a title block, a scrolling run of input
 * blocks and its monitor blocks, plus one control block for the whole window. populate() rebuilds
 * the blocks from audioDevices, then sizes them, sets the window limits, restores the window frame
 * and calls layout(). layout() places everything from the current frames and the window's size, so
 * it can run again on its own, as it does when a unit goes offline. Units are rows when horizontal
 * and columns when vertical. Each block's unit number ties it to its row or column, because all
 * units after the first share the B lists.
 */
#include "EssentialsView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AppGlobals.h"
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "EssentialsWindow.h"
#include "MainWindowView.h"
#include "MonitorControl.h"
#include "UIConstants.h"
#include "ViewController.h"

namespace {
const NSColor kStripColor = NSColor::rgb255(37, 37, 40);
constexpr CGFloat W = ui::eBlockWidth;
constexpr CGFloat H = ui::eBlockHeight;
constexpr CGFloat S = ui::essentialsScrollWidth;
constexpr CGFloat T = ui::titlebarHeight;

const char* HardwareTypeName(HardwareChannelType type) {
  switch (type) {
    case HardwareChannelType::isAnalog: return "isAnalog";
    case HardwareChannelType::isDigital: return "isDigital";
    case HardwareChannelType::isPlayBack: return "isPlayBack";
    case HardwareChannelType::isMaster: return "isMaster";
    case HardwareChannelType::isBlank: return "isBlank";
  }
  return "isBlank";
}

// The module type an input reports: 7 for a blank input, else its value;
// unknown without one or for a number no module has.
std::string ModuleTypeName(AudioInputChannel& input) {
  std::optional<UInt32> value;
  if (input.hardwareType == HardwareChannelType::isBlank) {
    value = 7;
  } else if (auto type = input._moduleType()) {
    value = type->value();
  }
  // Numbers 11 to 14 and those above 15 fall through to the unknown name.
  if (value && (*value <= 10 || *value == 15)) {
    if (*value == 0) return "IOModuleType_none";
    if (*value == 15) return "IOModuleType_TestJig";
    return "IOModuleType_" + std::to_string(*value);
  }
  return "IOModuleType_Unknown";
}

// The format of a unit's optical port: by the fourth digital input's
// S/PDIF flag, else by the sample rate of the unit that owns it.
OpticalPortFormat UnitOpticalFormat(AudioDevice& unit) {
  std::vector<std::shared_ptr<AudioInputChannel>> digital;
  for (const auto& input : unit.inputChannels())
    if (input && input->hardwareType == HardwareChannelType::isDigital) digital.push_back(input);
  // The fourth digital input stands for the port, so a unit with fewer has no format to report.
  if (digital.size() < 4) return OpticalPortFormat::NA;
  AudioInputChannel& fourth = *digital[3];
  auto flag = fourth.opticalIsSPDIF();
  if (flag && flag->value().value_or(false)) return OpticalPortFormat::SPDIF;
  auto owner = std::dynamic_pointer_cast<AudioDevice>(fourth._owner.lock());
  auto rate = owner ? owner->sampleRate() : nullptr;
  auto nominal = rate ? rate->nominalRate() : nullptr;
  const std::optional<Float64> hz = nominal ? nominal->value() : std::nullopt;
  // A rate that is no finite number has no whole-number value to sort by.
  if (!hz || !std::isfinite(*hz)) return OpticalPortFormat::NA;
  // The fraction is dropped before comparing, so 48000.5 still counts as 48000 and gives ADAT.
  // 96000 gives SMUX, and 96001 gives NA.
  const double whole = std::trunc(*hz);
  if (whole <= 48000) return OpticalPortFormat::ADAT;
  if (whole > 96000) return OpticalPortFormat::NA;
  return OpticalPortFormat::SMUX;
}

bool IsOffline(const std::shared_ptr<AudioDevice>& device) {
  auto flag = device ? device->offline() : nullptr;
  return flag && flag->value().value_or(false);
}

NSSize Clamped(NSSize size, NSSize low, NSSize high) {
  // The lower limit is applied last and wins if the limits cross: a width of 500 between low 400
  // and high 300 comes out as 400.
  return NSSize(std::max(low.width, std::min(size.width, high.width)),
                std::max(low.height, std::min(size.height, high.height)));
}

// Places the visible blocks of one unit one after the other from `start`
// along the axis; returns the run's extent.
template <class List, class Place>
CGFloat Run(const List& list, std::size_t unit, CGFloat start, bool across, Place place) {
  // Every placed block is followed by a gap of 1, the last one too. Two blocks of width 100 from 0
  // land at 0 and 101, and 202 is returned, which is where a following run can start directly.
  CGFloat at = start;
  for (const auto& block : list) {
    if (!block || block->isHidden() || block->unit != unit) continue;
    place(*block, at);
    at += (across ? block->frame().size.width : block->frame().size.height) + 1;
  }
  return at;
}

// How far the row (column) of the unit at position u, the third or a later
// one, lies beyond the second unit's: a block and its gap per unit between.
CGFloat BeyondSecond(std::size_t u, CGFloat block) {
  // With a block of 100 the third unit (u = 2) lies 101 beyond the second, the fourth 202. Callers
  // also pass n - 1 to get the extra extent of n units, which is 0 for two units.
  return u < 2 ? 0 : static_cast<CGFloat>(u - 1) * (block + 1);
}

// How many entries of the list belong to the unit at position u.
template <class List>
std::size_t CountOf(const List& list, std::size_t u) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [u](const auto& block) { return block && block->unit == u; }));
}
}  // namespace

// --- The input strip ---

void InputBlockContainer::drawRect(const NSRect&) {
  EssentialsView* view = essentialsView.get();
  if (!view) return;
  kStripColor.setFill();
  for (std::size_t i = 0; i < audioDevices.size(); ++i) {
    const auto& device = audioDevices[i];
    // A mic-pre unit has channel blocks and any other unit meter blocks, so the band's length is
    // counted from the list that its kind fills.
    const bool micPre = device && device->isMicPreUnit();
    const std::size_t count = micPre ? CountOf(i == 0 ? view->channelBlocksA : view->channelBlocksB, i)
                                     : CountOf(i == 0 ? view->meterBlocksA : view->meterBlocksB, i);
    // The same row step as layout() uses for the horizontal runs, so each band lies behind its
    // unit's blocks.
    const CGFloat y = static_cast<CGFloat>(i) * (H + 1);
    NSRectFill(NSRect(0, y, (W + 1) * static_cast<CGFloat>(count), 18));
  }
}

InputBlockScrollView::InputBlockScrollView(const NSRect& frame)
    : NSScrollView(frame), container(std::make_shared<InputBlockContainer>()) {
  // The frame given to the constructor is replaced here, and layout() sets the real one later.
  setFrameSize(NSSize(350, 185));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::colorWithCalibratedRed(26 / 255.0, 26 / 255.0, 28 / 255.0, 0));
  setBackgroundColor(NSColor::blackColor());
  setDrawsBackground(false);
  setHasHorizontalScroller(true);
  setHasVerticalScroller(true);
  setDocumentView(container);
  container->setWantsLayer(true);
  setScrollerKnobStyle(NSScrollerKnobStyleLight);
  setHorizontalScrollElasticity(NSScrollElasticityNone);
  setVerticalScrollElasticity(NSScrollElasticityNone);
  setHorizontal(true);
  setScrollerStyle(NSScrollerStyleLegacy);
}

void InputBlockScrollView::setHorizontal(bool horizontal) {
  // A new scroller is made on each call and installed for the chosen axis, after the has-scroller
  // flags have been switched to that axis.
  auto scroller = std::make_shared<CustomScroller>();
  scroller->setScrollerStyle(NSScrollerStyleLegacy);
  scroller->vertical = !horizontal;
  setHasVerticalScroller(!horizontal);
  setHasHorizontalScroller(horizontal);
  if (horizontal) {
    setHorizontalScroller(scroller);
  } else {
    setVerticalScroller(scroller);
  }
  scroller->setHidden(false);
}

void InputBlockScrollView::scrollWheel(NSEvent* event) {
  // An open pop-up would stay where it is while the blocks beneath it move, so it is closed before
  // scrolling.
  if (viewController) viewController->closeOpenPopup();
  NSScrollView::scrollWheel(event);
}

void InputBlockScrollView::drawRect(const NSRect&) {
  NSColor::blackColor().setFill();
  NSRectFill(NSRect(0, 0, frame().size.width, 18));
}

// --- The view ---

EssentialsView::EssentialsView(const NSRect& frame)
    : CustomNSView(frame),
      statusBlock(std::make_shared<EssentialsStatusBlock>()),
      statusBlockB(std::make_shared<EssentialsStatusBlock>()),
      controlsBlock(std::make_shared<EssentialsControlBlock>()),
      offlineOverlayA(std::make_shared<OfflineOverlay>()),
      offlineOverlayB(std::make_shared<OfflineOverlay>()),
      scrollView(std::make_shared<InputBlockScrollView>(NSZeroRect)) {
  descriptor = "essentialsView";
  // The container needs the way back to this view, because its drawing counts the blocks in the
  // view's lists.
  scrollView->container->essentialsView.reset(this);
  setFrameSize(NSSize(1000, 200));
  setFrameOrigin(NSPoint(0, 0));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  addSubview(statusBlock);
  // Status block B is marked here but not added; populate() adds it when there is a second unit
  // and takes it out when there is not.
  statusBlockB->isSecondDevice = true;
  addSubview(controlsBlock);
  addSubview(scrollView);
  offlineOverlayA->setHidden(true);
  offlineOverlayB->setHidden(true);
}

bool EssentialsView::severalUnits() const { return audioDevices.size() >= 2; }

int EssentialsView::laterUnitMonitorBlocks() const {
  int most = 0;
  // The unit counts are compared, not summed: later units with 2 and 4 monitor blocks give 4.
  // Starting at 1 leaves out the first unit, and with a single unit the result is 0.
  for (std::size_t u = 1; u < audioDevices.size(); ++u) most = std::max(most, static_cast<int>(CountOf(monitorBlocks, u)));
  return most;
}

EssentialsStatusBlock* EssentialsView::statusBlockOf(std::size_t k) const {
  if (k == 0) return statusBlock.get();
  if (k == 1) return statusBlockB.get();
  // Positions 0 and 1 have their own members, so the vector starts at position 2. A position
  // beyond it gives null; the loops in layout() stay within 2 + the vector's size and can use the
  // result unchecked.
  return k - 2 < laterStatusBlocks.size() ? laterStatusBlocks[k - 2].get() : nullptr;
}

OfflineOverlay* EssentialsView::offlineOverlayOf(std::size_t k) const {
  if (k == 0) return offlineOverlayA.get();
  if (k == 1) return offlineOverlayB.get();
  return k - 2 < laterOfflineOverlays.size() ? laterOfflineOverlays[k - 2].get() : nullptr;
}

bool EssentialsView::isSpeakerSetBlockHidden() const {
  // The first speaker-set block decides. Without one the answer is false, so the size sums count a
  // place for it.
  for (const auto& block : monitorBlocks)
    if (block && block->isSpeakerSetBlock) return block->isHidden();
  return false;
}

EssentialsMonitorBlock* EssentialsView::monitorBlockFor(const std::shared_ptr<MonitorControl>& monitor,
                                                        bool unitA) const {
  if (!monitor) return nullptr;
  for (const auto& block : monitorBlocks) {
    auto* shown = dynamic_cast<EssentialsMonitorBlock*>(block.get());
    // isSecondDevice is set for every unit after the first, so unitA = false covers all of them
    // and the monitor itself tells them apart.
    if (shown && shown->isSecondDevice != unitA && shown->monitor == monitor) return shown;
  }
  return nullptr;
}

const EssentialsSlotList* EssentialsView::meterSlotsOf(std::size_t k) const {
  if (k == 0) return &meterSlotsA;
  // The later units' lists are stored from position 1 on, hence k - 1. populate() adds an empty
  // list for a null unit to keep these positions aligned.
  return k - 1 < meterSlotsB.size() ? &meterSlotsB[k - 1] : nullptr;
}

CGFloat EssentialsView::dimensionOfTitleStatusMonitorBlocks(bool alongRow) const {
  // monitorBlocksA includes the speaker-set block even while it is hidden, so s makes up for it.
  // With 3 monitor blocks, s = 1 gives 5 places: status, controls and all three. Hidden, s = 0
  // gives 4.
  const CGFloat s = isSpeakerSetBlockHidden() ? 0 : 1;
  // The later units' rows (columns) by the longest of them.
  const CGFloat a = monitorBlocksA, b = laterUnitMonitorBlocks();
  if (alongRow) {
    const CGFloat rowA = (s + 1 + a) * (W + 1) + 1 + S;
    // A later row has no control block, so it must hold at least two more monitor blocks than the
    // first before it is the longer one. With s = 1, a = 3 and b = 5 it has 6 places against 5.
    if (severalUnits() && b - a >= 2) return (W + 1) * (s + b) + 1;
    return rowA;
  }
  if (blocks.size() < 2) return 0;
  // The 18 taken off matches layout(), which pulls the control block up by 18 in the vertical
  // arrangement.
  const CGFloat columnA = (s + 1 + a) * (H + 1) + 1 - 18;
  if (severalUnits() && b - a >= 1) return (H + 1) * (s + b) + 1;
  return columnA;
}

void EssentialsView::setMinAndMaxWindowSize() {
  NSWindow* w = window();
  auto screen = NSScreen::mainScreen();
  const NSSize screenSize = screen ? screen->frame().size : NSSize(0, 0);
  const std::size_t n = audioDevices.size();
  if (horizontal) {
    // In a row arrangement the height is both minimum and maximum, so the window can be resized in
    // width alone. n - 1 is used just for two or more units and cannot wrap below zero.
    const CGFloat h = T + H + S + (severalUnits() ? H + BeyondSecond(n - 1, H) : 0);
    if (w) {
      w->setMinSize(NSSize(dimensionOfTitleStatusMonitorBlocks(true) + W + 1, h));
      w->setMaxSize(NSSize(screenSize.width, h));
    }
  } else {
    CGFloat width = blocks.empty() ? W : W + S + 2;
    if (severalUnits()) width += W + 1 + BeyondSecond(n - 1, W);
    // The screen height caps the minimum, so that it cannot exceed the maximum set below for a
    // column taller than the screen.
    const CGFloat low = std::min(dimensionOfTitleStatusMonitorBlocks(false) + H + 1, screenSize.height);
    if (w) {
      w->setMinSize(NSSize(width, low));
      w->setMaxSize(NSSize(width, screenSize.height));
    }
    if (NSView* document = scrollView->documentView())
      document->setFrameSize(NSSize(document->frame().size.width, screenSize.height));
  }
  if (w) w->layoutIfNeeded();
}

void EssentialsView::calcuateTotalCurrentSize() {
  // Places counted besides the input blocks; a hidden speaker set takes up one fewer.
  const CGFloat k = isSpeakerSetBlockHidden() ? 2 : 3;
  const std::size_t n = audioDevices.size();
  // The input blocks of the unit at position u.
  auto countOf = [&](std::size_t u) {
    // The A lists hold one unit's blocks and can be counted whole. The B lists mix all later units
    // and are counted by unit number.
    if (u == 0) return static_cast<CGFloat>(channelBlocksA.size() + meterBlocksA.size());
    return static_cast<CGFloat>(CountOf(channelBlocksB, u) + CountOf(meterBlocksB, u));
  };
  if (horizontal) {
    auto row = [&](CGFloat count) {
      // The status and control sizes are read from their current frames, so resizeSubviews() has
      // to run first after an orientation change.
      return controlsBlock->frame().size.width + statusBlock->frame().size.width + 1 + (count + k) * (W + 1) + 1 + 1;
    };
    totalCurrentWidth = row(countOf(0));
    totalCurrentHeight = H + T + S;
    if (severalUnits()) {
      // The longest row decides the width, while the further rows add to the height.
      for (std::size_t u = 1; u < n; ++u) totalCurrentWidth = std::max(totalCurrentWidth, row(countOf(u)));
      totalCurrentHeight += H + BeyondSecond(n - 1, H);
    }
    return;
  }
  totalCurrentWidth = blocks.empty() ? W : W + S + 2;
  auto column = [&](CGFloat count) {
    return controlsBlock->frame().size.height + statusBlock->frame().size.height + 1 + (count + k) * (H + 1) + 1 + 1 +
           S;
  };
  totalCurrentHeight = column(countOf(0));
  if (severalUnits()) {
    for (std::size_t u = 1; u < n; ++u) totalCurrentHeight = std::max(totalCurrentHeight, column(countOf(u)));
    totalCurrentWidth += W + 1 + BeyondSecond(n - 1, W);
  }
}

void EssentialsView::restoreWindowFrame() {
  auto* w = dynamic_cast<EssentialsWindow*>(window());
  if (!w) return;
  // The natural size is worked out on every call, though it is applied just when no saved frame is
  // found. The window limits must already be set, as both paths below clamp to them.
  w->essentialsView->calcuateTotalCurrentSize();
  if (w->setFrameUsingName(frameName())) {
    // A frame saved under other limits is cut to these.
    const NSSize size = Clamped(w->frame().size, w->minSize(), w->maxSize());
    if (size != w->frame().size) w->setContentSize(size);
    return;
  }
  // A natural size outside the limits (a column taller than the screen, a
  // row narrower than its fixed blocks) would hide blocks: cut to them.
  w->setContentSize(Clamped(NSSize(totalCurrentWidth, totalCurrentHeight), w->minSize(), w->maxSize()));
  w->center();
}

void EssentialsView::setOrientation(bool wantsHorizontal) {
  auto* w = dynamic_cast<EssentialsWindow*>(window());
  // The window state is saved before the flag flips, while the window still has the shape of the
  // old orientation.
  if (wantsHorizontal != horizontal && w) w->saveWindowState();
  horizontal = wantsHorizontal;
  // The order matters: the limits, the scroller and the restored frame all follow the new
  // orientation, the frame is clamped to the new limits, and layout() then places the blocks in
  // the resulting window.
  if (!audioDevices.empty()) resizeSubviews();
  setMinAndMaxWindowSize();
  scrollView->setHorizontal(wantsHorizontal);
  restoreWindowFrame();
  layout();
}

void EssentialsView::resizeSubviews() {
  const std::size_t n = audioDevices.size();
  const bool several = severalUnits();
  // The last unit's row (column) reaches over the strip's scroller; those
  // before it keep a block's length.
  auto reaches = [n](std::size_t u) { return u > 0 && u + 1 == n; };
  if (horizontal) {
    // A single unit's block also spans the scroller's thickness. With several units the first one
    // stays at block size, because the scroller lies beside the last unit.
    statusBlock->setFrameSize(several ? NSSize(W, H) : NSSize(W, H + S));
    for (std::size_t u = 1; u < n; ++u)
      if (EssentialsStatusBlock* later = statusBlockOf(u)) later->setFrameSize(NSSize(W, reaches(u) ? H + S : H));
    controlsBlock->setFrameSize(several ? NSSize(W + S, H) : NSSize(W + S, H + S));
  } else {
    statusBlock->setFrameSize(several ? NSSize(W, H - T) : NSSize(W + S, H - T));
    for (std::size_t u = 1; u < n; ++u)
      if (EssentialsStatusBlock* later = statusBlockOf(u)) later->setFrameSize(NSSize(reaches(u) ? W + S : W, H - T));
    controlsBlock->setFrameSize(several ? NSSize(W, H) : NSSize(W + S, H));
  }
  // The three control buttons keep a total margin of 20 in whichever width the control block was
  // just given.
  const CGFloat buttonWidth = controlsBlock->frame().size.width - 20;
  for (CustomButton* button : {static_cast<CustomButton*>(controlsBlock->talkbackButton.get()),
                               controlsBlock->sourceButton.get(),
                               static_cast<CustomButton*>(controlsBlock->muteOuputButton.get())})
    button->setFrameSize(NSSize(buttonWidth, button->frame().size.height));
  for (const auto& block : monitorBlocks) {
    if (!block) continue;
    // A lone unit's monitor blocks are all lengthened; among several units just the last unit's
    // are.
    const bool longer = several ? reaches(block->unit) : true;
    if (horizontal) {
      block->setDimensions(false, longer);
    } else {
      block->setDimensions(longer, false);
    }
  }
}

void EssentialsView::layout() {
  NSWindow* w = window();
  if (!w) return;
  const NSSize size = w->frame().size;
  // The view takes the size of the whole window frame, so the title bar's height is part of its
  // coordinates and top starts below it.
  if (frame().size != size) setFrameSize(size);
  const CGFloat width = size.width, height = size.height;
  const CGFloat top = T + 1;
  const std::size_t n = audioDevices.size();
  const bool several = n >= 2;
  // Every unit has a run of input blocks, one row or column; none without units.
  const std::size_t runs = std::max<std::size_t>(n, 1);
  NSView* document = scrollView->documentView();
  const CGFloat d = dimensionOfTitleStatusMonitorBlocks(horizontal);
  const NSRect status = statusBlock->frame();
  // Without monitor blocks the plain block size stands in for the first one's.
  const CGFloat firstMonitorWidth = monitorBlocks.empty() ? W : monitorBlocks.front()->frame().size.width;
  const CGFloat firstMonitorHeight = monitorBlocks.empty() ? H : monitorBlocks.front()->frame().size.height;
  auto channelsOf = [&](std::size_t u) -> const auto& { return u == 0 ? channelBlocksA : channelBlocksB; };
  auto metersOf = [&](std::size_t u) -> const auto& { return u == 0 ? meterBlocksA : meterBlocksB; };
  // Where each unit's monitor blocks go next along the axis.
  std::vector<CGFloat> next(runs);

  if (horizontal) {
    // Rows: unit A's, unit B's below it, every later unit's a row further.
    const CGFloat statusRowB = status.size.height + top + 1;
    const CGFloat monitorRowB = firstMonitorHeight + top + 1;
    statusBlock->setFrameOrigin(NSPoint(1, top));
    for (std::size_t u = 1; u < 2 + laterStatusBlocks.size(); ++u)
      statusBlockOf(u)->setFrameOrigin(NSPoint(1, statusRowB + BeyondSecond(u, H)));
    // The strip gets what the fixed blocks leave of the window's width.
    const CGFloat scrollWidth = width - d;
    CGFloat extent = 0;
    for (std::size_t u = 0; u < runs; ++u) {
      const CGFloat y = static_cast<CGFloat>(u) * (H + 1);
      auto place = [y](NSView& block, CGFloat x) { block.setFrameOrigin(NSPoint(x, y)); };
      // The channel run's end is the start of the meter run, so both kinds can follow each other
      // in one row. The longest row becomes the document's width, which sets how far the strip
      // scrolls.
      extent = std::max(extent, Run(metersOf(u), u, Run(channelsOf(u), u, 0, true, place), true, place));
    }
    const CGFloat rows = several ? 2 * H + BeyondSecond(n - 1, H) : H;
    scrollView->setFrame(NSRect(status.size.width + 2, top, scrollWidth, S + rows));
    if (document) document->setFrameSize(NSSize(extent, rows));
    // Every unit's monitor blocks begin just past the strip. With a status block 100 wide and a
    // strip of 484 that is 586 in every row.
    std::fill(next.begin(), next.end(), status.size.width + 2 + scrollWidth);
    for (const auto& block : monitorBlocks) {
      // A hidden block takes no place, and the blocks after it close up. The unit check keeps
      // next[u] within its bounds if the units and blocks do not match.
      if (!block || block->isHidden() || block->unit >= runs) continue;
      const std::size_t u = block->unit;
      block->setFrameOrigin(NSPoint(next[u], u == 0 ? top : monitorRowB + BeyondSecond(u, H)));
      next[u] += block->frame().size.width + 1;
    }
    // The control block ends the first unit's row, so it can be placed after that row's monitor
    // blocks have moved next[0] on.
    controlsBlock->setFrameOrigin(NSPoint(next[0], top));
  } else {
    // Columns: unit A's, unit B's right of it, every later unit's a column further.
    statusBlock->setFrameOrigin(NSPoint(1, top));
    for (std::size_t u = 1; u < 2 + laterStatusBlocks.size(); ++u)
      statusBlockOf(u)->setFrameOrigin(NSPoint(status.size.width + 2 + BeyondSecond(u, W), top));
    const CGFloat scrollTop = status.size.height + top + 1;
    // A screen lower than the fixed blocks leaves the strip no length.
    const CGFloat scrollLength = std::max<CGFloat>(0, height - d);
    const CGFloat columns = several ? 2 * W + BeyondSecond(n - 1, W) : W;
    scrollView->setFrame(NSRect(1, scrollTop, S + columns, scrollLength));
    // The second column starts past the first: a block of 100 placed at 1 ends at 101, and 102
    // leaves a gap of 1. Without blocks in the list the value goes unused by any block.
    const CGFloat channelX = channelBlocksB.empty() ? 0 : channelBlocksB.front()->frame().size.width + 2;
    const CGFloat meterX = meterBlocksB.empty() ? 0 : meterBlocksB.front()->frame().size.width + 2;
    CGFloat extent = 0;
    for (std::size_t u = 0; u < runs; ++u) {
      auto at = [](CGFloat x) { return [x](NSView& block, CGFloat y) { block.setFrameOrigin(NSPoint(x, y)); }; };
      const CGFloat beyond = BeyondSecond(u, W);
      const CGFloat run = Run(channelsOf(u), u, 0, false, at(u == 0 ? 1 : channelX + beyond));
      extent = std::max(extent, Run(metersOf(u), u, run, false, at(u == 0 ? 1 : meterX + beyond)));
    }
    if (document) document->setFrameSize(NSSize(columns, extent));
    // The monitor blocks continue straight below the strip, each column with its own position.
    std::fill(next.begin(), next.end(), scrollTop + scrollLength);
    for (const auto& block : monitorBlocks) {
      if (!block || block->isHidden() || block->unit >= runs) continue;
      const std::size_t u = block->unit;
      block->setFrameOrigin(NSPoint(u == 0 ? 1 : firstMonitorWidth + 2 + BeyondSecond(u, W), next[u]));
      next[u] += block->frame().size.height + 1;
    }
    controlsBlock->setFrameOrigin(NSPoint(1, next[0] - 18));
  }

  // Offline units of a system of several are covered and their icons
  // dimmed; a window too small for a cover leaves it empty, never of
  // negative size.
  for (std::size_t u = 0; u < 2 + laterOfflineOverlays.size(); ++u) {
    OfflineOverlay& cover = *offlineOverlayOf(u);
    // Covers and later status blocks are added and removed in pairs by populate(), so a cover's
    // position has a status block too.
    EssentialsStatusBlock& unitStatus = *statusBlockOf(u);
    // A lone unit is not covered even when offline. The u < n test comes before the list access,
    // because cover B exists with fewer than two units as well.
    const bool offline = several && u < n && IsOffline(audioDevices[u]);
    if (offline) {
      const NSRect statusA = statusBlock->frame(), own = unitStatus.frame();
      // The last unit's cover reaches over the strip's scroller too.
      const CGFloat reach = u + 1 == n ? S : 0;
      if (u == 0 && horizontal) {
        cover.setFrame(NSRect(statusA.maxX() + 1, statusA.origin.y, std::max<CGFloat>(0, width - 2 * (W + 1) - S),
                              statusA.size.height));
      } else if (u == 0) {
        cover.setFrame(NSRect(statusA.origin.x, statusA.maxY() + 1, statusA.size.width,
                              std::max<CGFloat>(0, height - 2 * (H + 3) + ui::mainScrollbarHeight)));
      } else if (horizontal) {
        cover.setFrame(NSRect(statusA.maxX() + 1, own.origin.y, std::max<CGFloat>(0, width - 3 * (W + 1) - S),
                              reach + own.size.height));
      } else {
        cover.setFrame(NSRect(own.origin.x, own.maxY() + 1, own.size.width + reach,
                              std::max<CGFloat>(0, height - 3 * (H + 3) + ui::mainScrollbarHeight)));
      }
    }
    // Covers and icons are set for both states on each pass, so a unit that comes back loses its
    // cover and its dimming.
    cover.setHidden(!offline);
    unitStatus.setAlphaForImage(offline ? 0.25 : 1.0);
    // The source toggle follows unit A alone.
    if (u == 0) controlsBlock->sourceButton->deactivateButton(offline);
  }
  // The container's bands depend on the block counts and are redrawn along with the new positions.
  if (document) document->setNeedsDisplay(true);
}

void EssentialsView::populate() {
  // The blocks of the last population go.
  for (const auto& block : channelBlocksA) block->removeFromSuperview();
  for (const auto& block : channelBlocksB) block->removeFromSuperview();
  for (const auto& block : meterBlocksA) block->removeFromSuperview();
  for (const auto& block : meterBlocksB) block->removeFromSuperview();
  for (const auto& block : monitorBlocks) block->removeFromSuperview();
  blocks.clear();
  channelBlocksA.clear();
  channelBlocksB.clear();
  monitorBlocks.clear();
  monitorBlocksA = 0;
  monitorBlocksB = 0;
  meterBlocksA.clear();
  meterBlocksB.clear();
  meterSlotsA.clear();
  meterSlotsB.clear();
  meterSlotsMicPre.clear();

  // The build loop walks this copy, so a change to audioDevices along the way cannot disturb it.
  const std::vector<std::shared_ptr<AudioDevice>> devices = audioDevices;
  blocks.push_back(statusBlock);
  if (!devices.empty()) statusBlock->populate(devices[0]);
  if (devices.size() >= 2) {
    addSubview(statusBlockB);
    statusBlockB->populate(devices[1]);
  } else {
    statusBlockB->removeFromSuperview();
  }
  // The units after the second: a status block and a cover each, as B's.
  const std::size_t later = devices.size() > 2 ? devices.size() - 2 : 0;
  // The status blocks and covers of later units are reused between populations; just the surplus
  // is dropped and the shortage made.
  while (laterStatusBlocks.size() > later) {
    laterStatusBlocks.back()->removeFromSuperview();
    laterStatusBlocks.pop_back();
    laterOfflineOverlays.back()->removeFromSuperview();
    laterOfflineOverlays.pop_back();
  }
  while (laterStatusBlocks.size() < later) {
    auto block = std::make_shared<EssentialsStatusBlock>();
    // Marked before its populate() call below, which takes the orientation button out of blocks so
    // marked.
    block->isSecondDevice = true;
    laterStatusBlocks.push_back(block);
    auto cover = std::make_shared<OfflineOverlay>();
    cover->setHidden(true);
    laterOfflineOverlays.push_back(cover);
  }
  for (std::size_t k = 0; k < later; ++k) {
    addSubview(laterStatusBlocks[k]);
    laterStatusBlocks[k]->populate(devices[k + 2]);
  }

  NSView* document = scrollView->documentView();
  ws::WeakRef<EssentialsView> weakSelf(this);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::shared_ptr<AudioDevice>& device = devices[i];
    const bool unitA = i == 0;
    if (!device) {
      // A null unit still gets its entries, so that the lists stay indexed by the unit's position.
      meterSlotsMicPre.push_back(false);
      if (!unitA) meterSlotsB.emplace_back();
      continue;
    }
    const std::string letter = ui::UnitLetter(static_cast<int>(i));
    const auto& inputs = device->inputChannels();
    const EssentialsMeterLayout meterLayout = essentialsMeterLayout(*device);
    auto& channelList = unitA ? channelBlocksA : channelBlocksB;
    auto& meterList = unitA ? meterBlocksA : meterBlocksB;
    // The slots count blocks from this unit's first entry in the list.
    const int offset = static_cast<int>(meterLayout.micPreUnit ? channelList.size() : meterList.size());
    EssentialsSlotList slots = meterLayout.meterSlots;
    for (auto& slot : slots)
      if (slot) slot->block += offset;
    meterSlotsMicPre.push_back(meterLayout.micPreUnit);
    if (unitA) {
      meterSlotsA = std::move(slots);
    } else {
      meterSlotsB.push_back(std::move(slots));
    }

    if (meterLayout.micPreUnit) {
      for (std::size_t p = 0; p < inputs.size(); ++p) {
        if (!inputs[p] || inputs[p]->hardwareType != HardwareChannelType::isAnalog) continue;
        // The number passed is the position among all inputs, not among the analog ones, so
        // skipped inputs leave gaps in it.
        auto block = std::make_shared<EssentialsChannelBlock>(inputs[p], static_cast<int>(p));
        block->unit = i;
        channelList.push_back(block);
        blocks.push_back(block);
        if (document) document->addSubview(block);
      }
    } else {
      // Maps each input to its group, with -1 for an input in none, which gets no meter. Indices
      // outside the input list are ignored, and an input named by two groups goes to the later
      // one.
      std::vector<int> groupOf(inputs.size(), -1);
      for (std::size_t g = 0; g < meterLayout.groups.size(); ++g)
        for (const int input : meterLayout.groups[g].inputs)
          if (input >= 0 && static_cast<std::size_t>(input) < inputs.size()) groupOf[static_cast<std::size_t>(input)] = static_cast<int>(g);
      std::optional<OpticalPortFormat> opticalFormat;
      int made = 0;
      for (std::size_t p = 0; p < inputs.size(); ++p) {
        if (!inputs[p]) continue;
        AudioInputChannel& input = *inputs[p];
        std::printf("%zu , %s , %u, %s\n", p, HardwareTypeName(input.hardwareType), static_cast<unsigned>(input.element),
                    ModuleTypeName(input).c_str());
        const int g = groupOf[p];
        if (g < 0) continue;
        const EssentialsMeterGroup& group = meterLayout.groups[static_cast<std::size_t>(g)];
        // The first input of the next group opens its block, and its other inputs go to the last
        // block made. Groups 0, 0, 1, 1 open blocks at the first and third input. This relies on
        // the groups following one another in input order.
        if (g == made) {
          auto block = std::make_shared<EssentialsMeterBlock>(group.kind, 0);
          block->unit = i;
          if (group.kind != MeterBlockType::isOptical) block->startChannelIndx = group.first;
          meterList.push_back(block);
          blocks.push_back(block);
          if (document) document->addSubview(block);
          ++made;
        }
        EssentialsMeterBlock& shown = *meterList.back();
        const bool analog = input.hardwareType == HardwareChannelType::isAnalog;
        // The kind is taken from the input itself, and an input that is not analog counts as
        // optical when it has an optical type. The label and end channel are set again for each
        // input, so the last one in the block decides.
        const MeterBlockType kind = analog ? MeterBlockType::isAnalog
                                           : (input.opticalType() ? MeterBlockType::isOptical : MeterBlockType::isDigital);
        if (kind != MeterBlockType::isOptical) shown.endChannelIndx = group.last;
        if (kind == MeterBlockType::isOptical) opticalFormat = UnitOpticalFormat(*device);
        shown.setBlockLabel(letter, kind, kind == MeterBlockType::isOptical ? opticalFormat : std::nullopt);
        // An analog input adds a mono meter, the others a stereo one.
        shown.addChannel(inputs[p], analog ? MeterType::mono : MeterType::stereo);
      }
      std::fflush(stdout);
    }

    const auto& monitors = device->monitorControls();
    const std::shared_ptr<MonitorControl> main = device->mainOut();
    for (std::size_t m = 0; m < monitors.size(); ++m) {
      const std::shared_ptr<MonitorControl>& monitor = monitors[m];
      if (!monitor) continue;
      const bool isMain = monitor == main;
      // The main output is shown for the first unit alone; later units contribute their other
      // monitors.
      if (isMain && !unitA) continue;
      if (isMain) {
        // The speaker-set block goes in just ahead of the main output's block, and layout() keeps
        // that order along the axis.
        auto speakers = std::make_shared<EssentialsAltBlock>(device->speakerSet(), device->mainOutMode());
        monitorBlocks.push_back(speakers);
        blocks.push_back(speakers);
        // Counted as a monitor block of the first unit, which the size sums rely on.
        ++monitorBlocksA;
        speakers->isSpeakerSetBlock = true;
        addSubview(speakers);
      }
      auto block = std::make_shared<EssentialsMonitorBlock>(monitor, static_cast<int>(m));
      block->unit = i;
      monitorBlocks.push_back(block);
      blocks.push_back(block);
      if (unitA) {
        ++monitorBlocksA;
      } else {
        block->isSecondDevice = true;
        ++monitorBlocksB;
      }
      addSubview(block);
    }

    if (auto offline = device->offline())
      offline->addChangeNotificationForName(kEssentialsListenerKey, [weakSelf] {
        if (EssentialsView* view = weakSelf.get()) view->layout();
      });
  }

  blocks.push_back(controlsBlock);
  controlsBlock->populate();
  // Sizes come first because the natural window size reads them, then the limits that the restored
  // frame is clamped to.
  resizeSubviews();
  setMinAndMaxWindowSize();
  restoreWindowFrame();
  // The covers are added after all the blocks, so they lie on top of the ones they cover.
  addSubview(offlineOverlayA);
  addSubview(offlineOverlayB);
  for (const auto& cover : laterOfflineOverlays) addSubview(cover);
  layout();
}

void EssentialsView::keyDown(NSEvent* event) {
  // Keys pressed in this window go to the view controller; without one they are dropped.
  if (viewController) viewController->keyDown(event);
}

void EssentialsView::keyUp(NSEvent* event) {
  if (viewController) viewController->keyUp(event);
}

void EssentialsView::drawRect(const NSRect&) {
  // The strip under the transparent title bar and a band below it; the
  // rest is the layer's black.
  kStripColor.setFill();
  const CGFloat width = frame().size.width;
  // The whole width is painted on every call, whatever part was marked for redrawing.
  NSRectFill(NSRect(0, 0, width, T));
  NSRectFill(NSRect(102, T + 1, width - 104, 18));
}
