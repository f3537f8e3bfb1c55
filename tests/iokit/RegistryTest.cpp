// Registry entries, the "IOService" plane, matching and interest
// notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "TestSupport.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"

using namespace iokit_test;

namespace {

// Tests the registry through the public C calls, while entries are created, changed and terminated
// through the internal iokit functions. The fixture remembers top-level entries and terminates
// them after each test, because the tests share one registry. Lookups hand out counted handles,
// which the tests release themselves. Notification tests pass a Seen record as refcon; callbacks
// fill it on a dispatch queue or on the main run loop, so a test must wait for quiet or turn the
// loop before it reads the results.
class RegistryTest : public ::testing::Test {
 protected:
  // Termination can itself queue notifications, so the queues are left to settle and the main loop
  // is emptied before the next test starts. A test may already have terminated an entry listed
  // here, so a second Terminate on the same entry has to be harmless.
  void TearDown() override {
    for (auto& e : published_) iokit::Terminate(e);
    dispatch::WaitUntilQuiet();
    while (dispatch::RunMainLoopOnce() > 0) {
    }
  }
  iokit::EntryPtr publish(const std::string& className, const std::string& name,
                          const iokit::EntryPtr& parent = nullptr, const std::string& location = "") {
    auto e = Publish(className, name, parent, location);
    // Entries with a parent are not recorded, because terminating the parent takes its children
    // along. The tests rely on this too when they call Publish directly for a child.
    if (!parent) published_.push_back(e);
    return e;
  }
  std::vector<iokit::EntryPtr> published_;
};

TEST_F(RegistryTest, MatchingFindsServicesByClassSuperclassNameAndProperty) {
  auto a = publish("RegTestA", "alpha");
  auto b = publish("RegTestB", "beta");
  a->setStringProperty("Colour", "red");
  b->setStringProperty("Colour", "blue");
  auto unpublished = iokit::Entry::Create("RegTestA", {"IOService"}, "hidden");
  iokit::Attach(unpublished, a);  // attached but never registered: not matched

  io_iterator_t it = 0;
  // The lookup takes over the reference to the matching dictionary, so no test releases what
  // IOServiceMatching returned.
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("RegTestA"), &it), kIOReturnSuccess);
  auto found = Drain(it);
  // One result shows that the attached but unregistered entry of the same class was left out.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Name(found[0]), "alpha");
  EXPECT_TRUE(IOObjectConformsTo(found[0], "RegTestA"));
  EXPECT_TRUE(IOObjectConformsTo(found[0], "TestServiceBase"));
  EXPECT_FALSE(IOObjectConformsTo(found[0], "RegTestB"));
  io_name_t cls{};
  EXPECT_EQ(IOObjectGetClass(found[0], cls), kIOReturnSuccess);
  EXPECT_STREQ(cls, "RegTestA");
  ReleaseAll(found);
  IOObjectRelease(it);

  // By name, and by property on top of a superclass match.
  io_service_t byName = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("beta"));
  ASSERT_NE(byName, 0u);
  EXPECT_TRUE(IOObjectConformsTo(byName, "RegTestB"));
  IOObjectRelease(byName);

  // The superclass alone would match both alpha and beta; the nested property dictionary narrows
  // the result to beta.
  CFMutableDictionaryRef matching = IOServiceMatching("TestServiceBase");
  CFMutableDictionaryRef props =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(props, CFSTR("Colour"), CFSTR("blue"));
  CFDictionarySetValue(matching, CFSTR("IOPropertyMatch"), props);
  // The matching dictionary retains props when it is set as a value, so the local reference can go
  // before the lookup.
  CFRelease(props);
  io_service_t blue = IOServiceGetMatchingService(kIOMainPortDefault, matching);
  ASSERT_NE(blue, 0u);
  EXPECT_EQ(Name(blue), "beta");
  IOObjectRelease(blue);

  EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("NoSuchClass")), 0u);
}

TEST_F(RegistryTest, OneEntryHasOneNameAndUserReferencesCount) {
  auto a = publish("RegTestRefs", "refs");
  io_service_t first = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("RegTestRefs"));
  io_service_t second = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("RegTestRefs"));
  ASSERT_NE(first, 0u);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(IOObjectIsEqualTo(first, second));
  // Both lookups return the same handle, and each adds one user reference: two lookups give 2, the
  // explicit retain gives 3, and so three releases are needed.
  EXPECT_EQ(IOObjectGetUserRetainCount(first), 2u);
  EXPECT_EQ(IOObjectRetain(first), KERN_SUCCESS);
  EXPECT_EQ(IOObjectGetUserRetainCount(first), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IOObjectRelease(first), KERN_SUCCESS);
  // The name is gone with its last reference.
  EXPECT_NE(IOObjectRelease(first), KERN_SUCCESS);
  // The entry itself still lives, held by a and the fixture; it is the handle that no longer leads
  // to it.
  EXPECT_EQ(iokit::EntryForHandle(first), nullptr);
}

