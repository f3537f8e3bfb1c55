#pragma once
// The system settings column at the left edge of the main window: the
// clock-status display and seven menu rows (clock source, sample rate,
// peak and over hold, talkback source and destination, keyboard volume)
// for the settings of the whole audio system. It keeps no device: every
// operation reads the first entry of the device list afresh, and a unit
// answers with its system device's wrappers. Main thread only.

#include <array>
#include <memory>
#include <string>

#include "ChannelHeader.h"
#include "CustomMenuButton.h"
#include "CustomNSView.h"

class AudioDevice;
class TripletPropertyProtocol;

class SystemSidebar : public CustomNSView, public CustomButtonListener {
 public:
  static constexpr CGFloat kWidth = 130;
  static constexpr int kRowCount = 7;
  // The rows, top to bottom.
  enum Row { ClockSource, SampleRate, PeakHold, OverHold, TalkbackSource, TalkbackDestination, KeyboardVolume };

  // Builds every subview; the view ends 130 x 100 at (100, 100) whatever
  // the frame given (the owner places and sizes it).
  explicit SystemSidebar(const NSRect& frame = NSZeroRect);

  std::shared_ptr<ChannelHeader> header;
  std::shared_ptr<NSTextField> statusLabel;
  std::shared_ptr<NSTextField> clockSourceLabel, sampleRateLabel, peakHoldLabel, overHoldLabel, talkbackSourceLabel,
      talkbackDestinationLabel, keyboardVolumeLabel;
  std::shared_ptr<CustomMenuButton> clockSourceButton, sampleRateButton, peakHoldButton, overHoldButton,
      talkbackSourceButton, talkbackDestinationButton, keyboardVolumeButton;

  // Row r's caption and menu button.
  NSTextField* rowLabel(int r) const;
  CustomMenuButton* rowButton(int r) const;
  // The top of row r's button.
  static CGFloat rowButtonY(int r);

  // Binds the rows to the first device and fills them; with no device it
  // does nothing.
  void populate();
  // Row 1 from the model (its menu is filled again: sources come and go).
  void clockHardwareSync();
  // Rows 2 to 7 and the status line, then a redraw.
  void hardwareSync();
  // A row's pick, written through the model.
  void buttonClicked(CustomButton* sender) override;

  void drawRect(const NSRect& dirtyRect) override;
  // The subviews keep the frames the constructor gave them, and no
  // offline cover is laid over the sidebar.
  void layout() override {}
  bool isFlipped() const override { return true; }
  bool mouseDownCanMoveWindow() const override { return false; }
  void mouseEntered(NSEvent*) override {}
  void mouseExited(NSEvent*) override {}

 private:
  // Row r's wrapper on that device (null when the device has none).
  static std::shared_ptr<TripletPropertyProtocol> rowProperty(AudioDevice& device, int r);
  // Selects the index in the row's menu without notifying and shows the
  // row, or hides its button and caption when there is no index.
  void showRow(int r, std::optional<int> index);
  bool statusRegionAdded_ = false;
};
