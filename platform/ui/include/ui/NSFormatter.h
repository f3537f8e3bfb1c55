#pragma once
// Formatters turn values into the text a field shows and typed text back
// into values, and judge text while it is being typed. The text layer
// asks isPartialStringValid on every edit of a field that has a formatter
// and refuses an edit it answers false for (the text stays as it was; a
// replacement it offers is taken instead).
//
// NSNumberFormatter works in the POSIX locale: "." before the fraction,
// "-" for negative numbers, "," between thousands when grouping is on
// (off by default). Rounding is half-even on the number's shortest
// decimal form, and a result that rounds to zero shows without a sign.

#include <optional>
#include <string>

#include "ui/NSObject.h"

class NSFormatter : public NSObject {
 public:
  // The text that shows a number; nothing when the formatter has none.
  virtual std::optional<std::string> stringForObjectValue(double value) const { return std::nullopt; }
  // The number a whole text stands for; nothing when it stands for none.
  virtual std::optional<double> objectValueForString(const std::string& string) const { return std::nullopt; }
  // Whether text being typed may stand. A formatter that refuses it may
  // offer a replacement in *newString; *error may hold a description.
  // Either pointer may be null.
  virtual bool isPartialStringValid(const std::string& partialString, std::string* newString,
                                    std::string* error) const {
    return true;
  }
};

enum NSNumberFormatterStyle : NSUInteger {
  NSNumberFormatterNoStyle = 0,
  NSNumberFormatterDecimalStyle = 1,
};

class NSNumberFormatter : public NSFormatter {
 public:
  NSNumberFormatterStyle numberStyle() const { return style_; }
  // The decimal style shows up to 3 fraction digits unless told otherwise;
  // no style shows whole numbers.
  void setNumberStyle(NSNumberFormatterStyle style);
  NSUInteger maximumFractionDigits() const { return maxFraction_; }
  void setMaximumFractionDigits(NSUInteger digits);
  NSUInteger minimumFractionDigits() const { return minFraction_; }
  void setMinimumFractionDigits(NSUInteger digits);
  bool usesGroupingSeparator() const { return grouping_; }
  void setUsesGroupingSeparator(bool grouping) { grouping_ = grouping; }
  const std::string& decimalSeparator() const { return decimalSeparator_; }
  const std::string& groupingSeparator() const { return groupingSeparator_; }

  // "NaN", "∞" and "-∞" for the values that are no numbers.
  virtual std::string stringFromNumber(double value) const;
  // A whole text: an optional sign, digits with an optional fraction (or a
  // point and digits), an optional exponent; grouping separators where
  // grouping is on. Nothing for anything else or a result that is not
  // finite.
  virtual std::optional<double> numberFromString(const std::string& string) const;

  std::optional<std::string> stringForObjectValue(double value) const override { return stringFromNumber(value); }
  std::optional<double> objectValueForString(const std::string& string) const override {
    return numberFromString(string);
  }

 private:
  NSNumberFormatterStyle style_ = NSNumberFormatterNoStyle;
  NSUInteger maxFraction_ = 0;
  NSUInteger minFraction_ = 0;
  bool grouping_ = false;
  std::string decimalSeparator_ = ".";
  std::string groupingSeparator_ = ",";
};
