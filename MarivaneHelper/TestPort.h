#pragma once
// The helper's test port (marivane-helper --test-port PATH): a Unix socket
// through which a test of another process looks at the helper's windows,
// presses their buttons, grabs them, posts sleep and wake, reads the
// launches asked for and moves the manual clock. Only peers of the
// helper's own user are served (the socket is 0600 and every peer's
// credentials are checked).
//
// Requests are lines of tab-separated words; each answer is zero or more
// lines of data and then one line "ok", or one line "error <reason>":
//   windows                 TITLE \t visible|hidden \t X Y W H   per window
//   press TITLE BUTTON      the button of that title ("close": the title
//                           bar's close button)
//   grab TITLE FILE.png     the window as it shows, as a PNG file
//   post sleep|wake         the workspace's will-sleep / did-wake notice
//   launches                one bundle identifier per launch asked for
//   advance MS              the manual clock (--test-clock only)
// While the port is open the workspace starts nothing: launches are only
// noted (with --test-launch they are noted and started). Main thread only; served from the application's event loop.

#include <memory>
#include <string>

class TestPort {
 public:
  // Listens at `path` (an existing socket file there is replaced); null
  // with the reason in *error when it cannot.
  static std::unique_ptr<TestPort> open(const std::string& path, bool manualClock, std::string* error);
  ~TestPort();
  TestPort(const TestPort&) = delete;
  TestPort& operator=(const TestPort&) = delete;

  // One request line (without its newline) and its answer (each line
  // ending in a newline).
  std::string handle(const std::string& line);

  class Server;

 private:
  TestPort() = default;
  bool manualClock_ = false;
  std::unique_ptr<Server> server_;
};
