// The texts the I/O page's blocks compute on their own: a knob's value
// text in tenths, a knob's position over a range that may be empty, and
// a stereo pair's name.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ChannelBlockView.h"
#include "StereoString.h"

namespace {

TEST(BlockTexts, TenthsRoundHalvesAwayFromZeroWithoutNegativeZeroOrOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.34, "2.3"},  {2.25, "2.3"},   {-12.25, "-12.3"}, {-0.04, "0.0"},  {-0.05, "-0.1"},
      {0, "0.0"},     {-0.0, "0.0"},   {6, "6.0"},        {-3.46, "-3.5"}, {12, "12.0"},
      {inf, "inf"},   {-inf, "-inf"},  {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(channelblocks::TenthsText(c.value), c.text) << c.value;
  // Ten times the largest value does not fit: the value is shown whole.
  const std::string huge = channelblocks::TenthsText(std::numeric_limits<double>::max());
  EXPECT_EQ(huge.substr(huge.size() - 2), ".0");
  EXPECT_EQ(huge.size(), 311u);
}

TEST(BlockTexts, AKnobOverAnEmptyOrEndlessRangeStandsAtZero) {
  EXPECT_DOUBLE_EQ(channelblocks::KnobPosition(32, 0, 64), 0.5);
  EXPECT_DOUBLE_EQ(channelblocks::KnobPosition(-1, -2, 2), 0.25);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(channelblocks::KnobPosition(0, 0, 0), 0);  // the preamplifier's 0 to 0 outside mic and instrument
  EXPECT_EQ(channelblocks::KnobPosition(3, 5, 5), 0);
  EXPECT_EQ(channelblocks::KnobPosition(1, -inf, inf), 0);
  EXPECT_EQ(channelblocks::KnobPosition(std::nan(""), 0, 1), 0);
  EXPECT_EQ(channelblocks::KnobPosition(1, 0, std::nan("")), 0);
  EXPECT_EQ(channelblocks::KnobPosition(1e308, -1e308, 1e-300), 0);  // span overflows
}

TEST(BlockTexts, APairNameJoinsTheNamesAndDropsWhatTheyShare) {
  const struct {
    std::optional<std::string> left, right;
    const char* pair;
  } cases[] = {
      {"Input 9", "Input 10", "Input 9-10"},
      {"AES 1", "AES 2", "AES 1-2"},
      {"Main L", "Main R", "Main L-R"},
      {"Left", "Right", "Left-Right"},
      {"3", "4", "3-4"},
      {"  Kick 1 ", " Kick 2", "Kick 1-2"},
      {"Optical 1", std::nullopt, "Optical 1"},  // the partner's name has not arrived
      {"Vox", "Vox", "Vox"},
      {std::nullopt, std::nullopt, ""},
      {"Guitar", "Bass 2", "Guitar-Bass 2"},
      // Characters, not bytes: "Ä" and "Ö" share their first byte.
      {"Kanal Ä", "Kanal Ö", "Kanal Ä-Ö"},
      {"Kanal Ä", "Kanal Ä", "Kanal Ä"},
      {"Ümit 1", "Ümit 2", "Ümit 1-2"},
      {"日本 1", "日本 2", "日本 1-2"},
      {"Gesang\xC3", "Gesang\xC3\x84", "Gesang\xC3-\xC3\x84"},  // a damaged name stays whole
      // Every horizontal white space: a no-break space (U+00A0) and a thin
      // space (U+2009) trim and split like a space.
      {"Kick\u00A01\u00A0", "\u00A0Kick\u00A02", "Kick\u00A01-2"},
      {"Snare\u20093", "Snare\u20094", "Snare\u20093-4"},
      {"\u00A0\u00A0", "\u3000", ""},
      {"Main\u00A0L", "Main\u00A0R", "Main\u00A0L-R"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stereoString(c.left, c.right), c.pair) << c.left.value_or("-") << " / " << c.right.value_or("-");
}

}  // namespace
