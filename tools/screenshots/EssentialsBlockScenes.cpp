// The blocks of the Essentials window side by side on model objects that no
// server answers, their states set as a unit would report them: the
// channel block of a microphone input (phantom power on, gain 30), an
// analog group near -6 dBFS, an optical group, HP, the speaker sets (sets 1
// and 3), Main and the control block with talkback latched; every output
// muted and Mute All lit.
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CustomMenuView.h"
#include "EssentialsAltBlock.h"
#include "EssentialsBlockView.h"
#include "EssentialsControlBlock.h"
#include "EssentialsMeterBlock.h"
#include "EssentialsMonitorBlock.h"
#include "MonitorControl.h"
#include "Screenshots.h"

using namespace screenshots;

namespace {

// Draws the Essentials blocks in a row without a running server, by writing the wanted state
// straight into their controls. The small helpers unhide a control and set its state, caption or
// knob position, or fill a meter. The scene builds the blocks on a few model objects, or on null
// where a block is given none, then lays them out from left to right by their widths and passes
// the root to Shoot.
void Show(CustomButton& button, bool on) {
  button.setHidden(false);
  button.setWithoutNotification(on);
}

// Clears the menu first, so that the one item added is item 0 and selecting 0 shows the given
// text.
void EssentialsBlockCaption(CustomMenuButton& button, const std::string& text) {
  CustomMenuView* menu = button.menuView();
  menu->clearMenuItems();
  menu->addMenuItem(text);
  menu->setWithoutNotification(0);
  button.setHidden(false);
}

// The fields are plain values, so the redraw is asked for explicitly. The peak sits 0.02 above the
// level, also for a silent side: a right level of 0 gives a right peak of 0.02.
void Level(Meter& meter, CGFloat left, CGFloat right) {
  meter.valueL = left;
  meter.peakL = left + 0.02;
  meter.valueR = right;
  meter.peakR = right + 0.02;
  meter.setNeedsDisplay(true);
}

void EssentialsBlockScenesKnob(CustomSlider& knob, double position, const std::string& text) {
  knob.setHidden(false);
  knob.setUIValue(position);
  knob.setStringValue(text);
}

ScreenshotScene essentialsBlocksScene("essentials-blocks.png", [] {
  auto root = std::make_shared<Canvas>(NSRect(0, 0, 740, 150), [](Canvas* c) {
    NSColor::blackColor().setFill();
    NSRectFill(c->bounds());
  });
  // Static, so these models are made when the scene is first drawn and outlive the views built on
  // them, which go when the function returns.
  static auto device = AudioDevice::create(0x7FFE0000);
  static auto mic = AudioInputChannel::create(device, 1);
  static auto hp = MonitorControl::create(device, 2, 2, "HP", MonitorControlType::Headphones, 0);
  const CGFloat dB6 = 27.0 / 33;  // about -6 dBFS on the bar's scale

  auto channel = std::make_shared<EssentialsChannelBlock>(mic, 0);
  channel->channelLabel->setStringValue("Vocal");
  channel->micImage = NSImage::imageNamed("input-icon-mic");
  EssentialsBlockCaption(*channel->inputSelectButton, "Mic");
  EssentialsBlockScenesKnob(*channel->gainKnob, 0.5, "30");
  channel->gainLabel->setHidden(false);
  // Shows all six buttons but lights one: the pointer comparison is true for phantom power alone.
  for (CustomButton* b : {channel->phantomPowerButton.get(), channel->softLimitButton.get(), channel->groupButton.get(),
                          channel->phaseInvertButton.get(), channel->hiPassButton.get(), channel->insertButton.get()})
    Show(*b, b == channel->phantomPowerButton.get());
  Level(*channel->meter, dB6, 0);

  auto analog = std::make_shared<EssentialsMeterBlock>(MeterBlockType::isAnalog, 0);
  // The channels are null, so nothing real stands behind these meters; the range 1 to 8 below is
  // written by hand and has to match this count.
  for (int i = 0; i < 8; ++i) analog->addChannel(nullptr, MeterType::mono);
  analog->startChannelIndx = 1;
  analog->endChannelIndx = 8;
  analog->setBlockLabel("A", MeterBlockType::isAnalog, std::nullopt);
  // Varies the bars a little in a cycle of three: with dB6 at about 0.818, the levels are 0.808,
  // 0.818, 0.828, then 0.808 again.
  for (std::size_t i = 0; i < analog->meters.size(); ++i)
    Level(*analog->meters[i], dB6 + 0.01 * static_cast<CGFloat>(i % 3) - 0.01, 0);

  auto optical = std::make_shared<EssentialsMeterBlock>(MeterBlockType::isOptical, 0);
  for (int i = 0; i < 5; ++i) optical->addChannel(nullptr, MeterType::stereo);
  optical->setBlockLabel("A", MeterBlockType::isOptical, OpticalPortFormat::ADAT);
  for (std::size_t i = 0; i < optical->meters.size(); ++i) Level(*optical->meters[i], 0.45, 0.5);

  // Here level is the knob's text and position its angle along the range; the meter gets the same
  // fixed levels for each output.
  auto monitor = [&](const std::shared_ptr<MonitorControl>& m, const std::string& source, const std::string& level,
                     double position) {
    auto block = std::make_shared<EssentialsMonitorBlock>(m, 0);
    EssentialsBlockCaption(*block->inputSelectButton, source);
    EssentialsBlockScenesKnob(*block->gainKnob, position, level);
    Show(*block->muteButton, true);
    Show(*block->dimButton, false);
    Show(*block->sumButton, false);
    Level(*block->meter, 0.7, 0.72);
    return block;
  };
  // The position follows from the text as (dB + 64) / 64: -20 gives 44 / 64 = 0.6875, and -12 for
  // Main below gives 52 / 64 = 0.8125.
  auto hpBlock = monitor(hp, "Mix 1", "-20", 44.0 / 64);
  auto speakers = std::make_shared<EssentialsAltBlock>(nullptr, nullptr);
  Show(*speakers->mainButton, true);
  Show(*speakers->alt1Button, false);
  Show(*speakers->alt2Button, true);
  auto mainBlock = monitor(device->mainOut(), "DAW 1-2", "-12", 52.0 / 64);
  mainBlock->micImage = NSImage::imageNamed("output-icon-speaker");

  auto control = std::make_shared<EssentialsControlBlock>();
  control->sourceButton->setHidden(false);
  control->talkbackButton->canToggle = true;
  control->talkbackButton->setWithoutNotification(true);
  control->muteOuputButton->setWithoutNotification(true);
  control->layout();

  // Each block starts one point after the previous one ends: a first block 100 wide at 1 would put
  // the second at 102. The root's width of 740 is fixed, so wider or additional blocks need it
  // raised.
  CGFloat x = 1;
  for (const std::shared_ptr<NSView>& block : std::vector<std::shared_ptr<NSView>>{
           channel, analog, optical, hpBlock, speakers, mainBlock, control}) {
    block->setFrameOrigin(NSPoint(x, 11));
    root->addSubview(block);
    x += block->frame().size.width + 1;
  }
  return Shoot(root);
});

}  // namespace