TEST_F(RegistryTest, PropertiesAreCopiedAndSearchedThroughThePlane) {
  auto parent = publish("RegTestParent", "parent");
  auto child = Publish("RegTestChild", "child", parent);
  auto grandchild = Publish("RegTestChild", "grandchild", child);
  // The length is passed explicitly because the data contains zero bytes, at which a C string
  // would end.
  parent->setDataProperty("revision-id", "\x42\x00\x00\x00", 4);
  grandchild->setNumberProperty("Depth", 2);

  io_service_t c = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("child"));
  ASSERT_NE(c, 0u);
  // Reading a property looks at the entry alone, so a value that sits on the parent is not found.
  EXPECT_EQ(IORegistryEntryCreateCFProperty(c, CFSTR("revision-id"), nullptr, 0), nullptr);

  // With the parents option the search climbs from child to parent. The result is owned by the
  // caller and must be released, although the function has no Create in its name.
  CFTypeRef up = IORegistryEntrySearchCFProperty(c, kIOServicePlane, CFSTR("revision-id"), nullptr,
                                                 kIORegistryIterateRecursively | kIORegistryIterateParents);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(CFGetTypeID(up), CFDataGetTypeID());
  EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(up)), 4);
  CFRelease(up);
  // Without the parents option the recursive search goes down, from child to grandchild.
  CFTypeRef down =
      IORegistryEntrySearchCFProperty(c, kIOServicePlane, CFSTR("Depth"), nullptr, kIORegistryIterateRecursively);
  ASSERT_NE(down, nullptr);
  SInt64 depth = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(down), kCFNumberSInt64Type, &depth);
  EXPECT_EQ(depth, 2);
  CFRelease(down);
  // Without the recursive option only the entry itself is looked at.
  EXPECT_EQ(IORegistryEntrySearchCFProperty(c, kIOServicePlane, CFSTR("Depth"), nullptr, 0), nullptr);

  CFMutableDictionaryRef all = nullptr;
  ASSERT_EQ(IORegistryEntryCreateCFProperties(c, &all, nullptr, 0), kIOReturnSuccess);
  // An entry without properties yields an empty dictionary rather than a null one, and it still
  // has to be released.
  EXPECT_EQ(CFDictionaryGetCount(all), 0);
  CFRelease(all);

  io_registry_entry_t p = 0;
  ASSERT_EQ(IORegistryEntryGetParentEntry(c, kIOServicePlane, &p), kIOReturnSuccess);
  EXPECT_EQ(Name(p), "parent");
  io_iterator_t children = 0;
  ASSERT_EQ(IORegistryEntryGetChildIterator(p, kIOServicePlane, &children), kIOReturnSuccess);
  auto list = Drain(children);
  // The iterator covers direct children, so the grandchild is not in the list. The child comes
  // back under the handle already held in c, with a further reference that ReleaseAll drops.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], c);
  ReleaseAll(list);
  IOObjectRelease(children);

  std::uint64_t idParent = 0, idChild = 0;
  EXPECT_EQ(IORegistryEntryGetRegistryEntryID(p, &idParent), kIOReturnSuccess);
  EXPECT_EQ(IORegistryEntryGetRegistryEntryID(c, &idChild), kIOReturnSuccess);
  EXPECT_NE(idParent, idChild);
  // The entries are attached in the service plane, so asking for a parent in another plane fails.
  EXPECT_NE(IORegistryEntryGetParentEntry(c, "IODeviceTree", &p), kIOReturnSuccess);
  IOObjectRelease(p);
  IOObjectRelease(c);
}

