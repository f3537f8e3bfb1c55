// The level meters: bars at three heights (empty; half with a peak; full
// and over; a stereo pair), channel meter blocks with their marks and icons
// at two block heights, and the monitor meter block for one unit and for
// two with unit B covered.
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "Meter.h"
#include "MeterBlock.h"
#include "MonitorMeterBlock.h"
#include "Screenshots.h"
#include "ui/NSImage.h"

using namespace screenshots;

namespace {

std::shared_ptr<Meter> Bar(MeterType type, CGFloat height, CGFloat value, CGFloat peak, bool over, NSPoint at) {
  auto meter = std::make_shared<Meter>(type);
  meter->setHeights(height);
  meter->valueL = value;
  meter->peakL = peak;
  meter->overL = over;
  meter->setFrameOrigin(at);
  return meter;
}

ScreenshotScene meterScene("meters.png", [] {
  auto root = std::make_shared<Canvas>(NSRect(0, 0, 720, 420), [](Canvas* c) {
    NSColor::blackColor().setFill();
    NSRectFill(c->bounds());
    Caption("Meters: bars 70, 148, 248 high; channel blocks 232 and 90 high; monitor meters (one unit, two)",
            NSPoint(10, 5), 11, NSColor::whiteColor(), 700);
  });
  // Bars.
  root->addSubview(Bar(MeterType::mono, 70, 0, 0, false, NSPoint(12, 40)));
  root->addSubview(Bar(MeterType::mono, 148, 0.5, 0.8, false, NSPoint(36, 40)));
  root->addSubview(Bar(MeterType::mono, 248, 1, 1, true, NSPoint(60, 40)));
  auto stereo = Bar(MeterType::stereo, 148, 0.3, 0.3, false, NSPoint(84, 40));
  stereo->valueR = 0.9;
  stereo->peakR = 0.9;
  stereo->overR = true;
  root->addSubview(stereo);

  // Channel blocks on model channels that no server answers: the kinds
  // and icons are set here.
  static auto device = AudioDevice::create(0x7FFF0000);
  static auto mic = AudioInputChannel::create(device, 1);
  static auto line = AudioInputChannel::create(device, 2);
  static auto speaker = AudioOutputChannel::create(device, 1);
  line->hardwareType = HardwareChannelType::isDigital;
  auto block = [&](const std::shared_ptr<MeterBlock>& b, const char* icon, CGFloat height, NSPoint at) {
    b->micImage = NSImage::imageNamed(icon);
    b->setFrame(NSRect(at.x, at.y, b->frame().size.width, height));
    b->setMeterHeight(height);
    b->meter->valueL = 0.7;
    b->meter->peakL = 0.85;
    b->meter->valueR = 0.55;
    b->meter->peakR = 0.6;
    root->addSubview(b);
  };
  CGFloat x = 120;
  for (CGFloat height : {232.0, 90.0}) {
    const CGFloat y = height > 100 ? 40 : 290;
    block(std::make_shared<MeterBlock>(mic, true), "input-icon-mic", height, NSPoint(x, y));
    block(std::make_shared<MeterBlock>(line, true), "input-icon-line", height, NSPoint(x + 76, y));
    block(std::make_shared<OutputMeterBlock>(speaker, std::nullopt), "output-icon-speaker", height,
          NSPoint(x + 152, y));
  }

  // Monitor meters: one unit; two with unit B offline.
  for (int units = 1; units <= 2; ++units) {
    auto monitor = std::make_shared<MonitorMeterBlock>(EOutputDisplaySetup::eOutputDisplaySetup_Mvn2MainSpeakers,
                                                       units > 1);
    monitor->setFrame(NSRect(units == 1 ? 400 : 562, 40, 148, 360));
    monitor->layout();
    for (const auto& m : monitor->meters) {
      m->valueL = 0.6;
      m->valueR = 0.75;
      m->peakL = 0.8;
      m->peakR = 0.8;
    }
    if (units > 1) monitor->offlineOverlays[1]->setHidden(false);
    root->addSubview(monitor);
  }
  return Shoot(root);
});

}  // namespace
