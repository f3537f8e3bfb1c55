// Saving, opening and recalling snapshot files with one simulated unit:
// the file's content, the "*" after the title, the save question, the
// incompatibility alert, failed writes and the reload question.
#include <sys/stat.h>

#include <functional>

#include "SnapshotFixture.h"

namespace snapshottest {
namespace {

// Only the presence of these keys is checked, not their values. A key added to the saved window
// state is covered once it is listed here too.
constexpr const char* kGUIKeys[] = {
    "sessionName",          "mixersVisible",        "mixerScrollPointX",      "mixerScrollPointY",
    "IOScrollPointX",       "IOScrollPointY",       "essentialsVisible",      "essentialsHorizontal",
    "essentialsFrame",      "essentialsKey",        "essentialsScrollPointX", "essentialsScrollPointY",
    "essentialsOnTop",      "helpVisible",          "helpFrame",              "helpKey",
    "remoteVisible",        "remoteFrame",          "remoteKey",              "primaryVisible",
    "primaryFrame",         "primaryKey",           "systemSidebarVisible",   "deviceSidebarVisible",
    "mixerViewActive"};

// Expected both for a file made for another model and for one with no unit data at all.
const char kIncompatible[] =
    "The current Snapshot is not compatible with the currently connected Zelnar Thunderbolt devices.";

using SnapshotFlows = SnapshotTest;

// The first save goes through the panel and creates the file; the second must reuse the remembered
// path. The window shown in between gives the second save something new to write.
TEST_F(SnapshotFlows, SaveAsWritesUnitsAndWindowsAndSaveRewritesWithoutAPanel) {
  plug();
  const std::string path = saveAs("My Mix");
  ASSERT_EQ(ws::test::ShownModals().size(), 1u);
  // This refers into the list of shown modals, so it is read before the next ScriptModals call
  // starts a new list.
  const ws::ModalRecord& panel = ws::test::ShownModals()[0];
  EXPECT_EQ(panel.kind, "save");
  const std::string defaultFolder = home + "/Documents/Zelnar/Snapshots";
  EXPECT_EQ(panel.directory, defaultFolder);
  EXPECT_TRUE(std::filesystem::is_directory(defaultFolder));
  EXPECT_EQ(panel.allowedFileTypes, std::vector<std::string>{"kesto"});

  ASSERT_TRUE(std::filesystem::exists(path));
  // rfind with position 0 is a "starts with" test: the file is an XML property list, not a binary
  // one.
  EXPECT_EQ(Contents(path).rfind("<?xml", 0), 0u);
  auto file = ReadMutable(path);
  ASSERT_TRUE(file);
  CFDictionaryRef model = snapshot::DictionaryForKey(file.get(), "ModelSnapshotData");
  ASSERT_TRUE(model);
  CFTypeRef units = snapshot::ValueForKey(model, "Devices Persistent Properties");
  ASSERT_TRUE(units && CFGetTypeID(units) == CFArrayGetTypeID());
  ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(units)), 1);
  auto unit = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(units), 0));
  EXPECT_NE(StoredString(unit, "Model Name"), "<none>");
  CFDictionaryRef gui = snapshot::DictionaryForKey(file.get(), "GUISettingsData");
  ASSERT_TRUE(gui);
  for (const char* key : kGUIKeys) EXPECT_TRUE(snapshot::ValueForKey(gui, key)) << key;
  EXPECT_EQ(StoredString(gui, "sessionName"), "My Mix");
  EXPECT_EQ(title(), "My Mix");
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("My Mix"));
  // The folder is remembered, not the file, although the panel returned a full path.
  EXPECT_EQ(NSUserDefaults::standardUserDefaults()->stringForKey("savePathKey"), std::optional<std::string>(folder));

  // File > "Save..." now writes the same file, with no panel.
  vc().displayRemoteWindow(true);
  ws::test::ScriptModals({});
  // The action is taken from the menu item itself, so the test also fails if the item is missing
  // or bound to something that does not save.
  NSMenuItem* save = FindMenuItem("File", "Save...");
  ASSERT_TRUE(save);
  SendAction(save->action().c_str());
  EXPECT_TRUE(ws::test::ShownModals().empty());
  // The temporary tree lives until the end of the full expression, which keeps the borrowed
  // dictionary valid for StoredBool.
  EXPECT_EQ(StoredBool(snapshot::DictionaryForKey(ReadMutable(path).get(), "GUISettingsData"), "remoteVisible"),
            std::optional<bool>(true));
  EXPECT_EQ(title(), "My Mix");
}

TEST_F(SnapshotFlows, TheTitleMarksChangesOnlyWhileASnapshotIsOpen) {
  plug();
  // No snapshot: nothing marks the title.
  ws::test::Click(vc().remoteButton.get());
  EXPECT_EQ(title().find('*'), std::string::npos);
  // Puts the window back, so that the snapshot saved next holds it hidden and the following click
  // is a real difference.
  ws::test::Click(vc().remoteButton.get());

  saveAs("My Mix");
  ws::test::Click(vc().remoteButton.get());
  EXPECT_EQ(title(), "My Mix*");
  // Toggling back to the saved state removes the mark. Window changes are judged by comparison
  // with the snapshot, not by remembering that something happened.
  ws::test::Click(vc().remoteButton.get());
  EXPECT_EQ(title(), "My Mix");

  // A change on the unit: exactly one mark, and a save clears it.
  auto input = MicInput();
  ASSERT_TRUE(input);
  // MicInput switches an input to "Mic", which may itself change the unit. Saving again makes the
  // phantom power change below the only difference.
  saveAs("My Mix");
  // Inverting the current value guarantees a change whichever state the input was in. The double
  // dereference relies on MicInput returning only a channel that has a value.
  input->phantomPower()->setValue(!*input->phantomPower()->value());
  Settle(500);
  EXPECT_EQ(title(), "My Mix*");
  // Showing and hiding a window runs the window comparison and ends with no window difference.
  // That must neither clear the mark the unit change set nor add a second one.
  vc().displayRemoteWindow(true);
  vc().displayRemoteWindow(false);
  EXPECT_EQ(title(), "My Mix*");
  ws::test::ScriptModals({});
  SendAction("saveSnapshot:");
  Settle(500);
  EXPECT_EQ(title(), "My Mix");
  EXPECT_FALSE(snapshotManager->isSnapshotDirty);
}

