// The client side of the audio server: the AudioObject* calls go to the
// process's current transport; listener blocks and procs are kept here and
// run on their dispatch queues with the addresses that matched.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Internal.h"
#include "hal/AudioHardware.h"

namespace hal {

namespace {

// Forwards property, time and IO proc calls to the current transport, and keeps a process-wide
// table of property listeners. An added listener becomes a shared Registration, filed by object
// and address, and the transport is told to start listening. A change notice comes back through
// the sink that SetClientTransport installs, is matched against the table under the mutex, and is
// then queued, so that listeners run with the mutex released. Replacing the transport carries the
// existing registrations over to the new one. A transport must be set before a listener can be
// added, but removal works without one.
struct Registration {
  AudioObjectID objectID = 0;
  AudioObjectPropertyAddress address{};
  dispatch_queue_t queue = nullptr;  // as given (null: main queue); retained
  const void* identity = nullptr;    // the block's identity, or the proc
  void* clientData = nullptr;        // proc form only
  AudioObjectPropertyListenerProc proc = nullptr;
  AudioObjectPropertyListenerBlock block;
  std::uint64_t order = 0;  // when it was added: listeners of one notice run in this order
  // Atomic because RunListeners reads it on a dispatch queue without the mutex, while
  // RemoveRegistration clears it under the mutex.
  std::atomic<bool> active{true};

  // Gives back the reference AddRegistration took on the queue. This runs when the last shared_ptr
  // goes, which may be the one inside an already queued notice and so later than the removal.
  ~Registration() {
    if (queue) dispatch_release(queue);
  }
  // An exact comparison: a wildcard equals just the same wildcard, so removing with one does not
  // take out listeners of concrete addresses. A null queue and an explicitly given main queue also
  // count as different, so a listener must be removed with the arguments it was added with.
  bool same(AudioObjectID object, const AudioObjectPropertyAddress& a, dispatch_queue_t q, const void* id,
            void* data) const {
    return objectID == object && address.mSelector == a.mSelector && address.mScope == a.mScope &&
           address.mElement == a.mElement && queue == q && identity == id && clientData == data;
  }
};

using RegistrationList = std::vector<std::shared_ptr<Registration>>;

// An address without wildcards, as a key.
struct ListenedAddressKey {
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  AudioObjectPropertyElement element;
  bool operator==(const ListenedAddressKey&) const = default;
};
struct ListenedAddressHash {
  // Selector and scope fill the two halves of one 64-bit word, so neither overwrites the other.
  // The shift folds high bits into the low ones, and the element is mixed in with a different
  // multiplier.
  std::size_t operator()(const ListenedAddressKey& k) const {
    std::uint64_t h = (std::uint64_t{k.selector} << 32 | k.scope) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 29) ^ (std::uint64_t{k.element} * 0xC2B2AE3D27D4EB4Full));
  }
};

bool ListenerAddressHasWildcard(const AudioObjectPropertyAddress& a) {
  return a.mSelector == kAudioObjectPropertySelectorWildcard || a.mScope == kAudioObjectPropertyScopeWildcard ||
         a.mElement == kAudioObjectPropertyElementWildcard;
}

// The registrations of one object: those of one address by that address,
// those with a wildcard apart, so that a notice looks only at those it
// may concern.
struct ObjectListeners {
  // RemoveRegistration erases a list when its last listener goes, so no empty lists pile up here.
  std::unordered_map<ListenedAddressKey, RegistrationList, ListenedAddressHash> byAddress;
  RegistrationList withWildcard;
};

// One listener's share of a notice: the addresses it matched, in the
// notice's order.
struct DueListener {
  std::shared_ptr<Registration> registration;
  // Handed to the listener as a plain array, so the pointer it receives is good for the duration
  // of the call.
  std::vector<AudioObjectPropertyAddress> matched;
};

struct ClientState {
  std::mutex mutex;
  std::shared_ptr<ClientTransport> transport;
  // Goes up with each SetClientTransport call. A sink carries the value it was installed under,
  // which lets DeliverChanges tell late notices from current ones.
  std::uint64_t generation = 0;
  std::uint64_t nextOrder = 1;
  std::unordered_map<AudioObjectID, ObjectListeners> byObject;
  std::string bundleID;
};

// Never destroyed: queues may still run blocks while the process exits.
ClientState& State() {
  static ClientState* state = new ClientState;
  return *state;
}

// Returns a counted copy, so the transport outlives a call in progress even if SetClientTransport
// replaces it meanwhile, and the mutex is not held during that call.
std::shared_ptr<ClientTransport> Transport() {
  std::lock_guard lock(State().mutex);
  return State().transport;
}

