// Windows on a real X server, with a window manager (openbox) and without
// one: the first window of a program just started takes the keyboard, and
// a program that is not the active one never pushes its windows over the
// active program's or takes its keyboard. The programs are
// ui_desktop_child processes; the test watches the X server itself.
// Skipped where Xvfb (or openbox) is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/ChildEnvironment.h"

namespace fs = std::filesystem;

namespace {

// Real time: these are other processes and a real X server, on a machine
// that may be busy. Every wait polls for the state it expects and ends as
// soon as it is there.
constexpr auto kPatience = std::chrono::seconds(30);

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A process with its standard input and output on pipes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes && (::pipe(in) != 0 || ::pipe(out) != 0)) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      childenv::EndWithParent(parent);
      ::setpgid(0, 0);
      if (pipes) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
      } else {
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
      }
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      in_ = in[1];
      out_ = out[0];
    }
  }
  ~Process() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  bool started() const { return pid_ > 0; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line that starts with the prefix (others are skipped).
  std::optional<std::string> lineStartingWith(const std::string& prefix,
                                              std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      std::size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// A private X server, with openbox or with no window manager.
class Desktop {
 public:
  explicit Desktop(bool windowManager) {
    auto xvfb = FindProgram("Xvfb");
    if (!xvfb) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    // The server writes its display number to the pipe once it listens.
    const std::vector<std::string> argv = {*xvfb,    "-displayfd",  std::to_string(fds[1]), "-screen",
                                           "0",      "1280x800x24", "-nolisten",            "tcp"};
    server_ = std::make_unique<Process>(argv, std::vector<std::string>{}, false);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char c[16];
      const ssize_t n = ::read(fds[0], c, sizeof c);
      if (n <= 0) break;
      number.append(c, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number.substr(0, number.find('\n'));
    c_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    if (windowManager) {
      auto openbox = FindProgram("openbox");
      if (!openbox) return;
      wm_ = std::make_unique<Process>(std::vector<std::string>{*openbox, "--sm-disable"}, environment(), false);
      if (!WaitUntil([&] { return windowProperty(root_, "_NET_SUPPORTING_WM_CHECK") != 0; })) return;
      // A window of the test's own, never shown: openbox answers its frame
      // extents requests, after everything sent to it before.
      probe_ = xcb_generate_id(c_);
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, probe_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
      // openbox names itself on the screen before it manages windows: a
      // window mapped in between is never managed, and never shows. Once
      // it answers from its event loop it is ready; a request sent while
      // it starts may go unanswered, so it is asked again until it answers.
      if (!WaitUntil([&] {
            requestFrameExtents();
            return !cardinals(probe_, "_NET_FRAME_EXTENTS").empty();
          }))
        return;
    }
    ready_ = true;
  }
  ~Desktop() {
    if (c_) xcb_disconnect(c_);
  }

  bool ready() const { return ready_; }
  bool hasWindowManager() const { return wm_ != nullptr; }
  std::vector<std::string> environment() const {
    return {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY="};
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  }
  std::vector<uint32_t> cardinals(xcb_window_t w, const char* name) {
    std::vector<uint32_t> values;
    auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(name), XCB_ATOM_ANY, 0, 1024), nullptr);
    if (reply && reply->format == 32) {
      auto* data = static_cast<uint32_t*>(xcb_get_property_value(reply));
      values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
  }
  uint32_t windowProperty(xcb_window_t w, const char* name) {
    auto values = cardinals(w, name);
    return values.empty() ? 0 : values.front();
  }

  // The window with the keyboard, and the active one the window manager
  // names (the one with the keyboard where there is no window manager).
  xcb_window_t focus() {
    auto* reply = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    const xcb_window_t w = reply ? reply->focus : XCB_NONE;
    std::free(reply);
    return w;
  }
  xcb_window_t active() { return hasWindowManager() ? windowProperty(root_, "_NET_ACTIVE_WINDOW") : focus(); }

  // Asks the window manager to minimise the window, as its title bar's
  // button or a task bar does.
  void minimise(xcb_window_t w) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = atom("WM_CHANGE_STATE");
    message.data.data32[0] = 3;  // IconicState
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c_);
  }
  // Tells the program that the window got the keyboard, as the X server
  // told it when it did: a focus event the program reads only now, after
  // the keyboard has gone elsewhere.
  void sendStaleFocusIn(xcb_window_t w) {
    xcb_focus_in_event_t event{};
    event.response_type = XCB_FOCUS_IN;
    event.detail = XCB_NOTIFY_DETAIL_NONLINEAR;
    event.event = w;
    event.mode = XCB_NOTIFY_MODE_NORMAL;
    xcb_send_event(c_, 0, w, XCB_EVENT_MASK_FOCUS_CHANGE, reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
  }
  // Raises the window over the others, as a click on it does: through the
  // window manager where there is one (it activates the window), else
  // directly. The program that owns the window orders nothing.
  void raise(xcb_window_t w) {
    if (hasWindowManager()) {
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = w;
      message.type = atom("_NET_ACTIVE_WINDOW");
      message.data.data32[0] = 2;  // asked for by the user (a pager)
      message.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
    } else {
      const uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(c_);
  }
  // Raises the window over the others without activating it, as a click
  // on the title of the window already active does.
  void restack(xcb_window_t w) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = w;
    message.type = atom("_NET_RESTACK_WINDOW");
    message.data.data32[0] = 2;  // asked for by the user (a pager)
    message.data.data32[1] = XCB_NONE;
    message.data.data32[2] = XCB_STACK_MODE_ABOVE;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c_);
  }
  xcb_window_t root() const { return root_; }
  // Whether the window's _NET_WM_STATE holds the state.
  bool hasState(xcb_window_t w, const char* state) {
    const auto states = cardinals(w, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), atom(state)) != states.end();
  }
  // The screen's work area, and the window's frame on the screen (the
  // window manager's decorations included): x, y, width, height.
  std::vector<int64_t> workArea() {
    const auto area = cardinals(root_, "_NET_WORKAREA");
    if (area.size() < 4) return {};
    return {area[0], area[1], area[2], area[3]};
  }
  std::vector<int64_t> frameOnScreen(xcb_window_t w) {
    auto* place = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr);
    auto* size = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
    auto extents = cardinals(w, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    std::vector<int64_t> frame;
    if (place && size && extents.size() == 4)
      frame = {place->dst_x - int64_t{extents[0]}, place->dst_y - int64_t{extents[2]},
               size->width + int64_t{extents[0]} + extents[1], size->height + int64_t{extents[2]} + extents[3]};
    std::free(place);
    std::free(size);
    return frame;
  }
  // Whether the window manager shows the window minimised (iconic).
  bool isMinimised(xcb_window_t w) { return windowProperty(w, "WM_STATE") == 3; }
  // Whether the window is mapped (a pop-up, which no window manager frames).
  bool isMapped(xcb_window_t w) {
    auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    const bool mapped = reply && reply->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(reply);
    return mapped;
  }

  // Top-level windows from the bottom up.
  std::vector<xcb_window_t> stacking() {
    if (hasWindowManager()) return cardinals(root_, "_NET_CLIENT_LIST_STACKING");
    std::vector<xcb_window_t> order;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (tree) {
      auto* children = xcb_query_tree_children(tree);
      order.assign(children, children + xcb_query_tree_children_length(tree));
    }
    std::free(tree);
    return order;
  }
  bool above(xcb_window_t upper, xcb_window_t lower) {
    auto order = stacking();
    auto u = std::find(order.begin(), order.end(), upper), l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
  }

  // Everything the X server and the window manager were asked before has
  // been done.
  void settle() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (!hasWindowManager()) return;
    xcb_delete_property(c_, probe_, atom("_NET_FRAME_EXTENTS"));
    requestFrameExtents();
    EXPECT_TRUE(WaitUntil([&] { return !cardinals(probe_, "_NET_FRAME_EXTENTS").empty(); }))
        << "the window manager does not answer";
  }

  // Asks the window manager to put the probe window's frame extents on it.
  void requestFrameExtents() {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = probe_;
    message.type = atom("_NET_REQUEST_FRAME_EXTENTS");
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c_);
  }

  // A key pressed and released where the keyboard is.
  void typeKey(char character) { typeKeysym(static_cast<xcb_keysym_t>(character)); }
  void typeKeysym(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
    xcb_keycode_t code = 0;
    if (map) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      for (int i = 0; i < count && !code; ++i)
        if (syms[i * map->keysyms_per_keycode] == keysym)
          code = static_cast<xcb_keycode_t>(setup->min_keycode + i);
    }
    std::free(map);
    ASSERT_NE(code, 0);
    const xcb_window_t target = focus();
    for (uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
      xcb_key_press_event_t key{};
      key.response_type = type;
      key.detail = code;
      key.root = root_;
      key.event = target;
      key.child = XCB_NONE;
      key.same_screen = 1;
      key.time = XCB_CURRENT_TIME;
      xcb_send_event(c_, 1, XCB_SEND_EVENT_DEST_ITEM_FOCUS,
                     type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                     reinterpret_cast<const char*>(&key));
    }
    xcb_flush(c_);
  }

 private:
  std::unique_ptr<Process> server_, wm_;
  std::string display_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_NONE, probe_ = XCB_NONE;
  bool ready_ = false;
};