// Two files are derived from a good one: "Other" names a different model, "Bare" has no unit data.
// Both must be refused before the open snapshot is touched, even though it has unsaved changes.
TEST_F(SnapshotFlows, AFileThatDoesNotFitTheUnitsIsRefusedWithAnAlert) {
  plug();
  const std::string path = saveAs("My Mix");
  auto other = ReadMutable(path);
  CFMutableDictionaryRef model = MutableChild(other.get(), "ModelSnapshotData");
  // The array and its entries are still owned by the tree in "other", so changing the unit here
  // changes what is written below.
  auto units = static_cast<CFMutableArrayRef>(
      const_cast<void*>(snapshot::ValueForKey(model, "Devices Persistent Properties")));
  auto unit = static_cast<CFMutableDictionaryRef>(const_cast<void*>(CFArrayGetValueAtIndex(units, 0)));
  cf::CFPtr<CFStringRef> name(cf::CreateString("Another Model"));
  SetValue(unit, "Model Name", name.get());
  ASSERT_TRUE(Write(folder + "/Other.kesto", other.get()));
  auto bare = ReadMutable(path);
  SetValue(bare.get(), "ModelSnapshotData", nullptr);
  ASSERT_TRUE(Write(folder + "/Bare.kesto", bare.get()));

  vc().displayRemoteWindow(true);  // the open snapshot is changed
  for (const char* file : {"/Other.kesto", "/Bare.kesto"}) {
    // One answer for the open panel and one for the alert. The snapshot is dirty, yet no save
    // question is expected: the file is checked against the units before the user is asked to give
    // up changes.
    ws::test::ScriptModals({ModalAnswer::OK(folder + file), ModalAnswer::Button("OK")});
    testing::internal::CaptureStderr();
    SendAction("openSnapshot:");
    const std::string err = testing::internal::GetCapturedStderr();
    // Exactly two modals: a save question in between would make three and would also take the
    // answer meant for the alert.
    ASSERT_EQ(ws::test::ShownModals().size(), 2u) << file;
    EXPECT_EQ(ws::test::ShownModals()[0].kind, "open");
    EXPECT_EQ(ws::test::ShownModals()[0].allowedFileTypes, std::vector<std::string>{"kesto"});
    EXPECT_FALSE(ws::test::ShownModals()[0].canChooseDirectories);
    EXPECT_FALSE(ws::test::ShownModals()[0].allowsMultipleSelection);
    EXPECT_EQ(ws::test::ShownModals()[1].message, kIncompatible);
    EXPECT_EQ(ws::test::ShownModals()[1].buttons, std::vector<std::string>{"OK"});
    EXPECT_NE(err.find("marivane-control: cannot open snapshot " + folder + file), std::string::npos) << err;
    EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("My Mix"));
    EXPECT_EQ(title(), "My Mix*");
  }
  // The open file again: nothing at all.
  ws::test::ScriptModals({});
  // With an empty script a question or an alert here would fail the test. The file already open is
  // not read again, so the unsaved change and its mark survive.
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(path));
  EXPECT_TRUE(ws::test::ShownModals().empty());
  EXPECT_EQ(title(), "My Mix*");
}

// Runs a table of files that are not snapshots through the open panel, then a file that is one but
// holds odd window values. The first kind must leave "My Mix" open; the second must open with the
// odd values passed over.
TEST_F(SnapshotFlows, AFileThatIsNoSnapshotIsRefusedWithAnAlertNamingItAndWhy) {
  plug();
  const std::string good = saveAs("My Mix");
  const std::string text = Contents(good);
  struct Case {
    const char* name;
    std::string content;
    // How the alert's informative text begins.
    const char* reason;
  };
  // Empty content means that the loop below writes no file, except for "empty.kesto". The folder
  // and the FIFO are made separately, and "missing.kesto" is left out on purpose.
  const std::vector<Case> cases = {
      {"text.kesto", "hello", "The file is not a property list"},
      {"truncated.kesto", text.substr(0, text.size() / 2), "The file is not a property list"},
      {"array.kesto", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
       "The file is not a dictionary of dictionaries."},
      {"mixed.kesto",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key><string>x</string></dict></plist>",
       "The file is not a dictionary of dictionaries."},
      {"empty.kesto", "", "The file is not a property list"},
      {"folder.kesto", {}, "The file is a folder."},
      {"fifo.kesto", {}, "The file is a FIFO, not a regular file."},
      {"missing.kesto", {}, "The file cannot be opened: no such file or directory."},
  };
  for (const Case& c : cases) {
    // "empty.kesto" is picked out by name because its content looks the same as that of the cases
    // which must not be written.
    if (!c.content.empty() || std::string(c.name) == "empty.kesto")
      std::ofstream(folder + "/" + c.name, std::ios::binary) << c.content;
  }
  std::filesystem::create_directories(folder + "/folder.kesto");
  // An ordinary open of a FIFO for reading waits until a writer appears. There is none here, so
  // the test would hang if the file's type were not looked at first.
  ASSERT_EQ(::mkfifo((folder + "/fifo.kesto").c_str(), 0600), 0);
  for (const Case& c : cases) {
    const std::string file = folder + "/" + c.name;
    // File > "Open Snapshot", the file chosen in the panel, the alert
    // answered.
    ws::test::ScriptModals({ModalAnswer::OK(file), ModalAnswer::Button("OK")});
    testing::internal::CaptureStderr();
    SendAction("openSnapshot:");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ws::test::ShownModals().size(), 2u) << file;
    const ws::ModalRecord& alert = ws::test::ShownModals()[1];
    EXPECT_EQ(alert.kind, "alert") << file;
    EXPECT_EQ(alert.style, NSAlertStyleWarning) << file;
    EXPECT_EQ(alert.message, std::string("The Snapshot \u201c") + c.name + "\u201d could not be opened.");
    // Only the beginning is compared, so details may follow the reason. The next check asks that
    // the text still ends as a sentence.
    EXPECT_EQ(alert.informative.rfind(c.reason, 0), 0u) << file << ": " << alert.informative;
    EXPECT_EQ(alert.informative.back(), '.') << alert.informative;
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    // The same refusal goes to standard error with the full path, while the alert shows just the
    // file name.
    EXPECT_NE(err.find("marivane-control: cannot open snapshot " + file + ": "), std::string::npos) << err;
    EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("My Mix")) << file;
    EXPECT_EQ(snapshotManager->currentSnapshotPath->path(), good) << file;
  }

  // Window values of the wrong type and a frame that does not parse are
  // skipped; the rest of the file is recalled.
  auto odd = ReadMutable(good);
  // Borrowed from "odd", so the values set below land in the tree that is written as "Odd.kesto".
  // Strings stand where booleans are expected.
  CFMutableDictionaryRef gui = MutableChild(odd.get(), "GUISettingsData");
  for (const char* key : {"essentialsVisible", "remoteVisible", "primaryVisible", "systemSidebarVisible",
                          "mixerViewActive", "essentialsOnTop", "mixersVisible"}) {
    cf::CFPtr<CFStringRef> text(cf::CreateString("yes"));
    SetValue(gui, key, text.get());
  }
  cf::CFPtr<CFStringRef> garbage(cf::CreateString("not a frame"));
  SetValue(gui, "primaryFrame", garbage.get());
  ASSERT_TRUE(Write(folder + "/Odd.kesto", odd.get()));
  // Taken before the recall: a frame that does not parse must leave the window exactly where it
  // is.
  const NSRect frame = vc().primaryWindow->frame();
  const bool sidebarHidden = content().systemSidebar->isHidden();
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(folder + "/Odd.kesto"));
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("Odd"));
  EXPECT_EQ(vc().primaryWindow->frame(), frame);
  EXPECT_EQ(content().systemSidebar->isHidden(), sidebarHidden);
  EXPECT_FALSE(vc().remoteWindow->isVisible());
  // Compared values that are missing or of another type count as changes.
  vc().displayRemoteWindow(false);
  // The window is hidden, but the file holds a string for "remoteVisible". A string does not equal
  // a hidden state, so the comparison reports a difference.
  EXPECT_TRUE(snapshotManager->isGUISnapshotDirty);
}

