#pragma once
// The control application in the test process (tests/shell's environment)
// with a recording transport between it and the in-process audio server,
// the application delegate as NSApp's delegate (the menu actions' receiver)
// and helpers to choose menu items, let exact manual time pass and read
// what the plug-in holds.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../support/PluggedUnit.h"
#include "Commands.h"
#include "CoreAudioProperty/CoreAudioProperty.h"
#include "MainMenu.h"
#include "RecordingTransport.h"
#include "ShellEnvironment.h"
#include "ZelnarModelSelectors.h"
#include "dispatch/Clock.h"

namespace commandstest {

using shelltest::kApp;
using shelltest::kMs;

// The plug-in's properties the commands write: auto launch, the meters'
// clear trigger and the settings word whose element 6 is talkback.
constexpr UInt32 kAutoLaunch = kZelnarCustomProperty_AutoLaunchPravenaControl;
constexpr UInt32 kClearTrigger = kZelnarCustomProperty_PeakMeterClear;
constexpr UInt32 kMiscSettings = kZelnarCustomProperty_MiscDeviceSettings;

class Wiring : public ::testing::Environment {
 public:
  void SetUp() override {
    transport = std::make_shared<RecordingTransport>(hal::CurrentClientTransport(),
                                                     std::set<UInt32>{kAutoLaunch, kClearTrigger, kMiscSettings});
    hal::SetClientTransport(transport);
    NSApp->setDelegate(delegate.get());
  }
  void TearDown() override { NSApp->setDelegate(nullptr); }
  std::shared_ptr<RecordingTransport> transport;
};

// Registered after the application's environment: it wraps its transport.
inline Wiring* const kWiring = static_cast<Wiring*>(::testing::AddGlobalTestEnvironment(new Wiring));
inline RecordingTransport& Transport() { return *kWiring->transport; }

// Chooses the item as a click in the menu bar would.
inline void Choose(const std::string& menu, const std::string& item) {
  NSMenuItem* found = FindMenuItem(menu, item);
  ASSERT_TRUE(found) << menu << " > " << item;
  NSMenu* owner = found->menu();
  owner->performActionForItemAtIndex(owner->indexOfItem(found));
  ws::test::Drain();
}

inline NSMenuItem* PreferenceItem(const std::string& item) {
  NSMenuItem* holder = FindMenuItem("Marivane Control", "Preferences...");
  return holder && holder->submenu() ? holder->submenu()->itemWithTitle(item) : nullptr;
}

inline void ChoosePreference(const std::string& item) {
  NSMenuItem* found = PreferenceItem(item);
  ASSERT_TRUE(found) << item;
  found->menu()->performActionForItemAtIndex(found->menu()->indexOfItem(found));
  ws::test::Drain();
}

inline bool IsOn(const std::string& menu, const std::string& item) {
  NSMenuItem* found = FindMenuItem(menu, item);
  return found && found->state() == NSControlStateValueOn;
}

// Exactly `ms` of manual time, in 10 ms steps on a thread of its own while
// this thread keeps the main loop turning.
inline void Elapse(std::uint64_t ms) {
  std::atomic<bool> done{false};
  std::thread clock([&] {
    dispatch::AdvanceClock(ms * kMs, 10 * kMs);
    done = true;
    ws::test::WakeMainThread();
  });
  while (!done) {
    ws::test::Drain();
    if (!done) ws::test::WaitForMainThreadWork(1);
  }
  clock.join();
  ws::test::Drain();
}

// What the plug-in holds for the wrapper's property now (not the cache).
inline std::optional<UInt32> ReadFromServer(const CoreAudioProperty& wrapper) {
  auto owner = wrapper.owner();
  if (!owner) return std::nullopt;
  return owner->getValue<UInt32>(wrapper.selector(), wrapper.element(), wrapper.scope());
}

// The server's change notice of the wrapper's property.
inline void ReportChange(const CoreAudioProperty& wrapper) {
  auto owner = wrapper.owner();
  ASSERT_TRUE(owner);
  Transport().reportChange(owner->audioObjectID(),
                           owner->audioObjectPropertyAddress(wrapper.selector(), wrapper.scope(), wrapper.element()));
  shelltest::Settle(100);
}

// Packets of one property the first simulated unit received since `from`.
inline std::vector<sim::Packet> Sent(_MarivaneIO2DeviceProperty property, std::size_t unit = 0) {
  return plugged::SentTo(*kApp->units.at(unit), property);
}

inline const std::shared_ptr<AudioDevice>& First() { return audioDevices.front(); }

class CommandsTest : public shelltest::ShellTest {
 protected:
  void SetUp() override {
    shelltest::ShellTest::SetUp();
    Transport().clearWrites();
    vc().primaryWindow->makeKeyAndOrderFront(nullptr);
    ws::test::Drain();
  }
  void TearDown() override {
    Transport().refuseWrites(kAutoLaunch, false);
    Transport().failReads(kClearTrigger, false);
    // Talkback off and the buttons back in momentary mode.
    if (!audioDevices.empty()) {
      SetTalkbackFromKey(false, false);
      shelltest::Settle(100);
    }
    vc().talkbackButton->canToggle = true;
    vc().keypressedTime = 0;
    vc().increment = 1;
    vc().setEssentialsOnTop(false);
    shelltest::ShellTest::TearDown();
  }
};

}  // namespace commandstest
