// The simulated microphone as an audio-server plug-in: one device with one
// Float32 input stream that carries a sine tone at the device's own sample
// time, on a clock that may drift from the host's.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "hal/AudioServerPlugIn.h"
#include "simulator/SimulatedMicrophone.h"

namespace {

// Serves the audio host through a table of function pointers, which a static object fills at load
// time and the exported factory at the end hands out. Property calls check object and selector
// first, then answer from constants or from one shared State. A new sample rate takes two steps:
// it is stored as pending, and the host's configuration change later applies it and starts a new
// time line. The zero time stamps and the tone are computed from atomics without the mutex, so
// they don't wait for a property call. Initialize must come first, since it stores the host
// pointer and loads the configuration.
constexpr AudioObjectID kPlugIn = kAudioObjectPlugInObject;
constexpr AudioObjectID kDevice = 0x6D696301;
constexpr AudioObjectID kStream = 0x6D696302;
// Frames between two zero time stamps: at 48000 frames per second, 16384 frames are about 341 ms.
// The host is told this value as a property and GetZeroTimeStamp rounds down to it, so both must
// use the same constant.
constexpr UInt32 kZeroTimeStampPeriod = 16384;
constexpr UInt32 kTerminalMicrophone = FourCC("micr");
constexpr UInt32 kTransportBuiltIn = FourCC("bltn");

// The mutex guards host, config, pendingRate and ioClients. The atomics repeat what the clock and
// the tone need from config, so that those paths can read them without locking.
struct State {
  std::mutex mutex;
  AudioServerPlugInHostRef host = nullptr;
  sim::MicrophoneConfig config;  // rate, channels, tone, level, drift
  // Zero means that no change is waiting.
  double pendingRate = 0;        // asked for, taken by the configuration change
  // IO.
  int ioClients = 0;
  // Host time in nanoseconds at which sample 0 of the current time line lies.
  std::atomic<UInt64> startHost{0};
  // Identifies the time line. A new value tells the host that earlier time stamps can't be
  // combined with later ones.
  std::atomic<UInt64> seed{1};
  // Nanoseconds of host time per device frame, with the drift already included.
  std::atomic<double> hostPerFrame{1e9 / 48000.0};
  std::atomic<double> rate{48000.0};
  std::atomic<double> tone{1000.0};
  std::atomic<double> amplitude{0.1};
  std::atomic<UInt32> channels{1};
};

// Allocated once and never deleted, so a call that arrives while the process is shutting down
// still finds a live mutex and live atomics.
State& S() {
  static State* state = new State;
  return *state;
}

AudioServerPlugInDriverInterface gTable{};
AudioServerPlugInDriverInterface* gTablePtr = &gTable;
// The host expects a pointer to a pointer to the table, as for a COM object, hence the extra
// variable in between.
AudioServerPlugInDriverRef gDriver = &gTablePtr;

// Copies the configuration and derives the atomics from it. Both callers hold the mutex, which the
// write to config needs.
void TakeConfig(const sim::MicrophoneConfig& c) {
  State& s = S();
  s.config = c;
  s.rate = c.rate;
  s.tone = c.tone;
  // Decibels to linear amplitude: -20 dB gives 10^-1 = 0.1, and 0 dB gives full scale, 1.0.
  s.amplitude = std::pow(10.0, c.levelDb / 20.0);
  s.channels = c.channels;
  // A positive drift makes the device run fast, so a frame takes less host time. At 48000 and +100
  // ppm the true rate is 48004.8, or about 20831.25 ns per frame instead of 20833.33. The nominal
  // rate in s.rate stays free of drift.
  s.hostPerFrame = 1e9 / (c.rate * (1.0 + c.driftPpm / 1e6));
}

// Built from the atomics on each call, so it follows a rate change without being stored anywhere.
AudioStreamBasicDescription Format() {
  AudioStreamBasicDescription f{};
  f.mSampleRate = S().rate.load();
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  f.mChannelsPerFrame = S().channels.load();
  // Interleaved 4-byte floats: two channels make 8 bytes per frame, and a packet is one frame.
  f.mBytesPerPacket = f.mBytesPerFrame = 4 * f.mChannelsPerFrame;
  f.mFramesPerPacket = 1;
  f.mBitsPerChannel = 32;
  return f;
}

// Lets callers tell a bad object from a known object that lacks the property, as the two get
// different error codes.
bool Known(AudioObjectID id) { return id == kPlugIn || id == kDevice || id == kStream; }

// The one list of what each object supports. The property calls test it before they do anything
// else, so a new property needs an entry here as well as in DataSize and GetPropertyData.
bool Has(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  switch (object) {
    case kPlugIn:
      switch (a->mSelector) {
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyOwner:
        case kAudioObjectPropertyOwnedObjects:
        case kAudioPlugInPropertyDeviceList:
          return true;
        default:
          return false;
      }
    case kDevice:
      switch (a->mSelector) {
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyOwner:
        case kAudioObjectPropertyName:
        case kAudioObjectPropertyManufacturer:
        case kAudioObjectPropertyOwnedObjects:
        case kAudioObjectPropertyControlList:
        case kAudioDevicePropertyDeviceUID:
        case kAudioDevicePropertyModelUID:
        case kAudioDevicePropertyTransportType:
        case kAudioDevicePropertyClockDomain:
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyDeviceIsRunning:
        case kAudioDevicePropertyDeviceIsRunningSomewhere:
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        case kAudioDevicePropertyIsHidden:
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
        case kAudioDevicePropertyStreams:
        case kAudioDevicePropertyNominalSampleRate:
        case kAudioDevicePropertyAvailableNominalSampleRates:
        case kAudioDevicePropertyZeroTimeStampPeriod:
          return true;
        default:
          return false;
      }
    case kStream:
      switch (a->mSelector) {
        case kAudioObjectPropertyClass:
        case kAudioObjectPropertyBaseClass:
        case kAudioObjectPropertyOwner:
        case kAudioObjectPropertyOwnedObjects:
        case kAudioStreamPropertyIsActive:
        case kAudioStreamPropertyDirection:
        case kAudioStreamPropertyTerminalType:
        case kAudioStreamPropertyStartingChannel:
        case kAudioStreamPropertyLatency:
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

// Copies a fixed-size value out whole or not at all. When it doesn't fit, neither out nor outSize
// is touched.
OSStatus Answer(const void* value, UInt32 size, UInt32 capacity, UInt32* outSize, void* out) {
  if (capacity < size) return kAudioHardwareBadPropertySizeError;
  if (size > 0) std::memcpy(out, value, size);
  *outSize = size;
  return kAudioHardwareNoError;
}

// An ID list, cut to what fits.
OSStatus AnswerIDs(std::initializer_list<AudioObjectID> ids, UInt32 capacity, UInt32* outSize, void* out) {
  // Whole IDs only, 4 bytes each: a capacity of 3 gives no IDs and a size of 0, which still counts
  // as success.
  const UInt32 n = std::min<UInt32>(static_cast<UInt32>(ids.size()), capacity / 4);
  if (n > 0) std::memcpy(out, ids.begin(), n * 4);
  *outSize = n * 4;
  return kAudioHardwareNoError;
}

// Creates a new string on each call and passes its reference on, so the error path has to release
// it here.
OSStatus AnswerString(const char* text, UInt32 capacity, UInt32* outSize, void* out) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
  if (capacity < sizeof s) {
    CFRelease(s);
    return kAudioHardwareBadPropertySizeError;
  }
  std::memcpy(out, &s, sizeof s);  // the caller owns it
  *outSize = sizeof s;
  return kAudioHardwareNoError;
}

// Sizes must agree with what GetPropertyData writes. Has is checked before the call, so the
// default covers the supported UInt32 properties and not unknown selectors.
UInt32 DataSize(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  switch (a->mSelector) {
    case kAudioObjectPropertyOwnedObjects:
      // The plug-in owns the device and the device owns the stream, one 4-byte ID each; the stream
      // owns nothing.
      return object == kStream ? 0 : 4;
    case kAudioPlugInPropertyDeviceList:  // also kAudioHardwarePropertyDevices
      return 4;
    case kAudioDevicePropertyStreams:
      // An input-only device: the output scope has no streams, while other scopes report the one
      // input stream.
      return a->mScope == kAudioObjectPropertyScopeOutput ? 0 : 4;
    case kAudioObjectPropertyControlList:
      return 0;
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
      return sizeof(CFStringRef);
    case kAudioDevicePropertyNominalSampleRate:
      return sizeof(Float64);
    case kAudioDevicePropertyAvailableNominalSampleRates:
      return sizeof(AudioValueRange);
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat:
      return sizeof(AudioStreamBasicDescription);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      return sizeof(AudioStreamRangedDescription);
    default:
      return sizeof(UInt32);
  }
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32 size, UInt32* outSize,
                         void* out) {
  if (!a || !outSize || !out) return kAudioHardwareIllegalOperationError;
  // Past this line the selector is known to fit the object, so the switch below can share cases
  // between objects.
  if (!Has(object, a)) return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  auto u32 = [&](UInt32 v) { return Answer(&v, 4, size, outSize, out); };
  // The lock ends with this lambda and isn't held while the answer is built.
  const bool running = [] {
    std::lock_guard lock(S().mutex);
    return S().ioClients > 0;
  }();
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
      return u32(object == kPlugIn ? kAudioPlugInClassID : object == kDevice ? kAudioDeviceClassID : kAudioStreamClassID);
    case kAudioObjectPropertyBaseClass:
      return u32(kAudioObjectClassID);
    case kAudioObjectPropertyOwner:
      return u32(object == kPlugIn ? kAudioObjectUnknown : object == kDevice ? kPlugIn : kDevice);
    case kAudioObjectPropertyOwnedObjects:
      if (object == kStream) return AnswerIDs({}, size, outSize, out);
      // Follows the ownership chain downwards; the owner case above follows it upwards and ends at
      // the unknown object.
      return AnswerIDs({object == kPlugIn ? kDevice : kStream}, size, outSize, out);
    case kAudioPlugInPropertyDeviceList:
      return AnswerIDs({kDevice}, size, outSize, out);
    case kAudioDevicePropertyStreams:
      if (a->mScope == kAudioObjectPropertyScopeOutput) return AnswerIDs({}, size, outSize, out);
      return AnswerIDs({kStream}, size, outSize, out);
    case kAudioObjectPropertyControlList:
      return AnswerIDs({}, size, outSize, out);
    case kAudioObjectPropertyName:
      return AnswerString(sim::kMicrophoneName, size, outSize, out);
    case kAudioObjectPropertyManufacturer:
      return AnswerString(sim::kMicrophoneManufacturer, size, outSize, out);
    case kAudioDevicePropertyDeviceUID:
      return AnswerString(sim::kMicrophoneDeviceUID, size, outSize, out);
    case kAudioDevicePropertyModelUID:
      return AnswerString(sim::kMicrophoneModelUID, size, outSize, out);
    case kAudioDevicePropertyTransportType:
      return u32(kTransportBuiltIn);
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      return u32(0);
    case kAudioDevicePropertyLatency:  // also the stream's
    case kAudioDevicePropertySafetyOffset:
      return u32(0);
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioStreamPropertyIsActive:
      return u32(1);
    case kAudioDevicePropertyDeviceIsRunning:
    case kAudioDevicePropertyDeviceIsRunningSomewhere:
      return u32(running ? 1 : 0);
    case kAudioDevicePropertyZeroTimeStampPeriod:
      return u32(kZeroTimeStampPeriod);
    case kAudioDevicePropertyNominalSampleRate: {
      const Float64 rate = S().rate.load();
      return Answer(&rate, sizeof rate, size, outSize, out);
    }
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      // One continuous range, not a list of fixed rates. SetPropertyData accepts values against
      // the same two limits.
      const AudioValueRange range{sim::kMicrophoneMinRate, sim::kMicrophoneMaxRate};
      return Answer(&range, sizeof range, size, outSize, out);
    }
    case kAudioStreamPropertyDirection:
      // For a stream's direction, 1 means input.
      return u32(1);
    case kAudioStreamPropertyTerminalType:
      return u32(kTerminalMicrophone);
    case kAudioStreamPropertyStartingChannel:
      // Channel numbers start at 1, not 0.
      return u32(1);
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
      const AudioStreamBasicDescription f = Format();
      return Answer(&f, sizeof f, size, outSize, out);
    }
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: {
      // The format carries the current rate, while the range beside it tells which other rates can
      // be set.
      AudioStreamRangedDescription r{};
      r.mFormat = Format();
      r.mSampleRateRange.mMinimum = sim::kMicrophoneMinRate;
      r.mSampleRateRange.mMaximum = sim::kMicrophoneMaxRate;
      return Answer(&r, sizeof r, size, outSize, out);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// Only checks and stores the new rate, then asks the host for a configuration change. The rate in
// use stays as it is until PerformDeviceConfigurationChange runs.
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 size, const void* data) {
  if (!a) return kAudioHardwareIllegalOperationError;
  if (!Has(object, a)) return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  if (object != kDevice || a->mSelector != kAudioDevicePropertyNominalSampleRate)
    return kAudioHardwareUnsupportedOperationError;
  if (size != sizeof(Float64) || !data) return kAudioHardwareBadPropertySizeError;
  Float64 rate = 0;
  std::memcpy(&rate, data, sizeof rate);
  // Written as a negated range test so that NaN is refused too, since its comparisons are false.
  // The rate must also exceed twice the tone's frequency, or the tone could not be represented: a
  // 1000 Hz tone needs more than 2000.
  if (!(rate >= sim::kMicrophoneMinRate && rate <= sim::kMicrophoneMaxRate) || rate <= 2 * S().tone.load())
    return kAudioHardwareIllegalOperationError;
  AudioServerPlugInHostRef host = nullptr;
  {
    std::lock_guard lock(S().mutex);
    // The current rate needs no change unless another one is waiting. With 48000 running and 44100
    // pending, a request for 48000 must go on and replace the 44100.
    if (rate == S().rate.load() && S().pendingRate == 0) return kAudioHardwareNoError;
    S().pendingRate = rate;
    // Copied out so that the host is called without the mutex. The host may call back into this
    // plug-in, and locking a std::mutex twice on one thread is not allowed.
    host = S().host;
  }
  // The rate changes in the configuration change, while no IO runs.
  return host->RequestDeviceConfigurationChange(host, kDevice, 0, nullptr);
}

// Applies the stored rate under the lock, then reports the changed properties after releasing it.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID device, UInt64, void*) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  AudioServerPlugInHostRef host = nullptr;
  {
    std::lock_guard lock(S().mutex);
    // Two requests in a row can lead to two calls here. The first takes the latest rate and clears
    // it, so the second finds zero and succeeds without starting another time line.
    if (S().pendingRate == 0) return kAudioHardwareNoError;
    // Starts from the current configuration, so tone, level, channels and drift survive the rate
    // change.
    sim::MicrophoneConfig c = S().config;
    c.rate = S().pendingRate;
    S().pendingRate = 0;
    TakeConfig(c);
    // A new time line at the new rate.
    S().startHost = dispatch::HostTimeNanos();
    // Goes with the new startHost: sample times start again from 0, and the host must not relate
    // them to the old ones.
    S().seed.fetch_add(1);
    host = S().host;
  }
  const AudioObjectPropertyAddress deviceChanges[] = {
      {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}};
  // The stream's formats contain the sample rate, so they change along with the device's rate.
  const AudioObjectPropertyAddress streamChanges[] = {
      {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0}};
  host->PropertiesChanged(host, kDevice, 1, deviceChanges);
  host->PropertiesChanged(host, kStream, 2, streamChanges);
  return kAudioHardwareNoError;
}

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  std::lock_guard lock(S().mutex);
  // Only the first client sets the start of the time line. Resetting it for a second one would
  // throw the sample time of the running client back to 0.
  if (S().ioClients++ == 0) S().startHost = dispatch::HostTimeNanos();
  return kAudioHardwareNoError;
}

OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  std::lock_guard lock(S().mutex);
  // The count stops at zero, so a surplus stop can't make it negative and spoil the first-client
  // test in StartIO.
  if (S().ioClients > 0) --S().ioClients;
  return kAudioHardwareNoError;
}

// One zero time stamp per revolution of the period since IO started, on
// the device's own (drifting) clock.
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* sample, UInt64* host,
                          UInt64* seed) {
  if (device != kDevice) return kAudioHardwareBadDeviceError;
  const UInt64 start = S().startHost.load();
  const UInt64 now = dispatch::HostTimeNanos();
  const double hostPerFrame = S().hostPerFrame.load();
  // The comparison guards the unsigned subtraction, which would wrap to a huge value if the start
  // were later than now.
  const double frames = now > start ? static_cast<double>(now - start) / hostPerFrame : 0.0;
  // Rounds down to a whole period: 40000 elapsed frames are 2.44 periods, so the stamp is sample
  // 32768. Without drift at 48000 its host time is the start plus about 682.67 ms.
  const double zero = std::floor(frames / kZeroTimeStampPeriod) * kZeroTimeStampPeriod;
  *sample = zero;
  *host = start + static_cast<UInt64>(std::llround(zero * hostPerFrame));
  *seed = S().seed.load();
  return kAudioHardwareNoError;
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 op, Boolean* willDo,
                           Boolean* inPlace) {
  // Reading input is the one operation this device takes part in; for the others the host is told
  // no.
  if (willDo) *willDo = op == kAudioServerPlugInIOOperationReadInput;
  if (inPlace) *inPlace = true;
  return kAudioHardwareNoError;
}

