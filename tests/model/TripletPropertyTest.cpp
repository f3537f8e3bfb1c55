/*
 * Checks a property built from three selectors, the current ID, the list of IDs and their names,
 * and the nested variant that splits each name into category and item. Each test first puts values
 * on the fake server, then creates the property for the current-ID selector alone; the two
 * partners are derived from it. After that the server's values change silently, and a notice
 * followed by a run of the main loop is what makes the property read again. Assertions look either
 * at the values the property reports or at the writes and reads the server counted.
 */
#include "CoreAudioTripletProperty.h"
#include "ModelTestSupport.h"

namespace {

constexpr UInt32 kSource = FourCC("AErO");
constexpr UInt32 kSourceList = FourCC("AErI");
constexpr UInt32 kSourceNames = FourCC("AERN");

class TripletPropertyTest : public ModelTest {
 protected:
  // The three selectors AErl, AErM and AErN are registered besides the constants above because the
  // element-and-scope test builds a second triplet from them.
  void SetUp() override {
    ModelTest::SetUp();
    server->setCustomSelectors(kDevice, {kSource, kSourceList, kSourceNames, FourCC("AErl"), FourCC("AErM"),
                                         FourCC("AErN")});
    owner = std::make_shared<AudioObject>(kDevice);
  }
  // Only stores values and sends no notice. Call it before create(), or follow it with notice(),
  // otherwise an existing triplet is not told of the change.
  void script(UInt32 current, const std::vector<UInt32>& ids, const std::map<UInt32, std::string>& names) {
    server->setCustomValue<UInt32>(kDevice, kSource, current);
    server->setCustomArray(kDevice, kSourceList, ids);
    server->setNames(kDevice, kSourceNames, names);
  }
  // Change the server's values before calling this. The main loop is pumped so that handlers
  // queued by the notice have run before the caller's next assertion.
  void notice(UInt32 sel) {
    server->notify(kDevice, sel);
    PumpMainLoop();
  }
  std::shared_ptr<AudioObject> owner;
};

TEST_F(TripletPropertyTest, PartnerTable) {
  // Five characters hold a four-character code and its terminating zero.
  struct Row {
    const char current[5];
    const char list[5];
    const char name[5];
  };
  const Row rows[] = {{"csrc", "csc#", "lcsn"}, {"nlvl", "nlv#", "lcnl"}, {"AErl", "AErM", "AErN"},
                      {"AEsl", "AEsM", "AEsN"}, {"AErO", "AErI", "AERN"}, {"AEog", "AEoh", "AEoj"},
                      {"AEmo", "AEos", "AEon"}, {"Amdi", "Amdl", "Amni"}, {"Atdi", "Atdl", "Atdn"},
                      {"Atsi", "Atsl", "Atsn"}, {"AEgi", "AEgl", "AEgn"}, {"AEdr", "AEdS", "AEdT"},
                      {"AEit", "AEiu", "AEiv"}, {"AEs0", "AEs1", "AEs2"}, {"AEsG", "AEsH", "AEsI"},
                      {"AEs7", "AEs8", "AEs9"}, {"AEsJ", "AEsK", "AEsL"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.current);
    auto partners = CoreAudioTripletProperty::PartnerSelectors(FourCC(row.current));
    EXPECT_EQ(partners.first, FourCC(row.list));
    EXPECT_EQ(partners.second, FourCC(row.name));
  }
  // A selector outside the table yields two zeros instead of failing, so a caller can test for 0.
  EXPECT_EQ(CoreAudioTripletProperty::PartnerSelectors(FourCC("zzzz")), std::make_pair(0u, 0u));
}

TEST_F(TripletPropertyTest, SelectionAndNames) {
  // ID 20 is listed twice on purpose: both rows stay in the menu, while looking up the current ID
  // stops at index 1.
  script(20, {10, 20, 20, 30}, {{10, "Input 1"}, {20, "Input 2"}, {30, "Mixers_FX Send"}});
  auto triplet = CoreAudioTripletProperty::create(owner, kSource);
  EXPECT_EQ(triplet->selections(),
            (std::vector<std::string>{"Input 1", "Input 2", "Input 2", "Mixers_FX Send"}));
  EXPECT_EQ(triplet->selectedIndex(), 1) << "the first of two equal IDs";
  EXPECT_EQ(triplet->currentID(), 20u);

  server->clearCounts();
  // None of these four calls may write: index 1 is already current, 4 is one past the last of four
  // rows, -1 lies below the range, and nullopt is no choice at all.
  triplet->setSelectedIndex(1);
  triplet->setSelectedIndex(4);
  triplet->setSelectedIndex(-1);
  triplet->setSelectedIndex(std::nullopt);
  EXPECT_TRUE(server->writesOf(kSource).empty());
  // The row index is translated before writing: index 3 is the fourth entry of {10, 20, 20, 30},
  // so the server receives the ID 30, not 3.
  triplet->setSelectedIndex(3);
  auto writes = server->writesOf(kSource);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(writes[0].cf.get())), 30u);

  // A current ID that is not listed has no index.
  server->setCustomValue<UInt32>(kDevice, kSource, 99);
  notice(kSource);
  EXPECT_FALSE(triplet->selectedIndex().has_value());
  EXPECT_EQ(triplet->selections()->size(), 4u);
}

