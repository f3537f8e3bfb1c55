// The device model reading what a server answers: a transport of this
// process stands where the audio server would and answers every size,
// value, settable and has question from the input, in the forms the
// socket transport hands values over (plain bytes, or a property-list
// reference for the properties that carry one, as the custom-property
// list and the standard shapes say). The model builds a device from it
// (its properties, units, channels, monitors, versions, meters) and reads
// again on change notices. Nothing may crash, read past a buffer, leak or
// wait without end; the model may refuse anything.
//
// Input: the answers, taken as the model asks (a byte past the end reads
// 0, and once the input is used up every question fails). Each answer
// starts with a control byte:
//   % 8 == 0      the question fails (a status from the next byte)
//   has, settable bit 3: yes
//   size          bits 3-4: a byte x 4, a byte, 12 bits, 12 x a byte (a
//                 server's lists of real sizes: the socket transport refuses
//                 sizes larger than any value on the wire, and a list of
//                 millions of entries costs the model a call per entry)
//   raw value     a length byte (bit 3: two bytes) and the bytes
//   reference     a property list, built from the bytes that follow (see
//                 Value())
// After the model is built, the rest of the input is change notices, each
// a selector byte and an element byte, handled as the main loop runs.
//
// Built a second time (FUZZ_UPDATER_DEVICES, fuzz_updater_devices) for
// the firmware updater reading the same answers: its devices manager and
// the units it makes (the Thunderbolt sub-device) in place of the model.
//
// Speed: each input builds a device from nothing: some hundred property
// wrappers, each registering its listener with the client library and
// reading its value, and as many channels as the answers list; the
// allocations of that dominate under the address sanitizer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifdef FUZZ_UPDATER_DEVICES
#include "CoreAudioUpdateDevicesManager.h"
#else
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "AudioDeviceMetering.h"
#include "CoreAudioDevicesManager.h"
#include "MonitorControl.h"
#endif
#include "ZelnarCustomPropertyTable.h"
#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/ClientTransport.h"
#include "hal/WireProtocol.h"

namespace {

namespace wire = hal::wire;

constexpr AudioObjectID kModelDevice = 0x10;

// The server's side: answers from the current input.
class ModelValueServer : public hal::ClientTransport {
 public:
  ModelValueServer() {
    for (const auto& entry : ZelnarCustomPropertyTable()) {
      if (!entry.registered) continue;
      AudioServerPlugInCustomPropertyInfo info{};
      if (!ZelnarCustomPropertyInfoForSelector(entry.selector, &info)) continue;
      custom_.push_back(info);
      selectors_.push_back(entry.selector);
    }
    wire::AddCustomShapes(custom_.data(), custom_.size() * sizeof(AudioServerPlugInCustomPropertyInfo), &shapes_);
    for (AudioObjectPropertySelector s :
         {kAudioObjectPropertyName, kAudioObjectPropertyManufacturer, kAudioDevicePropertyDeviceUID,
          kAudioDevicePropertyModelUID, kAudioDevicePropertyNominalSampleRate,
          kAudioDevicePropertyAvailableNominalSampleRates, kAudioDevicePropertyTransportType,
          kAudioDevicePropertyStreams, kAudioObjectPropertyOwnedObjects, kAudioDevicePropertyClockSource,
          kAudioDevicePropertyDeviceIsAlive})
      selectors_.push_back(s);
  }

  void begin(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    input_ = fuzz::Reader(data, size);
  }
  void end() {
    std::lock_guard lock(mutex_);
    input_ = fuzz::Reader(nullptr, 0);
  }
  bool more() {
    std::lock_guard lock(mutex_);
    return input_.more();
  }
  std::uint8_t next() {
    std::lock_guard lock(mutex_);
    return byteLocked();
  }
  const std::vector<AudioObjectPropertySelector>& selectors() const { return selectors_; }

  // A change notice, as the transport reports one.
  void notice(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    ChangeSink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink(object, 1, &address);
  }

