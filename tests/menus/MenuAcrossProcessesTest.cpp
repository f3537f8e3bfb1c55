// Menu buttons on the device model across processes: the audio server runs
// as a child process on a private socket and its test clock; this process
// shows the buttons offscreen and picks with the pointer.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AudioDevice.h"
#include "ControlTestSupport.h"
#include "CoreAudioDevicesManager.h"
#include "CoreAudioTripletProperty.h"
#include "CustomMenuButton.h"
#include "MonitorControl.h"
#include "ServerProcess.h"
#include "../support/TestClockServer.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "ui/Testing.h"

// The file's own helpers, apart from those of the other files built with it.
namespace menus_across_processes_test {
namespace {

using control_tests::ButtonListener;

// advanceServerClock takes nanoseconds, so advance(10) asks the server to move on by
// 10'000'000'000.
constexpr std::uint64_t kSecond = 1'000'000'000ull;

// Both callbacks replace the whole list with `now` instead of applying what was added or removed,
// so `current` matches the latest report, whatever came before it.
class Watcher : public devicesChangedListener {
 public:
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>&,
                    const std::vector<std::shared_ptr<AudioDevice>>& now) override {
    current = now;
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>&,
                      const std::vector<std::shared_ptr<AudioDevice>>& now) override {
    current = now;
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override { return std::nullopt; }
  // A device without a sub-device index counts as the system device. Null until the manager has
  // reported one, which is why SetUp polls this.
  std::shared_ptr<AudioDevice> systemDevice() const {
    for (const auto& device : current)
      if (!device->subDeviceIndex()) return device;
    return nullptr;
  }
  std::vector<std::shared_ptr<AudioDevice>> current;
};

class MenusAcrossProcesses : public ::testing::Test {
 protected:
  // The server starts first because the socket and the extensions directory are taken from it. If
  // an assertion fails here, GoogleTest skips the test body but still runs TearDown, which
  // therefore has to cope with a transport and a manager that were not made.
  void SetUp() override {
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {"slot1=1,slot2=5,uid=161,chain=0"}, "menus-server-"))
        << server_.log();
    ::setenv("MARIVANE_EXTENSIONS_DIR", (server_.dir() + "/extensions").c_str(), 1);
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    transport_ = hal::InstallSocketTransport(server_.socket());
    ASSERT_TRUE(waitFor([&] { return transport_->isConnected(); })) << server_.log();
    advance(10);
    manager_ = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{watcher_});
    // The device alone is not enough: a test below takes subDevices[0] without looking, so this
    // waits until the list has something in it.
    ASSERT_TRUE(waitFor([&] {
      auto device = watcher_->systemDevice();
      return device && !device->subDevices.empty();
    })) << server_.log();
    // Picks come later than a tenth of a second after a pop-up is made.
    host_.window->setFrameOrigin(NSPoint(100, 100));
  }
  // Takes things down from the user's side to the server's: windows, then the manager, then the
  // transport, first unset in the hal and then released, and the server process last, so that no
  // client object is left working against a stopped server.
  void TearDown() override {
    ws::test::CloseAllWindows();
    manager_.reset();
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.stop();
  }

  // Waits, in steps of the server's clock, for what the server sends this
  // process (see servertest::WaitWithServerClock).
  bool waitFor(const std::function<bool()>& done) {
    return servertest::WaitWithServerClock(*transport_, done, [] { ws::test::Drain(); });
  }
  // Moves the server's clock on and lets what it sent arrive.
  void advance(std::uint64_t seconds) {
    ASSERT_EQ(transport_->advanceServerClock(seconds * kSecond), 0) << server_.log();
    // Stops after three turns in a row that handled nothing, since one quiet turn may only mean
    // that a message is still under way between the processes. Turns handling 2, 0, 0, 1, 0, 0, 0
    // items end after the seventh.
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
    ws::test::Drain();
  }
  std::shared_ptr<CustomMenuButton> button(NSRect frame) {
    auto b = std::make_shared<CustomMenuButton>(frame, "", NSColor::blackColor(), NSColor::whiteColor());
    host_.add(b);
    // The button gets a raw pointer; the fixture's listener_ keeps the listener alive.
    b->listeners.push_back(listener_.get());
    return b;
  }
  // Opens the button's pop-up with a click and picks the item at `row`
  // with the pointer (in the sub-menu of that row's category when `subRow`
  // is given).
  void pick(CustomMenuButton& b, NSInteger row, std::optional<NSInteger> subRow = std::nullopt) {
    // This is the clock of the windows in this process; the server's clock stands apart and moves
    // through advance().
    ws::test::Advance(1);
    ws::test::Click(&b);
    auto popup = b.customMenuWindow();
    ASSERT_TRUE(popup->isVisible());
    // Rows are 20 points high, so row 3 has its middle at 20 * 3 + 10 = 70. The null view asks for
    // window coordinates, which MouseMoved takes, while ClickAt below takes the view's own.
    auto rowPoint = [](CustomMenuView& view, NSInteger r) {
      return view.convertPointToView(NSPoint(view.bounds().size.width / 2, 20.0 * static_cast<double>(r) + 10),
                                     nullptr);
    };
    ws::test::MouseMoved(popup.get(), rowPoint(*popup->menuView, row));
    if (!subRow) {
      ws::test::ClickAt(popup->menuView.get(), NSPoint(30, 20.0 * static_cast<double>(row) + 10));
      return;
    }
    std::shared_ptr<CustomMenuWindow> sub;
    // Only categories have a child window, so a place in childWindows is not a row number and the
    // window is found by its `index`. For a row that is no category `sub` stays null and the
    // assertion stops the pick.
    for (const auto& child : popup->menuView->childWindows)
      if (child->index == row) sub = child;
    ASSERT_TRUE(sub && sub->isVisible());
    ws::test::MouseMoved(sub.get(), rowPoint(*sub->menuView, *subRow));
    ws::test::ClickAt(sub->menuView.get(), NSPoint(30, 20.0 * static_cast<double>(*subRow) + 10));
  }
  // Returns 0 also when there is no category at all, so a caller checks hasSubMenu first.
  static std::size_t firstCategory(const CustomMenuView& view) {
    for (std::size_t i = 0; i < view.menuItems.size(); ++i)
      if (!view.menuItems[i]->subMenu.empty()) return i;
    return 0;
  }

  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  std::shared_ptr<Watcher> watcher_ = std::make_shared<Watcher>();
  std::shared_ptr<CoreAudioDevicesManager> manager_;
  control_tests::Host host_{NSSize(600, 400)};
  std::shared_ptr<ButtonListener> listener_ = std::make_shared<ButtonListener>();
};

