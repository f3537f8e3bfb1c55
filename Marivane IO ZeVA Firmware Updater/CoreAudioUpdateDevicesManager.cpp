// The audio server's objects and the Core Audio update devices manager.

#include "CoreAudioUpdateDevicesManager.h"

#include <algorithm>
#include <cstring>

#include "MarivaneIOZeVAThunderboltAudioSubDevice.h"
#include "cf/CoreFoundation.h"

namespace fwupdater {

namespace {

AudioObjectPropertyAddress Global(AudioObjectPropertySelector selector, UInt32 element = 0) {
  return {selector, kAudioObjectPropertyScopeGlobal, element};
}

// The IDs of the objects the system object owns; false when they cannot
// be read.
bool OwnedObjects(std::vector<AudioObjectID>* ids) {
  // Asks for the size first, then for the data. On failure the caller's vector is left as it was.
  const AudioObjectPropertyAddress address = Global(kAudioObjectPropertyOwnedObjects);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != 0) return false;
  std::vector<AudioObjectID> list(size / sizeof(AudioObjectID));
  UInt32 ioSize = static_cast<UInt32>(list.size() * sizeof(AudioObjectID));
  // An empty list skips the second call and counts as success, so callers can tell "no objects"
  // from "could not be read".
  if (!list.empty() &&
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &ioSize, list.data()) != 0)
    return false;
  // The list can shrink between the two calls. If room was made for 3 IDs and only 8 bytes came
  // back, 2 are kept; the third would be a zero that names no object.
  list.resize(std::min<std::size_t>(list.size(), ioSize / sizeof(AudioObjectID)));
  *ids = std::move(list);
  return true;
}

}  // namespace

// The object's class decides what is made: a device becomes a CoreAudioDevice with its properties
// read, anything else a plain object. Null means the class could not be read, for instance because
// the object has gone in the meantime.
std::shared_ptr<CoreAudioObject> CoreAudioObject::createCoreAudioObject(AudioObjectID theID,
                                                                        std::shared_ptr<CoreAudioObject> owner) {
  const AudioObjectPropertyAddress address = Global(kAudioObjectPropertyClass);
  AudioClassID classID = 0;
  UInt32 size = sizeof classID;
  if (AudioObjectGetPropertyData(theID, &address, 0, nullptr, &size, &classID) != 0 || size != sizeof classID)
    return nullptr;
  if (classID == kAudioDeviceClassID) {
    auto device = std::make_shared<CoreAudioDevice>(theID, std::move(owner));
    // A separate step after construction, because it takes the shared pointer to the device
    // itself.
    device->initialize(device);
    return device;
  }
  return std::make_shared<CoreAudioObject>(theID, std::move(owner));
}

// The address and the object ID both pass through the local functions, which is how a sub-device
// sends the request to its owning device. The result is empty when the call fails or the value is
// not a string.
std::optional<std::string> CoreAudioObject::getStringProperty(const AudioObjectPropertyAddress& address) const {
  const AudioObjectPropertyAddress local = localAddress(address);
  CFStringRef string = nullptr;
  UInt32 size = sizeof string;
  const OSStatus status = AudioObjectGetPropertyData(localAudioObjectID(), &local, 0, nullptr, &size, &string);
  if (status != 0 || string == nullptr || size != sizeof string) {
    if (status == 0 && string != nullptr && size == sizeof string) CFRelease(string);
    return std::nullopt;
  }
  std::optional<std::string> text;
  // The type is checked before the conversion, since the server could hand back another kind of
  // object. Either way the reference belongs to this function and is released below.
  if (CFGetTypeID(string) == CFStringGetTypeID()) text = cf::ToStdString(string);
  CFRelease(string);
  return text;
}