// A ui_desktop_child program on the desktop, with a private home.
class Program {
 public:
  Program(Desktop& desktop, const std::string& name, const fs::path& home) {
    fs::create_directories(home / name);
    fs::permissions(home / name, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env = desktop.environment();
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      env.push_back(std::string(var) + "=" + (home / name).string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / name).string());
    process_ = std::make_unique<Process>(std::vector<std::string>{UI_DESKTOP_CHILD, name}, env, true);
    if (auto id = process_->lineStartingWith("window ")) window = static_cast<xcb_window_t>(std::stoul(*id));
  }
  // Runs a command; the id of the window it made or made anew.
  xcb_window_t run(const std::string& command) {
    process_->send(command);
    xcb_window_t made = XCB_NONE;
    if (command == "new" || command == "level" || command == "kind" || command == "panel" || command == "clearpanel" ||
        command == "talloff" || command == "menu")
      if (auto id = process_->lineStartingWith("window ")) made = static_cast<xcb_window_t>(std::stoul(*id));
    EXPECT_TRUE(process_->lineStartingWith("done").has_value()) << command;
    return made;
  }
  std::optional<std::string> key(std::chrono::milliseconds patience = kPatience) {
    return process_->lineStartingWith("key ", patience);
  }
  // Which of its windows the program finds in front where its two
  // windows overlap: "first", "second" or "none".
  std::optional<std::string> inFront() {
    process_->send("at");
    auto which = process_->lineStartingWith("at ");
    EXPECT_TRUE(process_->lineStartingWith("done").has_value());
    return which;
  }
  // Which of its first and second windows the program takes for the one
  // in front: "first" or "second".
  std::optional<std::string> ordersFront() {
    process_->send("order");
    auto which = process_->lineStartingWith("order ");
    EXPECT_TRUE(process_->lineStartingWith("done").has_value());
    return which;
  }
  // Which of its windows has the focus by the events the program has read:
  // "first", "second", "panel" or "none".
  std::optional<std::string> focused() {
    process_->send("focus");
    auto which = process_->lineStartingWith("focus ");
    EXPECT_TRUE(process_->lineStartingWith("done").has_value());
    return which;
  }
  // Whether the program takes itself for the active one.
  bool isActive() {
    process_->send("state");
    auto state = process_->lineStartingWith("state ");
    EXPECT_TRUE(process_->lineStartingWith("done").has_value());
    return state == "active";
  }

