// The system settings sidebar, the insert-label panel and the remote
// assignment view against the model's fake audio server: values present,
// absent and out of range, what a pick writes and what it does not.
#include <gtest/gtest.h>

#include <tuple>

#include "AppGlobals.h"
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "DeviceTestSupport.h"
#include "InsertsWindow.h"
#include "RemoteWindow.h"
#include "SystemSidebarView.h"
#include "../support/HeadlessEnvironment.h"
#include "ui/Testing.h"

// The file's own helpers, apart from those of the other files built with it.
namespace sidebar_views_test {
namespace {

// Feeds the failure message of EXPECT_FRAME; the comparison itself uses NSRect's own equality.
std::string Text(const NSRect& r) {
  return std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + " " + std::to_string(r.size.width) + "x" +
         std::to_string(r.size.height);
}
// A macro, not a function, so that a failure is reported at the caller's line. On failure `r` is
// evaluated a second time for the message, so pass an expression without side effects.
#define EXPECT_FRAME(r, x, y, w, h) EXPECT_EQ((r), NSRect(x, y, w, h)) << Text(r)

// The colours of the filled shapes (not rectangles) a view drew.
std::vector<NSColor> PathFills(const ws::DrawRecording& ops, const NSView* view) {
  std::vector<NSColor> out;
  for (const auto& op : ws::test::OpsOfKind(ws::test::OpsOf(ops, view), ws::DrawOp::Kind::FillPath))
    out.push_back(op.color);
  return out;
}

// The rectangles come back in drawing order, so a test that compares the whole list also fixes the
// order in which they are painted.
std::vector<NSRect> RectFills(const ws::DrawRecording& ops, const NSView* view, int r, int g, int b) {
  std::vector<NSRect> out;
  for (const auto& op : ws::test::OpsOfKind(ws::test::OpsOf(ops, view), ws::DrawOp::Kind::FillRect))
    if (ws::test::SameColor(op.color, r, g, b)) out.push_back(op.rect);
  return out;
}

// Titles stand in menu order, so a position in the result is the index that Pick() takes.
std::vector<std::string> Titles(CustomMenuButton& button) {
  std::vector<std::string> out;
  for (const auto& item : button.menuView()->menuItems) out.push_back(item->title);
  return out;
}

// A pick in a menu button's pop-up, as the user's choice makes it.
void Pick(CustomMenuButton& button, NSInteger index) { button.menuView()->setSelectedIndex(index); }

// The sidebar and the remote view take no device in populate(); useDevice() hands them one through
// the global audioDevices list. That list outlives a test, so it is emptied on both sides of each
// one, and a test that never calls useDevice() runs with no device at all.
class SidebarFakeTest : public DeviceModelTest {
 protected:
  void SetUp() override {
    DeviceModelTest::SetUp();
    audioDevices.clear();
  }
  void TearDown() override {
    // The list lets go of its devices before the base fixture tears down, the reverse of the order
    // in SetUp().
    audioDevices.clear();
    DeviceModelTest::TearDown();
  }
  // Stores the ids as one run of UInt32 in host byte order, the plain array form of a Core Audio
  // list property: {1, 2} becomes 8 bytes. An empty vector stores an empty value.
  void setIDs(const char* sel, const std::vector<UInt32>& ids) {
    const auto* p = reinterpret_cast<const UInt8*>(ids.data());
    server->setBytes(kDevice, Code(sel), std::vector<UInt8>(p, p + ids.size() * sizeof(UInt32)));
  }
  // A device reports its rates as ranges, so each single rate becomes a range whose minimum and
  // maximum are equal: 44100 is stored as {44100, 44100}.
  void setRates(const std::vector<Float64>& rates) {
    std::vector<AudioValueRange> ranges;
    for (Float64 r : rates) ranges.push_back({r, r});
    const auto* p = reinterpret_cast<const UInt8*>(ranges.data());
    server->setBytes(kDevice, FourCC("nsr#"), std::vector<UInt8>(p, p + ranges.size() * sizeof(AudioValueRange)));
  }
  // A system device with a value for every row.
  void scriptSystem() {
    // Clock source ids start at 1 while menu positions start at 0: the current id 2 is the item at
    // position 1, "S/PDIF".
    server->setRaw<UInt32>(kDevice, FourCC("csrc"), 2);
    setIDs("csc#", {1, 2});
    server->setNames(kDevice, FourCC("lcsn"), {{1, "Internal"}, {2, "S/PDIF"}});
    server->setRaw<Float64>(kDevice, FourCC("nsrt"), 48000.0);
    setRates({44100, 48000, 96000});
    // The two hold values are menu positions: 2 selects "Infinite" for the peak hold and 1 selects
    // "2 seconds" for the over hold.
    server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), 2);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEs5"), 1);
    // Each triple names the properties for a row's current id, its list of ids and their names.
    // The current id is 0, so the first item is in force.
    for (auto [cur, list, names] :
         {std::tuple{"Atsi", "Atsl", "Atsn"}, std::tuple{"Atdi", "Atdl", "Atdn"}, std::tuple{"AEmo", "AEos", "AEon"}}) {
      server->setCustomValue<UInt32>(kDevice, Code(cur), 0);
      server->setCustomArray(kDevice, Code(list), {0, 1});
      // The names are built from the row's own selector, so a row bound to another row's property
      // would show a recognisably different caption.
      server->setNames(kDevice, Code(names), {{0, std::string(cur) + " 0"}, {1, std::string(cur) + " 1"}});
    }
    server->setCustomString(kDevice, FourCC("AEs3"), "Ready");
  }
  // The tests script the server first and create the device afterwards; later changes to a value
  // or a list are announced with notice().
  void useDevice() {
    device = AudioDevice::create(kDevice);
    audioDevices = {device};
  }
  std::shared_ptr<AudioDevice> device;
};

