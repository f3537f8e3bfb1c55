// The settings sidebars and the remote assignment window in the
// application, on the in-process audio server with simulated units.
#include "DeviceSettingsView.h"
#include "ShellEnvironment.h"

namespace shelltest {
namespace {
using SidebarsInShellTest = ShellTest;
}  // namespace
}  // namespace shelltest