// Follows one dirty snapshot through the answers Cancel, Don't Save and Save, first with its file
// in place and then with the file removed. The steps build on each other: Cancel and Don't Save
// leave the snapshot dirty, which is why the next quit asks again.
TEST_F(SnapshotFlows, TheSaveQuestionGuardsQuitAndOpen) {
  plug();
  const std::string path = saveAs("My Mix");
  // Saving as "Other" makes that the open snapshot, so "My Mix" has to be loaded again before the
  // test goes on.
  const std::string other = saveAs("Other");
  const std::string before = Contents(path);
  ws::test::ScriptModals({});
  // The script is empty and nothing has changed since the last save, so switching files must not
  // ask.
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(path));  // back to "My Mix", clean
  EXPECT_EQ(title(), "My Mix");
  // Clean: no question.
  EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateNow);
  EXPECT_TRUE(ws::test::ShownModals().empty());

  // Makes the snapshot dirty by a window change alone; the unit is not touched in this test.
  vc().displayRemoteWindow(true);
  ws::test::ScriptModals({ModalAnswer::Button("Cancel")});
  EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateCancel);
  ASSERT_EQ(ws::test::ShownModals().size(), 1u);
  EXPECT_EQ(ws::test::ShownModals()[0].message, "Save Current Snapshot?");
  EXPECT_EQ(ws::test::ShownModals()[0].informative, "Changes will be lost if you don\u2019t save them.");
  EXPECT_EQ(ws::test::ShownModals()[0].buttons, (std::vector<std::string>{"Save", "Cancel", "Don't Save"}));

  // Cancel keeps the file unopened.
  ws::test::ScriptModals({ModalAnswer::Button("Cancel")});
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(other));
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("My Mix"));

  // Quitting without saving must leave the file byte for byte as it was.
  ws::test::ScriptModals({ModalAnswer::Button("Don't Save")});
  EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateNow);
  EXPECT_EQ(Contents(path), before);

  // A single answer is scripted, because with the file still in place Save rewrites it without a
  // panel.
  ws::test::ScriptModals({ModalAnswer::Button("Save")});
  EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateNow);
  EXPECT_NE(Contents(path), before);
  EXPECT_FALSE(snapshotManager->isSnapshotDirty);

  // The file is gone: Save asks for a new one; a cancelled panel cancels.
  vc().displayRemoteWindow(false);
  std::filesystem::remove(path);
  // Save now leads on to a panel, which needs the second answer. Cancelling that panel must cancel
  // the quit as well, or the changes would be lost after the user had asked to keep them.
  ws::test::ScriptModals({ModalAnswer::Button("Save"), ModalAnswer::Cancel()});
  EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateCancel);
  ASSERT_EQ(ws::test::ShownModals().size(), 2u);
  EXPECT_EQ(ws::test::ShownModals()[1].kind, "save");
  // The cancelled attempt left the snapshot dirty, so the same question comes again. This time the
  // panel gives a name, and the snapshot goes on under it as "Rescued".
  ws::test::ScriptModals({ModalAnswer::Button("Save"), ModalAnswer::OK(folder + "/Rescued")});
  EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateNow);
  EXPECT_TRUE(std::filesystem::exists(folder + "/Rescued.kesto"));
  EXPECT_EQ(title(), "Rescued");

  // File > "Save..." with the file gone, or in the templates' folder, does
  // nothing: no panel, no file, the "*" stays.
  const std::string templates = home + "/Zelnar/Snapshot Templates";
  std::filesystem::create_directories(templates);
  // Copied before the original is removed, since the template is made from the rescued file.
  std::filesystem::copy_file(folder + "/Rescued.kesto", templates + "/T.kesto");
  std::filesystem::remove(folder + "/Rescued.kesto");
  vc().displayRemoteWindow(true);
  ASSERT_EQ(title(), "Rescued*");
  // The answer is a trap: if a panel did open, it would be accepted and "Again.kesto" would
  // appear, which the checks below would find.
  ws::test::ScriptModals({ModalAnswer::OK(folder + "/Again")});
  SendAction("saveSnapshot:");
  EXPECT_TRUE(ws::test::ShownModals().empty());
  EXPECT_FALSE(std::filesystem::exists(folder + "/Again.kesto"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/Rescued.kesto"));
  EXPECT_EQ(title(), "Rescued*");
  // Back to the saved window state, so that loading the template raises no save question with the
  // empty script.
  vc().displayRemoteWindow(false);
  ws::test::ScriptModals({});
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(templates + "/T.kesto"));
  const std::string templateText = Contents(templates + "/T.kesto");
  vc().displayRemoteWindow(true);
  // Should a panel open after all, this answer closes it and the panel shows up in the list of
  // modals, which must be empty.
  ws::test::ScriptModals({ModalAnswer::Cancel()});
  SendAction("saveSnapshot:");
  EXPECT_TRUE(ws::test::ShownModals().empty());
  EXPECT_EQ(Contents(templates + "/T.kesto"), templateText);
}