// The y of each row's button, in row order. Rows go in pairs: the step grows to 50 between pairs
// (133 to 183, 219 to 269, 307 to 357), which leaves room for a separator.
constexpr CGFloat kRowY[] = {95, 133, 183, 219, 269, 307, 357};

TEST_F(SidebarFakeTest, BeforeAnyDeviceTheSidebarShowsItsPlaceholdersAndWritesNothing) {
  // The rectangle passed in is deliberately unlike the expected one: the sidebar sets its own
  // frame whatever it is given.
  SystemSidebar sidebar(NSRect(5, 5, 300, 300));
  EXPECT_FRAME(sidebar.frame(), 100, 100, 130, 100);
  EXPECT_EQ(sidebar.descriptor, "") << "the base view's fields keep their defaults";
  EXPECT_EQ(sidebar.header->channelLabel->stringValue(), "System");
  EXPECT_EQ(sidebar.statusLabel->stringValue(), "No System");
  const char* captions[] = {"Clock Source",    "Sample Rate",          "Peak Hold",      "Over Hold",
                            "Talkback Source", "Talkback Destination", "Keyboard Volume"};
  // These captions differ in spelling from the menu titles filled from the model ("2 Seconds"
  // against "2 seconds", "44.1 kHz" against "44.1kHz"), so a placeholder cannot pass for a value
  // that was read.
  const char* placeholders[] = {"Internal", "44.1 kHz", "2 Seconds", "2 Seconds", "Pravena 20", "Playback 1-2",
                                "Main out"};
  for (int r = 0; r < SystemSidebar::kRowCount; ++r) {
    SCOPED_TRACE(r);
    EXPECT_FRAME(sidebar.rowButton(r)->frame(), 11, kRowY[r], 108, 16);
    EXPECT_FRAME(sidebar.rowLabel(r)->frame(), 0, kRowY[r] - 12, 130, 12);
    EXPECT_EQ(sidebar.rowLabel(r)->stringValue(), captions[r]);
    EXPECT_EQ(sidebar.rowButton(r)->drawnCaption(), placeholders[r]);
  }

  // With audioDevices empty, both filling the rows and handling a click must return without
  // touching the server.
  sidebar.populate();
  sidebar.buttonClicked(sidebar.clockSourceButton.get());
  EXPECT_TRUE(server->writes().empty());
  EXPECT_EQ(server->reads(FourCC("csrc")), 0);

  ASSERT_EQ(sidebar.helpRegions.size(), 7u);
  // The eighth help region, for the status display, is added by drawing. Three passes show that
  // repeated drawing leaves one such region instead of adding one each time.
  for (int pass = 0; pass < 3; ++pass) {
    const auto ops = ws::test::Record(&sidebar);
    const auto fills = PathFills(ops, &sidebar);
    ASSERT_EQ(fills.size(), 1u);
    // The light is red because "No System" is not the text "Ready".
    EXPECT_TRUE(ws::test::SameColor(fills[0], 237, 28, 36));
  }
  ASSERT_EQ(sidebar.helpRegions.size(), 8u);
  // A row's region covers its label and its button together: it starts 12 above the button and is
  // 12 + 16 = 28 high.
  for (int r = 0; r < SystemSidebar::kRowCount; ++r) EXPECT_FRAME(sidebar.helpRegions[r].helpRegion, 11, kRowY[r] - 12, 108, 28);
  EXPECT_EQ(sidebar.helpRegions[7].helpReferenceKey, "SystemStatusDisplay");
  EXPECT_FRAME(sidebar.helpRegions[7].helpRegion, 11, 26, 108, 46);
}