// The mutex held: the list a registration for the address is kept in
// (null: none yet).
RegistrationList* ListFor(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  // Looks up with find rather than operator[], so that asking about an unknown object leaves no
  // empty entry behind. The returned pointer leads into the map and must not be used after the
  // mutex is released.
  auto object = State().byObject.find(objectID);
  if (object == State().byObject.end()) return nullptr;
  if (ListenerAddressHasWildcard(address)) return &object->second.withWildcard;
  auto list = object->second.byAddress.find({address.mSelector, address.mScope, address.mElement});
  return list == object->second.byAddress.end() ? nullptr : &list->second;
}

// The mutex held: every registration, in the order they were added.
RegistrationList AllRegistrations() {
  RegistrationList all;
  for (const auto& [objectID, object] : State().byObject) {
    for (const auto& [key, list] : object.byAddress) all.insert(all.end(), list.begin(), list.end());
    all.insert(all.end(), object.withWildcard.begin(), object.withWildcard.end());
  }
  // The hash maps iterate in no useful order, so the order of adding is restored here. Order
  // numbers are unique, so the sort needs no tie-break.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
  return all;
}

// The mutex held: whoever listens to one changed address, added to `due`.
void CollectListeners(const RegistrationList& list, const AudioObjectPropertyAddress& changed,
                      std::vector<DueListener>* due) {
  for (const auto& r : list) {
    if (!AddressesMatch(r->address, changed)) continue;
    // One listener gets one entry however many addresses it matches: a wildcard listener matching
    // two addresses of a notice is called once with both, not twice.
    auto it = std::find_if(due->begin(), due->end(),
                           [&](const DueListener& d) { return d.registration == r; });
    if (it == due->end()) {
      due->push_back({r, {}});
      // push_back may have reallocated the vector, so the iterator is taken afresh.
      it = due->end() - 1;
    }
    it->matched.push_back(changed);
  }
}

// Runs on the listener's queue without the mutex, so a listener may itself add or remove listeners
// without deadlocking on it.
void RunListeners(AudioObjectID objectID, const std::vector<DueListener>& listeners) {
  for (const auto& [r, matched] : listeners) {
    if (!r->active) continue;  // removed after the notice was queued
    auto n = static_cast<UInt32>(matched.size());
    // A registration holds either a proc or a block. The public add functions refuse an empty one,
    // so a null proc means the block is set.
    if (r->proc) {
      r->proc(objectID, n, matched.data(), r->clientData);
    } else {
      r->block(n, matched.data());
    }
  }
}

// Turns one notice into queued listener calls. Matching is done under the mutex into `due`, whose
// shared pointers keep the registrations alive after the lock is gone; sorting and dispatching
// follow without it.
void DeliverChanges(std::uint64_t generation, AudioObjectID objectID, UInt32 numberAddresses,
                    const AudioObjectPropertyAddress* addresses) {
  if (!addresses || numberAddresses == 0) return;
  std::vector<DueListener> due;
  {
    std::lock_guard lock(State().mutex);
    // Checked under the same mutex that guards the increment. If the transport was set again after
    // this sink was installed, say from generation 3 to 4, a notice still carrying 3 is dropped
    // here.
    if (generation != State().generation) return;  // a notice of a transport no longer current
    auto object = State().byObject.find(objectID);
    if (object == State().byObject.end()) return;
    const auto& byAddress = object->second.byAddress;
    for (UInt32 i = 0; i < numberAddresses; ++i) {
      const AudioObjectPropertyAddress& changed = addresses[i];
      // A changed address with a wildcard has no single key to look up, so the lists of all
      // concrete addresses are compared with it.
      if (ListenerAddressHasWildcard(changed)) {
        for (const auto& [key, list] : byAddress) CollectListeners(list, changed, &due);
      } else if (auto list = byAddress.find({changed.mSelector, changed.mScope, changed.mElement});
                 list != byAddress.end()) {
        CollectListeners(list->second, changed, &due);
      }
      // Listeners with a wildcard cannot be found by key, so they are compared with each changed
      // address.
      CollectListeners(object->second.withWildcard, changed, &due);
    }
  }
  // Also guards the due.front() calls below, which need at least one entry.
  if (due.empty()) return;
  // The listeners run in the order they were added, those of one queue
  // in one block: one wake-up per queue and notice.
  std::sort(due.begin(), due.end(), [](const DueListener& a, const DueListener& b) {
    return a.registration->order < b.registration->order;
  });
  auto queueOf = [](const DueListener& d) { return d.registration->queue; };
  // When all listeners share a queue, the whole vector moves into one block and no splitting is
  // needed.
  if (std::all_of(due.begin(), due.end(), [&](const DueListener& d) { return queueOf(d) == queueOf(due.front()); })) {
    // The queue is worked out before `due` is moved into the block, since it is read from the
    // first entry.
    dispatch_queue_t queue = queueOf(due.front()) ? queueOf(due.front()) : dispatch_get_main_queue();
    dispatch_async(queue, [due = std::move(due), objectID] { RunListeners(objectID, due); });
    return;
  }
  // Each round takes the queue of the first entry and splits off its listeners, keeping their
  // order. With listeners 1, 2, 3 on queues A, B, A, the first round sends 1 and 3 to A and leaves
  // 2, which the second round sends to B. The batch is never empty, so the loop ends.
  while (!due.empty()) {
    // Copied before the loop below moves the entries: a moved-from entry has a null registration,
    // and asking it for its queue would dereference that.
    const dispatch_queue_t given = queueOf(due.front());
    std::vector<DueListener> batch, rest;
    for (auto& d : due) (queueOf(d) == given ? batch : rest).push_back(std::move(d));
    due = std::move(rest);
    dispatch_async(given ? given : dispatch_get_main_queue(),
                   [batch = std::move(batch), objectID] { RunListeners(objectID, batch); });
  }
}

