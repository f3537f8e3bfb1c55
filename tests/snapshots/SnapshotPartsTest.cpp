// The pieces around the snapshot files: the stereo pair names, the File
// menu's "Save..." switch, the template panel, the template catalogue and
// the typed reading of a window state.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "SnapshotFixture.h"
#include "../support/ProcessDirectory.h"

namespace snapshottest {
namespace {

// The part the two names share is written once: "Analog 9" and "Analog 10" give "Analog 9-10",
// while "Main 1" and "Aux 2" share nothing and are both kept whole. A missing side counts as empty
// text, so only the right name "R" gives "-R". A leading blank before a number is lost, but the
// double blank inside "Analog  1" stays. The twenty-digit name is too large for a 64-bit integer
// and must still come out digit for digit.
TEST(StereoString, NamesAPairFromItsTwoChannels) {
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> left, right;
    std::string name;
  } cases[] = {
      {"1", "2", "1-2"},
      {"Analog 1", "Analog 2", "Analog 1-2"},
      {"Analog 9", "Analog 10", "Analog 9-10"},
      {"Mic L", "Mic R", "Mic L-R"},
      {"Main 1", "Aux 2", "Main 1-Aux 2"},
      {"Analog1", "Analog2", "Analog1-2"},
      {"Out", "Out", "Out"},
      {none, none, ""},
      {none, "R", "-R"},
      {"+3", "-4", "+3--4"},
      {" 3", "4", "3-4"},
      {"Analog  1", "Analog  2", "Analog  1-2"},
      {"99999999999999999999", "1", "99999999999999999999-1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stereoString(c.left, c.right), c.name) << c.left.value_or("<none>") << " / " << c.right.value_or("<none>");
}

using SnapshotParts = SnapshotTest;

TEST_F(SnapshotParts, TheSaveItemCanBeSwitchedOff) {
  plug();
  NSMenuItem* save = FindMenuItem("File", "Save...");
  ASSERT_TRUE(save);
  NSMenu* file = save->menu();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->isItemEnabledNow(save));
  // Switching off works by emptying the item's action, and the menu then reports the item as
  // disabled. Switching on has to put the same selector back, or the item would stay dead.
  setSaveMenuItemEnabled(false);
  EXPECT_TRUE(save->action().empty());
  EXPECT_FALSE(file->isItemEnabledNow(save));
  setSaveMenuItemEnabled(true);
  EXPECT_EQ(save->action(), "saveSnapshot:");
  EXPECT_TRUE(file->isItemEnabledNow(save));
}

TEST_F(SnapshotParts, TheTemplatePanelOnlyBringsTheMainWindowBack) {
  SnapshotsWindow& panel = *vc().snapshotsWindow;
  SnapshotsMainView& view = *panel.snapshotsMainView;
  EXPECT_EQ(panel.title(), "Snapshot Templates");
  EXPECT_EQ(view.frame(), NSRect(0, 0, 720, 520));
  EXPECT_EQ(view.snapshotsWindowTitle->string(), "Zelnar Marivane Control");
  EXPECT_EQ(view.snapshotsWindowSubtitle->string(), "Choose a Template to get started");
  EXPECT_EQ(view.LoadButton->frame(), NSRect(160, 474, 100, 20));
  EXPECT_EQ(view.cancelButton->frame(), NSRect(280, 474, 100, 20));
  // The check box exists but sits in no view, so the end of this test sets its state and calls its
  // callback directly.
  EXPECT_FALSE(view.showSnapshotWindowButton->superview());
  EXPECT_TRUE(view.pravenaLabelTitleA->isHidden());

  // While the main window shows, Cancel does nothing; Load never does.
  view.buttonClicked(view.LoadButton.get());
  // Load is pressed once with the main window showing and once with it closed. Only the closed
  // case can reveal a Load that brings the window back.
  vc().primaryWindow->close();
  view.buttonClicked(view.LoadButton.get());
  EXPECT_FALSE(vc().primaryWindow->isVisible());
  // The menu mark is cleared first, so that the On state found below can only come from the Cancel
  // click.
  setMenuItemState("Window", "Primary", 0);
  view.buttonClicked(view.cancelButton.get());
  EXPECT_TRUE(vc().primaryWindow->isVisible());
  EXPECT_EQ(FindMenuItem("Window", "Primary")->state(), NSControlStateValueOn);

  auto defaults = NSUserDefaults::standardUserDefaults();
  // Setting the state in code stands in for a click, and the callback then reads it from the
  // button. The preference is stored as the text "YES" or "NO", which is why it is read back with
  // stringForKey.
  view.showSnapshotWindowButton->setState(NSControlStateValueOn);
  view.checkBoxButtonCallback(view.showSnapshotWindowButton.get());
  EXPECT_EQ(defaults->stringForKey("ShowSnapshotWindow"), std::optional<std::string>("YES"));
  view.showSnapshotWindowButton->setState(NSControlStateValueOff);
  view.checkBoxButtonCallback(view.showSnapshotWindowButton.get());
  EXPECT_EQ(defaults->stringForKey("ShowSnapshotWindow"), std::optional<std::string>("NO"));
}

TEST_F(SnapshotParts, TheFirstResponderIsWhereAnUntargetedActionStarts) {
  vc().primaryWindow->makeKeyAndOrderFront(nullptr);
  // Pending events are handled before the key window is asked for, here and again after the
  // windows close.
  ws::test::Drain();
  ASSERT_EQ(NSApp->keyWindow(), vc().primaryWindow.get());
  EXPECT_EQ(currentFirstResponder(), vc().primaryWindow->firstResponder());
  // With no window in front the query ends at the application.
  for (NSWindow* window : NSApp->windows()) window->close();
  ws::test::Drain();
  // Both must be gone, since a remaining key or main window could supply a responder before the
  // application is reached.
  ASSERT_FALSE(NSApp->keyWindow());
  ASSERT_FALSE(NSApp->mainWindow());
  EXPECT_EQ(currentFirstResponder(), NSApp);
}

TEST(TemplateCatalogue, ReadsEveryEntryOfEveryElement) {
  auto manager = std::make_shared<SnapshotManager>();
  auto parser = std::make_shared<NSXMLParser>(std::string(
      "<CATALOGUE>"
      "<SNAPSHOTELEMENT ElementKey=\"k1\">"
      "<SNAPSHOTINFO title=\"Tracking\" description=\"d\" imageName=\"i\" snapshotFilePath=\"/t.kesto\"/>"
      "</SNAPSHOTELEMENT>"
      "<SNAPSHOTINFO title=\"outside\"/>"
      "<SNAPSHOTELEMENT ElementKey=\"k2\"><SNAPSHOTINFO title=\"Mixing\"><note/></SNAPSHOTINFO>"
      "<snapshotinfo title=\"case\"/></SNAPSHOTELEMENT>"
      "</CATALOGUE>"));
  // The delegate pointer shares ownership with manager, so both refer to one object and the
  // results can be read from manager after the parse.
  parser->setDelegate(std::shared_ptr<NSXMLParserDelegate>(manager, manager.get()));
  ASSERT_TRUE(parser->parse());
  // The three are "Tracking", "Mixing" and the note inside "Mixing". The entry outside any
  // SNAPSHOTELEMENT and the lower-case one add nothing, so element names are matched by case. The
  // size is asserted because the lines below index the list.
  ASSERT_EQ(manager->thumbnailInfo.size(), 3u);
  const SnapshotThumbnailInfo& first = manager->thumbnailInfo[0];
  EXPECT_EQ(first.title, "Tracking");
  EXPECT_EQ(first.description, "d");
  EXPECT_EQ(first.imageName, "i");
  EXPECT_EQ(first.snapshotPath, "/t.kesto");
  EXPECT_EQ(first.elementKey, "k1");
  // The element inside an entry adds one more, its missing attributes empty.
  EXPECT_EQ(manager->thumbnailInfo[1].title, "Mixing");
  EXPECT_EQ(manager->thumbnailInfo[1].elementKey, "k2");
  EXPECT_EQ(manager->thumbnailInfo[2].title, "");
  EXPECT_EQ(manager->thumbnailInfo[2].elementKey, "k2");
  // Both flags are down again after the last closing tag, so no element is still counted as open.
  EXPECT_FALSE(manager->readingSnapshotElement);
  EXPECT_FALSE(manager->readingSnapshotInfo);
}

TEST(GUIStateRecord, KeepsOnlyValuesOfTheirOwnType) {
  auto gui = cf::CFPtr<CFMutableDictionaryRef>(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  SetBool(gui.get(), "essentialsVisible", true);
  cf::CFPtr<CFStringRef> text(cf::CreateString("true"));
  // The text "true" is no boolean, and the decoder must not convert it.
  SetValue(gui.get(), "remoteVisible", text.get());
  const double x = 12.5;
  cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberDoubleType, &x));
  // One number goes under four more keys as well, and only this key expects a number. The flag,
  // the frame and the name must therefore come out empty.
  SetValue(gui.get(), "mixerScrollPointX", number.get());
  SetValue(gui.get(), "helpVisible", number.get());
  SetValue(gui.get(), "primaryFrame", number.get());
  SetValue(gui.get(), "sessionName", number.get());
  // One element of the wrong type drops the whole list, not just that element.
  const void* mixed[] = {kCFBooleanTrue, text.get()};
  cf::CFPtr<CFArrayRef> list(CFArrayCreate(nullptr, mixed, 2, &kCFTypeArrayCallBacks));
  SetValue(gui.get(), "mixersVisible", list.get());