  Boolean hasProperty(AudioObjectID, const AudioObjectPropertyAddress& address) override {
    std::lock_guard lock(mutex_);
    if (address.mSelector == kAudioObjectPropertyCustomPropertyInfoList) return true;
    return input_.more() && (byteLocked() & 8) != 0;
  }
  OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, Boolean* outIsSettable) override {
    std::lock_guard lock(mutex_);
    if (!input_.more()) return kAudioHardwareUnknownPropertyError;
    const std::uint8_t control = byteLocked();
    if (control % 8 == 0) return failureLocked();
    *outIsSettable = (control & 8) != 0;
    return 0;
  }
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress& address, UInt32, const void*,
                               UInt32* outDataSize) override {
    std::lock_guard lock(mutex_);
    if (address.mSelector == kAudioObjectPropertyCustomPropertyInfoList) {
      *outDataSize = static_cast<UInt32>(custom_.size() * sizeof(AudioServerPlugInCustomPropertyInfo));
      return 0;
    }
    if (!input_.more()) return kAudioHardwareUnknownPropertyError;
    const std::uint8_t control = byteLocked();
    if (control % 8 == 0) return failureLocked();
    switch ((control >> 3) & 3) {
      case 0:
        *outDataSize = byteLocked() * 4u;
        break;
      case 1:
        *outDataSize = byteLocked();
        break;
      case 2:  // larger lists, up to about a thousand entries
        *outDataSize = static_cast<UInt32>(byteLocked()) << 4 | (byteLocked() & 15);
        break;
      default:
        *outDataSize = byteLocked() * 12u;
        break;
    }
    return 0;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress& address, UInt32, const void*,
                           UInt32* ioDataSize, void* outData) override {
    std::lock_guard lock(mutex_);
    if (address.mSelector == kAudioObjectPropertyCustomPropertyInfoList) {
      // The list the plug-in registers: the shapes of the values below
      // follow from it, as they do over the socket.
      const auto n = std::min<UInt32>(*ioDataSize, static_cast<UInt32>(custom_.size() *
                                                                         sizeof(AudioServerPlugInCustomPropertyInfo)));
      std::memcpy(outData, custom_.data(), n);
      *ioDataSize = n;
      return 0;
    }
    if (!input_.more()) return kAudioHardwareUnknownPropertyError;
    const std::uint8_t control = byteLocked();
    if (control % 8 == 0) return failureLocked();
    const wire::PropertyShape shape = wire::ShapeOf(address.mSelector, shapes_);
    if (shape.data == wire::Shape::Translation) {
      if (*ioDataSize < sizeof(AudioValueTranslation)) return kAudioHardwareBadPropertySizeError;
      auto* translation = static_cast<AudioValueTranslation*>(outData);
      UInt32 outSize = 0;
      const OSStatus status =
          answerLocked(shape.translationOutput, control, translation->mOutputDataSize, translation->mOutputData, &outSize);
      if (status == 0) translation->mOutputDataSize = outSize;
      return status;
    }
    return answerLocked(shape.data, control, *ioDataSize, outData, ioDataSize);
  }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                           const void*) override {
    std::lock_guard lock(mutex_);
    if (!input_.more()) return kAudioHardwareUnknownPropertyError;
    const std::uint8_t control = byteLocked();
    return control % 8 == 0 ? failureLocked() : 0;
  }
  OSStatus getCurrentTime(AudioObjectID, AudioTimeStamp*) override { return kAudioHardwareNotRunningError; }
  void setChangeSink(ChangeSink sink) override {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  void startListening(AudioObjectID, const AudioObjectPropertyAddress&) override {}
  void stopListening(AudioObjectID, const AudioObjectPropertyAddress&) override {}

 private:
  std::uint8_t byteLocked() { return input_.u8(); }
  std::uint32_t u32Locked() { return input_.u32(); }
  std::vector<std::uint8_t> bytesLocked(std::size_t n) { return input_.bytes(n); }
  OSStatus failureLocked() {
    static const OSStatus kStatuses[] = {kAudioHardwareUnknownPropertyError, kAudioHardwareBadPropertySizeError,
                                         kAudioHardwareIllegalOperationError, kAudioHardwareNotRunningError,
                                         kAudioHardwareUnspecifiedError, kAudioHardwareBadObjectError};
    return kStatuses[byteLocked() % std::size(kStatuses)];
  }

  // A property list from the input.
  cf::CFPtr<CFTypeRef> valueLocked(int depth) {
    const std::uint8_t kind = byteLocked();
    auto text = [&] {
      const auto bytes = bytesLocked(byteLocked() % 48);
      return cf::CFPtr<CFTypeRef>(
          CFStringCreateWithBytes(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()), kCFStringEncodingUTF8,
                                  false));
    };
    auto data = [&](std::size_t n) {
      const auto bytes = bytesLocked(n);
      return cf::CFPtr<CFTypeRef>(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
    };
    auto envelope = [&](CFTypeRef inner) {
      if (!inner) return cf::CFPtr<CFTypeRef>();
      const void* keys[] = {CFSTR("PropertyData")};
      const void* values[] = {inner};
      return cf::CFPtr<CFTypeRef>(CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
    };
    switch (depth >= 3 ? kind % 6 : kind % 12) {
      case 0: {  // the envelope of bytes, the commonest answer
        const std::uint8_t length = byteLocked();
        return envelope(data(length & 0x80 ? (length & 0x7F) * 8u : length).get());
      }
      case 1:
        return envelope(text().get());
      case 2: {
        const std::uint32_t n = u32Locked();
        return envelope(cf::CFPtr<CFTypeRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &n)).get());
      }
      case 3:
        return text();
      case 4:
        return data(byteLocked());
      case 5:
        return cf::CFPtr<CFTypeRef>();  // a null reference
      case 6: {  // a serialised property list inside the envelope
        const std::uint8_t length = byteLocked();
        return envelope(data(length * 2u).get());
      }
      case 7: {  // an array
        const int count = byteLocked() % 6;
        CFMutableArrayRef array = CFArrayCreateMutable(nullptr, count, &kCFTypeArrayCallBacks);
        for (int i = 0; i < count; ++i)
          if (auto item = valueLocked(depth + 1)) CFArrayAppendValue(array, item.get());
        return cf::CFPtr<CFTypeRef>(array);
      }
      case 8: {  // a dictionary of string keys
        const int count = byteLocked() % 6;
        CFMutableDictionaryRef dict =
            CFDictionaryCreateMutable(nullptr, count, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (int i = 0; i < count; ++i) {
          auto key = text();
          auto item = valueLocked(depth + 1);
          if (key && item) CFDictionarySetValue(dict, key.get(), item.get());
        }
        return cf::CFPtr<CFTypeRef>(dict);
      }
      case 9:
        return envelope(valueLocked(depth + 1).get());
      case 10: {
        double d;
        const std::uint32_t hi = u32Locked(), lo = u32Locked();
        const std::uint64_t bits = static_cast<std::uint64_t>(hi) << 32 | lo;
        std::memcpy(&d, &bits, sizeof d);
        return cf::CFPtr<CFTypeRef>(CFNumberCreate(nullptr, kCFNumberFloat64Type, &d));
      }
      default:
        return cf::CFPtr<CFTypeRef>(CFRetain(byteLocked() & 1 ? kCFBooleanTrue : kCFBooleanFalse));
    }
  }

  OSStatus answerLocked(wire::Shape shape, std::uint8_t control, UInt32 capacity, void* out, UInt32* outSize) {
    if (shape == wire::Shape::Reference) {
      if (capacity < sizeof(CFTypeRef) || !out) return kAudioHardwareBadPropertySizeError;
      CFTypeRef ref = valueLocked(0).release();
      std::memcpy(out, &ref, sizeof ref);
      *outSize = sizeof ref;
      return 0;
    }
    std::size_t length = byteLocked();
    if (control & 8) length = length << 8 | byteLocked();
    const auto bytes = bytesLocked(std::min<std::size_t>(length, capacity));
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *outSize = static_cast<UInt32>(bytes.size());
    return 0;
  }

  std::mutex mutex_;
  fuzz::Reader input_{nullptr, 0};
  ChangeSink sink_;
  std::vector<AudioServerPlugInCustomPropertyInfo> custom_;
  wire::CustomShapes shapes_;
  std::vector<AudioObjectPropertySelector> selectors_;
};