// Files a listener and then tells the transport. The listener is in the table before
// startListening is called, so a notice sent straight away already finds it.
OSStatus AddRegistration(AudioObjectID objectID, const AudioObjectPropertyAddress* address, dispatch_queue_t queue,
                         const void* identity, void* clientData, AudioObjectPropertyListenerProc proc,
                         AudioObjectPropertyListenerBlock block) {
  if (!address || !identity) return kAudioHardwareIllegalOperationError;
  std::shared_ptr<ClientTransport> transport;
  {
    std::lock_guard lock(State().mutex);
    transport = State().transport;
    if (!transport) return kAudioHardwareNotRunningError;
    // Adding the same listener twice succeeds but keeps one registration and makes no second
    // startListening call, so a single removal undoes both adds.
    if (auto* list = ListFor(objectID, *address))
      for (auto& r : *list)
        if (r->same(objectID, *address, queue, identity, clientData)) return kAudioHardwareNoError;
    auto r = std::make_shared<Registration>();
    r->order = State().nextOrder++;
    r->objectID = objectID;
    r->address = *address;
    r->queue = queue;
    // Balanced by the release in ~Registration. A null queue stays null here and is replaced by
    // the main queue at delivery.
    if (queue) dispatch_retain(queue);
    r->identity = identity;
    r->clientData = clientData;
    r->proc = proc;
    r->block = std::move(block);
    auto& object = State().byObject[objectID];
    if (ListenerAddressHasWildcard(*address)) {
      object.withWildcard.push_back(r);
    } else {
      object.byAddress[{address->mSelector, address->mScope, address->mElement}].push_back(r);
    }
  }
  // Called with the mutex released: a transport that delivered a notice from within this call
  // would otherwise block on the mutex in DeliverChanges. It is called once per registration, so
  // two listeners on one address make two calls.
  transport->startListening(objectID, *address);
  return kAudioHardwareNoError;
}

// Takes a listener out of the table and then tells the transport. An unknown listener gives an
// illegal operation error and leaves the transport untouched.
OSStatus RemoveRegistration(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                            dispatch_queue_t queue, const void* identity, void* clientData) {
  if (!address || !identity) return kAudioHardwareIllegalOperationError;
  std::shared_ptr<ClientTransport> transport;
  // Declared outside the locked block so that, if this is the last reference, the block and queue
  // are let go after the mutex is released.
  std::shared_ptr<Registration> removed;
  {
    std::lock_guard lock(State().mutex);
    auto* list = ListFor(objectID, *address);
    if (!list) return kAudioHardwareIllegalOperationError;
    auto it = std::find_if(list->begin(), list->end(), [&](const std::shared_ptr<Registration>& r) {
      return r->same(objectID, *address, queue, identity, clientData);
    });
    if (it == list->end()) return kAudioHardwareIllegalOperationError;
    removed = *it;
    // Erasing from the table does not reach notices already queued, which hold their own
    // reference. RunListeners sees this flag and skips the listener.
    removed->active = false;
    list->erase(it);
    auto object = State().byObject.find(objectID);
    // Erasing the map entry destroys the list itself, so `list` must not be touched after this.
    if (list->empty() && !ListenerAddressHasWildcard(*address))
      object->second.byAddress.erase({address->mSelector, address->mScope, address->mElement});
    if (object->second.byAddress.empty() && object->second.withWildcard.empty()) State().byObject.erase(object);
    transport = State().transport;
  }
  if (transport) transport->stopListening(objectID, *address);
  return kAudioHardwareNoError;
}

}  // namespace

