// The talkback controller.

#include "TalkbackController.h"

#include <algorithm>
#include <cstddef>

#include "CoreAudioProperty/CoreAudioStringProperty.h"
#include "ZelnarModelSelectors.h"

namespace {

// The devices manager holds its listeners; this one holds the controller
// weakly, so the controller (which owns the manager) can go.
class Listener : public devicesChangedListener {
 public:
  explicit Listener(std::weak_ptr<TalkbackController> controller) : controller_(std::move(controller)) {}
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                    const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    if (auto c = controller_.lock()) c->devicesAdded(devices, current);
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                      const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    if (auto c = controller_.lock()) c->devicesRemoved(devices, current);
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override { return std::nullopt; }

 private:
  std::weak_ptr<TalkbackController> controller_;
};

// The dictionaries here are made with the CFType callbacks and retain their values, so the local
// reference may be released on return.
void SetString(CFMutableDictionaryRef dict, CFStringRef key, const std::string& value) {
  cf::CFPtr<CFStringRef> s(cf::CreateString(value));
  CFDictionarySetValue(dict, key, s.get());
}

void SetNumber(CFMutableDictionaryRef dict, CFStringRef key, UInt32 value) {
  // CFNumber has no unsigned 32-bit type; widened to 64 bits, a value such as 4294967295 stays
  // positive.
  const SInt64 wide = value;
  cf::CFPtr<CFNumberRef> n(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &wide));
  CFDictionarySetValue(dict, key, n.get());
}

}  // namespace

std::shared_ptr<TalkbackController> TalkbackController::create() {
  // A shared pointer must own the controller before start() runs: weak_from_this() gives an empty
  // pointer until then, so this cannot be done in the constructor.
  std::shared_ptr<TalkbackController> controller(new TalkbackController);
  controller->start();
  return controller;
}

void TalkbackController::start() {
  setConfigDictionary();
  // The flag belongs to the class, not to one manager, and is set before the manager is made.
  CoreAudioDevicesManager::metersEnabled = false;
  std::vector<std::shared_ptr<devicesChangedListener>> listeners{
      std::make_shared<Listener>(weak_from_this())};
  audioDevicesManager_ = CoreAudioDevicesManager::create(listeners);
}

TalkbackController::~TalkbackController() {
  // The play-through goes first, while the manager and the devices it found still exist.
  playThrough_.reset();
  audioDevicesManager_.reset();
}

std::optional<std::string> TalkbackController::nameOf(const std::shared_ptr<AudioDevice>& device) {
  // A missing property and a property without a value both give no name, so callers have one case
  // to test.
  auto name = device->name();
  return name ? name->value() : std::nullopt;
}

std::optional<std::string> TalkbackController::modelUIDOf(const std::shared_ptr<AudioDevice>& device) {
  auto uid = device->modelUID();
  return uid ? uid->value() : std::nullopt;
}

// Finds a device's streams among the objects it owns and caches them. An empty result is cached
// too, so a device is asked once for as long as it lives.
std::vector<std::shared_ptr<AudioStream>> TalkbackController::audioStreams(const std::shared_ptr<AudioDevice>& device) {
  // The cache is keyed by address, and a new device may get the address of one that is gone.
  // Dropping expired entries first keeps it from inheriting the old device's streams.
  std::erase_if(streams_, [](const auto& entry) { return entry.second.first.expired(); });
  auto it = streams_.find(device.get());
  if (it != streams_.end()) return it->second.second;
  std::vector<std::shared_ptr<AudioStream>> streams;
  auto owned = device->getArray<UInt32>(kAudioObjectPropertyOwnedObjects);
  if (owned.newArray) {
    for (UInt32 id : *owned.newArray) {
      if (auto stream = std::dynamic_pointer_cast<AudioStream>(AudioObject::CreateAudioObject(id)))
        streams.push_back(std::move(stream));
    }
  }
  streams_[device.get()] = {device, streams};
  return streams;
}

// Keeps the devices that have at least one stream of direction 1, in the order of the list.
// Sub-devices are passed over, so the units inside an aggregate are not offered as sources.
TalkbackController::DeviceList TalkbackController::inputDevicesOf(const DeviceList& list) {
  DeviceList inputs;
  for (const auto& device : list) {
    if (!device || std::dynamic_pointer_cast<AudioSubDevice>(device)) continue;
    for (const auto& stream : audioStreams(device)) {
      auto direction = stream->direction()->value();
      if (direction && *direction == 1) {
        inputs.push_back(device);
        // One such stream is enough; going on would list the device once for each of them.
        break;
      }
    }
  }
  return inputs;
}