TEST_F(SidebarFakeTest, RowsFollowTheModelAndHideWithoutAValue) {
  scriptSystem();
  // Taking away one property of an otherwise complete device leaves exactly one row without a
  // value, so its neighbours can be checked for staying as they were.
  server->remove(kDevice, FourCC("AEs5"));
  useDevice();
  SystemSidebar sidebar;
  sidebar.populate();
  EXPECT_EQ(sidebar.clockSourceButton->drawnCaption(), "S/PDIF");
  EXPECT_EQ(sidebar.sampleRateButton->drawnCaption(), "48kHz");
  EXPECT_EQ(sidebar.peakHoldButton->drawnCaption(), "Infinite");
  EXPECT_EQ(sidebar.talkbackSourceButton->drawnCaption(), "Atsi 0");
  EXPECT_EQ(Titles(*sidebar.peakHoldButton), (std::vector<std::string>{"Off", "2 seconds", "Infinite"}));
  // No over-hold value: its button and caption hide, its help region stays
  // and nothing else moves.
  EXPECT_TRUE(sidebar.overHoldButton->isHidden());
  EXPECT_TRUE(sidebar.overHoldLabel->isHidden());
  EXPECT_FALSE(sidebar.peakHoldButton->isHidden());
  EXPECT_EQ(sidebar.helpRegions[SystemSidebar::OverHold].helpReferenceKey, "OverHoldMenu");
  EXPECT_FALSE(sidebar.helpRegions[SystemSidebar::OverHold].isHidden);
  EXPECT_FRAME(sidebar.keyboardVolumeButton->frame(), 11, 357, 108, 16);

  // A hold value above 2 hides the row as no value does.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), 3);
  // The row follows the notice by itself; populate() is not called again, here or when the value
  // returns to 0.
  notice(FourCC("AEs6"));
  EXPECT_TRUE(sidebar.peakHoldButton->isHidden());
  EXPECT_TRUE(sidebar.peakHoldLabel->isHidden());
  server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), 0);
  notice(FourCC("AEs6"));
  EXPECT_FALSE(sidebar.peakHoldButton->isHidden());
  EXPECT_EQ(sidebar.peakHoldButton->drawnCaption(), "Off");

  // The separators under rows 2, 4 and 6, and the light after the text.
  const auto ops = ws::test::Record(&sidebar);
  const auto separators = RectFills(ops, &sidebar, 62, 62, 62);
  // Each line lies 12 below the bottom of the button above it: 133 + 16 + 12 = 161, 219 + 16 + 12
  // = 247 and 307 + 16 + 12 = 335.
  EXPECT_EQ(separators, (std::vector<NSRect>{NSRect(11, 161, 108, 1), NSRect(11, 247, 108, 1), NSRect(11, 335, 108, 1)}));
  struct Case {
    const char* text;
    bool green;
  };
  // Only the exact text "Ready" turns the light green. The comparison is case-sensitive, and an
  // empty status counts as not ready although the label shows it as it is.
  for (const Case& c : {Case{"Ready", true}, Case{"Clock Mismatch", false}, Case{"ready", false}, Case{"", false}}) {
    server->setCustomString(kDevice, FourCC("AEs3"), c.text);
    notice(FourCC("AEs3"));
    EXPECT_EQ(sidebar.statusLabel->stringValue(), c.text);
    const auto fills = PathFills(ws::test::Record(&sidebar), &sidebar);
    ASSERT_EQ(fills.size(), 1u) << c.text;
    EXPECT_TRUE(c.green ? ws::test::SameColor(fills[0], 57, 181, 74) : ws::test::SameColor(fills[0], 237, 28, 36))
        << c.text;
  }
}

