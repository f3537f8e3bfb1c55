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
