#include "MixerInputWindow.h"

#include "CustomButton.h"
#include "MixerInputView.h"
#include "MixerLabelView.h"
#include "UIConstants.h"

MixerInputWindow::MixerInputWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                                   bool defer)
    : NSPanel(contentRect, style, backing, defer),
      mixerInputView(std::make_shared<MixerInputView>(NSRect(0, 0, ui::setElsewhere, ui::channelViewHeight))),
      initialLocation(NSPoint(0, 0)) {
  setTitle("Mixer Input Window");
  setOpaque(false);
  center();
  setMovableByWindowBackground(false);
  setMovable(false);
  setHasShadow(true);
  for (NSWindowButton b : {NSWindowMiniaturizeButton, NSWindowZoomButton, NSWindowCloseButton})
    if (NSButton* button = standardWindowButton(b)) button->setHidden(true);
  setDelegate(this);
  contentView()->addSubview(mixerInputView);
  setTitleVisibility(NSWindowTitleHidden);
  setTitlebarAppearsTransparent(true);
  setStyleMask(styleMask() | NSWindowStyleMaskFullSizeContentView);
  setBackgroundColor(NSColor::clearColor());
  setMovableByWindowBackground(false);
  setLevel(2);
}

void MixerInputWindow::windowDidResignKey(NSWindow*) {
  MixerSidebar* owner = sidebar.get();
  CustomButton* opener = owner ? owner->hideMixerInputButton.get() : nullptr;
  // A click on the opener under way closes the window through the sidebar.
  if (opener && controls::FrameContainsGlobalPoint(*opener, NSEvent::mouseLocation())) return;
  orderOut(nullptr);
  if (!opener) return;
  opener->preventNotification = true;
  opener->toggleState = false;
  opener->setNeedsDisplay(true);
  opener->preventNotification = false;
}
