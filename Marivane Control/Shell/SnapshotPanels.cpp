/*
 * Runs the modal open and save panels for snapshot files, with a remembered folder for each in the
 * user defaults under openPathKey and savePathKey. Both panel functions read their folder first,
 * run the panel, and after OK with a non-empty path store the chosen file's folder for next time.
 * The menu functions work through the globals NSApp and snapshotManager: an item is switched by
 * setting or clearing its action, and action names are tied to calls on the manager.
 */
#include "SnapshotPanels.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "AppGlobals.h"
#include "SnapshotManager.h"

namespace {

constexpr char kSnapshotsSubfolder[] = "/Zelnar/Snapshots";

// The folder of a chosen file, remembered under the key.
void RememberFolder(const NSURL& url, const char* key) {
  // For /a/b/mix.kesto the string stored is the path /a/b, without the file name.
  NSUserDefaults::standardUserDefaults()->setString(url.URLByDeletingLastPathComponent().path(), key);
}

}  // namespace

std::string defaultOpenSnapshotFolder() { return ws::StringByExpandingTildeInPath("~/Documents/Zelnar/Snapshots"); }

std::string defaultSaveSnapshotFolder() {
  const std::vector<std::string> documents = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
  // The search may find nothing, so front() is read only from a non-empty list.
  const std::string base = documents.empty() ? ws::HomeDirectory() + "/Documents" : documents.front();
  return ws::StringByExpandingTildeInPath(base) + kSnapshotsSubfolder;
}

NSURL openFile_URL() {
  auto panel = NSOpenPanel::openPanel();
  // A stored path wins over the fallback, whose "~" is why the next step expands the string.
  const std::string folder =
      NSUserDefaults::standardUserDefaults()->stringForKey(openPathKey).value_or("~/Documents/Zelnar/Snapshots");
  panel->setDirectoryURL(NSURL::fileURLWithPath(ws::StringByExpandingTildeInPath(folder), true));
  panel->setAllowsMultipleSelection(false);
  panel->setCanChooseDirectories(false);
  panel->setCanCreateDirectories(false);
  panel->setCanChooseFiles(true);
  panel->setAllowedFileTypes({saveFileExtension});
  // Any other outcome leaves the remembered folder as it was.
  if (panel->runModal() == NSModalResponseOK && !panel->URL().path().empty()) {
    RememberFolder(panel->URL(), openPathKey);
    return panel->URL();
  }
  return NSURL::fileURLWithPath("");
}

NSURL saveFile_URL() {
  const std::string defaultFolder = defaultSaveSnapshotFolder();
  const std::string folder = NSUserDefaults::standardUserDefaults()->stringForKey(savePathKey).value_or(defaultFolder);
  auto files = NSFileManager::defaultManager();
  // Only the default folder is created here; a remembered folder that has since gone is left
  // alone. Missing parents are made too, and a failure is printed while the panel still opens.
  if (folder == defaultFolder && !files->fileExistsAtPath(folder)) {
    std::string error;
    if (!files->createDirectoryAtPath(folder, true, &error)) {
      std::printf("%s\n", error.c_str());
      std::fflush(stdout);
    }
  }
  auto panel = NSSavePanel::savePanel();
  panel->setDirectoryURL(NSURL::fileURLWithPath(folder, true));
  panel->setCanCreateDirectories(true);
  panel->setAllowedFileTypes({saveFileExtension});
  panel->setAllowsOtherFileTypes(false);
  if (panel->runModal() == NSModalResponseOK && !panel->URL().path().empty()) {
    RememberFolder(panel->URL(), savePathKey);
    return panel->URL();
  }
  return NSURL::fileURLWithPath("");
}

void setSaveMenuItemEnabled(bool enabled) {
  // Without a menu the call has no effect and nothing is kept, so the state must be set again once
  // the menu exists.
  if (!NSApp || !NSApp->mainMenu()) return;
  for (const auto& top : NSApp->mainMenu()->itemArray()) {
    if (top->title() != "File" || !top->submenu()) continue;
    for (const auto& item : top->submenu()->itemArray())
      if (item->title() == "Save...") item->setAction(enabled ? "saveSnapshot:" : "");
  }
}

NSModalResponse RunWarningAlert(const std::string& message, const std::string& informative,
                                const std::vector<std::string>& buttons) {
  auto alert = std::make_shared<NSAlert>();
  alert->setAlertStyle(NSAlertStyleWarning);
  alert->setMessageText(message);
  alert->setInformativeText(informative);
  for (const auto& title : buttons) alert->addButtonWithTitle(title);
  return alert->runModal();
}

void RegisterSnapshotMenuActions(NSObject& receiver) {
  // The handlers capture nothing and read snapshotManager when the action fires, so it must be set
  // by then, not at registration.
  receiver.registerAction("openSnapshot:", [](NSObject*) { snapshotManager->openSnapshot(); });
  receiver.registerAction("saveSnapshot:", [](NSObject*) { snapshotManager->saveSnapshot(); });
  receiver.registerAction("saveSnapshotAs:", [](NSObject*) { snapshotManager->saveSnapshotAs(); });
}

NSResponder* currentFirstResponder() {
  // Every responder takes the query, so it ends where an action sent to the
  // first responder starts: the key window's first responder, else the main
  // window's, else the application.
  if (!NSApp) return nullptr;
  // A key window without a first responder does not end the search; the main window is asked next.
  if (NSWindow* key = NSApp->keyWindow())
    if (NSResponder* responder = key->firstResponder()) return responder;
  if (NSWindow* main = NSApp->mainWindow())
    if (NSResponder* responder = main->firstResponder()) return responder;
  return NSApp;
}
