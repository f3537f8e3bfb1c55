#pragma once
// The helper's dialogs and model members against the model's fake audio
// server: an audio system device with one or two units as the plug-in
// presents them, the system object with its default devices, the manual
// clock, private defaults and runtime folders, and a workspace that notes
// launches instead of starting anything.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioHALObjects.h"
#include "DeviceTestSupport.h"
#include "DialogManager.h"
#include "DialogView.h"
#include "ZelnarSharedConstants.h"
#include "ui/NSUserDefaults.h"
#include "ui/NSWorkspace.h"
#include "ui/Testing.h"
#include "../support/ProcessDirectory.h"

namespace helpertest {

inline constexpr UInt32 kUnit0 = 0x01000021;
inline constexpr UInt32 kUnit1 = 0x02000022;
inline constexpr AudioObjectID kOtherDevice = 0x30;
inline constexpr UInt32 kDefaultIn = FourCC("dIn ");
inline constexpr UInt32 kDefaultOut = FourCC("dOut");

// The plug-in's version information with one unit child.
inline std::string VersionInfo(const std::string& childBody) {
  return "<array><dict><key>Children</key><array><dict><key>name</key><string>unit</string></dict>" + childBody +
         "</array></dict></array>";
}
inline const std::string kMatching =
    VersionInfo("<dict><key>firmwareMatchesInstalledSoftwareKesto2T</key><true/></dict>");
inline const std::string kMismatch = VersionInfo(
    "<dict><key>firmwareMatchesInstalledSoftwareKesto2T</key><false/>"
    "<key>firmwareUpdaterBundleID</key><string>com.marivane.MarivaneIOZeVAFirmwareUpdater</string></dict>");

class HelperTest : public DeviceModelTest {
 protected:
  void SetUp() override {
    DeviceModelTest::SetUp();
    dir_ = testsupport::FreshProcessDirectory("helper-test");
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "runtime");
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    ws::test::ResetStandardUserDefaults();
    ws::test::RecordLaunchRequests(true);
    server->announceWrites = true;
    server->setClass(1, FourCC("asys"));
    server->setOwnedObjects({});
  }
  void TearDown() override {
    manager.reset();
    controller.reset();
    PumpMainLoop();
    ws::test::RecordLaunchRequests(false);
    ws::test::ResetStandardUserDefaults();
    DeviceModelTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // --- scripting ---------------------------------------------------------------
  // The audio system device "Marivane I/O" with `count` online units whose
  // firmware matches, the interface as default input and output, popups on,
  // auto launch off and no master selection.
  void units(int count = 1) {
    server->setClass(kDevice, FourCC("adev"));
    server->setString(kDevice, FourCC("muid"), "MarivaneIO Thunderbolt System");
    server->setString(kDevice, FourCC("lnam"), "Marivane I/O");
    std::vector<UInt32> list;
    for (int i = 0; i < count; ++i) {
      const UInt32 id = i == 0 ? kUnit0 : kUnit1;
      const UInt32 u = id & 0xFF000000u;
      server->setString(kDevice, FourCC("muid"), kZelnarModelUID_MarivaneIO2, kGlob, u);
      server->setCustomString(kDevice, FourCC("AUna"), i == 0 ? "A" : "B", kGlob, u);
      server->setCustomValue<UInt32>(kDevice, FourCC("Afln"), 0, kGlob, u);
      server->setCustomValue<UInt32>(kDevice, FourCC("APG4"), 1, kGlob, u);
      list.push_back(id);
    }
    server->setCustomArray(kDevice, FourCC("APOw"), list);
    versionInfo(kMatching);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEac"), 0);
    server->setCustomArray(kDevice, FourCC("Amdl"), {0, 1});
    defaults(kDevice, kDevice);
    server->setOwnedObjects({kDevice});
  }
  // The plug-in sends it as the bytes of an XML property list.
  void versionInfo(const std::string& body) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
    cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()),
                                           static_cast<CFIndex>(xml.size())));
    server->setEnvelope(kDevice, FourCC("AEt1"), data.get());
  }
  void offline(int unit, UInt32 value) {
    server->setCustomValue<UInt32>(kDevice, FourCC("Afln"), value, kGlob, unitByte(unit));
  }
  void popup(int unit, UInt32 value) {
    server->setCustomValue<UInt32>(kDevice, FourCC("APG4"), value, kGlob, unitByte(unit));
  }
  void autoLaunch(UInt32 value) { server->setCustomValue<UInt32>(kDevice, FourCC("AEac"), value); }
  void master(UInt32 index) { server->setCustomValue<UInt32>(kDevice, FourCC("Amdi"), index); }
  void defaults(UInt32 input, UInt32 output) {
    server->setRaw<UInt32>(1, kDefaultIn, input);
    server->setRaw<UInt32>(1, kDefaultOut, output);
  }
  // A change of a unit's offline value, as the plug-in reports it.
  void goesOffline(int unit, UInt32 value) {
    offline(unit, value);
    server->notify(kDevice, FourCC("Afln"), kGlob, unitByte(unit));
    ws::test::Drain();
  }
  static UInt32 unitByte(int unit) { return static_cast<UInt32>(unit + 1) << 24; }

  // --- the helper's parts ------------------------------------------------------
  // The dialogs and their manager, with the first report handled.
  void start() {
    controller = std::make_shared<ViewController>();
    manager = DialogManager::create(controller);
    ws::test::Drain();
  }

  // A click on the button as the user makes it: the first click on a
  // window shown without activation only makes it key, so it is key first.
  static void press(const std::shared_ptr<NSButton>& button) {
    button->window()->makeKeyWindow();
    ws::test::Click(button.get());
  }

  // --- looking at results ------------------------------------------------------
  std::vector<std::string> visible() const {
    std::vector<std::string> titles;
    for (const auto& w : {controller->defaultIODialogWindow, controller->firmwareWindow, controller->noMasterWindow})
      if (w->isVisible()) titles.push_back(w->title());
    return titles;
  }
  static std::vector<std::string> launches() { return ws::test::RecordedLaunchRequests(); }
  std::string text(const std::shared_ptr<DialogWindow>& w) const { return w->dialogView->textLabel->stringValue(); }

  std::filesystem::path dir_;
  std::shared_ptr<ViewController> controller;
  std::shared_ptr<DialogManager> manager;
};

}  // namespace helpertest