TEST_F(SidebarFakeTest, OfferedSourcesAreListedAgainAtTheNextSyncAndTheRatesStay) {
  scriptSystem();
  useDevice();
  SystemSidebar sidebar;
  sidebar.populate();
  // A new clock source: row 1 is filled again.
  setIDs("csc#", {1, 2, 3});
  server->setNames(kDevice, FourCC("lcsn"), {{1, "Internal"}, {2, "S/PDIF"}, {3, "Word Clock"}});
  // The names were replaced before this notice, so the refill it causes finds a name for id 3. The
  // current id is still 2, and the caption stays "S/PDIF".
  notice(FourCC("csc#"));
  EXPECT_EQ(Titles(*sidebar.clockSourceButton), (std::vector<std::string>{"Internal", "S/PDIF", "Word Clock"}));
  EXPECT_EQ(sidebar.clockSourceButton->drawnCaption(), "S/PDIF");
  // A new talkback source shows at the next sync; new rates do not.
  server->setCustomArray(kDevice, FourCC("Atsl"), {0, 1, 2});
  server->setNames(kDevice, FourCC("Atsn"), {{0, "Atsi 0"}, {1, "Atsi 1"}, {2, "Microphone"}});
  setRates({44100, 48000, 96000, 192000});
  // The rates are announced before the talkback list, so the sync that brings in "Microphone" runs
  // with 192000 already offered. The rate menu still holds the three entries populate() gave it.
  notice(FourCC("nsr#"));
  notice(FourCC("Atsl"));
  EXPECT_EQ(Titles(*sidebar.talkbackSourceButton), (std::vector<std::string>{"Atsi 0", "Atsi 1", "Microphone"}));
  EXPECT_EQ(Titles(*sidebar.sampleRateButton), (std::vector<std::string>{"44.1kHz", "48kHz", "96kHz"}));
}

TEST_F(SidebarFakeTest, APickWritesTheChoiceOnlyWhenItDiffers) {
  scriptSystem();
  useDevice();
  SystemSidebar sidebar;
  sidebar.populate();
  // Drops whatever setting up the device and the rows recorded, so that the counts below belong to
  // the picks alone.
  server->clearCounts();
  Pick(*sidebar.clockSourceButton, 1);  // the current source
  Pick(*sidebar.peakHoldButton, 2);     // the current hold
  EXPECT_TRUE(server->writes().empty());

  Pick(*sidebar.clockSourceButton, 0);
  ASSERT_EQ(server->writesOf(FourCC("csrc")).size(), 1u);
  // Position 0 holds id 1, and it is the id that is written, not the position.
  EXPECT_EQ(FromBytes<UInt32>(server->writesOf(FourCC("csrc")).back().bytes), 1u);
  Pick(*sidebar.sampleRateButton, 2);
  ASSERT_EQ(server->writesOf(FourCC("nsrt")).size(), 1u);
  EXPECT_EQ(FromBytes<Float64>(server->writesOf(FourCC("nsrt")).back().bytes), 96000.0);
  Pick(*sidebar.overHoldButton, 0);
  // For a hold row the position itself is the value: "Off" at position 0 writes 0.
  EXPECT_EQ(lastWrittenUInt32(FourCC("AEs5")), 0u);
  Pick(*sidebar.keyboardVolumeButton, 1);
  EXPECT_EQ(lastWrittenUInt32(FourCC("AEmo")), 1u);
  EXPECT_EQ(server->writesOf(FourCC("AEmo")).back().address.mElement, 0u);
  // A button of no row writes nothing.
  CustomMenuButton stranger(NSRect(0, 0, 10, 10), "x", NSColor::blackColor());
  // The stranger is compared by count because the picks above have already left writes in the
  // record.
  const auto before = server->writes().size();
  sidebar.buttonClicked(&stranger);
  EXPECT_EQ(server->writes().size(), before);
  // The sidebar keeps no Option-click action: a modified click is a plain one.
  EXPECT_FALSE(sidebar.optionClickAction);
  EXPECT_FALSE(sidebar.optionCommandClickAction);
}

