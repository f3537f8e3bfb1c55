// The screenshot tool writes its scenes as varied pictures.
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "ui/Testing.h"

// Runs the tool as a separate process on a temporary directory, then judges it by its exit, the
// pictures it left and the lines it printed.
TEST(Screenshots, TheToolWritesEveryBaseSceneAsAVariedPicture) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcess tool;
  tool.setProgram(MARIVANE_SCREENSHOT_TOOL);
  tool.setArguments({dir.path()});
  tool.start();
  ASSERT_TRUE(tool.waitForFinished(60000));
  // Comes before the exit code, which means nothing after a crash.
  ASSERT_EQ(tool.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  QString out = QString::fromUtf8(tool.readAllStandardOutput());
  for (const char* name :
       {"base-view.png", "image-views.png", "popup-button.png", "fonts.png", "artwork.png", "controls.png"}) {
    QImage image(dir.filePath(name));
    // A null image means that the file is absent or cannot be read.
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_TRUE(ws::test::IsVaried(image)) << name;
    EXPECT_TRUE(out.contains(QString("screenshot ") + dir.filePath(name))) << name;
  }
  // The controls' scene: 640 x 360 on the applications' backdrop.
  QImage controls(dir.filePath("controls.png"));
  EXPECT_EQ(controls.size(), QSize(640, 360));
  // This pixel lies ten in from the right and bottom edges, where the backdrop must show.
  EXPECT_EQ(controls.pixelColor(630, 350), QColor(26, 26, 28));
}