TEST_F(TripletPropertyTest, NamesOfIDsThatLeftTheListAreKept) {
  script(1, {1, 2}, {{1, "One"}, {2, "Two"}});
  auto triplet = CoreAudioTripletProperty::create(owner, kSource);
  int calls = 0;
  triplet->addChangeNotificationForName("PravenaControl", [&] { ++calls; });

  // ID 2 leaves the list and the names together, so a name still shown for it could only come from
  // an earlier read.
  server->setCustomArray(kDevice, kSourceList, {1});
  server->setNames(kDevice, kSourceNames, {{1, "One"}});
  notice(kSourceList);
  EXPECT_EQ(triplet->selections(), std::vector<std::string>{"One"});
  EXPECT_EQ(calls, 1);

  // Back again, under a new name read at its return; an unreadable name is
  // the empty string.
  server->setCustomArray(kDevice, kSourceList, {1, 2, 3});
  server->setNames(kDevice, kSourceNames, {{1, "One"}, {2, "Deux"}});
  // Only the names notice is sent, yet the longer list must be picked up too. ID 3 has no entry in
  // the names, which gives the empty third string.
  notice(kSourceNames);
  EXPECT_EQ(triplet->selections(), (std::vector<std::string>{"One", "Deux", ""}));
  EXPECT_EQ(calls, 2);

  // A notice that changes nothing is still one notice.
  notice(kSourceList);
  EXPECT_EQ(calls, 3);

  // An empty list; then a failing list read.
  server->setCustomArray(kDevice, kSourceList, {});
  notice(kSourceList);
  // An empty list is a known value and differs from nullopt, which stands for a list that could
  // not be read. The assertion also protects the dereference on the next line.
  ASSERT_TRUE(triplet->selections().has_value());
  EXPECT_TRUE(triplet->selections()->empty());
  EXPECT_FALSE(triplet->selectedIndex().has_value());
  server->property(kDevice, kSourceList).failRead = kAudioHardwareBadObjectError;
  notice(kSourceList);
  EXPECT_FALSE(triplet->selections().has_value());
}

TEST_F(TripletPropertyTest, NameForIDTravelsByElementAndListsFollowTheirPartners) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), 1, kInpt, 2);
  server->setCustomArray(kDevice, FourCC("AErM"), {1, 2}, kInpt, 2);
  server->setNames(kDevice, FourCC("AErN"), {{1, "Mic"}, {2, "Line"}}, kInpt, 2);
  auto analogType = CoreAudioTripletProperty::create(owner, FourCC("AErl"), 2u, kInpt);
  EXPECT_EQ(analogType->selections(), (std::vector<std::string>{"Mic", "Line"}));

  // The name is stored at element 7, while the triplet itself sits on element 2. The write must
  // therefore take its element from the ID and its scope from the triplet, with no qualifier.
  server->setCustomString(kDevice, FourCC("AErN"), "", kInpt, 7);
  analogType->setNameForID(7, "Instrument");
  auto writes = server->writesOf(FourCC("AErN"));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address.mElement, 7u);
  EXPECT_EQ(writes[0].address.mScope, kInpt);
  EXPECT_EQ(writes[0].qualifierSize, 0u);
}

