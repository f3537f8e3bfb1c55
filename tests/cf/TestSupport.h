#pragma once
// Small helpers shared by the property-list library tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cf/CoreFoundation.h"

namespace cftest {

using cf::CFPtr;

inline CFPtr<CFStringRef> Str(const std::string& s) { return CFPtr<CFStringRef>(cf::CreateString(s)); }

inline CFPtr<CFNumberRef> Int(long long v) {
  return CFPtr<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberLongLongType, &v));
}

inline CFPtr<CFNumberRef> Real(double v) { return CFPtr<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberDoubleType, &v)); }

inline std::string Describe(CFTypeRef object) {
  CFPtr<CFStringRef> d(CFCopyDescription(object));
  return cf::ToStdString(d.get());
}

// A fresh directory under the system's temporary directory, removed at
// the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cf-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace cftest
