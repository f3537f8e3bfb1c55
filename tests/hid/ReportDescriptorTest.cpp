// What a hidraw device says of itself: report sizes from its report
// descriptor, its IDs from HID_ID and its location from its USB port path.

#include <gtest/gtest.h>

#include <vector>

#include "hid/ReportDescriptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A vendor-defined device with one 64-byte input and one 64-byte output
// report, as the remote-control unit describes itself.
const Bytes kRemote = {
    0x06, 0x00, 0xFF,  // usage page (vendor)
    0x09, 0x01,        // usage
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8
    0x95, 0x40,        //   report count 64
    0x09, 0x01, 0x81, 0x02,  // usage, input
    0x95, 0x40,              // report count 64
    0x09, 0x01, 0x91, 0x02,  // usage, output
    0xC0,                    // end collection
};

// Two numbered reports: input 1 of 3 bytes, input 2 of 9 bytes, output 2 of
// 2 bytes, feature 3 of 5 bits.
const Bytes kNumbered = {
    0xA1, 0x01,
    0x85, 0x01, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02,
    0x85, 0x02, 0x95, 0x09, 0x81, 0x02, 0x95, 0x02, 0x91, 0x02,
    0x85, 0x03, 0x75, 0x01, 0x95, 0x05, 0xB1, 0x02,
    0xC0,
};

TEST(ReportDescriptor, SizesOfEachKindOfReport) {
  auto remote = hid::ParseReportDescriptor(kRemote.data(), kRemote.size());
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->maxInput, 64u);
  EXPECT_EQ(remote->maxOutput, 64u);
  EXPECT_EQ(remote->maxFeature, 0u);
  EXPECT_FALSE(remote->usesReportIDs);

  auto numbered = hid::ParseReportDescriptor(kNumbered.data(), kNumbered.size());
  ASSERT_TRUE(numbered);
  EXPECT_TRUE(numbered->usesReportIDs);
  EXPECT_EQ(numbered->maxInput, 10u);  // 9 bytes and the ID
  EXPECT_EQ(numbered->maxOutput, 3u);
  EXPECT_EQ(numbered->maxFeature, 2u);  // 5 bits round up to a byte

  // Push and pop keep the report size and count.
  const Bytes pushed = {0xA1, 0x01, 0x75, 0x08, 0x95, 0x04, 0xA4, 0x95, 0x10, 0xB4, 0x81, 0x02, 0xC0};
  auto p = hid::ParseReportDescriptor(pushed.data(), pushed.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->maxInput, 4u);
}

TEST(ReportDescriptor, DescriptorsThatCannotBeReadGiveNothing) {
  const std::vector<Bytes> bad = {
      {},                                    // empty
      {0xA1, 0x01, 0xC0},                    // no report at all
      {0x75, 0x00, 0x95, 0x04, 0x81, 0x02},  // reports of no bits
      {0x06, 0x00},                          // an item cut short
      {0xFE, 0x05, 0x00, 0x01},              // a long item cut short
      {0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},              // a collection never ended
      {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},                    // ended, never begun
      {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},              // report ID 0
      {0xB4, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},                    // pop without push
      {0xA4, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},                    // push never popped
      {0x0C, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},                    // reserved item type
      {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02},  // beyond any report
      {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85, 0x01, 0x81, 0x02},  // numbered and unnumbered
  };
  for (const auto& d : bad) EXPECT_FALSE(hid::ParseReportDescriptor(d.data(), d.size())) << ::testing::PrintToString(d);
  EXPECT_FALSE(hid::ParseReportDescriptor(nullptr, 4));
}

TEST(ReportDescriptor, HIDIDAndUSBLocation) {
  auto id = hid::ParseHIDID("0003:0000FFFE:00000023");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->busType, 3u);
  EXPECT_EQ(id->vendorID, 0xFFFE);
  EXPECT_EQ(id->productID, 0x23);
  for (const char* bad : {"", "0003:0000FFFE", "0003:0001FFFE:00000023", "0003:xyz:0023", "0003::0023",
                          "0003:0000FFFE:00000023:1", "000000003:1:2"})
    EXPECT_FALSE(hid::ParseHIDID(bad)) << bad;

  struct Case {
    const char* name;
    std::optional<std::uint32_t> location;
  };
  const Case cases[] = {
      {"3-1", 0x03100000u},          {"3-1.4", 0x03140000u},          {"20-2.3.15", 0x1423F000u},
      {"1-1.2.3.4.5.6", 0x01123456u}, {"1-1.2.3.4.5.6.7", std::nullopt}, {"usb1", std::nullopt},
      {"1-16", std::nullopt},         {"1-0", std::nullopt},            {"256-1", std::nullopt},
      {"1-", std::nullopt},           {"-1", std::nullopt},             {"1-1..2", std::nullopt},
      {"1-01", std::nullopt},         {"1-1:1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hid::USBLocationID(c.name), c.location) << c.name;
}

}  // namespace
