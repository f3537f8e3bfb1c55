// The meters in the running application (in process, on the manual
// clock): a signal on a simulated unit's input reaches the page on screen,
// the refresh feeds every meter of a unit, a click clears the units'
// peaks and overs.
#include <algorithm>
#include <cmath>

#include "AudioChannel.h"
#include "AudioChannelMeterData.h"
#include "EssentialsWindow.h"
#include "IOMainView.h"
#include "MeterProcessing.h"
#include "MixerMainView.h"
#include "MonitorControl.h"
#include "MonitorSidebar.h"
#include "ShellEnvironment.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::meters_test {
namespace {

const std::string kMicPreUnit = "slot1=1,slot2=5";
const std::string kAnalogUnit = "slot1=1,slot2=1";

sim::ChannelSignal Constant(double dbfs) {
  sim::ChannelSignal signal;
  signal.kind = sim::ChannelSignal::Kind::Constant;
  signal.value = static_cast<std::int32_t>(std::min(2147483647.0, std::round(2147483648.0 * std::pow(10.0, dbfs / 20))));
  return signal;
}

// A signal below the meters' least step: its meter word is 0, as silence's
// is. A silent unit stops writing its meters a second of clock after its
// last signal ended, and the plug-in hands a reader the record it last read
// until the unit writes again: a reader that fell further behind the clock
// than that (a busy machine holding up the main thread) would keep the
// signal's last reading. With this signal the unit goes on writing.
sim::ChannelSignal BelowTheMeters() { return Constant(-100); }

// Fresh meter data at the position of a raw word.
std::shared_ptr<AudioChannelMeterData> Reading(UInt16 word) {
  auto data = std::make_shared<AudioChannelMeterData>();
  data->applyMeterWord(word);
  return data;
}

// Counts a unit's meter refreshes (each one brings the unit's latest
// readings to its meters) while it lives.
class RefreshCount {
 public:
  explicit RefreshCount(std::shared_ptr<AudioDevice> device)
      : device_(std::move(device)), refresh_(device_->uiMeterRefreshBlock) {
    device_->uiMeterRefreshBlock = [refresh = refresh_, count = count_] {
      refresh();
      ++*count;
    };
  }
  ~RefreshCount() { device_->uiMeterRefreshBlock = refresh_; }
  RefreshCount(const RefreshCount&) = delete;
  RefreshCount& operator=(const RefreshCount&) = delete;

  // Turns the main loop until `done` holds or `refreshes` more refreshes
  // have passed; whether `done` holds. A refresh runs on the main thread,
  // which may fall behind the clock on a busy machine: the refreshes, not
  // the clock, say how many readings the meters have seen.
  template <typename Done>
  bool within(std::size_t refreshes, Done done) {
    const std::size_t end = *count_ + refreshes;
    SettleUntil([&] { return done() || *count_ >= end; }, 60000);
    return done();
  }

 private:
  std::shared_ptr<AudioDevice> device_;
  std::function<void()> refresh_;
  std::shared_ptr<std::size_t> count_ = std::make_shared<std::size_t>(0);
};

class MetersInShellTest : public ShellTest {
 protected:
  MixerDeviceView& mixerRow(std::size_t p) { return *content().mixerView->cV->mixerDeviceViews.at(p); }
  IODeviceView& ioRow(std::size_t p) { return *content().ioView->cV->ioDeviceViews.at(p); }
  Meter& mixerMeter(std::size_t p, std::size_t k) { return *mixerRow(p).channelStrips.at(k)->inputMeter->meter; }
  EssentialsView& essentials() { return *vc().essentialsWindow->essentialsView; }
  MonitorMeterBlock& monitors() { return *content().monitorSidebar->monitorMeterBlock; }
};

TEST_F(MetersInShellTest, ASignalReachesTheShownInputMeterAndSilenceFallsADecibelARefresh) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  Meter& meter = mixerMeter(0, 0);
  ASSERT_TRUE(kApp->units[0]->setSignal(0, Constant(0)));
  ASSERT_TRUE(SettleUntil([&] { return meter.valueL == 1.0 && meter.overL; }, 8000));
  Settle(100);
  EXPECT_EQ(meter.valueL, 1.0);
  EXPECT_TRUE(meter.overL);
  const CGFloat H = meter.frame().size.height;
  auto ops = ws::test::Record(&meter, false);
  bool bar = false;
  for (const auto& op : ws::test::OpsOfKind(ops, ws::DrawOp::Kind::FillRect))
    if (ws::test::SameColor(op.color, 0, 229, 223))
      bar = op.rect.origin.y == 5 && op.rect.size.height == H - 5 && op.rect.size.width == 6;
  EXPECT_TRUE(bar);
  // The second analog input stays silent.
  EXPECT_EQ(mixerMeter(0, 1).valueL, 0.0);

