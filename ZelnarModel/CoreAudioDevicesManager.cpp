/*
 * Keeps tables of the audio server's objects and devices in step with the server and tells
 * listeners which devices came and went. A change of the system object's owned-object list leads
 * to a full pass: read the list, create what is new, drop what has gone, compare each device's
 * unit list, then update the tables and notify. Units are not taken from the owned-object list but
 * from their parent device, and live in the same tables. Each listener has its own record of
 * devices it was told about, which decides the removals it hears. Objects must come from create,
 * since start needs a shared_ptr owner.
 */
#include "CoreAudioDevicesManager.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "ZelnarModelSelectors.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"

namespace {

void WriteLine(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

AudioObjectPropertyAddress GlobalAddress(UInt32 sel) {
  return AudioObjectPropertyAddress{sel, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}


}  // namespace

// The told-device sets pair with the listeners by index, so both must keep the same length and
// order. Sizing one from the other relies on devicesListeners being declared before toldDevices.
DevicesManager::DevicesManager(std::optional<std::vector<std::shared_ptr<devicesChangedListener>>> listeners)
    : devicesListeners(listeners.value_or(std::vector<std::shared_ptr<devicesChangedListener>>{})),
      toldDevices(devicesListeners.size()) {}

std::shared_ptr<DevicesManager> DevicesManager::create(
    std::optional<std::vector<std::shared_ptr<devicesChangedListener>>> listeners) {
  // start cannot run in the constructor: it uses shared_from_this, which works only once
  // make_shared has handed over ownership.
  auto manager = std::make_shared<DevicesManager>(std::move(listeners));
  manager->start();
  return manager;
}

std::shared_ptr<CoreAudioDevicesManager> CoreAudioDevicesManager::create(
    std::optional<std::vector<std::shared_ptr<devicesChangedListener>>> listeners) {
  auto manager = std::make_shared<CoreAudioDevicesManager>(std::move(listeners));
  manager->start();
  return manager;
}

void DevicesManager::start() {
  // The flag covers only this synchronous first pass; it makes listeners without any matching
  // device get an empty report.
  duringInit = true;
  updateObjects();
  duringInit = false;
  auto self = shared_from_this();
  AudioObjectPropertyAddress address = GlobalAddress(kAudioObjectPropertyOwnedObjects);
  AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, dispatch_get_main_queue(),
                                      AudioObjectPropertyListenerBlock(
                                          [self](UInt32, const AudioObjectPropertyAddress*) { self->updateObjects(); }));
  // A change of the list after the first look and before the listener was
  // there went unheard: without a second look the application would show
  // what it first saw (no system, say) until the next change. The look
  // comes from the main queue, as a heard change does, after the start-up
  // report.
  dispatch_async(dispatch_get_main_queue(), [self] { self->updateObjects(); });
}

void DevicesManager::updateObjects() {
  WriteLine("updateObjects");
  // The system object is created once and never removed below. If it cannot be made, the pass ends
  // with the tables empty and the next pass tries again.
  if (_objects.empty()) {
    auto system = AudioObject::CreateAudioObject(kAudioObjectSystemObject);
    if (!system) return;
    _objects[kAudioObjectSystemObject] = system;
  }

  AudioObjectPropertyAddress owned = GlobalAddress(kAudioObjectPropertyOwnedObjects);
  UInt32 size = 0;
  // A failed read ends the pass before anything is changed, so a passing error is not taken for
  // the removal of every device.
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &owned, 0, nullptr, &size) != 0) return;
  std::vector<UInt32> ids(size / sizeof(UInt32), 0);
  if (!ids.empty()) {
    UInt32 dataSize = static_cast<UInt32>(ids.size() * sizeof(UInt32));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &owned, 0, nullptr, &dataSize, ids.data()) != 0) return;
  }
  std::set<UInt32> listed(ids.begin(), ids.end());

  std::vector<std::shared_ptr<AudioObject>> newObjects;
  DeviceList newDevices;
  for (UInt32 id : ids) {
    // Known objects keep their instance, and with it the wrappers and units they already hold.
    if (_objects.count(id)) continue;
    // An identifier listed twice makes one object: a second one would be
    // announced as another device and then lost from the tables.
    if (std::any_of(newObjects.begin(), newObjects.end(), [id](const auto& o) { return o->storedObjectID() == id; }))
      continue;
    AudioObjectPropertyAddress classAddress = GlobalAddress(kAudioObjectPropertyClass);
    AudioClassID classID = 0;
    UInt32 classSize = sizeof(classID);
    // An object whose class cannot be read is left out of the tables, so the next pass asks for it
    // again.
    if (AudioObjectGetPropertyData(id, &classAddress, 0, nullptr, &classSize, &classID) != 0) continue;
    auto object = AudioObject::CreateAudioObjectOfClass(id, classID);
    newObjects.push_back(object);
    if (auto device = std::dynamic_pointer_cast<AudioDevice>(object)) newDevices.push_back(device);
  }

  std::vector<UInt32> removedObjects;
  DeviceList removedDevices;
  for (const auto& [id, object] : _objects) {
    if (listed.count(id) || id == kAudioObjectSystemObject) continue;
    // Absence from the owned-object list says nothing about a unit; it leaves with its parent, or
    // when the parent's unit list changes.
    if (std::dynamic_pointer_cast<AudioSubDevice>(object)) continue;
    removedObjects.push_back(id);
    if (auto device = std::dynamic_pointer_cast<AudioDevice>(object)) {
      removedDevices.push_back(device);
      device->stopMetering();
    }
  }
  // Iterates over a copy because the loop appends units to removedDevices, which could invalidate
  // its iterators.
  DeviceList removedParents = removedDevices;
  for (const auto& device : removedParents) {
    for (const auto& unit : device->subDevices) {
      unit->stopMetering();
      removedObjects.push_back(unit->storedObjectID());
      removedDevices.push_back(unit);
    }
  }
  for (UInt32 id : removedObjects) _objects.erase(id);
  for (const auto& device : removedDevices) _devices.erase(device->storedObjectID());

  // Also a copy, since the loop erases units from _devices. Units added during the loop are not
  // visited in this pass.
  DeviceList toUpdate;
  for (const auto& [id, device] : _devices) toUpdate.push_back(device);
  toUpdate.insert(toUpdate.end(), newDevices.begin(), newDevices.end());
  for (const auto& device : toUpdate) {
    auto [added, removed] = updateSubDevices(device);
    for (const auto& unit : removed) {
      removedDevices.push_back(unit);
      _objects.erase(unit->storedObjectID());
      _devices.erase(unit->storedObjectID());
    }
    for (const auto& unit : added) {
      newDevices.push_back(unit);
      newObjects.push_back(unit);
    }
  }

  // Insertion comes after the erasures: a unit rebuilt under the same ID would otherwise be erased
  // along with its predecessor. Notification comes last because it builds the current list from
  // _devices.
  for (const auto& object : newObjects) _objects[object->storedObjectID()] = object;
  for (const auto& device : newDevices) _devices[device->storedObjectID()] = device;

  notifyAddedRemovedListeners(removedDevices, newDevices);
}

