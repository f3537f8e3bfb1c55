// The toolbar band: its layout pass, the actions of its buttons, the
// double click that zooms the window and the Essentials window's level.
#include <cmath>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "Commands.h"
#include "MainMenu.h"
#include "SnapshotManager.h"
#include "UIConstants.h"
#include "ViewController.h"

void ViewController::layout() {
  NSView* content = view();
  const CGFloat W = content->frame().size.width;
  const CGFloat H = content->frame().size.height;
  helpRegions.clear();
  if (!noHardwareView->isHidden()) {
    noHardwareView->setFrameSize(NSSize(W, H - ui::toolbarHeight));
    noHardwareView->setFrameOrigin(NSPoint(0, 0));
    noHardwareView->layout();
  }
  if (!mainWindowView->isHidden()) {
    mainWindowView->setFrameSize(NSSize(W, H - ui::toolbarHeight));
    mainWindowView->setFrameOrigin(NSPoint(0, 0));
    mainWindowView->layout();
  }

  const CGFloat y = H - ui::toolbarHeight + 16;
  zelnarLogoImage->setFrameOrigin(NSPoint(48, y));
  systemSidebarButton->setFrameOrigin(NSPoint(112, y));
  deviceSettingsButton->setFrameOrigin(NSPoint(162, y));
  essentialsButton->setFrameOrigin(NSPoint(212, y));
  remoteButton->setFrameOrigin(NSPoint(262, y));
  helpWindowButton->setFrameOrigin(NSPoint(W - helpWindowButton->frame().size.width - 30, y));
  muteOuputButton->setFrameOrigin(
      NSPoint(helpWindowButton->frame().origin.x - muteOuputButton->frame().size.width - 10, y));
  talkbackButton->setFrameOrigin(
      NSPoint(muteOuputButton->frame().origin.x - talkbackButton->frame().size.width - 10, y));
  clearMetersButton->setFrameOrigin(
      NSPoint(talkbackButton->frame().origin.x - clearMetersButton->frame().size.width - 10, y));
  const CGFloat M = (remoteButton->frame().maxX() + clearMetersButton->frame().minX()) / 2;
  // The title's centre stays 9.5 points below the top (where an 11-point
  // frame 4 points down has it), however tall its font makes it.
  const NSSize title = mainWindowTitle->frame().size;
  mainWindowTitle->setFrameOrigin(NSPoint(M - title.width / 2, H - 4 - 11.0 / 2 - title.height / 2));
  ioViewButton->setFrameOrigin(NSPoint(M - ioViewButton->frame().size.width, y));
  mixerViewButton->setFrameOrigin(NSPoint(ioViewButton->frame().maxX() + 1, y));

  const std::pair<const char*, CustomImageButton*> regions[] = {
      {"SystemButton", systemSidebarButton.get()},   {"DevicesButton", deviceSettingsButton.get()},
      {"EssentialsButton", essentialsButton.get()},  {"RemoteButton", remoteButton.get()},
      {"ViewButton", ioViewButton.get()},            {"HoverHelpButton", helpWindowButton.get()},
      {"MuteAllButton", muteOuputButton.get()},      {"TalkbackButton", talkbackButton.get()},
      {"ClearMetersButton", clearMetersButton.get()},
  };
  for (const auto& [key, button] : regions) {
    NSRect region = button->frame();
    if (button == ioViewButton.get())
      region.size.width = ioViewButton->frame().size.width + mixerViewButton->frame().size.width + 1;
    helpRegions.push_back(HoverHelpRegion{key, region, false});
  }
}

void ViewController::buttonClicked(CustomButton* sender) {
  if (!sender) return;
  if (sender == essentialsButton.get()) {
    displayEssentialsWindow(sender->toggleState);
  } else if (sender == systemSidebarButton.get()) {
    displaySystemSidebarView(sender->toggleState);
  } else if (sender == deviceSettingsButton.get()) {
    displayDeviceSettingsView(sender->toggleState);
  } else if (sender == remoteButton.get()) {
    displayRemoteWindow(sender->toggleState);
  } else if (sender == mixerViewButton.get()) {
    primarySelectMixerView();
  } else if (sender == ioViewButton.get()) {
    primarySelectIOView();
  } else if (sender == helpWindowButton.get()) {
    displayHoverHelpWindow(sender->toggleState);
  } else if (sender == clearMetersButton.get()) {
    ClearMeters();
  } else if (sender == muteOuputButton.get()) {
    // Lit after muting, also with no device; only updateMuteAllButton
    // darkens it again.
    MuteAllOutputs();
    SetSilently(muteOuputButton.get(), true);
  } else if (sender == talkbackButton.get()) {
    talkbackClicked();
  }
}

// The talkback button reports its press and its release. A plain press
// talks while held; a Command-press latches talkback on, the next one
// ends it; a plain press on a latched button talks only while held.
void ViewController::talkbackClicked() {
  CustomImageMouseDownButton* button = talkbackButton.get();
  const bool talk = button->holdOrLatch();
  if (!audioDevices.empty() && audioDevices.front())
    if (auto talkback = audioDevices.front()->talkBackOn()) talkback->setValue(talk);
  if (CustomButton* twin = essentialsWindow->essentialsView->controlsBlock->talkbackButton.get()) {
    twin->toggleState = talk;
    twin->canToggle = true;
    twin->setNeedsDisplay(true);
  }
}

void ViewController::mouseUp(NSEvent* event) {
  if (!event || event->clickCount() != 2) return;
  if (event->locationInWindow().y > primaryWindow->frame().size.height - ui::toolbarHeight)
    primaryWindow->zoom(nullptr);
}

void ViewController::showTooltip(double value, NSView* view, int) {
  NSWindow* window = view ? view->window() : nullptr;
  if (!window || !tooltipWindow) return;
  tooltipWindow->makeKeyAndOrderFront(nullptr);
  // One decimal, half away from zero, in floating point: a value too large
  // for that (or zero, subnormal, infinite, not a number) shows unchanged.
  double shown = value;
  if (std::isnormal(value)) {
    const double scaled = value * 10;
    if (std::isfinite(scaled)) shown = std::round(scaled) / 10;
  }
  tooltipWindow->tooltipView->label->setDoubleValue(shown);
  const NSRect onScreen = window->convertRectToScreen(view->convertRectToView(view->bounds(), nullptr));
  const CGFloat width = tooltipWindow->frame().size.width;
  tooltipWindow->setFrameOrigin(
      NSPoint(onScreen.maxX() - onScreen.size.width / 2 - width / 2, onScreen.maxY() + 10));
  tooltipWindow->keepOpen();
}

void ViewController::setEssentialsOnTop(bool onTop) {
  if (onTop) {
    essentialsWindow->makeKeyAndOrderFront(nullptr);
    SetSilently(essentialsButton.get(), true);
    ::setMenuItemState("Window", "Essentials", 1);
    if (noHardwareView->isHidden()) snapshotManager->checkDirtyGUISnapshot();
    essentialsWindow->setLevel(4);
  } else {
    essentialsWindow->setLevel(NSNormalWindowLevel);
  }
  setSubMenuItemState("Marivane Control", "Preferences...", "Keep Essentials Window On Top", onTop ? 1 : 0);
}
