/*
 * Gives snapshot tests a known starting state and scripted answers for the dialogs they raise.
 * SetUp builds on the shell fixture, points HOME at a new folder, installs the delegate and
 * empties the snapshot manager; TearDown settles open questions first, then resets the same state.
 * Files are edited as property list trees: one helper hands over an owned mutable tree, others
 * borrow and change dictionaries inside it, and the root is written back. The manager, the launch
 * globals and the user defaults belong to the whole process, so tests depend on that reset.
 */
#pragma once
// Snapshots in the test process: the application on the in-process audio
// server with one simulated unit, a private home folder per test, fresh
// user defaults, a snapshot manager with nothing open, and helpers to read,
// change and write snapshot files.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../shell/ShellEnvironment.h"
#include "AudioChannel.h"
#include "MainMenu.h"
#include "SnapshotFile.h"
#include "SnapshotManager.h"
#include "SnapshotPanels.h"

namespace snapshottest {

using shelltest::Settle;
using shelltest::SettleUntil;
using ws::ModalAnswer;

// Analog module in slot 1, microphone preamplifier in slot 2.
inline const std::string kUnit = "slot1=1,slot2=5";

// Asks for mutable containers at all depths, which is what makes the const casts here and in
// MutableChild valid. Ownership passes to the result; an unreadable file or a root that is no
// dictionary gives an empty pointer.
inline cf::CFPtr<CFMutableDictionaryRef> ReadMutable(const std::string& path) {
  std::string error;
  cf::CFPtr<CFPropertyListRef> read(cf::CreatePropertyListFromFile(path, &error, kCFPropertyListMutableContainers));
  if (!read || CFGetTypeID(read.get()) != CFDictionaryGetTypeID()) return {};
  return cf::CFPtr<CFMutableDictionaryRef>(static_cast<CFMutableDictionaryRef>(const_cast<void*>(read.release())));
}

// The result is borrowed from the parent, so it must not outlive the tree from ReadMutable.
inline CFMutableDictionaryRef MutableChild(CFMutableDictionaryRef dictionary, const char* key) {
  return const_cast<CFMutableDictionaryRef>(snapshot::DictionaryForKey(dictionary, key));
}

// A null value removes the key, which is how a test makes a file with a section missing.
inline void SetValue(CFMutableDictionaryRef dictionary, const char* key, CFTypeRef value) {
  cf::CFPtr<CFStringRef> name(cf::CreateString(key));
  if (value)
    CFDictionarySetValue(dictionary, name.get(), value);
  else
    CFDictionaryRemoveValue(dictionary, name.get());
}

inline void SetBool(CFMutableDictionaryRef dictionary, const char* key, bool value) {
  SetValue(dictionary, key, value ? kCFBooleanTrue : kCFBooleanFalse);
}

inline cf::CFPtr<CFArrayRef> BoolArray(const std::vector<bool>& values) {
  std::vector<const void*> items;
  for (bool value : values) items.push_back(value ? kCFBooleanTrue : kCFBooleanFalse);
  return cf::CFPtr<CFArrayRef>(
      CFArrayCreate(nullptr, items.data(), static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks));
}

// A missing key and a value of another type both give nullopt, so comparing with optional(true) or
// optional(false) fails for either.
inline std::optional<bool> StoredBool(CFDictionaryRef dictionary, const char* key) {
  CFTypeRef value = snapshot::ValueForKey(dictionary, key);
  if (!value || CFGetTypeID(value) != CFBooleanGetTypeID()) return std::nullopt;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) != 0;
}

inline std::string StoredString(CFDictionaryRef dictionary, const char* key) {
  CFTypeRef value = snapshot::ValueForKey(dictionary, key);
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return "<none>";
  return cf::ToStdString(static_cast<CFStringRef>(value));
}

