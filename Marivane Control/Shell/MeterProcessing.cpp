#include "MeterProcessing.h"

#include "AppGlobals.h"
#include "AudioChannelMeterData.h"
#include "AudioDevice.h"
#include "EssentialsWindow.h"
#include "IOMainView.h"
#include "MainWindowView.h"
#include "MixerMainView.h"
#include "MonitorControl.h"
#include "MonitorSidebar.h"
#include "ViewController.h"

namespace {

using MeterData = std::shared_ptr<AudioChannelMeterData>;

// An entry of a list, or null when the index is out of range.
template <class T>
T* At(const std::vector<std::shared_ptr<T>>& list, long index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<std::size_t>(index)].get();
}

void Feed(Meter* meter, const MeterData& left, const MeterData& right = nullptr) {
  if (!meter || !left) return;
  meter->update(*left, right.get());
}

MeterData MeteringOf(const std::vector<std::shared_ptr<AudioInputChannel>>& channels, long k) {
  AudioInputChannel* channel = At(channels, k);
  return channel ? channel->_metering : nullptr;
}

template <class Channel>
MeterData MeteringAt(const std::vector<std::shared_ptr<Channel>>& channels, long k) {
  Channel* channel = At(channels, k);
  return channel ? channel->_metering : nullptr;
}

// A pair (left, right) of a bus list, or nothing when it is short.
bool Pair(const std::optional<AudioDevice::MeterDataList>& list, MeterData* left, MeterData* right) {
  if (!list || list->size() < 2) return false;
  *left = (*list)[0];
  *right = (*list)[1];
  return *left && *right;
}

// The Essentials blocks of the unit at position k, by the record the
// population made of where each input meters (bounds-checked).
// Counting the groups again by channel index, with one count for every
// digital input, would feed one module's pairs into another group's meters.
void FeedEssentials(AudioDevice& device, EssentialsView& view, std::size_t k) {
  const EssentialsSlotList* unitSlots = view.meterSlotsOf(k);
  const auto& inputs = device.inputChannels();
  if (!unitSlots || unitSlots->size() != inputs.size()) return;  // the window shows another channel list
  if (k >= view.meterSlotsMicPre.size()) return;
  const bool unitA = k == 0;
  const bool micPre = view.meterSlotsMicPre[k];
  const auto& channelBlocks = unitA ? view.channelBlocksA : view.channelBlocksB;
  const auto& meterBlocks = unitA ? view.meterBlocksA : view.meterBlocksB;
  for (std::size_t p = 0; p < unitSlots->size(); ++p) {
    const auto& slot = (*unitSlots)[p];
    if (!slot || !inputs[p]) continue;
    if (micPre) {
      if (EssentialsBlock* block = At(channelBlocks, slot->block)) Feed(block->meter.get(), inputs[p]->_metering);
      continue;
    }
    EssentialsMeterBlock* block = At(meterBlocks, slot->block);
    if (!block) continue;
    Meter* meter = At(block->meters, slot->meter);
    Feed(meter, inputs[p]->_metering, slot->rightInput ? MeteringOf(inputs, *slot->rightInput) : nullptr);
  }
}

void FeedMixerPage(AudioDevice& device, MixerDeviceView& row) {
  const auto& inputs = device.inputChannels();
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    MixerChannelStripView* strip = At(row.channelStrips, static_cast<long>(k));
    if (!strip || !strip->inputMeter) continue;
    Meter* meter = strip->inputMeter->meter.get();
    auto link = inputs[k]->stereo();
    const bool linked = link && link->value().value_or(false);
    if (!linked) {
      Feed(meter, inputs[k]->_metering);
    } else if (k % 2 == 1) {
      Feed(meter, MeteringOf(inputs, static_cast<long>(k) - 1), inputs[k]->_metering);
    } else {
      Feed(meter, inputs[k]->_metering, MeteringOf(inputs, static_cast<long>(k) + 1));
    }
  }
  if (!device._mixerMetering || row.channelStrips.empty()) return;
  MixerChannelStripView& master = *row.channelStrips.back();
  const auto& buses = *device._mixerMetering;
  for (int m = 0; m < device.numberOfMixers(); ++m) {
    if (static_cast<std::size_t>(m) >= buses.size()) break;
    const auto& bus = buses[static_cast<std::size_t>(m)];
    if (bus.size() < 2) continue;
    if (m == 0) {
      if (master.mainMixer) Feed(master.mainMixer->meter.get(), bus[0], bus[1]);
    } else if (ChannelAux* aux = At(master.channelAux, m - 1)) {
      Feed(aux->meter.get(), bus[0], bus[1]);
    }
  }
}

