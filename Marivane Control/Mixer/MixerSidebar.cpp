/*
 * Builds a column with a header and, for each mix after the main one, a view button and a "Pre"
 * button. populate recreates the buttons from the first device, and layout places them from the
 * last mix to the first, guided by the view buttons' toggle states. A click on a view button goes
 * to the mixer page's strips first, then through the layouts, and ends with the snapshot check.
 */
#include "MixerSidebar.h"

#include <algorithm>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "SnapshotManager.h"
#include "UIConstants.h"
#include "ViewController.h"

MixerSidebar::MixerSidebar() : CustomNSView(NSRect(0, 0, ui::channelStripWidth, 300)) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "mixerSidebar";
  header = std::make_shared<ChannelHeader>();
  header->setFrameSize(NSSize(ui::channelStripWidth, ui::headerHeight));
  header->channelLabel->setFrame(NSRect(-3, 2, ui::channelStripWidth + 6, header->textSize + 4));
  header->channelLabel->setStringValue("MIXER");
  header->channelLabel->setEditable(false);
  header->channelLabel->setSelectable(false);
  addSubview(header);
}

void MixerSidebar::populate() {
  // Detached before the vectors are cleared, or the old buttons would stay in the view.
  for (const auto& button : mixerButtons) button->removeFromSuperview();
  for (const auto& button : preButtons) button->removeFromSuperview();
  mixerButtons.clear();
  preButtons.clear();
  if (audioDevices.empty()) return;
  // Caps the column at four pairs. Five mixers give "Mixer 2", "Mixer 3", "Mixer 4" and "FX Send".
  const int mixers = std::min(audioDevices.front()->numberOfMixers(), 5);
  for (int k = 1; k < mixers; ++k) {
    auto button = std::make_shared<SquareCircleButton>(NSRect(0, 0, 60, 16), NSColor::rgb255(26, 26, 28),
                                                       NSColor::rgb255(0, 206, 195));
    button->setButtonText(k == mixers - 1 ? "FX Send" : "Mixer " + std::to_string(k + 1));
    button->index = k;
    button->canToggle = true;
    button->toggleState = true;
    button->listeners.emplace_back(this);
    mixerButtons.push_back(button);
    addSubview(button);
    auto pre = std::make_shared<CustomButton>(NSRect(0, 0, 30, 16), "Pre");
    pre->canToggle = true;
    pre->index = k;
    preButtons.push_back(pre);
    addSubview(pre);
  }
  setNeedsLayout(true);
}

void MixerSidebar::layout() {
  header->setFrameOrigin(NSPoint(0, 0));
  // The meter block under the header, then each aux block's button at the
  // top of its block; the blocks run from the FX send up to mixer 2.
  CGFloat y = ui::headerHeight + 210 + 1;
  for (auto it = mixerButtons.rbegin(); it != mixerButtons.rend(); ++it) {
    const auto& button = *it;
    button->setFrameOrigin(NSPoint(7, y + 4));
    const std::size_t i = static_cast<std::size_t>(it - mixerButtons.rbegin());
    // Turns the reverse position back into an index. Of four buttons, i = 0 is the last, so its
    // partner is preButtons[3]; this needs both vectors filled in step, as populate does.
    const auto& pre = preButtons[mixerButtons.size() - 1 - i];
    pre->setFrameOrigin(NSPoint(7, y + 24));
    pre->setHidden(!button->toggleState);
    if (button->toggleState) y += 100 + 1;
  }
  CustomNSView::layout();
}

void MixerSidebar::buttonClicked(CustomButton* sender) {
  if (!viewController || !sender) return;
  MainWindowContentView* content = viewController->cV();
  // Has to precede the layouts, which work from the blocks' new visibility.
  content->mixerView->cV->hideChannelBlock(sender);
  content->mixerView->layout();
  if (content->monitorSidebar) content->monitorSidebar->layout();
  layout();
  viewController->layout();
  snapshotManager->checkDirtyGUISnapshot();
}
