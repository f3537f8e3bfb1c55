/*
 * Builds a floating panel whose one content view is laid out by hand at a fixed size. The window
 * creates that view, puts it in its content view and is its own delegate, so closing it clears its
 * menu tick. The view listens to its two custom buttons and is the target of its own checkbox,
 * whose state goes to the user defaults as text. Clicks reach the main windows through the global
 * viewController, and the dirty check through the global snapshotManager.
 */
#include "SnapshotsWindow.h"

#include "AppGlobals.h"
#include "MainMenu.h"
#include "SnapshotManager.h"
#include "UIConstants.h"
#include "ViewController.h"

namespace {

// The two backgrounds divide this width as 140 + 580 = 720, and the 580 is a literal, so a change
// here needs one there.
constexpr CGFloat kWidth = 720;
constexpr CGFloat kHeight = 520;

// A template, so that the same set-up serves NSText and NSTextView. Both resizable flags are off
// before the text goes in, which keeps the frame as given whatever the text.
template <class T>
std::shared_ptr<T> Label(const NSRect& frame, const std::string& text, std::shared_ptr<NSFont> font,
                         NSTextAlignment alignment, const NSColor& color) {
  auto label = std::make_shared<T>(frame);
  label->setVerticallyResizable(false);
  label->setHorizontallyResizable(false);
  label->setDrawsBackground(false);
  label->setBackgroundColor(NSColor::clearColor());
  label->setEditable(false);
  label->setSelectable(false);
  label->setAlignment(alignment);
  label->setTextColor(color);
  label->setFont(std::move(font));
  label->setString(text);
  return label;
}

std::shared_ptr<NSFont> Helvetica(CGFloat size) { return NSFont::fontWithName("Helvetica Neue", size); }

std::shared_ptr<NSView> Fill(const NSRect& frame, const NSColor& color) {
  auto view = std::make_shared<NSView>(frame);
  // The colour is set on the layer, so the layer has to be asked for first.
  view->setWantsLayer(true);
  view->layer()->setBackgroundColor(color);
  return view;
}

// Sets the look only; the caller has to add a listener to hear of clicks.
std::shared_ptr<CustomButton> PanelButton(const NSRect& frame, const std::string& text) {
  auto button = std::make_shared<CustomButton>(frame, text);
  button->buttonColorOff = NSColor::rgb255(123, 123, 137);
  button->canHover = true;
  button->buttonColorHover = NSColor::rgb255(166, 167, 170);
  button->buttonColorOn = NSColor::rgb255(37, 37, 40);
  button->textColor = NSColor::whiteColor();
  button->textColorToggled = NSColor::whiteColor();
  button->canToggle = false;
  button->textOffsetY = 1;
  button->radius = 2;
  button->setCustomFont(HNFont10);
  return button;
}

}  // namespace