std::pair<std::vector<std::shared_ptr<AudioSubDevice>>, std::vector<std::shared_ptr<AudioSubDevice>>>
DevicesManager::updateSubDevices(const std::shared_ptr<AudioDevice>& device) {
  WriteLine("updateSubDevices");
  std::vector<std::shared_ptr<AudioSubDevice>> added;
  std::vector<std::shared_ptr<AudioSubDevice>> removed;
  auto read = device->getArray<UInt32>(kZelnarCustomProperty_DeviceList, 0, nullptr,
                                       kAudioObjectPropertyElementMain, kAudioObjectPropertyScopeGlobal);
  // A failed read leaves the units as they are, while a successful read of an empty list removes
  // them all.
  if (read.result != 0 || !read.newArray) return {added, removed};
  const auto& list = *read.newArray;

  auto& units = device->subDevices;
  // Only the leading run that matches by ID and position survives, because a unit's index is fixed
  // at construction. With units A, B, C and a new list A, C, keep is 1: B and C are dropped, and C
  // is created afresh with index 1.
  std::size_t keep = 0;
  while (keep < units.size() && keep < list.size() && units[keep]->storedObjectID() == list[keep]) ++keep;
  for (std::size_t i = keep; i < units.size(); ++i) {
    // A dropped unit's meter timer would otherwise poll for the rest of the process.
    units[i]->stopMetering();
    removed.push_back(units[i]);
  }
  units.resize(keep);

  for (std::size_t k = 0; k < list.size(); ++k) {
    bool present = std::any_of(units.begin(), units.end(), [&](const auto& unit) {
      return unit->storedObjectID() == list[k] && unit->subDeviceIndex() == static_cast<int>(k);
    });
    if (present) continue;
    auto unit = AudioSubDevice::create(list[k], device, static_cast<int>(k));
    units.push_back(unit);
    added.push_back(unit);
    unit->initMetering();
  }
  return {added, removed};
}

