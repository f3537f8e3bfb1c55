/*
 * Keeps an open snapshot as two CoreFoundation dictionaries: the master, which is what gets
 * written to a file, and the window state nested in it under guiDictKey. Saving captures the units
 * through the first device and the windows through viewController into copies, and replaces the
 * held dictionaries once the write has succeeded. Opening runs the other way: the file is read,
 * checked against the units, and the current snapshot is offered for saving before the new content
 * is applied to windows and units. Changes are tracked in two halves, windows and units, which
 * showDirtyState joins into one flag and the title's "*". The window state also goes to the user
 * defaults, and a small XML delegate collects template entries.
 */
#include "SnapshotManager.h"

#include <cstdio>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "SnapshotFile.h"
#include "SnapshotPanels.h"
#include "ViewController.h"
#include "ui/SavedFrame.h"
#include "ui/WindowSystem.h"

namespace {

constexpr char kApplicationName[] = "Marivane Control";

// The CFType callbacks make the dictionary retain its keys and values, so the helpers below can
// release theirs right after setting them.
cf::CFPtr<CFMutableDictionaryRef> NewDictionary() {
  return cf::CFPtr<CFMutableDictionaryRef>(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// Never returns null for a null input: that gives an empty dictionary. The copy is shallow, so
// nested dictionaries are still shared with the source and need a copy of their own before they
// are changed.
cf::CFPtr<CFMutableDictionaryRef> MutableCopy(CFDictionaryRef dictionary) {
  if (!dictionary) return NewDictionary();
  return cf::CFPtr<CFMutableDictionaryRef>(CFDictionaryCreateMutableCopy(nullptr, 0, dictionary));
}

// A null value removes the key, which is how captureGUI drops "sessionName" and "primaryKey". It
// also keeps null out of CFDictionarySetValue, which cannot retain it under these callbacks.
void Set(CFMutableDictionaryRef dictionary, const std::string& key, CFTypeRef value) {
  cf::CFPtr<CFStringRef> name(cf::CreateString(key));
  if (value)
    CFDictionarySetValue(dictionary, name.get(), value);
  else
    CFDictionaryRemoveValue(dictionary, name.get());
}
void SetBool(CFMutableDictionaryRef dictionary, const char* key, bool value) {
  Set(dictionary, key, value ? kCFBooleanTrue : kCFBooleanFalse);
}
void SetReal(CFMutableDictionaryRef dictionary, const char* key, double value) {
  cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberDoubleType, &value));
  Set(dictionary, key, number.get());
}
void SetString(CFMutableDictionaryRef dictionary, const char* key, const std::string& value) {
  cf::CFPtr<CFStringRef> text(cf::CreateString(value));
  Set(dictionary, key, text.get());
}

// The origin of the bounds of a scroll view's clip view.
NSPoint ScrollPoint(const NSScrollView* scrollView) {
  return scrollView && scrollView->contentView() ? scrollView->contentView()->bounds().origin : NSPoint(0, 0);
}

// The snapshot and its dirty flag are reached through the first device alone, and callers must
// handle null when no unit is connected.
std::shared_ptr<AudioDevice> SnapshotManagerFirstDevice() { return audioDevices.empty() ? nullptr : audioDevices.front(); }

// Removes each star, not just a trailing one: "Live*2*" becomes "Live2".
std::string WithoutStars(std::string text) {
  std::erase(text, '*');
  return text;
}

// The file's name without its extension; empty when it has none.
std::string SnapshotManagerNameOf(const NSURL& url) {
  std::string name = url.lastPathComponent();
  const std::string extension = url.pathExtension();
  // The extra 1 is the dot: "Stage.snap" has 10 characters and its extension 4, so 10 - 4 - 1 = 5
  // leaves "Stage". A name with no extension skips this and comes back whole.
  if (!extension.empty()) name.resize(name.size() - extension.size() - 1);
  return name;
}

// Matches the folder text anywhere in the path, so files in subfolders of it count as templates
// too.
bool IsTemplatePath(const std::string& path) { return path.find(snapshot::kTemplateFolder) != std::string::npos; }

void ReportUnopened(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "marivane-control: cannot open snapshot %s: %s\n", path.c_str(), reason.c_str());
  std::fflush(stderr);
}