TEST_F(SidebarFakeTest, ARefusedPickLeavesTheRowShowingTheValueInForce) {
  scriptSystem();
  useDevice();
  SystemSidebar sidebar;
  sidebar.populate();
  // For each row, `pick` is a position other than the one in force, since a pick of the current
  // value would write nothing, and `inForce` is the caption the scripted value gives.
  struct Case {
    SystemSidebar::Row row;
    const char* selector;
    NSInteger pick;
    const char* inForce;
  };
  for (const Case& c : {Case{SystemSidebar::ClockSource, "csrc", 0, "S/PDIF"},
                        Case{SystemSidebar::SampleRate, "nsrt", 2, "48kHz"},
                        Case{SystemSidebar::PeakHold, "AEs6", 0, "Infinite"},
                        Case{SystemSidebar::OverHold, "AEs5", 2, "2 seconds"},
                        Case{SystemSidebar::TalkbackSource, "Atsi", 1, "Atsi 0"},
                        Case{SystemSidebar::TalkbackDestination, "Atdi", 1, "Atdi 0"},
                        Case{SystemSidebar::KeyboardVolume, "AEmo", 1, "AEmo 0"}}) {
    SCOPED_TRACE(c.selector);
    CustomMenuButton& button = *sidebar.rowButton(c.row);
    // The server refuses this one selector only, and the refusal is lifted before the next case,
    // so the rows do not influence one another.
    server->property(kDevice, Code(c.selector)).refuseWrite = kAudioHardwareIllegalOperationError;
    server->clearCounts();
    Pick(button, c.pick);
    // A refused write is still recorded. The count of 1 shows that the row really tried and did
    // not simply ignore the pick.
    EXPECT_EQ(server->writesOf(Code(c.selector)).size(), 1u);
    EXPECT_EQ(button.drawnCaption(), c.inForce);
    // The selection in the pop-up has to go back as well as the caption, or the menu would mark a
    // choice that the device does not have.
    EXPECT_NE(button.menuView()->selectedIndex(), c.pick);
    // Accepted, the pick stays.
    server->property(kDevice, Code(c.selector)).refuseWrite = 0;
    // The same pick, now accepted, changes the caption, which shows that the refusal left the row
    // usable.
    Pick(button, c.pick);
    EXPECT_NE(button.drawnCaption(), c.inForce);
  }
}

// --- The insert-label panel -------------------------------------------------

class InsertsFakeTest : public SidebarFakeTest {
 protected:
  // Two microphone-preamplifier inputs with the insert lists of `names`.
  void scriptInserts(const std::vector<std::string>& names) {
    probeRun(kInpt, 1, 2, 1);
    std::vector<UInt32> ids;
    std::map<UInt32, std::string> byID;
    // An insert's id is its position in `names`, counted from 0.
    for (UInt32 i = 0; i < names.size(); ++i) {
      ids.push_back(i);
      byID[i] = names[i];
    }
    // Both inputs get the same list. A test that later changes element 1 alone can thereby tell
    // which input the panel follows.
    for (UInt32 e = 1; e <= 2; ++e) {
      server->setCustomValue<UInt32>(kDevice, FourCC("AEit"), 0, kInpt, e);
      server->setCustomArray(kDevice, FourCC("AEiu"), ids, kInpt, e);
      server->setNames(kDevice, FourCC("AEiv"), byID, kInpt, e);
    }
  }
};

