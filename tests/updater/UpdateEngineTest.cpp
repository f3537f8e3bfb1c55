// The update engine against a recording device and a fixture bundle, on the
// manual clock: catalogue lookups, phase plans, the up-to-date verdict, an
// update's life from start to end, and the two image transfers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "../support/ClockWorker.h"
#include "../support/ManualClockMainLoop.h"
#include "EngineFixtures.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/dispatch.h"

namespace {

using namespace enginetest;
// Clock values here are in nanoseconds, the unit HostTimeNanos returns, so a millisecond is
// 1'000'000 and a second is 1000 of those.
constexpr std::uint64_t kMs = 1'000'000ull;
constexpr std::uint64_t kSec = 1000 * kMs;

// Registration has to happen before the tests run, hence the initializer of a namespace-scope
// constant. GoogleTest takes ownership of the environment and deletes it, so nothing here may
// delete it.
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new mainloop::ManualClockMainLoop);

// An absent version compares as false instead of being dereferenced, so EXPECT_TRUE(Same(...))
// fails plainly both on a missing version and on a different one.
bool Same(const std::optional<V>& a, V b) { return a && *a == b; }

// Fixture that joins one engine to a recording delegate and a bundle on disk. Tests change `spec`
// or the fake unit, publish the change with bundle.catalogue() or refresh(), and then ask the
// engine. The device is left unset until a test calls matchingUnit() or setDevice().
class Engine : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop, so it has to build a fresh delegate and engine each
  // time; otherwise calls recorded for one case would be counted in the next.
  void SetUp() override {
    // The switches are set through a free function and not on the engine, so a new engine does not
    // reset them. The first simulates the transfers, the second leaves the option card out of the
    // verdict.
    SetUpdateSwitchesForTesting(false, false);
    delegate = std::make_shared<RecordingDelegate>();
    bundle.catalogue(spec.text());
    engine = MarivaneIO2FirmwareUpdateController::create(bundle.bundle());
    engine->setAppDelegate(delegate);
  }
  // Queued work has to finish before the switches go back, since blocks still running could
  // otherwise see them change halfway through an update.
  void TearDown() override {
    dispatch::WaitUntilQuiet();
    SetUpdateSwitchesForTesting(false, false);
  }
  // A unit matching the fixture catalogue: AD8 in slot 1 (type 1), no
  // second module, no option card.
  std::shared_ptr<FakeDevice> matchingUnit(updateTransportType transport = updateTransportType::Thunderbolt) {
    // The values equal the default catalogue's, so a test makes a part out of date by reporting
    // another version for it. Module and card types travel in the third field of a version: V{0,
    // 0, 1} is type 1 and V{0, 0, 0} an empty slot.
    auto dev = std::make_shared<FakeDevice>(transport);
    dev->report(I::MainPSoC, V{2, 1, 5});
    dev->report(I::MainFPGA, V{1, 4, 0});
    dev->report(I::MainResource, V{3, 2, 0});
    dev->report(I::PrimaryModuleType, V{0, 0, 1});
    dev->report(I::PrimaryFPGA, V{0, 0x12, 0x12});
    dev->report(I::SecondaryModuleType, V{0, 0, 0});
    dev->report(I::OptionCardType, V{0, 0, 0});
    // The reports come first and the read of versions and types second, so the engine is handed a
    // unit whose versions are already filled in.
    dev->updateHardwareVersionsAndTypes();
    engine->setDevice(dev);
    return dev;
  }
  // Call this after a group of report() calls and before asking the engine again; the tests keep
  // to that order whenever a unit's versions change midway.
  void refresh(const std::shared_ptr<FakeDevice>& dev) { dev->updateHardwareVersionsAndTypes(); }
  // Starts the update and moves the clock until its end reached the
  // delegate (or `limit` of clock time passed).
  void runUpdate(std::uint64_t limit = 3600 * kSec) {
    // The loop below stops on the current delegate's end count, so that count must be 0 on entry.
    // With a delegate that has already seen an end, the loop would not run at all.
    engine->startFirmwareUpdate();
    std::uint64_t added = 0;
    // `limit` bounds clock time, not real time. Running into it raises no failure here; the caller
    // notices through its own check of the end count.
    while (delegate->ends == 0 && added < limit) {
      dispatch::WaitUntilQuiet();
      // The work just drained may have ended the update, and moving the clock once more would then
      // add a second that the update did not need.
      if (delegate->ends != 0) break;
      dispatch::AdvanceClock(kSec, kSec);
      added += kSec;
    }
    dispatch::WaitUntilQuiet();
  }
  // Runs a transfer on a thread of its own while the clock moves.
  template <typename Work>
  void onClock(Work work) {
    // The transfers sleep and poll on the manual clock, so calling them straight from the test
    // thread would block the one thread that moves it. The work therefore gets its own thread
    // while this one advances time.
    clockworker::RunOnClock(
        [&] {
          // The wrapped work returns nothing that matters; the 0 merely gives the callable a
          // result. Tests that need a result capture a variable by reference.
          work();
          return 0;
        },
        100 * kMs, 10 * kMs, 3600 * kSec);
    // Progress reaches the delegate through posts that can outlast the transfer itself, so they
    // are drained before the caller reads what was recorded.
    dispatch::WaitUntilQuiet();
  }

  CatalogueSpec spec;
  FixtureBundle bundle;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<MarivaneIO2FirmwareUpdateController> engine;
};

// ---------------------------------------------------------------------------
// The catalogue

