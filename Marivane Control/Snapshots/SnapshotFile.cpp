/*
 * Turns the bytes of a snapshot file into a checked root dictionary, and a window-state dictionary
 * into a typed record. ReadSnapshotFile() loads the file and passes its bytes to
 * ParseSnapshotData(), which parses the property list and accepts it only in the expected shape.
 * DecodeGUIState() is a separate step that looks up one key at a time through typed helpers. A
 * wrong root shape fails the read with a reason, whereas a wrong value inside the window state
 * only leaves its field empty.
 */
#include "SnapshotFile.h"

#include "cf/RegularFile.h"

namespace snapshot {

namespace {

// Carries the verdict through the callback's untyped context. It starts true and is only ever
// cleared, so an empty dictionary passes.
struct ShapeCheck {
  bool ok = true;
};

// CFDictionaryApplyFunction cannot be stopped early, so the entries after a bad one are still
// visited; they cannot set ok back to true.
void CheckEntry(const void* key, const void* value, void* context) {
  auto* check = static_cast<ShapeCheck*>(context);
  if (!key || CFGetTypeID(key) != CFStringGetTypeID() || !value || CFGetTypeID(value) != CFDictionaryGetTypeID())
    check->ok = false;
}

// Strict about the type: a number 1 is not a CFBoolean and reads as missing, not as true.
std::optional<bool> Bool(CFDictionaryRef gui, const char* key) {
  CFTypeRef value = ValueForKey(gui, key);
  if (!value || CFGetTypeID(value) != CFBooleanGetTypeID()) return std::nullopt;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
}

std::optional<double> Number(CFDictionaryRef gui, const char* key) {
  CFTypeRef value = ValueForKey(gui, key);
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  double number = 0;
  // Integers are converted to double too. A conversion that Core Foundation reports as failed or
  // lossy reads as missing.
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberDoubleType, &number)) return std::nullopt;
  return number;
}

std::optional<std::string> String(CFDictionaryRef gui, const char* key) {
  CFTypeRef value = ValueForKey(gui, key);
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  return cf::ToStdString(static_cast<CFStringRef>(value));
}

}  // namespace

// The result is borrowed from the dictionary: the caller must not release it, and must retain it
// to keep it longer than the dictionary.
CFTypeRef ValueForKey(CFDictionaryRef dictionary, const char* key) {
  if (!dictionary) return nullptr;
  cf::CFPtr<CFStringRef> name(cf::CreateString(key));
  return CFDictionaryGetValue(dictionary, name.get());
}

CFDictionaryRef DictionaryForKey(CFDictionaryRef dictionary, const char* key) {
  CFTypeRef value = ValueForKey(dictionary, key);
  if (!value || CFGetTypeID(value) != CFDictionaryGetTypeID()) return nullptr;
  return static_cast<CFDictionaryRef>(value);
}

bool IsDictionaryOfDictionaries(CFTypeRef value) {
  // The null test must come first, since CFGetTypeID does not accept null.
  if (!value || CFGetTypeID(value) != CFDictionaryGetTypeID()) return false;
  ShapeCheck check;
  CFDictionaryApplyFunction(static_cast<CFDictionaryRef>(value), CheckEntry, &check);
  return check.ok;
}

cf::CFPtr<CFDictionaryRef> ParseSnapshotData(const std::uint8_t* bytes, std::size_t size, std::string* error) {
  // CFDataCreate copies the bytes, so the caller's buffer need not outlive the call.
  cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, bytes, static_cast<CFIndex>(size)));
  // An error object set by the parser belongs to this function, so both the failing and the
  // succeeding path release it.
  CFErrorRef readError = nullptr;
  cf::CFPtr<CFPropertyListRef> root(
      CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListImmutable, nullptr, &readError));
  if (!root) {
    // The caller may pass null for error when it does not want the reason.
    if (error) {
      *error = "not a property list";
      if (readError) {
        cf::CFPtr<CFStringRef> description(CFErrorCopyDescription(readError));
        if (description) *error += " (" + cf::ToStdString(description.get()) + ")";
      }
    }
    if (readError) CFRelease(readError);
    return {};
  }
  if (readError) CFRelease(readError);
  if (!IsDictionaryOfDictionaries(root.get())) {
    if (error) *error = "not a dictionary of dictionaries";
    return {};
  }
  // Takes a further reference for the result, because root gives up its own when the function
  // returns.
  return cf::CFPtr<CFDictionaryRef>::retain(static_cast<CFDictionaryRef>(root.get()));
}

