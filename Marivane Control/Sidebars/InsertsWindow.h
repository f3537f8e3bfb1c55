#pragma once
// The insert-label panel of one unit: a small floating panel under the
// unit's "Insert Labels" button with eight rows, a row number and an
// editable name per hardware insert. The names are the plug-in's: the
// panel shows the insert-name list of the unit's first input channel that
// has one (a microphone-preamplifier input) and renames an insert by
// writing its name; the change comes back and the rows follow. Main thread
// only.

#include <memory>
#include <vector>

#include "CustomNSView.h"
#include "CustomTextView.h"
#include "ui/WindowSystem.h"

class AudioDevice;
class AudioInputChannel;
class DeviceSettingsView;

class InsertsView : public CustomNSView {
 public:
  static constexpr int kRows = 8;
  // Builds the eight rows; the frame given is replaced by (0, 0, 130, 175).
  explicit InsertsView(const NSRect& frame = NSZeroRect);

  std::vector<std::shared_ptr<NSTextField>> insertButtonLabelArray;
  std::vector<std::shared_ptr<CustomTextView>> insertButtonArray;
  std::weak_ptr<AudioDevice> device;

  // The unit's first input channel whose insert list reads; null when it
  // has none (no microphone-preamplifier input). Not simply the first
  // input: with the preamplifier module in the second slot that one has no
  // inserts, and the panel would show nothing and rename nothing.
  static std::shared_ptr<AudioInputChannel> InsertChannelOf(AudioDevice& unit);

  // Binds the rows to the unit and shows its names.
  void populate(const std::shared_ptr<AudioDevice>& unit);
  // Copies the names into the fields; a row without a name is left as it
  // is. Nothing before populate or for a unit without such a channel.
  void hardwareSync();
  // Renames the field's insert (its text as typed), then ends editing.
  void insertLabelAction(CustomTextView* field);

  bool isFlipped() const override { return true; }
};

class InsertsWindow : public NSPanel, public NSWindowDelegate {
 public:
  // The style must include the title bar and its buttons: they are hidden
  // here. The settings view's insertsButton is the panel's opener.
  InsertsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer,
                DeviceSettingsView* settingsView);

  std::shared_ptr<InsertsView> mixerInputView;
  NSPoint initialLocation;
  ws::WeakRef<DeviceSettingsView> settingsView;

  // Hides the panel and turns the opener off (no listener), unless the
  // pointer is over the opener, whose own click toggles the panel.
  void windowDidResignKey(NSWindow* window) override;
};
