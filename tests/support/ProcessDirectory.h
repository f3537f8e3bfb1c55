#pragma once
// A temporary directory named after this process, emptied before use:
// process ids come round, and a test that was killed leaves its directory
// behind, which must not lend a later process of the same id its state.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// <temp>/<name>-<pid><suffix>, empty and in place.
inline std::filesystem::path FreshProcessDirectory(const std::string& name, const std::string& suffix = {}) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + suffix);
  std::error_code stale;
  std::filesystem::remove_all(dir, stale);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace testsupport

namespace testsupport {

// A pattern for mkdtemp in the temporary folder (the test process's own):
// TemporaryPattern("name-XXXXXX").
inline std::string TemporaryPattern(const std::string& name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

}  // namespace testsupport