// The reader's reasons are said of the file ("is a folder", "cannot be
// opened: permission denied", "not a property list (...)"): one sentence.
std::string ReasonSentence(std::string reason) {
  // An empty reason becomes "The file cannot be read.". One that starts with "not " gains a verb,
  // so "not a property list" becomes "The file is not a property list."; "is a folder" already has
  // one and passes unchanged.
  if (reason.empty()) reason = "cannot be read";
  if (reason.rfind("not ", 0) == 0) reason = "is " + reason;
  return "The file " + reason + ".";
}

// A file that could not be read as a snapshot: said on screen, naming the
// file and why, in the form of the incompatibility alert.
void ShowUnopened(const NSURL& url, const std::string& reason) {
  ReportUnopened(url.path(), reason);
  RunWarningAlert("The Snapshot \u201c" + url.lastPathComponent() + "\u201d could not be opened.",
                  ReasonSentence(reason), {"OK"});
}

void ShowSaveFailure(const std::string& reason) {
  RunWarningAlert("The snapshot could not be saved.", reason, {"OK"});
}

}  // namespace

// Both dictionaries start empty rather than null, because storeGUIInfo and
// storePersistentStorageInfo write into masterDictionary without checking it.
SnapshotManager::SnapshotManager()
    : parser(std::make_shared<NSXMLParser>()), masterDictionary(NewDictionary()), guiDictionary(NewDictionary()) {}

SnapshotManager::~SnapshotManager() = default;

// --- Capturing -----------------------------------------------------------------

cf::CFPtr<CFDictionaryRef> SnapshotManager::captureUnits(bool* wasDirty) const {
  // Without a device this returns before wasDirty is written, so the caller has to initialise it.
  auto device = SnapshotManagerFirstDevice();
  if (!device) return {};
  if (wasDirty) {
    *wasDirty = false;
    // The flag has to be read before the snapshot below, since reading the snapshot clears it in
    // the plug-in. A flag with no value counts as not dirty.
    if (auto dirty = device->snapShotDirty()) {
      // The cache may lag behind the plug-in: ask it.
      if (dirty->inner()) dirty->inner()->updateFromHardware();
      *wasDirty = dirty->value().value_or(false);
    }
  }
  auto property = device->snapShot();
  if (!property) return {};
  std::optional<CFDictionaryPtr> value = property->value();
  // Two empty cases are kept apart: no value was read, or the value read is a null dictionary.
  // Both give the caller null.
  if (!value || !*value) return {};
  return *value;
}

