#pragma once
// Snapshots: files holding the plug-in's snapshot of every unit and the
// application's window state. The fields are in place; the flows that
// save, open, recall and track changes fill the bodies below.

#include <optional>
#include <string>
#include <vector>

#include "cf/CoreFoundation.h"
#include "ui/NSURL.h"

struct SnapshotThumbnailInfo {
  std::string name, fileName, description, thumbnail, category;
};

class SnapshotManager {
 public:
  SnapshotManager();

  bool isSnapshotDirty = false;
  bool isGUISnapshotDirty = false;
  bool isModelSnapshotDirty = false;
  bool isInTemplateMode = false;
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

  // File flows.
  void saveSnapshot() {}
  void saveSnapshotAs() {}
  void openSnapshot() {}
  void saveSnapshotToFile(const NSURL&) {}
  void resaveCurrentSnapshot() {}
  // True when the user cancelled.
  bool offerSaveSnapshot() { return false; }
  void loadSnapshotFromFile(const NSURL&) {}
  void recallSnapshot() {}
  bool isInSnapshotMode() const { return sessionName.has_value(); }

  // Window state: captures it into masterDictionary (forStorage: the
  // user-defaults copy) and re-checks whether it differs from the open
  // snapshot (nothing while no snapshot is open).
  void storeGUIInfo(bool forStorage);
  void checkDirtyGUISnapshot();
  // With units present: captures the window state and keeps the master
  // dictionary in the user defaults (before a unit is removed).
  void saveCurrentGUIState();
};