TEST(CatalogueText, VersionFieldsAndElapsedTimes) {
  // Fields are hexadecimal and must fit one byte: "ff" gives 255, "0012" gives 0x12 despite its
  // leading zeros, and "100" is 256 and so no version. A leading plus sign is accepted; a minus
  // sign, a 0x prefix and spaces are not.
  struct Case {
    const char* text;
    int value;  // -1: no version
  } cases[] = {{"0", 0}, {"ff", 255}, {"FF", 255}, {"+1a", 0x1A}, {"0012", 0x12}, {"100", -1}, {"G", -1},
               {"", -1}, {"+", -1},   {"-1", -1},  {"0x1", -1},   {" 1", -1},    {"1 ", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto field = ParseCatalogueVersionField(c.text);
    if (c.value < 0) EXPECT_FALSE(field);
    else EXPECT_EQ(field, std::optional<std::uint8_t>(static_cast<std::uint8_t>(c.value)));
  }
  EXPECT_EQ(secondsToHMS(3725.9), (std::array<long long, 3>{1, 2, 5}));
  EXPECT_EQ(secondsToHMS(59.9), (std::array<long long, 3>{0, 0, 59}));
  EXPECT_EQ(secondsToHMS(3600), (std::array<long long, 3>{1, 0, 0}));
  EXPECT_EQ(descriptionForFirmware(T::Main, S::Resource), "Main Resource");
  EXPECT_EQ(descriptionForFirmware(T::Secondary, S::FPGA), "Secondary FPGA");
}

TEST_F(Engine, CatalogueLookupsFollowTheEntryRules) {
  // Each Main entry bends one rule: the PSoC's force value is text, the FPGA has no build field,
  // and the resource's major is an integer element where a string is expected.
  spec.main = Entry("PSoC", Version("2", "1", "5"), "Main_PSoC.cyacd", "<key>force</key><string>YES</string>") +
              Entry("FPGA", "<key>major</key><string>1</string><key>minor</key><string>4</string>", "Main_FPGA.bin",
                    Forced()) +
              Entry("Resource", "<key>major</key><integer>3</integer>", "Main_Resource.bin");
  // These keys serve module types 6, 7 and 8 further down. Their major fields are a valid "+1a",
  // an overflowing "100" and a non-hexadecimal "G".
  spec.modules += Entry("A16", Version("+1a", "0", "0"), "A16.bin") + Entry("A2D", Version("100", "0", "0"), "A2D.bin") +
                  Entry("ZA16", Version("G", "0", "0"), "ZA16.bin");
  // The engine already exists at this point, so the lookups below show that it takes up a
  // rewritten catalogue without being created anew.
  bundle.catalogue(spec.text());

  // No device: the unit's own parts still answer; the others have no entry.
  EXPECT_TRUE(Same(engine->versionInFile(T::Main, S::FPGA), V{1, 4, 0})) << "a missing build reads 0";
  EXPECT_FALSE(engine->versionInFile(T::Main, S::Resource)) << "a number in a field: no version";
  EXPECT_EQ(engine->updateFileName(T::Main, S::Resource), "Main_Resource.bin") << "the file name still reads";
  EXPECT_FALSE(engine->versionInFileIsForced(T::Main, S::PSoC)) << "\"YES\" as text is no Boolean";
  EXPECT_FALSE(engine->versionInFileIsForced(T::Main, S::Resource)) << "absent";
  EXPECT_TRUE(engine->versionInFileIsForced(T::Main, S::FPGA));
  EXPECT_FALSE(engine->versionInFile(T::Main, S::Model));
  EXPECT_FALSE(engine->versionInFile(T::Primary, S::FPGA));
  EXPECT_FALSE(engine->titleFor(T::Option, S::FPGA));

  auto dev = std::make_shared<FakeDevice>();
  dev->report(I::MainPSoC, V{2, 1, 5});
  engine->setDevice(dev);
  // The type numbers put into the unit for one round of lookups. Leaving a type out with -1
  // differs from reporting 0, which stands for an empty slot or no card.
  struct Slots {
    int primary, secondary, card;  // -1: not reported
  };
  auto set = [&](Slots s) {
    // Writes the unit's version map directly, so no refresh is needed. Clearing it first keeps a
    // type from an earlier round from surviving into one that passes -1.
    dev->vers().clear();
    dev->vers()[I::MainPSoC] = V{2, 1, 5};
    dev->vers()[I::OptionPSoC] = V{1, 0, 0};
    dev->vers()[I::PrimaryFPGA] = V{0, 1, 1};
    if (s.primary >= 0) dev->vers()[I::PrimaryModuleType] = V{0, 0, static_cast<std::uint8_t>(s.primary)};
    if (s.secondary >= 0) dev->vers()[I::SecondaryModuleType] = V{0, 0, static_cast<std::uint8_t>(s.secondary)};
    if (s.card >= 0) dev->vers()[I::OptionCardType] = V{0, 0, static_cast<std::uint8_t>(s.card)};
  };

  set({1, 2, 1});
  EXPECT_TRUE(Same(engine->versionInFile(T::Primary, S::FPGA), V{0, 0x12, 0x12}));
  EXPECT_TRUE(Same(engine->versionInFile(T::Primary, S::PSoC), V{0, 0x12, 0x12})) << "the subtype plays no part";
  // The catalogue and the hardware answer separately: a module's PSoC finds a catalogue version,
  // because the lookup goes by module type, while the unit has no version to compare it with.
  EXPECT_FALSE(engine->versionInHardware(T::Primary, S::PSoC)) << "the pair has no index";
  EXPECT_TRUE(Same(engine->versionInHardware(T::Primary, S::FPGA), V{0, 1, 1}));
  EXPECT_TRUE(Same(engine->versionInFile(T::Secondary, S::FPGA), V{0, 0x12, 0x12})) << "types 1 and 2 share";
  EXPECT_EQ(engine->titleFor(T::Primary, S::FPGA), "Analog8AES8");
  EXPECT_EQ(engine->titleFor(T::Secondary, S::FPGA), "Analog8Optical8");
  EXPECT_TRUE(Same(engine->versionInFile(T::Option, S::PSoC), V{1, 0, 0}));
  EXPECT_EQ(engine->updateFileName(T::Option, S::FPGA), "Opt_FPGA.bin");
  EXPECT_EQ(engine->titleFor(T::Option, S::PSoC), "Pro Tools HD");
  EXPECT_FALSE(engine->versionInFile(T::Option, S::Resource));
  EXPECT_FALSE(engine->versionInHardware(T::Option, S::Resource));
  EXPECT_FALSE(engine->versionInFile(T::Option, S::Model));

  set({9, 10, 0});
  EXPECT_TRUE(Same(engine->versionInFile(T::Primary, S::FPGA), V{0, 0x22, 0x22}));
  EXPECT_TRUE(Same(engine->versionInFile(T::Secondary, S::FPGA), V{0, 0x22, 0x22})) << "types 9 and 10 share";
  EXPECT_FALSE(engine->versionInFile(T::Option, S::PSoC)) << "card type 0";
  EXPECT_FALSE(engine->updateFileName(T::Option, S::FPGA));
  EXPECT_FALSE(engine->titleFor(T::Option, S::PSoC));

  set({5, 0, -1});
  EXPECT_FALSE(engine->versionInFile(T::Primary, S::FPGA)) << "module type 5 has no key";
  EXPECT_EQ(engine->titleFor(T::Primary, S::FPGA), "MicPre8");
  // A title and a catalogue entry are separate matters. Type 0 has the title "unknown (0)" but no
  // version, type 5 has a real title but no version, and type 12, tried below, has neither.
  EXPECT_EQ(engine->titleFor(T::Secondary, S::FPGA), "unknown (0)");
  EXPECT_FALSE(engine->versionInFile(T::Secondary, S::FPGA));
  EXPECT_FALSE(engine->versionInFile(T::Option, S::FPGA)) << "no card type reported";

  set({6, 7, -1});
  EXPECT_TRUE(Same(engine->versionInFile(T::Primary, S::FPGA), V{0x1A, 0, 0})) << "\"+1a\"";
  EXPECT_FALSE(engine->versionInFile(T::Secondary, S::FPGA)) << "\"100\"";
  set({8, 12, -1});
  EXPECT_FALSE(engine->versionInFile(T::Primary, S::FPGA)) << "\"G\"";
  EXPECT_FALSE(engine->versionInFile(T::Secondary, S::FPGA)) << "module number above 11";
  EXPECT_FALSE(engine->titleFor(T::Secondary, S::FPGA));

  // Taking the device away again must leave the Main lookups working, since they depend on the
  // catalogue and not on any reported type.
  engine->setDevice(nullptr);
  EXPECT_TRUE(Same(engine->versionInFile(T::Main, S::FPGA), V{1, 4, 0}));
}

TEST_F(Engine, ABrokenCatalogueHasNoEntries) {
  const std::string good = spec.text();
  // The damage moves inwards case by case: empty text, no property list, a truncated file, an
  // array as root, then a wrong element type for Main, for its PSoC entry and finally for that
  // entry's version and force values.
  const std::string cases[] = {
      "",
      "not a property list",
      good.substr(0, good.size() / 2),
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>Main</string></array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Main</key><string>x</string></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Main</key><dict><key>PSoC</key><array/></dict>"
      "</dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Main</key><dict><key>PSoC</key><dict><key>version"
      "</key><array/><key>force</key><integer>1</integer></dict></dict></dict></plist>",
  };
  // A reporting unit is needed for the verdict to mean something. Without one no part would be
  // reported, and that alone counts as up to date, whatever the catalogue held.
  matchingUnit();
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    bundle.catalogue(text);
    EXPECT_FALSE(engine->versionInFile(T::Main, S::PSoC));
    EXPECT_FALSE(engine->versionInFileIsForced(T::Main, S::PSoC));
    EXPECT_FALSE(engine->updateFileName(T::Main, S::FPGA));
    EXPECT_FALSE(engine->versionInFile(T::Primary, S::FPGA));
    EXPECT_TRUE(engine->isUpToDate()) << "a part without a catalogue version is passed over";
  }
  bundle.remove("Kesto2TUpdateVersionInfo.plist");
  EXPECT_FALSE(engine->versionInFile(T::Main, S::PSoC));
  EXPECT_FALSE(engine->resourcePath("Main_FPGA"));
  EXPECT_FALSE(engine->resourcePath("../Info.plist")) << "no path out of the resources";
  // This is the file that the three-piece name in the next check resolves to: "Main_FPGA.bin.old"
  // is cut to "Main_FPGA" and "bin".
  bundle.write("Main_FPGA.bin", "x");
  EXPECT_TRUE(engine->resourcePath("Main_FPGA.bin.old")) << "more dots: the first two pieces";
}

