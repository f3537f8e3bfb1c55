// The mixer's controls under the model's repeated sets: a set to what a
// control already shows paints nothing; a set that changes it repaints that
// control's rectangle only (the views beneath paint just that rectangle, a
// neighbouring control nothing).
#include <cmath>
#include <functional>
#include <limits>

#include "ButtonVariants.h"
#include "ControlFixtures.h"
#include "ControlTestSupport.h"
#include "ImageViews.h"
#include "ui/TestingPaints.h"

using namespace control_tests;
using namespace control_fixtures;

TEST(MixerControlRepaint, ASameValueSetPaintsNothingAndAChangeRepaintsOnlyItsControlsRectangle) {
  Host host(NSSize(400, 200));
  auto slider = host.add(std::make_shared<CustomSlider>(NSRect(20, 20, kFilmstripWidth, kFilmstripFrame), kFilmstrip,
                                                        kFilmstripFrame, nullptr));
  auto mute = host.add(std::make_shared<TripleCustomButton>(NSRect(60, 20, 30, 20), "M"));
  mute->styleMute();
  auto solo = host.add(std::make_shared<TripleCustomButton>(NSRect(100, 20, 30, 20), "S"));
  solo->styleSolo();
  auto toggle = host.add(std::make_shared<CustomButton>(NSRect(140, 20, 40, 30), "Link"));
  auto picture = host.add(std::make_shared<CustomImageView>(NSRect(200, 20, 45, 45), NSColor::clearColor(), kPicture45));
  auto dots = host.add(std::make_shared<DotMeterView>());
  dots->setFrameOrigin(NSPoint(260, 20));
  auto neighbour = host.add(std::make_shared<CustomSlider>(NSRect(300, 20, kFilmstripWidth, kFilmstripFrame),
                                                           kFilmstrip, kFilmstripFrame, nullptr));
  slider->setUIValue(0.5);
  mute->setIndexWithoutNotification(0);
  solo->setIndexWithoutNotification(0);
  ws::test::Drain();

  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    NSView* control;
    std::function<void()> same;
    std::function<void()> changed;
  };
  const std::vector<Case> cases = {
      {"slider value", slider.get(), [&] { slider->setUIValue(0.5); }, [&] { slider->setUIValue(0.7); }},
      {"slider to no value", slider.get(), [&] { slider->setUIValue(0.7); }, [&] { slider->setUIValue(kNaN); }},
      {"slider still no value", slider.get(), [&] { slider->setUIValue(kNaN); }, [&] { slider->setUIValue(0.2); }},
      {"mute index", mute.get(), [&] { mute->setIndexWithoutNotification(0); },
       [&] { mute->setIndexWithoutNotification(1); }},
      // Solo's index 3 shows on like 1, yet is another state of its own.
      {"solo index", solo.get(), [&] { solo->setIndexWithoutNotification(0); },
       [&] { solo->setIndexWithoutNotification(1); }},
      {"solo index, same look", solo.get(), [&] { solo->setIndexWithoutNotification(1); },
       [&] { solo->setIndexWithoutNotification(3); }},
      {"toggle", toggle.get(), [&] { toggle->setWithoutNotification(false); },
       [&] { toggle->setWithoutNotification(true); }},
      {"button text", toggle.get(), [&] { toggle->setButtonText("Link"); }, [&] { toggle->setButtonText("Unlink"); }},
      {"image", picture.get(), [&] { picture->setImage(kPicture45); }, [&] { picture->setImage(kPicture15); }},
      {"dot mode", dots.get(), [&] { dots->setMode(dots->mode()); }, [&] { dots->setMode("red"); }},
  };
  ws::test::PaintLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    c.same();
    ws::test::Drain();
    EXPECT_TRUE(log.paints().empty()) << log.paints().size() << " paints";

    c.changed();
    ws::test::Drain();
    EXPECT_EQ(log.paintsOf(c.control), 1);
    EXPECT_EQ(log.painted(), QRegion(ws::test::PaintLog::RectInWindow(c.control)));
    EXPECT_EQ(log.paintsOf(neighbour.get()), 0);
  }
  EXPECT_EQ(solo->selectedIndex, 3);
  EXPECT_TRUE(solo->toggleState);
}

// A fader's cap and the top of its coloured track move together: a new
// value repaints the band the cap moved through, nothing while the cap
// keeps its pixel row, and the window then shows what a whole repaint
// would.
TEST(MixerControlRepaint, AFaderRepaintsTheBandItsCapMovedThroughAndNothingWhileTheCapKeepsItsRow) {
  Host host(NSSize(200, 220));
  auto fader = host.add(std::make_shared<FaderSlider>(NSRect(20, 10, 22, 165), "input-fader-cap-main", 49, nullptr));
  fader->faderRect = NSRect(0, 0, 22, 40);
  fader->backgroundRect = NSRect(10, 15, 2, 134);
  fader->backgroundColor = NSColor::rgb255(0, 206, 195);
  fader->setUIValue(0.5);
  ws::test::Drain();
  const QRect faderRect = ws::test::PaintLog::RectInWindow(fader.get());

  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The cap's row is trunc(125 * value) over a travel of 165 - 40 points.
  struct Case {
    double to;
    int rowsMoved;  // 0: the cap keeps its row
  };
  const Case cases[] = {{0.52, 3}, {0.521, 0}, {0.3, 28}, {0.95, 81}, {kNaN, 118}, {0.05, 6}, {0.0, 6}, {-1, 0}, {1.0, 125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ws::test::PaintLog log;
    fader->setUIValue(c.to);
    ws::test::Drain();
    if (c.rowsMoved == 0) {
      EXPECT_TRUE(log.paints().empty()) << log.paints().size() << " paints";
      continue;
    }
    EXPECT_EQ(log.paintsOf(fader.get()), 1);
    const QRect band = log.painted().boundingRect();
    EXPECT_TRUE(faderRect.contains(band));
    EXPECT_EQ(band.width(), faderRect.width());
    EXPECT_GE(band.height(), std::min(c.rowsMoved + 40, faderRect.height()));
    EXPECT_LE(band.height(), c.rowsMoved + 42);
    EXPECT_EQ(ws::test::DifferingPixels(ws::test::ShownPixels(host.window.get()), ws::test::FreshPixels(host.window.get())),
              0);
  }
}
