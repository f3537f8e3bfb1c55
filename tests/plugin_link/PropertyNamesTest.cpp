// Device property names and the change contexts' names and rules.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "MarivaneIO2DeviceProperty.h"

namespace {

// The text is written in both cases; the return value only tells whether the number has a name.
// Hex is padded to two upper-case digits, decimal is not padded: 9 becomes "d:9 h:0x09".
TEST(DevicePropertyNames, NamedAndUnnamedNumbersAreWrittenInTheirLogForm) {
  char buffer[256];
  ASSERT_TRUE(MarivaneIO2DevicePropertyName(5, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "InputPhantomPower (d:5 h:0x05)");
  ASSERT_TRUE(MarivaneIO2DevicePropertyName(144, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "MixerInputIsPreFader (d:144 h:0x90)");
  ASSERT_FALSE(MarivaneIO2DevicePropertyName(9, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "UNKNOWN (d:9 h:0x09)");
  ASSERT_FALSE(MarivaneIO2DevicePropertyName(255, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "UNKNOWN (d:255 h:0xFF)");

  // A short buffer stays terminated.
  char small[8];
  // Eight bytes hold seven characters and the terminator. The answer is still true, as it reports
  // a known name and not a complete text.
  EXPECT_TRUE(MarivaneIO2DevicePropertyName(5, small, sizeof small));
  EXPECT_STREQ(small, "InputPh");
}

TEST(DevicePropertyNames, ExactlyTheListedNumbersHaveNames) {
  const std::set<unsigned> unnamed = [] {
    std::set<unsigned> s = {9, 11, 12, 27, 30, 31, 54, 55, 82, 100, 101, 116, 119, 120, 137, 141, 143};
    // Both ends are included.
    auto range = [&s](unsigned a, unsigned b) {
      for (unsigned i = a; i <= b; ++i) s.insert(i);
    };
    range(35, 38);
    range(45, 49);
    range(59, 65);
    range(69, 79);
    range(84, 95);
    range(103, 111);
    range(122, 127);
    range(145, 255);
    return s;
  }();
  int named = 0;
  for (unsigned id = 0; id <= 255; ++id) {
    // An unnamed number gives a null pointer here, not the "UNKNOWN" text.
    bool hasName = MarivaneIO2DevicePropertyBaseName(id) != nullptr;
    EXPECT_EQ(hasName, unnamed.count(id) == 0) << "property " << id;
    named += hasName;
  }
  // The set holds 17 single numbers and 165 from the ranges, and 256 - 182 = 74. A newly named
  // property must leave the set and raise this count.
  EXPECT_EQ(named, 74);
  EXPECT_STREQ(MarivaneIO2DevicePropertyBaseName(0), "None");
  EXPECT_STREQ(MarivaneIO2DevicePropertyBaseName(121), "UID");
  EXPECT_STREQ(MarivaneIO2DevicePropertyBaseName(99), "RestartPSoCFirmware");
}

TEST(ChangeContexts, NamesSendRuleAndDirtyRule) {
  struct Row {
    UInt32 context;
    const char* name;
    bool sendsUnchanged;
    bool sendsChanged;
    bool dirtiesChanged;
  };
  // Contexts 3 and 5 send even an unchanged value; context 1 never sends, yet a change still marks
  // the snapshot dirty. The last two rows lie outside the named contexts: they send in both cases
  // and mark nothing dirty.
  const Row rows[] = {
      {0, "AppSet", false, true, true},
      {1, "Hardware", false, false, true},
      {2, "NonVolatileRecall", false, true, false},
      {3, "SystemWake", true, true, false},
      {4, "SnapshotFileRecall", false, true, false},
      {5, "ConfigurationChange", true, true, false},
      {6, "unknown", true, true, false},
      {0xFFFFFFFFu, "unknown", true, true, false},
  };
  for (const Row& row : rows) {
    auto context = static_cast<_eChangeContext>(row.context);
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(NameForChangeContext(context), row.name);
    EXPECT_EQ(ChangeContextNeedsHardwareSend(context, false), row.sendsUnchanged);
    EXPECT_EQ(ChangeContextNeedsHardwareSend(context, true), row.sendsChanged);
    EXPECT_EQ(ChangeContextMarksSnapshotDirty(context, true), row.dirtiesChanged);
    // Needs no column in the table, since an unchanged value marks nothing dirty in any context.
    EXPECT_FALSE(ChangeContextMarksSnapshotDirty(context, false));
  }
}

}  // namespace