  xcb_window_t window = XCB_NONE;

 private:
  std::unique_ptr<Process> process_;
};

class DesktopTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!FindProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (GetParam() && !FindProgram("openbox")) GTEST_SKIP() << "openbox is not installed";
    char pattern[] = "/tmp/desktop-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    desktop_ = std::make_unique<Desktop>(GetParam());
    ASSERT_TRUE(desktop_->ready()) << "no X server (or window manager) started";
  }
  void TearDown() override {
    desktop_.reset();
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }
  std::unique_ptr<Program> launch(const std::string& name) {
    auto program = std::make_unique<Program>(*desktop_, name, home_);
    EXPECT_NE(program->window, XCB_NONE) << name << " did not show its window";
    return program;
  }
  // The window shown again, with its program's floating panel shown over it.
  void expectBackWithItsPanel(xcb_window_t window, xcb_window_t panel) {
    EXPECT_TRUE(WaitUntil([&] { return !desktop_->isMinimised(window); })) << "the window stays iconic";
    EXPECT_TRUE(WaitUntil([&] { return !desktop_->isMinimised(panel) && desktop_->above(panel, window); }))
        << "the panel stays iconic (" << desktop_->isMinimised(panel) << ") or under the window";
  }
  // Opens the program's floating panel, which takes the keyboard.
  xcb_window_t openKeyPanel(Program& program) {
    const xcb_window_t panel = program.run("panel");
    EXPECT_NE(panel, XCB_NONE) << "the panel did not show";
    EXPECT_TRUE(panel != XCB_NONE && hasKeyboard(panel)) << "the panel did not take the keyboard";
    return panel;
  }
  // The desktop's view of the windows, for a failure's message.
  std::string describe(std::initializer_list<std::pair<const char*, xcb_window_t>> windows) {
    std::string text;
    for (const auto& [name, w] : windows)
      if (w != XCB_NONE)
        text += std::string(name) + " " + std::to_string(w) + (desktop_->isMinimised(w) ? " iconic, " : " shown, ");
    text += "keyboard on " + std::to_string(desktop_->focus()) + ", active " + std::to_string(desktop_->active()) +
            ", stacking";
    for (xcb_window_t w : desktop_->stacking()) text += " " + std::to_string(w);
    return text;
  }
  // Opens a window of the program that takes the keyboard ("new",
  // "clearpanel"): once it has it, the program has asked nothing more of
  // the window manager for it.
  xcb_window_t openKeyWindow(Program& program, const std::string& command) {
    const xcb_window_t w = program.run(command);
    EXPECT_NE(w, XCB_NONE) << command << " showed no window";
    const bool key = w != XCB_NONE && hasKeyboard(program, w, command == "new" ? "second" : "panel");
    EXPECT_TRUE(key) << command << " did not take the keyboard";
    return key ? w : XCB_NONE;
  }
  // The window has the keyboard, and the program has read that it has:
  // what the program does next comes after.
  bool hasKeyboard(Program& program, xcb_window_t w, const std::string& name) {
    return WaitUntil([&] { return desktop_->focus() == w && desktop_->active() == w && program.focused() == name; });
  }
  bool hasKeyboard(xcb_window_t w) {
    return WaitUntil([&] { return desktop_->focus() == w && desktop_->active() == w; });
  }

  fs::path home_;
  std::unique_ptr<Desktop> desktop_;
};

}  // namespace