// ---------------------------------------------------------------------------
// Plans and the verdict

TEST_F(Engine, PhasePlansByTransport) {
  using Plan = std::vector<FirmwarePart>;
  // Thunderbolt, PSoC 0.0.0: that part alone, even without a catalogue entry.
  {
    // The FPGA is out of date as well, 1.0.0 against 1.4.0, so a plan with the PSoC alone shows
    // that the 0.0.0 case shuts out the ordinary comparison.
    auto dev = matchingUnit();
    dev->report(I::MainPSoC, V{0, 0, 0});
    dev->report(I::MainFPGA, V{1, 0, 0});
    refresh(dev);
    spec.main = Entry("FPGA", Version("1", "4", "0"), "Main_FPGA.bin");
    bundle.catalogue(spec.text());
    engine->setupUpdatePhase();
    EXPECT_EQ(engine->versionsToUpdate(), (Plan{{T::Main, S::PSoC}}));
    EXPECT_TRUE(engine->requiredUserActions().empty());
    // Each block puts the default catalogue back, because the blocks share one engine and bundle
    // and the next one starts from the defaults.
    spec = CatalogueSpec();
    bundle.catalogue(spec.text());
  }
  // Thunderbolt otherwise: the five candidates in order, a forced equal one included.
  {
    spec.main = Entry("PSoC", Version("2", "1", "5"), "Main_PSoC.cyacd", Forced()) +
                Entry("FPGA", Version("1", "4", "0"), "Main_FPGA.bin") +
                Entry("Resource", Version("3", "2", "0"), "Main_Resource.bin");
    bundle.catalogue(spec.text());
    auto dev = matchingUnit();
    // The unit's FPGA is newer than the catalogue's, 1.5.0 against 1.4.0, and is planned all the
    // same: a part goes when the versions differ, in either direction.
    dev->report(I::MainFPGA, V{1, 5, 0});
    dev->report(I::MainResource, V{3, 1, 0});
    dev->report(I::PrimaryFPGA, V{0, 0, 0});
    dev->report(I::SecondaryModuleType, V{0, 0, 3});
    dev->report(I::SecondaryFPGA, V{0, 0, 1});
    refresh(dev);
    engine->setupUpdatePhase();
    // Over Thunderbolt the main PSoC leads and the main FPGA closes the list. Here the PSoC is
    // present only because it is forced; the other four differ from the catalogue.
    EXPECT_EQ(engine->versionsToUpdate(), (Plan{{T::Main, S::PSoC},
                                                {T::Main, S::Resource},
                                                {T::Primary, S::FPGA},
                                                {T::Secondary, S::FPGA},
                                                {T::Main, S::FPGA}}));
    spec = CatalogueSpec();
    bundle.catalogue(spec.text());
  }
  // USB, the card's PSoC 0.0.0: that part alone, a power cycle.
  {
    auto dev = matchingUnit(updateTransportType::USB);
    dev->report(I::OptionCardType, V{0, 0, 1});
    dev->report(I::OptionPSoC, V{0, 0, 0});
    // The card's FPGA and the unit's FPGA are out of date too, yet neither may join the plan while
    // the card's PSoC reads 0.0.0.
    dev->report(I::OptionFPGA, V{0, 9, 0});
    dev->report(I::MainFPGA, V{1, 0, 0});
    refresh(dev);
    engine->setupUpdatePhase();
    EXPECT_EQ(engine->versionsToUpdate(), (Plan{{T::Option, S::PSoC}}));
    EXPECT_EQ(engine->requiredUserActions(), std::vector<requiredUserAction>{requiredUserAction::powerCycleUnit});
  }
  // USB, unit and card out of date: the unit's parts first, then the card's.
  {
    auto dev = matchingUnit(updateTransportType::USB);
    dev->report(I::OptionCardType, V{0, 0, 1});
    dev->report(I::OptionPSoC, V{0, 9, 0});
    dev->report(I::OptionFPGA, V{0, 9, 0});
    dev->report(I::MainFPGA, V{1, 0, 0});
    dev->report(I::MainPSoC, V{2, 0, 0});
    refresh(dev);
    engine->setupUpdatePhase();
    // The card's two parts also differ but are held back until the unit's own parts match. Over
    // USB the main FPGA goes before the main PSoC, the reverse of the Thunderbolt order.
    EXPECT_EQ(engine->versionsToUpdate(), (Plan{{T::Main, S::FPGA}, {T::Main, S::PSoC}}));
    dev->report(I::MainFPGA, V{1, 4, 0});
    dev->report(I::MainPSoC, V{2, 1, 5});
    refresh(dev);
    // Carrying out the recorded actions also empties their list, so the single power cycle
    // expected below can come only from the second planning.
    engine->performRequiredTasksPriorToUpdateHardwareVersionsAndTypes();
    engine->setupUpdatePhase();
    EXPECT_EQ(engine->versionsToUpdate(), (Plan{{T::Option, S::FPGA}, {T::Option, S::PSoC}}));
    EXPECT_EQ(engine->requiredUserActions(), std::vector<requiredUserAction>{requiredUserAction::powerCycleUnit});
  }
}

