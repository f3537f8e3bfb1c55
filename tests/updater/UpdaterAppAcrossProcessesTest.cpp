// The firmware update as the user meets it, across processes: the audio
// server with one unit whose firmware is older than the catalogue's,
// marivane-helper offering the update, and marivane-firmware-updater as
// the helper starts it, all three on their test clocks, which the test
// moves together. The helper runs by a link in a scratch folder beside a
// wrapper named marivane-firmware-updater that opens the updater's test
// port; the unit is unplugged and plugged with marivane-simctl as the
// updater's pages ask.

#include <QImage>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "EngineFixtures.h"
#include "MarivaneIO2FirmwareUpdateController.h"
#include "MarivaneIOZeVAThunderboltAudioSubDevice.h"
#include "../support/OrphanReaper.h"
#include "../support/TestClockServer.h"
#include "Simctl.h"
#include "UpdaterNames.h"
#include "UpdaterPort.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "support/HelperProcess.h"
#include "ui/SingleInstance.h"

namespace {

using namespace fwupdater;
using namespace updatertest;
namespace fs = std::filesystem;
using V = _ZelnarVersionInfo;

// Every part older than the catalogue's, the modules too.
constexpr char kUnit[] = "psoc=2.1.4,resource=3.1.0,fpga=1.3.0,slot1=1,slot2=3,v7=0.0.0,v9=0.0.0";
constexpr std::uint64_t kStepMs = 50;

class UpdaterAppAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper starts the updater detached from itself: should the
    // updater outlive the helper, it comes back to this process to end.
    ASSERT_TRUE(orphans::Adopt());
    ASSERT_TRUE(server_.prepare("ue2e-"));
    dir_ = server_.dir();
    socket_ = server_.socket();
    startServer();
    transport_ = hal::InstallSocketTransport(socket_);
    ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport_->isConnected(); }, 20000)) << server_.log();
    ASSERT_EQ(transport_->advanceServerClock(10'000 * kMs), 0) << server_.log();  // the unit starts

    // The scratch folder: the helper's link and the updater's wrapper.
    fs::create_directories(dir_ + "/bin");
    fs::create_symlink(HELPER_EXECUTABLE, dir_ + "/bin/marivane-helper");
    const std::string wrapper = dir_ + "/bin/marivane-firmware-updater";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "MARIVANE_MAIN_BUNDLE='" << UPDATER_BUNDLE << "'\nexport MARIVANE_MAIN_BUNDLE\n"
                           << "'" << UPDATER_EXECUTABLE << "' --test-port '" << portPath() << "' --test-clock \"$@\" 2>>'"
                           << dir_ << "/updater.log'\n"
                           << "echo $? > '" << dir_ << "/updater.status'\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    // The updater's instance lock lies in the helper's runtime folder.
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/helper/runtime").c_str(), 1);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(dir_ + "/updater.log");
      std::fprintf(stderr, "--- the updater's log ---\n%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    }
    if (auto pid = ws::RunningInstancePid(kZelnarFirmwareUpdaterBundleID)) ::kill(*pid, SIGKILL);
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.process().kill(SIGKILL);
    server_.stop();
    // The helper, and whatever it started that is still there (an updater
    // without its instance lock included), before the helper's pipes are
    // waited on.
    helper_.child().kill(SIGKILL);
    helper_.child().wait();
    orphans::EndAll();
  }

  std::string portPath() const { return dir_ + "/updater.port"; }
  // The unit the server hosts.
  virtual const char* unit() const { return kUnit; }
  void startServer() {
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {unit()})) << server_.log();
  }

  // One step of every clock. The server's goes first (it answers once it
  // settled), then the helper's; the updater's advance settles only once
  // a call of its that waits in the server returned, so the server's clock
  // moves on while the updater's advance is answered.
  bool step(std::uint64_t ms = kStepMs) {
    const std::string advance = "advance " + std::to_string(ms);
    if (transport_->advanceServerClock(ms * kMs, 10 * kMs) != 0) return false;
    if (!helper_.ok("advance\t" + std::to_string(ms))) return false;
    if (!updater_) return true;
    if (!updater_->send(advance)) return false;
    for (int extra = 0; extra < 100'000; ++extra) {
      if (auto answer = updater_->answer(10)) return *answer == "ok";
      if (transport_->advanceServerClock(kStepMs * kMs, 10 * kMs) != 0) return false;
    }
    return false;
  }
  // Steps the clocks until `done`, at most `budgetMs` of clock.
  bool until(const std::function<bool()>& done, std::uint64_t budgetMs = 60'000) {
    for (std::uint64_t t = 0; t < budgetMs; t += kStepMs) {
      if (done()) return true;
      if (!step()) return false;
    }
    return done();
  }
  std::string page() {
    const std::string answer = updater_->ask("page");
    return answer.substr(0, answer.find(' '));
  }
  // The page, asked while the server's clock moves on: the updater's
  // window thread answers it, and a window thread held in a call to the
  // server answers only once the server answered that call. The most clock
  // that passed before an answer goes to heldMs_.
  std::string pageWhileTheServerMoves() {
    if (!updater_->send("page")) return "error no connection";
    for (std::uint64_t waited = 0; waited < 200'000; waited += kStepMs) {
      if (auto answer = updater_->answer(100)) {
        heldMs_ = std::max(heldMs_, waited);
        return answer->substr(0, answer->find(' '));
      }
      if (transport_->advanceServerClock(kStepMs * kMs, 10 * kMs) != 0) return "error server";
    }
    return "error no answer";
  }
  // The server's clock, moved on by a millisecond to read it. A call that
  // the server holds moves it on by the pauses it sleeps through.
  std::uint64_t serverClock() {
    std::uint64_t now = 0;
    EXPECT_EQ(transport_->advanceServerClock(kMs, kMs, &now), 0);
    return now;
  }
  // From the helper's offer to the updater's main page for the unit.
  void openTheUpdater() {
    ASSERT_TRUE(helper_.start(dir_ + "/bin/marivane-helper", HELPER_BUNDLE, dir_ + "/helper",
                              {{"MARIVANE_AUDIO_SERVER_SOCKET", socket_}, {"MARIVANE_HID_BUS_DIR", dir_ + "/hid"}},
                              true, {"--test-launch"}))
        << helper_.child().errors();
    ASSERT_TRUE(until([&] { return helper_.windows()["Firmware Mismatch"] == "visible"; }))
        << helper_.child().errors() << server_.log();
    ASSERT_TRUE(helper_.ok("press\tFirmware Mismatch\tUpdate"));
    updater_ = std::make_unique<UpdaterPort>(portPath(), 400);
    ASSERT_TRUE(updater_->connected()) << std::ifstream(dir_ + "/updater.log").rdbuf();
    ASSERT_TRUE(until([&] { return onPage("ConnectThunderboltView"); }, 5000));
    ASSERT_EQ(updater_->ask("press OK"), "ok");
    ASSERT_TRUE(until([&] { return onPage("MainUpdaterView"); }, 10'000)) << updater_->ask("page");
  }
  // Steps the clocks until the page is `name`, at most `budgetMs`; the
  // clock it took, or nothing.
  std::optional<std::uint64_t> clockUntilPage(const std::string& name, std::uint64_t budgetMs) {
    for (std::uint64_t t = 0; t <= budgetMs; t += kStepMs) {
      if (pageWhileTheServerMoves() == name) return t;
      if (!step()) return std::nullopt;
    }
    return std::nullopt;
  }
  // Runs the update on to its end, doing what its pages ask: the cable is
  // pulled on the disconnect page and plugged in once the page changes.
  // Counts the replugs asked for and the pages that said the update stopped.
  void runToTheEnd(int* replugs, int* stops) {
    bool pulled = false;
    std::string last;
    pages_.clear();
    ASSERT_TRUE(until(
        [&] {
          const std::string at = pageWhileTheServerMoves();
          if (at == "UpdateStoppedView" && last != at) ++*stops;
          if (last != at) pages_ += " " + at;
          last = at;
          if (at == "DisconnectThunderboltView" && !pulled) {
            EXPECT_EQ(RunSimctl(socket_, {"unplug", "0"}), 0);
            pulled = true;
            ++*replugs;
          } else if (pulled && at != "DisconnectThunderboltView") {
            EXPECT_EQ(RunSimctl(socket_, {"plug", "0"}), 0);
            pulled = false;
          }
          return !pulled && at == "MainUpdaterView" && updater_->ask("inhibitor") == "none";
        },
        2'000'000))
        << updater_->ask("page");
  }
  bool onPage(const std::string& name) { return page() == name; }
  // The updater's window as it shows, numbered by the page's place in the
  // wizard's order (a page the run passed by leaves its number out).
  static std::string Folder() {
    const char* folder = std::getenv("MARIVANE_SCREENSHOT_DIR");
    return folder && *folder ? folder : SCREENSHOT_DIR;
  }
  void grab(const std::string& name) {
    static const char* const kOrder[] = {"ConnectThunderboltView", "MainUpdaterView-needs-update",
                                         "DisconnectThunderboltView", "EndUpdateReConnectThunderboltView",
                                         "MainUpdaterView-updating", "MainUpdaterView-up-to-date"};
    const auto place = std::find(std::begin(kOrder), std::end(kOrder), name) - std::begin(kOrder) + 1;
    char file[96];
    std::snprintf(file, sizeof file, "updater-e2e-%02d-%s.png", static_cast<int>(place), name.c_str());
    const std::string path = Folder() + "/" + file;
    fs::create_directories(Folder());
    ASSERT_EQ(updater_->ask("grab " + path), "ok");
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull()) << path;
    EXPECT_EQ(image.width(), 900);
    EXPECT_EQ(image.height(), 480);
  }
  // The texts command's words: "name=value".
  std::map<std::string, std::string> texts() {
    std::map<std::string, std::string> out;
    std::istringstream words(updater_->ask("texts"));
    for (std::string word; words >> word;)
      if (auto eq = word.find('='); eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    return out;
  }

  // The unit's version record `index` through this process's connection.
  std::optional<V> unitVersion(I index) {
    AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectID system = 0;
    UInt32 size = sizeof system;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, &system) != 0) return {};
    const Bytes list = envelope(system, {kZelnarCustomProperty_DeviceList, kAudioObjectPropertyScopeGlobal, 0});
    if (list.size() < 4) return std::nullopt;
    UInt32 unit = 0;
    std::memcpy(&unit, list.data(), 4);
    const Bytes bytes = envelope(system, {kZelnarCustomProperty_VersionInfo, kAudioObjectPropertyScopeGlobal,
                                          unit | static_cast<UInt32>(rawValue(index) + 1)});
    if (bytes.size() < 3) return std::nullopt;
    return V{bytes[0], bytes[1], bytes[2]};
  }
  static Bytes envelope(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    CFTypeRef reply = nullptr;
    UInt32 size = sizeof reply;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &reply) != 0 || !reply) return {};
    cf::CFPtr<CFTypeRef> owned(reply);
    if (CFGetTypeID(reply) != CFDictionaryGetTypeID()) return {};
    auto data = static_cast<CFDataRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(reply), CFSTR("PropertyData")));
    if (!data || CFGetTypeID(data) != CFDataGetTypeID()) return {};
    return Bytes(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
  }

  std::uint64_t heldMs_ = 0;
  std::string pages_;  // the pages runToTheEnd went through
  std::string dir_, socket_;
  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  helpertest::HelperProcess helper_;
  std::unique_ptr<UpdaterPort> updater_;
};