TEST_F(InsertsFakeTest, EightRowsAndARenameGoesToTheInsertsElement) {
  InsertsView view(NSRect(40, 40, 500, 500));
  EXPECT_FRAME(view.frame(), 0, 0, 130, 175);
  ASSERT_EQ(view.insertButtonArray.size(), 8u);
  ASSERT_EQ(view.helpRegions.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Rows are 20 apart and 16 high, so the eighth runs from 150 to 166, inside the height of 175.
    EXPECT_FRAME(view.insertButtonArray[i]->frame(), 18, 10 + 20 * i, 104, 16);
    EXPECT_FRAME(view.insertButtonLabelArray[i]->frame(), 3, 11 + 20 * i, 12, 16);
    EXPECT_EQ(view.insertButtonLabelArray[i]->stringValue(), std::to_string(i + 1));
    EXPECT_EQ(view.helpRegions[i].helpReferenceKey, "Insert");
    EXPECT_FRAME(view.helpRegions[i].helpRegion, 18, 10 + 20 * i, 116, 16);
  }
  // Before populate nothing is read or written.
  view.hardwareSync();
  view.insertLabelAction(view.insertButtonArray[2].get());
  EXPECT_TRUE(server->writes().empty());

  // Nine names for eight fields: the last, "None", is an entry of the list that gets no row of its
  // own.
  scriptInserts({"Comp", "EQ", "Insert 3", "Insert 4", "Insert 5", "Insert 6", "Insert 7", "Insert 8", "None"});
  useDevice();
  view.populate(device);
  EXPECT_EQ(view.insertButtonArray[0]->stringValue(), "Comp");
  EXPECT_EQ(view.insertButtonArray[7]->stringValue(), "Insert 8");

  view.insertButtonArray[2]->setStringValue("  Reverb send, a long name with commas  ");
  view.insertLabelAction(view.insertButtonArray[2].get());
  const auto writes = server->writesOf(FourCC("AEiv"));
  ASSERT_EQ(writes.size(), 1u);
  // The element carries the insert's index counted from 0, not the channel: the third field writes
  // to element 2 in the input scope. No qualifier is sent along with it.
  EXPECT_EQ(writes[0].address.mElement, 2u);
  EXPECT_EQ(writes[0].address.mScope, kInpt);
  EXPECT_EQ(writes[0].qualifierSize, 0u);
  // A field that is none of the rows writes nothing.
  CustomTextView stranger(NSRect(0, 0, 10, 10));
  view.insertLabelAction(&stranger);
  EXPECT_EQ(server->writesOf(FourCC("AEiv")).size(), 1u);

  // A list of five names changes the first five fields only.
  server->setCustomArray(kDevice, FourCC("AEiu"), {0, 1, 2, 3, 4}, kInpt, 1);
  server->setNames(kDevice, FourCC("AEiv"), {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {4, "e"}}, kInpt, 1);
  // The change is made on element 1 only and the panel takes it up, so it is bound to the first
  // input. Field 4 takes "e", while field 5, beyond the new list, keeps "Insert 6".
  notice(FourCC("AEiu"), kInpt, 1);
  EXPECT_EQ(view.insertButtonArray[4]->stringValue(), "e");
  EXPECT_EQ(view.insertButtonArray[5]->stringValue(), "Insert 6");
}

TEST_F(InsertsFakeTest, AUnitWithoutAnInsertListLeavesThePanelAlone) {
  probeRun(kInpt, 1, 2, 1);
  useDevice();
  InsertsView view;
  view.populate(device);
  // Without an insert list there is no channel to bind to, so the fields stay empty and an edit
  // has nowhere to be written.
  EXPECT_EQ(InsertsView::InsertChannelOf(*device), nullptr);
  for (const auto& field : view.insertButtonArray) EXPECT_EQ(field->stringValue(), "");
  view.insertLabelAction(view.insertButtonArray[0].get());
  EXPECT_TRUE(server->writesOf(FourCC("AEiv")).empty());
}

// --- The remote assignment view ---------------------------------------------

