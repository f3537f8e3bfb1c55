/*
 * Makes the shared fonts lazily: call_once runs each lookup a single time across threads, and a
 * null result is kept, not retried.
 */
#include "UIConstants.h"

const std::shared_ptr<NSFont>& SharedFont::get() const {
  std::call_once(once_, [this] { font_ = NSFont::fontWithName(face_, size_); });
  return font_;
}

SharedFont HNFont9("Helvetica Neue", 9);
SharedFont HNFont10("Helvetica Neue", 10);
SharedFont HNFont11("Helvetica Neue", 11);
SharedFont HNFont13("Helvetica Neue", 13);
SharedFont HNMFont10("Helvetica Neue Medium", 10);
SharedFont HPFilterFont("STIXGeneral-Regular", 12);
