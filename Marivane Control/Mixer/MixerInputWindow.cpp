/*
 * Creates the panel around its MixerInputView and, when it stops being key, passes the sidebar's
 * opener button to the shared hiding routine.
 */
#include "MixerInputWindow.h"

#include "CustomButton.h"
#include "MixerInputView.h"
#include "MixerLabelView.h"
#include "UIConstants.h"
#include "ViewLook.h"

MixerInputWindow::MixerInputWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                                   bool defer)
    : NSPanel(contentRect, style, backing, defer),
      mixerInputView(std::make_shared<MixerInputView>(NSRect(0, 0, ui::setElsewhere, ui::channelViewHeight))),
      initialLocation(NSPoint(0, 0)) {
  StyleOpenerPanel(*this, "Mixer Input Window", this, mixerInputView);
}

void MixerInputWindow::windowDidResignKey(NSWindow*) {
  // The reference is weak: with the sidebar unset or gone, null is passed as the button.
  MixerSidebar* owner = sidebar.get();
  HidePanelUnlessPointerOnOpener(*this, owner ? owner->hideMixerInputButton.get() : nullptr);
}
