// The screenshot tool draws the menus, the bubble and the panel on one
// screen.
#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>

#include "ControlTestSupport.h"
#include "ui/Testing.h"

namespace {

TEST(MenusScreenshot, TheToolDrawsTheScreenWithItsWindows) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(control_tests::RunScreenshotTool(dir.path()));
  QImage image(dir.filePath("menus-help.png"));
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