ModelValueServer* gModelServer = nullptr;

void ModelPump() {
  for (int quiet = 0, guard = 0; quiet < 2 && guard < 1000; ++guard) {
    if (dispatch::RunMainLoopOnce() > 0)
      quiet = 0;
    else
      ++quiet;
  }
}

#ifndef FUZZ_UPDATER_DEVICES
template <typename P>
void Touch(const std::shared_ptr<P>& property) {
  if (property) property->updateFromHardware();
}

void TouchChannel(const std::shared_ptr<AudioChannel>& channel) {
  if (!channel) return;
  Touch(channel->moduleIndex());
  Touch(channel->trimRange());
  Touch(channel->trim());
  Touch(channel->digitalRefLevel());
  if (auto triplet = channel->digitalRefLevel()) (void)triplet->selections();
}

void TouchInput(const std::shared_ptr<AudioInputChannel>& channel) {
  if (!channel) return;
  TouchChannel(channel);
  Touch(channel->enabled());
  Touch(channel->stereo());
  Touch(channel->bottomLabel());
  Touch(channel->topLabel());
  Touch(channel->inputType());
  Touch(channel->softLimit());
  Touch(channel->inputInsert());
}

void TouchOutput(const std::shared_ptr<AudioOutputChannel>& channel) {
  if (!channel) return;
  TouchChannel(channel);
  Touch(channel->label());
  Touch(channel->outputType());
  Touch(channel->source());
}

// Scans of the system's devices and their units, without the listener a
// manager installs for the life of the process.
class ModelScan : public DevicesManager {
 public:
  using DevicesManager::DevicesManager;
  void scan() { updateObjects(); }
};

