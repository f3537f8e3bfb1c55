#include "Kesto2TAudioDevice.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "Quorinth2AudioSystem.h"
#include "ZelnarDeviceOwner.h"
#include "ZelnarModuleCatalogueKeys.h"
#include "ZelnarSharedConstants.h"
#include "cf/CFBundle.h"
#include "ZelnarPropertySelectors.h"

namespace {

constexpr UInt32 kStreamInputChannels = 36;
constexpr UInt32 kStreamOutputChannels = 42;


std::string ToUTF8(CFStringRef s) {
  if (s == nullptr) return {};
  const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(max), '\0');
  if (!CFStringGetCString(s, out.data(), max, kCFStringEncodingUTF8)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

// How many channels of `list` before `channel` have a type that `matches`.
template <typename Matches>
UInt32 CountChannelsBefore(const std::vector<std::unique_ptr<Kesto2DeviceChannel>>& list,
                           const Kesto2DeviceChannel* channel, Matches matches) {
  UInt32 n = 0;
  for (const auto& c : list) {
    if (c.get() == channel) break;
    if (matches(c->deviceChannelType())) ++n;
  }
  return n;
}

// A report of a setting the unit holds itself, which a record recalled as
// the unit arrives leaves to the unit.
bool ReportsHeldSetting(UInt8 deviceProperty) {
  if (Kesto2TMixerMatrix::isMixerDeviceProperty(deviceProperty)) return true;
  switch (static_cast<_MarivaneIO2DeviceProperty>(deviceProperty)) {
    case _MarivaneIO2DeviceProperty::OutputAttenuation:
    case _MarivaneIO2DeviceProperty::OutputMute:
    case _MarivaneIO2DeviceProperty::OutputDim:
    case _MarivaneIO2DeviceProperty::OutputSumToMono:
    case _MarivaneIO2DeviceProperty::InsertLabel:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Kesto2TAudioDevice::Kesto2TAudioDevice(ZelnarPlugInDelegate* delegate, io_service_t service,
                                       bool addToPendingWhenBuilt, const UnitRoleDescription& role)
    : ZelnarTBTAudioDevice(delegate, service, kStreamInputChannels, kStreamOutputChannels, role, false),
      command_(service),
      clockSources_(this) {
  addToPendingWhenBuilt_ = addToPendingWhenBuilt;
  commonInit();
}

Kesto2TAudioDevice::Kesto2TAudioDevice(ZelnarPlugInDelegate* delegate, const UnitRoleDescription& role,
                                       CFStringRef module1Name, CFStringRef module2Name)
    : ZelnarTBTAudioDevice(delegate, 0, kStreamInputChannels, kStreamOutputChannels, role, false),
      command_(0),
      clockSources_(this) {
  addToPendingWhenBuilt_ = false;
  commonInit();
  addIOModule(0, moduleTypeForName(module1Name));
  addIOModule(1, moduleTypeForName(module2Name));
  StateLock lock(this);
  outputSourceIDs_.clear();
  for (UInt32 i = 0; i < outputChannels_.size() / 2; ++i) outputSourceIDs_.push_back(i);
  const UInt32 analogInputs = numberOfAnalogOnIOModules(true);
  mixers_ = std::make_unique<Kesto2TMixerMatrix>(5, analogInputs,
                                                 static_cast<UInt32>(inputChannels_.size()) - analogInputs, 8, this);
}

void Kesto2TAudioDevice::commonInit() { _initializeZelnarTBTAudioDevice(); }

Kesto2TAudioDevice::StateLock::StateLock(const Kesto2TAudioDevice* unit) {
  Quorinth2AudioSystem* s = system();
  lock_ = s != nullptr ? &s->halLock() : &unit->stateLock_;
  lock_->lock();
}

Kesto2TAudioDevice::StateLock::~StateLock() { lock_->unlock(); }

std::vector<Kesto2DeviceChannel*> Kesto2TAudioDevice::inputChannels() const {
  StateLock lock(this);
  std::vector<Kesto2DeviceChannel*> list;
  for (const auto& c : inputChannels_) list.push_back(c.get());
  return list;
}

std::vector<Kesto2DeviceChannel*> Kesto2TAudioDevice::outputChannels() const {
  StateLock lock(this);
  std::vector<Kesto2DeviceChannel*> list;
  for (const auto& c : outputChannels_) list.push_back(c.get());
  return list;
}

bool Kesto2TAudioDevice::isHPChannel(UInt32 channel) {
  StateLock lock(this);
  return channel == outputChannels_.size() / 2;
}

UInt32 Kesto2TAudioDevice::outputPairCount() const {
  StateLock lock(this);
  return static_cast<UInt32>(outputSourceIDs_.size());
}

UInt32 Kesto2TAudioDevice::getOutputSourceID(UInt32 pair) const {
  StateLock lock(this);
  return pair < outputSourceIDs_.size() ? outputSourceIDs_[pair] : 0;
}

void Kesto2TAudioDevice::endIO() {
  command_.endNotifications();
  stopConfigurationLoop();
  _startMeterUpdate(false);
}

Kesto2TAudioDevice::~Kesto2TAudioDevice() {
  // A packet the main loop is handing to the unit right now finishes
  // first; none comes after. Before any lock: a packet takes them.
  command_.endNotifications();
  stopConfigurationLoop();
  _startMeterUpdate(false);
  deactivate();
  if (configQueue_ != nullptr) {
    // Let a configuration step that is running finish before the unit goes.
    dispatch_sync(configQueue_, [] {});
    dispatch_release(configQueue_);
  }
  {
    // The last reference is gone, so no reader of the system holds the
    // unit; the system itself may be gone already: its lock is not taken.
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    inputChannels_.clear();
    outputChannels_.clear();
    mixers_.reset();
  }
  releaseUnitSettings();
  if (keptSettings_ != nullptr) CFRelease(keptSettings_);
  if (owedRecord_ != nullptr) CFRelease(owedRecord_);
  if (routingModelUID_ != nullptr) CFRelease(routingModelUID_);
}

void Kesto2TAudioDevice::_initializeZelnarTBTAudioDevice() {
  ZelnarTBTAudioDevice::_initializeZelnarTBTAudioDevice();
  optionCardType_ = 0;
  moduleTypes_[0] = moduleTypes_[1] = kIOModuleTypeUnknown;
  mainOutMode_ = 1;
  initUnitSettings();
}

// ---------------------------------------------------------------------------
// Names

CFStringRef Kesto2TAudioDevice::moduleTypeName(_IOModuleType type) {
  if (type == 0 || type > 11) return nullptr;
  return __CFStringMakeConstantString(ZelnarModuleTypeName(type));
}

_IOModuleType Kesto2TAudioDevice::moduleTypeForName(CFStringRef name) {
  if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) return 0;
  const std::string text = ToUTF8(name);
  for (_IOModuleType t = 1; t <= 11; ++t) {
    if (text == ZelnarModuleTypeName(t)) return t;
  }
  return 0;
}

bool Kesto2TAudioDevice::propertyName(unsigned id, char* buffer, size_t size) {
  return MarivaneIO2DevicePropertyName(id, buffer, size);
}

const char* Kesto2TAudioDevice::NameForChangeContext(_eChangeContext context) {
  return ::NameForChangeContext(context);
}

// ---------------------------------------------------------------------------
// Module slots

bool Kesto2TAudioDevice::addIOModule(_IOModuleIndex slot, _IOModuleType type) {
  // A slot that held another module is emptied first: its channels would
  // stay beside the new module's and duplicate the lists.
  if (slot <= 1 && moduleTypes_[slot] != kIOModuleTypeUnknown && moduleTypes_[slot] != 0) tearDownIOModule(slot);
  clockSources_.addIOModule(slot, type);
  if (slot > 1) return false;
  StateLock lock(this);
  moduleTypes_[slot] = type;
  moduleTypeEntries_[slot] = static_cast<UInt8>(type);
  auto in = [&](std::unique_ptr<Kesto2DeviceChannel> c) { inputChannels_.push_back(std::move(c)); };
  auto out = [&](std::unique_ptr<Kesto2DeviceChannel> c) { outputChannels_.push_back(std::move(c)); };
  auto analogIn = [&](int from, int to) {
    for (int i = from; i <= to; ++i) in(std::make_unique<Kesto2DeviceAnalogInputChannel>(type, i, slot, this));
  };
  auto digitalIn = [&](int from, int to, _eKesto2DeviceChannelType kind) {
    for (int i = from; i <= to; ++i) in(std::make_unique<Kesto2DeviceDigitalInputChannel>(type, i, slot, this, kind));
  };
  auto analogOut = [&](int from, int to) {
    for (int i = from; i <= to; ++i) out(std::make_unique<Kesto2DeviceAnalogOutputChannel>(type, i, slot, this));
  };
  auto digitalOut = [&](int from, int to, _eKesto2DeviceChannelType kind) {
    for (int i = from; i <= to; ++i) out(std::make_unique<Kesto2DeviceDigitalOutputChannel>(type, i, slot, this, kind));
  };
  switch (type) {
    case 1:
    case 9:
    case 2:
    case 10: {
      // Eight analog and eight digital channels each way: AES or optical.
      const _eKesto2DeviceChannelType digital = type == 1 || type == 9 ? kChannelTypeAES : kChannelTypeOptical;
      analogIn(0, 7);
      digitalIn(8, 15, digital);
      analogOut(0, 7);
      digitalOut(8, 15, digital);
      break;
    }
    case 3:
      analogIn(0, 15);
      digitalOut(0, 15, kChannelTypeOptical);
      break;
    case 4:
      digitalIn(0, 15, kChannelTypeOptical);
      analogOut(0, 15);
      break;
    case 5:
      // Eight preamplifiers under the analog inputs 0-7 of slot 0. A
      // preamplifier without such an input could never be reached and is
      // not made.
      for (int i = 0; i < 8; ++i) {
        for (const auto& c : inputChannels_) {
          auto* analog = dynamic_cast<Kesto2DeviceAnalogInputChannel*>(c.get());
          if (analog != nullptr && analog->moduleSlot() == 0 && analog->moduleChannel() == i) {
            analog->attachSubChannel(std::make_unique<Kesto2DeviceMicPreChannel>(type, i, slot, analog));
            break;
          }
        }
      }
      break;
    case 6:
    case 8:
      analogIn(0, 15);
      analogOut(0, 15);
      break;
    case 7:
    case 11:
      analogIn(0, 1);
      digitalIn(2, 3, kChannelTypeAES);
      digitalIn(4, 11, kChannelTypeOptical);
      analogOut(0, 5);
      digitalOut(6, 7, kChannelTypeAES);
      digitalOut(8, 15, kChannelTypeOptical);
      break;
    default:
      break;
  }
  if (slot == 1) {
    sortChannelsAndIndex();
    SetupMeterDescription();
    if (restartMetersOnModule_) {
      restartMetersOnModule_ = false;
      _startMeterUpdate(true);
    }
  }
  return true;
}

void Kesto2TAudioDevice::sortChannelsAndIndex() {
  StateLock lock(this);
  const auto order = [](const std::unique_ptr<Kesto2DeviceChannel>& a, const std::unique_ptr<Kesto2DeviceChannel>& b) {
    return Kesto2DeviceChannel::compare(a.get(), b.get());
  };
  std::stable_sort(inputChannels_.begin(), inputChannels_.end(), order);
  std::stable_sort(outputChannels_.begin(), outputChannels_.end(), order);
  for (size_t i = 0; i < inputChannels_.size(); ++i) inputChannels_[i]->setDeviceChannelIndex(static_cast<int>(i));
  for (size_t i = 0; i < outputChannels_.size(); ++i) outputChannels_[i]->setDeviceChannelIndex(static_cast<int>(i));
}

void Kesto2TAudioDevice::tearDownIOModule(_IOModuleIndex slot) {
  clockSources_.removeIOModule(slot);
  if (slot > 1) return;
  StateLock lock(this);
  moduleTypes_[slot] = kIOModuleTypeUnknown;
  moduleTypeEntries_[slot] = 0;
  for (auto* list : {&inputChannels_, &outputChannels_}) {
    list->erase(std::remove_if(list->begin(), list->end(),
                               [slot](const std::unique_ptr<Kesto2DeviceChannel>& c) { return c->moduleSlot() == slot; }),
                list->end());
  }
  // A preamplifier module in slot 1 hangs under slot 0's analog inputs.
  if (slot == 1) {
    for (const auto& c : inputChannels_) {
      auto* analog = dynamic_cast<Kesto2DeviceAnalogInputChannel*>(c.get());
      if (analog != nullptr && analog->micPreChannel() != nullptr && analog->micPreChannel()->moduleSlot() == 1) {
        analog->deleteSubChannel();
      }
    }
  }
}

_IOModuleType Kesto2TAudioDevice::getFakedOrRealModuleType(_IOModuleType type, _IOModuleIndex slot) {
  CFDictionaryRef info = Quorinth2AudioSystem::copyPlugInInfoDictionary();
  if (info == nullptr) return type;
  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, kZelnarInfoKeyDebugFakeBoards,
                                              kCFStringEncodingUTF8);
  CFTypeRef fake = CFDictionaryGetValue(info, key);
  CFRelease(key);
  _IOModuleType result = type;
  if (fake != nullptr && CFGetTypeID(fake) == CFArrayGetTypeID()) {
    CFArrayRef entries = static_cast<CFArrayRef>(fake);
    const CFIndex index = slot == 0 ? 0 : 1;
    if (index < CFArrayGetCount(entries)) {
      CFTypeRef entry = CFArrayGetValueAtIndex(entries, index);
      if (entry != nullptr && CFGetTypeID(entry) == CFStringGetTypeID()) {
        const _IOModuleType faked = moduleTypeForName(static_cast<CFStringRef>(entry));
        if (faked != 0) result = faked;
      }
    }
  }
  CFRelease(info);
  return result;
}

UInt32 Kesto2TAudioDevice::numberOfAnalogOnIOModules(bool inputs) const {
  StateLock lock(this);
  const auto& list = inputs ? inputChannels_ : outputChannels_;
  return static_cast<UInt32>(std::count_if(list.begin(), list.end(), [](const std::unique_ptr<Kesto2DeviceChannel>& c) {
    return c->deviceChannelType() == kChannelTypeAnalog;
  }));
}

UInt32 Kesto2TAudioDevice::numberOfPrecedingChannelsMatchingDirectionAndType(
    const Kesto2DeviceChannel* channel) const {
  if (channel == nullptr) return 0;
  StateLock lock(this);
  const auto type = channel->deviceChannelType();
  return CountChannelsBefore(channel->isInput() ? inputChannels_ : outputChannels_, channel,
                             [type](_eKesto2DeviceChannelType t) { return t == type; });
}

UInt32 Kesto2TAudioDevice::numberOfPrecedingDigitalChannelsMatchingDirection(
    const Kesto2DeviceChannel* channel) const {
  if (channel == nullptr) return 0;
  StateLock lock(this);
  return CountChannelsBefore(channel->isInput() ? inputChannels_ : outputChannels_, channel,
                             [](_eKesto2DeviceChannelType t) {
                               return t == kChannelTypeAES || t == kChannelTypeOptical;
                             });
}

// ---------------------------------------------------------------------------
// Life cycle

Quorinth2AudioSystem* Kesto2TAudioDevice::system() { return getSystem(); }

bool Kesto2TAudioDevice::probe(bool* outInNormalMode, void* plugIn) {
  if (!command_.openConnection()) return false;
  UInt32 status = 0;
  int reads = 0;
  for (; reads < 20; ++reads) {
    status = 0;
    command_.readPSOCBootloaderStatus(&status);
    dispatch::SleepFor(kBootloaderPollNanos);
    if (status != 0) break;
  }
  currentAIM_ = command_.getCurrentAIM();
  // A status that turns up only on the last read is too late.
  if (status == 0 || reads >= 19) {
    syslog(LOG_ERR, "Zelnar: [ERROR] The unit's microcontroller did not answer its status during the probe\n");
    return false;
  }
  probeStatus_ = status;
  command_.resumePSocMessagingQueue();
  kextVersion_ = command_._getKextVersion();
  CFStringRef uid = nullptr;
  command_.readDeviceUID(&uid);
  if (uid != nullptr) {
    if (deviceUID_ != nullptr) CFRelease(deviceUID_);
    deviceUID_ = uid;
  }
  thunderboltID_ = command_.getThunderboltUID();
  if (outInNormalMode != nullptr && plugIn != nullptr) *outInNormalMode = status == kBootloaderStatusRunningApplication;
  return true;
}

bool Kesto2TAudioDevice::serviceGone() {
  return serviceEnded_ || (getIOObjectID() != 0 && !IORegistryEntryInPlane(getIOObjectID(), kIOServicePlane));
}

bool Kesto2TAudioDevice::waitForBootloaderStatus(UInt32* outStatus, const char* what) {
  // The microcontroller answers within moments once it runs; a unit that
  // never does is given up after a bounded wait instead of holding the
  // plug-in's queue forever, and a unit whose service ended meanwhile at
  // once (the registry tells before the end's notice has been handled).
  const std::uint64_t deadline = dispatch::HostTimeNanos() + kBootloaderWaitLimitNanos;
  UInt32 status = 0;
  while (true) {
    if (serviceGone()) return false;
    status = 0;
    command_.readPSOCBootloaderStatus(&status);
    if (status != 0) break;
    if (dispatch::HostTimeNanos() >= deadline) {
      syslog(LOG_ERR, "Zelnar: [ERROR] The unit's microcontroller gave no status within %llu s during %s\n",
             static_cast<unsigned long long>(kBootloaderWaitLimitNanos / 1'000'000'000ull), what);
      return false;
    }
    dispatch::SleepFor(kBootloaderPollNanos);
  }
  if (outStatus != nullptr) *outStatus = status;
  return true;
}

void Kesto2TAudioDevice::activate() {
  if (isDisconnected()) {
    mapped_ = false;
    recordRing_ = playbackRing_ = nullptr;
    timeStamp_ = nullptr;
    active_ = true;
    return;
  }
  if (active_) return;
  // The wait for the microcontroller holds no lock: a client setting the
  // rate or the unit's role takes the device lock (after the system's),
  // and waits for nothing of this unit's.
  UInt32 status = 0;
  if (!waitForBootloaderStatus(&status, "activation")) return;
  std::unique_lock<std::recursive_mutex> lock(deviceLock_);
  // Its service ended during the wait (nothing to map), or another
  // activation came first.
  if (active_ || serviceEnded_) return;
  const bool inBootloader = status == kBootloaderStatusInBootloader;
  if (inBootloader) {
    firmwareUpdateMode_ = true;
    exposedWhileHidden_ = true;
    ZelnarTBTAudioDevice::setHidden(false);
  }
  SInt32 frames = static_cast<SInt32>(ringSize_);
  command_.readRingBufferSize(&frames);
  if (frames > 0) ringSize_ = static_cast<UInt32>(frames);
  static const struct {
    UInt32 type;
    IOOptionBits options;
    const char* name;
  } kRegions[] = {
      {kMemoryTypePlaybackBuffer, 1, "playback"},
      {kMemoryTypeRecordBuffer, 1, "recording"},
      {kMemoryTypeMeters, 0x1001, "metering"},
      {kMemoryTypeTimeStamp, 0x1001, "time stamp"},
  };
  for (const auto& r : kRegions) {
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    if (command_.mapIOKitMemory(r.type, r.options, &size, &address)) {
      regions_[r.type] = address;
      regionSizes_[r.type] = size;
    } else {
      regions_[r.type] = 0;
      syslog(LOG_ERR, "Zelnar: [ERROR] ######### Unable to map %s memory buffer %p\n", r.name,
             reinterpret_cast<void*>(address));
    }
  }
  playbackRing_ = reinterpret_cast<void*>(regions_[kMemoryTypePlaybackBuffer]);
  recordRing_ = reinterpret_cast<void*>(regions_[kMemoryTypeRecordBuffer]);
  timeStamp_ = reinterpret_cast<volatile UInt64*>(regions_[kMemoryTypeTimeStamp]);
  mapped_ = playbackRing_ != nullptr || recordRing_ != nullptr;
  active_ = true;
  _startMeterUpdate(true);
  // The system hears that the unit is there once the device lock is
  // released: it takes its own lock, which comes before the device lock.
  lock.unlock();
  if (inBootloader && delegate_ != nullptr) delegate_->DeviceIsOnlineNotification(audioObjectID_, 0);
}

void Kesto2TAudioDevice::unmapRegions() {
  for (UInt32 type = 0; type < 4; ++type) {
    if (regions_[type] != 0) command_.unmapIOKitMemory(type, regions_[type]);
    regions_[type] = 0;
  }
  playbackRing_ = recordRing_ = nullptr;
  timeStamp_ = nullptr;
  mapped_ = false;
}

void Kesto2TAudioDevice::deactivate() {
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  if (!active_) return;
  _startMeterUpdate(false);
  command_.unregisterNotification();
  unmapRegions();
  command_.closeConnection();
  active_ = false;
}

void Kesto2TAudioDevice::startConfigurationProcess() {
  if (probeStatus_ != kBootloaderStatusRunningApplication) return;
  auto loop = std::make_shared<ConfigLoop>();
  {
    // A unit whose service has ended asks nothing any more. Checked where
    // the loop is published: the end of the service stops the loop it
    // finds, or this finds the service ended.
    std::lock_guard<std::mutex> guard(configLoopMutex_);
    if (serviceEnded_) return;
    configLoop_ = loop;
  }
  command_.registerNotification(this);
  if (configQueue_ == nullptr) configQueue_ = dispatch_queue_create("configQueue", DISPATCH_QUEUE_SERIAL);
  requestUnitConfigurationInfo();
  dispatch_async(configQueue_, [this, loop] {
    // Every half second until slot 0 has answered; a stop or slot 0's
    // report ends the pause at once. The loop's lock is not held across
    // the unit's requests, so that a stop never waits for them.
    auto stopped = [&] { return loop->stop || slot0Reported_; };
    std::unique_lock<std::mutex> guard(loop->mutex);
    while (true) {
      const std::uint64_t deadline = dispatch::HostTimeNanos() + 500'000'000ull;
      while (!stopped()) {
        const std::uint64_t now = dispatch::HostTimeNanos();
        if (now >= deadline) break;
        loop->changed.waitFor(guard, deadline - now);
      }
      if (stopped()) return;
      guard.unlock();
      // Resuming the messaging queue takes the second half second.
      command_.resumePSocMessagingQueue();
      guard.lock();
      if (stopped()) return;
      guard.unlock();
      requestUnitConfigurationInfo();
      guard.lock();
    }
  });
}

std::shared_ptr<Kesto2TAudioDevice::ConfigLoop> Kesto2TAudioDevice::configLoop() {
  std::lock_guard<std::mutex> guard(configLoopMutex_);
  return configLoop_;
}

void Kesto2TAudioDevice::stopConfigurationLoop() {
  std::shared_ptr<ConfigLoop> loop = configLoop();
  if (!loop) return;
  {
    std::lock_guard<std::mutex> guard(loop->mutex);
    loop->stop = true;
  }
  loop->changed.notifyAll();
}

void Kesto2TAudioDevice::wakeConfigurationLoop() {
  std::shared_ptr<ConfigLoop> loop = configLoop();
  if (!loop) return;
  { std::lock_guard<std::mutex> guard(loop->mutex); }
  loop->changed.notifyAll();
}

void Kesto2TAudioDevice::requestUnitConfigurationInfo() {
  slot0Reported_ = false;
  command_.getPersistentProperty(_MarivaneIO2DeviceProperty::IOModuleType, 0, 0);
  command_.getPersistentProperty(_MarivaneIO2DeviceProperty::IOModuleType, 1, 0);
  command_.getPersistentProperty(_MarivaneIO2DeviceProperty::OptionCardType, 0, 0);
  command_.getPersistentProperty(_MarivaneIO2DeviceProperty::UserPowerSwitchOn, 0, 0);
}

bool Kesto2TAudioDevice::configurationFullyIdentified() const {
  return powerSwitchOn_ && optionCardType_ != 255 && moduleTypes_[0] != kIOModuleTypeUnknown &&
         moduleTypes_[1] != kIOModuleTypeUnknown;
}

bool Kesto2TAudioDevice::constructConfiguration() {
  {
    // A client reading a mixer holds the lock: the old matrix goes only
    // once it has finished.
    StateLock lock(this);
    // The unit left while the packet that completed its configuration was
    // on its way (its configuration was torn down as it left): it is kept
    // with what it held then, and is neither built anew (which would put
    // its routing and mixers back to their defaults) nor added again.
    if (serviceEnded_) return false;
    const UInt32 analogInputs = numberOfAnalogOnIOModules(true);
    mixers_ = std::make_unique<Kesto2TMixerMatrix>(5, analogInputs,
                                                   static_cast<UInt32>(inputChannels_.size()) - analogInputs, 8, this);
    outputSourceIDs_.clear();
    for (UInt32 i = 0; i < outputChannels_.size() / 2; ++i) outputSourceIDs_.push_back(i);
  }
  if (addToPendingWhenBuilt_.exchange(false)) {
    if (Quorinth2AudioSystem* s = system()) {
      s->addToPending(this);
      s->ResetConfigurationIfDeviceDoesNoMatch(this);
    }
  }
  if (ZelnarDeviceOwner* owner = ZelnarDeviceOwner::Current()) owner->_addAndActivate(this);
  return true;
}

bool Kesto2TAudioDevice::setHidden(bool hidden) {
  command_.setSneaky(hidden);
  return ZelnarTBTAudioDevice::setHidden(hidden);
}

void Kesto2TAudioDevice::SystemWake() {
  UInt32 status = 0;
  if (waitForBootloaderStatus(&status, "wake")) {
    command_.resumePSocMessagingQueue();
    powerSwitchOn_ = false;
    setHidden(true);
    if (delegate_ != nullptr) delegate_->DeviceIsOfflineNotification(audioObjectID_);
    command_.getPersistentProperty(_MarivaneIO2DeviceProperty::UserPowerSwitchOn, 0, 0);
  }
  ZelnarTBTAudioDevice::SystemWake();
}

void Kesto2TAudioDevice::setDisconnected() {
  serviceEnded_ = true;
  ZelnarTBTAudioDevice::setDisconnected();
  stopConfigurationLoop();
  {
    std::lock_guard<std::recursive_mutex> lock(deviceLock_);
    if (active_) {
      _startMeterUpdate(false);
      command_.stopHardware();
      command_.unregisterNotification();
      unmapRegions();
    }
    // Also the link of a unit never activated: a firmware transfer waiting
    // on it sees the unit gone and answers its caller.
    command_.closeConnection();
  }
  configurationBuilt_ = false;
  // Away now, a unit that arrived in its bootloader shows the record it
  // kept, as every unit that is away does.
  if (arrivedInBootloader()) showKeptSettings();
}

void Kesto2TAudioDevice::prepareForDeletingOfflineDevice() {
  _startMeterUpdate(false);
  {
    // Both slots go in one step for a client that reads the channels.
    StateLock lock(this);
    tearDownIOModule(0);
    tearDownIOModule(1);
  }
  sampleRateIndex_ = kSampleRateNone;
  powerSwitchOn_ = false;
  configurationBuilt_ = false;
  restartMetersOnModule_ = true;
  addToPendingWhenBuilt_ = true;
}

void Kesto2TAudioDevice::reconfigureRole(const UnitRoleDescription* role) {
  if (role == nullptr) return;
  StateLock state(this);
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  const bool wasSlave = role_.multiUnit != 0 && role_.master == 0;
  role_ = *role;
  command_.setMultiUnitSettings(_MultiUnitSettings{role_.multiUnit != 0, role_.unitIndex & 0xFF});
  // A unit that is away keeps the settings it was stored with, whatever
  // place the chain gives it meanwhile.
  if (wasSlave && role_.multiUnit != 0 && role_.master != 0 && !isDisconnected()) {
    setClockSourceID(0, _eChangeContext::ConfigurationChange);
    setMainOutMode(1, _eChangeContext::ConfigurationChange);
  }
}

void Kesto2TAudioDevice::_configureMasterSlaveSpecificSettings() {
  if (isDisconnected()) return;
  if (unitIsMaster()) {
    _setWordClockInputTermination(true, 0, _eChangeContext::AppSet);
  } else {
    setClockSourceID(1, _eChangeContext::ConfigurationChange);
    setMainOutMode(0, _eChangeContext::ConfigurationChange);
  }
  command_.setMultiUnitSettings(_MultiUnitSettings{role_.multiUnit != 0, role_.unitIndex & 0xFF});
}

bool Kesto2TAudioDevice::isConfigurationMatch(CFDictionaryRef settings) {
  if (settings == nullptr) return false;
  const _IOModuleType t1 =
      moduleTypeForName(static_cast<CFStringRef>(CFDictionaryGetValue(settings, CFSTR("IOModule1 Type Name"))));
  const _IOModuleType t2 =
      moduleTypeForName(static_cast<CFStringRef>(CFDictionaryGetValue(settings, CFSTR("IOModule2 Type Name"))));
  return t1 == moduleTypes_[0] && t2 == moduleTypes_[1];
}

// ---------------------------------------------------------------------------
// Clock sources

OSStatus Kesto2TAudioDevice::getNumberOfClockSources(UInt32* outCount) {
  return clockSources_.getNumberOfClockSources(outCount);
}

OSStatus Kesto2TAudioDevice::getCurrentClockSourceID(UInt32* outID) {
  (void)clockSources_.currentClockSource();
  if (outID != nullptr) *outID = clockSources_.currentIndex();
  return 0;
}

OSStatus Kesto2TAudioDevice::fillInClockSourceIDs(UInt32* ids, UInt32 count) {
  if (ids == nullptr) return kAudioHardwareIllegalOperationError;
  for (UInt32 i = 0; i < count && i < clockSources_.count(); ++i) ids[i] = i;
  return 0;
}

OSStatus Kesto2TAudioDevice::setClockSourceID(UInt32 id, _eChangeContext context) {
  if (id >= clockSources_.count()) return kAudioHardwareBadObjectError;
  const _MarivaneIO2DeviceClockSource source = clockSources_.clockSourceForID(id);
  if (source.kind > kClockSourceOptionCard) return kAudioHardwareBadObjectError;
  _setClockSource(source, 0, context);
  return 0;
}

OSStatus Kesto2TAudioDevice::getClockSourceNameForID(UInt32 id, CFStringRef* outName) {
  if (outName == nullptr) return kAudioHardwareBadObjectError;
  *outName = clockSources_.clockSourceNameForID(id);
  return 0;
}

// ---------------------------------------------------------------------------
// Fixed answers

UInt32 Kesto2TAudioDevice::getNumberOfInputChannels(UInt32 channelContext) {
  if (channelContext == 0) return kStreamInputChannels;
  if (channelContext == 1 || channelContext == 2) {
    StateLock lock(this);
    return static_cast<UInt32>(inputChannels_.size()) + 4;
  }
  return 0;
}

UInt32 Kesto2TAudioDevice::getNumberOfOutputChannels(UInt32 channelContext) {
  if (channelContext == 0) return kStreamOutputChannels;
  if (channelContext == 1 || channelContext == 2) {
    StateLock lock(this);
    return static_cast<UInt32>(outputChannels_.size()) + 2;
  }
  return 0;
}

CFStringRef Kesto2TAudioDevice::configAppBundleID() { return __CFStringMakeConstantString(kZelnarControlAppBundleID); }

CFStringRef Kesto2TAudioDevice::firmwareUpdaterBundleID() {
  return __CFStringMakeConstantString(kZelnarFirmwareUpdaterBundleID);
}

CFStringRef Kesto2TAudioDevice::createModelName() {
  std::string name = "Kesto2T";
  for (UInt32 slot = 0; slot < 2; ++slot) {
    const _IOModuleType t = moduleTypes_[slot];
    if (t == 0 || t == 15 || t == 255) break;
    name += std::to_string(slot + 1);
    name += (t >= 1 && t <= 11) ? ZelnarModuleTypeName(t) : "Unknown";
  }
  return CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
}

CFStringRef Kesto2TAudioDevice::routingModelUID() {
  // Kept by the unit; renewed when the module configuration changes.
  CFStringRef name = createModelName();
  if (routingModelUID_ == nullptr || !CFEqual(name, routingModelUID_)) {
    if (routingModelUID_ != nullptr) CFRelease(routingModelUID_);
    routingModelUID_ = name;
  } else {
    CFRelease(name);
  }
  return routingModelUID_;
}

bool Kesto2TAudioDevice::setSampleRate(UInt32 rateIndex, bool force) {
  // The state before the device lock: the HAL lock comes first.
  StateLock state(this);
  std::lock_guard<std::recursive_mutex> lock(deviceLock_);
  const bool accepted = ZelnarTBTAudioDevice::setSampleRate(rateIndex, force);
  resetClockSettleCountdown();
  if (isMultiUnit() && !unitIsMaster()) externalClockLocked_ = false;
  const bool sent = accepted && command_.setSampleRate(rateIndex);
  if (delegate_ != nullptr) delegate_->_notifyStandardInputControlChange(ClockSource, 0, kAudioSelectorControlPropertyItemName);
  for (const auto& c : inputChannels_) c->setSampleRate(rateIndex);
  for (const auto& c : outputChannels_) c->setSampleRate(rateIndex);
  // The compact modules name their optical sources by the rate.
  for (_IOModuleType type : moduleTypes_) {
    if (type == 7 || type == 11) {
      notifyOutputSourceNamesChanged();
      break;
    }
  }
  return sent;
}

io_registry_entry_t Kesto2TAudioDevice::getThunderboltSwitchObject() {
  return command_.getIOThunderboltSwitchObject(false);
}

// ---------------------------------------------------------------------------
// Packets of the unit's configuration

OSStatus Kesto2TAudioDevice::packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) {
  if (packet == nullptr) return 0;
  // The unit's service has ended: a packet its port was delivering as the
  // port closed (or one reaching a unit that left while still being built)
  // changes nothing. Above all it must not build the unit again, which
  // would ask the plug-in to add and activate a unit that is gone.
  if (serviceEnded_) return 0;
  if (decodeUnitGone(packet)) return 1;
  // An answer to the read of all settings that brings a setting the unit
  // holds: from here on the unit shows its own state, not its record's.
  if (reportOwed_ && ReportsHeldSetting(packet->deviceProperty)) reportBegun_ = true;
  // Channel and mixer packets go to their owners and end here.
  OSStatus handedOn = 0;
  if (handOnChannelOrMixerPacket(packet, &handedOn)) return handedOn;
  applySettingsPacket(packet);
  const UInt8 d0 = packet->dataLength > 0 ? packet->data[0] : 0;
  bool askForAll = false;
  switch (static_cast<_MarivaneIO2DeviceProperty>(packet->deviceProperty)) {
    case _MarivaneIO2DeviceProperty::IOModuleType: {
      const UInt32 slot = packet->index1;
      const _IOModuleType type = getFakedOrRealModuleType(d0, slot);
      if (slot > 1) break;
      if (slot == 0) {
        slot0Reported_ = true;
        wakeConfigurationLoop();
      }
      if (type != moduleTypes_[slot]) addIOModule(slot, type);
      requestModuleVersions(slot);
      break;
    }
    case _MarivaneIO2DeviceProperty::OptionCardType:
      optionCardType_ = d0;
      break;
    case _MarivaneIO2DeviceProperty::UserPowerSwitchOn: {
      const bool on = d0 != 0;
      if (on == powerSwitchOn_) break;
      if (!on) {
        if (setHidden(true)) {
          if (delegate_ != nullptr) delegate_->DeviceIsOfflineNotification(audioObjectID_);
          _startMeterUpdate(false);
          sampleRateIndex_ = kSampleRateNone;
          identify_ = false;
          restartMetersOnModule_ = true;
          _notifyPropertyChange(audioObjectID_, {kZelnarCustomProperty_UnitOffline, kAudioObjectPropertyScopeGlobal, 0});
        }
      } else if (configurationBuilt_) {
        _startMeterUpdate(true);
        askForAll = true;
      }
      powerSwitchOn_ = on;
      powerSwitchReport_ = on;
      requestUnitVersions();
      break;
    }
    case _MarivaneIO2DeviceProperty::FirmwareUpdateComplete:
      _firmwareUpdateCompleteReported(d0);
      break;
    case _MarivaneIO2DeviceProperty::VersionInfo:
      _versionInfoReported(packet->index1, packet->data, packet->dataLength);
      break;
    case _MarivaneIO2DeviceProperty::UID:
      if (packet->dataLength >= 8) {
        UInt64 uid = 0;
        for (int i = 7; i >= 0; --i) uid = uid << 8 | packet->data[i];
        _uidReported(packet->index1, uid);
      }
      break;
    case _MarivaneIO2DeviceProperty::FirmwareUpdateStepACK:
      if (packet->dataLength >= 4) {
        command_.receivedFWUAck(UInt32{packet->data[0]} | UInt32{packet->data[1]} << 8 |
                                UInt32{packet->data[2]} << 16 | UInt32{packet->data[3]} << 24);
      }
      break;
    case _MarivaneIO2DeviceProperty::RequestAllComplete:
      reportOwed_ = false;
      talkbackDimInOwedReport_ = false;
      if (d0 != 0 && configurationBuilt_) settingsReported_ = true;
      if (d0 != 0 && !firmwareUpdateMode_ && isHidden(false) && configurationBuilt_) {
        setHidden(false);
        if (Quorinth2AudioSystem* s = system()) s->ResetConfigurationIfDeviceDoesNoMatch(this);
        if (delegate_ != nullptr)
          delegate_->DeviceIsOnlineNotification(audioObjectID_, packet->dataLength > 1 && packet->data[1] != 0);
      } else if (d0 != 0 && settingsReported_ && !owedSnapshotTaken_ && holdsOwedSnapshot()) {
        // A snapshot recalled while it reported is given now; a unit shown
        // again above is given it as the chain is laid out.
        if (Quorinth2AudioSystem* s = system()) s->startRecallSettings(this, _eChangeContext::NonVolatileRecall);
      }
      break;
    default:
      break;
  }
  decodeUnitReport(packet);
  if (!configurationBuilt_ && configurationFullyIdentified()) {
    configurationBuilt_ = true;
    if (!constructConfiguration()) {
      configurationBuilt_ = false;
      return 0;
    }
    reportOwed_ = true;
    reportBegun_ = false;
    command_.getAllPersistentProperties();
  } else if (askForAll) {
    reportOwed_ = true;
    reportBegun_ = false;
    command_.getAllPersistentProperties();
  }
  return ZelnarTBTAudioDevice::packetFromHardwareArrived(packet);
}

// ---------------------------------------------------------------------------
// Property calls on the unit's own object

OSStatus Kesto2TAudioDevice::_deviceGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                    const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                    const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                                    void* outData) {
  CFStringRef text = nullptr;
  if (address->mSelector == kAudioObjectPropertyName) text = CFSTR("Marivane I/O Thunderbolt");
  if (address->mSelector == kAudioDevicePropertyModelUID) text = __CFStringMakeConstantString(kZelnarModelUID_MarivaneIO2);
  if (text == nullptr)
    return ZelnarTBTAudioDevice::_deviceGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier,
                                                        dataSize, outSize, outData);
  if (outData == nullptr || dataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(outData, &text, sizeof text);
  if (outSize != nullptr) *outSize = sizeof text;
  return 0;
}

OSStatus Kesto2TAudioDevice::settingRefused() {
  if (isDisconnected() || serviceEnded_) return kAudioHardwareIllegalOperationError;
  // In its bootloader the unit keeps its stored record: a set would reach
  // no setting of it and never be stored.
  if (arrivedInBootloader()) return kAudioHardwareIllegalOperationError;
  // Back with changes it never received, the unit is given its record
  // in full once it reported its own state, and is stored with that
  // record until then: a set meanwhile would be stored without it and
  // then overwritten by it, so it is refused until the record is given.
  if (owedRecord_ != nullptr) return kAudioHardwareIllegalOperationError;
  // While the unit answers a read of all its settings (as it arrives, or
  // switched on again), its answers, made before a set reached it, would
  // take the set back: it is refused until the unit has reported them all.
  if (reportOwed_) return kAudioHardwareIllegalOperationError;
  return 0;
}

void Kesto2TAudioDevice::settingTaken(std::uint32_t undeliveredBefore) {
  // A change taken while the unit was already gone (its end not heard yet)
  // never reached it: it is kept, and given to the unit when it comes back.
  if (command_.undeliveredPackets() != undeliveredBefore) changesNotSent_ = true;
  settingTaken();
}

void Kesto2TAudioDevice::settingTaken() {
  unstoredChanges_ = true;
  if (Quorinth2AudioSystem* system = getSystem()) system->ResetPersistentStorageTimer();
}

OSStatus Kesto2TAudioDevice::_deviceSetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                    const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                    const void* qualifier, UInt32 dataSize, const void* data) {
  // A unit that is away keeps its stored settings until it comes back: a
  // change of them would reach no unit and never be stored. What is no
  // setting still goes through (its removal, a firmware update or test,
  // which then fails as the unit is not there, the identify light, the
  // register reading).
  static const AudioObjectPropertySelector kNoSettings[] = {
      kZelnarCustomProperty_UnitOffline, kZelnarCustomProperty_FirmwareUpdate, kZelnarCustomProperty_FunctionalTest,
      kZelnarCustomProperty_Identify,    kZelnarCustomProperty_Debug,          kZelnarCustomProperty_AutoLaunchTolvier,
      kAudioObjectPropertyIdentify};
  // A setting is checked and changed under the unit's lock, the lock under
  // which the unit's reports change it and under which a unit that leaves
  // keeps what it holds: a set either lands before the unit is kept as it
  // left, and is kept, or finds it away and is refused.
  const bool setting =
      std::find(std::begin(kNoSettings), std::end(kNoSettings), address->mSelector) == std::end(kNoSettings);
  std::optional<StateLock> lock;
  if (setting) {
    lock.emplace(this);
    if (const OSStatus refused = settingRefused(); refused != 0) return refused;
  }
  if (address->mSelector == kAudioObjectPropertyIdentify) {
    if (data == nullptr || dataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 value = 0;
    std::memcpy(&value, data, sizeof value);
    _setIdentify(value != 0, 0, false);
    return 0;
  }
  const std::uint32_t undelivered = command_.undeliveredPackets();
  const OSStatus status =
      _customPropertySetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data);
  if (setting && status == 0) settingTaken(undelivered);
  if (status == 0 && address->mSelector == kZelnarCustomProperty_OutputSettingID) {
    lock.reset();
    settleMainOutputMode();
  }
  return status;
}