TEST_P(DesktopTest, TheFirstWindowOfAProgramJustStartedTakesTheKeyboard) {
  auto program = launch("first");
  ASSERT_NE(program->window, XCB_NONE);
  EXPECT_TRUE(hasKeyboard(program->window));
  // A window manager is not told to keep the focus from it.
  const auto userTime = desktop_->cardinals(program->window, "_NET_WM_USER_TIME");
  EXPECT_TRUE(userTime.empty() || userTime.front() != 0);
  desktop_->typeKey('q');
  EXPECT_EQ(program->key(), "first q");
  // New hints keep the window, with the keyboard; a window made anew as
  // another kind keeps the keyboard too.
  EXPECT_EQ(program->run("level"), program->window);
  desktop_->settle();
  EXPECT_TRUE(hasKeyboard(program->window));
  desktop_->typeKey('w');
  EXPECT_EQ(program->key(), "first w");
  program->run("kind");
  // Typed until the window shown anew has the keyboard (a key typed before
  // goes nowhere).
  EXPECT_TRUE(WaitUntil([&] {
    desktop_->typeKey('e');
    return program->key(std::chrono::milliseconds(100)) == "first e";
  }));
}

TEST_P(DesktopTest, AProgramThatIsNotActiveLeavesTheActiveProgramInFrontWithTheKeyboard) {
  auto background = launch("background");
  ASSERT_NE(background->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(background->window));
  auto active = launch("active");
  ASSERT_NE(active->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(active->window));
  ASSERT_TRUE(desktop_->above(active->window, background->window));
  // Once it knows it lost the focus (Qt waits a moment for the focus to
  // come back to one of its windows).
  ASSERT_TRUE(WaitUntil([&] { return !background->isActive(); }));

  // What a unit arriving or leaving does to the main window, and a window
  // the background program shows anew.
  struct Step {
    const char* commands[2];
  };
  const Step steps[] = {{{"front", nullptr}}, {{"hide", "show"}}, {{"new", nullptr}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.commands[0]);
    xcb_window_t shown = background->window;
    for (const char* command : step.commands)
      if (command)
        if (xcb_window_t made = background->run(command)) shown = made;
    desktop_->settle();
    EXPECT_EQ(desktop_->active(), active->window);
    EXPECT_EQ(desktop_->focus(), active->window);
    EXPECT_TRUE(desktop_->above(active->window, shown));
  }
  desktop_->typeKey('a');
  EXPECT_EQ(active->key(), "active a");

  // Asked for, the background program comes forward with the keyboard.
  background->run("activate");
  EXPECT_TRUE(WaitUntil([&] {
    const xcb_window_t f = desktop_->focus();
    return f != active->window && f != XCB_NONE && desktop_->active() == f;
  }));
}

TEST_P(DesktopTest, TheWindowInFrontAtAPointIsTheOneTheDesktopShowsThere) {
  auto program = launch("first");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  const xcb_window_t second = program->run("new");
  ASSERT_NE(second, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(*program, second, "second"));
  desktop_->settle();
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(second, program->window); }));
  EXPECT_EQ(program->inFront(), "second");
  // Raised on the desktop alone, the first window is the one in front
  // there, though the program last ordered the second front.
  desktop_->raise(program->window);
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(program->window, second); }));
  EXPECT_EQ(program->inFront(), "first");
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithOpenbox" : "WithoutWindowManager";
                         });

// What needs a window manager: minimising a window.
class WindowManagerTest : public DesktopTest {};

// A later start hands a file over while the window is minimised: the
// window comes back with the keyboard.
TEST_P(WindowManagerTest, AMinimisedWindowComesBackWithTheFileALaterStartHandsOver) {
  auto program = launch("first");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  desktop_->minimise(program->window);
  ASSERT_TRUE(WaitUntil([&] { return desktop_->isMinimised(program->window); }));
  ASSERT_TRUE(WaitUntil([&] { return !program->isActive(); }));
  program->run("open");
  EXPECT_TRUE(WaitUntil([&] { return !desktop_->isMinimised(program->window); }));
  EXPECT_TRUE(hasKeyboard(program->window));
  desktop_->typeKey('o');
  EXPECT_EQ(program->key(), "first o");
}

// A floating panel floats over its own program's windows, never over
// another program's: behind the program the user went to, over its own
// window again once the user comes back.
TEST_P(WindowManagerTest, AFloatingPanelFloatsOverItsOwnProgramsWindowsOnly) {
  auto program = launch("owner");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  const xcb_window_t panel = program->run("panel");
  ASSERT_NE(panel, XCB_NONE);
  desktop_->settle();
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(panel, program->window); }));
  EXPECT_EQ(desktop_->windowProperty(panel, "WM_TRANSIENT_FOR"), desktop_->root());
  EXPECT_FALSE(desktop_->hasState(panel, "_NET_WM_STATE_ABOVE"));
  // Over another window of its program too, also one the desktop raised.
  const xcb_window_t second = program->run("new");
  ASSERT_NE(second, XCB_NONE);
  desktop_->raise(second);
  EXPECT_TRUE(WaitUntil([&] { return desktop_->above(second, program->window) && desktop_->above(panel, second); }));

  auto other = launch("other");
  ASSERT_NE(other->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(other->window));
  desktop_->settle();
  EXPECT_TRUE(desktop_->above(other->window, panel));

  desktop_->raise(program->window);
  EXPECT_TRUE(WaitUntil([&] {
    return desktop_->above(program->window, other->window) && desktop_->above(panel, program->window) &&
           desktop_->above(panel, second);
  }));
}