// A property that cannot be read leaves its field empty and does not stop the rest. An empty model
// UID matters later: the filter in candidates drops such a device.
void CoreAudioDevice::initialize(const std::shared_ptr<CoreAudioDevice>& self) {
  name_ = getStringProperty(Global(kAudioObjectPropertyName));
  modelUID_ = getStringProperty(Global(kAudioDevicePropertyModelUID));
  deviceUID_ = getStringProperty(Global(kAudioDevicePropertyDeviceUID));
  manufName_ = getStringProperty(Global(kAudioObjectPropertyManufacturer));
  updateSubAudioDeviceList(self);
}

// Reads the device's custom property, a dictionary whose "PropertyData" entry holds the
// sub-devices' IDs packed as 4-byte numbers. If any part is missing or of the wrong type, the list
// stays as it was.
void CoreAudioDevice::updateSubAudioDeviceList(const std::shared_ptr<CoreAudioDevice>& self) {
  const AudioObjectPropertyAddress address = Global(kZelnarCustomProperty_DeviceList);
  CFDictionaryRef dictionary = nullptr;
  UInt32 size = sizeof dictionary;
  if (AudioObjectGetPropertyData(audioObjectID(), &address, 0, nullptr, &size, &dictionary) != 0 ||
      dictionary == nullptr || size != sizeof dictionary)
    return;
  // Takes over the reference, so the early returns below release the dictionary too.
  cf::CFPtr<CFDictionaryRef> owned(dictionary);
  if (CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) return;
  auto data = static_cast<CFDataRef>(CFDictionaryGetValue(dictionary, CFSTR("PropertyData")));
  if (data == nullptr || CFGetTypeID(data) != CFDataGetTypeID()) return;
  // Bytes left over after the last whole ID are ignored: 10 bytes give 2 IDs.
  const std::size_t count = static_cast<std::size_t>(CFDataGetLength(data)) / 4;
  myprint("There are " + std::to_string(count) + " sub-devices here");
  std::vector<AudioObjectID> ids(count);
  if (count > 0) std::memcpy(ids.data(), CFDataGetBytePtr(data), count * 4);
  // The data belongs to the dictionary, so the dictionary may go only now that the IDs are copied.
  owned.reset();
  // A unit keeps its owner for the owner's ID alone; it holds a plain object
  // of that ID, so a device and the units it holds never hold each other.
  (void)self;
  auto owner = std::make_shared<CoreAudioObject>(audioObjectID(), owningObject());
  std::vector<std::shared_ptr<CoreAudioSubDevice>> made;
  for (AudioObjectID id : ids) made.push_back(CoreAudioSubDevice::createCoreAudioSubDevice(id, owner));
  for (auto& unit : made) {
    // Units already listed keep their object. As the list grows within the loop, an ID that occurs
    // twice in the data is also added just once.
    const bool known = std::any_of(subAudioDevices_.begin(), subAudioDevices_.end(), [&](const auto& existing) {
      return existing->audioObjectID() == unit->audioObjectID();
    });
    if (!known) subAudioDevices_.push_back(std::move(unit));
  }
}

// A sub-device is addressed through its owner by the element number: the top byte comes from its
// own ID and the low 24 bits from the element asked for. For ID 0x02000045 and element 1 the
// result is 0x02000001.
AudioObjectPropertyAddress CoreAudioSubDevice::localAddress(const AudioObjectPropertyAddress& address) const {
  AudioObjectPropertyAddress local = address;
  local.mElement = (address.mElement & 0x00FFFFFFu) | (audioObjectID() & 0xFF000000u);
  return local;
}

// Requests go to the owning device, with localAddress naming the sub-device. Without an owner the
// ID is 0.
AudioObjectID CoreAudioSubDevice::localAudioObjectID() const {
  return owningObject() ? owningObject()->audioObjectID() : 0;
}

