// The mixer page on one unit: the control application started in this
// process (InProcessApp), the main window filling the 1440 x 900 screen on
// the mixer page with every mix shown; strip 1 soloed, strip 2 solo safe,
// strip 3 muted, inputs 5-6 linked; the mixer input window open under
// "Channel View".
// InProcessApp.h (with the simulator's headers) comes before Qt's.
#include "InProcessApp.h"

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "ChannelSidebar.h"
#include "MixerMainView.h"
#include "MixerInputWindow.h"
#include "MixerLabelView.h"
#include "Screenshots.h"

namespace {

using mainqueue::SettleUntil;

QImage DrawMixerPage() {
  QImage shot;
  screenshots::InProcessApp app("mixer-page");
  if (!app.ok()) return shot;
  auto unit = screenshots::InProcessApp::Unit("slot1=1,slot2=5", 0);
  unit->plug();
  if (SettleUntil([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 60000)) {
    ViewController& c = *viewController;
    c.primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
    c.primaryWindow->makeKeyAndOrderFront(nullptr);
    c.primarySelectMixerView();
    MixerSidebar& sidebar = *c.cV()->channelSidebar->mixerSidebar;
    for (const auto& button : sidebar.mixerButtons) {
      button->toggleState = true;
      c.cV()->mixerView->cV->hideChannelBlock(button.get());
    }
    const auto& inputs = audioDevices[0]->inputChannels();
    inputs[0]->solo()->setValue(soloState::on);
    inputs[1]->solo()->setValue(soloState::soloSafeOff);
    inputs[2]->mutes().at(0)->setValue(muteState::on);
    inputs[4]->stereo()->setValue(true);
    SettleUntil([&] { return inputs[5]->stereo()->value().value_or(false); }, 5000);
    // The input window's grid follows a second after the change.
    SettleUntil([] { return false; }, 1500);
    sidebar.layout();
    c.layout();
    ws::test::Click(sidebar.hideMixerInputButton.get());
    ws::test::Drain();
    shot = screenshots::ShootScreen({c.primaryWindow.get(), sidebar.mixerInputWindow.get()});
    ws::test::Click(sidebar.hideMixerInputButton.get());
    inputs[0]->solo()->setValue(soloState::off);
    inputs[1]->solo()->setValue(soloState::off);
    inputs[2]->mutes().at(0)->setValue(muteState::off);
    inputs[4]->stereo()->setValue(false);
    SettleUntil([] { return false; }, 200);
  }
  unit->unplug();
  SettleUntil([] { return audioDevices.empty(); }, 20000);
  SettleUntil([] { return false; }, 500);
  return shot;
}

ScreenshotScene mixerPage("mixer-page.png", DrawMixerPage);

}  // namespace