// A floating panel floats over every window of its program, whichever
// was key when it opened: raised on the desktop without an activation (a
// click on the title of the window already active), a window of its
// program stays under the panel.
TEST_P(WindowManagerTest, AFloatingPanelFloatsOverTheMainWindowWhicheverWindowWasKeyWhenItOpened) {
  auto program = launch("owner");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  const xcb_window_t second = program->run("new");
  ASSERT_NE(second, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(second));
  const xcb_window_t panel = program->run("panel");
  ASSERT_NE(panel, XCB_NONE);
  desktop_->settle();
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(panel, second) && desktop_->above(panel, program->window); }));
  // Owned by its program's windows as a whole, not by the one then key.
  EXPECT_EQ(desktop_->windowProperty(panel, "WM_TRANSIENT_FOR"), desktop_->root());

  desktop_->raise(program->window);
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(program->window, second); }));
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(panel, program->window); }));
  for (xcb_window_t w : {program->window, second, program->window}) {
    desktop_->restack(w);
    desktop_->settle();
    EXPECT_TRUE(desktop_->above(w, w == second ? program->window : second));
    EXPECT_TRUE(desktop_->above(panel, w)) << "the panel sank under a window of its program raised on the desktop";
  }
}

// The program's order of its windows is the desktop's: a window raised on
// the desktop alone is in front for the program too, and stays in front
// when the program shows a pop-up (which restacks its windows).
TEST_P(WindowManagerTest, TheProgramsOrderOfItsWindowsIsTheDesktops) {
  auto program = launch("first");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  const xcb_window_t second = program->run("new");
  ASSERT_NE(second, XCB_NONE);
  // Once the program has read that the new window has the keyboard, it
  // has asked nothing more for it that could come after the raise below.
  ASSERT_TRUE(hasKeyboard(*program, second, "second"));
  desktop_->settle();
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(second, program->window); }));
  EXPECT_EQ(program->ordersFront(), "second");

  desktop_->raise(program->window);
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(program->window, second); }));
  EXPECT_TRUE(WaitUntil([&] { return program->ordersFront() == "first"; }))
      << "the program keeps the second window in front of the first the desktop raised";
  program->run("popup");
  desktop_->settle();
  EXPECT_TRUE(desktop_->above(program->window, second)) << "the pop-up put the second window back in front";
  EXPECT_EQ(program->inFront(), "first");

  // Hidden and back, the window in front is in front again.
  program->run("apphide");
  ASSERT_TRUE(WaitUntil([&] { return desktop_->isMinimised(program->window) && desktop_->isMinimised(second); }));
  program->run("reopen");
  EXPECT_TRUE(WaitUntil([&] { return !desktop_->isMinimised(program->window) && !desktop_->isMinimised(second); }));
  desktop_->settle();
  EXPECT_TRUE(WaitUntil([&] { return desktop_->above(program->window, second); }));
}

// Hidden after another program's window was activated and closed, the
// program comes back whole when a later start hands over: its windows and
// its floating panel shown again.
TEST_P(WindowManagerTest, ALaterStartBringsTheHiddenProgramBack) {
  auto program = launch("hidden");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  const xcb_window_t panel = program->run("panel");
  ASSERT_NE(panel, XCB_NONE);
  xcb_window_t closed = XCB_NONE;
  {
    auto other = launch("other");
    ASSERT_NE(other->window, XCB_NONE);
    ASSERT_TRUE(hasKeyboard(other->window));
    closed = other->window;
  }
  // The window manager gives the keyboard back to the program's last key
  // window (its panel) once it has let go of the closed window; a raise
  // that came before would be undone by that. A user's click comes after.
  ASSERT_TRUE(WaitUntil([&] {
    const auto managed = desktop_->stacking();
    return std::find(managed.begin(), managed.end(), closed) == managed.end();
  })) << "the window manager still lists the closed program's window";
  desktop_->settle();
  desktop_->raise(program->window);
  ASSERT_TRUE(hasKeyboard(*program, program->window, "first"));
  program->run("apphide");
  ASSERT_TRUE(WaitUntil([&] { return desktop_->isMinimised(program->window); }));
  ASSERT_TRUE(WaitUntil([&] { return !program->isActive(); }));
  program->run("reopen");
  expectBackWithItsPanel(program->window, panel);
  EXPECT_TRUE(hasKeyboard(*program, program->window, "first"));
}

// The control application's kinds of windows: its main window, a second
// ordinary window (as the Essentials window is) and a floating panel (as
// the Hover Help and Remote panels are).
struct SeveralWindows {
  const char* name;
  bool second;
  bool panel;
};
const SeveralWindows kSeveralWindows[] = {
    {"second window", true, false},
    {"panel", false, true},
    {"second window and panel", true, true},
};