// A change on the unit is what the plug-in counts; Cancel at the save
// question, however the other file was asked for, keeps it counted: the
// same snapshot open, marked changed, and Quit asks again. Each way runs on
// units just plugged in, as the first open of a run.
TEST_F(SnapshotFlows, CancelKeepsTheUnitChangesUnsaved) {
  // A way is one route by which another file can be asked for. The routes differ in the modals
  // they show before the save question, so each scripts its own answers.
  struct Way {
    const char* name;
    std::function<void(const std::string& path)> open;
  };
  const Way ways[] = {
      {"File > Open Snapshot",
       [](const std::string& path) {
         // The first answer picks the file in the panel, the second cancels the save question that
         // follows.
         ws::test::ScriptModals({ModalAnswer::OK(path), ModalAnswer::Button("Cancel")});
         SendAction("openSnapshot:");
       }},
      {"a file handed over",
       [this](const std::string& path) {
         ws::test::ScriptModals({ModalAnswer::Button("Cancel")});
         // Returns true although the user then cancels: the result says that the request was
         // taken, not that the file was opened.
         EXPECT_TRUE(delegate->applicationOpenFile(NSApp, path));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    plug();
    auto input = MicInput();
    ASSERT_TRUE(input);
    // Saved in this order so that "oneoff" is the open snapshot and "Other" is a different file to
    // ask for.
    const std::string other = saveAs("Other");
    const std::string oneoff = saveAs("oneoff");
    input->phantomPower()->setValue(!*input->phantomPower()->value());
    Settle(500);
    ASSERT_EQ(title(), "oneoff*");

    way.open(other);
    Settle(500);
    ASSERT_FALSE(ws::test::ShownModals().empty());
    EXPECT_EQ(ws::test::ShownModals().back().message, "Save Current Snapshot?");
    EXPECT_EQ(title(), "oneoff*");
    EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("oneoff"));
    EXPECT_EQ(snapshotManager->currentSnapshotPath->path(), oneoff);
    EXPECT_TRUE(snapshotManager->isSnapshotDirty);
    // The plug-in keeps its own flag, apart from the manager's. Were the plug-in told to load or
    // to count as saved before the question was answered, this flag would drop although the title
    // kept its mark.
    EXPECT_EQ(audioDevices.front()->snapShotDirty()->value(), std::optional<bool>(true));

    ws::test::ScriptModals({ModalAnswer::Button("Cancel")});
    EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateCancel);
    EXPECT_EQ(ws::test::ShownModals().size(), 1u);
    EXPECT_EQ(title(), "oneoff*");
    // Unplugging and resetting make the next way start as a first open. Without the reset the next
    // plug would offer to reload "oneoff".
    ASSERT_TRUE(shelltest::UnplugAll());
    ResetSnapshots();
  }
}

// Three variants of one saved file are recalled in turn: "Renamed" for the unit, the mixers and
// the on-top window, "Hidden" for both main windows off, and "Short" for a mixer list of the wrong
// length. The live state is made to differ first, so that a recall doing nothing would be noticed.
TEST_F(SnapshotFlows, ARecallSetsTheUnitAndTheWindows) {
  plug();
  auto input = MicInput();
  ASSERT_TRUE(input);
  // Phantom power is on when the file is saved and switched off later, so the recall has a real
  // change to send to the unit.
  input->phantomPower()->setValue(true);
  Settle(500);
  const std::string path = saveAs("My Mix");
  auto copy = ReadMutable(path);
  CFMutableDictionaryRef gui = MutableChild(copy.get(), "GUISettingsData");
  // Stored as hidden but on top: the checks below expect the essentials window to be visible, so
  // being on top outweighs the stored visibility.
  SetBool(gui, "essentialsVisible", false);
  SetBool(gui, "essentialsOnTop", true);
  SetBool(gui, "primaryVisible", false);
  // True goes with a hidden sidebar: after the recall the view is hidden, and its button and menu
  // item are off.
  SetBool(gui, "systemSidebarVisible", true);
  SetValue(gui, "mixersVisible", BoolArray({true, false, true, false}).get());
  ASSERT_TRUE(Write(folder + "/Renamed.kesto", copy.get()));
  // The same tree is reused after "Renamed" was written. This variant therefore keeps the earlier
  // edits and differs only in a two-entry mixer list and in the on-top flag.
  SetValue(gui, "mixersVisible", BoolArray({false, false}).get());
  SetBool(gui, "essentialsOnTop", false);
  ASSERT_TRUE(Write(folder + "/Short.kesto", copy.get()));

  input->phantomPower()->setValue(false);
  Settle(500);
  ASSERT_EQ(title(), "My Mix*");
  // Drops the packets sent so far, so what is inspected below comes from the recall.
  shelltest::kApp->units[0]->clearRecords();
  ws::test::ScriptModals({ModalAnswer::Button("Don't Save")});
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(folder + "/Renamed.kesto"));
  Settle(500);
  // The last matching packet decides. If the recall sent 0 and then 1 for this input the result is
  // true; 1 and then 0 gives false. Packets count inputs from 0 and "element" from 1, so element 1
  // is matched by index 0.
  bool phantomOn = false;
  for (const sim::Packet& packet : shelltest::kApp->units[0]->receivedPackets())
    if (packet.property() == 5 && packet.index1() == input->element - 1) phantomOn = packet.data() == std::vector<std::uint8_t>{1};
  EXPECT_TRUE(phantomOn);
  EXPECT_EQ(input->phantomPower()->value(), std::optional<bool>(true));
  // Titled by the copy's own name; the stored "sessionName" is the original's.
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("Renamed"));
  // Only the beginning is compared, which allows a "*" after the name.
  EXPECT_EQ(title().rfind("Renamed", 0), 0u) << title();
  EXPECT_TRUE(vc().essentialsWindow->isVisible());
  EXPECT_EQ(vc().essentialsWindow->level(), 4);
  EXPECT_TRUE(vc().primaryWindow->isVisible() || vc().essentialsWindow->isVisible());
  EXPECT_TRUE(content().systemSidebar->isHidden());
  EXPECT_FALSE(vc().systemSidebarButton->toggleState);
  EXPECT_EQ(FindMenuItem("View", "System Settings")->state(), NSControlStateValueOff);
  const auto& buttons = content().channelSidebar->mixerSidebar->mixerButtons;
  ASSERT_EQ(buttons.size(), 4u);
  // The stored list {true, false, true, false} must leave the first and third buttons on, in that
  // order.
  std::vector<std::string> shown;
  for (const auto& button : buttons)
    if (button->toggleState) shown.push_back(button->buttonText());
  EXPECT_EQ(shown, (std::vector<std::string>{buttons[0]->buttonText(), buttons[2]->buttonText()}));

  // Both main windows off: the main window still shows.
  auto hidden = ReadMutable(folder + "/Renamed.kesto");
  // "Renamed" already stores both windows as not visible. Taking away the on-top flag removes the
  // last reason to show the essentials window, and the main window must appear in its place.
  SetBool(MutableChild(hidden.get(), "GUISettingsData"), "essentialsOnTop", false);
  ASSERT_TRUE(Write(folder + "/Hidden.kesto", hidden.get()));
  vc().setEssentialsOnTop(false);
  ws::test::ScriptModals({ModalAnswer::Button("Don't Save")});
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(folder + "/Hidden.kesto"));
  EXPECT_TRUE(vc().primaryWindow->isVisible());
  EXPECT_FALSE(vc().essentialsWindow->isVisible());

  // A list of another length shows every mixer view.
  ws::test::ScriptModals({ModalAnswer::Button("Don't Save")});
  // Two entries against four buttons: the list is not applied to the first two, where both would
  // end up off, but dropped as a whole, and all four are on.
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(folder + "/Short.kesto"));
  for (const auto& button : buttons) EXPECT_TRUE(button->toggleState);
}

