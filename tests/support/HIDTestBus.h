#pragma once
// A simulated-device bus folder of this test process alone, so that test
// programs running side by side never see each other's devices, and the
// simulated backend only.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace hidtest {

class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "hid-bus-XXXXXX").string();
    if (char* dir = ::mkdtemp(pattern.data())) path_ = dir;
    ::setenv("MARIVANE_HID_BUS_DIR", path_.c_str(), 1);
    ::setenv("MARIVANE_HID_BACKEND", "sim", 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The environment, registered once per test program.
inline PrivateBus& Bus() {
  static PrivateBus* bus = static_cast<PrivateBus*>(::testing::AddGlobalTestEnvironment(new PrivateBus));
  return *bus;
}

}  // namespace hidtest
