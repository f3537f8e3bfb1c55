#pragma once
// Snapshot files without the windows: reading a file and checking its shape
// (a dictionary with string keys whose values are all dictionaries), and
// the window state ("GUISettingsData") decoded into a typed record in which
// a key of the wrong type reads as missing. Depends on cf only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cf/CoreFoundation.h"

namespace snapshot {

// Root keys of a snapshot file.
inline constexpr char kModelKey[] = "ModelSnapshotData";
inline constexpr char kGUIKey[] = "GUISettingsData";
// Path fragment of the templates' folder: never overwritten.
inline constexpr char kTemplateFolder[] = "/Zelnar/Snapshot Templates";

// True when the value is a dictionary whose keys are strings and whose
// values are all dictionaries.
bool IsDictionaryOfDictionaries(CFTypeRef value);

// The bytes of a snapshot file (XML or binary property list) as its root
// dictionary; null with the reason in *error when they are not one.
cf::CFPtr<CFDictionaryRef> ParseSnapshotData(const std::uint8_t* bytes, std::size_t size, std::string* error);
// A snapshot file is never larger than this (a saved one is some tens of
// kilobytes); a larger one is refused unread.
inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{32} << 20;
// The same for a file; a folder, FIFO or other file that is not regular, a
// missing, unreadable or larger file is an error, said in *error, and
// never blocks.
cf::CFPtr<CFDictionaryRef> ReadSnapshotFile(const std::string& path, std::string* error);

// The value under a key of a CF dictionary (null when absent).
CFTypeRef ValueForKey(CFDictionaryRef dictionary, const char* key);
// The dictionary under a key, or null when absent or of another type.
CFDictionaryRef DictionaryForKey(CFDictionaryRef dictionary, const char* key);

// The window state as stored. Every field is empty when its key is
// missing or holds another type.
struct GUIState {
  std::optional<std::string> sessionName;
  // The key is there (whatever it holds).
  bool mixersVisiblePresent = false;
  // An array holding booleans only.
  std::optional<std::vector<bool>> mixersVisible;
  std::optional<double> mixerScrollPointX, mixerScrollPointY;
  std::optional<double> IOScrollPointX, IOScrollPointY;
  std::optional<bool> essentialsVisible, essentialsHorizontal;
  std::optional<std::string> essentialsFrame;
  std::optional<bool> essentialsKey;
  std::optional<double> essentialsScrollPointX, essentialsScrollPointY;
  std::optional<bool> essentialsOnTop;
  std::optional<bool> helpVisible;
  std::optional<std::string> helpFrame;
  std::optional<bool> helpKey;
  std::optional<bool> remoteVisible;
  std::optional<std::string> remoteFrame;
  std::optional<bool> remoteKey;
  std::optional<bool> primaryVisible;
  std::optional<std::string> primaryFrame;
  std::optional<bool> primaryKey;
  // True when the sidebar is hidden.
  std::optional<bool> systemSidebarVisible, deviceSidebarVisible;
  // True when the mixer page is shown.
  std::optional<bool> mixerViewActive;
};

// Null decodes as an empty state.
GUIState DecodeGUIState(CFDictionaryRef gui);

}  // namespace snapshot
