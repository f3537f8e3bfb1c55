// Applying a stored window state to the windows: positions and the
// Essentials orientation first, then (once units are present) which
// windows are open and key, the sidebars, the page, the mixer views, the
// scroll positions and the Essentials level; the copy kept in the user
// defaults; and the question that offers to reload the snapshot that was
// open when the units left. A value of the wrong type is skipped like a
// missing one.
#include "AppGlobals.h"
#include "AudioDevice.h"
#include "MainMenu.h"
#include "SnapshotFile.h"
#include "SnapshotManager.h"
#include "SnapshotPanels.h"
#include "ViewController.h"
#include "ui/SavedFrame.h"

namespace {

// The GUI state stored in the user defaults, when the stored copy has the
// shape the application writes (a dictionary of dictionaries).
cf::CFPtr<CFDictionaryRef> StoredMasterDictionary(bool* present) {
  cf::CFPtr<CFPropertyListRef> stored =
      NSUserDefaults::standardUserDefaults()->objectForKey(snapshotManager->masterDictkey);
  *present = static_cast<bool>(stored);
  if (!stored || !snapshot::IsDictionaryOfDictionaries(stored.get())) return {};
  return cf::CFPtr<CFDictionaryRef>::retain(static_cast<CFDictionaryRef>(stored.get()));
}

void ScrollTo(NSScrollView* scrollView, const std::optional<double>& x, const std::optional<double>& y) {
  if (!scrollView || !x || !y) return;
  if (NSView* document = scrollView->documentView()) document->scrollPoint(NSPoint(*x, *y));
}

void MakeKey(NSWindow* window, const std::optional<bool>& key) {
  if (window && key.value_or(false)) window->makeKeyAndOrderFront(nullptr);
}

std::vector<ws::FrameRect> VisibleScreenFrames() {
  std::vector<ws::FrameRect> frames;
  for (const auto& screen : NSScreen::screens()) {
    const NSRect v = screen->visibleFrame();
    frames.push_back({v.origin.x, v.origin.y, v.size.width, v.size.height});
  }
  return frames;
}

}  // namespace

void ViewController::recallWindowPositions(CFDictionaryRef guiState) {
  const snapshot::GUIState gui = snapshot::DecodeGUIState(guiState);
  // The open snapshot is titled by its own file's name.
  if (gui.sessionName && !snapshotManager->sessionName) mainWindowTitle->setString(*gui.sessionName);
  EssentialsView* essentials = essentialsWindow->essentialsView.get();
  if (gui.essentialsHorizontal) {
    essentials->setOrientation(*gui.essentialsHorizontal);
    SetSilently(essentials->statusBlock->alignmentButton.get(), *gui.essentialsHorizontal);
  }
  if (gui.essentialsFrame && essentials->window()) essentials->window()->setFrameFromString(*gui.essentialsFrame);
  if (gui.helpFrame) hoverHelpWindow->setFrameFromString(*gui.helpFrame);
  if (gui.remoteFrame) remoteWindow->setFrameFromString(*gui.remoteFrame);
  if (gui.primaryFrame) setPrimaryFrameFromString(*gui.primaryFrame);
}

NSRect ViewController::userPrimaryFrame() const {
  if (primaryFrameGrown_ && primaryWindow->frame() == primaryFrameGrown_->second) return primaryFrameGrown_->first;
  return primaryWindow->frame();
}

std::string ViewController::userPrimaryFrameString() const {
  const NSRect frame = userPrimaryFrame();
  return ws::SavedFrameString({frame.origin.x, frame.origin.y, frame.size.width, frame.size.height},
                              VisibleScreenFrames());
}

bool ViewController::setPrimaryFrameFromString(const std::string& saved) {
  NSWindow* window = view() ? view()->window() : nullptr;
  if (!window) return false;
  // The frame as placed on the screens there are now, before the window's
  // size limits apply.
  const std::optional<ws::FrameRect> frame = ws::FrameFromSavedString(saved, VisibleScreenFrames());
  if (!frame || !window->setFrameFromString(saved)) return false;
  notePrimaryFrameGiven(NSRect(frame->x, frame->y, frame->width, frame->height));
  return true;
}

void ViewController::notePrimaryFrameGiven(const NSRect& given) {
  primaryFrameGrown_.reset();
  if (primaryWindow->frame() != given) primaryFrameGrown_ = std::make_pair(given, primaryWindow->frame());
}