TEST_F(Engine, UserActionsAndProgress) {
  using A = requiredUserAction;
  // The rows pin how actions combine. A repeated action is asked once, a power cycle recorded
  // after a replug replaces it, and a replug recorded after a power cycle is kept and asked first.
  struct Case {
    std::vector<A> recorded;
    std::vector<A> asked;  // in the order the delegate is asked
  } cases[] = {
      {{A::replugThunderbolt, A::replugThunderbolt}, {A::replugThunderbolt}},
      {{A::replugThunderbolt, A::powerCycleUnit}, {A::powerCycleUnit}},
      {{A::powerCycleUnit, A::replugThunderbolt}, {A::replugThunderbolt, A::powerCycleUnit}},
  };
  for (const Case& c : cases) {
    // A delegate per case keeps its list of asked actions to that case alone; the fixture's
    // delegate is put back afterwards for the progress checks.
    auto d = std::make_shared<RecordingDelegate>();
    engine->setAppDelegate(d);
    for (A a : c.recorded) engine->setUserAction(a);
    engine->performRequiredTasksPriorToUpdateHardwareVersionsAndTypes();
    EXPECT_EQ(d->userActions(), c.asked);
    EXPECT_TRUE(engine->requiredUserActions().empty());
  }
  engine->setAppDelegate(delegate);
  // Three parts, none done, the image at 100 %; the second of two at 50 %.
  engine->setVersionsToUpdate({{T::Main, S::PSoC}, {T::Main, S::FPGA}, {T::Main, S::Resource}});
  // The bar is (parts done + this image's share) / parts planned, times 95. Here that is (0 + 1) /
  // 3 × 95 = 31.6667.
  engine->updatePercentage(T::Main, S::PSoC, 100);
  engine->setVersionsToUpdate({{T::Main, S::PSoC}, {T::Main, S::FPGA}});
  engine->setVersionsUpdated({{T::Main, S::PSoC}});
  // One part done and half of the second: (1 + 0.5) / 2 × 95 = 71.25.
  engine->updatePercentage(T::Main, S::FPGA, 50);
  // A part's 100 % with that part already counted done: the bar stops at 95.
  engine->setVersionsUpdated({{T::Main, S::PSoC}, {T::Main, S::FPGA}});
  // Uncapped this would be (2 + 1) / 2 × 95 = 142.5, which is why the bar needs its upper limit.
  engine->updatePercentage(T::Main, S::FPGA, 100);
  // A late post after the next planning emptied the list shows nothing.
  engine->setVersionsToUpdate({});
  // An empty plan would make the divisor 0. The call must post nothing, so three values are
  // expected from four calls.
  engine->updatePercentage(T::Main, S::FPGA, 100);
  const auto progress = delegate->progress();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_NEAR(progress[0], 31.6667f, 1e-3);
  EXPECT_FLOAT_EQ(progress[1], 71.25f);
  EXPECT_FLOAT_EQ(progress[2], 95.0f);
}