TEST_F(RegistryTest, PathsRoundTripAndUnknownPathsFindNothing) {
  auto top = publish("RegTestPath", "top", nullptr, "1");
  auto mid = Publish("RegTestPath", "mid", top, "3");
  auto leaf = Publish("RegTestPath", "leaf", mid);

  io_service_t l = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("leaf"));
  ASSERT_NE(l, 0u);
  io_string_t path{};
  ASSERT_EQ(IORegistryEntryGetPath(l, kIOServicePlane, path), kIOReturnSuccess);
  // Each component is the name, followed by @ and the location if there is one. The leaf was
  // published without a location and so appears as its bare name.
  EXPECT_STREQ(path, "IOService:/top@1/mid@3/leaf");
  io_registry_entry_t back = IORegistryEntryFromPath(kIOMainPortDefault, path);
  EXPECT_EQ(back, l);
  IOObjectRelease(back);

  io_name_t location{};
  // The reference behind back was released above, but back equals l, and l still holds one, so the
  // handle remains usable.
  EXPECT_EQ(IORegistryEntryGetLocationInPlane(back, kIOServicePlane, location), kIOReturnNotFound);
  io_registry_entry_t m = 0;
  ASSERT_EQ(IORegistryEntryGetParentEntry(l, kIOServicePlane, &m), kIOReturnSuccess);
  ASSERT_EQ(IORegistryEntryGetLocationInPlane(m, kIOServicePlane, location), kIOReturnSuccess);
  EXPECT_STREQ(location, "3");
  io_registry_entry_t firstChild = 0;
  ASSERT_EQ(IORegistryEntryGetChildEntry(m, kIOServicePlane, &firstChild), kIOReturnSuccess);
  EXPECT_EQ(firstChild, l);
  EXPECT_TRUE(IORegistryEntryInPlane(m, kIOServicePlane));
  IOObjectRelease(firstChild);
  IOObjectRelease(m);

  // A component without its location matches by name.
  io_registry_entry_t byName = IORegistryEntryFromPath(kIOMainPortDefault, "IOService:/top/mid/leaf");
  EXPECT_EQ(byName, l);
  IOObjectRelease(byName);

  io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
  ASSERT_EQ(IORegistryEntryGetPath(root, kIOServicePlane, path), kIOReturnSuccess);
  // The root adds no component of its own, so its path is the plane name and a slash.
  EXPECT_STREQ(path, "IOService:/");
  io_registry_entry_t rootBack = IORegistryEntryFromPath(kIOMainPortDefault, "IOService:/");
  EXPECT_EQ(rootBack, root);
  IOObjectRelease(rootBack);
  IOObjectRelease(root);

  // These cover a location that contradicts the entry's, an unknown name, a path without its plane
  // and a path in another plane.
  for (const char* bad : {"IOService:/top@2/mid", "IOService:/nope", "/top@1/mid@3/leaf", "IODeviceTree:/top", ""}) {
    EXPECT_EQ(IORegistryEntryFromPath(kIOMainPortDefault, bad), 0u) << bad;
  }
  // A terminated entry has no path any more.
  iokit::Terminate(mid);
  // It is mid that was terminated, yet the leaf below it loses its path as well. The reference in
  // l is still held, so the failure comes from the lost place in the plane and not from a dead
  // handle.
  EXPECT_NE(IORegistryEntryGetPath(l, kIOServicePlane, path), kIOReturnSuccess);
  EXPECT_EQ(IORegistryEntryFromPath(kIOMainPortDefault, "IOService:/top@1/mid@3/leaf"), 0u);
  IOObjectRelease(l);
}

// Collects what the callbacks hand over.
struct Seen {
  // Guards the fields that callbacks write, since those may run on a dispatch queue while the test
  // thread reads.
  std::mutex mutex;
  std::vector<std::string> published;
  std::vector<std::string> terminated;
  std::vector<std::uint32_t> messages;
  std::vector<io_service_t> services;
  // Starts true and is cleared by a publish callback that runs off the expected queue; one wrong
  // call is enough to leave it false.
  bool onQueue = true;
  // Null turns the queue check off.
  dispatch_queue_t queue = nullptr;
};

// Draining the iterator does two jobs: it yields the new services and arms the notification for
// the next one. A callback that left entries in the iterator would not be called again. The
// drained handles are owned here, so they are released once their names are copied.
void OnPublished(void* refcon, io_iterator_t iterator) {
  auto* seen = static_cast<Seen*>(refcon);
  auto list = Drain(iterator);
  std::lock_guard<std::mutex> lock(seen->mutex);
  if (seen->queue && !dispatch_queue_is_current(seen->queue)) seen->onQueue = false;
  for (io_object_t o : list) seen->published.push_back(Name(o));
  ReleaseAll(list);
}

void OnTerminated(void* refcon, io_iterator_t iterator) {
  auto* seen = static_cast<Seen*>(refcon);
  auto list = Drain(iterator);
  std::lock_guard<std::mutex> lock(seen->mutex);
  for (io_object_t o : list) seen->terminated.push_back(Name(o));
  ReleaseAll(list);
}