  // Silence (a signal below the meters): one decibel less per refresh.
  std::vector<CGFloat> seen;
  auto& device = audioDevices[0];
  auto refresh = device->uiMeterRefreshBlock;
  device->uiMeterRefreshBlock = [refresh, &meter, &seen] {
    refresh();
    seen.push_back(meter.valueL);
  };
  ASSERT_TRUE(kApp->units[0]->setSignal(0, BelowTheMeters()));
  ASSERT_TRUE(SettleUntil([&] { return seen.size() > 20 && seen.back() < 0.5; }, 60000));
  device->uiMeterRefreshBlock = refresh;
  std::size_t first = 0;
  while (first < seen.size() && seen[first] > 0.9999) ++first;
  ASSERT_LT(first + 11, seen.size());
  EXPECT_NEAR(seen[first], 32.0 / 33, 0.001);
  EXPECT_NEAR(seen[first + 11], 21.0 / 33, 0.001);
}

TEST_F(MetersInShellTest, TheRefreshFeedsLinkedPairsTheMasterBusesAndOnlyTheShownPage) {
  ASSERT_TRUE(PlugUnits({kAnalogUnit}));
  auto device = audioDevices[0];
  const auto& inputs = device->inputChannels();
  ASSERT_GE(inputs.size(), 4u);
  ASSERT_TRUE(kApp->units[0]->setSignal(2, Constant(-6)));
  ASSERT_TRUE(SettleUntil([&] { return mixerMeter(0, 2).valueL > 0.8; }, 8000));
  EXPECT_EQ(mixerMeter(0, 3).valueL, 0.0);

  // Linked: both strips show the pair 2/3.
  inputs[2]->stereo()->setValue(true);
  ASSERT_TRUE(SettleUntil([&] { return mixerMeter(0, 3).valueL > 0.8; }, 8000));
  EXPECT_EQ(mixerMeter(0, 2).type, MeterType::stereo);
  EXPECT_EQ(mixerMeter(0, 2).valueL, mixerMeter(0, 3).valueL);
  EXPECT_EQ(mixerMeter(0, 2).valueR, 0.0);
  inputs[2]->stereo()->setValue(false);
  ASSERT_TRUE(SettleUntil([&] { return mixerMeter(0, 3).valueL < 0.5; }, 8000));

  // The master strip: bus 0 on its main-mix meter, buses 1-4 on its aux
  // meters; the headphone and main pairs on the monitor meters and on the
  // Essentials blocks of those monitors.
  device->uiMeterRefreshBlock = installMeterProcessing(device, 0);  // no decoding in between
  auto buses = std::vector<AudioDevice::MeterDataList>();
  for (int m = 0; m < 5; ++m) buses.push_back({Reading(static_cast<UInt16>(2000 + 2000 * m)), Reading(16383)});
  auto& metering = *std::dynamic_pointer_cast<AudioSubDevice>(device)->meteringControl;
  metering.setEnabled(false);
  Settle(200);
  device->_mixerMetering = buses;
  device->_hp1MonitorMetering = AudioDevice::MeterDataList{Reading(3000), Reading(4000)};
  device->_mainOutMetering = AudioDevice::MeterDataList{Reading(5000), Reading(6000)};
  device->uiMeterRefreshBlock();
  MixerChannelStripView& master = *mixerRow(0).channelStrips.back();
  EXPECT_EQ(master.mainMixer->meter->valueL, buses[0][0]->level());
  ASSERT_EQ(master.channelAux.size(), 4u);
  for (int m = 1; m < 5; ++m) EXPECT_EQ(master.channelAux[m - 1]->meter->valueL, buses[m][0]->level()) << m;
  // Only the master strip has bus meters.
  EXPECT_FALSE(mixerRow(0).channelStrips[0]->mainMixer->meter);
  EXPECT_FALSE(mixerRow(0).channelStrips[0]->channelAux[0]->meter);
  const double hp = (*device->_hp1MonitorMetering)[0]->level(), main = (*device->_mainOutMetering)[0]->level();
  EXPECT_EQ(monitors().meters[0]->valueL, hp);
  EXPECT_EQ(monitors().meters[2]->valueL, main);
  int hpBlocks = 0, mainBlocks = 0;
  for (const auto& entry : essentials().monitorBlocks) {
    auto* block = dynamic_cast<EssentialsMonitorBlock*>(entry.get());
    if (!block || !block->meter) continue;
    if (block->monitor == device->hp1Monitor()) {
      ++hpBlocks;
      EXPECT_EQ(block->meter->valueL, hp);
    } else if (block->monitor == std::static_pointer_cast<MonitorControl>(device->mainOut())) {
      ++mainBlocks;
      EXPECT_EQ(block->meter->valueL, main);
    } else {
      EXPECT_EQ(block->meter->valueL, 0.0);  // HP2 is not fed
    }
  }
  EXPECT_EQ(hpBlocks, 1);
  EXPECT_EQ(mainBlocks, 1);

  // Only the page on screen moves.
  vc().primarySelectIOView();
  ws::test::Drain();
  const CGFloat mixerBefore = mixerMeter(0, 0).valueL;
  inputs[0]->_metering->applyMeterWord(16383);
  device->uiMeterRefreshBlock();
  EXPECT_EQ(mixerMeter(0, 0).valueL, mixerBefore);
  EXPECT_EQ(ioRow(0).channelStrips[0]->inputMeter->meter->valueL, 1.0);

  // A row with fewer strips than channels: the rest are fed.
  auto& strips = ioRow(0).channelStrips;
  auto kept = strips;
  strips.resize(1);
  inputs[0]->_metering->applyMeterWord(0);
  inputs[0]->_metering->clearMeter();
  device->uiMeterRefreshBlock();
  EXPECT_LT(strips[0]->inputMeter->meter->valueL, 1.0);
  strips = kept;
  metering.setEnabled(true);
  vc().primarySelectMixerView();
}

