// marivane-ui-screenshots DIR: draws every scene of the window system and
// the control library offscreen and writes one PNG per scene into DIR.
// The images come from the build tree's control bundle unless
// MARIVANE_MAIN_BUNDLE names another.
//
// The scenes are drawn by a few processes at once (MARIVANE_SCREENSHOT_JOBS,
// by default up to four), each taking a run of neighbouring scenes; a scene that plugs
// a simulated unit makes its folders per process, so they do not meet.
#include <QDir>
#include <QPainter>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Screenshots.h"

namespace {
std::vector<std::pair<std::string, std::function<QImage()>>>& Scenes() {
  static std::vector<std::pair<std::string, std::function<QImage()>>> scenes;
  return scenes;
}
}  // namespace

ScreenshotScene::ScreenshotScene(std::string file, std::function<QImage()> draw) {
  Scenes().emplace_back(std::move(file), std::move(draw));
}

namespace screenshots {

std::shared_ptr<Canvas> Backdrop(NSSize size, const std::string& title) {
  return std::make_shared<Canvas>(NSRect(NSZeroPoint, size), [title](Canvas* c) {
    NSColor::rgb255(26, 26, 28).setFill();
    NSRectFill(c->bounds());
    NSColor::rgb255(37, 37, 40).setFill();
    NSRectFill(NSRect(0, 0, c->bounds().size.width, 24));
    Caption(title, NSPoint(10, 5), 12, NSColor::whiteColor(), c->bounds().size.width - 20);
  });
}

void Caption(const std::string& text, NSPoint at, CGFloat size, const NSColor& color, CGFloat width) {
  NSStringAttributes a;
  a.font = NSFont::fontWithName("Helvetica Neue", size);
  a.foregroundColor = color;
  a.paragraphStyle.lineBreakMode = NSLineBreakByTruncatingMiddle;
  NSString::drawInRect(text, NSRect(at.x, at.y, width, size * 1.6), a);
}

std::shared_ptr<Canvas> Label(const std::string& text, NSPoint at, CGFloat width, CGFloat size) {
  return std::make_shared<Canvas>(NSRect(at.x, at.y, width, size * 1.6),
                                  [=](Canvas*) { Caption(text, NSPoint(0, 0), size, NSColor(0.85, 0.85, 0.86, 1), width); });
}

QImage Shoot(const std::shared_ptr<NSView>& view) {
  NSSize size = view->frame().size;
  auto window = std::make_shared<NSWindow>(NSRect(40, 40, size.width, size.height), NSWindowStyleMaskBorderless);
  window->setContentView(view);
  window->orderFront(nullptr);
  QImage image = ws::test::Grab(view.get());
  window->orderOut(nullptr);
  ws::test::Drain();
  return image;
}

QImage ShootScreen(const std::vector<NSWindow*>& windows) {
  const NSRect frame = NSScreen::mainScreen()->frame();
  QImage screen(static_cast<int>(frame.size.width), static_cast<int>(frame.size.height), QImage::Format_ARGB32);
  screen.fill(QColor(58, 62, 70));
  QPainter painter(&screen);
  for (NSWindow* window : windows) {
    if (!window || !window->isVisible()) continue;
    const QImage image = ws::test::GrabWindow(window);
    const NSRect at = window->frame();
    painter.drawImage(QPointF(at.origin.x, frame.size.height - at.origin.y - image.height()), image);
  }
  return screen;
}

}  // namespace screenshots

namespace {

int Jobs() {
  if (const char* text = std::getenv("MARIVANE_SCREENSHOT_JOBS")) {
    const int jobs = std::atoi(text);
    if (jobs >= 1) return std::min(jobs, 64);
  }
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

// Starts `jobs` - 1 children; answers which share of the scenes this process
// draws. The parent waits for its children once its own share is drawn.
int Fork(int jobs, std::vector<pid_t>& children) {
  std::fflush(nullptr);
  for (int share = 1; share < jobs; ++share) {
    const pid_t child = ::fork();
    if (child == 0) return share;
    if (child < 0) {
      std::perror("fork");
      break;  // the parent draws what no child took
    }
    children.push_back(child);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  if (!QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "%s: cannot make %s\n", argv[0], argv[1]);
    return 1;
  }
  // Before anything starts a thread: the children begin as copies of this.
  const int jobs = Jobs();
  std::vector<pid_t> children;
  const int share = Fork(jobs, children);
  const int shares = static_cast<int>(children.size()) + 1;
  const bool isParent = share == 0;
  // One write a line, so the processes' lines do not cut into each other.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ws::test::UseMainBundleUnlessSet(MARIVANE_CONTROL_BUNDLE_DIR);
  ws::test::SetUpHeadless();
  QDir dir(QString::fromLocal8Bit(argv[1]));
  int failures = 0;
  int index = -1;
  for (auto& [file, draw] : Scenes()) {
    // A child started without all its siblings still draws only its share;
    // the parent takes the shares of children that could not be started.
    ++index;
    const int owner = static_cast<int>(index * jobs / static_cast<int>(Scenes().size()));
    if (isParent ? (owner != 0 && owner < shares) : owner != share) continue;
    QImage image = draw();
    QString path = dir.absoluteFilePath(QString::fromStdString(file));
    if (image.isNull() || !image.save(path, "PNG")) {
      std::fprintf(stderr, "%s: could not write %s\n", argv[0], path.toLocal8Bit().constData());
      ++failures;
      continue;
    }
    std::printf("screenshot %s\n", path.toLocal8Bit().constData());
  }
  std::fflush(nullptr);
  if (!isParent) std::_Exit(failures ? 1 : 0);
  for (pid_t child : children) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures ? 1 : 0;
}
