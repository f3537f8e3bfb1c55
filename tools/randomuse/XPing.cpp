// marivane-xping WINDOW [TIMEOUT_MS]: asks an X window whether the program
// behind it still answers, as a window manager does before it calls a
// program hung: it sends the window a _NET_WM_PING and waits for the
// program to send it back to the root window. The program answers from
// its event loop, so a loop that is stuck (or busy for longer than the
// timeout) does not answer.
//
// Prints "answered MS" (exit status 0), "no answer in TIMEOUT_MS ms" (1),
// or what went wrong (2: no display, no such window, bad arguments).
// WINDOW is a decimal or 0x-hexadecimal window id (xdotool's, xwininfo's).
// DISPLAY says which X server.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool gBadWindow = false;

int OnError(Display*, XErrorEvent* error) {
  if (error->error_code == BadWindow) gBadWindow = true;
  return 0;
}

bool ParseNumber(const char* text, unsigned long* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  *value = std::strtoul(text, &end, 0);
  return end && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long window = 0, timeout = 5000;
  if (argc < 2 || argc > 3 || !ParseNumber(argv[1], &window) || window == 0 ||
      (argc == 3 && (!ParseNumber(argv[2], &timeout) || timeout == 0 || timeout > 600000))) {
    std::fprintf(stderr, "usage: marivane-xping WINDOW [TIMEOUT_MS (1-600000, default 5000)]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "marivane-xping: cannot open the display \"%s\"\n", XDisplayName(nullptr));
    return 2;
  }
  XSetErrorHandler(OnError);
  const Window root = DefaultRootWindow(display);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  // The answer goes to the root window, to the clients that select the
  // substructure's (or, from some toolkits, the root's own) structure
  // events there.
  XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || gBadWindow) {
    std::fprintf(stderr, "marivane-xping: no window 0x%lx\n", window);
    XCloseDisplay(display);
    return 2;
  }
  // A serial of our own in the time field tells our answer from others'.
  const long stamp = static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  if (gBadWindow) {
    std::fprintf(stderr, "marivane-xping: the window 0x%lx went away\n", window);
    XCloseDisplay(display);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeout);
  for (;;) {
    while (XPending(display) > 0) {
      XEvent answer;
      XNextEvent(display, &answer);
      if (answer.type == ClientMessage && answer.xclient.message_type == protocols &&
          static_cast<Atom>(answer.xclient.data.l[0]) == ping && answer.xclient.data.l[1] == stamp &&
          static_cast<Window>(answer.xclient.data.l[2]) == window) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("answered %lld\n", static_cast<long long>(ms.count()));
        XCloseDisplay(display);
        return 0;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  std::printf("no answer in %lu ms\n", timeout);
  XCloseDisplay(display);
  return 1;
}