// The main queue held up past the end of the parts: every image's posts run
// late, read the image's newest percent, and count the parts done as they
// stood when the post was made, so the bar stays within 0 to 95.
TEST_F(Engine, ProgressThatRunsAfterItsPartWasCountedDoneStaysWithThatPart) {
  bundle.write("Main_FPGA.bin", std::string(512, 'f'));
  bundle.write("Main_Resource.bin", std::string(512, 'r'));
  matchingUnit();
  engine->setVersionsToUpdate({{T::Main, S::FPGA}, {T::Main, S::Resource}});
  dispatch_semaphore_t release = dispatch_semaphore_create(0);
  // This block occupies the main queue until the semaphore is signalled, so every progress post
  // lines up behind it while the transfers carry on elsewhere.
  dispatch_async(dispatch_get_main_queue(), [release] { dispatch_semaphore_wait(release, DISPATCH_TIME_FOREVER); });
  engine->performUpdatePhase();
  // The loop watches the count of parts done because the delegate hears nothing while the main
  // queue is held; its end count could not serve as the stop condition.
  for (std::uint64_t added = 0; engine->versionsUpdatedCount() < 2 && added < 600 * kSec; added += kSec) {
    dispatch::WaitUntilQuiet();
    if (engine->versionsUpdatedCount() >= 2) break;
    dispatch::AdvanceClock(kSec, kSec);
  }
  // Both values are taken while the queue is still held. Read after the signal, they would no
  // longer show what had been delivered under the hold.
  const std::size_t updated = engine->versionsUpdatedCount();
  const bool heldBack = delegate->progress().empty();
  dispatch_semaphore_signal(release);  // before any assertion can leave the main queue held
  dispatch::WaitUntilQuiet();
  dispatch_release(release);
  ASSERT_EQ(updated, 2u);
  EXPECT_TRUE(heldBack) << "the main queue was held";
  // Two posts an image, each at the image's 100 %: half of 95, then all of it.
  const auto progress = delegate->progress();
  // A 512-byte image makes two packets and so two posts. The first image's were made with 0 parts
  // done, (0 + 1) / 2 × 95 = 47.5, the second's with 1 done, giving 95. Counting the parts done at
  // delivery instead would push the first pair up to 95 too.
  ASSERT_EQ(progress.size(), 4u);
  for (std::size_t i = 0; i < progress.size(); ++i)
    EXPECT_FLOAT_EQ(progress[i], i < 2 ? 47.5f : 95.0f) << "post " << i;
  EXPECT_EQ(delegate->ends, 1);
}

TEST_F(Engine, IsUpToDate) {
  auto dev = matchingUnit();
  EXPECT_TRUE(engine->isUpToDate()) << "all equal; no second module, no card";

  // The first differing part decides alone: a forced one before a plain
  // differing one counts as up to date, a plain one before a forced one not.
  spec.main = Entry("PSoC", Version("2", "1", "5"), "Main_PSoC.cyacd", Forced()) +
              Entry("FPGA", Version("1", "4", "0"), "Main_FPGA.bin") +
              Entry("Resource", Version("3", "2", "0"), "Main_Resource.bin", Forced());
  bundle.catalogue(spec.text());
  // Both the forced PSoC and the plain FPGA now differ, so the answer depends purely on which of
  // them the walk meets first.
  dev->report(I::MainPSoC, V{2, 0, 0});
  dev->report(I::MainFPGA, V{1, 0, 0});
  refresh(dev);
  EXPECT_TRUE(engine->isUpToDate()) << "the forced PSoC differs first";
  dev->report(I::MainPSoC, V{2, 1, 5});
  dev->report(I::MainResource, V{3, 0, 0});
  refresh(dev);
  EXPECT_FALSE(engine->isUpToDate()) << "the plain FPGA differs before the forced resource";
  dev->report(I::MainFPGA, V{1, 4, 0});
  refresh(dev);
  EXPECT_TRUE(engine->isUpToDate()) << "the forced differing part alone";
  // With the resource matching again and the FPGA differing, a walk that went on past the
  // unreported PSoC would answer false. That makes the true below meaningful.
  dev->report(I::MainResource, V{3, 2, 0});
  dev->report(I::MainFPGA, V{1, 0, 0});
  refresh(dev);

  // A part the unit does not report ends the walk as up to date, whatever
  // the parts after it report.
  dev->report(I::MainPSoC, std::nullopt);
  refresh(dev);
  EXPECT_TRUE(engine->isUpToDate()) << "the unit reports no PSoC version; its FPGA differs";
  dev->report(I::MainFPGA, V{1, 4, 0});
  dev->report(I::MainPSoC, V{2, 1, 5});
  refresh(dev);
  spec.main = Entry("PSoC", Version("2", "1", "5"), "Main_PSoC.cyacd") +
              Entry("FPGA", Version("1", "4", "0"), "Main_FPGA.bin");
  bundle.catalogue(spec.text());
  EXPECT_TRUE(engine->isUpToDate()) << "the catalogue has no resource version: passed over";
  dev->report(I::MainResource, V{3, 1, 0});
  refresh(dev);
  EXPECT_TRUE(engine->isUpToDate()) << "a differing part the catalogue has no version for is passed over";
  dev->report(I::MainFPGA, V{1, 3, 0});
  refresh(dev);
  EXPECT_FALSE(engine->isUpToDate()) << "a part the catalogue knows differs";
  dev->report(I::MainFPGA, V{1, 4, 0});
  dev->report(I::MainResource, V{3, 2, 0});
  refresh(dev);
  spec = CatalogueSpec();
  bundle.catalogue(spec.text());
  EXPECT_TRUE(engine->isUpToDate());

  // An empty first slot, no card: the Main parts and the second slot only.
  dev->report(I::PrimaryModuleType, V{0, 0, 0});
  // A version that matches nothing in the catalogue is left on the empty slot, and likewise on the
  // absent card below, to show that a stale version is ignored when its type is 0.
  dev->report(I::PrimaryFPGA, V{9, 9, 9});
  dev->report(I::SecondaryModuleType, V{0, 0, 3});
  dev->report(I::SecondaryFPGA, V{0, 8, 8});
  dev->report(I::OptionPSoC, V{9, 9, 9});
  refresh(dev);
  EXPECT_TRUE(engine->isUpToDate());
  dev->report(I::SecondaryFPGA, V{0, 8, 7});
  refresh(dev);
  EXPECT_FALSE(engine->isUpToDate());
  // Puts the second slot right again, so that once the refresh below has run, the card's parts are
  // the only ones that can differ.
  dev->report(I::SecondaryFPGA, V{0, 8, 8});

  // The card's parts count unless the switch leaves the card out.
  dev->report(I::OptionCardType, V{0, 0, 1});
  dev->report(I::OptionFPGA, V{1, 0, 0});
  refresh(dev);
  EXPECT_FALSE(engine->isUpToDate());
  // No refresh follows: the verdict consults the switch when it is asked, so the same unit turns
  // from out of date to up to date. TearDown clears the switch.
  SetUpdateSwitchesForTesting(false, true);
  EXPECT_TRUE(engine->isUpToDate());
}

