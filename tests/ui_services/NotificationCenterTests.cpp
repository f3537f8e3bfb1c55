// Notifications reach the observers of their name and sender, at once and
// in the order the observers were added.
#include <gtest/gtest.h>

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

}  // namespace
