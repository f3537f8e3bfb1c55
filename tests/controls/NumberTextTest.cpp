// The texts a value field takes while typing and when editing ends.
#include <clocale>

#include <gtest/gtest.h>

#include "NumberText.h"

using controls::IsPartialNumberText;
using controls::NumberFromText;

TEST(NumberText, TypingAllowsEmptyALoneMinusAndWhatAFloatConversionReadsWhole) {
  // Whatever the C library's single-precision conversion reads to the end,
  // also its spellings of infinity, not-a-number and hexadecimal and an
  // out-of-range exponent; the number taken when editing ends is checked
  // on its own (below).
  for (const char* ok : {"", "-", "12.", "-3.5", "1e3", "0", ".5", "-.5", "+1", "1.5E-3", "1e+2", "007", "1e-50",
                         "inf", "NaN", "0x1A", "1e39", "infinity", "INF", "nan(1)", "0x1p3", "-1e39"})
    EXPECT_TRUE(IsPartialNumberText(ok)) << '"' << ok << '"';
  for (const char* refused : {".", "-.", "1e", " 1", "1 ", "1,5", "+", "--1", "1.2.3", "1e3.5", "e3", "1\t",
                              "\xC2\xB2", "1_000", "1e+", "3.5\n", "0x", "\t1", "1\v", "1\f", "1\r", "i", "na"})
    EXPECT_FALSE(IsPartialNumberText(refused)) << '"' << refused << '"';
  EXPECT_FALSE(IsPartialNumberText(std::string("1\0" "2", 3)));
}

TEST(NumberText, AnEndedEditGivesTheFiniteNumberOfTheWholeTextOrNothing) {
  EXPECT_DOUBLE_EQ(*NumberFromText("-3.5"), -3.5);
  EXPECT_DOUBLE_EQ(*NumberFromText("12."), 12);
  EXPECT_DOUBLE_EQ(*NumberFromText("1e3"), 1000);
  EXPECT_FLOAT_EQ(static_cast<float>(*NumberFromText("0.1")), 0.1f);
  EXPECT_EQ(*NumberFromText("3.4e38"), static_cast<double>(3.4e38f));
  for (const char* nothing : {"", "-", "inf", "nan", "1e39", "0x10", " 2"}) EXPECT_FALSE(NumberFromText(nothing)) << nothing;
}

TEST(NumberText, TheDecimalPointIsAPointWhateverTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string keep = previous ? previous : "C";
  // A locale with a decimal comma, where the machine has one.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  EXPECT_DOUBLE_EQ(*NumberFromText("2.5"), 2.5);
  EXPECT_FALSE(IsPartialNumberText("2,5"));
  std::setlocale(LC_NUMERIC, keep.c_str());
}
