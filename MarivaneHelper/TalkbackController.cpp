// The talkback controller.

#include "TalkbackController.h"

#include <algorithm>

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

void SetString(CFMutableDictionaryRef dict, CFStringRef key, const std::string& value) {
  cf::CFPtr<CFStringRef> s(cf::CreateString(value));
  CFDictionarySetValue(dict, key, s.get());
}

void SetNumber(CFMutableDictionaryRef dict, CFStringRef key, UInt32 value) {
  const SInt64 wide = value;
  cf::CFPtr<CFNumberRef> n(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &wide));
  CFDictionarySetValue(dict, key, n.get());
}

}  // namespace

std::shared_ptr<TalkbackController> TalkbackController::create() {
  std::shared_ptr<TalkbackController> controller(new TalkbackController);
  controller->start();
  return controller;
}

void TalkbackController::start() {
  setConfigDictionary();
  CoreAudioDevicesManager::metersEnabled = false;
  std::vector<std::shared_ptr<devicesChangedListener>> listeners{
      std::make_shared<Listener>(weak_from_this())};
  audioDevicesManager_ = CoreAudioDevicesManager::create(listeners);
}

TalkbackController::~TalkbackController() {
  playThrough_.reset();
  audioDevicesManager_.reset();
}

std::optional<std::string> TalkbackController::nameOf(const std::shared_ptr<AudioDevice>& device) {
  auto name = device->name();
  return name ? name->value() : std::nullopt;
}

std::optional<std::string> TalkbackController::modelUIDOf(const std::shared_ptr<AudioDevice>& device) {
  auto uid = device->modelUID();
  return uid ? uid->value() : std::nullopt;
}

std::vector<std::shared_ptr<AudioStream>> TalkbackController::audioStreams(const std::shared_ptr<AudioDevice>& device) {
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

TalkbackController::DeviceList TalkbackController::inputDevicesOf(const DeviceList& list) {
  DeviceList inputs;
  for (const auto& device : list) {
    if (!device || std::dynamic_pointer_cast<AudioSubDevice>(device)) continue;
    for (const auto& stream : audioStreams(device)) {
      auto direction = stream->direction()->value();
      if (direction && *direction == 1) {
        inputs.push_back(device);
        break;
      }
    }
  }
  return inputs;
}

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
      if (!direction || *direction != 1 || !start || *start != 1) continue;
      if (auto terminal = stream->terminalType()->value()) SetNumber(entry.get(), CFSTR("terminalType"), *terminal);
      break;
    }
    if (auto transport = device->transportType()->value()) SetNumber(entry.get(), CFSTR("transportType"), *transport);
    auto name = nameOf(device);
    if (name && name->find(kExcludedNameFragment) != std::string::npos) continue;
    auto model = modelUIDOf(device);
    if (name) SetString(entry.get(), CFSTR("name"), model && *model == kInterfaceModelUID ? kInterfaceName : *name);
    if (auto uid = device->deviceUID()->value()) SetString(entry.get(), CFSTR("deviceUID"), *uid);
    if (model) SetString(entry.get(), CFSTR("modelUID"), *model);
    if (auto maker = device->manufName()->value()) SetString(entry.get(), CFSTR("manufName"), *maker);
    CFArrayAppendValue(entries.get(), entry.get());
  }
  cf::CFPtr<CFMutableDictionaryRef> config(
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(config.get(), CFSTR("devices"), entries.get());
  return cf::CFPtr<CFDictionaryRef>(config.release());
}

void TalkbackController::setConfigDictionary() {
  auto config = createConfigDictionary();
  if (!pravenaCoreAudioDevice_) return;
  pravenaCoreAudioDevice_->_talkBackConfiguration()->setValue(std::move(config));
}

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
  if (inputCoreAudioDevice_) inputDeviceID_ = inputCoreAudioDevice_->storedObjectID();
  if (!pravenaCoreAudioDevice_) return;
  outputDeviceID_ = pravenaCoreAudioDevice_->storedObjectID();
  const auto destinationIndex = pravenaCoreAudioDevice_->talkBackDestination()->selectedIndex();
  const UInt32 destination = destinationIndex ? static_cast<UInt32>(2 * *destinationIndex) : 0;
  if (playThrough_) {
    playThrough_->setInput(inputDeviceID_);
    playThrough_->setOutput(outputDeviceID_);
    playThrough_->setDestination(destination);
  } else {
    playThrough_ = std::make_unique<CAPlayThroughController>(inputDeviceID_, outputDeviceID_, destination);
  }
}

void TalkbackController::listUpdate(const DeviceList& newInputDevices) {
  if (compareDeviceArrays(inputCoreAudioDevices_, newInputDevices)) return;
  inputCoreAudioDevices_ = newInputDevices;
  if (pravenaCoreAudioDevice_) {
    const auto index = pravenaCoreAudioDevice_->talkBackSource()->selectedIndex();
    const DeviceList published = publishedDevices();
    if (index && *index >= 0 && static_cast<std::size_t>(*index) < published.size()) {
      inputCoreAudioDeviceIndex_ = *index;
      inputCoreAudioDevice_ = published[static_cast<std::size_t>(*index)];
    }
  }
  setConfigDictionary();
  applyPlayThroughSettings();
}

void TalkbackController::devicesAdded(const DeviceList&, const DeviceList& currentDeviceList) {
  const DeviceList inputs = inputDevicesOf(currentDeviceList);
  for (const auto& device : currentDeviceList) {
    if (!device || std::dynamic_pointer_cast<AudioSubDevice>(device)) continue;
    auto model = modelUIDOf(device);
    if (model && *model == kInterfaceModelUID) {
      pravenaCoreAudioDevice_ = device;
      setPravenaDevice(device);
    }
  }
  listUpdate(inputs);
}

void TalkbackController::devicesRemoved(const DeviceList&, const DeviceList& currentDeviceList) {
  const bool interfacePresent = std::any_of(currentDeviceList.begin(), currentDeviceList.end(), [](const auto& d) {
    if (!d || std::dynamic_pointer_cast<AudioSubDevice>(d)) return false;
    auto model = modelUIDOf(d);
    return model && *model == kInterfaceModelUID;
  });
  if (!interfacePresent) pravenaCoreAudioDevice_.reset();
  listUpdate(inputDevicesOf(currentDeviceList));
}

void TalkbackController::talkbackChanged() {
  if (!pravenaCoreAudioDevice_ || !playThrough_) return;
  const auto on = pravenaCoreAudioDevice_->talkBackOn()->value();
  if (on && *on) playThrough_->start();
  else playThrough_->stop();
}

void TalkbackController::talkbackSourceChanged() {
  if (!pravenaCoreAudioDevice_) return;
  const auto index = pravenaCoreAudioDevice_->talkBackSource()->selectedIndex();
  const DeviceList published = publishedDevices();
  if (!index || *index < 0 || static_cast<std::size_t>(*index) >= published.size()) return;
  const UInt32 previous = inputCoreAudioDevice_ ? inputCoreAudioDevice_->storedObjectID() : 1;
  inputCoreAudioDeviceIndex_ = *index;
  inputCoreAudioDevice_ = published[static_cast<std::size_t>(*index)];
  if (inputCoreAudioDevice_->storedObjectID() != previous) applyPlayThroughSettings();
}