cf::CFPtr<CFMutableDictionaryRef> SnapshotManager::captureGUI(const std::optional<std::string>& name) const {
  // Starting from a copy keeps keys that are not set below, and leaves guiDictionary untouched if
  // the caller later drops the result.
  cf::CFPtr<CFMutableDictionaryRef> gui = MutableCopy(guiDictionary.get());
  CFMutableDictionaryRef d = gui.get();
  if (name)
    SetString(d, "sessionName", *name);
  else
    Set(d, "sessionName", nullptr);
  // With no controller there are no windows to read, so the earlier window state goes back with
  // just its name changed.
  if (!viewController) return gui;
  ViewController& vc = *viewController;
  MainWindowContentView* content = vc.cV();

  std::vector<const void*> mixers;
  // The array follows the order of the mixer buttons, and checkDirtyGUISnapshot compares it by
  // position. Two buttons, on and off, are stored as [true, false].
  for (const auto& button : content->channelSidebar->mixerSidebar->mixerButtons)
    mixers.push_back(button->toggleState ? kCFBooleanTrue : kCFBooleanFalse);
  cf::CFPtr<CFArrayRef> mixersVisible(
      CFArrayCreate(nullptr, mixers.data(), static_cast<CFIndex>(mixers.size()), &kCFTypeArrayCallBacks));
  Set(d, "mixersVisible", mixersVisible.get());
  const NSPoint mixerPoint = ScrollPoint(content->mixerView.get());
  SetReal(d, "mixerScrollPointX", mixerPoint.x);
  SetReal(d, "mixerScrollPointY", mixerPoint.y);
  const NSPoint ioPoint = ScrollPoint(content->ioView.get());
  SetReal(d, "IOScrollPointX", ioPoint.x);
  SetReal(d, "IOScrollPointY", ioPoint.y);

  EssentialsView* essentials = vc.essentialsWindow->essentialsView.get();
  // The view's own window is preferred, as the view may sit in a window other than
  // essentialsWindow. checkDirtyGUISnapshot picks its window by the same rule, and the two must
  // agree or an unchanged layout would show as changed.
  NSWindow* essentialsWindow = essentials->window() ? essentials->window() : vc.essentialsWindow.get();
  SetBool(d, "essentialsVisible", essentialsWindow->isVisible());
  SetBool(d, "essentialsHorizontal", essentials->horizontal);
  SetString(d, "essentialsFrame", essentialsWindow->stringWithSavedFrame());
  SetBool(d, "essentialsKey", essentialsWindow->isKeyWindow());
  const NSPoint essentialsPoint = ScrollPoint(essentials->scrollView.get());
  SetReal(d, "essentialsScrollPointX", essentialsPoint.x);
  SetReal(d, "essentialsScrollPointY", essentialsPoint.y);
  SetBool(d, "essentialsOnTop", essentialsWindow->level() != NSNormalWindowLevel);

  SetBool(d, "helpVisible", vc.hoverHelpWindow->isVisible());
  SetString(d, "helpFrame", vc.hoverHelpWindow->stringWithSavedFrame());
  SetBool(d, "helpKey", vc.hoverHelpWindow->isKeyWindow());
  SetBool(d, "remoteVisible", vc.remoteWindow->isVisible());
  SetString(d, "remoteFrame", vc.remoteWindow->stringWithSavedFrame());
  SetBool(d, "remoteKey", vc.remoteWindow->isKeyWindow());

  NSWindow* primary = vc.view() ? vc.view()->window() : nullptr;
  NSWindow* shown = primary ? primary : vc.primaryWindow.get();
  SetBool(d, "primaryVisible", shown->isVisible());
  // The frame the user gave, also while the device views' minimum size
  // holds the window larger.
  SetString(d, "primaryFrame",
            shown == vc.primaryWindow.get() ? vc.userPrimaryFrameString() : shown->stringWithSavedFrame());
  // Key state is recorded only when the main view is in a window; otherwise the key is removed, so
  // that an older value from the copied dictionary does not linger.
  if (primary)
    SetBool(d, "primaryKey", primary->isKeyWindow());
  else
    Set(d, "primaryKey", nullptr);
  // These three keys hold isHidden() of the view named on the line, so true means that view is
  // hidden. checkDirtyGUISnapshot compares them with the same reading, so the two places have to
  // change together.
  SetBool(d, "systemSidebarVisible", content->systemSidebar->isHidden());
  SetBool(d, "deviceSidebarVisible", content->mixerSettingsView->isHidden());
  SetBool(d, "mixerViewActive", content->ioView->isHidden());
  return gui;
}

void SnapshotManager::storeGUIInfo(bool forStorage) {
  guiDictionary = captureGUI(forStorage ? std::optional<std::string>(kApplicationName) : sessionName);
  // The master holds a reference to the same dictionary object, not a copy. Later captures work on
  // a copy of guiDictionary, so they do not alter this entry.
  Set(masterDictionary.get(), guiDictKey, guiDictionary.get());
}

void SnapshotManager::storeSnapshotInfoForSaving(bool forStorage) {
  storePersistentStorageInfo(forStorage);
  storeGUIInfo(forStorage);
}

void SnapshotManager::storePersistentStorageInfo(bool forStorage) {
  cf::CFPtr<CFDictionaryRef> units = captureUnits(nullptr);
  // For storage, or when the capture gave null, the master keeps whatever unit data it already
  // had.
  if (!forStorage && units) Set(masterDictionary.get(), modelDictKey, units.get());
}

void SnapshotManager::saveCurrentGUIState() {
  // With no units the stored state from the last run with devices is left alone;
  // saveMainWindowFrame covers that case for the frame.
  if (audioDevices.empty()) return;
  storeGUIInfo(true);
  NSUserDefaults::standardUserDefaults()->setObject(masterDictionary.get(), masterDictkey);
}