// ---------------------------------------------------------------------------
// An update's life

TEST_F(Engine, AMatchingUnitEndsAtOnce) {
  auto dev = matchingUnit();
  runUpdate();
  EXPECT_EQ(delegate->ends, 1);
  EXPECT_EQ(delegate->naps, std::vector<bool>{false});
  EXPECT_TRUE(dev->calls("begin").empty());
  EXPECT_TRUE(delegate->userActions().empty());
  EXPECT_FALSE(engine->updateIsInProgress());
  EXPECT_EQ(engine->lastOutcome(), UpdateOutcome::upToDate);
}

TEST_F(Engine, AForcedEqualPartGoesOnceAndTheUnitThenMatches) {
  spec.main = Entry("PSoC", Version("2", "1", "5"), "Main_PSoC.cyacd") +
              Entry("FPGA", Version("1", "4", "0"), "Main_FPGA.bin", Forced()) +
              Entry("Resource", Version("3", "2", "0"), "Main_Resource.bin");
  bundle.catalogue(spec.text());
  // 600 bytes make packets of 256, 256 and 88, the three counted below.
  bundle.write("Main_FPGA.bin", std::string(600, 'f'));
  auto dev = matchingUnit();
  runUpdate();
  EXPECT_EQ(delegate->ends, 1);
  // The forced flag puts the part into the plan once. After the phase the versions are read back
  // and match, so the update ends before a second planning could pick the forced part again.
  EXPECT_EQ(engine->updatePhaseCount(), 1);
  EXPECT_EQ(dev->calls("begin").size(), 1u);
  EXPECT_EQ(dev->calls("end").size(), 1u);
  EXPECT_EQ(dev->calls("packet").size(), 3u);
  EXPECT_EQ(delegate->userActions(), std::vector<requiredUserAction>{requiredUserAction::replugThunderbolt});
  EXPECT_EQ(engine->lastOutcome(), UpdateOutcome::upToDate);
  const auto progress = delegate->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_FLOAT_EQ(progress.back(), 95.0f);
}

TEST_F(Engine, APartThatNeverConvergesEndsAfterTenPhases) {
  bundle.write("Main_FPGA.bin", std::string(10, 'f'));
  auto dev = matchingUnit();
  // The fake goes on reporting this version however many images it receives, so each read-back
  // finds the FPGA out of date and leads to another phase.
  dev->report(I::MainFPGA, V{1, 0, 0});
  refresh(dev);
  runUpdate();
  EXPECT_EQ(delegate->ends, 1);
  EXPECT_EQ(dev->calls("begin").size(), 10u);
  EXPECT_EQ(dev->calls("packet").size(), 10u);
  // Ten phases send the image, one 10-byte packet each. The eleventh planning is counted too, but
  // it finds the budget used and ends the update without sending.
  EXPECT_EQ(engine->updatePhaseCount(), 11);
  EXPECT_EQ(engine->lastOutcome(), UpdateOutcome::phaseBudgetUsed);
  EXPECT_FALSE(engine->updateIsInProgress());
  EXPECT_FALSE(engine->isUpToDate());
}

// A phase sends the parts the plan holds when the phase begins on the
// update queue, not those it held when it was posted there.
TEST_F(Engine, APhaseSendsThePlanAsItStandsWhenThePhaseBegins) {
  bundle.write("Main_FPGA.bin", std::string(10, 'f'));
  matchingUnit();
  engine->setVersionsToUpdate({{T::Main, S::FPGA}});
  engine->performUpdatePhase();
  // Without this wait the first phase might not have begun when the plan changes below, and it
  // would then pick up the wrong parts.
  dispatch::WaitUntilQuiet();  // the first phase waits on the clock, holding the queue
  engine->setVersionsToUpdate({{T::Main, S::Resource}});
  engine->performUpdatePhase();
  // The second phase is queued behind the first and has not begun, so this later plan must win
  // over the resource that was planned when the phase was posted.
  engine->setVersionsToUpdate({{T::Primary, S::FPGA}});
  for (std::uint64_t added = 0; delegate->ends < 2 && added < 600 * kSec; added += kSec) {
    dispatch::WaitUntilQuiet();
    if (delegate->ends >= 2) break;
    dispatch::AdvanceClock(kSec, kSec);
  }
  dispatch::WaitUntilQuiet();
  EXPECT_EQ(delegate->ends, 2);
  const auto updated = engine->versionsUpdated();
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // recorded.
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(updated.back(), (FirmwarePart{T::Primary, S::FPGA})) << "the second phase handed on the plan set last";
  EXPECT_EQ(std::count(updated.begin(), updated.end(), FirmwarePart{T::Main, S::Resource}), 0);
}

TEST_F(Engine, NoDeviceEndsTheUpdateWithNothingSent) {
  runUpdate();
  EXPECT_EQ(delegate->ends, 1);
  EXPECT_EQ(engine->lastOutcome(), UpdateOutcome::noDevice);

  // Gone at the second planning: the last plan is not sent again.
  auto d2 = std::make_shared<RecordingDelegate>();
  // runUpdate watches this member, and the old delegate already has one end. Passing d2 to the
  // engine alone would leave the loop with nothing to wait for.
  delegate = d2;
  engine->setAppDelegate(d2);
  bundle.write("Main_FPGA.bin", std::string(10, 'f'));
  auto dev = matchingUnit();
  dev->report(I::MainFPGA, V{1, 0, 0});
  refresh(dev);
  // The delegate is asked to have the unit replugged after the parts are sent and before the
  // versions are read back, so the device disappears exactly between the two.
  d2->onAction = [&](requiredUserAction) { engine->setDevice(nullptr); };
  runUpdate();
  EXPECT_EQ(d2->ends, 1);
  EXPECT_EQ(dev->calls("begin").size(), 1u);
  // The read-back finds no unit: a unit that reports no part counts as up
  // to date, so the update ends there and plans nothing more.
  EXPECT_EQ(engine->lastOutcome(), UpdateOutcome::upToDate);
  EXPECT_EQ(engine->updatePhaseCount(), 1);
}