  const snapshot::GUIState state = snapshot::DecodeGUIState(gui.get());
  EXPECT_EQ(state.essentialsVisible, std::optional<bool>(true));
  EXPECT_FALSE(state.remoteVisible);
  EXPECT_FALSE(state.helpVisible);
  EXPECT_EQ(state.mixerScrollPointX, std::optional<double>(12.5));
  EXPECT_FALSE(state.mixerScrollPointY);
  EXPECT_FALSE(state.primaryFrame);
  EXPECT_FALSE(state.sessionName);
  // Presence is kept apart from the value: the key was there, but its list could not be used. A
  // null dictionary, tried last, leaves even this false.
  EXPECT_TRUE(state.mixersVisiblePresent);
  EXPECT_FALSE(state.mixersVisible);

  SetValue(gui.get(), "mixersVisible", BoolArray({true, false}).get());
  EXPECT_EQ(snapshot::DecodeGUIState(gui.get()).mixersVisible, (std::optional<std::vector<bool>>({true, false})));
  EXPECT_FALSE(snapshot::DecodeGUIState(nullptr).mixersVisiblePresent);
}

// The root must be a dictionary whose values are all dictionaries. Neither key is required, so an
// empty root passes, while one integer beside two good entries fails the whole file. Cut-off and
// empty input fail too.
TEST(SnapshotShape, TheRootHoldsDictionariesOnly) {
  const std::string inner = "<key>ModelSnapshotData</key><dict/><key>GUISettingsData</key><dict/>";
  const struct {
    std::string xml;
    bool ok;
  } cases[] = {
      {"<plist version=\"1.0\"><dict>" + inner + "</dict></plist>", true},
      {"<plist version=\"1.0\"><dict></dict></plist>", true},
      {"<plist version=\"1.0\"><dict>" + inner + "<key>x</key><integer>1</integer></dict></plist>", false},
      {"<plist version=\"1.0\"><array/></plist>", false},
      {"<plist version=\"1.0\"><dict>" + inner, false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto root = snapshot::ParseSnapshotData(reinterpret_cast<const std::uint8_t*>(c.xml.data()), c.xml.size(), &error);
    EXPECT_EQ(static_cast<bool>(root), c.ok) << c.xml;
    // The error text is filled exactly when no root is returned, so a caller can show it after
    // each failure.
    EXPECT_EQ(error.empty(), c.ok) << c.xml;
  }
}


// A snapshot is read only from a regular file of a snapshot's size: a FIFO
// (which nobody writes to) and a huge file are refused at once, each with
// its reason; a good file reads.
TEST(SnapshotShape, OnlyARegularFileOfASnapshotsSizeIsRead) {
  std::string pattern = testsupport::TemporaryPattern("marivane-snapshot-XXXXXX");
  // mkdtemp replaces the X characters in the string itself, so the directory's name may be copied
  // only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string good = dir + "/good.kesto", fifo = dir + "/fifo.kesto", huge = dir + "/huge.kesto",
                    folder = dir + "/folder.kesto", missing = dir + "/missing.kesto";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. One of the two keys is enough for a readable snapshot.
  std::ofstream(good) << "<plist version=\"1.0\"><dict><key>GUISettingsData</key><dict/></dict></plist>";
  // A plain blocking open for reading would wait here for a writer that never comes, and the test
  // would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // Sparse: 300 MB that take no disk.
    std::ofstream(huge) << "<plist";
    // 300 << 20 is 314,572,800 bytes. Only the few written at the start hold data.
    std::filesystem::resize_file(huge, std::uintmax_t{300} << 20);
  }
  std::filesystem::create_directory(folder);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {fifo, "FIFO"}, {huge, "larger than"}, {folder, "folder"}, {missing, "no such file"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(snapshot::ReadSnapshotFile(c.path, &error)) << c.path;
    // Only a fragment is looked for, so the rest of the message may change freely.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
  }
  std::string error;
  EXPECT_TRUE(snapshot::ReadSnapshotFile(good, &error)) << error;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace snapshottest
