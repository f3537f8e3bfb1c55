#pragma once
// The look the shell's views share: a painted layer with square corners,
// and the one-line captions the columns and blocks carry.

#include <memory>
#include <string>

#include "CustomButton.h"
#include "CustomNSView.h"
#include "ui/WindowSystem.h"

// Layer-backed, filled with the colour, square corners, the border as given.
inline void PaintLayer(NSView& view, const NSColor& background, CGFloat borderWidth = 0) {
  view.setWantsLayer(true);
  view.layer()->setBackgroundColor(background);
  view.layer()->setCornerRadius(0);
  view.layer()->setBorderWidth(borderWidth);
}

// A one-line text: no bezel or background, neither editable nor
// selectable, centred.
inline std::shared_ptr<NSTextField> MakeCaption(const NSRect& frame, const std::string& text, const NSColor& color,
                                                std::shared_ptr<NSFont> font) {
  auto caption = std::make_shared<NSTextField>(frame);
  caption->setBezeled(false);
  caption->setDrawsBackground(false);
  caption->setEditable(false);
  caption->setSelectable(false);
  caption->setAlignment(NSTextAlignmentCenter);
  caption->setTextColor(color);
  caption->setFont(std::move(font));
  caption->setStringValue(text);
  return caption;
}

// A small panel opened under a button: no visible title bar, title or
// window buttons, not movable, with a shadow, at window level 2; its own
// delegate; the view added to its content.
inline void StyleOpenerPanel(NSPanel& panel, const std::string& title, NSWindowDelegate* delegate,
                             const std::shared_ptr<NSView>& view) {
  panel.setTitle(title);
  panel.setOpaque(false);
  panel.center();
  panel.setMovableByWindowBackground(false);
  panel.setMovable(false);
  panel.setHasShadow(true);
  for (NSWindowButton b : {NSWindowMiniaturizeButton, NSWindowZoomButton, NSWindowCloseButton})
    if (NSButton* button = panel.standardWindowButton(b)) button->setHidden(true);
  panel.setDelegate(delegate);
  panel.contentView()->addSubview(view);
  panel.setTitleVisibility(NSWindowTitleHidden);
  panel.setTitlebarAppearsTransparent(true);
  panel.setStyleMask(panel.styleMask() | NSWindowStyleMaskFullSizeContentView);
  panel.setBackgroundColor(NSColor::clearColor());
  panel.setMovableByWindowBackground(false);
  panel.setLevel(2);
}

// Such a panel losing the keys: it hides and its opener shows off, without
// a report to the opener's listeners; not while the pointer is on the
// opener, whose click under way closes the panel itself.
inline void HidePanelUnlessPointerOnOpener(NSWindow& panel, CustomButton* opener) {
  if (opener && controls::FrameContainsGlobalPoint(*opener, NSEvent::mouseLocation())) return;
  panel.orderOut(nullptr);
  if (opener) opener->setWithoutNotification(false);
}