TEST_F(TripletPropertyTest, ClosureMayReadTheSelectionWhileASelectionIsAbsorbed) {
  script(1, {1, 2}, {{1, "One"}, {2, "Two"}});
  auto triplet = CoreAudioTripletProperty::create(owner, kSource);
  // The closure is registered on the triplet itself, so capturing the shared pointer would make
  // the triplet keep itself alive.
  std::weak_ptr<CoreAudioTripletProperty> weak = triplet;
  int reads = 0;
  // On every notice: go back to the first choice and look at the menu. The
  // write lands in the cache (a server notice is being handled), and the
  // closures run from inside the selection's setter.
  triplet->addChangeNotificationForName("PravenaControl", [weak, &reads] {
    if (auto t = weak.lock()) {
      // This runs the closure again from within itself. The nesting ends because index 0 is then
      // already selected, and selecting the current index changes nothing.
      t->setSelectedIndex(0);
      if (t->selections()) ++reads;
    }
  });
  server->setCustomValue<UInt32>(kDevice, kSource, 2);
  notice(kSource);
  // One read comes from the notice's own run and at least one from the run nested in the setter;
  // the exact number is left open.
  EXPECT_GE(reads, 2);
  EXPECT_EQ(triplet->selectedIndex(), 0);
}

TEST_F(TripletPropertyTest, NestedCategories) {
  script(1, {1, 2, 3, 4, 5},
         {{1, "Mixers_FX Send"}, {2, "Mixers_Mixer 1"}, {3, "Plain"}, {4, "Follow Main_Follow Main"},
          {5, "A_B_C"}});
  auto nested = CoreAudioNestedProperty::create(owner, kSource);
  // Names are cut at the first underscore, so "A_B_C" gives category "A" and item "B_C". "Plain"
  // has no underscore and adds no category, and neighbours with the same category are listed once.
  EXPECT_EQ(nested->categories(), (std::vector<std::string>{"Mixers", "Follow Main", "A"}));
  EXPECT_EQ(nested->itemStringsForCategoryName("Mixers"), (std::vector<std::string>{"FX Send", "Mixer 1"}));
  EXPECT_EQ(nested->itemStringsForCategoryName("A"), std::vector<std::string>{"B_C"});
  // Matching is case-sensitive, and an unknown category gives an empty list rather than nullopt.
  EXPECT_EQ(nested->itemStringsForCategoryName("mixers"), std::vector<std::string>{});

  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> categories;
  };
  // A category is compared with the previous one only, so A, B, A lists "A" twice. A name without
  // an underscore does not interrupt a run: A_1, none, A_2 gives one "A". An empty category is
  // left out at the start but listed once another has come before it.
  const Case cases[] = {
      {{"A_1", "B_1", "A_2"}, {"A", "B", "A"}},
      {{"A_1", "none", "A_2"}, {"A"}},
      {{"_x", "B_1", "_y"}, {"B", ""}},
      {{"End_"}, {"End"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<UInt32> ids;
    std::map<UInt32, std::string> names;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // The cases reuse the IDs from 100 upward with different names, so they pass only if each
      // list notice also brings in the new names.
      ids.push_back(static_cast<UInt32>(100 + i));
      names[static_cast<UInt32>(100 + i)] = c.names[i];
    }
    server->setCustomArray(kDevice, kSourceList, ids);
    server->setNames(kDevice, kSourceNames, names);
    notice(kSourceList);
    EXPECT_EQ(nested->categories(), c.categories);
  }
  // The last case left an empty list on the server, so "End" has no items at this point.
  EXPECT_EQ(nested->itemStringsForCategoryName("End"), std::vector<std::string>{});
  EXPECT_EQ(CoreAudioNestedProperty::splitStrings("End_")->second, "");

  // No list: the categories of the last list stay.
  server->setCustomArray(kDevice, kSourceList, {100});
  server->setNames(kDevice, kSourceNames, {{100, "K_v"}});
  notice(kSourceList);
  server->property(kDevice, kSourceList).failRead = kAudioHardwareBadObjectError;
  notice(kSourceList);
  EXPECT_EQ(nested->categories(), std::vector<std::string>{"K"});
  EXPECT_FALSE(nested->itemStringsForCategoryName("K").has_value());
}

TEST_F(TripletPropertyTest, ReleasedTripletRemovesItsListeners) {
  script(1, {1}, {{1, "One"}});
  auto triplet = CoreAudioTripletProperty::create(owner, kSource);
  triplet.reset();
  // Counting starts after the release, so any read found below could only come from a listener
  // that is still registered.
  server->clearCounts();
  notice(kSourceList);
  notice(kSourceNames);
  notice(kSource);
  EXPECT_EQ(server->dataReads(kSourceList) + server->dataReads(kSourceNames) + server->dataReads(kSource), 0);
}

}  // namespace
