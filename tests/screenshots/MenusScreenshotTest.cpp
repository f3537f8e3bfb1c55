// The screenshot tool draws the menus, the bubble and the panel on one
// screen.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include "ToolRun.h"

namespace {

TEST(MenusScreenshot, TheToolDrawsTheScreenWithItsWindows) {
  screenshot_tests::ToolRun run = screenshot_tests::TheToolRun();
  ASSERT_TRUE(run.ran);
  QImage image(QDir(run.pictures).filePath("menus-help.png"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(1024, 640));
  EXPECT_EQ(image.pixelColor(1020, 636), QColor(26, 26, 28)) << "the bare screen";
  // Somewhere the highlight of the open category and the bubble's grey.
  bool orange = false, grey = false;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      orange = orange || c == QColor(255, 149, 0);
      grey = grey || c == QColor(197, 197, 197);
    }
  EXPECT_TRUE(orange);
  EXPECT_TRUE(grey);
}

}  // namespace