bool DevicesManager::sortFunction(const std::shared_ptr<AudioDevice>& lhs, const std::shared_ptr<AudioDevice>& rhs) {
  auto l = lhs->subDeviceIndex();
  auto r = rhs->subDeviceIndex();
  // Two units compare by index; any other pair compares by name. A device without a name sorts
  // before a named one, and two nameless ones count as equal, so the stable sort keeps their
  // order.
  if (l && r) return *l < *r;
  auto rightName = rhs->name()->value();
  auto leftName = lhs->name()->value();
  if (!rightName) return false;
  if (!leftName) return true;
  return *leftName < *rightName;
}

void DevicesManager::notifyAddedRemovedListeners(const DeviceList& removed, const DeviceList& newDevices) {
  auto self = shared_from_this();
  auto sorter = [self](const std::shared_ptr<AudioDevice>& a, const std::shared_ptr<AudioDevice>& b) {
    return self->sortFunction(a, b);
  };
  for (std::size_t l = 0; l < devicesListeners.size(); ++l) {
    const auto& listener = devicesListeners[l];
    // Raw pointers serve only as identities here and are not dereferenced. Each is erased when its
    // device is reported gone, before the address could be reused by another device.
    std::set<const AudioDevice*>& told = toldDevices[l];
    DeviceList current;
    for (const auto& [id, device] : _devices) current.push_back(device);
    DeviceList gone = removed;
    DeviceList fresh = newDevices;

    // An absent interest list means every device counts; with a list, a device that answers no
    // model identifier is filtered out.
    if (auto interest = listener->interestModelUIDs()) {
      auto wanted = [&interest](const std::shared_ptr<AudioDevice>& device) {
        auto uid = device->modelUID()->value();
        return uid && std::find(interest->begin(), interest->end(), *uid) != interest->end();
      };
      auto keepWanted = [&wanted](DeviceList& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& d) { return !wanted(d); }), list.end());
      };
      keepWanted(current);
      keepWanted(fresh);
    }
    // A device is told gone to the listeners that were told it arrived,
    // whatever it answers now: a unit that has just gone may answer no
    // model identifier any more, and a device of another kind that never
    // answered one was never theirs.
    gone.erase(std::remove_if(gone.begin(), gone.end(), [&](const auto& d) { return told.erase(d.get()) == 0; }),
               gone.end());
    for (const auto& device : fresh) told.insert(device.get());

    std::stable_sort(current.begin(), current.end(), sorter);
    if (!gone.empty()) {
      std::stable_sort(gone.begin(), gone.end(), sorter);
      // Called directly, whereas arrivals are queued, so within one pass a listener hears that the
      // old unit has gone before its replacement arrives.
      listener->devicesRemoved(gone, current);
    }
    if (!fresh.empty()) {
      // The block owns copies of the lists, which keep the devices alive until delivery; mutable
      // allows it to sort its copy of fresh.
      dispatch_async(dispatch_get_main_queue(), [listener, fresh, current, sorter]() mutable {
        std::stable_sort(fresh.begin(), fresh.end(), sorter);
        listener->devicesAdded(fresh, current);
      });
    } else if (duringInit) {
      dispatch_async(dispatch_get_main_queue(), [listener] { listener->devicesAdded({}, {}); });
    }
  }
}