TEST_F(MenusAcrossProcesses, APickReachesTheServerAndComesBack) {
  auto device = watcher_->systemDevice();
  auto hold = device->peakHoldMode();
  // Both optionals are dereferenced right below, so both have to have arrived.
  ASSERT_TRUE(waitFor([&] { return hold->selections() && hold->selectedIndex(); })) << server_.log();
  const int before = *hold->selectedIndex();
  const auto names = *hold->selections();

  auto b = button(NSRect(100, 300, 100, 16));
  int closures = 0;
  b->populate(*hold, [&] { ++closures; });
  CustomMenuView* view = b->menuView();
  std::vector<std::string> titles;
  for (const auto& item : view->menuItems) titles.push_back(item->title);
  EXPECT_EQ(titles, names);
  EXPECT_EQ(view->selectedIndex(), before);
  EXPECT_EQ(b->buttonText(), names[static_cast<std::size_t>(before)]);

  // The view's listener writes the pick.
  const int wanted = (before + 1) % static_cast<int>(names.size());
  listener_->onClick = [&](CustomButton*) { hold->setSelectedIndex(static_cast<int>(view->selectedIndex())); };
  // With 3 names and index 2 current, wanted is (2 + 1) % 3 = 0, so the pick is a real change as
  // long as there are at least two names. The wrapper macro is needed because an ASSERT inside
  // pick() leaves only pick().
  ASSERT_NO_FATAL_FAILURE(pick(*b, wanted));
  ASSERT_EQ(listener_->heard.size(), 1u);
  EXPECT_EQ(view->selectedIndex(), wanted);
  advance(1);
  // Waits for the value and for the notification given to populate(). At least one is asked for,
  // as the number of notifications is not what is tested.
  EXPECT_TRUE(waitFor([&] { return hold->selectedIndex() == wanted && closures >= 1; })) << server_.log();
  // A second client sees the server's value.
  auto fresh = CoreAudioHoldProperty::create(device, FourCC("AEs6"));
  EXPECT_EQ(fresh->selectedIndex(), wanted);
}

TEST_F(MenusAcrossProcesses, TheMainSourceMenuPicksInASubMenu) {
  auto unit = watcher_->systemDevice()->subDevices[0];
  auto source = unit->mainOut()->source();
  ASSERT_TRUE(waitFor([&] { return !source->categories().empty() && source->selectedIndex(); })) << server_.log();

  auto b = button(NSRect(100, 300, 88, 16));
  int closures = 0;
  b->populate(*source, [&] { ++closures; });
  CustomMenuView* view = b->menuView();
  ASSERT_TRUE(view->hasSubMenu) << "the sources come in categories";
  // The index counts through the items of all categories in turn, not the rows of the menu.
  view->setWithoutNotificationNested(*source->selectedIndex());
  EXPECT_EQ(b->buttonText(), view->getNestedSelectedTextByIndex(*source->selectedIndex()));

  // The first category's item that is not the current source.
  const std::size_t category = firstCategory(*view);
  // A reference into the view's own items, used again after the pick, so the menu must not be
  // refilled in between.
  const auto& items = view->menuItems[category]->subMenu;
  NSInteger subRow = 0;
  // With source 0 current and flat indexes 0 and 1 in the category, this stops at sub-row 1 and
  // wanted is 1. A category holding only the current source runs to its end and fails the next
  // assertion.
  while (subRow < static_cast<NSInteger>(items.size()) &&
         items[static_cast<std::size_t>(subRow)]->flatIndex == *source->selectedIndex())
    ++subRow;
  ASSERT_LT(subRow, static_cast<NSInteger>(items.size()));
  const NSInteger wanted = items[static_cast<std::size_t>(subRow)]->flatIndex;

  // Writes flatIndex, not selectedIndex(), because a pick in a sub-menu leaves the latter at -1.
  listener_->onClick = [&](CustomButton*) { source->setSelectedIndex(static_cast<int>(view->flatIndex)); };
  ASSERT_NO_FATAL_FAILURE(pick(*b, static_cast<NSInteger>(category), subRow));
  ASSERT_EQ(listener_->heard.size(), 1u);
  EXPECT_EQ(view->flatIndex, wanted);
  EXPECT_EQ(view->selectedIndex(), -1);
  EXPECT_EQ(b->buttonText(), items[static_cast<std::size_t>(subRow)]->title);
  advance(1);
  EXPECT_TRUE(waitFor([&] { return source->selectedIndex() == wanted && closures >= 1; })) << server_.log();
}

}  // namespace
}  // namespace menus_across_processes_test