// Stores the service handle without retaining it, so the list is good for comparing handles and
// must not be released.
void OnInterest(void* refcon, io_service_t service, std::uint32_t type, void*) {
  auto* seen = static_cast<Seen*>(refcon);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->messages.push_back(type);
  seen->services.push_back(service);
}

TEST_F(RegistryTest, FirstPublishHandsOverPresentServicesAndLaterOnesOnTheQueue) {
  publish("RegTestPublish", "early");
  Seen seen;
  seen.queue = dispatch_queue_create("test.iokit.publish", DISPATCH_QUEUE_SERIAL);
  IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
  IONotificationPortSetDispatchQueue(port, seen.queue);

  io_iterator_t published = 0, terminated = 0;
  ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstPublishNotification, IOServiceMatching("RegTestPublish"),
                                             &OnPublished, &seen, &published),
            kIOReturnSuccess);
  ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification, IOServiceMatching("RegTestPublish"),
                                             &OnTerminated, &seen, &terminated),
            kIOReturnSuccess);
  // What is already there comes in the iterator, not through a callback.
  auto present = Drain(published);
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(Name(present[0]), "early");
  ReleaseAll(present);
  // Nothing has terminated yet, but the iterator must still be drained once, or the notification
  // would never be armed.
  EXPECT_TRUE(Drain(terminated).empty());

  auto late = publish("RegTestPublish", "late");
  publish("RegTestOther", "unrelated");
  // The callback runs on the queue, so its results may be read only after the queue has gone
  // quiet. The unrelated service must not show up among them.
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.published, std::vector<std::string>{"late"});
    EXPECT_TRUE(seen.onQueue);
  }

  iokit::Terminate(late);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.terminated, std::vector<std::string>{"late"});
  }

  // A released notification hands over nothing more.
  IOObjectRelease(published);
  EXPECT_FALSE(IOIteratorIsValid(published));
  publish("RegTestPublish", "after");
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The new service matches the same class, yet the list still holds just the one name from
    // before.
    EXPECT_EQ(seen.published.size(), 1u);
  }
  // Must happen before the test returns: the fixture then terminates the remaining services of
  // this class, and a live notification would call back with a pointer to the destroyed seen.
  IOObjectRelease(terminated);
  IONotificationPortDestroy(port);
  dispatch_release(seen.queue);
}

TEST_F(RegistryTest, TerminationSendsTheInterestMessageForTheServiceAndItsChildren) {
  auto parent = publish("RegTestInterest", "provider");
  auto child = Publish("RegTestInterestChild", "client", parent);
  Seen seen;
  IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
  // Delivery is tied to the main run loop here, so callbacks run when this test turns the loop,
  // and seen can be read without its lock.
  CFRunLoopAddSource(CFRunLoopGetMain(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);

  io_service_t c = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("RegTestInterestChild"));
  ASSERT_NE(c, 0u);
  io_object_t interest = 0;
  ASSERT_EQ(IOServiceAddInterestNotification(port, c, kIOGeneralInterest, &OnInterest, &seen, &interest),
            kIOReturnSuccess);
  io_object_t other = 0;
  // Of the two interest types tried, general interest is accepted and this one is refused, so
  // other receives no notification to release.
  EXPECT_EQ(IOServiceAddInterestNotification(port, c, "IOBusyInterest", &OnInterest, &seen, &other),
            kIOReturnUnsupported);

  iokit::MessageClients(child, 0x1234, nullptr);
  iokit::Terminate(parent);
  // Nothing runs before the main run loop does.
  EXPECT_TRUE(seen.messages.empty());
  while (dispatch::RunMainLoopOnce() > 0) {
  }
  // One is the custom message and one the termination. The parent's own end adds nothing, because
  // interest was registered on the child alone.
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[0], 0x1234u);
  EXPECT_EQ(seen.messages[1], kIOMessageServiceIsTerminated);
  // Pins the numeric value as well, so a change to the constant cannot pass unnoticed.
  EXPECT_EQ(seen.messages[1], 0xE0000010u);
  EXPECT_EQ(seen.services[1], c);
  EXPECT_TRUE(child->isTerminated());
  // The handle stays usable for reading until released.
  EXPECT_EQ(Name(c), "client");
  IOObjectRelease(interest);
  IOObjectRelease(c);
  IONotificationPortDestroy(port);
}

}  // namespace
