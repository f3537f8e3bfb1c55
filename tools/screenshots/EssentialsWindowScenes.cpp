// The Essentials window of a system of two units, in both orientations:
// the control application in this process on the in-process audio server
// (as the tests run it), unit A with microphone preamplifiers (inputs 1-2
// on phantom power), unit B a meter unit with an optical module, every
// input near -6 dBFS, talkback latched.
// InProcessApp.h (with the simulator's headers) comes before Qt's.
#include "InProcessApp.h"

#include <cmath>
#include <utility>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioSelectionProperties.h"
#include "CoreAudioTripletProperty.h"
#include "EssentialsWindow.h"
#include "Screenshots.h"

namespace {

using mainqueue::SettleUntil;

// Runs the whole application against two simulated units and grabs its Essentials window twice,
// horizontal and vertical. One function does all the work: it plugs the units, sets inputs,
// talkback and signals, takes both pictures, then undoes the settings and unplugs. The two scenes
// at the end each return one half of the stored pair. Nearly every step is followed by a wait,
// because changes reach the application only while SettleUntil runs.
sim::ChannelSignal Near(double dbfs) {
  sim::ChannelSignal signal;
  signal.kind = sim::ChannelSignal::Kind::Constant;
  // Full scale is 2 to the power 31, so -6 gives about 1.076 billion. The level must stay below 0:
  // at 0 the result would be one more than the type can hold.
  signal.value = static_cast<std::int32_t>(std::round(2147483648.0 * std::pow(10.0, dbfs / 20)));
  return signal;
}

// Both orientations of one system, drawn once.
const std::pair<QImage, QImage>& EssentialsShots() {
  // Filled by whichever scene asks first and reused by the other in the same process. If the two
  // scenes fall to different processes, each draws its own pair.
  static const std::pair<QImage, QImage> shots = [] {
    std::pair<QImage, QImage> drawn;
    screenshots::InProcessApp app("essentials-window");
    // The images are still null here, which the program counts as a failed scene.
    if (!app.ok()) return drawn;
    auto unitA = screenshots::InProcessApp::Unit("slot1=1,slot2=5", 0);
    auto unitB = screenshots::InProcessApp::Unit("slot1=7,slot2=0", 1);
    // Unit A is plugged alone and given time to appear before unit B, since the code below takes
    // audioDevices[0] for A and [1] for B.
    unitA->plug();
    SettleUntil([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 10000);
    unitB->plug();
    if (SettleUntil([] { return audioDevices.size() == 2 && viewController->noHardwareView->isHidden(); }, 60000)) {
      ViewController& c = *viewController;
      auto a = audioDevices[0];
      const auto& inputs = a->inputChannels();
      for (std::size_t k = 0; k < 2; ++k) {
        auto type = inputs[k]->inputType();
        // The input type is found by its name, not by a fixed index; a null list skips the loop.
        const auto names = type->selections();
        for (std::size_t i = 0; names && i < names->size(); ++i)
          if ((*names)[i] == "Mic") type->setSelectedIndex(static_cast<int>(i));
      }
      SettleUntil([&] { return inputs[0]->phantomPower()->value() && inputs[1]->phantomPower()->value(); }, 5000);
      inputs[0]->phantomPower()->setValue(true);
      inputs[1]->phantomPower()->setValue(true);
      bool talking = false;
      // The condition may be called many times, so the flag limits the writes to the first call.
      // Returning false keeps the wait going for its full time.
      SettleUntil(
          [&] {
            if (!talking) {
              talking = true;
              a->mainOutMode()->currentIDWrapper()->setValue(3);
              a->talkBackOn()->setValue(true);
            }
            return false;
          },
          1000);
      // The optical port as ADAT, written where the plug-in keeps its format.
      for (const auto& input : audioDevices[1]->inputChannels()) {
        if (input->hardwareType != HardwareChannelType::isDigital) continue;
        auto flag = input->opticalIsSPDIF();
        if (!flag || !flag->value()) continue;
        bool written = false;
        SettleUntil(
            [&] {
              if (!written) {
                written = true;
                flag->setValue(false);
              }
              return false;
            },
            500);
        // One write is enough: the search ends at the first digital input that offers the flag.
        break;
      }
      for (int k = 0; k < 32; ++k) {
        unitA->setSignal(k, Near(-6));
        unitB->setSignal(k, Near(-6));
      }
      EssentialsWindow& window = *c.essentialsWindow;
      EssentialsView& view = *window.essentialsView;
      view.populate();
      auto b = audioDevices[1];
      view.controlsBlock->talkbackButton->canToggle = true;
      view.controlsBlock->talkbackButton->toggleState = true;
      c.displayEssentialsWindow(true);
      window.setFrame(NSRect(40, 300, 1200, 291));
      SettleUntil([] { return false; }, 1500);
      // Refreshes unit B's meters by hand, if a refresh function is set, so the grab shows current
      // levels.
      if (b->uiMeterRefreshBlock) b->uiMeterRefreshBlock();
      ws::test::Drain();
      drawn.first = ws::test::GrabWindow(&window);
      view.setOrientation(false);
      window.setFrame(NSRect(40, 0, 218, 900));
      SettleUntil([] { return false; }, 500);
      if (b->uiMeterRefreshBlock) b->uiMeterRefreshBlock();
      ws::test::Drain();
      drawn.second = ws::test::GrabWindow(&window);
      view.setOrientation(true);
      a->talkBackOn()->setValue(false);
      SettleUntil([] { return false; }, 300);
      c.displayEssentialsWindow(false);
      for (int k = 0; k < 32; ++k) {
        unitA->setSignal(k, sim::ChannelSignal{});
        unitB->setSignal(k, sim::ChannelSignal{});
      }
    }
    // Outside the condition, so the units are also pulled after a timeout. The device list should
    // be empty before app, declared first and therefore destroyed last, tears the application
    // down.
    unitA->unplug();
    unitB->unplug();
    SettleUntil([] { return audioDevices.empty(); }, 20000);
    SettleUntil([] { return false; }, 500);
    return drawn;
  }();
  return shots;
}

ScreenshotScene essentialsHorizontal("essentials-horizontal.png", [] { return EssentialsShots().first; });
ScreenshotScene essentialsVertical("essentials-vertical.png", [] { return EssentialsShots().second; });

}  // namespace