// Swaps the transport under the mutex and makes the transport calls afterwards, from a snapshot of
// the registrations. Passing null disconnects but keeps the registrations, and a later transport
// is told to listen for them again.
void SetClientTransport(std::shared_ptr<ClientTransport> transport) {
  std::shared_ptr<ClientTransport> old;
  std::vector<std::shared_ptr<Registration>> regs;
  std::uint64_t generation;
  {
    std::lock_guard lock(State().mutex);
    old = std::move(State().transport);
    State().transport = transport;
    // Goes up even when the same transport is set again; the sink is then installed anew below,
    // with the new number.
    generation = ++State().generation;
    regs = AllRegistrations();
  }
  // The sink goes first, so that the old transport has nowhere to send changes while its listening
  // is being stopped.
  if (old && old != transport) {
    old->setChangeSink(nullptr);
    for (auto& r : regs) old->stopListening(r->objectID, r->address);
  }
  if (transport) {
    // Installed before listening starts, so a change reported during startListening has a
    // receiver. The number is captured by value and stays that of this call.
    transport->setChangeSink([generation](AudioObjectID objectID, UInt32 n, const AudioObjectPropertyAddress* a) {
      DeliverChanges(generation, objectID, n, a);
    });
    if (old != transport)
      for (auto& r : regs) transport->startListening(r->objectID, r->address);
  }
}

std::shared_ptr<ClientTransport> CurrentClientTransport() { return Transport(); }

void SetClientBundleIdentifier(const std::string& bundleID) {
  std::lock_guard lock(State().mutex);
  State().bundleID = bundleID;
}

std::string ClientBundleIdentifier() {
  std::lock_guard lock(State().mutex);
  return State().bundleID;
}

}  // namespace hal

using hal::Transport;

// There is no status to return here, so a missing transport or address reads as the property not
// existing.
Boolean AudioObjectHasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address) {
  auto transport = Transport();
  if (!transport || !address) return false;
  return transport->hasProperty(objectID, *address);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable) {
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  if (!address || !outIsSettable) return kAudioHardwareIllegalOperationError;
  return transport->isPropertySettable(objectID, *address, outIsSettable);
}

// A qualifier size of 0 may come with a null pointer, but a non-zero size with a null pointer is
// refused. The get and set calls below keep the same rule.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize) {
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  if (!address || !outDataSize || (qualifierDataSize && !qualifierData)) return kAudioHardwareIllegalOperationError;
  return transport->getPropertyDataSize(objectID, *address, qualifierDataSize, qualifierData, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                    void* outData) {
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  if (!address || !ioDataSize || !outData || (qualifierDataSize && !qualifierData))
    return kAudioHardwareIllegalOperationError;
  return transport->getPropertyData(objectID, *address, qualifierDataSize, qualifierData, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                    const void* data) {
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  // Empty data is allowed: a size of 0 with a null pointer goes through to the transport.
  if (!address || (dataSize && !data) || (qualifierDataSize && !qualifierData))
    return kAudioHardwareIllegalOperationError;
  return transport->setPropertyData(objectID, *address, qualifierDataSize, qualifierData, dataSize, data);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  if (!listener) return kAudioHardwareIllegalOperationError;
  // Read in a statement of its own: the order in which arguments are evaluated is unspecified, so
  // inside the call it could be read after the listener had been moved away.
  const void* identity = listener.identity();
  return hal::AddRegistration(objectID, address, queue, identity, nullptr, nullptr, std::move(listener));
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener) {
  if (!listener) return kAudioHardwareIllegalOperationError;
  return hal::RemoveRegistration(objectID, address, queue, listener.identity(), nullptr);
}

// The proc form takes no queue and registers with null, so its procs run on the main queue. The
// proc's address serves as the identity, and the same proc with different client data counts as
// another listener.
OSStatus AudioObjectAddPropertyListener(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!listener) return kAudioHardwareIllegalOperationError;
  return hal::AddRegistration(objectID, address, nullptr, reinterpret_cast<const void*>(listener), clientData,
                              listener, {});
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData) {
  if (!listener) return kAudioHardwareIllegalOperationError;
  return hal::RemoveRegistration(objectID, address, nullptr, reinterpret_cast<const void*>(listener), clientData);
}

OSStatus AudioDeviceGetCurrentTime(AudioDeviceID device, AudioTimeStamp* outTime) {
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  if (!outTime) return kAudioHardwareIllegalOperationError;
  return transport->getCurrentTime(device, outTime);
}

// IO procs run in the server's IO engine.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID) {
  // Cleared before any check can fail, so the caller does not keep a stale ID after an error.
  if (outProcID) *outProcID = nullptr;
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  if (!proc || !outProcID) return kAudioHardwareIllegalOperationError;
  return transport->createIOProcID(device, proc, clientData, outProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  if (!procID) return kAudioHardwareIllegalOperationError;
  return transport->destroyIOProcID(device, procID);
}

// The proc ID is passed on unchecked, null included, so the transport decides what a null one
// means. AudioDeviceDestroyIOProcID refuses null itself.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  return transport->startIOProc(device, procID);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  auto transport = Transport();
  if (!transport) return kAudioHardwareNotRunningError;
  return transport->stopIOProc(device, procID);
}
