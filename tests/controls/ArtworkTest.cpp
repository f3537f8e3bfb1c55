// The generated artwork: every name the applications use loads, at the
// sizes their frames need; the meter scales line up with the meter.
#include <QImage>

#include <string>
#include <vector>

#include "ArtworkNames.h"
#include "AudioDeviceMetering.h"
#include "ZelnarSharedConstants.h"
#include "cf/CoreFoundation.h"
#include "ui/Testing.h"

namespace {

// A name that does not load gives -1 by -1, a size no picture can have, so an equality check on it
// fails with the name in the message instead of dereferencing a null image.
NSSize SizeOf(const std::string& name) {
  auto image = NSImage::imageNamed(name);
  return image ? image->size() : NSSize(-1, -1);
}

}  // namespace

TEST(Artwork, EveryNamedImageLoads) {
  // The loop below passes on an empty list without checking anything, so the list's length is
  // asserted first.
  ASSERT_GT(ControlArtworkNames().size(), 70u);
  for (const auto& n : ControlArtworkNames()) {
    auto image = NSImage::imageNamed(n.name);
    ASSERT_TRUE(image) << n.name;
    EXPECT_GT(image->size().width, 0) << n.name;
    // A name with a frame height of 0 is a plain picture and skips this check. A filmstrip must
    // divide into whole frames: 3648 points at 57 a frame leaves no remainder, while one row more
    // would leave 1 and fail.
    if (n.filmstripFrame > 0) {
      EXPECT_EQ(std::fmod(image->size().height, n.filmstripFrame), 0) << n.name;
    }
  }
}

TEST(Artwork, ImagesHaveTheSizesTheirFramesNeed) {
  struct Case {
    const char* name;
    NSSize size;
  } cases[] = {
      {"orange-highlight-ring-standard", {56, 57}},
      {"input-fader-cap-main", {22, 40}},
      {"input-fader-cap-stereo-main", {22, 40}},
      {"fader-cap-aux", {16, 28}},
      {"input-fader-cap-stereo-aux", {16, 28}},
      {"pan-cap-aux", {10, 16}},
      {"input-meter-marks", {24, 70}},
      {"dot-meter-off.png", {10, 10}},
      {"dot-meter-red.png", {10, 10}},
      {"pravena-control-about-background", {410, 480}},
      {"pravena-control-app-icon-about", {100, 100}},
      {"marivane-icon", {94, 26}},
      {"pravena-30-icon", {94, 26}},
      {"close_button_off", {40, 30}},
      {"input-main-mixer-background", {58, 268}},
      {"input-master-mixer-background", {98, 244}},
      {"aux-background", {54, 88}},
      {"input-aux-master-mixer-background", {77, 70}},
      {"input-aux-mixer-stereo-rings", {54, 14}},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeOf(c.name), c.size) << c.name;
  // The name carries the height in points, so "meter marks 70" must be 70 high; the width is not
  // compared here.
  for (int h : {70, 94, 116, 148, 160, 182, 204, 226, 248})
    EXPECT_EQ(SizeOf("meter marks " + std::to_string(h)).height, h);
  // Knob filmstrips: 64 frames stacked top down.
  EXPECT_EQ(SizeOf("input-gain-knob"), NSSize(56, 57 * 64));
  EXPECT_EQ(SizeOf("calibrationDial"), NSSize(56, 57 * 64));
  EXPECT_EQ(SizeOf("output-volume-knob-main"), NSSize(71, 71 * 64));
  // Icons stay clear of knob and meter; button pictures are smaller than
  // their buttons.
  for (const char* icon : {"input-icon-mic", "input-icon-line", "input-icon-instrument", "output-icon-speaker",
                           "output-icon-headphones", "altSectionLineIcon"}) {
    EXPECT_LE(SizeOf(icon).width, 24) << icon;
    EXPECT_LE(SizeOf(icon).height, 24) << icon;
  }
  for (const char* picture : {"spSet1", "spSetON3", "icon-talkback-on", "icon-muteall-off-hover"}) {
    EXPECT_LT(SizeOf(picture).width, 40) << picture;
    EXPECT_LT(SizeOf(picture).height, 22) << picture;
  }
}

TEST(Artwork, MeterMarksLieWhereTheMeterBarReachesEachLevel) {
  for (int height : {70, 148, 248}) {
    // Opened as a file through QImage, because the test reads single pixels and not just the size.
    QImage marks(QString("%1/Contents/Resources/meter marks %2.png").arg(MARIVANE_CONTROL_BUNDLE_DIR).arg(height));
    ASSERT_FALSE(marks.isNull());
    for (int db : {0, -12, -24, -48}) {
      // The level is turned into a linear sample value first, with 16383 as 0 dB: -12 dB is 16383
      // * 0.251, about 4115. Using the meter's own position function ties the picture to the bar,
      // so a change to that curve fails here until the marks are drawn again.
      double position = AudioDeviceMetering::position(16383.0 * std::pow(10.0, db / 20.0));
      // Rows count from the top and the uppermost 5 are left out of the travel. At height 70 a
      // position of 1 gives row 5, and 0.5 gives 5 + 32.5, floored to row 37.
      int row = static_cast<int>(std::floor(5 + (1 - position) * (height - 5)));
      EXPECT_GT(marks.pixelColor(1, row).alpha(), 128) << height << " " << db;
      // Three rows away the column must be fully transparent, which proves a thin mark and not a
      // filled area. Near the bottom the probe goes up instead of down to stay inside the image:
      // at height 70, row 67 looks at row 64.
      EXPECT_EQ(marks.pixelColor(1, row + 3 < height ? row + 3 : row - 3).alpha(), 0) << height << " " << db;
    }
  }
}

TEST(Artwork, TheFilmstripsFramesChangeWithTheValue) {
  QImage knob(QString("%1/Contents/Resources/input-gain-knob.png").arg(MARIVANE_CONTROL_BUNDLE_DIR));
  ASSERT_FALSE(knob.isNull());
  QImage first = knob.copy(0, 0, 56, 57);
  // Frames are 57 rows high, so the 64th starts at row 63 * 57 = 3591.
  QImage last = knob.copy(0, 63 * 57, 56, 57);
  EXPECT_NE(first, last);
  // Two different but flat frames would pass the comparison above, so the first one must also hold
  // more than a single colour.
  EXPECT_TRUE(ws::test::IsVaried(first));
}

TEST(Artwork, TheBundlesCarryTheirIdentityAndIcons) {
  CFBundleRef bundle = CFBundleGetMainBundle();
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(cf::ToStdString(CFBundleGetIdentifier(bundle)), kZelnarControlAppBundleID);
  auto version = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleShortVersionString"));
  // The lookup returns an untyped value, and the cast relies on the version being stored as a
  // string in the bundle's property list.
  EXPECT_FALSE(cf::ToStdString(static_cast<CFStringRef>(version)).empty());
  QImage helperIcon(QString("%1/Contents/Resources/icon_app_128x128@2x.png").arg(MARIVANE_HELPER_BUNDLE_DIR));
  EXPECT_EQ(helperIcon.size(), QSize(128, 128));
  EXPECT_TRUE(ws::test::IsVaried(helperIcon));
}