void SnapshotManager::saveMainWindowFrame() {
  if (!viewController) return;
  const std::string frame = viewController->userPrimaryFrameString();
  auto defaults = NSUserDefaults::standardUserDefaults();
  defaults->setString(frame, ws::SavedFrameDefaultsKey(kPrimaryFrameAutosaveName));
  cf::CFPtr<CFPropertyListRef> stored = defaults->objectForKey(masterDictkey);
  // The cast below relies on this check. A stored value of any other shape is left as it is, and
  // only the autosave entry above has been updated.
  if (!stored || !snapshot::IsDictionaryOfDictionaries(stored.get())) return;
  const auto master = static_cast<CFDictionaryRef>(stored.get());
  CFDictionaryRef gui = snapshot::DictionaryForKey(master, guiDictKey.c_str());
  if (!gui) return;
  // Both levels are copied because the objects read from the defaults must not be changed in
  // place, and a copy of the master alone would still share the inner dictionary.
  cf::CFPtr<CFMutableDictionaryRef> newGUI = MutableCopy(gui);
  SetString(newGUI.get(), "primaryFrame", frame);
  cf::CFPtr<CFMutableDictionaryRef> newMaster = MutableCopy(master);
  Set(newMaster.get(), guiDictKey, newGUI.get());
  defaults->setObject(newMaster.get(), masterDictkey);
}

// --- Saving ----------------------------------------------------------------------

bool SnapshotManager::writeSnapshot(const std::string& path, const std::string& name) {
  bool wasDirty = false;
  // All new content is built in copies, so a failed write leaves masterDictionary and
  // guiDictionary as they were.
  cf::CFPtr<CFMutableDictionaryRef> master = MutableCopy(masterDictionary.get());
  if (cf::CFPtr<CFDictionaryRef> units = captureUnits(&wasDirty)) Set(master.get(), modelDictKey, units.get());
  cf::CFPtr<CFMutableDictionaryRef> gui = captureGUI(name);
  Set(master.get(), guiDictKey, gui.get());

  std::string error;
  if (cf::WritePropertyListFile(path, master.get(), kCFPropertyListXMLFormat_v1_0, &error)) {
    // The two assignments belong together: guiDictionary is the very object stored in the master
    // under guiDictKey.
    masterDictionary = master;
    guiDictionary = gui;
    return true;
  }
  // The read of the units cleared the plug-in's flag: the changes it
  // marked are still unsaved.
  if (wasDirty) {
    if (auto device = SnapshotManagerFirstDevice())
      if (auto dirty = device->snapShotDirty()) {
        // The cached flag may still be the true read before the capture, so it is refreshed before
        // true is written back.
        if (dirty->inner()) dirty->inner()->updateFromHardware();
        dirty->setValue(true);
      }
  }
  if (sessionName) {
    isSnapshotDirty = true;
    setTitleMark();
  }
  ShowSaveFailure(error.empty() ? "The file could not be written." : error);
  return false;
}

bool SnapshotManager::saveSnapshotToFile(const NSURL& url) {
  const std::string name = SnapshotManagerNameOf(url);
  // An empty path is what a cancelled save panel hands over. This returns before anything is
  // captured or changed.
  if (name.empty() || url.path().empty()) return false;
  // The units may have left while the save panel was up: a snapshot holds
  // their settings, so without them nothing is written, and the user is
  // told so.
  if (audioDevices.empty()) {
    ShowSaveFailure("No Zelnar Thunderbolt devices are connected: a snapshot holds the settings of the connected "
                    "devices.");
    return false;
  }
  if (!writeSnapshot(url.path(), name)) return false;
  // Name, path and flags change only after the write has succeeded, so a failed save keeps the
  // previous snapshot open. Both halves are cleared along with the total, because the next
  // showDirtyState computes the total from them again.
  sessionName = name;
  if (viewController) viewController->mainWindowTitle->setString(name);
  currentSnapshotPath = url;
  isSnapshotDirty = isGUISnapshotDirty = isModelSnapshotDirty = isInTemplateMode = false;
  setSaveMenuItemEnabled(true);
  return true;
}

bool SnapshotManager::resaveCurrentSnapshot() {
  if (audioDevices.empty() || !currentSnapshotPath || currentSnapshotPath->path().empty()) return false;
  const std::string path = currentSnapshotPath->path();
  // The file must still exist: a snapshot that was moved or deleted is not recreated at its old
  // place. Template files are not overwritten either.
  if (!NSFileManager::defaultManager()->fileExistsAtPath(path) || IsTemplatePath(path)) return false;
  // The title gets the name without stars, which removes the change mark, while the name passed to
  // writeSnapshot is sessionName as it stands. The file's own name serves when there is no
  // sessionName.
  const std::string name = WithoutStars(sessionName.value_or(SnapshotManagerNameOf(*currentSnapshotPath)));
  if (!writeSnapshot(path, sessionName.value_or(name))) return false;
  if (viewController) viewController->mainWindowTitle->setString(name);
  isGUISnapshotDirty = isModelSnapshotDirty = isSnapshotDirty = false;
  return true;
}

