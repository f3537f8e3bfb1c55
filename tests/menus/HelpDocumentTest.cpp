// The application's help document: a record for every help key, each
// titled on one line and described in what the panel can show.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "HelpKeys.h"
#include "HoverHelpContentManager.h"
#include "HoverHelpView.h"
#include "ui/Testing.h"

namespace {

TEST(HelpDocument, HasEveryHelpKeyWithTextsThePanelShowsWhole) {
  auto view = std::make_shared<HoverHelpView>(NSRect(0, 0, 310, 218));
  const auto& records = view->helpContentManager->helpInfoArray;
  std::set<std::string> keys;
  for (const auto& record : records) {
    EXPECT_TRUE(keys.insert(record.UITag).second) << "one record per key: " << record.UITag;
    EXPECT_EQ(record.language, "en") << record.UITag;
  }
  const std::set<std::string> expected(help_keys::kHelpKeys.begin(), help_keys::kHelpKeys.end());
  EXPECT_EQ(expected.size(), 103u);
  EXPECT_EQ(keys, expected);

  // Each text as the panel lays it out: the title on one line, the
  // description at most 151 points high (the panel's room below y 57).
  NSText title(NSRect(0, 0, 290, 12));
  title.setFont(NSFont::fontWithName("Helvetica Neue Bold", 12));
  NSText description(NSRect(0, 0, 280, 12));
  description.setFont(NSFont::fontWithName("Helvetica Neue", 12));
  title.setString("Hover Help");
  const CGFloat oneLine = title.frame().size.height;
  for (const auto& record : records) {
    SCOPED_TRACE(record.UITag);
    EXPECT_FALSE(record.title.empty());
    EXPECT_FALSE(record.description.empty());
    title.setString(record.title);
    EXPECT_EQ(title.frame().size.height, oneLine);
    description.setString(record.description);
    EXPECT_LE(description.frame().size.height, 151);
  }
}

}  // namespace
