/*
 * Keeps the installed shell in one process-wide weak reference, so callers must test Shell() for
 * null at each use.
 */
#include "ShellServices.h"

namespace controls {
namespace {
ws::WeakRef<ShellServices>& Installed() {
  static ws::WeakRef<ShellServices> shell;
  return shell;
}
}  // namespace

ShellServices* Shell() { return Installed().get(); }
void SetShellServices(ShellServices* shell) { Installed().reset(shell); }
}  // namespace controls