cf::CFPtr<CFDictionaryRef> ReadSnapshotFile(const std::string& path, std::string* error) {
  // The bounded reader: a FIFO named like a snapshot cannot hang the
  // application, and a huge file is refused before a byte of it is read.
  cf::FileRead file = cf::ReadRegularFile(path, kMaxSnapshotBytes);
  // The reader's own message is passed on, so the caller sees why the file was refused and not a
  // parse error.
  if (!file.ok()) {
    if (error) *error = file.message;
    return {};
  }
  return ParseSnapshotData(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size(), error);
}

GUIState DecodeGUIState(CFDictionaryRef gui) {
  GUIState state;
  if (!gui) return state;
  state.sessionName = String(gui, "sessionName");
  if (CFTypeRef mixers = ValueForKey(gui, "mixersVisible")) {
    // Set before the type check, so a caller can tell a missing key from an unusable one: an array
    // of true and the number 1 leaves this true and mixersVisible empty.
    state.mixersVisiblePresent = true;
    if (CFGetTypeID(mixers) == CFArrayGetTypeID()) {
      auto array = static_cast<CFArrayRef>(mixers);
      std::vector<bool> list;
      // One entry of another type discards the whole list, since skipping it would shift the later
      // entries to wrong positions. An empty array is valid and gives an empty list, not a missing
      // one.
      bool allBooleans = true;
      for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        CFTypeRef entry = CFArrayGetValueAtIndex(array, i);
        if (!entry || CFGetTypeID(entry) != CFBooleanGetTypeID()) {
          allBooleans = false;
          break;
        }
        list.push_back(CFBooleanGetValue(static_cast<CFBooleanRef>(entry)) != 0);
      }
      if (allBooleans) state.mixersVisible = std::move(list);
    }
  }
  // From here on each field stands alone: a bad value empties that field and leaves the others as
  // read. No defaults or range checks are applied, so the caller must handle both.
  state.mixerScrollPointX = Number(gui, "mixerScrollPointX");
  state.mixerScrollPointY = Number(gui, "mixerScrollPointY");
  state.IOScrollPointX = Number(gui, "IOScrollPointX");
  state.IOScrollPointY = Number(gui, "IOScrollPointY");
  state.essentialsVisible = Bool(gui, "essentialsVisible");
  state.essentialsHorizontal = Bool(gui, "essentialsHorizontal");
  state.essentialsFrame = String(gui, "essentialsFrame");
  state.essentialsKey = Bool(gui, "essentialsKey");
  state.essentialsScrollPointX = Number(gui, "essentialsScrollPointX");
  state.essentialsScrollPointY = Number(gui, "essentialsScrollPointY");
  state.essentialsOnTop = Bool(gui, "essentialsOnTop");
  state.helpVisible = Bool(gui, "helpVisible");
  state.helpFrame = String(gui, "helpFrame");
  state.helpKey = Bool(gui, "helpKey");
  state.remoteVisible = Bool(gui, "remoteVisible");
  state.remoteFrame = String(gui, "remoteFrame");
  state.remoteKey = Bool(gui, "remoteKey");
  state.primaryVisible = Bool(gui, "primaryVisible");
  state.primaryFrame = String(gui, "primaryFrame");
  state.primaryKey = Bool(gui, "primaryKey");
  // Copied as stored, without inversion, so the user of the two sidebar fields must go by their
  // declared meaning and not by the key's name.
  state.systemSidebarVisible = Bool(gui, "systemSidebarVisible");
  state.deviceSidebarVisible = Bool(gui, "deviceSidebarVisible");
  state.mixerViewActive = Bool(gui, "mixerViewActive");
  return state;
}

}  // namespace snapshot