SnapshotsMainView::SnapshotsMainView(const NSRect& frame) : NSView(frame) {
  setFrameSize(NSSize(kWidth, kHeight));
  setFrameOrigin(NSPoint(0, 0));
  const NSColor light = NSColor(0.9, 0.9, 0.9, 1);
  const NSColor model = NSColor::rgb255(166, 167, 170);
  zelnarLogoImage = std::make_shared<CustomImageView>(NSRect(20, 20, 100, 100), NSColor::clearColor(),
                                                      "pravena-control-app-icon-about");
  pravenaLabelTitleA = Label<NSText>(NSRect(20, 150, 100, 20), "Pravena 20", Helvetica(14), NSTextAlignmentCenter, model);
  iconImageA = std::make_shared<CustomImageView>(NSRect(20, 170, 100, 12), NSColor::clearColor(), "pravena-20-icon");
  pravenaLabelTitleB = Label<NSText>(NSRect(20, 200, 100, 20), "Pravena 20", Helvetica(14), NSTextAlignmentCenter, model);
  iconImageB = std::make_shared<CustomImageView>(NSRect(20, 220, 100, 12), NSColor::clearColor(), "pravena-20-icon");
  // The casts give the braced list a single element type, which the loop needs. The four views
  // stay hidden but are still added as subviews below.
  for (NSView* hidden : {static_cast<NSView*>(pravenaLabelTitleA.get()), static_cast<NSView*>(iconImageA.get()),
                         static_cast<NSView*>(pravenaLabelTitleB.get()), static_cast<NSView*>(iconImageB.get())})
    hidden->setHidden(true);
  snapshotsWindowTitle =
      Label<NSText>(NSRect(160, 20, 400, 20), "Zelnar Marivane Control", Helvetica(18), NSTextAlignmentLeft, light);
  // Starts where the title ends: 20 + 20 puts it at y = 40.
  snapshotsWindowSubtitle = Label<NSText>(NSRect(160, snapshotsWindowTitle->frame().maxY(), 400, 20),
                                          "Choose a Template to get started", Helvetica(14), NSTextAlignmentLeft,
                                          light);
  labelColumnBackground = Fill(NSRect(0, 0, 140, kHeight), NSColor::rgb255(37, 37, 40));
  labelContentBackground = Fill(NSRect(140, 0, 580, kHeight), NSColor::rgb255(62, 62, 66));
  templateDescription =
      Label<NSTextView>(NSRect(160, 364, kWidth - 200, 60), "", Helvetica(12), NSTextAlignmentLeft, light);
  showSnapshotWindowText =
      Label<NSText>(NSRect(kWidth - 300, kHeight - 42, kWidth - 200, 60),
                    "Always show this window when starting Pravena Control", HNFont10, NSTextAlignmentLeft, light);
  showSnapshotWindowButton = std::make_shared<NSButton>(NSRect(kWidth - 40, kHeight - 46, 20, 20));
  showSnapshotWindowButton->setButtonType(NSButtonTypeSwitch);
  // The action string must match the name registered below, as the view is the target and looks
  // the handler up by that name.
  showSnapshotWindowButton->setTarget(this);
  showSnapshotWindowButton->setAction("checkBoxButtonCallback");
  registerAction("checkBoxButtonCallback", [this](NSObject* sender) { checkBoxButtonCallback(sender); });
  // The view is flipped, so y counts from the top: 520 - 46 = 474 puts the buttons near the lower
  // edge.
  LoadButton = PanelButton(NSRect(160, kHeight - 46, 100, 20), "Load");
  cancelButton = PanelButton(NSRect(280, kHeight - 46, 100, 20), "Cancel");
  // Both buttons report to the same buttonClicked, which tells them apart by pointer.
  for (const auto& button : {LoadButton, cancelButton}) button->listeners.emplace_back(this);

  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor(0, 0, 0, 0));
  layer()->setCornerRadius(0);
  layer()->setBorderWidth(0);
  // Later subviews draw over earlier ones, so the two backgrounds go first; added last they would
  // cover the logo and the labels.
  addSubview(labelColumnBackground);
  addSubview(labelContentBackground);
  addSubview(zelnarLogoImage);
  addSubview(pravenaLabelTitleA);
  addSubview(iconImageA);
  addSubview(pravenaLabelTitleB);
  addSubview(iconImageB);
  addSubview(snapshotsWindowTitle);
  addSubview(snapshotsWindowSubtitle);
  addSubview(templateDescription);
  addSubview(LoadButton);
  addSubview(cancelButton);
}

void SnapshotsMainView::populate() { snapshotManager->populate(); }

void SnapshotsMainView::buttonClicked(CustomButton* sender) {
  if (!sender || sender != cancelButton.get() || !viewController) return;
  ViewController& vc = *viewController;
  // Either window being visible is enough to leave everything as it is, the menu tick included.
  if (vc.essentialsWindow->isVisible() || vc.primaryWindow->isVisible()) return;
  vc.primaryWindow->orderFront(nullptr);
  vc.primaryWindow->makeKeyAndOrderFront(nullptr);
  // The counterpart of ViewController::windowWillClose, which sets this tick back to 0.
  setMenuItemState("Window", "Primary", 1);
  snapshotManager->checkDirtyGUISnapshot();
}

void SnapshotsMainView::checkBoxButtonCallback(NSObject* sender) {
  // A null sender or one that is not an NSButton gives a null box and so stores "NO", as does any
  // state other than on.
  auto* box = dynamic_cast<NSButton*>(sender);
  const bool on = box && box->state() == NSControlStateValueOn;
  NSUserDefaults::standardUserDefaults()->setString(on ? "YES" : "NO", "ShowSnapshotWindow");
}

SnapshotsWindow::SnapshotsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                                 bool defer)
    : NSPanel(contentRect, style, backing, defer), snapshotsMainView(std::make_shared<SnapshotsMainView>()) {
  setTitle("Snapshot Templates");
  setOpaque(false);
  center();
  setMovableByWindowBackground(false);
  setBackgroundColor(NSColor::clearColor());
  // A shared pointer owns the window, so closing must not release it as well.
  setReleasedWhenClosed(false);
  setDelegate(this);
  // The button can be null when the style has none, hence the test.
  if (NSButton* button = standardWindowButton(NSWindowMiniaturizeButton)) button->setHidden(true);
  if (NSButton* button = standardWindowButton(NSWindowZoomButton)) button->setHidden(true);
  setFloatingPanel(true);
  contentView()->addSubview(snapshotsMainView);
}

// Runs for each close, also one from the title bar, so the tick does not outlast the panel.
void SnapshotsWindow::windowWillClose(NSWindow*) { setMenuItemState("File", "Open Snapshot Template", 0); }
