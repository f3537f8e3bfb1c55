#pragma once
// Functions the application's parts share: the open and save panels of
// snapshot files with their remembered folders, the File menu's "Save..."
// switch and its snapshot actions, the name of a stereo channel pair, and
// the current first responder. Main thread only.

#include <optional>
#include <string>
#include <vector>

#include "ui/WindowSystem.h"

// The chosen snapshot file, or the empty file URL when cancelled.
NSURL openFile_URL();
// The file to save to (the panel adds ".kesto"), or the empty file URL.
NSURL saveFile_URL();
// The folders the panels start in when nothing is remembered.
std::string defaultOpenSnapshotFolder();
std::string defaultSaveSnapshotFolder();

// Gives File > "Save..." its action (true) or none, which shows it
// disabled (false).
void setSaveMenuItemEnabled(bool enabled);

// stereoString, the name of a stereo pair, lives with the views.
#include "StereoString.h"

// A modal warning alert with the buttons in order; answers
// NSAlertFirstButtonReturn + the index of the one pressed.
NSModalResponse RunWarningAlert(const std::string& message, const std::string& informative,
                                const std::vector<std::string>& buttons);

// The File menu's snapshot actions (openSnapshot:, saveSnapshot:,
// saveSnapshotAs:), answered by the object (the application delegate).
void RegisterSnapshotMenuActions(NSObject& receiver);

// The responder that takes an action sent to the first responder now
// (null when nobody takes it).
NSResponder* currentFirstResponder();