// Fills the buffer with the tone. The phase comes from the sample time and not from a running
// counter, so a repeated or skipped cycle still gets the samples that belong to its position.
OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID stream, UInt32, UInt32 op,
                       UInt32 frames, const AudioServerPlugInIOCycleInfo* info, void* buffer, void*) {
  if (op != kAudioServerPlugInIOOperationReadInput || stream != kStream || !info || !buffer) return 0;
  auto* out = static_cast<float*>(buffer);
  const UInt32 channels = S().channels.load();
  // Uses the nominal rate, without drift: the tone is exact in device frames, and the drift shows
  // only against the host clock.
  const double cyclesPerFrame = S().tone.load() / S().rate.load();
  const double amplitude = S().amplitude.load();
  const double first = std::floor(info->mInputTime.mSampleTime);
  for (UInt32 i = 0; i < frames; ++i) {
    // Keeps just the fraction of a cycle, so the sine gets a small argument even after long
    // running. With 1000 Hz at 48000, frame 12 has phase 0.25 and reaches the peak; frame 48 is
    // back at 0.
    const double phase = std::fmod((first + i) * cyclesPerFrame, 1.0);
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * phase));
    // The same sample goes to each channel of the frame, interleaved.
    for (UInt32 c = 0; c < channels; ++c) out[static_cast<std::size_t>(i) * channels + c] = v;
  }
  return 0;
}

