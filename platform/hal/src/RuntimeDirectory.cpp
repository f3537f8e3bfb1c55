/*
 * Chooses the directory for this user's runtime files and, as a separate step, creates it if
 * needed and checks that this user owns it.
 */
#include "hal/RuntimeDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hal {

std::string FallbackRuntimeDirectory() { return "/tmp/marivane-" + std::to_string(::getuid()); }

std::string UserRuntimeDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && runtime[0] == '/') return runtime;
  return FallbackRuntimeDirectory();
}

bool PrepareRuntimeDirectory(const std::string& dir, std::string* error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link here is refused even if it leads to a
  // directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != ::getuid()) {
    *error = dir + " belongs to another user";
    return false;
  }
  // Only the fallback has its mode changed: 0755 leaves 055 under the mask, so it becomes 0700.
  if (dir == FallbackRuntimeDirectory() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    *error = "cannot make " + dir + " private: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace hal