// Hidden with several of its windows showing, the user in its main
// window, the program comes back whole when a later start hands over:
// every window shown again, the main window over the other ordinary one
// with the keyboard, the panel over both. Also when the user was in
// another program's window before coming back to the main window.
TEST_P(WindowManagerTest, ALaterStartBringsBackAProgramHiddenWithSeveralWindows) {
  int run = 0;
  for (bool otherBefore : {false, true})
    for (const SeveralWindows& kind : kSeveralWindows) {
      SCOPED_TRACE(std::string(kind.name) + (otherBefore ? ", another program active before" : ""));
      auto program = launch("several" + std::to_string(run++));
      ASSERT_NE(program->window, XCB_NONE);
      ASSERT_TRUE(hasKeyboard(*program, program->window, "first"));
      const xcb_window_t second = kind.second ? openKeyWindow(*program, "new") : XCB_NONE;
      const xcb_window_t panel = kind.panel ? openKeyWindow(*program, "clearpanel") : XCB_NONE;
      ASSERT_TRUE(second || !kind.second);
      ASSERT_TRUE(panel || !kind.panel);
      auto state = [&] { return describe({{"window", program->window}, {"second", second}, {"panel", panel}}); };
      std::unique_ptr<Program> other;
      if (otherBefore) {
        other = launch("other");
        ASSERT_TRUE(hasKeyboard(*other, other->window, "first"));
      }
      // The user clicks the main window.
      desktop_->raise(program->window);
      ASSERT_TRUE(hasKeyboard(*program, program->window, "first")) << state();
      ASSERT_TRUE(WaitUntil([&] { return program->isActive(); }));

      program->run("apphide");
      ASSERT_TRUE(WaitUntil([&] {
        return desktop_->isMinimised(program->window) && (!second || desktop_->isMinimised(second)) &&
               (!panel || desktop_->isMinimised(panel));
      })) << "the hide left a window up: " << state();
      ASSERT_TRUE(WaitUntil([&] { return !program->isActive(); }));
      program->run("reopen");
      EXPECT_TRUE(WaitUntil([&] {
        return !desktop_->isMinimised(program->window) && (!second || !desktop_->isMinimised(second)) &&
               (!panel || !desktop_->isMinimised(panel));
      })) << "still iconic: " << state();
      EXPECT_TRUE(hasKeyboard(*program, program->window, "first")) << state();
      desktop_->settle();
      if (second) {
        EXPECT_TRUE(desktop_->above(program->window, second)) << state();
      }
      if (panel) {
        EXPECT_TRUE(desktop_->above(panel, program->window)) << state();
      }
    }
}

// Minimised from its own menu while another of its windows shows, the
// main window comes back on top with the keyboard when a later start
// hands over.
TEST_P(WindowManagerTest, ALaterStartBringsBackTheWindowMinimisedWhileOthersShow) {
  int run = 0;
  for (const SeveralWindows& kind : kSeveralWindows) {
    SCOPED_TRACE(kind.name);
    auto program = launch("minimised" + std::to_string(run++));
    ASSERT_NE(program->window, XCB_NONE);
    ASSERT_TRUE(hasKeyboard(*program, program->window, "first"));
    const xcb_window_t second = kind.second ? openKeyWindow(*program, "new") : XCB_NONE;
    const xcb_window_t panel = kind.panel ? openKeyWindow(*program, "clearpanel") : XCB_NONE;
    ASSERT_TRUE(second || !kind.second);
    ASSERT_TRUE(panel || !kind.panel);
    auto state = [&] { return describe({{"window", program->window}, {"second", second}, {"panel", panel}}); };
    desktop_->raise(program->window);
    ASSERT_TRUE(hasKeyboard(*program, program->window, "first")) << state();

    program->run("mini");
    ASSERT_TRUE(WaitUntil([&] { return desktop_->isMinimised(program->window); })) << state();
    program->run("reopen");
    EXPECT_TRUE(WaitUntil([&] { return !desktop_->isMinimised(program->window); })) << "still iconic: " << state();
    EXPECT_TRUE(hasKeyboard(*program, program->window, "first")) << state();
    desktop_->settle();
    if (second) {
      EXPECT_TRUE(desktop_->above(program->window, second)) << state();
    }
    if (panel) {
      EXPECT_TRUE(desktop_->above(panel, program->window)) << state();
    }
  }
}