void SnapshotManager::saveSnapshot() {
  // An open snapshot is written back to its own file; one whose file is
  // gone, or a template, is left as it is (its "*" stays).
  if (sessionName) {
    resaveCurrentSnapshot();
    return;
  }
  saveSnapshotAs();
}

void SnapshotManager::saveSnapshotAs() {
  const NSURL url = saveFile_URL();
  if (url.path().empty()) return;
  saveSnapshotToFile(url);
}

void SnapshotManager::openSnapshot() {
  const NSURL url = openFile_URL();
  if (url.path().empty()) return;
  // With no snapshot open (its units left, and its reload was declined or
  // not yet offered) the file last open opens as any other when the user
  // asks for it; the file stays the one to offer when it does not open.
  if (!sessionName && currentSnapshotPath && *currentSnapshotPath == url) {
    // loadSnapshotFromFile returns at once for the path that is already current, so the path is
    // cleared first. The copy is needed because reset destroys the stored URL, and it is put back
    // if the load did not set a path.
    const NSURL last = *currentSnapshotPath;
    currentSnapshotPath.reset();
    loadSnapshotFromFile(url);
    if (!currentSnapshotPath) currentSnapshotPath = last;
    return;
  }
  loadSnapshotFromFile(url);
}

bool SnapshotManager::offerSaveSnapshot() {
  // False tells the caller to go on. An unchanged or absent snapshot therefore passes without a
  // question.
  if (!sessionName || !isSnapshotDirty) return false;
  const NSModalResponse answer = RunWarningAlert(
      "Save Current Snapshot?", "Changes will be lost if you don\u2019t save them.", {"Save", "Cancel", "Don't Save"});
  // The button constants follow the order of the list above: first is Save, second is Cancel.
  // Anything else is Don't Save, which goes on and gives up the changes.
  if (answer == NSAlertSecondButtonReturn) return true;
  if (answer != NSAlertFirstButtonReturn) return false;
  const std::string path = currentSnapshotPath ? currentSnapshotPath->path() : std::string();
  // Writing back silently needs a file that still exists and is no template; otherwise the save
  // panel asks for a new one. The results are negated because the save methods return true for
  // success, while here true means stop.
  if (!path.empty() && NSFileManager::defaultManager()->fileExistsAtPath(path) && !isInTemplateMode &&
      !IsTemplatePath(path))
    return !resaveCurrentSnapshot();
  // A cancelled panel or a failed write saved nothing: what the caller was
  // about to do would lose the changes.
  const NSURL url = saveFile_URL();
  if (url.path().empty()) return true;
  return !saveSnapshotToFile(url);
}

// --- Opening and recalling ---------------------------------------------------------

bool SnapshotManager::isSnapshotCompatible(CFDictionaryRef snapshotDictionary) const {
  // A dictionary without unit data, or no connected device, counts as not compatible, so
  // loadSnapshotFromFile refuses such a file before touching any state.
  CFDictionaryRef model = snapshot::DictionaryForKey(snapshotDictionary, modelDictKey.c_str());
  auto device = SnapshotManagerFirstDevice();
  if (!model || !device) return false;
  return device->snapShotIsCompatible(model);
}

bool SnapshotManager::isLoadedSnapshotCompatible() const { return isSnapshotCompatible(masterDictionary.get()); }

