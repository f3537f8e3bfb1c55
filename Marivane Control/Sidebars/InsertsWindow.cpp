/*
 * Lets the user read and edit a unit's insert names in a small panel. The view binds to the first
 * input channel that offers a list of names, fills its fields from that list, and sends an edited
 * field back to the channel under the row's index. Change notifications bring the names in again
 * through hardwareSync(). The window around it takes its size from constants and is hidden when it
 * loses key status, depending on where the pointer is.
 */
#include "InsertsWindow.h"

#include "AppGlobals.h"
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "DeviceSettingsView.h"
#include "UIConstants.h"
#include "ViewLook.h"
#include "ZelnarModelSelectors.h"

namespace {
const NSColor kInsertsWindowBackground = NSColor::rgb255(26, 26, 28);
constexpr char kInsertLabelAction[] = "insertLabelAction:";
constexpr CGFloat kFieldX = 18;
constexpr CGFloat kFieldWidth = 104;
constexpr CGFloat kRowHeight = 16;
constexpr CGFloat kNumberWidth = 12;

// Rows are 16 high in steps of 20, so 4 stay free between them; row index 3 starts 60 under the
// margin.
CGFloat RowTop(int i) { return ui::deviceSidebarVerticalMargin + 20 * i; }

// The name selector paired with the assigned-insert selector.
UInt32 InsertNameSelector() {
  // Looked up as the second half of the selector pair, so names and insert assignment cannot drift
  // apart.
  return CoreAudioTripletProperty::PartnerSelectors(kZelnarCustomProperty_InsertID).second;
}
}  // namespace

InsertsView::InsertsView(const NSRect& given) : CustomNSView(given) {
  // The given frame is replaced: the view has one fixed size.
  setFrame(NSRect(0, 0, ui::insertsWindowWidth, ui::insertsWindowHeight));
  descriptor = "insertsView";
  setWantsLayer(true);
  layer()->setBackgroundColor(kInsertsWindowBackground);
  layer()->setCornerRadius(4);
  layer()->setBorderWidth(1);
  layer()->setBorderColor(NSColor::rgb255(123, 123, 136));
  // Fields reach this handler by the action's name, so it must be registered under the string they
  // are given below. A sender of another type becomes null and matches no row.
  registerAction(kInsertLabelAction, [this](NSObject* sender) {
    insertLabelAction(dynamic_cast<CustomTextView*>(sender));
  });
  for (int i = 0; i < kRows; ++i) {
    auto field = std::make_shared<CustomTextView>(NSRect(kFieldX, RowTop(i), kFieldWidth, kRowHeight));
    field->setBordered(false);
    field->setBezeled(false);
    field->setDrawsBackground(true);
    field->setBackgroundColor(kInsertsWindowBackground);
    field->setTextColor(NSColor::rgb255(123, 123, 137));
    field->setAlignment(NSTextAlignmentCenter);
    field->setFont(HNFont10);
    field->setControlSize(NSControlSizeSmall);
    // A field's place in this array is the insert index that its text is written to.
    insertButtonArray.push_back(field);

    auto number = MakeCaption(NSRect(3, RowTop(i) + 1, kNumberWidth, kRowHeight), std::to_string(i + 1),
                              NSColor::rgb255(123, 123, 136), HNFont10);
    insertButtonLabelArray.push_back(number);
    addSubview(number);
    addSubview(field);
    field->setTarget(this);
    field->setAction(kInsertLabelAction);
    helpRegions.push_back({"Insert", NSRect(kFieldX, RowTop(i), kFieldWidth + kNumberWidth, kRowHeight)});
  }
}

// Also decides whether the unit panel shows its "Insert Labels" button: null means there is no
// insert to name.
std::shared_ptr<AudioInputChannel> InsertsView::InsertChannelOf(AudioDevice& unit) {
  for (const auto& channel : unit.inputChannels()) {
    if (!channel) continue;
    auto insert = channel->inputInsert();
    if (insert && insert->selections()) return channel;
  }
  return nullptr;
}

void InsertsView::populate(const std::shared_ptr<AudioDevice>& unit) {
  device = unit;
  if (!unit) return;
  auto channel = InsertChannelOf(*unit);
  if (!channel) return;
  // The channel keeps the closure and may outlive this view, hence the weak reference.
  ws::WeakRef<InsertsView> weakSelf(this);
  channel->inputInsert()->addChangeNotificationForName(kUIListenerKey, [weakSelf] {
    if (InsertsView* self = weakSelf.get()) self->hardwareSync();
  });
  // The plug-in reports every rename on the unit's first input: a panel
  // bound to a later input re-reads its names then.
  const auto& inputs = unit->inputChannels();
  if (!inputs.empty() && inputs.front() && inputs.front() != channel) {
    // Held weakly, so the closure on the first input does not keep the bound channel alive.
    std::weak_ptr<AudioInputChannel> bound = channel;
    if (auto first = inputs.front()->inputInsert())
      first->addChangeNotificationForName(kUIListenerKey, [bound] {
        if (auto c = bound.lock())
          if (auto insert = c->inputInsert()) {
            // The names are re-read before listeners are told; the other way round, the view would
            // fill its fields from the old list.
            insert->updateFromHardware();
            insert->notifyChangeListeners();
          }
      });
  }
  hardwareSync();
}

void InsertsView::hardwareSync() {
  auto unit = device.lock();
  if (!unit) return;
  auto channel = InsertChannelOf(*unit);
  if (!channel) return;
  auto names = channel->inputInsert()->selections();
  if (!names) return;
  // Stops at the shorter of rows and names: surplus names are not shown, and fields without a name
  // keep their text.
  for (int i = 0; i < kRows && i < static_cast<int>(names->size()); ++i)
    insertButtonArray[static_cast<std::size_t>(i)]->setStringValue((*names)[static_cast<std::size_t>(i)]);
}

void InsertsView::insertLabelAction(CustomTextView* field) {
  auto keep = retainObject(this);
  for (int i = 0; i < kRows; ++i) {
    if (insertButtonArray[static_cast<std::size_t>(i)].get() != field) continue;
    auto unit = device.lock();
    auto channel = unit ? InsertChannelOf(*unit) : nullptr;
    // The index written is zero-based while the printed number starts at 1, so the field marked 3
    // writes element 2. Without a unit or channel the edit goes nowhere.
    if (channel)
      (void)channel->setString(field->stringValue(), InsertNameSelector(), 0, nullptr, static_cast<UInt32>(i),
                               channel->defaultScope());
    break;
  }
  // Moves the focus out of the field after each commit, whether or not a write was made.
  if (NSWindow* w = window()) w->makeFirstResponder(this);
}

// ---------------------------------------------------------------------------

InsertsWindow::InsertsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                             bool defer, DeviceSettingsView* settingsView_)
    : NSPanel(contentRect, style, backing, defer),
      mixerInputView(std::make_shared<InsertsView>(NSZeroRect)),
      initialLocation(NSPoint(0, 0)),
      settingsView(settingsView_) {
  // Sets the real size, as the unit panel passes an empty content rectangle.
  setContentSize(NSSize(ui::insertsWindowWidth, ui::insertsWindowHeight));
  StyleOpenerPanel(*this, "Mixer Input Window", this, mixerInputView);
}

void InsertsWindow::windowDidResignKey(NSWindow*) {
  DeviceSettingsView* owner = settingsView.get();
  // The opener is spared because its click closes a visible panel by itself; if the panel were
  // hidden here first, that click would open it again.
  HidePanelUnlessPointerOnOpener(*this, owner ? owner->insertsButton.get() : nullptr);
}
