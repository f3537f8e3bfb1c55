// The mixer input window over the mixer page: the control application
// started in this process on the in-process audio server with one
// simulated unit, every mix shown, inputs 5-6 linked, the window open
// under "Channel View", drawn as the 1440 x 900 screen shows them.
// InProcessApp.h (with the simulator's headers) comes before Qt's.
#include "InProcessApp.h"

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "ChannelSidebar.h"
#include "MainWindowView.h"
#include "MixerInputWindow.h"
#include "MixerLabelView.h"
#include "Screenshots.h"

namespace {

using mainqueue::SettleUntil;

QImage DrawMixerInputWindow() {
  QImage screen;
  screenshots::InProcessApp app("mixer-input-window");
  if (!app.ok()) return screen;
  auto unit = screenshots::InProcessApp::Unit("slot1=1,slot2=5");
  if (!unit) return screen;
  unit->plug();
  const bool shown =
      SettleUntil([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 60000);
  if (shown) {
    ViewController& c = *viewController;
    c.primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
    c.primaryWindow->makeKeyAndOrderFront(nullptr);
    c.primarySelectMixerView();
    MixerSidebar& sidebar = *c.cV()->channelSidebar->mixerSidebar;
    for (const auto& button : sidebar.mixerButtons)
      if (!button->toggleState) button->setWithNotification(true);
    const auto& inputs = audioDevices[0]->inputChannels();
    inputs[4]->stereo()->setValue(true);
    // The grid follows a second after the change.
    SettleUntil([] { return false; }, 1500);
    c.layout();
    ws::test::Click(sidebar.hideMixerInputButton.get());
    ws::test::Drain();

    screen = screenshots::ShootScreen({c.primaryWindow.get(), sidebar.mixerInputWindow.get()});

    ws::test::Click(sidebar.hideMixerInputButton.get());
    inputs[4]->stereo()->setValue(false);
    SettleUntil([] { return false; }, 200);
  }
  unit->unplug();
  SettleUntil([] { return audioDevices.empty(); }, 20000);
  SettleUntil([] { return false; }, 500);
  unit.reset();
  return screen;
}

ScreenshotScene mixerInputWindow("mixer-input-window.png", DrawMixerInputWindow);

}  // namespace
