#pragma once
// The Essentials window (for now its frame, background, the control block
// and the members the shell keeps in step: the orientation button of unit
// A's status block and the scroll view).

#include <memory>
#include <string>

#include "CustomImageButton.h"
#include "CustomNSView.h"
#include "EssentialsControlBlock.h"
#include "EssentialsMeterBlock.h"
#include "EssentialsMeterLayout.h"
#include "Meter.h"
#include "ui/WindowSystem.h"

class EssentialsStatusBlock : public CustomNSView {
 public:
  EssentialsStatusBlock();
  std::shared_ptr<CustomButton> alignmentButton;
};

class MonitorControl;

// A block of the stand-in row: a channel block (one mono meter), a monitor
// block (one stereo meter and its monitor) or a block without a meter (the
// speaker set).
class EssentialsStandInBlock : public EssentialsBlock {
 public:
  EssentialsStandInBlock(CGFloat width, const std::string& title);
  std::shared_ptr<MonitorControl> monitor;
  std::shared_ptr<NSTextField> caption;
};

class EssentialsView : public CustomNSView {
 public:
  explicit EssentialsView(const NSRect& frame);

  bool horizontal = true;
  std::shared_ptr<NSScrollView> scrollView;
  std::shared_ptr<EssentialsStatusBlock> statusBlock;
  std::shared_ptr<EssentialsControlBlock> controlsBlock;
  // The meter blocks of unit A and of the later units, the monitor blocks
  // of all units (unit A's speaker-set block among them), and where each
  // input of unit A / B is metered.
  std::vector<std::shared_ptr<EssentialsStandInBlock>> channelBlocksA, channelBlocksB;
  std::vector<std::shared_ptr<EssentialsMeterBlock>> meterBlocksA, meterBlocksB;
  std::vector<std::shared_ptr<EssentialsStandInBlock>> monitorBlocks;
  std::vector<std::optional<EssentialsMeterSlot>> meterSlotsA, meterSlotsB;
  bool meterSlotsMicPre[2] = {false, false};

  // Rebuilds the blocks from the device list.
  void populate();
  // Places the blocks for the orientation.
  void layout() override;
  // On a change: saves the frame under the old orientation's name,
  // switches, restores the frame saved for the new one.
  void setOrientation(bool horizontal);
  std::string frameName() const { return horizontal ? "essentialsHorizontal" : "essentialsVertical"; }

  bool acceptsFirstResponder() override { return true; }
  void keyDown(NSEvent* event) override;
  void keyUp(NSEvent* event) override;
  bool isFlipped() const override { return true; }
};

class EssentialsWindow : public NSWindow, public NSWindowDelegate {
 public:
  static constexpr CGFloat kMinimumWidth = 600;
  static constexpr CGFloat kMinimumHeight = 250;
  EssentialsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);

  std::shared_ptr<EssentialsView> essentialsView;

  // Saves the frame for the orientation, turns its menu item and the
  // toolbar button off.
  void windowWillClose(NSWindow* window) override;
};