class RemoteFakeTest : public SidebarFakeTest {
 protected:
  // Function i is named "F" followed by i, so a title in a menu tells directly which function id
  // stands at that position.
  void scriptFunctions(int count) {
    std::vector<UInt32> ids;
    std::map<UInt32, std::string> names;
    for (int i = 0; i < count; ++i) {
      ids.push_back(static_cast<UInt32>(i));
      names[static_cast<UInt32>(i)] = "F" + std::to_string(i);
    }
    server->setCustomValue<UInt32>(kDevice, FourCC("AEgi"), 0);
    server->setCustomArray(kDevice, FourCC("AEgl"), ids);
    server->setNames(kDevice, FourCC("AEgn"), names);
    // The function each control starts with, indexed by the element of AErb: element 0 is button_1
    // with 15, and element 8 is the knob with 5.
    const UInt32 defaults[9] = {15, 7, 13, 35, 31, 10, 14, 17, 5};
    for (UInt32 k = 0; k < 9; ++k) server->setCustomValue<UInt32>(kDevice, FourCC("AErb"), defaults[k], kGlob, k);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), 0, kGlob, 13);
  }
};

TEST_F(RemoteFakeTest, EveryMenuHoldsTheThirtyNineFunctionsInTheirGroups) {
  scriptFunctions(39);
  useDevice();
  RemoteView view;
  // The second pass shows that populate() replaces the items and the dividing lines instead of
  // appending to them.
  for (int pass = 0; pass < 2; ++pass) {
    view.populate();
    for (const auto& button : view.buttons) {
      const auto titles = Titles(*button);
      ASSERT_EQ(titles.size(), 39u);
      for (std::size_t p = 0; p < titles.size(); ++p)
        EXPECT_EQ(titles[p], "F" + std::to_string(RemoteView::kMenuOrder[p]));
      // The positions at which the groups begin. The last group, from 37, holds the two functions
      // checked below, F1 and F31.
      EXPECT_EQ(button->menuView()->lines, (std::vector<NSInteger>{0, 5, 8, 11, 17, 20, 28, 37}));
    }
  }
  EXPECT_EQ(Titles(*view.button_A)[37], "F1");
  EXPECT_EQ(Titles(*view.button_A)[38], "F31");
  // populate() only fills the menus; the current assignments are selected by the sync.
  view.hardwareSync();
  EXPECT_EQ(view.button_1->menuView()->selectedText, "F15");
  EXPECT_EQ(view.controlKnobButton->menuView()->selectedText, "F5");
}

TEST_F(RemoteFakeTest, AnUnreadOrShortFunctionListLeavesTheMenusEmpty) {
  // 0 means that nothing is scripted at all; 38 is one short of the 39 functions the menus are
  // built from.
  for (int count : {0, 38}) {
    SCOPED_TRACE(count);
    // Each round needs its own server, so that no property from an earlier round is found in the
    // next.
    freshServer();
    if (count) scriptFunctions(count);
    useDevice();
    RemoteView view;
    view.populate();
    // A read list leaves each of the nine empty menus looking for its
    // function's name in vain, and each says so; an unread one is not looked in.
    testing::internal::CaptureStdout();
    view.hardwareSync();
    std::string missed;
    // The starting assignments go no higher than 35, so each is a known function even in a list of
    // 38. The lookups fail because the menus are empty, giving one line for each of the nine.
    if (count)
      for (int k = 0; k < 9; ++k) missed += "error: couldn't find menu item with title\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), missed);
    for (const auto& button : view.buttons) EXPECT_TRUE(button->menuView()->menuItems.empty());
    EXPECT_EQ(view.button_1->menuView()->selectedText, "Button 1");
    view.buttonClicked(view.button_A.get());
    EXPECT_TRUE(server->writesOf(FourCC("AErb")).empty());
  }
}

