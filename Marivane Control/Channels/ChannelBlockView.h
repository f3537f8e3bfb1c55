#pragma once
// The name bars on top of the channel columns of both pages, and what the
// channel blocks of the I/O page share: the unit a channel belongs to,
// its offline test, the knob's position and value text, the end of a
// value field's editing.
//
// ChannelHeader heads an input channel: its name (or its pair's name), and
// the user renames the channel in it. Built without a channel it is a
// plain title bar for the sidebars. OutputChannelHeader heads an output
// channel and cannot be edited. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "AudioChannel.h"
#include "CustomNSView.h"
#include "CustomTextView.h"
#include "ui/WindowSystem.h"

class AudioDevice;
class CustomButton;

namespace channelblocks {
// The device or unit that owns the channel, or null once it is gone.
std::shared_ptr<AudioDevice> OwningDevice(const AudioChannel* channel);
// Offline unless the channel's unit still exists and its UnitOffline value
// is known and false.
bool UnitIsOffline(const AudioChannel* channel);
// The first device of the application's device list, or null.
std::shared_ptr<AudioDevice> FirstDevice();
// A knob's position of `value` in lo ... hi; 0 when the range has no width
// or a bound or the value is not finite.
double KnobPosition(double value, double lo, double hi);
// The value taken to the nearest tenth, halves away from zero, with one
// decimal ("-12.3", "0.0", never "-0.0"); a value that is no number shows
// as it is ("inf", "-inf", "nan").
std::string TenthsText(double value);
// Whether the release that made the button's last choice held Command.
bool CommandHeld(const CustomButton& button);
// The field stops being editable and the view's window hands its keys back
// to the main window's content.
void EndEditing(NSTextField& field, NSView& owner);
// The value text under a column's knob (in the knob's frame `knob`): tenths,
// centred, white, editable on a double click, with the knob's Option
// variants. Its action is the caller's.
std::shared_ptr<CustomTextView_Gain> KnobValueLabel(const NSRect& knob, CustomSlider& slider, NSInteger channelIndex);
}  // namespace channelblocks

class ChannelHeader : public CustomNSView {
 public:
  // The title bar: 10 x 20, black, "INPUT", no channel.
  ChannelHeader();
  // The name bar of an input channel, 74 wide (114 for the master).
  ChannelHeader(const std::shared_ptr<AudioInputChannel>& _channel, int index, bool _ignoreMixerStereo);

  // True: the pair's name follows the channel kind (I/O page); false: the
  // mixer's stereo link.
  bool ignoreMixerStereo = false;
  std::shared_ptr<CustomTextView> channelLabel;
  CGFloat componentHeight = 20;
  std::shared_ptr<AudioInputChannel> channel;
  int channelIndex = 0;
  CGFloat textSize = 12;

  void finishInitialization();
  // The name or the pair's name into the label.
  void hardwareSync();
  // The label's action: renames the channel (and, from the left header of
  // a linked pair, its partner).
  void channelLabelAction();
  void setHeaderText(const std::string& text);
  // One region over the bar: "InputLabel" (true) or "ChannelTopLabel".
  void setIsHelpRegionIOLabel(bool io);
  void populate() {}
  bool isFlipped() const override { return true; }

 private:
  void registerChanges();
};

class OutputChannelHeader : public CustomNSView {
 public:
  OutputChannelHeader(const std::shared_ptr<AudioOutputChannel>& _channel, int index);

  std::shared_ptr<CustomTextView> channelLabel;
  CGFloat componentHeight = 20;
  std::shared_ptr<AudioOutputChannel> channel;
  int channelIndex = 0;
  CGFloat textSize = 12;

  void finishInitialization();
  void hardwareSync();
  void populate() {}
  bool isFlipped() const override { return true; }
};