// Compares identifiers, not pointers or order: 4, 7 equals 7, 4 but not 4, 9. Each old identifier
// must occur exactly once in the new list, so a list with a duplicate never compares equal, not
// even to itself. Two empty lists are equal.
bool TalkbackController::compareDeviceArrays(const DeviceList& oldDevices, const DeviceList& newDevices) {
  if (oldDevices.size() != newDevices.size()) return false;
  for (const auto& device : oldDevices) {
    const auto matches = std::count_if(newDevices.begin(), newDevices.end(), [&](const auto& other) {
      return other->storedObjectID() == device->storedObjectID();
    });
    if (matches != 1) return false;
  }
  return true;
}

// The list that the interface's source index counts in. It must leave out the same devices in the
// same order as createConfigDictionary: with inputs A, X and B and X excluded by name, index 1
// means B. A device without a name stays in both lists.
TalkbackController::DeviceList TalkbackController::publishedDevices() {
  DeviceList published;
  for (const auto& device : inputCoreAudioDevices_) {
    auto name = nameOf(device);
    if (name && name->find(kExcludedNameFragment) != std::string::npos) continue;
    published.push_back(device);
  }
  return published;
}

cf::CFPtr<CFDictionaryRef> TalkbackController::createConfigDictionary() {
  cf::CFPtr<CFMutableArrayRef> entries(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  for (const auto& device : inputCoreAudioDevices_) {
    cf::CFPtr<CFMutableDictionaryRef> entry(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& stream : audioStreams(device)) {
      auto direction = stream->direction()->value();
      auto start = stream->startingElement()->value();
      // The terminal type comes from the first stream of direction 1 that starts at element 1;
      // other streams, and those without these values, are passed over.
      if (!direction || *direction != 1 || !start || *start != 1) continue;
      if (auto terminal = stream->terminalType()->value()) SetNumber(entry.get(), CFSTR("terminalType"), *terminal);
      break;
    }
    if (auto transport = device->transportType()->value()) SetNumber(entry.get(), CFSTR("transportType"), *transport);
    auto name = nameOf(device);
    // Must stay the same test as in publishedDevices. The entry filled so far is simply dropped.
    if (name && name->find(kExcludedNameFragment) != std::string::npos) continue;
    auto model = modelUIDOf(device);
    // The interface itself is shown under a fixed name instead of the one it reports. The other
    // keys are likewise set only when there is a value, so a reader of the entry must expect
    // missing keys.
    if (name) SetString(entry.get(), CFSTR("name"), model && *model == kInterfaceModelUID ? kInterfaceName : *name);
    if (auto uid = device->deviceUID()->value()) SetString(entry.get(), CFSTR("deviceUID"), *uid);
    if (model) SetString(entry.get(), CFSTR("modelUID"), *model);
    if (auto maker = device->manufName()->value()) SetString(entry.get(), CFSTR("manufName"), *maker);
    CFArrayAppendValue(entries.get(), entry.get());
  }
  cf::CFPtr<CFMutableDictionaryRef> config(
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(config.get(), CFSTR("devices"), entries.get());
  // The reference is handed over from the mutable pointer to the returned one, so the dictionary
  // is neither copied nor released twice.
  return cf::CFPtr<CFDictionaryRef>(config.release());
}

void TalkbackController::setConfigDictionary() {
  auto config = createConfigDictionary();
  // Without the interface there is nowhere to write. This is the case on the call from start(),
  // before the devices manager exists.
  if (!pravenaCoreAudioDevice_) return;
  pravenaCoreAudioDevice_->_talkBackConfiguration()->setValue(std::move(config));
}

// Ties the interface's three talkback controls to the controller: the switch starts or stops the
// play-through, the source picks the input, the destination changes the output channels. The
// callbacks hold the controller weakly, as they are kept by the device's properties.
void TalkbackController::setPravenaDevice(const std::shared_ptr<AudioDevice>& device) {
  std::weak_ptr<TalkbackController> weak = weak_from_this();
  device->talkBackOn()->addChangeNotificationForName("talkback", [weak] {
    if (auto self = weak.lock()) self->talkbackChanged();
  });
  device->talkBackSource()->addChangeNotificationForName("talkbacksource", [weak] {
    if (auto self = weak.lock()) self->talkbackSourceChanged();
  });
  device->talkBackDestination()->addChangeNotificationForName("talkbackdest", [weak] {
    if (auto self = weak.lock()) self->applyPlayThroughSettings();
  });
}

void TalkbackController::applyPlayThroughSettings() {
  // Without a chosen input the last identifier is kept, and the play-through is set up with that.
  if (inputCoreAudioDevice_) inputDeviceID_ = inputCoreAudioDevice_->storedObjectID();
  if (!pravenaCoreAudioDevice_) return;
  outputDeviceID_ = pravenaCoreAudioDevice_->storedObjectID();
  const auto destinationIndex = pravenaCoreAudioDevice_->talkBackDestination()->selectedIndex();
  // A destination index becomes a channel offset in steps of two: 0 gives 0, 1 gives 2 and 3 gives
  // 6. No selection counts as the first destination.
  const UInt32 destination = destinationIndex ? static_cast<UInt32>(2 * *destinationIndex) : 0;
  // A play-through that exists is changed in place; it is made on the first call that finds an
  // interface. Until then talkbackChanged has nothing to start.
  if (playThrough_) {
    playThrough_->setInput(inputDeviceID_);
    playThrough_->setOutput(outputDeviceID_);
    playThrough_->setDestination(destination);
  } else {
    playThrough_ = std::make_unique<CAPlayThroughController>(inputDeviceID_, outputDeviceID_, destination);
  }
}

// Takes over a new list of inputs, finds the selected source in it, publishes the list and updates
// the play-through. Returns false when nothing changed, which tells devicesAdded that the sources
// were not published by this call.
bool TalkbackController::listUpdate(const DeviceList& newInputDevices, bool interfaceIsNew) {
  // An interface seen anew (a server started again may give it and the
  // inputs the same identifiers) knows nothing of the sources yet.
  if (!interfaceIsNew && compareDeviceArrays(inputCoreAudioDevices_, newInputDevices)) return false;
  inputCoreAudioDevices_ = newInputDevices;
  if (pravenaCoreAudioDevice_) {
    const auto index = pravenaCoreAudioDevice_->talkBackSource()->selectedIndex();
    const DeviceList published = publishedDevices();
    // An index beyond the published list leaves the former input in place: with two devices, 0 and
    // 1 are taken and 2 is not. The cast to an unsigned type comes after the test for negative
    // values.
    if (index && *index >= 0 && static_cast<std::size_t>(*index) < published.size()) {
      inputCoreAudioDeviceIndex_ = *index;
      inputCoreAudioDevice_ = published[static_cast<std::size_t>(*index)];
    }
  }
  setConfigDictionary();
  applyPlayThroughSettings();
  return true;
}

void TalkbackController::devicesAdded(const DeviceList&, const DeviceList& currentDeviceList) {
  const DeviceList inputs = inputDevicesOf(currentDeviceList);
  // Kept so that a different interface object can be told from the one already in use, even if the
  // inputs look the same.
  const std::shared_ptr<AudioDevice> previous = pravenaCoreAudioDevice_;
  for (const auto& device : currentDeviceList) {
    if (!device || std::dynamic_pointer_cast<AudioSubDevice>(device)) continue;
    auto model = modelUIDOf(device);
    if (model && *model == kInterfaceModelUID) {
      pravenaCoreAudioDevice_ = device;
      setPravenaDevice(device);
    }
  }
  // Must come before followOutputLayout: for a new interface, applyPlayThroughSettings sets the
  // output identifier that the layout is read from.
  const bool published = listUpdate(inputs, pravenaCoreAudioDevice_ && pravenaCoreAudioDevice_ != previous);
  // Units that arrive (also those of a server that has just started, which
  // takes no sources before its units) are given the sources too.
  if (followOutputLayout(currentDeviceList) && !published) setConfigDictionary();
  // The switch may have changed while the interface was away, or before
  // this helper started (a server started again holds its own): the
  // play-through follows what the interface says now.
  applyTalkbackSwitch();
}

void TalkbackController::applyTalkbackSwitch() {
  if (!pravenaCoreAudioDevice_) return;
  // Read anew: the cached value may be that of a server that has gone.
  if (auto inner = pravenaCoreAudioDevice_->talkBackOn()->inner()) inner->updateFromHardware();
  talkbackChanged();
}

// Describes the output by the identifiers of the sub-devices in the list and the sum of its output
// channels. If the channels cannot be read, the units alone are returned with the channel count at
// its default.
TalkbackController::OutputLayout TalkbackController::outputLayoutOf(const DeviceList& currentDeviceList) const {
  OutputLayout layout;
  for (const auto& device : currentDeviceList) {
    if (std::dynamic_pointer_cast<AudioSubDevice>(device)) layout.units.push_back(device->storedObjectID());
  }
  const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(outputDeviceID_, &a, 0, nullptr, &size) != 0 ||
      size < offsetof(AudioBufferList, mBuffers))
    return layout;
  // The buffer is at least one whole AudioBufferList, so the buffer count can be read even when
  // the reported size is smaller.
  std::vector<unsigned char> bytes(std::max<std::size_t>(size, sizeof(AudioBufferList)));
  if (AudioObjectGetPropertyData(outputDeviceID_, &a, 0, nullptr, &size, bytes.data()) != 0) return layout;
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
  // The number of buffers is limited to what the returned size can hold: on a 64-bit system 40
  // bytes are an 8-byte header and two entries of 16, so a count above 2 is cut to 2.
  const std::size_t fits = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
  for (std::size_t i = 0; i < std::min<std::size_t>(list->mNumberBuffers, fits); ++i)
    layout.channels += list->mBuffers[i].mNumberChannels;
  return layout;
}

bool TalkbackController::followOutputLayout(const DeviceList& currentDeviceList) {
  if (!pravenaCoreAudioDevice_) return false;
  OutputLayout layout = outputLayoutOf(currentDeviceList);
  // The first layout seen counts as changed, so the sources are published for it, but it causes no
  // rebuild, as there is no earlier layout that the play-through could have been built on.
  const bool changed = !outputLayout_ || *outputLayout_ != layout;
  if (changed && outputLayout_ && playThrough_) playThrough_->rebuild();
  outputLayout_ = std::move(layout);
  return changed;
}

void TalkbackController::devicesRemoved(const DeviceList&, const DeviceList& currentDeviceList) {
  // Looks for the interface among those that remain, by model and not by pointer; sub-devices do
  // not count.
  const bool interfacePresent = std::any_of(currentDeviceList.begin(), currentDeviceList.end(), [](const auto& d) {
    if (!d || std::dynamic_pointer_cast<AudioSubDevice>(d)) return false;
    auto model = modelUIDOf(d);
    return model && *model == kInterfaceModelUID;
  });
  // Reset before listUpdate, so that without an interface no source is looked up, nothing is
  // published and the play-through keeps its settings.
  if (!interfacePresent) pravenaCoreAudioDevice_.reset();
  listUpdate(inputDevicesOf(currentDeviceList), false);
  followOutputLayout(currentDeviceList);
}

void TalkbackController::talkbackChanged() {
  // The switch can report before the play-through exists; devicesAdded applies it again once its
  // settings are made.
  if (!pravenaCoreAudioDevice_ || !playThrough_) return;
  const auto on = pravenaCoreAudioDevice_->talkBackOn()->value();
  // A switch without a value is treated as off.
  if (on && *on) playThrough_->start();
  else playThrough_->stop();
}

// Follows a source chosen on the interface. The index counts in publishedDevices, and one that is
// missing or out of range leaves the current input alone.
void TalkbackController::talkbackSourceChanged() {
  if (!pravenaCoreAudioDevice_) return;
  const auto index = pravenaCoreAudioDevice_->talkBackSource()->selectedIndex();
  const DeviceList published = publishedDevices();
  if (!index || *index < 0 || static_cast<std::size_t>(*index) >= published.size()) return;
  const UInt32 previous = inputCoreAudioDevice_ ? inputCoreAudioDevice_->storedObjectID() : 1;
  inputCoreAudioDeviceIndex_ = *index;
  inputCoreAudioDevice_ = published[static_cast<std::size_t>(*index)];
  // Choosing the same device again does not touch the running play-through. When no input was set
  // before, the comparison is made with 1, so a device with another identifier counts as a change.
  if (inputCoreAudioDevice_->storedObjectID() != previous) applyPlayThroughSettings();
}