TEST_F(MetersInShellTest, AClickSendsEveryUnitAClearAndTheMetersDropTheirPeaks) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  Meter& meter = mixerMeter(0, 0);
  ASSERT_TRUE(kApp->units[0]->setSignal(0, Constant(0)));
  ASSERT_TRUE(SettleUntil([&] { return meter.overL; }, 8000));
  ASSERT_TRUE(kApp->units[0]->setSignal(0, Constant(-30)));
  Settle(1000);
  EXPECT_TRUE(meter.overL);
  EXPECT_EQ(meter.peakL, 1.0);
  ASSERT_TRUE(audioDevices[0]->clearPeakOverMeters()->value().has_value());
  kApp->units[0]->clearRecords();
  ws::test::Click(&meter);
  // The peak falls to the level the unit reports after the clear; the
  // readings that bring it there arrive over several refreshes.
  EXPECT_TRUE(SettleUntil([&] { return !meter.overL && std::abs(meter.peakL - meter.valueL) <= 0.05; }, 8000))
      << "peak " << meter.peakL << " level " << meter.valueL << " over " << meter.overL;
  EXPECT_LT(meter.peakL, 0.9);
  bool cleared = false;
  for (const auto& packet : kApp->units[0]->receivedPackets())
    if (packet.property() == sim::property::kClearMeters) cleared = true;
  EXPECT_TRUE(cleared);
}

TEST_F(MetersInShellTest, EssentialsMetersFollowTheGroupingAndAMicPreUnitsAnalogInputs) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  EssentialsView& view = essentials();
  EXPECT_TRUE(view.meterSlotsMicPre[0]);
  EXPECT_TRUE(view.meterBlocksA.empty());
  ASSERT_FALSE(view.channelBlocksA.empty());
  ASSERT_TRUE(kApp->units[0]->setSignal(0, Constant(0)));
  ASSERT_TRUE(SettleUntil([&] { return view.channelBlocksA[0]->meter->valueL == 1.0; }, 8000));
  // A mic-pre unit's digital inputs have no Essentials meter.
  const auto& inputs = audioDevices[0]->inputChannels();
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k]->hardwareType == HardwareChannelType::isDigital) {
      EXPECT_FALSE(view.meterSlotsA[k]) << k;
    }
  }
}

