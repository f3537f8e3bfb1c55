#pragma once
// Snapshots: files holding the plug-in's snapshot of every unit and the
// application's window state. The manager owns the open snapshot (its
// file, name, dictionaries and whether the system changed since the file
// was written or read), saves, opens and recalls it, tracks changes (a
// "*" after the main window's title) and keeps the window state in the
// user defaults between runs. One instance, the global snapshotManager;
// main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelnarModelTypes.h"
#include "cf/CoreFoundation.h"
#include "ui/NSObject.h"
#include "ui/NSURL.h"
#include "ui/NSXMLParser.h"

// saveDialogResult (Save, DontSave, Cancel) comes with the model types.
struct SnapshotThumbnailInfo {
  std::string title, description, imageName, snapshotPath, elementKey;
};


class SnapshotManager : public NSObject, public NSXMLParserDelegate {
 public:
  SnapshotManager();
  ~SnapshotManager() override;

  bool isSnapshotDirty = false;
  bool isGUISnapshotDirty = false;
  bool isModelSnapshotDirty = false;
  // Answering Save in the save question asks for a new file.
  bool isInTemplateMode = false;
  // Reads a template catalogue handed to it (the application gives it none).
  std::shared_ptr<NSXMLParser> parser;
  // What a snapshot file holds: "ModelSnapshotData" and "GUISettingsData".
  cf::CFPtr<CFMutableDictionaryRef> masterDictionary;
  const std::string masterDictkey = "masterDictionary";
  const std::string modelDictKey = "ModelSnapshotData";
  cf::CFPtr<CFMutableDictionaryRef> guiDictionary;
  const std::string guiDictKey = "GUISettingsData";
  bool readingSnapshotElement = false;
  bool readingSnapshotInfo = false;
  SnapshotThumbnailInfo curThumbnailInfo;
  std::vector<SnapshotThumbnailInfo> thumbnailInfo;
  // The open snapshot's name; none while no snapshot is open.
  std::optional<std::string> sessionName;
  std::optional<NSURL> currentSnapshotPath;

  // --- Files -------------------------------------------------------------
  // File > "Save...": the open snapshot's own file, else a new one.
  void saveSnapshot();
  // A new file, chosen in the save panel.
  void saveSnapshotAs();
  // A file chosen in the open panel.
  void openSnapshot();
  // Writes the system to the file; the file becomes the open snapshot.
  // False (with an alert) when nothing was written: the open snapshot, its
  // name and its state stay as they were.
  bool saveSnapshotToFile(const NSURL& url);
  // Writes the open snapshot back to its file. False when it was not
  // written (no device, no file, a template, a failed write).
  bool resaveCurrentSnapshot();
  // Offers to save a changed snapshot; true when the user cancelled (or a
  // chosen save did not happen), so the caller abandons what it was doing.
  bool offerSaveSnapshot();
  // Opens a snapshot file: checks it against the connected units, offers
  // to save the current one, recalls it. False when the file could not be
  // opened (unreadable, or not fitting the units: an alert said why).
  bool loadSnapshotFromFile(const NSURL& url);
  // Applies masterDictionary to the windows and the units.
  void recallSnapshot();
  bool isSnapshotCompatible(CFDictionaryRef snapshot) const;
  bool isLoadedSnapshotCompatible() const;
  // Captures the units (stored unless forStorage) and the window state.
  void storeSnapshotInfoForSaving(bool forStorage);
  void storePersistentStorageInfo(bool forStorage);
  bool isInSnapshotMode() const { return sessionName.has_value(); }
  void exitSnapshotMode() { sessionName.reset(); }
  bool isSnapshotLoaded() const { return currentSnapshotPath.has_value(); }
  void setSnapshotDirty() { isSnapshotDirty = isGUISnapshotDirty || isModelSnapshotDirty; }

  // --- Window state and changes -----------------------------------------
  // Captures the window state into guiDictionary and masterDictionary
  // (forStorage: named after the application, for the user defaults).
  void storeGUIInfo(bool forStorage);
  // The window state into the user defaults (nothing without a device).
  void saveCurrentGUIState();
  // At quit without a device: the main window's frame (the one the user
  // gave) under its autosave name, and into the stored window state,
  // whose other keys stay as the last run with devices left them.
  void saveMainWindowFrame();
  // Re-checks whether the windows differ from the open snapshot (nothing
  // while no snapshot is open) and updates the title's "*".
  void checkDirtyGUISnapshot();
  // Follows the first device's snapshot-dirty flag.
  void populate();
  void syncModelDirtyState();

  // --- Template catalogue ---------------------------------------------------
  void parserDidStartDocument(NSXMLParser&) override {}
  void parserDidEndDocument(NSXMLParser&) override {}
  void parserDidStartElement(NSXMLParser& parser, const std::string& elementName, const std::string& namespaceURI,
                             const std::string& qualifiedName,
                             const std::map<std::string, std::string>& attributes) override;
  void parserDidEndElement(NSXMLParser& parser, const std::string& elementName, const std::string& namespaceURI,
                           const std::string& qualifiedName) override;

 private:
  // The plug-in's snapshot of the units, read now (null when the read
  // failed); `wasDirty` tells whether the plug-in's flag was set before.
  cf::CFPtr<CFDictionaryRef> captureUnits(bool* wasDirty) const;
  // The window state as it is now, over a copy of guiDictionary.
  cf::CFPtr<CFMutableDictionaryRef> captureGUI(const std::optional<std::string>& name) const;
  // Writes the system (units captured now) to the path as the snapshot
  // named `name`; on success the new content becomes masterDictionary and
  // guiDictionary. On failure: an alert, the plug-in's flag set again when
  // the capture cleared it, an open snapshot marked changed.
  bool writeSnapshot(const std::string& path, const std::string& name);
  void setTitleMark();
  void clearTitleMark();
  // isSnapshotDirty from the two halves, and the title's "*" with it.
  void showDirtyState();
};
