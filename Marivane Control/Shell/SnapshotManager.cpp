#include "SnapshotManager.h"

#include "AppGlobals.h"
#include "ui/NSUserDefaults.h"

SnapshotManager::SnapshotManager()
    : masterDictionary(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks)),
      guiDictionary(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks)) {}

void SnapshotManager::storeGUIInfo(bool) {}

void SnapshotManager::checkDirtyGUISnapshot() {
  if (!sessionName) return;
}

void SnapshotManager::saveCurrentGUIState() {
  if (audioDevices.empty()) return;
  storeGUIInfo(true);
  NSUserDefaults::standardUserDefaults()->setObject(masterDictionary.get(), masterDictkey);
}
