// The screenshot tool writes its scenes as varied pictures.
#include <QDir>
#include <QImage>

#include "ToolRun.h"
#include "ui/Testing.h"

TEST(Screenshots, TheToolWritesEveryBaseSceneAsAVariedPicture) {
  screenshot_tests::ToolRun run = screenshot_tests::TheToolRun();
  ASSERT_TRUE(run.ran);
  QDir dir(run.pictures);
  const QString& out = run.printed;
  for (const char* name :
       {"base-view.png", "image-views.png", "popup-button.png", "fonts.png", "artwork.png", "controls.png"}) {
    QImage image(dir.filePath(name));
    // A missing or unreadable picture loads as a null image and ends the whole test here, so the
    // names after it go unchecked.
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_TRUE(ws::test::IsVaried(image)) << name;
    // The match is on text, so the tool must have printed the folder spelled just as run.pictures
    // spells it; another path to the same file fails.
    EXPECT_TRUE(out.contains(QString("screenshot ") + dir.filePath(name))) << name;
  }
  // The controls' scene: 640 x 360 on the applications' backdrop.
  QImage controls(dir.filePath("controls.png"));
  EXPECT_EQ(controls.size(), QSize(640, 360));
  // Ten pixels in from the right and bottom edges, where no control may reach.
  EXPECT_EQ(controls.pixelColor(630, 350), QColor(26, 26, 28));
}

TEST(Screenshots, TheToolWritesTheWindowSystemsTextScrollAndMenuScenes) {
  screenshot_tests::ToolRun run = screenshot_tests::TheToolRun();
  ASSERT_TRUE(run.ran);
  QDir dir(run.pictures);
  struct Scene {
    const char* name;
    // A lower bound for each side: a text-fields.png 480 wide passes, one 479 wide fails, and
    // larger pictures are fine.
    QSize atLeast;
  } scenes[] = {{"text-fields.png", {480, 300}}, {"scroll-view.png", {520, 330}}, {"menu-bar.png", {640, 300}}};
  for (const auto& scene : scenes) {
    QImage image(dir.filePath(scene.name));
    ASSERT_FALSE(image.isNull()) << scene.name;
    EXPECT_TRUE(ws::test::IsVaried(image)) << scene.name;
    EXPECT_GE(image.width(), scene.atLeast.width()) << scene.name;
    EXPECT_GE(image.height(), scene.atLeast.height()) << scene.name;
  }
}
