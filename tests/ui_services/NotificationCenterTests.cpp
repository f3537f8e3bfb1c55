// Notifications reach the observers of their name and sender, at once and
// in the order the observers were added.
#include <gtest/gtest.h>

#include "ServicesTestSupport.h"
#include "cf/CoreFoundation.h"
#include "ui/NSNotificationCenter.h"

namespace {

struct Log {
  std::vector<std::string> lines;
  NSNotificationCenter::Handler recorder(const std::string& who) {
    return [this, who](const NSNotification& n) { lines.push_back(who + ":" + n.name()); };
  }
};

TEST(NotificationCenter, ObserversAreChosenByNameAndSender) {
  NSNotificationCenter center;
  Log log;
  int window = 0, otherWindow = 0;
  int a = 0, b = 0, c = 0;
  center.addObserver(&a, log.recorder("a"), "NSWindowDidResizeNotification", nullptr);
  center.addObserver(&b, log.recorder("b"), "NSWindowDidResizeNotification", &window);
  center.addObserver(&c, log.recorder("c"), "", &otherWindow);

  struct Case {
    const char* name;
    const void* object;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"NSWindowDidResizeNotification", &window, {"a:NSWindowDidResizeNotification", "b:NSWindowDidResizeNotification"}},
      {"NSWindowDidResizeNotification", &otherWindow, {"a:NSWindowDidResizeNotification", "c:NSWindowDidResizeNotification"}},
      {"NSWindowWillCloseNotification", &otherWindow, {"c:NSWindowWillCloseNotification"}},
      {"NSWindowWillCloseNotification", &window, {}},
      {"NSWindowDidResizeNotification", nullptr, {"a:NSWindowDidResizeNotification"}},
  };
  for (const auto& k : cases) {
    log.lines.clear();
    center.postNotificationName(k.name, k.object);
    EXPECT_EQ(log.lines, k.expected) << k.name;
  }

  log.lines.clear();
  center.removeObserver(&b, "", &otherWindow);  // b never watched that sender
  center.removeObserver(&a, "NSWindowDidResizeNotification", nullptr);
  center.removeObserver(&c);
  center.postNotificationName("NSWindowDidResizeNotification", &window);
  center.postNotificationName("NSWindowWillCloseNotification", &otherWindow);
  EXPECT_EQ(log.lines, std::vector<std::string>{"b:NSWindowDidResizeNotification"});
}

TEST(NotificationCenter, ChangesDuringADeliveryCountFromTheNextPost) {
  NSNotificationCenter center;
  std::vector<std::string> calls;
  int first = 0, second = 0, added = 0;
  center.addObserver(&first, [&](const NSNotification&) {
    calls.push_back("first");
    center.removeObserver(&second);
    center.addObserver(&added, [&](const NSNotification&) { calls.push_back("added"); }, "open", nullptr);
  }, "open", nullptr);
  center.addObserver(&second, [&](const NSNotification&) { calls.push_back("second"); }, "open", nullptr);

  center.postNotificationName("open", nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  center.removeObserver(&first);
  center.postNotificationName("open", nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST(NotificationCenter, TheSenderAndUserInfoReachTheObserverAndNothingLeaks) {
  std::size_t before = cf::LiveObjectCount();
  {
    auto center = NSNotificationCenter::defaultCenter();
    EXPECT_EQ(center, NSNotificationCenter::defaultCenter());
    cf::CFPtr<CFStringRef> path(cf::CreateString("/Users/x/live.kesto"));
    cf::CFPtr<CFMutableDictionaryRef> info(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(info.get(), CFSTR("key"), CFSTR("value"));
    std::string seenPath, seenValue;
    int observer = 0;
    center->addObserver(&observer, [&](const NSNotification& n) {
      seenPath = cf::ToStdString(static_cast<CFStringRef>(n.object()));
      seenValue = cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(n.userInfo(), CFSTR("key"))));
    }, "com.marivane.OpenSnapshotFile", nullptr);
    center->postNotificationName("com.marivane.OpenSnapshotFile", path.get(), info.get());
    center->removeObserver(&observer);
    EXPECT_EQ(seenPath, "/Users/x/live.kesto");
    EXPECT_EQ(seenValue, "value");
  }
  EXPECT_EQ(cf::LiveObjectCount(), before);
}

// A program's centres outlast every object that watches them: an object
// in a global made before them (as an application keeps its controllers)
// stops watching them as the program ends, after the centres' own
// statics would have gone. And an observer's handler may hold the last
// reference to an object that uses the centre as it goes, when the
// removal of the observer lets the handler go. Each runs in a process of
// its own, which ends as it should (a centre used after it went crashes
// it; one that takes its own lock again never ends).
TEST(NotificationCenter, ObserversGoingAtTheEndOrDuringARemovalUseTheCentreSafely) {
  struct Case {
    const char* mode;
    const char* heard;
  };
  const std::vector<Case> cases{
      {"observers-at-exit", "heard 2\n"},
      {"observer-leaves-during-removal", "heard added\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    uitest::Child child;
    ASSERT_TRUE(child.start({UI_SERVICES_APP, c.mode}));
    EXPECT_TRUE(child.waitForOutput(c.heard, 60000)) << child.output() << child.errors();
    if (child.output() != c.heard) child.kill(SIGKILL);
    EXPECT_EQ(child.wait(), 0) << child.errors();
    EXPECT_EQ(child.output(), c.heard);
  }
}

}  // namespace
