#pragma once
// The Essentials window's content: a status block per unit, the units'
// channel blocks or meter groups in a scrolling strip, the monitor blocks
// (with unit A's speaker sets) and the control block, in a row per unit
// (horizontal) or a column per unit (vertical). Every unit after the second
// stands in a row or column of its own as the second does.

#include <memory>
#include <optional>
#include <vector>

#include "CustomNSView.h"
#include "EssentialsAltBlock.h"
#include "EssentialsBlockView.h"
#include "EssentialsControlBlock.h"
#include "EssentialsMeterBlock.h"
#include "EssentialsMeterLayout.h"
#include "EssentialsMonitorBlock.h"
#include "EssentialsStatusBlock.h"
#include "ui/WindowSystem.h"

class EssentialsView;

// The document of the input strip: holds the blocks and paints a dark band
// along the top of each unit's run of blocks.
class InputBlockContainer : public NSView {
 public:
  explicit InputBlockContainer(const NSRect& frame = NSZeroRect) : NSView(frame) {}
  // The view whose lists the bands follow.
  ws::WeakRef<EssentialsView> essentialsView;

  bool isFlipped() const override { return true; }
  bool mouseDownCanMoveWindow() const override { return true; }
  void drawRect(const NSRect& dirtyRect) override;
};

// The scrolling strip of the input blocks: one scroller, along the
// window's orientation.
class InputBlockScrollView : public NSScrollView {
 public:
  explicit InputBlockScrollView(const NSRect& frame = NSZeroRect);

  std::shared_ptr<InputBlockContainer> container;

  // A new scroller for the orientation (horizontal: along the bottom;
  // vertical: along the right edge), the other one off.
  void setHorizontal(bool horizontal);
  // Closes an open pop-up menu, then scrolls.
  void scrollWheel(NSEvent* event) override;
  bool isFlipped() const override { return true; }
  bool mouseDownCanMoveWindow() const override { return true; }
  // A black band along the top edge.
  void drawRect(const NSRect& dirtyRect) override;
};

// Which meter each input of one unit feeds: block indices count in the
// unit's list (A or B), so that later units' entries follow earlier ones.
using EssentialsSlotList = std::vector<std::optional<EssentialsMeterSlot>>;

class EssentialsView : public CustomNSView {
 public:
  explicit EssentialsView(const NSRect& frame);

  CGFloat totalCurrentWidth = 0;
  CGFloat totalCurrentHeight = 0;
  std::shared_ptr<EssentialsStatusBlock> statusBlock;
  std::shared_ptr<EssentialsStatusBlock> statusBlockB;
  std::vector<std::shared_ptr<EssentialsChannelBlock>> channelBlocksA, channelBlocksB;
  std::vector<std::shared_ptr<EssentialsMeterBlock>> meterBlocksA, meterBlocksB;
  // The speaker-set block and the monitor blocks of all units, in the
  // order they were made.
  std::vector<std::shared_ptr<EssentialsBlock>> monitorBlocks;
  std::shared_ptr<EssentialsControlBlock> controlsBlock;
  // Every block of the population in order (unit B's status block not).
  std::vector<std::shared_ptr<EssentialsBlock>> blocks;
  int monitorBlocksA = 0;
  int monitorBlocksB = 0;
  std::shared_ptr<OfflineOverlay> offlineOverlayA;
  std::shared_ptr<OfflineOverlay> offlineOverlayB;
  // The status blocks and covers of the units after the second (C, D, ...),
  // kept from one population to the next as unit B's are.
  std::vector<std::shared_ptr<EssentialsStatusBlock>> laterStatusBlocks;
  std::vector<std::shared_ptr<OfflineOverlay>> laterOfflineOverlays;
  std::shared_ptr<InputBlockScrollView> scrollView;
  bool horizontal = true;

  // Where each input meters: unit A's inputs; one list per later unit;
  // per unit whether it shows channel blocks (microphone preamplifiers).
  EssentialsSlotList meterSlotsA;
  std::vector<EssentialsSlotList> meterSlotsB;
  std::vector<bool> meterSlotsMicPre;

  // The blocks of unit A's or B's monitor that shows `monitor`; null when
  // there is none (the refresh feeds by it).
  EssentialsMonitorBlock* monitorBlockFor(const std::shared_ptr<MonitorControl>& monitor, bool unitA) const;
  // The slots of the unit at position k of the device list, or null.
  const EssentialsSlotList* meterSlotsOf(std::size_t k) const;
  // The status block and the cover of the unit at position k, or null.
  EssentialsStatusBlock* statusBlockOf(std::size_t k) const;
  OfflineOverlay* offlineOverlayOf(std::size_t k) const;

  // Builds the blocks from the device list, sizes the window, lays out.
  void populate();
  // Places every block for the window's size and the orientation. An
  // offline unit is covered by its own cover; the whole-view cover of the
  // base view is never laid.
  void layout() override;
  // Sizes the status, control and monitor blocks for the orientation.
  void resizeSubviews();
  // Saves the frame of the side left, switches, restores the other side.
  void setOrientation(bool horizontal);
  void setMinAndMaxWindowSize();
  void calcuateTotalCurrentSize();
  // The length along the orientation of the blocks outside the strip.
  CGFloat dimensionOfTitleStatusMonitorBlocks(bool horizontal) const;
  bool isSpeakerSetBlockHidden() const;
  std::string frameName() const { return horizontal ? "essentialsHorizontal" : "essentialsVertical"; }

  bool acceptsFirstResponder() override { return true; }
  void keyDown(NSEvent* event) override;
  void keyUp(NSEvent* event) override;
  bool mouseDownCanMoveWindow() const override { return true; }
  bool isFlipped() const override { return true; }
  void drawRect(const NSRect& dirtyRect) override;

  // The frame saved for the orientation; without one the natural size,
  // cut to the window's limits, centred.
  void restoreWindowFrame();

 private:
  // Two or more units: a row (column) per unit.
  bool severalUnits() const;
  // The most monitor blocks one unit after the first has.
  int laterUnitMonitorBlocks() const;
};