// ---------------------------------------------------------------------------
// Image transfers

class Transfer : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    dev = matchingUnit();
    // Progress is shown only against a plan that is not empty. With one planned part and none
    // done, the bar is simply the image's percent times 0.95.
    engine->setVersionsToUpdate({{T::Main, S::FPGA}});
  }
  // The progress values of the image, from the phase's (one part: × 0.95).
  std::vector<float> imageProgress() const {
    // Undoes the scaling for a one-part plan: a recorded 47.5 becomes 50. With more parts in the
    // plan the result would not be the image's own percent.
    std::vector<float> out;
    for (float p : delegate->progress()) out.push_back(p / 0.95f);
    return out;
  }
  std::vector<std::size_t> packetSizes() const {
    std::vector<std::size_t> out;
    for (const auto& c : dev->calls("packet")) out.push_back(c.size);
    return out;
  }
  // Status reads are left out because their number depends on how long the polling lasts, whereas
  // the order of starts, packets and stops is fixed.
  std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (const auto& c : dev->calls())
      if (c.what != "status") out.push_back(c.what);
    return out;
  }
  std::shared_ptr<FakeDevice> dev;
};

TEST_F(Transfer, FPGAImagesGoIn256BytePacketsPacedBy11ms) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> packets;
    std::vector<float> progress;
  } cases[] = {
      {512, {256, 256}, {50, 100}},
      {257, {256, 1}, {99.61f, 100}},
      {0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Runs the set-up again so that the packets and progress of the previous length are gone.
    SetUp();
    bundle.write("Main_FPGA.bin", std::string(c.length, 'x'));
    onClock([&] { engine->updateFPGAImage(T::Main, S::FPGA); });
    EXPECT_EQ(packetSizes(), c.packets);
    const auto progress = imageProgress();
    // Progress is the bytes sent over the length: 256 / 257 gives 99.61, then 100. An empty image
    // posts nothing, which avoids dividing by 0, but the part is still started and stopped.
    ASSERT_EQ(progress.size(), c.progress.size());
    for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_NEAR(progress[i], c.progress[i], 0.01);
    auto seq = sequence();
    ASSERT_GE(seq.size(), 2u);
    EXPECT_EQ(seq.front(), "start");
    EXPECT_EQ(seq.back(), "stop");
    const auto packets = dev->calls("packet");
    // The gap is measured between neighbouring packets on the manual clock, so it does not depend
    // on how fast the machine runs the test.
    for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_GE(packets[i].at - packets[i - 1].at, 11 * kMs);
  }
}