bool SnapshotManager::loadSnapshotFromFile(const NSURL& url) {
  // True here means there was no failure to report, not that a file was opened. The same goes for
  // a file that is already current and for a cancelled save offer.
  if (audioDevices.empty() || url.path().empty()) return true;
  if (currentSnapshotPath && *currentSnapshotPath == url) return true;
  std::string error;
  cf::CFPtr<CFDictionaryRef> file = snapshot::ReadSnapshotFile(url.path(), &error);
  if (!file) {
    ShowUnopened(url, error);
    return false;
  }
  // Compatibility is tested before the save offer, so the user is not asked about unsaved changes
  // for a file that cannot be opened anyway.
  if (!isSnapshotCompatible(file.get())) {
    ReportUnopened(url.path(), snapshot::DictionaryForKey(file.get(), modelDictKey.c_str())
                                   ? "the connected units do not match it"
                                   : "it holds no unit settings");
    RunWarningAlert("The current Snapshot is not compatible with the currently connected Zelnar Thunderbolt devices.",
                    "The connected devices and rear panel switches must match the devices connected when the "
                    "Snapshot was saved.",
                    {"OK"});
    return false;
  }
  // Cancelled in the save offer: the open snapshot stays.
  if (offerSaveSnapshot()) return true;
  // From here on the old snapshot is replaced. Both the dictionary and the path must be set before
  // recallSnapshot, which takes everything it applies from them.
  masterDictionary = MutableCopy(file.get());
  currentSnapshotPath = url;
  recallSnapshot();
  return true;
}

void SnapshotManager::recallSnapshot() {
  if (!currentSnapshotPath) return;
  // The name comes from the file, not from the "sessionName" stored inside it, so a renamed file
  // opens under its new name.
  const std::string name = SnapshotManagerNameOf(*currentSnapshotPath);
  sessionName = name.empty() ? std::nullopt : std::optional<std::string>(name);
  if (viewController) viewController->mainWindowTitle->setString(name);
  CFDictionaryRef gui = snapshot::DictionaryForKey(masterDictionary.get(), guiDictKey.c_str());
  // Without stored window state the dictionary is emptied instead of keeping that of the previous
  // snapshot, which would otherwise serve as the reference for later change checks.
  guiDictionary = gui ? MutableCopy(gui) : NewDictionary();
  // A snapshot without window state leaves the windows as they are.
  if (gui && viewController) {
    viewController->recallWindowPositions(guiDictionary.get());
    viewController->recallWindowsOnScreen(guiDictionary.get());
  }
  // The model dictionary is borrowed from masterDictionary, so it is retained for the property. No
  // device or no property means the units are left as they are.
  if (CFDictionaryRef model = snapshot::DictionaryForKey(masterDictionary.get(), modelDictKey.c_str()))
    if (auto device = SnapshotManagerFirstDevice())
      if (auto property = device->snapShot()) property->setValue(CFDictionaryPtr::retain(model));
  setSaveMenuItemEnabled(true);
}

// --- Changes -----------------------------------------------------------------------

void SnapshotManager::setTitleMark() {
  if (!viewController) return;
  std::string title = viewController->mainWindowTitle->string();
  // Marking is repeatable: "Stage" becomes "Stage*", and a second call finds the star and leaves
  // it at one.
  if (title.find('*') != std::string::npos) return;
  viewController->mainWindowTitle->setString(title + "*");
}

void SnapshotManager::clearTitleMark() {
  // The title is rebuilt from sessionName rather than edited, so any text the title had gained
  // goes as well. With no open snapshot it is left alone.
  if (viewController && sessionName) viewController->mainWindowTitle->setString(WithoutStars(*sessionName));
}

void SnapshotManager::showDirtyState() {
  // Callers update their own half first. The star goes only when both halves are false: with the
  // windows unchanged but the units changed, it stays.
  setSnapshotDirty();
  if (isSnapshotDirty)
    setTitleMark();
  else
    clearTitleMark();
}