TEST_F(RemoteFakeTest, AChoiceWritesTheFunctionIdAndTheReferenceLevel) {
  scriptFunctions(39);
  // The main output's reference level, which assigning function 14 copies to AEDs. Its value of
  // 1234 differs from the 0 scripted there, so the copy can be recognised.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEl3"), 1234, kGlob, 1);
  useDevice();
  RemoteView view;
  view.populate();
  view.hardwareSync();
  (void)device->mainOut();
  // Asking for the main output and running the main loop gets the level into the model before the
  // picks. A pick of function 14 with the level unread writes the assignment alone.
  PumpMainLoop();

  Pick(*view.button_A, 13);
  auto assignments = server->writesOf(FourCC("AErb"));
  ASSERT_EQ(assignments.size(), 1u);
  EXPECT_EQ(assignments[0].address.mElement, 4u);
  // Position 13 holds function 36, and button_A is element 4. Custom properties are written
  // wrapped in a CF object, so the value is unpacked from it before the comparison.
  EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(assignments[0].cf.get())), 36u);
  EXPECT_TRUE(server->writesOf(FourCC("AEDs")).empty());

  // Position 17, function 14, on the knob: the assignment and the level.
  Pick(*view.controlKnobButton, 17);
  assignments = server->writesOf(FourCC("AErb"));
  // The record is not cleared between picks, so the counts grow through the test and the newest
  // write is the last entry.
  ASSERT_EQ(assignments.size(), 2u);
  EXPECT_EQ(assignments[1].address.mElement, 8u);
  EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(assignments[1].cf.get())), 14u);
  auto levels = server->writesOf(FourCC("AEDs"));
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].address.mElement, 13u);
  EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(levels[0].cf.get())), 1234u);

  // Chosen again with a new level: only the level is written.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEl3"), 999, kGlob, 1);
  notice(FourCC("AEl3"), kGlob, 1);
  // Picking the position that is already selected still runs the action. That is how a changed
  // reference level can be sent again without choosing another function first.
  Pick(*view.controlKnobButton, 17);
  EXPECT_EQ(server->writesOf(FourCC("AErb")).size(), 2u) << "14 is assigned already";
  levels = server->writesOf(FourCC("AEDs"));
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(levels[1].cf.get())), 999u);

  // An assignment of 39 or more keeps the caption.
  const std::string caption = view.button_2->menuView()->selectedText;
  // Ids run from 0 to 38, so 39 is the first value that names no function.
  server->setCustomValue<UInt32>(kDevice, FourCC("AErb"), 39, kGlob, 1);
  notice(FourCC("AErb"), kGlob, 1);
  EXPECT_EQ(view.button_2->menuView()->selectedText, caption);
  server->setCustomValue<UInt32>(kDevice, FourCC("AErb"), 36, kGlob, 1);
  notice(FourCC("AErb"), kGlob, 1);
  EXPECT_EQ(view.button_2->menuView()->selectedText, "F36");
}

TEST_F(RemoteFakeTest, ASyncBeforeTheMenusAreBuiltReportsEachMissingItem) {
  scriptFunctions(39);
  server->setCustomValue<UInt32>(kDevice, FourCC("AErb"), 39, kGlob, 2);  // no such function
  useDevice();
  RemoteView view;
  testing::internal::CaptureStdout();
  view.hardwareSync();
  std::string missed;
  // Eight lines for nine controls: element 2 holds 39, which is out of range and is passed over
  // without a lookup, so it reports nothing.
  for (int k = 0; k < 8; ++k) missed += "error: couldn't find menu item with title\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), missed);
  EXPECT_EQ(view.button_1->menuView()->selectedText, "Button 1");
  EXPECT_EQ(view.controlKnobButton->menuView()->selectedText, "Mute All");
  view.populate();
  // The earlier capture has been collected by now; googletest allows only one capture of stdout at
  // a time.
  testing::internal::CaptureStdout();
  view.hardwareSync();
  // With the menus filled, every valid assignment finds its item, and the out-of-range one on
  // element 2 stays silent as before.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(view.button_1->menuView()->selectedText, "F15");
}

TEST_F(RemoteFakeTest, FunctionFourteenWithTheLevelUnreadWritesNoLevel) {
  scriptFunctions(39);
  useDevice();
  RemoteView view;
  view.populate();
  // Position 17 is function 14 again, but this device has no reference level scripted or loaded.
  // The assignment must go out all the same, with no made-up level beside it.
  Pick(*view.button_B, 17);
  EXPECT_EQ(lastWrittenUInt32(FourCC("AErb")), 14u);
  EXPECT_TRUE(server->writesOf(FourCC("AEDs")).empty());
}

}  // namespace
}  // namespace sidebar_views_test

#undef EXPECT_FRAME