// A unit whose first module's digital inputs are optical (grouped five
// pairs to a block) and whose second module's are not (four pairs): each
// Essentials meter shows its own input and no other.
TEST_F(MetersInShellTest, EachModulesDigitalPairsMeterInTheirOwnEssentialsMeter) {
  ASSERT_TRUE(PlugUnits({"slot1=7,slot2=1"}));
  EssentialsView& view = essentials();
  ASSERT_FALSE(view.meterSlotsMicPre[0]);
  const auto& inputs = audioDevices[0]->inputChannels();
  ASSERT_EQ(view.meterSlotsA.size(), inputs.size());
  // The second module's first digital input.
  std::size_t target = inputs.size();
  for (std::size_t k = 0; k < inputs.size() && target == inputs.size(); ++k)
    if (inputs[k]->hardwareType == HardwareChannelType::isDigital && !inputs[k]->opticalType()) target = k;
  ASSERT_LT(target, inputs.size());
  ASSERT_TRUE(view.meterSlotsA[target]);
  // Its record channel: the one whose signal moves this input's data. A
  // signal shows from the second refresh after it starts (a reader takes
  // the record before the newest). Only its own channel brings this input
  // to full scale, so what a channel tried before it left on other inputs
  // does not hide it: the levels it left fall to nothing (60 refreshes of a
  // decibel each) once, after the search. A tried channel is turned down
  // below the meters rather than off.
  RefreshCount refreshes(audioDevices[0]);
  std::optional<std::uint32_t> record;
  std::vector<std::uint32_t> candidates = {static_cast<std::uint32_t>(target)};
  for (std::uint32_t channel = 0; channel < 64; ++channel) candidates.push_back(channel);
  for (const std::uint32_t channel : candidates) {
    if (record) break;
    if (!kApp->units[0]->setSignal(channel, Constant(0))) continue;
    if (refreshes.within(6, [&] { return inputs[target]->_metering->level() == 1.0; })) record = channel;
    ASSERT_TRUE(kApp->units[0]->setSignal(channel, BelowTheMeters()));
  }
  ASSERT_TRUE(record);
  ASSERT_TRUE(refreshes.within(120, [&] {
    for (const auto& input : inputs)
      if (input->_metering && input->_metering->level() > 0) return false;
    return true;
  })) << "after the search";
  ASSERT_TRUE(kApp->units[0]->setSignal(*record, Constant(0)));
  const auto& slot = *view.meterSlotsA[target];
  Meter& own = *view.meterBlocksA.at(static_cast<std::size_t>(slot.block))->meters.at(static_cast<std::size_t>(slot.meter));
  ASSERT_TRUE(refreshes.within(6, [&] { return own.valueL == 1.0; }));
  // A few more readings, so that a meter fed from the wrong input had
  // them too.
  refreshes.within(4, [] { return false; });
  for (std::size_t b = 0; b < view.meterBlocksA.size(); ++b)
    for (std::size_t m = 0; m < view.meterBlocksA[b]->meters.size(); ++m) {
      const Meter& meter = *view.meterBlocksA[b]->meters[m];
      if (&meter == &own) continue;
      EXPECT_LT(meter.valueL, 0.01) << "block " << b << " meter " << m;
      EXPECT_LT(meter.valueR, 0.01) << "block " << b << " meter " << m;
    }
}

// Every unit meters its own inputs and outputs: a signal on unit B moves
// unit B's meters (and only those), whichever unit carries it.
TEST_F(MetersInShellTest, TheSecondUnitsInputsMeterTheirOwnSignal) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, "slot1=7,slot2=0"}));
  ASSERT_EQ(audioDevices.size(), 2u);
  // The levels of a unit's first `count` inputs that have meters (blank
  // places have none): unit B's module meters two analog, two AES and
  // eight optical inputs.
  auto levels = [](std::size_t unit, std::size_t count) {
    std::vector<double> out;
    for (const auto& input : audioDevices[unit]->inputChannels())
      if (out.size() < count && input->hardwareType != HardwareChannelType::isBlank && input->_metering)
        out.push_back(input->_metering->level());
    return out;
  };
  auto all = [&](std::size_t unit, std::size_t count, auto test) {
    const auto seen = levels(unit, count);
    return seen.size() == count && std::all_of(seen.begin(), seen.end(), test);
  };
  ASSERT_TRUE(kApp->units[1]->setSignal(sim::SimulatedUnit::kAllRecordChannels, Constant(-6)));
  ASSERT_TRUE(SettleUntil([&] { return all(1, 12, [](double l) { return l > 0.5; }); }, 8000));
  EXPECT_TRUE(all(0, 8, [](double l) { return l == 0.0; })) << "unit A stays silent";
  // Unit B's signal ends, unit A's begins: each meters only its own.
  ASSERT_TRUE(kApp->units[1]->setSignal(sim::SimulatedUnit::kAllRecordChannels, BelowTheMeters()));
  ASSERT_TRUE(kApp->units[0]->setSignal(0, Constant(0)));
  ASSERT_TRUE(SettleUntil(
      [&] { return levels(0, 1).front() == 1.0 && all(1, 12, [](double l) { return l < 0.5; }); }, 60000));
}

}  // namespace
}  // namespace shelltest::meters_test