inline bool Write(const std::string& path, CFDictionaryRef dictionary) {
  return cf::WritePropertyListFile(path, dictionary);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void SendAction(const char* selector) { NSApp->sendAction(selector, nullptr, nullptr); }

// The first microphone-capable input of the first unit, switched to "Mic".
inline std::shared_ptr<AudioInputChannel> MicInput() {
  if (audioDevices.empty()) return nullptr;
  for (const auto& channel : audioDevices.front()->inputChannels()) {
    if (!channel->inputType()) continue;
    const auto names = channel->inputType()->selections();
    if (!names) continue;
    const auto mic = std::find(names->begin(), names->end(), "Mic");
    if (mic == names->end()) continue;
    channel->inputType()->setSelectedIndex(static_cast<int>(mic - names->begin()));
    Settle(300);
    // Tests dereference the phantom power value without a check, so a channel is returned only
    // once that value is there. Inputs passed over on the way stay switched to "Mic".
    if (channel->phantomPower() && channel->phantomPower()->value()) return channel;
  }
  return nullptr;
}

// Forgets the open snapshot and everything stored between runs.
inline void ResetSnapshots() {
  SnapshotManager& m = *snapshotManager;
  m.sessionName.reset();
  m.currentSnapshotPath.reset();
  m.masterDictionary.reset(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  m.guiDictionary.reset(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  m.isSnapshotDirty = m.isGUISnapshotDirty = m.isModelSnapshotDirty = m.isInTemplateMode = false;
  // A file left waiting by one test would otherwise be opened when the next test plugs its unit
  // in.
  GLOBALlaunchedFromSnapshotFile = false;
  GLOBALlaunchSnapshotURL = NSURL::fileURLWithPath("");
  auto defaults = NSUserDefaults::standardUserDefaults();
  for (const char* key :
       {"masterDictionary", "savePathKey", "openPathKey", "ShowSnapshotWindow", "NSWindow Frame primary"})
    defaults->removeObjectForKey(key);
}

class SnapshotTest : public shelltest::ShellTest {
 protected:
  void SetUp() override {
    shelltest::ShellTest::SetUp();
    // Counts on through the process, so two tests do not share a home folder.
    static int serial = 0;
    home = (shelltest::kApp->root / ("home-" + std::to_string(++serial))).string();
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    folder = home + "/mixes";
    std::filesystem::create_directories(folder);
    NSApp->setDelegate(delegate.get());
    // A recall on the in-process server sleeps on the main thread (the
    // unit's outputs settle muted): those sleeps move the clock on.
    dispatch::SetSleepsMoveTheClock(true);
    ResetSnapshots();
    ws::test::ScriptModals({});
  }
  void TearDown() override {
    // The answers are queued and the dirty flag cleared before the base teardown, so a question
    // raised there finds an answer. The second reset comes after it, to drop whatever it stored.
    ws::test::ScriptModals({ModalAnswer::Button("Don't Save"), ModalAnswer::Button("No")});
    snapshotManager->isSnapshotDirty = false;
    shelltest::ShellTest::TearDown();
    ResetSnapshots();
    vc().displayRemoteWindow(false);
    vc().displayEssentialsWindow(false);
    vc().setEssentialsOnTop(false);
    vc().displayPrimaryWindow(true);
    ws::test::ScriptModals({});
    dispatch::SetSleepsMoveTheClock(false);
  }

  // Plugs the unit in and answers nothing (no snapshot is open).
  void plug() { ASSERT_TRUE(shelltest::PlugUnits({kUnit})); }

  // File > "Save As" into the test's folder.
  std::string saveAs(const std::string& name) {
    // The name goes in without an extension; the returned path carries the ".kesto" the
    // application is expected to add. It is not checked here, so a failed save shows up only in
    // the caller.
    ws::test::ScriptModals({ModalAnswer::OK(folder + "/" + name)});
    SendAction("saveSnapshotAs:");
    Settle(200);
    return folder + "/" + name + ".kesto";
  }

  std::string title() const { return viewController->mainWindowTitle->string(); }

  std::string home;
  std::string folder;
};

}  // namespace snapshottest