void ViewController::recallWindowsOnScreen(CFDictionaryRef guiState) {
  const snapshot::GUIState gui = snapshot::DecodeGUIState(guiState);
  if (gui.essentialsVisible) displayEssentialsWindow(*gui.essentialsVisible);
  if (gui.helpVisible) displayHoverHelpWindow(*gui.helpVisible);
  if (gui.remoteVisible) displayRemoteWindow(*gui.remoteVisible);
  if (gui.primaryVisible) displayPrimaryWindow(*gui.primaryVisible);
  MakeKey(essentialsWindow->essentialsView->window(), gui.essentialsKey);
  MakeKey(hoverHelpWindow.get(), gui.helpKey);
  MakeKey(remoteWindow.get(), gui.remoteKey);
  MakeKey(primaryWindow.get(), gui.primaryKey);
  // One of the two main windows always ends up on screen.
  if (!primaryWindow->isVisible() && !essentialsWindow->isVisible()) primaryWindow->makeKeyAndOrderFront(nullptr);
  setInitialMixerVisibility(gui.mixersVisible);
  if (gui.systemSidebarVisible) {
    displaySystemSidebarView(!*gui.systemSidebarVisible);
    SetSilently(systemSidebarButton.get(), !*gui.systemSidebarVisible);
  }
  if (gui.deviceSidebarVisible) {
    displayDeviceSettingsView(!*gui.deviceSidebarVisible);
    SetSilently(deviceSettingsButton.get(), !*gui.deviceSidebarVisible);
  }
  if (gui.mixerViewActive) {
    if (*gui.mixerViewActive)
      primarySelectMixerView();
    else
      primarySelectIOView();
  }
  ScrollTo(cV()->mixerView.get(), gui.mixerScrollPointX, gui.mixerScrollPointY);
  ScrollTo(cV()->ioView.get(), gui.IOScrollPointX, gui.IOScrollPointY);
  ScrollTo(essentialsWindow->essentialsView->scrollView.get(), gui.essentialsScrollPointX,
           gui.essentialsScrollPointY);
  if (gui.essentialsOnTop) setEssentialsOnTop(*gui.essentialsOnTop);
  // The page and the scroll positions come back after the last step that
  // compares the windows with the snapshot: compared once more, a page
  // recalled from the snapshot no longer counts as a change.
  snapshotManager->checkDirtyGUISnapshot();
}

void ViewController::setInitialMixerVisibility(const std::optional<std::vector<bool>>& mixersVisible) {
  const std::vector<bool> list = mixersVisible.value_or(std::vector<bool>(4, false));
  MixerSidebar* sidebar = cV()->channelSidebar->mixerSidebar.get();
  const auto& buttons = sidebar->mixerButtons;
  if (buttons.empty()) return;
  for (std::size_t k = 0; k < buttons.size(); ++k) {
    const bool on = list.size() == buttons.size() ? list[k] : true;
    SetSilently(buttons[k].get(), on);
    cV()->mixerView->cV->hideChannelBlock(buttons[k].get());
  }
  const NSSize size = cV()->channelSidebar->frame().size;
  sidebar->setFrameSize(size);
  cV()->channelSidebar->ioSidebar->setFrameSize(size);
  if (cV()->monitorSidebar) cV()->monitorSidebar->layout();
}

void ViewController::recallWindowPositionsFromPersistentStorage() {
  bool present = false;
  cf::CFPtr<CFDictionaryRef> stored = StoredMasterDictionary(&present);
  CFDictionaryRef gui = snapshot::DictionaryForKey(stored.get(), snapshot::kGUIKey);
  if (gui) recallWindowPositions(gui);
  // Runs without units store no layout, only the main window's frame
  // under its autosave name: that frame, when the layout holds none.
  if (gui && snapshot::DecodeGUIState(gui).primaryFrame) return;
  const std::optional<std::string> saved =
      NSUserDefaults::standardUserDefaults()->stringForKey(ws::SavedFrameDefaultsKey(kPrimaryFrameAutosaveName));
  if (saved) setPrimaryFrameFromString(*saved);
}

void ViewController::recallWindowsOnScreenFromPersistentStorage() {
  bool present = false;
  cf::CFPtr<CFDictionaryRef> stored = StoredMasterDictionary(&present);
  if (present) {
    // A stored copy of another shape is not applied.
    if (!stored) return;
    if (CFDictionaryRef gui = snapshot::DictionaryForKey(stored.get(), snapshot::kGUIKey))
      recallWindowsOnScreen(gui);
    else
      setInitialMixerVisibility(std::nullopt);
    return;
  }
  // First start: every mixer view off, as if clicked; the main window shown.
  for (const auto& button : cV()->channelSidebar->mixerSidebar->mixerButtons) {
    button->toggleState = false;
    button->setNotify(true);
  }
  primaryWindow->orderFront(nullptr);
  primaryWindow->makeKeyAndOrderFront(nullptr);
  setMenuItemState("Window", "Primary", 1);
  snapshotManager->checkDirtyGUISnapshot();
  setInitialMixerVisibility(std::nullopt);
}

namespace {

// The snapshot last opened or saved fits the units there are now.
bool OpenedSnapshotFitsTheUnits() {
  SnapshotManager& manager = *snapshotManager;
  if (!manager.currentSnapshotPath) return false;
  CFDictionaryRef model = snapshot::DictionaryForKey(manager.masterDictionary.get(), snapshot::kModelKey);
  if (!model || audioDevices.empty() || !audioDevices.front()) return false;
  return audioDevices.front()->snapShotIsCompatible(model);
}

}  // namespace

void ViewController::snapshotWasOpenDialog() {
  // One question at a time: the modal alert runs the event loop, in which
  // the units may leave and come back.
  if (reloadQuestionUp_ || !OpenedSnapshotFitsTheUnits()) return;
  reloadQuestionUp_ = true;
  const NSModalResponse answer =
      RunWarningAlert("You previously had a snapshot open. Do you want to reload that snapshot?",
                      "Reloading it will discard any unsaved changes.", {"Yes", "No"});
  reloadQuestionUp_ = false;
  // The units there are when the answer comes must still fit it.
  if (answer == NSAlertFirstButtonReturn && OpenedSnapshotFitsTheUnits()) snapshotManager->recallSnapshot();
}