// The model UID is known only after an object has been made and read. So a plain sub-device is
// made first, and if it turns out to be the updater's unit, a second object of the unit's class is
// made and read in its place.
std::shared_ptr<CoreAudioSubDevice> CoreAudioSubDevice::createCoreAudioSubDevice(
    AudioObjectID theID, std::shared_ptr<CoreAudioObject> owner) {
  auto plain = std::make_shared<CoreAudioSubDevice>(theID, owner);
  plain->initialize(plain);
  if (plain->modelUID() && *plain->modelUID() == kUpdaterUnitModelUID) {
    auto unit = std::make_shared<MarivaneIOZeVAThunderboltAudioSubDevice>(theID, std::move(owner));
    unit->initialize(unit);
    return unit;
  }
  return plain;
}

std::shared_ptr<CoreAudioUpdateDevicesManager> CoreAudioUpdateDevicesManager::create(
    std::optional<std::vector<std::string>> modelUIDs) {
  // The listener is installed after construction because weak_from_this gives a usable pointer
  // only once a shared pointer owns the manager.
  std::shared_ptr<CoreAudioUpdateDevicesManager> manager(new CoreAudioUpdateDevicesManager(std::move(modelUIDs)));
  // Listening first: a unit that arrives while the list is read is then
  // told, whereas before the listener its notice would be lost and the
  // unit never listed.
  manager->installDevicesListener();
  manager->updateCoreAudioDeviceList();
  return manager;
}

// The device list starts as an empty vector and not as null, since coreAudioDevices dereferences
// it without a check.
CoreAudioUpdateDevicesManager::CoreAudioUpdateDevicesManager(std::optional<std::vector<std::string>> modelUIDs)
    : modelUIDs_(std::move(modelUIDs)),
      systemObject_(std::make_shared<CoreAudioObject>(kAudioObjectSystemObject, nullptr)),
      queue_(dispatch_queue_create("com.marivane.coreAudioDevicesChanged", nullptr)),
      coreAudioDevices_(std::make_shared<const std::vector<std::shared_ptr<CoreAudioDevice>>>()) {}

// Removal needs the same address, queue and block that were used to add the listener. The queue is
// released only after that.
CoreAudioUpdateDevicesManager::~CoreAudioUpdateDevicesManager() {
  if (listener_) {
    const AudioObjectPropertyAddress address = Global(kAudioObjectPropertyOwnedObjects);
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &address, queue_, listener_);
  }
  dispatch_release(queue_);
}

void CoreAudioUpdateDevicesManager::installDevicesListener() {
  // A weak pointer, so that the listener does not keep the manager alive and its destructor can
  // run.
  std::weak_ptr<CoreAudioUpdateDevicesManager> weak = weak_from_this();
  listener_ = AudioObjectPropertyListenerBlock([weak](UInt32, const AudioObjectPropertyAddress*) {
    if (auto manager = weak.lock()) manager->updateCoreAudioDeviceList();
  });
  const AudioObjectPropertyAddress address = Global(kAudioObjectPropertyOwnedObjects);
  AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, queue_, listener_);
}

// Returns a copy made under the lock, so callers can go through it while an update puts another
// list in place.
std::vector<std::shared_ptr<CoreAudioDevice>> CoreAudioUpdateDevicesManager::coreAudioDevices() const {
  std::lock_guard lock(devicesMutex_);
  return *coreAudioDevices_;
}

std::vector<UpdateDevicePtr> CoreAudioUpdateDevicesManager::devices() {
  std::vector<UpdateDevicePtr> out;
  // Only the devices that implement the update protocol are passed on; the others are left out
  // without notice.
  for (const auto& device : coreAudioDevices())
    if (auto updatable = std::dynamic_pointer_cast<UpdateDeviceProtocol>(device)) out.push_back(updatable);
  return out;
}