// Digital channels show as pairs from their even member, analog ones
// alone; other kinds not at all.
template <class Channel>
void FeedColumn(const std::vector<std::shared_ptr<Channel>>& channels, std::size_t k, MeterBlock* block) {
  if (!block || !block->meter) return;
  const Channel& channel = *channels[k];
  switch (channel.hardwareType) {
    case HardwareChannelType::isDigital:
      if (k % 2 == 0) Feed(block->meter.get(), channel._metering, MeteringAt(channels, static_cast<long>(k) + 1));
      break;
    case HardwareChannelType::isAnalog:
      Feed(block->meter.get(), channel._metering);
      break;
    default:
      break;
  }
}

void FeedIOPage(AudioDevice& device, IODeviceView& row) {
  const auto& inputs = device.inputChannels();
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    IOChannelStripView* strip = At(row.channelStrips, static_cast<long>(k));
    if (strip) FeedColumn(inputs, k, strip->inputMeter.get());
  }
  const auto& outputs = device.outputChannels();
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    IOChannelStripView* strip = At(row.channelStrips, static_cast<long>(k));
    if (strip) FeedColumn(outputs, k, strip->outputMeter.get());
  }
}

// The Essentials monitor block of this unit that shows `monitor` (by the
// monitor, not by place: the unit's first block is its speaker-set block and
// its last the second headphones, which would show another output's level).
EssentialsBlock* MonitorBlockOf(EssentialsView* view, bool unitA, const std::shared_ptr<MonitorControl>& monitor) {
  return view ? view->monitorBlockFor(monitor, unitA) : nullptr;
}

}  // namespace

void MeterRefreshClosure::operator()() const {
  const std::shared_ptr<AudioDevice> unit = device.lock();
  if (!unit || !viewController) return;
  const bool unitA = k == 0;
  EssentialsView* essentials =
      viewController->essentialsWindow ? viewController->essentialsWindow->essentialsView.get() : nullptr;
  if (essentials && k >= 0) FeedEssentials(*unit, *essentials, static_cast<std::size_t>(k));

  MainWindowContentView* content = viewController->mainWindowView ? viewController->mainWindowView->cV.get() : nullptr;
  if (!content) return;
  // The meter of unit A's first input on the page on screen is the one
  // the probe follows.
  MeterBlock* firstInput = nullptr;
  if (content->ioView && content->ioView->isHidden()) {
    if (content->mixerView && content->mixerView->cV)
      if (MixerDeviceView* row = At(content->mixerView->cV->mixerDeviceViews, k)) {
        FeedMixerPage(*unit, *row);
        if (MixerChannelStripView* strip = At(row->channelStrips, 0)) firstInput = strip->inputMeter.get();
      }
  } else if (content->ioView && content->ioView->cV) {
    if (IODeviceView* row = At(content->ioView->cV->ioDeviceViews, k)) {
      FeedIOPage(*unit, *row);
      if (IOChannelStripView* strip = At(row->channelStrips, 0)) firstInput = strip->inputMeter.get();
    }
  }
  if (unitA && firstInput) meters::SetProbeTarget(firstInput->meter.get());

  MonitorMeterBlock* monitors = content->monitorSidebar ? content->monitorSidebar->monitorMeterBlock.get() : nullptr;
  MeterData left, right;
  if (Pair(unit->_hp1MonitorMetering, &left, &right)) {
    if (monitors) Feed(At(monitors->meters, unitA ? 0 : 1), left, right);
    if (EssentialsBlock* block = MonitorBlockOf(essentials, unitA, unit->hp1Monitor())) Feed(block->meter.get(), left, right);
  }
  if (unitA && Pair(unit->_mainOutMetering, &left, &right)) {
    if (monitors && !monitors->meters.empty()) Feed(monitors->meters.back().get(), left, right);
    if (EssentialsBlock* block = MonitorBlockOf(essentials, unitA, unit->mainOut())) Feed(block->meter.get(), left, right);
  }
}

std::function<void()> installMeterProcessing(const std::shared_ptr<AudioDevice>& device, int k) {
  return MeterRefreshClosure{device, k};
}
