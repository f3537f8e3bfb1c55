/*
 * Builds the notification windows from fixed frames, without an interface file. ViewController
 * makes three identical DialogWindows, and each creates its own DialogView with placeholder texts
 * and no button actions. The dialog manager later sets titles, messages and actions, and closes
 * and shows the same windows again and again.
 */
#include "DialogView.h"

#include <cstdio>
#include <cstdlib>

#include "ui/NSColor.h"
#include "ui/NSImage.h"

DialogView::DialogView(const NSRect& frame) : NSView(frame) {
  // Frames are in the view's own coordinates, origin at the bottom left.
  yesButton = std::make_shared<NSButton>(NSRect(330, 13, 80, 32));
  // In the 500 point wide content the two buttons cover 330 to 410 and 410 to 490, which leaves 10
  // points at the right edge.
  noButton = std::make_shared<NSButton>(NSRect(410, 13, 80, 32));
  textLabel = std::make_shared<NSTextField>(NSRect(140, 60, 0, 0));
  doNotShowButton = std::make_shared<NSButton>(NSRect(140, 40, 250, 32));
  setFrameOrigin(NSPoint(0, 0));
  setWantsLayer(true);

  textLabel->setStringValue("This text is text");
  // The label was made with an empty frame and gets its size here: 500 - 140 = 360 points wide,
  // from the icon's side to the right edge.
  textLabel->setFrameSize(NSSize(frame.size.width - 140, 60));
  textLabel->setBackgroundColor(NSColor::clearColor());
  textLabel->setEditable(false);
  textLabel->setSelectable(false);
  textLabel->setDrawsBackground(false);
  textLabel->setBackgroundColor(NSColor::clearColor());
  textLabel->setBezeled(false);
  textLabel->setBordered(false);
  textLabel->setAlignment(NSTextAlignmentLeft);
  // The messages take two lines of the label.
  textLabel->cell()->setWraps(true);
  addSubview(textLabel);

  yesButton->setBezelStyle(NSBezelStyleRounded);
  yesButton->setTitle("Yes");
  // Makes the Return key press this button.
  yesButton->setKeyEquivalent("\r");
  addSubview(yesButton);

  noButton->setBezelStyle(NSBezelStyleRounded);
  noButton->setTitle("No");
  addSubview(noButton);

  doNotShowButton->setButtonType(NSButtonTypeSwitch);
  doNotShowButton->setTitle("Do not show this message again");
  addSubview(doNotShowButton);

  // Added last, so it lies above the others. Without its image (a damaged
  // installation) the dialog still works: the icon's place stays empty.
  auto icon = NSImage::imageNamed(kIconImageName);
  if (!icon) {
    // Static, so that the three dialogs built at launch give one warning between them.
    static bool warned = false;
    if (!warned)
      std::fprintf(stderr, "marivane-helper: the image \"%s\" is missing from the application's resources\n",
                   kIconImageName);
    warned = true;
  }
  iconView = icon ? NSImageView::imageViewWithImage(icon) : std::make_shared<NSImageView>(NSRect(0, 0, 128, 128));
  iconView->setImageAlignment(NSImageAlignTopLeft);
  if (icon) iconView->setFrameSize(icon->size());
  iconView->setFrameOrigin(NSPoint(0, 0));
  addSubview(iconView);
}

void DialogView::initWithCoder() {
  std::fprintf(stderr, "init(coder:) has not been implemented\n");
  std::abort();
}

DialogWindow::DialogWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                           bool defer)
    : NSWindow(contentRect, style, backing, defer) {
  dialogView = std::make_shared<DialogView>(contentRect);
  setTitle("Dialog Window");
  center();
  setMovableByWindowBackground(true);
  // Above the normal window level of 0, so the dialog stays in front of ordinary windows.
  setLevel(2);
  setDelegate(this);
  // The window is shown again after being closed and is owned by a shared_ptr, so closing must not
  // release it.
  setReleasedWhenClosed(false);
  contentView()->addSubview(dialogView);
}

ViewController::ViewController(const std::string&, const void*) {
  const NSRect content(0, 0, kWidth, kHeight);
  defaultIODialogWindow = std::make_shared<DialogWindow>(content, kStyleMask, NSBackingStoreBuffered, false);
  firmwareWindow = std::make_shared<DialogWindow>(content, kStyleMask, NSBackingStoreBuffered, false);
  noMasterWindow = std::make_shared<DialogWindow>(content, kStyleMask, NSBackingStoreBuffered, false);
}