// Hidden with a second ordinary window and a panel showing, the program
// comes back whole when the desktop activates one of its windows (a task
// bar's click): that window on top with the keyboard, whichever was key
// at the hide.
TEST_P(WindowManagerTest, TheWindowTheDesktopActivatesBringsTheHiddenProgramBackWithTheKeyboard) {
  int run = 0;
  for (bool mainChosen : {true, false}) {
    SCOPED_TRACE(mainChosen ? "the main window activated" : "the second window activated");
    auto program = launch("activated" + std::to_string(run++));
    ASSERT_NE(program->window, XCB_NONE);
    ASSERT_TRUE(hasKeyboard(*program, program->window, "first"));
    const xcb_window_t second = openKeyWindow(*program, "new");
    const xcb_window_t panel = openKeyWindow(*program, "clearpanel");
    ASSERT_NE(second, XCB_NONE);
    ASSERT_NE(panel, XCB_NONE);
    auto state = [&] { return describe({{"window", program->window}, {"second", second}, {"panel", panel}}); };
    const xcb_window_t chosen = mainChosen ? program->window : second;
    const xcb_window_t away = mainChosen ? second : program->window;
    desktop_->raise(away);
    ASSERT_TRUE(hasKeyboard(*program, away, mainChosen ? "second" : "first")) << state();
    program->run("apphide");
    ASSERT_TRUE(WaitUntil([&] {
      return desktop_->isMinimised(program->window) && desktop_->isMinimised(second) && desktop_->isMinimised(panel);
    })) << "the hide left a window up: " << state();
    ASSERT_TRUE(WaitUntil([&] { return !program->isActive(); }));

    desktop_->raise(chosen);
    EXPECT_TRUE(WaitUntil([&] {
      return !desktop_->isMinimised(program->window) && !desktop_->isMinimised(second) &&
             !desktop_->isMinimised(panel);
    })) << "still iconic: " << state();
    EXPECT_TRUE(hasKeyboard(*program, chosen, mainChosen ? "first" : "second")) << state();
    EXPECT_TRUE(WaitUntil([&] { return program->isActive(); }));
    desktop_->settle();
    EXPECT_TRUE(desktop_->above(chosen, away)) << state();
    EXPECT_TRUE(desktop_->above(panel, chosen)) << state();
  }
}

// A window the user raises while its program is in the background keeps
// the keyboard: the program comes forward with that window key, not with
// the window that was key when it went to the background (its panel).
TEST_P(WindowManagerTest, AWindowTheUserRaisesKeepsTheKeyboardWhenItsProgramComesForward) {
  auto program = launch("raised");
  ASSERT_NE(program->window, XCB_NONE);
  const xcb_window_t panel = openKeyPanel(*program);
  ASSERT_FALSE(HasFailure());
  auto other = launch("other");
  ASSERT_NE(other->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(other->window));
  ASSERT_TRUE(WaitUntil([&] { return !program->isActive(); }));

  desktop_->raise(program->window);
  ASSERT_TRUE(hasKeyboard(program->window));
  // Once the program has heard it is active, what it asked of the window
  // manager then has reached it (each command ends with a round trip to
  // the X server); the window manager has answered it too.
  ASSERT_TRUE(WaitUntil([&] { return program->isActive(); }));
  desktop_->settle();
  EXPECT_EQ(desktop_->focus(), program->window) << "the keyboard went to the panel";
  EXPECT_EQ(desktop_->active(), program->window);
  EXPECT_TRUE(desktop_->above(panel, program->window)) << "the panel no longer floats over the window";
}

// Hidden, the program stays hidden when it reads late that one of its
// windows had the keyboard (the user raised it just before the hide): its
// windows stay minimised, its floating panel with them, and the keyboard
// does not come back to it. Started again, it comes back whole.
TEST_P(WindowManagerTest, AFocusEventReadLateDoesNotBringTheHiddenProgramBack) {
  auto program = launch("hidden");
  ASSERT_NE(program->window, XCB_NONE);
  const xcb_window_t panel = openKeyPanel(*program);
  ASSERT_FALSE(HasFailure());
  desktop_->raise(program->window);
  ASSERT_TRUE(hasKeyboard(*program, program->window, "first"));
  program->run("apphide");
  ASSERT_TRUE(WaitUntil([&] { return desktop_->isMinimised(program->window) && desktop_->isMinimised(panel); }))
      << "the hide left a window up: window " << desktop_->isMinimised(program->window) << ", panel "
      << desktop_->isMinimised(panel);
  ASSERT_TRUE(WaitUntil([&] { return !program->isActive(); })) << "the hidden program still has the keyboard";

  desktop_->sendStaleFocusIn(program->window);
  ASSERT_TRUE(WaitUntil([&] { return program->isActive(); })) << "the program never read the focus event";
  desktop_->settle();
  EXPECT_TRUE(desktop_->isMinimised(program->window)) << "the window came back";
  EXPECT_TRUE(desktop_->isMinimised(panel)) << "the panel came back";
  EXPECT_NE(desktop_->focus(), program->window);
  EXPECT_NE(desktop_->focus(), panel);

  program->run("reopen");
  expectBackWithItsPanel(program->window, panel);
}

// Hidden, the program comes back whole when the user brings one of its
// windows back on the desktop: its floating panel shows again too.
TEST_P(WindowManagerTest, AWindowTheUserBringsBackBringsTheHiddenProgramBack) {
  auto program = launch("hidden");
  ASSERT_NE(program->window, XCB_NONE);
  const xcb_window_t panel = openKeyPanel(*program);
  ASSERT_FALSE(HasFailure());
  program->run("apphide");
  ASSERT_TRUE(WaitUntil([&] { return desktop_->isMinimised(program->window) && desktop_->isMinimised(panel); }));
  ASSERT_TRUE(WaitUntil([&] { return !program->isActive(); })) << "the hidden program still has the keyboard";

  desktop_->raise(program->window);
  expectBackWithItsPanel(program->window, panel);
  EXPECT_TRUE(WaitUntil([&] { return program->isActive(); }));
}

