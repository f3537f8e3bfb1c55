// Reads arbitrary bytes as a snapshot file: what the check accepts has a
// root of dictionaries only, its window state decodes into the typed
// record, and nothing leaks either way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "SnapshotFile.h"
#include "cf/CoreFoundation.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_snapshot_file: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t live = cf::LiveObjectCount();
  {
    std::string error;
    cf::CFPtr<CFDictionaryRef> root = snapshot::ParseSnapshotData(bytes, size, &error);
    Check(static_cast<bool>(root) == error.empty(), "a refusal without a reason, or a reason with a result");
    if (root) {
      Check(snapshot::IsDictionaryOfDictionaries(root.get()), "an accepted root that is not all dictionaries");
      const snapshot::GUIState gui = snapshot::DecodeGUIState(snapshot::DictionaryForKey(root.get(), snapshot::kGUIKey));
      Check(!gui.mixersVisible || gui.mixersVisiblePresent, "a mixer list from no key");
      (void)snapshot::DictionaryForKey(root.get(), snapshot::kModelKey);
    }
  }
  Check(cf::LiveObjectCount() == live, "CF objects leaked");
  return 0;
}
