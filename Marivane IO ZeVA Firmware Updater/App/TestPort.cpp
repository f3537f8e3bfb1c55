#include "TestPort.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "FirmwareUpdaterAppDelegate.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "ui/TestPortSocket.h"

namespace fwupdater {
namespace {

std::atomic<int> g_reboots{0};

std::string PageName(AppDelegate& app) {
  auto* page = dynamic_cast<UpdaterViewController*>(app.currentViewController.get());
  return page ? page->nibName() : "none";
}

// One peer's requests, answered in order on this thread (the clock) or on
// the main queue (everything else); answers wait in the connection for a
// peer that reads slowly (see ui/TestPortSocket.h).
void Serve(std::weak_ptr<NSObject> owner, int client) {
  ws::testport::Connection connection(client);
  for (;;) {
    pollfd p{client, static_cast<short>((connection.ended() ? 0 : POLLIN) |
                                        (connection.hasQueuedAnswers() ? POLLOUT : 0)),
             0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !connection.ended() && !connection.receive()) return;
    while (auto line = connection.nextLine()) {
      std::string answer;
      std::function<void()> afterAnswer;
      if (line->rfind("advance ", 0) == 0) {
        // Moved from this thread: the main loop runs while the clock moves.
        const auto nanoseconds = ws::testport::ParseAdvance(line->substr(8));
        if (!dispatch::IsManualClock()) answer = "error no test clock";
        else if (!nanoseconds) answer = "error bad time";
        else {
          dispatch::AdvanceClock(*nanoseconds);
          answer = "ok";
        }
      } else {
        dispatch_sync(dispatch_get_main_queue(), [&] {
          auto strong = owner.lock();
          auto* app = dynamic_cast<AppDelegate*>(strong.get());
          answer = app ? TestPortCommand(*app, *line, &afterAnswer) : "error no application";
        });
      }
      // What ends the process waits until its answer is on its way.
      if (!connection.queue(answer + "\n", std::move(afterAnswer))) return;  // reads none of its answers
    }
    if (!connection.flush()) return;
    if (connection.ended() && !connection.hasQueuedAnswers()) return;
  }
}

}  // namespace

NSButton* FindVisibleButton(NSView* view, const std::string& title) {
  if (!view) return nullptr;
  if (auto* button = dynamic_cast<NSButton*>(view); button && button->title() == title && !button->isHidden())
    return button;
  for (const auto& sub : view->subviews())
    if (NSButton* found = FindVisibleButton(sub.get(), title)) return found;
  return nullptr;
}

std::string TestPortCommand(AppDelegate& app, const std::string& line, std::function<void()>* afterAnswer) {
  if (line == "page") return PageName(app) + " " + updaterViewTypeName(app.currentViewType) + " " +
                             updaterViewTypeName(app.previousViewType);
  if (line.rfind("press ", 0) == 0) {
    NSView* view = app.currentViewController ? app.currentViewController->view() : nullptr;
    NSButton* button = FindVisibleButton(view, line.substr(6));
    if (!button) return "error no button " + line.substr(6);
    button->performClick(nullptr);
    return "ok";
  }
  if (line.rfind("choose ", 0) == 0) {
    auto page = app.mainUpdateViewController();
    page->loadViewIfNeeded();
    const std::string title = line.substr(7);
    for (NSInteger i = 0; page->forceUpdatePopUp && i < page->forceUpdateMenu->numberOfItems(); ++i)
      if (page->forceUpdateMenu->itemAtIndex(i)->title() == title) {
        page->forceUpdatePopUp->chooseItemAtIndex(i);
        return "ok";
      }
    return "error no item " + title;
  }
  if (line == "quit") {
    if (app.applicationShouldTerminate(NSApp) != NSTerminateNow) return "refused";
    // The process ends only once the answer has been written: ending it
    // from here would race the port's thread that writes it.
    auto terminate = [] {
      dispatch_async(dispatch_get_main_queue(), [] {
        if (NSApp) NSApp->replyToApplicationShouldTerminate(true);
      });
    };
    if (afterAnswer)
      *afterAnswer = terminate;
    else
      terminate();
    return "terminating";
  }
  if (line == "texts") {
    // The main page's status outlets: a title or text when shown, "-" when
    // hidden; then the version boxes' texts, unit column first.
    auto page = app.mainUpdateViewController();
    page->loadViewIfNeeded();
    auto shown = [](const std::shared_ptr<NSView>& view, const std::string& text) {
      return view && !view->isHidden() ? "\"" + text + "\"" : std::string("-");
    };
    std::string out = "update=" + shown(page->updateButton, page->updateButton->title()) +
                      " quit=" + shown(page->quitButton, page->quitButton->title()) +
                      " progress=" + shown(page->progressLabel, page->progressLabel->stringValue()) +
                      " noUpdate=" + shown(page->noUpdateRequiredLabel, page->noUpdateRequiredLabel->stringValue());
    for (VersionKind kind : {VersionKind::inHardware, VersionKind::inFiles})
      for (auto& [type, box] : page->versionsViewControllers[kind])
        out += " " + box->box->title() + "=" + (box->box->isHidden() || box->view()->isHidden() ? "-" : "") +
               box->topVersionText->stringValue() + "/" + box->midVersionText->stringValue();
    return out;
  }
  if (line.rfind("grab ", 0) == 0) {
    std::string file = line.substr(5);
    if (file.empty()) return "error no file";
    // A bare name goes to the screenshot folder when one is set.
    const char* folder = std::getenv("MARIVANE_SCREENSHOT_DIR");
    if (file.front() != '/' && folder && *folder) file = std::string(folder) + "/" + file;
    NSWindow* window = app.window.get();
    if (!window) return "error no window";
    if (!ws::WriteWindowImage(window, file)) return "error cannot write " + file;
    return "ok";
  }
  if (line == "inhibitor") return app.updateActivity ? "held" : "none";
  if (line == "reboots") return std::to_string(g_reboots.load());
  return "error unknown command";
}

bool StartTestPort(const std::shared_ptr<AppDelegate>& app, const std::string& path, std::string* error) {
  const int fd = ws::testport::Listen(path, error);
  if (fd < 0) return false;
  // With the port open the restart only counts.
  app->services().restart = [] {
    ++g_reboots;
    return true;
  };
  std::weak_ptr<NSObject> owner = app;
  std::thread([fd, owner] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      for (int client; (client = ws::testport::AcceptOwnUser(fd)) >= 0;) std::thread(Serve, owner, client).detach();
    }
  }).detach();
  return true;
}

}  // namespace fwupdater
