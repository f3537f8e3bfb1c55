#pragma once
// The updater's test port (--test-port PATH): a Unix socket that takes one
// command a line and answers one line, run on the main queue.
//   page            current and previous view ("ConnectThunderboltView ...")
//   press TITLE     presses the visible button of that title on the page
//   choose TITLE    chooses the force menu's item of that title
//   texts           the main page's buttons, labels and version boxes
//   quit            a quit request: "refused" or "terminating"
//   grab FILE.png   the window as it shows (a bare name goes to
//                   $MARIVANE_SCREENSHOT_DIR when that is set)
//   advance MS      moves the manual clock (with --test-clock)
//   inhibitor       "held" or "none"
//   reboots         how many restarts were asked for (they only count)
// Anything else answers "error ..." and the connection stays. The socket
// is the user's alone (0600, and every peer's user is checked); the limits
// on lines, waiting answers and "advance" are ui/TestPortSocket.h's.
#include <functional>
#include <memory>
#include <string>

class NSButton;
class NSView;

namespace fwupdater {

class AppDelegate;

// The first button below `view` with that title that is not hidden itself.
NSButton* FindVisibleButton(NSView* view, const std::string& title);

// Answers one command (main thread). What must wait until the answer has
// been written (the end of the process after "quit") goes to *afterAnswer
// when it is given, and runs at once otherwise.
std::string TestPortCommand(AppDelegate& app, const std::string& line,
                            std::function<void()>* afterAnswer = nullptr);
// Listens at the path for the life of the process; false with the reason
// in *error when it cannot (a file other than a socket at the path is kept).
bool StartTestPort(const std::shared_ptr<AppDelegate>& app, const std::string& path, std::string* error);

}  // namespace fwupdater