TEST_F(Transfer, StatusWaits) {
  using Script = std::function<std::optional<ZelnarProgressStatus>(I, int)>;
  // Reads `dev` through the fixture at the time of the call, so it follows the new device that
  // each SetUp() creates.
  auto count = [&] { return dev->calls("status").size(); };
  // `script` answers each status read and gets the number of the read, counted from 1. `untilDone`
  // picks which of the two waits runs, `polls` is its limit, and `reads` is how many status reads
  // may actually happen.
  struct Case {
    const char* name;
    Script script;
    bool untilDone;
    int polls;
    bool result;
    std::size_t reads;
  } cases[] = {
      {"Done keeps an InProgress wait polling",
       [](I, int read) { return std::optional(read < 3 ? eZelnarProgressStatus_Done : eZelnarProgressStatus_InProgress); },
       false, 30, true, 3},
      {"Failed ends it at once", [](I, int) { return std::optional(eZelnarProgressStatus_Failed); }, false, 30, false, 1},
      {"Invalid ends a Done wait at once", [](I, int) { return std::optional(eZelnarProgressStatus_Invalid); }, true, 30,
       false, 1},
      {"other numbers are success to InProgress",
       [](I, int) { return std::optional(static_cast<ZelnarProgressStatus>(7)); }, false, 30, true, 1},
      {"Idle till the polls run out", [](I, int) { return std::optional(eZelnarProgressStatus_Idle); }, true, 30, false,
       30},
      {"0 polls read nothing", [](I, int) { return std::optional(eZelnarProgressStatus_Done); }, true, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    dev->statusScript(c.script);
    // Starts as the opposite of the expected value, so a wait that never stored its result could
    // not pass by chance.
    bool result = !c.result;
    onClock([&] {
      result = c.untilDone ? engine->waitUntilDone(I::MainFPGA, c.polls) : engine->waitUntillInProgress(I::MainFPGA, c.polls);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(count(), c.reads);
  }
  engine->setDevice(nullptr);
  EXPECT_FALSE(engine->waitUntilDone(I::MainFPGA)) << "no device: false at once";
}

TEST_F(Transfer, DoneAfterTheLastPacketEndsTheLoopAndTheFinalWaitAtItsFirstPoll) {
  bundle.write("Main_FPGA.bin", std::string(512, 'x'));
  int packetsSeen = 0;
  dev->statusScript([&](I, int) -> std::optional<ZelnarProgressStatus> {
    packetsSeen = static_cast<int>(dev->calls("packet").size());
    // Done appears only once both packets have arrived, so the transfer cannot finish early and
    // skip the second one.
    if (packetsSeen == 2) return eZelnarProgressStatus_Done;
    return std::nullopt;
  });
  onClock([&] { engine->updateFPGAImage(T::Main, S::FPGA); });
  EXPECT_EQ(packetSizes(), (std::vector<std::size_t>{256, 256}));
  const auto calls = dev->calls();
  auto stop = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.what == "stop"; });
  ASSERT_NE(stop, calls.end());
  // Counting from the stop call onwards isolates the final wait, which must be satisfied by its
  // first status read.
  EXPECT_EQ(std::count_if(stop, calls.end(), [](const auto& c) { return c.what == "status"; }), 1);
}

TEST_F(Transfer, MissingImagesSendNothingYetAThunderboltResourceUpdateRecordsTheReplug) {
  bundle.remove("Main_Resource.bin");
  onClock([&] { engine->updateResourceFirmware(); });
  EXPECT_TRUE(sequence().empty());
  // Over Thunderbolt the replug is recorded whether or not the image could be found, so a caller
  // cannot take this action as proof that something was sent.
  EXPECT_EQ(engine->requiredUserActions(), std::vector<requiredUserAction>{requiredUserAction::replugThunderbolt});
  onClock([&] { engine->updatePSoCFirmware(T::Main); });
  EXPECT_TRUE(sequence().empty()) << "no PSoC image: no stop either";
  // Neither a module's PSoC nor a Model part leads to any transfer, so the recorded sequence must
  // stay empty after both calls.
  onClock([&] { engine->updatePSoCFirmware(T::Primary); });
  onClock([&] { engine->updateFPGAImage(T::Main, S::Model); });
  EXPECT_TRUE(sequence().empty());
}

TEST_F(Transfer, SimulatedUpdatePostsProgressASecondApartAndSendsNoImage) {
  SetUpdateSwitchesForTesting(true, false);
  // A real image is provided so that the absence of packets can be put down to the switch and not
  // to a missing file.
  bundle.write("Main_FPGA.bin", std::string(512, 'x'));
  const std::uint64_t start = dispatch::HostTimeNanos();
  onClock([&] { engine->updateFPGAImage(T::Main, S::FPGA); });
  // Six posts, 0 to 100 in steps of 20, have only five gaps between them; at least six seconds
  // means that a one-second wait goes with each post.
  EXPECT_GE(dispatch::HostTimeNanos() - start, 6 * kSec);
  EXPECT_EQ(sequence(), (std::vector<std::string>{"stop"}));
  const auto progress = imageProgress();
  ASSERT_EQ(progress.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(progress[static_cast<std::size_t>(i)], 20.0f * static_cast<float>(i), 0.01);
}

TEST_F(Transfer, PSoCImagesGoLineByLine) {
  engine->setVersionsToUpdate({{T::Main, S::PSoC}});
  // Far longer than the 256-byte packets of the FPGA transfer, to show that a PSoC line goes out
  // whole as one packet.
  const std::string longLine(800, 'A');
  // Six pieces: header, row, empty, long row, row, and the empty piece
  // after the final line feed.
  bundle.write("Main_PSoC.cyacd", "HEADER\r\n:ROW1\r\n\r\n" + longLine + "\n:ROW3\n");
  onClock([&] { engine->updatePSoCFirmware(T::Main); });
  std::vector<std::string> sent;
  for (const auto& c : dev->calls("packet")) sent.push_back(c.data);
  EXPECT_EQ(sent, (std::vector<std::string>{"HEADER", ":ROW1", longLine, ":ROW3"}));
  const auto progress = imageProgress();
  // Progress is a line's index over all six pieces, empty ones included. The pieces at index 2 and
  // 5 are empty and post nothing, so the values jump from 1/6 to 3/6 and end at 4/6, short of 100.
  const std::vector<float> expected{0, 100.0f / 6, 300.0f / 6, 400.0f / 6};
  ASSERT_EQ(progress.size(), expected.size());
  for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_NEAR(progress[i], expected[i], 0.01);
  EXPECT_EQ(sequence().back(), "stop");
  EXPECT_EQ(sequence().front(), "packet") << "no start of the part";
  EXPECT_EQ(engine->requiredUserActions(), std::vector<requiredUserAction>{requiredUserAction::replugThunderbolt});
}

TEST_F(Transfer, PSoCWaitsForInProgressOnTheUnitOnlyAndStopsWhenTheUnitLeavesIt) {
  bundle.write("Main_PSoC.cyacd", "H\n:R1\n:R2\n:R3\n");
  // The unit needs two polls after the header; it leaves InProgress after R1.
  dev->statusScript([&](I, int read) -> std::optional<ZelnarProgressStatus> {
    // The first two reads keep the unit idle, so the transfer has to go on polling after the
    // header before it may send R1.
    if (read <= 2) return eZelnarProgressStatus_Idle;
    if (dev->calls("packet").size() >= 2) return eZelnarProgressStatus_Failed;
    return eZelnarProgressStatus_InProgress;
  });
  onClock([&] { engine->updatePSoCFirmware(T::Main); });
  // The header and R1 are sent; the status read after R1 is Failed, so R2 and R3 are held back.
  EXPECT_EQ(dev->calls("packet").size(), 2u);
  EXPECT_EQ(imageProgress().size(), 4u) << "progress goes on for every non-empty line";
  EXPECT_EQ(sequence().back(), "stop");

  // The card: no wait after the header; not InProgress at once, no more lines.
  SetUp();
  // The unit made by SetUp() is replaced with a USB one carrying a card, so the checks below have
  // to look at `card` and not at `dev`.
  auto card = std::make_shared<FakeDevice>(updateTransportType::USB);
  card->report(I::OptionCardType, V{0, 0, 1});
  card->report(I::OptionPSoC, V{0, 9, 0});
  card->updateHardwareVersionsAndTypes();
  engine->setDevice(card);
  bundle.write("Opt_PSoC.cyacd", "H\n:R1\n");
  card->statusScript([](I, int) { return std::optional(eZelnarProgressStatus_Idle); });
  onClock([&] { engine->updatePSoCFirmware(T::Option); });
  EXPECT_EQ(card->calls("packet").size(), 1u);
  // The status stays Idle, so the closing wait uses up its whole default of 30 polls, added to the
  // single read that stopped the lines.
  EXPECT_EQ(card->calls("status").size(), 1u + 30u) << "one read after the header, then the Done wait";
  EXPECT_TRUE(engine->requiredUserActions().empty()) << "no replug over USB";
}

TEST_F(Transfer, ImagesThatAreNoTextAreLeftAlone) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file does not decode as text. The
  // readable header before them must not be sent either, and no stop follows.
  bundle.write("Main_PSoC.cyacd", std::string("H\n:R\xff\xfe\n"));
  onClock([&] { engine->updatePSoCFirmware(T::Main); });
  EXPECT_TRUE(sequence().empty());
}

}  // namespace