void ReadDevice(const std::shared_ptr<AudioDevice>& device) {
  Touch(device->spdifReplaceModule1());
  Touch(device->spdifMirrorsModule2());
  Touch(device->mainOutMode());
  Touch(device->auxRefLevel());
  Touch(device->speakerSet());
  Touch(device->offline());
  Touch(device->transportType());
  Touch(device->deviceUID());
  Touch(device->manufName());
  Touch(device->talkBackConfiguration());
  Touch(device->sampleRate());
  Touch(device->clockSource());
  if (auto clock = device->clockSource()) {
    (void)clock->selections();
    (void)clock->IDs();
    (void)clock->currentID();
  }
  Touch(device->masterDevice());
  Touch(device->systemStatusText());
  Touch(device->peakHoldMode());
  Touch(device->snapShot());
  Touch(device->remoteButtonFunction());
  for (const auto& assignment : device->remoteButtonAssignment()) Touch(assignment);
  Touch(device->versionInfo());
  Touch(device->talkBackSource());
  Touch(device->remoteReferenceLevel());
  (void)device->audioStreams();
  (void)device->zelnarModel();
  (void)device->getFirmwareVersion();
  (void)device->driverVersion();
  (void)device->isMultiUnitSystem();
  (void)device->micPreInstalled();
  (void)device->controlFocus();
  if (auto snapshot = device->snapShot(); snapshot && snapshot->value())
    (void)device->snapShotIsCompatible(snapshot->value()->get());
  for (const auto& channel : device->inputChannels()) TouchInput(channel);
  for (const auto& channel : device->outputChannels()) TouchOutput(channel);
  for (const auto& monitor : device->monitorControls())
    if (monitor) Touch(monitor->source());
  (void)device->focusChannels();
  // One meter tick: the record read and applied to the channels' meters.
  auto metering = AudioDeviceMetering::create(device);
  metering->refreshMeters();
  metering->setEnabled(false);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The model reports every device it makes and drops on standard output.
  fuzz::DefaultFlags(argc, argv, {"-close_fd_mask=1"});
  dispatch::UseManualClock();
  dispatch::RunMainLoopOnce();  // this thread owns the main run loop
  auto server = std::make_shared<ModelValueServer>();
  gModelServer = server.get();
  hal::SetClientTransport(server);
#ifndef FUZZ_UPDATER_DEVICES
  CoreAudioDevicesManager::metersEnabled = false;
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ModelValueServer& server = *gModelServer;
  server.begin(data, size);
#ifdef FUZZ_UPDATER_DEVICES
  {
    // The updater's view of the same server: the devices and units it
    // lists (every one, or the updater's model only), and what each unit
    // reads: its transport, whether it is online, every firmware version
    // and type, and one index's status and version.
    const std::uint8_t how = server.next();
    auto manager = fwupdater::CoreAudioUpdateDevicesManager::create(
        how & 1 ? std::optional<std::vector<std::string>>()
                : std::optional<std::vector<std::string>>(std::vector<std::string>{fwupdater::kUpdaterUnitModelUID}));
    manager->updateCoreAudioDeviceList();
    for (const auto& device : manager->devices()) {
      if (!device) continue;
      (void)device->transportType();
      (void)device->isOnline();
      device->updateHardwareVersionsAndTypes();
      const auto index = static_cast<fwupdater::MarivaneIO2FirmwareIndex>(server.next() % fwupdater::kFirmwareIndexCount);
      (void)device->getFirmwareStatus(index);
      (void)device->getVersionInfoFromHardware(index);
    }
    ModelPump();
  }
#else
  {
    const std::uint8_t how = server.next();
    if (how & 1) {
      // Through the devices manager: the system's object list, each
      // object's class, a device's unit list and its units.
      auto scan = std::make_shared<ModelScan>(std::nullopt);
      scan->scan();
      for (const auto& [id, device] : scan->devices()) ReadDevice(device);
      ModelPump();
    } else {
      auto device = AudioDevice::create(kModelDevice);
      ReadDevice(device);
      ModelPump();
      // Notices: the properties read again what the server now says.
      const auto& selectors = server.selectors();
      for (int n = 0; n < 32 && server.more(); ++n) {
        const AudioObjectPropertySelector selector = selectors[server.next() % selectors.size()];
        const std::uint8_t element = server.next();
        const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                                 element & 0x80 ? kAudioObjectPropertyElementWildcard
                                                                : static_cast<UInt32>(element % 24)};
        server.notice(kModelDevice, address);
        ModelPump();
      }
    }
  }
#endif
  ModelPump();
  server.end();
  return 0;
}