// Knows two interfaces, the base one and the driver's, and gives the same pointer for both.
HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* out) {
  if (driver != gDriver || !out) return E_NOINTERFACE;
  cf::CFPtr<CFUUIDRef> asked(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid));
  if (!CFEqual(asked.get(), IUnknownUUID) && !CFEqual(asked.get(), kAudioServerPlugInDriverInterfaceUUID))
    return E_NOINTERFACE;
  *out = gDriver;
  return S_OK;
}

// The constructor of the static object below fills the table when the library is loaded, before
// the factory can hand it out.
struct TableInit {
  TableInit() {
    gTable.QueryInterface = QueryInterface;
    // The driver is a static object that lives as long as the library, so references aren't
    // counted.
    gTable.AddRef = [](void*) -> ULONG { return 1; };
    gTable.Release = [](void*) -> ULONG { return 1; };
    gTable.Initialize = [](AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) -> OSStatus {
      std::lock_guard lock(S().mutex);
      S().host = host;
      TakeConfig(sim::CurrentMicrophoneConfig());
      return kAudioHardwareNoError;
    };
    gTable.AddDeviceClient = [](AudioServerPlugInDriverRef, AudioObjectID,
                                const AudioServerPlugInClientInfo*) -> OSStatus { return kAudioHardwareNoError; };
    gTable.RemoveDeviceClient = gTable.AddDeviceClient;
    gTable.PerformDeviceConfigurationChange = PerformDeviceConfigurationChange;
    // The host refused the change. The stored rate must go, or a later configuration change would
    // apply it.
    gTable.AbortDeviceConfigurationChange = [](AudioServerPlugInDriverRef, AudioObjectID, UInt64,
                                               void*) -> OSStatus {
      std::lock_guard lock(S().mutex);
      S().pendingRate = 0;
      return kAudioHardwareNoError;
    };
    gTable.HasProperty = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* a) -> Boolean { return a && Has(object, a); };
    // Must name the same property that SetPropertyData accepts, the device's nominal rate.
    gTable.IsPropertySettable = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* a, Boolean* out) -> OSStatus {
      if (!a || !out) return kAudioHardwareIllegalOperationError;
      if (!Has(object, a)) return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
      *out = object == kDevice && a->mSelector == kAudioDevicePropertyNominalSampleRate;
      return kAudioHardwareNoError;
    };
    gTable.GetPropertyDataSize = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                    const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32* out) -> OSStatus {
      if (!a || !out) return kAudioHardwareIllegalOperationError;
      if (!Has(object, a)) return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
      *out = DataSize(object, a);
      return kAudioHardwareNoError;
    };
    gTable.GetPropertyData = GetPropertyData;
    gTable.SetPropertyData = SetPropertyData;
    gTable.StartIO = StartIO;
    gTable.StopIO = StopIO;
    gTable.GetZeroTimeStamp = GetZeroTimeStamp;
    gTable.WillDoIOOperation = WillDoIOOperation;
    // Nothing to prepare or finish around a read, so begin and end share one empty function.
    gTable.BeginIOOperation = [](AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                 const AudioServerPlugInIOCycleInfo*) -> OSStatus { return 0; };
    gTable.DoIOOperation = DoIOOperation;
    gTable.EndIOOperation = gTable.BeginIOOperation;
  }
} tableInit;

}  // namespace

// The host's plug-in loader looks this function up by name, so it has to stay unmangled and
// exported. For another plug-in type, or none, it returns null.
extern "C" __attribute__((visibility("default"))) void* SimulatedMicrophone_Create(CFAllocatorRef, CFUUIDRef type) {
  return type && CFEqual(type, kAudioServerPlugInTypeUUID) ? gDriver : nullptr;
}