// The page comes back after the recall's last comparison of the windows
// with the snapshot: a snapshot just opened on the other page is
// unchanged all the same, and shows its own page.
TEST_F(SnapshotFlows, ASnapshotOpenedOnTheOtherPageIsUnchanged) {
  plug();
  // One snapshot is saved per page. "On IO" is saved last, so the I/O page is showing when the
  // loop opens "On Mixer", and the mixer page when it opens "On IO".
  vc().primarySelectMixerView();
  const std::string onMixer = saveAs("On Mixer");
  vc().primarySelectIOView();
  const std::string onIO = saveAs("On IO");
  struct Case {
    const char* name;
    std::string path;
    bool mixerPage;
  };
  // Each opened from the page the other was saved on.
  for (const Case& c : {Case{"On Mixer", onMixer, true}, Case{"On IO", onIO, false}}) {
    ws::test::ScriptModals({ModalAnswer::Button("Don't Save")});
    snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(c.path));
    // The page is restored with a delay, so the title and the dirty flag are read only after the
    // clock has moved on.
    Settle(500);
    EXPECT_EQ(title(), c.name);
    EXPECT_FALSE(snapshotManager->isSnapshotDirty) << c.name;
    // The two pages exclude each other, so the I/O view is hidden exactly when the mixer page was
    // saved.
    EXPECT_EQ(content().ioView->isHidden(), c.mixerPage) << c.name;
    // A window opened afterwards still marks it.
    vc().displayRemoteWindow(true);
    EXPECT_EQ(title(), std::string(c.name) + "*");
    vc().displayRemoteWindow(false);
    EXPECT_EQ(title(), c.name);
  }
}

// Both kinds of change are made before the save fails, a window and a unit setting, because they
// are tracked separately and either could be cleared too early.
TEST_F(SnapshotFlows, AFailedSaveKeepsTheOpenSnapshotAndItsChanges) {
  plug();
  const std::string path = saveAs("My Mix");
  vc().displayRemoteWindow(true);
  ASSERT_EQ(title(), "My Mix*");
  auto input = MicInput();
  ASSERT_TRUE(input);
  input->phantomPower()->setValue(!*input->phantomPower()->value());
  Settle(500);
  // Makes sure that the unit change has reached the manager. Otherwise the same check after the
  // failed save would prove nothing.
  ASSERT_TRUE(snapshotManager->isModelSnapshotDirty);
  // A folder that is a regular file (no writing below it, even for root).
  std::ofstream(home + "/plain") << "x";
  // The path leads through a regular file, so creating anything below it fails. The second answer
  // closes the alert that reports this.
  ws::test::ScriptModals({ModalAnswer::OK(home + "/plain/Lost"), ModalAnswer::Button("OK")});
  SendAction("saveSnapshotAs:");
  Settle(500);
  ASSERT_EQ(ws::test::ShownModals().size(), 2u);
  EXPECT_EQ(ws::test::ShownModals()[1].message, "The snapshot could not be saved.");
  EXPECT_FALSE(ws::test::ShownModals()[1].informative.empty());
  EXPECT_FALSE(std::filesystem::exists(home + "/plain/Lost.kesto"));
  EXPECT_EQ(title(), "My Mix*");
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("My Mix"));
  EXPECT_EQ(snapshotManager->currentSnapshotPath->path(), path);
  EXPECT_TRUE(snapshotManager->isSnapshotDirty);
  // The plug-in still counts the unit's change as unsaved.
  EXPECT_EQ(audioDevices.front()->snapShotDirty()->value(), std::optional<bool>(true));
  EXPECT_TRUE(snapshotManager->isModelSnapshotDirty);
}

// The layout is stored when the units leave and read back on the next start. The test then wipes
// the defaults to show what a first start does.
TEST_F(SnapshotFlows, TheLayoutIsKeptBetweenRunsAndAFirstStartShowsTheMainWindow) {
  plug();
  // A frame unlike the one set further down, so that the recall can be told from a window that
  // merely stayed where it was.
  vc().primaryWindow->setFrame(NSRect(120, 130, 1250, 640));
  saveAs("My Mix");
  ASSERT_TRUE(shelltest::UnplugAll());
  auto stored = NSUserDefaults::standardUserDefaults()->dictionaryForKey("masterDictionary");
  ASSERT_TRUE(stored);
  // Borrowed from "stored", which must stay alive while the dictionary is read.
  CFDictionaryRef gui = snapshot::DictionaryForKey(stored.get(), "GUISettingsData");
  ASSERT_TRUE(gui);
  // The stored layout belongs to the application and not to a snapshot, so it carries the
  // application's name although "My Mix" was open.
  EXPECT_EQ(StoredString(gui, "sessionName"), "Marivane Control");
  EXPECT_TRUE(snapshot::DictionaryForKey(stored.get(), "ModelSnapshotData"));
  // The units left: no snapshot is open, the title is the application's.
  EXPECT_FALSE(snapshotManager->sessionName);
  EXPECT_EQ(title(), "Marivane Control");

  // The next start puts the frames back.
  vc().primaryWindow->setFrame(NSRect(300, 200, 1200, 600));
  vc().recallWindowPositionsFromPersistentStorage();
  EXPECT_EQ(vc().primaryWindow->frame(), NSRect(120, 130, 1250, 640));

  // First start: nothing stored.
  ResetSnapshots();
  // Closed first, so that only the arrival of the units can make it visible again.
  vc().primaryWindow->close();
  plug();
  EXPECT_TRUE(vc().primaryWindow->isVisible());
  // With nothing stored, all mixer views start off. That differs from a recalled list of the wrong
  // length, which turns them all on.
  for (const auto& button : content().channelSidebar->mixerSidebar->mixerButtons) EXPECT_FALSE(button->toggleState);
}