TEST_F(UpdaterAppAcrossProcesses, TheHelpersUpdateStartsTheUpdaterWhichBringsTheUnitToTheCatalogue) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(Folder(), ignored))
    if (entry.path().filename().string().rfind("updater-e2e-", 0) == 0) fs::remove(entry.path(), ignored);
  ASSERT_TRUE(helper_.start(dir_ + "/bin/marivane-helper", HELPER_BUNDLE, dir_ + "/helper",
                            {{"MARIVANE_AUDIO_SERVER_SOCKET", socket_}, {"MARIVANE_HID_BUS_DIR", dir_ + "/hid"}}, true,
                            {"--test-launch"}))
      << helper_.child().errors();
  ASSERT_TRUE(until([&] { return helper_.windows()["Firmware Mismatch"] == "visible"; }))
      << helper_.child().errors() << server_.log();
  ASSERT_TRUE(helper_.ok("press\tFirmware Mismatch\tUpdate"));
  EXPECT_EQ(helper_.launches(), std::vector<std::string>{kZelnarFirmwareUpdaterBundleID});

  // The updater comes up on the connect page.
  updater_ = std::make_unique<UpdaterPort>(portPath(), 400);
  ASSERT_TRUE(updater_->connected()) << std::ifstream(dir_ + "/updater.log").rdbuf();
  ASSERT_TRUE(until([&] { return onPage("ConnectThunderboltView"); }, 5000));
  const auto pid = ws::RunningInstancePid(kZelnarFirmwareUpdaterBundleID);
  ASSERT_TRUE(pid);
  grab("ConnectThunderboltView");

  // OK: a scan finds the unit and the main page shows both columns.
  ASSERT_EQ(updater_->ask("press OK"), "ok");
  ASSERT_TRUE(until([&] { return onPage("MainUpdaterView"); }, 10'000)) << updater_->ask("page");
  auto shown = texts();
  EXPECT_EQ(shown["update"], "\"Update\"");
  EXPECT_EQ(shown["quit"], "\"Quit\"");
  // Both columns filled: the unit's main versions, then the catalogue's.
  const std::string all = updater_->ask("texts");
  const auto unitColumn = all.find(" Main=2.1.4.1/3 ");
  EXPECT_NE(unitColumn, std::string::npos) << all;
  EXPECT_NE(all.find(" Main=2.1.5.2/4 ", unitColumn + 1), std::string::npos) << all;
  grab("MainUpdaterView-needs-update");

  // Update: each phase asks for a replug, carried out with simctl.
  ASSERT_EQ(updater_->ask("press Update"), "ok");
  ASSERT_TRUE(until([&] { return updater_->ask("inhibitor") == "held"; }, 1000));
  EXPECT_EQ(updater_->ask("quit"), "refused");
  // So is SIGTERM (the helper's environment has no system bus: the
  // updater holds its token without a lock).
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  ASSERT_TRUE(step());
  EXPECT_EQ(updater_->ask("inhibitor"), "held");
  // Each phase ends with a replug: the updater asks for it and goes on once
  // it has seen the unit leave and come back. The cable is pulled while it
  // waits on the disconnect page and plugged in when it asks; the unit's
  // own restart at the end of a phase may also count as leaving, and then
  // the updater goes on by itself.
  int replugs = 0;
  bool pulled = false;
  std::set<std::string> grabbed;
  ASSERT_TRUE(until(
      [&] {
        const std::string at = page();
        if (at != "MainUpdaterView" && grabbed.insert(at).second) grab(at);
        if (at == "DisconnectThunderboltView" && !pulled) {
          EXPECT_EQ(RunSimctl(socket_, {"unplug", "0"}), 0);
          pulled = true;
          ++replugs;
        } else if (pulled && at != "DisconnectThunderboltView") {
          // Asked to plug in again (or gone on without the cable meanwhile).
          EXPECT_EQ(RunSimctl(socket_, {"plug", "0"}), 0);
          pulled = false;
        } else if (at == "MainUpdaterView" && grabbed.size() > 0 && grabbed.insert("MainUpdaterView-updating").second) {
          grab("MainUpdaterView-updating");
        }
        return !pulled && at == "MainUpdaterView" && updater_->ask("inhibitor") == "none";
      },
      2'000'000))
      << updater_->ask("page");
  EXPECT_LE(replugs, 9) << "a replug a phase, ten phases at most";
  shown = texts();
  EXPECT_NE(shown["noUpdate"], "-");
  EXPECT_EQ(shown["quit"], "\"Restart\"");
  EXPECT_EQ(shown["update"], "-");
  grab("MainUpdaterView-up-to-date");

  // Every record the unit reports is the catalogue's.
  const auto bundle = enginetest::OpenBundle(UPDATER_BUNDLE);
  ASSERT_TRUE(bundle);
  auto catalogue = MarivaneIO2FirmwareUpdateController::create(bundle.get());
  auto modules = std::make_shared<enginetest::FakeDevice>();
  modules->report(I::OptionCardType, V{0, 0, 0});
  modules->report(I::PrimaryModuleType, V{0, 0, 1});
  modules->report(I::SecondaryModuleType, V{0, 0, 3});
  modules->updateHardwareVersionsAndTypes();
  catalogue->setDevice(modules);
  enginetest::ExpectCatalogueVersions(*catalogue, [&](I index) { return unitVersion(index); });

  // Restart asks the system once; the updater stays until it is ended.
  ASSERT_EQ(updater_->ask("press Restart"), "ok");
  EXPECT_EQ(updater_->ask("reboots"), "1");
  EXPECT_EQ(::kill(*pid, 0), 0);
  EXPECT_EQ(page(), "MainUpdaterView");
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  std::string status;
  for (int i = 0; i < 400 && status.empty(); ++i) {
    std::ifstream(dir_ + "/updater.status") >> status;
    if (status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(status, "0") << std::ifstream(dir_ + "/updater.log").rdbuf();

  // The unit keeps its new firmware when the server restarts with the same
  // description.
  updater_.reset();
  server_.process().kill(SIGTERM);
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return !transport_->isConnected(); }, 20000));
  startServer();
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport_->isConnected(); }, 20000)) << server_.log();
  ASSERT_EQ(transport_->advanceServerClock(10'000 * kMs), 0) << server_.log();
  ASSERT_TRUE(until(
      [&] {
        const auto psoc = unitVersion(I::MainPSoC);
        return psoc && psoc->major == 2 && psoc->minor == 1 && psoc->build == 5;
      },
      10'000))
      << server_.log();
  enginetest::ExpectCatalogueVersions(*catalogue, [&](I index) { return unitVersion(index); });
}

// The unit pulled out early in the update (while its microcontroller takes
// its image): the page says at once that the update stopped, and the
// window answers throughout. Plugged back in, the update goes on.
TEST_F(UpdaterAppAcrossProcesses, AUnitPulledAtTheStartIsToldStoppedAtOnceWhileTheWindowAnswers) {
  openTheUpdater();
  ASSERT_EQ(updater_->ask("press Update"), "ok");
  // Into the microcontroller's image.
  ASSERT_TRUE(until([&] { return texts()["progress"] != "\"0.0%\""; }, 5000));
  heldMs_ = 0;
  const std::uint64_t pulledAt = serverClock();
  ASSERT_EQ(RunSimctl(socket_, {"unplug", "0"}), 0);
  const auto stopped = clockUntilPage("UpdateStoppedView", 5000);
  ASSERT_TRUE(stopped) << updater_->ask("page");
  EXPECT_LE(*stopped, 1000u) << "the stop is told within a second";
  EXPECT_LE(serverClock() - pulledAt, 1000 * kMs + *stopped * kMs)
      << "the server held a call for the unit that left: its pauses moved its clock on";
  EXPECT_LE(heldMs_, 200u) << "the window's thread waited on the server";
  // It stays said while the unit is away.
  EXPECT_FALSE(until([&] { return pageWhileTheServerMoves() != "UpdateStoppedView"; }, 3000)) << updater_->ask("page");
  EXPECT_LE(heldMs_, 200u);

  ASSERT_EQ(RunSimctl(socket_, {"plug", "0"}), 0);
  ASSERT_TRUE(clockUntilPage("MainUpdaterView", 30'000)) << "the progress shows again once the unit is back";
  EXPECT_EQ(updater_->ask("inhibitor"), "held");
}

// Pulled at the start and again after the update resumed: each stop is
// told while the unit is away and never while it is plugged in, and the
// update ends with the one replug an uninterrupted update asks for.
TEST_F(UpdaterAppAcrossProcesses, AnUpdateInterruptedTwiceResumesAndEndsWithOneReplug) {
  openTheUpdater();
  ASSERT_EQ(updater_->ask("press Update"), "ok");
  ASSERT_EQ(texts()["progress"], "\"0.0%\"");
  for (int pull = 0; pull < 2; ++pull) {
    SCOPED_TRACE(pull == 0 ? "pulled at the start" : "pulled after the resume");
    if (pull == 1) {
      // Into the resumed phase: its progress moved on.
      ASSERT_TRUE(until([&] { return texts()["progress"] != "\"0.0%\"" && pageWhileTheServerMoves() == "MainUpdaterView"; },
                        120'000));
    }
    ASSERT_EQ(RunSimctl(socket_, {"unplug", "0"}), 0);
    const auto stopped = clockUntilPage("UpdateStoppedView", 5000);
    ASSERT_TRUE(stopped) << updater_->ask("page");
    EXPECT_LE(*stopped, 1000u);
    ASSERT_EQ(RunSimctl(socket_, {"plug", "0"}), 0);
    ASSERT_TRUE(clockUntilPage("MainUpdaterView", 30'000));
  }
  int replugs = 0, falseStops = 0;
  runToTheEnd(&replugs, &falseStops);
  EXPECT_EQ(falseStops, 0) << "no stop is told while the unit stays plugged in:" << pages_;
  EXPECT_LE(replugs, 1) << "one replug at most, as an uninterrupted update:" << pages_;
  EXPECT_EQ(texts()["quit"], "\"Restart\"");
  EXPECT_LE(heldMs_, 200u) << "the window's thread waited on the server";
}

// The same unit with its microcontroller already on the catalogue's
// version: the update begins with the resource image, sent in packets that
// the unit acknowledges.
class UpdaterAppAcrossProcessesFromTheResource : public UpdaterAppAcrossProcesses {
 protected:
  const char* unit() const override {
    return "psoc=2.1.5,resource=3.1.0,fpga=1.3.0,slot1=1,slot2=3,v7=0.0.0,v9=0.0.0";
  }
  // The server's clock held (its pauses move on only by the test's
  // advances, see holdServerClock): moves the updater's clock a step at a
  // time and the server's by a step after each, until the unit has been
  // sent the image's first data packet, which it never acknowledges. From
  // then on the updater's call for that packet waits in the server, at
  // most a step into its wait. Then pulls the unit out at once, through
  // this process's connection, and answers the server's clock as it
  // pulled, or nothing. An advance of the updater's is left unanswered.
  std::optional<std::uint64_t> pullOnceTheServerWaitsForAnAcknowledge(std::uint64_t budgetMs) {
    auto fail = [&](const std::string& why) {
      why_ = why;
      return std::nullopt;
    };
    bool stepping = false;
    for (std::uint64_t t = 0; t < budgetMs; t += kStepMs) {
      if (!stepping) {
        if (!updater_->send("advance " + std::to_string(kStepMs))) return fail("the updater's port closed");
        stepping = true;
      }
      std::uint64_t now = 0;
      if (transport_->advanceServerClock(kStepMs * kMs, 10 * kMs, &now) != 0) return fail("the server's clock");
      if (auto answer = updater_->answer(10)) {
        if (*answer != "ok") return fail("the updater answered its step with " + *answer);
        stepping = false;
      }
      std::uint32_t sent = 0;
      if (transport_->simulatedUnitPacketCount(0, kWritePacket, kPacketBytes, 0, &sent) != 0)
        return fail("the unit's packets could not be counted");
      if (sent == 0) continue;
      if (transport_->simulatedUnitSetPlugged(0, false) != 0) return fail("the unit could not be pulled");
      if (!stepping && !updater_->send("advance " + std::to_string(kStepMs))) return fail("the updater's port closed");
      return now;
    }
    return fail("no packet reached the unit");
  }
  // The unit's firmware data packets, as the plug-in sends an image.
  static constexpr std::uint8_t kWritePacket = 98;
  static constexpr std::uint8_t kPacketBytes = 64;
  std::string why_;
  // Moves the server's clock until the updater answers its last advance;
  // how much the test moved it.
  std::optional<std::uint64_t> untilTheUpdaterSettles() {
    for (std::uint64_t stepped = 0; stepped < 200'000; stepped += kStepMs) {
      if (auto answer = updater_->answer(10)) return *answer == "ok" ? std::optional(stepped) : std::nullopt;
      if (transport_->advanceServerClock(kStepMs * kMs, 10 * kMs) != 0) return std::nullopt;
    }
    return std::nullopt;
  }
};

// The unit stops acknowledging the image's packets and is then pulled out
// while the updater's call for a packet waits in the server: the server
// answers that call once the unit left, not after its full wait for the
// acknowledge, and the page says the update stopped.
TEST_F(UpdaterAppAcrossProcessesFromTheResource, AUnitPulledWhileTheServerWaitsForItsAcknowledgeIsLetGoAtOnce) {
  openTheUpdater();
  ASSERT_EQ(RunSimctl(socket_, {"fail", "0", "packets", "-1"}), 0);
  ASSERT_EQ(transport_->holdServerClock(true), 0);
  ASSERT_EQ(updater_->ask("press Update"), "ok");
  const auto pulledAt = pullOnceTheServerWaitsForAnAcknowledge(120'000);
  ASSERT_TRUE(pulledAt) << "the server never waited for the lost packet's acknowledge: " << why_;
  const auto stepped = untilTheUpdaterSettles();
  ASSERT_TRUE(stepped) << "the updater's call for the packet was never answered";
  // The clock held, only the test moved the server's clock since the pull.
  const std::uint64_t held = (serverClock() - *pulledAt) / kMs;
  EXPECT_LE(held, 1000u) << "the server went on waiting for the acknowledge of a unit that left (" << held
                         << " ms of its clock)";
  ASSERT_EQ(transport_->holdServerClock(false), 0);
  heldMs_ = 0;
  const auto stopped = clockUntilPage("UpdateStoppedView", 5000);
  ASSERT_TRUE(stopped) << updater_->ask("page");
  EXPECT_LE(heldMs_, 200u) << "the window's thread waited on the server";

  ASSERT_EQ(RunSimctl(socket_, {"fail", "0", "packets", "0"}), 0);
  ASSERT_EQ(RunSimctl(socket_, {"plug", "0"}), 0);
  ASSERT_TRUE(clockUntilPage("MainUpdaterView", 30'000)) << "the progress shows again once the unit is back";
}

}  // namespace
