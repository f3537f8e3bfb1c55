#include "SnapshotManager.h"

SnapshotManager::SnapshotManager()
    : masterDictionary(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks)),
      guiDictionary(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks)) {}

void SnapshotManager::storeGUIInfo(bool) {}

void SnapshotManager::checkDirtyGUISnapshot() {
  if (!sessionName) return;
}