// Three arrivals in a row: one answered Yes, one answered No, and one after the stored state was
// wiped. Only the last must come without a question.
TEST_F(SnapshotFlows, UnitsComingBackOfferTheSnapshotThatWasOpen) {
  plug();
  saveAs("My Mix");
  ASSERT_TRUE(shelltest::UnplugAll());
  ws::test::ScriptModals({ModalAnswer::Button("Yes")});
  plug();
  ASSERT_EQ(ws::test::ShownModals().size(), 1u);
  EXPECT_EQ(ws::test::ShownModals()[0].message,
            "You previously had a snapshot open. Do you want to reload that snapshot?");
  EXPECT_EQ(ws::test::ShownModals()[0].informative, "Reloading it will discard any unsaved changes.");
  EXPECT_EQ(ws::test::ShownModals()[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("My Mix"));
  EXPECT_EQ(title(), "My Mix");

  ASSERT_TRUE(shelltest::UnplugAll());
  ws::test::ScriptModals({ModalAnswer::Button("No")});
  plug();
  EXPECT_EQ(ws::test::ShownModals().size(), 1u);
  // No leaves the units connected with no snapshot open, so there is no name.
  EXPECT_FALSE(snapshotManager->sessionName);

  // After a plain start nothing is offered (an unscripted alert fails).
  ASSERT_TRUE(shelltest::UnplugAll());
  // Removes what the offer is based on, which makes the next plug look like a plain start.
  ResetSnapshots();
  ws::test::ScriptModals({});
  plug();
  EXPECT_TRUE(ws::test::ShownModals().empty());
}

TEST_F(SnapshotFlows, AFileHandedOverBeforeTheUnitsIsLoadedWhenTheyArrive) {
  plug();
  const std::string path = saveAs("My Mix");
  auto file = ReadMutable(path);
  // True stands for a hidden sidebar here, as in the recall test, so this file asks for the
  // opposite of the stored layout.
  SetBool(MutableChild(file.get(), "GUISettingsData"), "systemSidebarVisible", true);
  ASSERT_TRUE(Write(folder + "/Launch.kesto", file.get()));
  ASSERT_TRUE(shelltest::UnplugAll());
  ResetSnapshots();
  // The stored layout shows the sidebar; the file hides it.
  vc().displaySystemSidebarView(true);
  // Plugging and unplugging once writes the current layout to the defaults, with the sidebar
  // showing. The check below confirms that it was stored as false, so the file's value can win
  // only if it is applied after the layout.
  ASSERT_TRUE(shelltest::PlugUnits({kUnit}));
  ASSERT_TRUE(shelltest::UnplugAll());
  EXPECT_TRUE(StoredBool(snapshot::DictionaryForKey(
                             NSUserDefaults::standardUserDefaults()->dictionaryForKey("masterDictionary").get(),
                             "GUISettingsData"),
                         "systemSidebarVisible") == std::optional<bool>(false));

  ws::test::ScriptModals({});
  // Accepted although there is no unit: the file is kept until one arrives, and the checks around
  // it find no open snapshot until then.
  EXPECT_TRUE(delegate->applicationOpenFile(NSApp, folder + "/Launch.kesto"));
  Settle(100);
  EXPECT_FALSE(snapshotManager->sessionName);  // no unit yet
  // This answer should stay unused on the first arrival. If the reload question did appear it
  // would be answered and recorded, and the check for an empty list would fail.
  ws::test::ScriptModals({ModalAnswer::Button("No")});
  plug();
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("Launch"));
  EXPECT_TRUE(content().systemSidebar->isHidden());
  // The file is what the user asked for: no question about the snapshot
  // that was open last time.
  EXPECT_TRUE(ws::test::ShownModals().empty());
  // The flag must be used up by the first arrival. If it stayed set, later arrivals would be taken
  // for a launch from a file and would skip the reload question.
  EXPECT_FALSE(GLOBALlaunchedFromSnapshotFile);

  // The units' next arrival asks again, as after any other start.
  ASSERT_TRUE(shelltest::UnplugAll());
  // No new script is needed: the "No" queued before the first arrival was not used and answers
  // this question.
  plug();
  ASSERT_EQ(ws::test::ShownModals().size(), 1u);
  EXPECT_EQ(ws::test::ShownModals()[0].buttons, (std::vector<std::string>{"Yes", "No"}));
}

// Mixer 2 on, the other mixer views off: a layout the fresh views of
// arriving units do not have.
void ShowOnlyTheSecondMixer(const std::vector<std::shared_ptr<SquareCircleButton>>& buttons) {
  // Clicks only the buttons that are not yet as wanted, on at index 0 and off elsewhere. From
  // {off, on, on, off} the first three are clicked and the result is {on, off, off, off}; a second
  // call would click nothing.
  for (std::size_t k = 0; k < buttons.size(); ++k)
    if (buttons[k]->toggleState != (k == 0)) ws::test::Click(buttons[k].get());
}

// Takes a copy of the states, so a layout noted earlier can be compared after the views have
// changed.
std::vector<bool> Shown(const std::vector<std::shared_ptr<SquareCircleButton>>& buttons) {
  std::vector<bool> on;
  for (const auto& button : buttons) on.push_back(button->toggleState);
  return on;
}

std::vector<bool> StoredMixersVisible() {
  auto stored = NSUserDefaults::standardUserDefaults()->dictionaryForKey("masterDictionary");
  const snapshot::GUIState gui = snapshot::DecodeGUIState(snapshot::DictionaryForKey(stored.get(), "GUISettingsData"));
  // A missing list becomes an empty one, which does not equal a layout of four buttons, so the
  // comparison fails visibly.
  return gui.mixersVisible.value_or(std::vector<bool>{});
}

TEST_F(SnapshotFlows, AFileHandedOverWhileUnitsAreThereLeavesTheirNextArrivalAsAnyOther) {
  plug();
  // Held by reference across unplugging and plugging, so later reads see the buttons that are
  // there then.
  const auto& buttons = content().channelSidebar->mixerSidebar->mixerButtons;
  ASSERT_EQ(buttons.size(), 4u);
  ShowOnlyTheSecondMixer(buttons);
  const std::vector<bool> layout = Shown(buttons);
  saveAs("My Mix");
  // A copy under another name counts as a different file, so handing it over really opens
  // something.
  std::filesystem::copy_file(folder + "/My Mix.kesto", folder + "/Handed.kesto");
  // The desktop hands a file over to the running application: it opens now.
  ws::test::ScriptModals({});
  EXPECT_TRUE(delegate->applicationOpenFile(NSApp, folder + "/Handed.kesto"));
  Settle(100);
  ASSERT_EQ(title(), "Handed");

  // No comes first on purpose. The question must appear again in the second round, which shows
  // that declining once does not forget the file; Yes then brings "Handed" back.
  for (const char* answer : {"No", "Yes"}) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(shelltest::UnplugAll());
    // Checks what was stored on leaving before the units return. A wrong layout afterwards then
    // points to the way it is restored, not to the way it is saved.
    EXPECT_EQ(StoredMixersVisible(), layout);
    ws::test::ScriptModals({ModalAnswer::Button(answer)});
    plug();
    // The layout the units left with, and the offer to reload the file.
    EXPECT_EQ(Shown(buttons), layout);
    ASSERT_EQ(ws::test::ShownModals().size(), 1u);
    EXPECT_EQ(ws::test::ShownModals()[0].message,
              "You previously had a snapshot open. Do you want to reload that snapshot?");
  }
  EXPECT_EQ(title(), "Handed");
  ASSERT_TRUE(shelltest::UnplugAll());
  EXPECT_EQ(StoredMixersVisible(), layout);
}