void SnapshotManager::checkDirtyGUISnapshot() {
  if (!sessionName) return;
  // Starts from false, so a window put back to its stored state stops counting as changed; the
  // tests below can only turn the flag on.
  isGUISnapshotDirty = false;
  const snapshot::GUIState stored = snapshot::DecodeGUIState(guiDictionary.get());
  // Without a stored mixer list there is nothing to compare with, and the method ends before
  // showDirtyState, leaving the title as it is.
  if (!stored.mixersVisiblePresent || !viewController) return;
  ViewController& vc = *viewController;
  MainWindowContentView* content = vc.cV();

  const auto& buttons = content->channelSidebar->mixerSidebar->mixerButtons;
  // Only lists of equal length are compared. With [true, false] stored and both buttons on,
  // position 1 differs and the loop stops there. A list of another length marks nothing.
  if (stored.mixersVisible && stored.mixersVisible->size() == buttons.size()) {
    for (std::size_t i = 0; i < buttons.size(); ++i)
      if ((*stored.mixersVisible)[i] != buttons[i]->toggleState) {
        isGUISnapshotDirty = true;
        break;
      }
  }
  // A stored value missing or of another type counts as a difference.
  const auto differs = [](const std::optional<bool>& storedValue, bool live) {
    return !storedValue || *storedValue != live;
  };
  NSWindow* essentials = vc.essentialsWindow->essentialsView->window();
  if (!essentials) essentials = vc.essentialsWindow.get();
  NSWindow* primary = vc.view() && vc.view()->window() ? vc.view()->window() : vc.primaryWindow.get();
  const bool differences[] = {
      differs(stored.essentialsVisible, essentials->isVisible()),
      differs(stored.essentialsHorizontal, vc.essentialsWindow->essentialsView->horizontal),
      differs(stored.helpVisible, vc.hoverHelpWindow->isVisible()),
      differs(stored.remoteVisible, vc.remoteWindow->isVisible()),
      differs(stored.primaryVisible, primary->isVisible()),
      differs(stored.systemSidebarVisible, content->systemSidebar->isHidden()),
      differs(stored.deviceSidebarVisible, content->mixerSettingsView->isHidden()),
      differs(stored.mixerViewActive, content->ioView->isHidden()),
  };
  // The result is or-ed in, so that a mixer difference found above is not lost when the windows
  // match.
  for (bool difference : differences) isGUISnapshotDirty = isGUISnapshotDirty || difference;
  showDirtyState();
}

void SnapshotManager::populate() {
  auto device = SnapshotManagerFirstDevice();
  if (!device) return;
  auto dirty = device->snapShotDirty();
  if (!dirty) return;
  // The listener holds the manager weakly, so the device's property does not keep it alive, and a
  // notification that arrives after its end does nothing. A shared_ptr must already own the
  // manager at this point, which is not yet so in the constructor.
  std::weak_ptr<NSObject> weakSelf = weak_from_this();
  dirty->addChangeNotificationForName(kUIListenerKey, [weakSelf] {
    if (auto self = std::static_pointer_cast<SnapshotManager>(weakSelf.lock())) self->syncModelDirtyState();
  });
}

void SnapshotManager::syncModelDirtyState() {
  if (!sessionName || audioDevices.empty()) return;
  auto device = SnapshotManagerFirstDevice();
  auto dirty = device ? device->snapShotDirty() : nullptr;
  // Without a value read the flag stays as it was.
  if (dirty)
    if (const std::optional<bool> value = dirty->value()) isModelSnapshotDirty = *value;
  showDirtyState();
}

// --- Template catalogue ---------------------------------------------------------------

void SnapshotManager::parserDidStartElement(NSXMLParser&, const std::string& elementName, const std::string&,
                                            const std::string&, const std::map<std::string, std::string>& attributes) {
  // A missing attribute gives an empty string, which also overwrites what the previous entry left
  // in curThumbnailInfo.
  const auto attribute = [&attributes](const char* name) {
    auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
  };
  if (elementName == "SNAPSHOTELEMENT") {
    readingSnapshotElement = true;
    // The key is remembered for the entries nested in this element: an element with key "A"
    // holding two SNAPSHOTINFO elements one after the other gives two entries, both with
    // elementKey "A". A SNAPSHOTINFO outside such an element does not start an entry.
    curThumbnailInfo.elementKey = attribute("ElementKey");
  } else if (elementName == "SNAPSHOTINFO" && readingSnapshotElement) {
    readingSnapshotInfo = true;
  }
  if (readingSnapshotInfo) {
    curThumbnailInfo.title = attribute("title");
    curThumbnailInfo.description = attribute("description");
    curThumbnailInfo.imageName = attribute("imageName");
    curThumbnailInfo.snapshotPath = attribute("snapshotFilePath");
    // The entry is complete at its start tag, since its data is all in attributes; a copy is
    // stored and curThumbnailInfo is reused.
    thumbnailInfo.push_back(curThumbnailInfo);
  }
}

void SnapshotManager::parserDidEndElement(NSXMLParser&, const std::string& elementName, const std::string&,
                                          const std::string&) {
  // Each end tag clears its own flag, so later elements are not taken as belonging to one already
  // closed.
  if (elementName == "SNAPSHOTELEMENT") readingSnapshotElement = false;
  if (elementName == "SNAPSHOTINFO") readingSnapshotInfo = false;
}