// Reads the server afresh and touches no stored list. *ok tells an unreadable server from one
// without devices, as the list is empty in both cases.
std::vector<std::shared_ptr<CoreAudioDevice>> CoreAudioUpdateDevicesManager::candidates(bool filtered, bool* ok) {
  std::vector<AudioObjectID> ids;
  *ok = OwnedObjects(&ids);
  std::vector<std::shared_ptr<CoreAudioDevice>> list;
  if (!*ok) return list;
  for (AudioObjectID id : ids) {
    auto device = std::dynamic_pointer_cast<CoreAudioDevice>(CoreAudioObject::createCoreAudioObject(id, systemObject_));
    if (!device) continue;
    list.push_back(device);
    // Units are listed beside their device, not below it, so the filter can drop an audio device
    // and still keep a unit it holds.
    for (const auto& unit : device->subAudioDevices()) list.push_back(unit);
  }
  // Without a list of model UIDs nothing is filtered, even when the caller asks for it.
  if (filtered && modelUIDs_) {
    std::erase_if(list, [this](const auto& candidate) {
      return !candidate->modelUID() ||
             std::find(modelUIDs_->begin(), modelUIDs_->end(), *candidate->modelUID()) == modelUIDs_->end();
    });
  }
  return list;
}

void CoreAudioUpdateDevicesManager::updateCoreAudioDeviceList() {
  myprint("updateCoreAudioDeviceList");
  // The server is asked without a lock held; of updates that overlap, the
  // one asked last is the one that stays, and the listeners are told
  // outside the lock.
  std::uint64_t generation;
  {
    std::lock_guard update(updateMutex_);
    // Numbers the updates in the order they were asked for. If updates 1 and 2 overlap and 2
    // finishes first, updatesApplied_ is 2 and update 1 gives up below, so older findings never
    // replace newer ones.
    generation = ++updatesAsked_;
  }
  bool ok = false;
  std::vector<std::shared_ptr<CoreAudioDevice>> found = candidates(true, &ok);
  std::unique_lock update(updateMutex_);
  if (generation < updatesApplied_) return;  // a later update came first
  updatesApplied_ = generation;
  if (!ok) {
    std::lock_guard lock(devicesMutex_);
    coreAudioDevices_ = std::make_shared<const std::vector<std::shared_ptr<CoreAudioDevice>>>();
    return;
  }
  std::vector<std::shared_ptr<CoreAudioDevice>> current = coreAudioDevices();
  const std::size_t oldCount = current.size();
  auto hasID = [](const std::vector<std::shared_ptr<CoreAudioDevice>>& list, AudioObjectID id) {
    return std::any_of(list.begin(), list.end(), [id](const auto& d) { return d->audioObjectID() == id; });
  };
  // Devices are matched by ID. One that is still there keeps its existing object, so pointers to
  // it elsewhere stay good, and the newly made double is dropped.
  std::erase_if(current, [&](const auto& d) { return !hasID(found, d->audioObjectID()); });
  const std::size_t kept = current.size();
  for (auto& candidate : found)
    if (!hasID(current, candidate->audioObjectID())) current.push_back(candidate);
  // Together with the count before removal this tells whether anything changed. With 3 devices,
  // one gone and one new, the size is 3 again, but kept is 2 and appended is true, so the
  // listeners are told.
  const bool appended = current.size() != kept;
  {
    std::lock_guard lock(devicesMutex_);
    // The vector is replaced as a whole and never changed in place.
    coreAudioDevices_ = std::make_shared<const std::vector<std::shared_ptr<CoreAudioDevice>>>(std::move(current));
  }
  if (!appended && kept == oldCount) return;
  // Unlocked first, so that a listener may ask for another update without waiting for this one's
  // lock.
  update.unlock();
  tellListeners();
}

// Asks the server anew, without the model filter, and compares IDs; the stored list may be behind.
// When the server cannot be read the answer is false.
bool CoreAudioUpdateDevicesManager::isCurrentlyConnected(const CoreAudioSubDevice& subDevice) {
  bool ok = false;
  const std::vector<std::shared_ptr<CoreAudioDevice>> list = candidates(false, &ok);
  return ok && std::any_of(list.begin(), list.end(),
                           [&](const auto& d) { return d->audioObjectID() == subDevice.audioObjectID(); });
}

}  // namespace fwupdater