TEST_F(SnapshotFlows, UnitsComingBackWhileTheQuitQuestionIsUpLeaveTheLayoutThatIsSaved) {
  plug();
  const auto& buttons = content().channelSidebar->mixerSidebar->mixerButtons;
  ShowOnlyTheSecondMixer(buttons);
  saveAs("My Mix");
  std::filesystem::copy_file(folder + "/My Mix.kesto", folder + "/Handed.kesto");
  EXPECT_TRUE(delegate->applicationOpenFile(NSApp, folder + "/Handed.kesto"));
  Settle(100);
  // Turns the second button on as well, giving {on, on, off, off}. This differs both from the file
  // and from freshly made views, so the save can be traced to the user's layout.
  ws::test::Click(buttons[1].get());
  const std::vector<bool> layout = Shown(buttons);
  ASSERT_EQ(title(), "Handed*");

  std::vector<std::string> asked;
  // Replaces the scripted answers by a function, because the units have to leave and return while
  // the question is still open. It refers to local variables, so scripted answers are put back
  // before the test ends.
  ws::SetModalInterceptor([&](const ws::ModalRecord& alert) {
    asked.push_back(alert.message);
    // Plugging in below may raise the reload question inside this one. It gets "No", so that it
    // does not replace the layout about to be saved.
    if (alert.message != "Save Current Snapshot?") return ModalAnswer::Button("No");
    // The server restarts while the question waits.
    EXPECT_TRUE(shelltest::UnplugAll());
    EXPECT_TRUE(shelltest::PlugUnits({kUnit}));
    return ModalAnswer::Button("Save");
  });
  // The quit goes on with Save once the units are back, so the file is written from views that
  // were rebuilt while the question was up.
  EXPECT_EQ(delegate->applicationShouldTerminate(NSApp), NSTerminateNow);
  ws::test::AnswerModalsByScript(true);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], "Save Current Snapshot?");
  EXPECT_EQ(Shown(buttons), layout);
  const snapshot::GUIState saved =
      snapshot::DecodeGUIState(snapshot::DictionaryForKey(ReadMutable(folder + "/Handed.kesto").get(), "GUISettingsData"));
  // The buttons and the saved file must both hold the layout from before the restart. Had the
  // views' starting state been taken for a user change, it would be written here.
  EXPECT_EQ(saved.mixersVisible.value_or(std::vector<bool>{}), layout);
}

// The waiting file is also the one last open. Opening it again has no effect, so it must not stop
// the stored layout from being restored, as a different file would.
TEST_F(SnapshotFlows, AFileWaitingForTheUnitsThatIsTheSnapshotLastOpenLetsTheLayoutComeBack) {
  plug();
  const auto& buttons = content().channelSidebar->mixerSidebar->mixerButtons;
  ShowOnlyTheSecondMixer(buttons);
  const std::vector<bool> layout = Shown(buttons);
  const std::string path = saveAs("My Mix");
  ASSERT_TRUE(shelltest::UnplugAll());
  // Handed over while no unit is there: it waits for them, and is the
  // file already open last, which opening again leaves alone.
  EXPECT_TRUE(delegate->applicationOpenFile(NSApp, path));
  ws::test::ScriptModals({ModalAnswer::Button("Yes")});
  plug();
  EXPECT_EQ(Shown(buttons), layout);
  // One question for both reasons to open the file: it is waiting, and it was open last.
  ASSERT_EQ(ws::test::ShownModals().size(), 1u);
  EXPECT_EQ(title(), "My Mix");
}

// Re-entry test: plugging in raises the question, and while it is up two more arrivals happen.
// Those must join the question already showing and not put another on top.
TEST_F(SnapshotFlows, UnitsComingAndGoingWhileTheReloadQuestionIsUpAskNoSecondOne) {
  plug();
  saveAs("My Mix");
  ASSERT_TRUE(shelltest::UnplugAll());
  int asked = 0;
  // Zero only for the outermost question. Without it a nested question would unplug and plug again
  // in turn, and a failure would become endless recursion instead of a count above 1.
  int depth = 0;
  ws::SetModalInterceptor([&](const ws::ModalRecord& alert) {
    EXPECT_EQ(alert.message, "You previously had a snapshot open. Do you want to reload that snapshot?");
    ++asked;
    // While the first question waits, the units leave and come back twice.
    if (depth++ == 0) {
      for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(shelltest::UnplugAll());
        EXPECT_TRUE(shelltest::PlugUnits({kUnit}));
      }
    }
    --depth;
    return ModalAnswer::Button("Yes");
  });
  plug();
  ws::test::AnswerModalsByScript(true);
  // Three arrivals in all, the outer one and two from inside the question, and one question.
  EXPECT_EQ(asked, 1);
  // The answer applies to the units there are now.
  EXPECT_EQ(title(), "My Mix");
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("My Mix"));
}

TEST_F(SnapshotFlows, SaveCurrentGUIStateNeedsAUnitAndNamesTheApplication) {
  // With no unit connected there is no layout to keep, so the defaults must stay without an entry.
  snapshotManager->saveCurrentGUIState();
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->objectForKey("masterDictionary"));
  plug();
  saveAs("My Mix");
  // Called directly this time, with a snapshot open. It must write the application's name into the
  // stored copy without renaming the snapshot itself.
  snapshotManager->saveCurrentGUIState();
  auto stored = NSUserDefaults::standardUserDefaults()->dictionaryForKey("masterDictionary");
  ASSERT_TRUE(stored);
  EXPECT_EQ(StoredString(snapshot::DictionaryForKey(stored.get(), "GUISettingsData"), "sessionName"),
            "Marivane Control");
  // The title of the open snapshot stays.
  EXPECT_EQ(title(), "My Mix");
}

