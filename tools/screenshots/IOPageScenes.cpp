// The I/O page on two units: the control application started in this
// process (InProcessApp), unit A with phantom power on input 1, the group
// on inputs 3-4, the control focus on input 2, signals at 0 and -12 dBFS
// on inputs 1 and 2; unit B unplugged and covered. The main window at
// 1400 x 860 with the system and device sidebars hidden.
// InProcessApp.h (with the simulator's headers) comes before Qt's.
#include "InProcessApp.h"

#include <cmath>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "Screenshots.h"

namespace {

using mainqueue::SettleUntil;

sim::ChannelSignal Constant(double dbfs) {
  sim::ChannelSignal signal;
  signal.kind = sim::ChannelSignal::Kind::Constant;
  signal.value = static_cast<std::int32_t>(std::min(2147483647.0, std::round(2147483648.0 * std::pow(10.0, dbfs / 20))));
  return signal;
}

QImage DrawIOPage() {
  QImage shot;
  screenshots::InProcessApp app("io-page");
  if (!app.ok()) return shot;
  auto unitA = screenshots::InProcessApp::Unit("slot1=1,slot2=5", 0);
  auto unitB = screenshots::InProcessApp::Unit("slot1=2,slot2=0", 1);
  unitA->plug();
  SettleUntil([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 10000);
  unitB->plug();
  if (SettleUntil([] { return audioDevices.size() == 2 && viewController->noHardwareView->isHidden(); }, 60000)) {
    ViewController& c = *viewController;
    c.primaryWindow->setFrame(NSRect(20, 20, 1400, 860));
    c.primaryWindow->makeKeyAndOrderFront(nullptr);
    c.displaySystemSidebarView(false);
    c.displayDeviceSettingsView(false);
    c.primarySelectIOView();
    auto a = audioDevices[0];
    const auto& inputs = a->inputChannels();
    for (std::size_t k = 0; k < 4; ++k) {
      auto type = inputs[k]->inputType();
      const auto names = type->selections();
      for (std::size_t i = 0; names && i < names->size(); ++i)
        if ((*names)[i] == "Mic") type->setSelectedIndex(static_cast<int>(i));
    }
    SettleUntil([&] { return inputs[0]->phantomPower()->value() && inputs[2]->group()->value(); }, 5000);
    inputs[0]->phantomPower()->setValue(true);
    inputs[2]->group()->setValue(true);
    a->focusChannels();
    if (inputs[1]->focusNumber) a->_controlFocus()->setValue(static_cast<UInt32>(*inputs[1]->focusNumber));
    unitA->setSignal(0, Constant(0));
    unitA->setSignal(1, Constant(-12));
    SettleUntil([] { return false; }, 1500);
    unitB->unplug();
    SettleUntil([] { return false; }, 1500);
    c.layout();
    ws::test::Drain();
    shot = ws::test::GrabWindow(c.primaryWindow.get());
    unitA->setSignal(0, sim::ChannelSignal{});
    unitA->setSignal(1, sim::ChannelSignal{});
  }
  unitA->unplug();
  SettleUntil([] { return audioDevices.empty(); }, 20000);
  SettleUntil([] { return false; }, 500);
  return shot;
}

ScreenshotScene ioPage("io-page.png", DrawIOPage);

}  // namespace
