#pragma once
// The per-user directory for sockets and locks, shared by the audio server
// and the applications: $XDG_RUNTIME_DIR when it is set to an absolute
// path, else /tmp/marivane-<uid> (which must be the user's own and is kept
// at mode 0700).
#include <string>

namespace hal {

std::string UserRuntimeDirectory();
// The per-user fallback directory (not created here).
std::string FallbackRuntimeDirectory();

// Creates `dir` (mode 0700) when it is missing and checks that it is a
// directory of this user; the fallback directory is made private again
// when its mode was widened. False with a message in *error otherwise.
bool PrepareRuntimeDirectory(const std::string& dir, std::string* error);

}  // namespace hal