// The window that had the keyboard before a pop-up menu opened has it
// again once the menu closes, and a window closed leaves the keyboard to
// the program's other window: never to its floating panel, though the
// panel lies in front of both.
TEST_P(WindowManagerTest, APopUpOrAWindowClosedLeavesTheKeyboardToTheWindowNotToTheFloatingPanel) {
  auto program = launch("owner");
  ASSERT_NE(program->window, XCB_NONE);
  const xcb_window_t panel = openKeyPanel(*program);
  ASSERT_FALSE(HasFailure());
  // The user clicks the window's title, then opens and closes menus.
  desktop_->raise(program->window);
  ASSERT_TRUE(hasKeyboard(program->window));
  ASSERT_TRUE(WaitUntil([&] { return desktop_->above(panel, program->window); }));
  // Typed until the program has taken in the activation (as the user's
  // click on the menu's button comes after it).
  ASSERT_TRUE(WaitUntil([&] {
    desktop_->typeKey('k');
    return program->key(std::chrono::milliseconds(100)) == "owner k";
  }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const xcb_window_t menu = program->run("menu");
    ASSERT_NE(menu, XCB_NONE);
    ASSERT_TRUE(WaitUntil([&] { return desktop_->isMapped(menu); }));
    desktop_->typeKeysym(0xff1b);  // Escape
    ASSERT_TRUE(WaitUntil([&] { return !desktop_->isMapped(menu); })) << "Escape did not close the menu";
    // Whatever the program asked as the menu closed has reached the
    // window manager, and it has answered.
    program->isActive();
    desktop_->settle();
    EXPECT_EQ(desktop_->active(), program->window) << "the panel took the keyboard from the window";
    EXPECT_EQ(desktop_->focus(), program->window);
    desktop_->typeKey('m');
    EXPECT_EQ(program->key(), "owner m");
  }

  // A second window (as the Essentials window) made key, then closed.
  const xcb_window_t second = program->run("new");
  ASSERT_NE(second, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(second));
  program->run("closenew");
  program->isActive();
  desktop_->settle();
  EXPECT_TRUE(hasKeyboard(program->window)) << "the keyboard went to " << desktop_->active() << ", the panel is "
                                            << panel;
}

// Kept on top, a window shown anew as another kind of window keeps its
// place on the screen to the pixel, and keeps it again when it is back at
// the normal level.
TEST_P(WindowManagerTest, AWindowKeptOnTopKeepsItsPlace) {
  auto program = launch("kept");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  program->run("strip");
  desktop_->settle();
  std::vector<int64_t> placed;
  ASSERT_TRUE(WaitUntil([&] {
    placed = desktop_->frameOnScreen(program->window);
    return !placed.empty();
  }));
  for (const char* command : {"ontop", "offtop", "ontop"}) {
    SCOPED_TRACE(command);
    program->run(command);
    desktop_->settle();
    // Another kind of window may be another X window: the program's one
    // window on the desktop.
    std::vector<int64_t> frame;
    EXPECT_TRUE(WaitUntil([&] {
      const auto shown = desktop_->stacking();
      frame = shown.size() == 1 ? desktop_->frameOnScreen(shown.front()) : std::vector<int64_t>{};
      return frame == placed;
    })) << "frame " << ::testing::PrintToString(frame) << ", placed at " << ::testing::PrintToString(placed);
  }
}

// Made as tall as the screen, the whole window (the window manager's
// frame, the title bar strip its title bar replaces, the content) stays
// inside the work area: the content gives way.
TEST_P(WindowManagerTest, ATallWindowsWholeFrameStaysInsideTheWorkArea) {
  auto program = launch("tall");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  const auto area = desktop_->workArea();
  ASSERT_EQ(area.size(), 4u);
  // Without and with a title bar strip of its own; shown, and made tall
  // while ordered out (a frame recalled before the window shows).
  for (const char* step : {"tall", "strip", "talloff"}) {
    SCOPED_TRACE(step);
    xcb_window_t shown = program->window;
    if (xcb_window_t made = program->run(step)) shown = made;
    if (std::string(step) != "talloff") program->run("tall");
    desktop_->settle();
    std::vector<int64_t> frame;
    EXPECT_TRUE(WaitUntil([&] {
      frame = desktop_->frameOnScreen(shown);
      return frame.size() == 4 && frame[1] == area[1] && frame[1] + frame[3] == area[1] + area[3];
    })) << "frame " << ::testing::PrintToString(frame) << ", work area " << ::testing::PrintToString(area);
  }
}

// Zoomed, the whole window (the window manager's frame with its title bar,
// the menu bar and the content) fills the screen's work area.
TEST_P(WindowManagerTest, ZoomFitsTheWholeFrameIntoTheWorkArea) {
  auto program = launch("zoomed");
  ASSERT_NE(program->window, XCB_NONE);
  ASSERT_TRUE(hasKeyboard(program->window));
  const auto area = desktop_->workArea();
  ASSERT_EQ(area.size(), 4u);
  program->run("zoom");
  std::vector<int64_t> frame;
  EXPECT_TRUE(WaitUntil([&] {
    frame = desktop_->frameOnScreen(program->window);
    return frame == area;
  })) << "frame " << ::testing::PrintToString(frame) << ", work area " << ::testing::PrintToString(area);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowManagerTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "WithOpenbox"; });