// The talkback configuration the helper publishes: two microphones; the
// first is the plug-in's default choice (built in, a microphone).
cf::CFPtr<CFDictionaryRef> TalkbackConfiguration() {
  // Builds one device entry and hands its ownership to the caller. The dictionary retains the
  // values, so the local strings and the number may go when the lambda returns.
  auto entry = [](const char* name, const char* uid, FourCharCode transport) {
    cf::CFPtr<CFMutableDictionaryRef> e(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    cf::CFPtr<CFStringRef> n(cf::CreateString(name)), u(cf::CreateString(uid)), m(cf::CreateString("Maker"));
    CFDictionarySetValue(e.get(), CFSTR("name"), n.get());
    CFDictionarySetValue(e.get(), CFSTR("deviceUID"), u.get());
    CFDictionarySetValue(e.get(), CFSTR("manufName"), m.get());
    const SInt64 code = transport;
    cf::CFPtr<CFNumberRef> t(CFNumberCreate(nullptr, kCFNumberSInt64Type, &code));
    CFDictionarySetValue(e.get(), CFSTR("transportType"), t.get());
    return e;
  };
  auto first = entry("Built-in Microphone", "mic-1", FourCC("bltn"));
  auto second = entry("Desk Microphone", "mic-2", FourCC("usb "));
  const void* items[] = {first.get(), second.get()};
  // The array and then the dictionary retain what they are given, so the entries outlive the local
  // pointers that made them.
  cf::CFPtr<CFArrayRef> devices(CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
  const void* key = CFSTR("devices");
  const void* value = devices.get();
  return cf::CFPtr<CFDictionaryRef>(
      CFDictionaryCreate(nullptr, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// The helper publishes the same talkback sources at each of its starts:
// with the source in force among them, the open snapshot is unchanged;
// the user's choice of another source is a change.
TEST_F(SnapshotFlows, TalkbackSourcesPublishedAgainLeaveTheSnapshotUnchanged) {
  plug();
  // The configuration is set on the system device above the unit, reached through the unit's weak
  // parent pointer. The lock fails if that device has gone, hence the check.
  auto unit = std::dynamic_pointer_cast<AudioSubDevice>(audioDevices.front());
  ASSERT_TRUE(unit);
  std::shared_ptr<AudioDevice> system = unit->parent.lock();
  ASSERT_TRUE(system);
  system->_talkBackConfiguration()->setValue(TalkbackConfiguration());
  // The sources are listed some time after the configuration is set, so the test waits until both
  // are there before it reads the selection.
  ASSERT_TRUE(SettleUntil([&] {
    auto ids = system->talkBackSource()->IDs();
    return ids && ids->size() == 2;
  })) << "the sources were not listed";
  // The starting choice is the first entry. It has to be in force before the save, or selecting it
  // later would count as a change.
  ASSERT_EQ(system->talkBackSource()->selectedIndex(), std::optional<int>(0));
  saveAs("My Mix");
  ASSERT_EQ(title(), "My Mix");

  // The plug-in's own choice in force.
  system->_talkBackConfiguration()->setValue(TalkbackConfiguration());
  Settle(500);
  EXPECT_EQ(title(), "My Mix");
  EXPECT_FALSE(snapshotManager->isSnapshotDirty);

  // The user's choice.
  system->talkBackSource()->setSelectedIndex(1);
  Settle(500);
  EXPECT_EQ(title(), "My Mix*");
  // Saves the second source as the new reference, so that publishing again is tried with a choice
  // that is not the plug-in's own.
  SendAction("saveSnapshot:");
  Settle(500);
  ASSERT_EQ(title(), "My Mix");
  system->_talkBackConfiguration()->setValue(TalkbackConfiguration());
  Settle(500);
  // Publishing again must keep the user's index 1 and not fall back to the default 0. Either
  // outcome could leave the title looking right for a moment, so both are checked.
  EXPECT_EQ(system->talkBackSource()->selectedIndex(), std::optional<int>(1));
  EXPECT_EQ(title(), "My Mix");
  EXPECT_FALSE(snapshotManager->isSnapshotDirty);
}

// Units back, the reload question answered No: no snapshot is open, and
// File > Open Snapshot of that file opens it.
TEST_F(SnapshotFlows, AfterNoToTheReloadQuestionTheFileOpensAgain) {
  plug();
  const std::string path = saveAs("My Mix");
  ASSERT_TRUE(shelltest::UnplugAll());
  ws::test::ScriptModals({ModalAnswer::Button("No")});
  plug();
  ASSERT_EQ(ws::test::ShownModals().size(), 1u);
  // Declining must clear the open snapshot completely. A path left behind would make the next open
  // of this file look like opening what is already open, which does nothing.
  EXPECT_FALSE(snapshotManager->sessionName);
  EXPECT_EQ(title(), "Marivane Control");

  // One answer is enough: with no snapshot open there is nothing to save, so only the panel
  // appears.
  ws::test::ScriptModals({ModalAnswer::OK(path)});
  SendAction("openSnapshot:");
  Settle(500);
  EXPECT_EQ(snapshotManager->sessionName, std::optional<std::string>("My Mix"));
  EXPECT_EQ(title(), "My Mix");
  // The units leave and come back again: the question is asked again.
  ASSERT_TRUE(shelltest::UnplugAll());
  ws::test::ScriptModals({ModalAnswer::Button("Yes")});
  plug();
  EXPECT_EQ(ws::test::ShownModals().size(), 1u);
  EXPECT_EQ(title(), "My Mix");
}

// Save As answered after the units left: nothing is written, and an alert
// says so and why; the title and the open snapshot stay as they were.
TEST_F(SnapshotFlows, SaveAsWithoutUnitsSaysNothingWasSaved) {
  plug();
  const std::string kept = saveAs("My Mix");
  std::vector<ws::ModalRecord> shown;
  ws::SetModalInterceptor([&](const ws::ModalRecord& modal) {
    shown.push_back(modal);
    if (modal.kind == "save") {
      // The units are still there when the panel opens and gone when it is answered. Whether there
      // is anything to save must therefore be decided after the panel closes.
      EXPECT_TRUE(shelltest::UnplugAll());  // while the panel is up
      return ModalAnswer::OK(folder + "/Gone");
    }
    return ModalAnswer::Button("OK");
  });
  SendAction("saveSnapshotAs:");
  Settle(200);
  ws::test::AnswerModalsByScript(true);
  // The chosen name must not leave an empty or partial file behind.
  EXPECT_FALSE(std::filesystem::exists(folder + "/Gone.kesto"));
  ASSERT_EQ(shown.size(), 2u) << "the panel, then an alert";
  EXPECT_EQ(shown[0].kind, "save");
  EXPECT_EQ(shown[1].kind, "alert");
  EXPECT_EQ(shown[1].message, "The snapshot could not be saved.");
  EXPECT_NE(shown[1].informative.find("No Zelnar Thunderbolt devices are connected"), std::string::npos)
      << shown[1].informative;
  EXPECT_EQ(shown[1].buttons, std::vector<std::string>{"OK"});
  ASSERT_TRUE(snapshotManager->currentSnapshotPath);
  // The open snapshot still points to its old file and not to the name picked in the panel.
  EXPECT_EQ(snapshotManager->currentSnapshotPath->path(), kept);
}

}  // namespace
}  // namespace snapshottest
