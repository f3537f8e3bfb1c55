// A plug-in for the IO engine's tests: one device with an input and an
// output stream (32-bit integer samples), a ring of each, and zero time
// stamps that follow the process clock from the moment IO starts.

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "IOTestControl.h"
#include "../support/TestDriver.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"

using namespace haliotest;

namespace {

// The control object is created on first use and never deleted, so a thread that still runs at
// process exit can touch it. Every callback below and HalIOTestPlugIn_Control reach the same
// object through here.
Control& C() {
  static Control* control = new Control;
  return *control;
}

using testdriver::gTable;

bool Known(AudioObjectID id) {
  return id == kAudioObjectPlugInObject || id == kDevice || id == kInputStream || id == kOutputStream;
}

// Samples are interleaved and 4 bytes wide in either representation, so only the flags depend on
// floatSamples. One packet is one frame: with 2 channels both sizes are 8 bytes.
AudioStreamBasicDescription Format(UInt32 channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = C().rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = C().floatSamples ? kAudioFormatFlagsNativeFloatPacked
                                    : kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = f.mBytesPerFrame = 4 * channels;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

// Zero time stamps: one per ring revolution since IO started.
void ZeroTimeStamp(Float64* sample, UInt64* host) {
  // The start is read before the clock, so the unsigned difference below cannot wrap as long as
  // the clock does not run backwards.
  const UInt64 start = C().startHostTime.load();
  const UInt64 now = dispatch::HostTimeNanos();
  const double hostPerFrame = 1e9 / C().rate;
  const double frames = static_cast<double>(now - start) / hostPerFrame;
  const double ring = C().ring.load();
  // Rounds down to the last whole revolution. At 48000 Hz with a ring of 1024, 2500 frames after
  // the start give floor(2500 / 1024) * 1024 = 2048, and a host time 42,666,667 ns after the
  // start. Both values are derived from the start each time, so rounding does not add up over
  // revolutions.
  const double zero = std::floor(frames / ring) * ring;
  *sample = zero;
  *host = start + static_cast<UInt64>(std::llround(zero * hostPerFrame));
}

// Maps a sample time to a frame index in the ring. The remainder of a negative number is negative
// in C++, hence the second step: with a ring of 1024, -1 becomes 1023 and 1024 becomes 0. The ring
// must not be 0.
UInt32 RingPosition(double sampleTime) {
  const auto ring = static_cast<long long>(C().ring.load());
  const auto s = static_cast<long long>(std::floor(sampleTime));
  return static_cast<UInt32>(((s % ring) + ring) % ring);
}

// The property queries in the table all ask here first, so a new selector needs an entry here as
// well as its answer in GetPropertyData, and a size in GetPropertyDataSize if that is not 4. The
// scope plays no part.
bool Has(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  if (!Known(object)) return false;
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass:
      return true;
    case kAudioPlugInPropertyDeviceList:
      return object == kAudioObjectPlugInObject;
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyZeroTimeStampPeriod:
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyLatency:
    case kGateConfiguration:
      return object == kDevice;
    case kAudioStreamPropertyVirtualFormat:
      return object == kInputStream || object == kOutputStream;
    default:
      return false;
  }
}

// The capacity is checked before anything is written, so a buffer that is too small leaves both
// outputs as they were.
OSStatus Answer(const void* value, UInt32 size, UInt32 capacity, UInt32* outSize, void* out) {
  if (capacity < size) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, value, size);
  *outSize = size;
  return 0;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 size, UInt32* outSize, void* out) {
  // A known object that lacks the property and an id that does not exist get different errors.
  // Past this line the object fits the selector, which lets the stream format case treat "not the
  // input stream" as the output stream.
  if (!Has(object, a)) return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  auto u32 = [&](UInt32 v) { return Answer(&v, 4, size, outSize, out); };
  const bool input = a->mScope == kAudioObjectPropertyScopeInput;
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
      return u32(object == kAudioObjectPlugInObject ? kAudioPlugInClassID
                 : object == kDevice                ? kAudioDeviceClassID
                                                    : kAudioStreamClassID);
    case kAudioObjectPropertyBaseClass:
      return u32(kAudioObjectClassID);
    case kAudioPlugInPropertyDeviceList: {
      *outSize = 0;
      // An unlisted device, or a buffer with no room for one id, gives success with an empty list,
      // not an error.
      if (C().listed && size >= 4) {
        AudioObjectID d = kDevice;
        return Answer(&d, 4, size, outSize, out);
      }
      return 0;
    }
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyStreams: {
      AudioObjectID ids[2] = {kInputStream, kOutputStream};
      const AudioObjectID* first = ids;
      UInt32 n = 2;
      if (a->mScope == kAudioObjectPropertyScopeInput) n = 1;
      if (a->mScope == kAudioObjectPropertyScopeOutput) first = ids + 1, n = 1;
      // Unlike Answer, a short buffer shortens the list: 4 bytes in the global scope yield just
      // the input stream, with success.
      n = std::min<UInt32>(n, size / 4);
      std::memcpy(out, first, n * 4);
      *outSize = n * 4;
      return 0;
    }
    case kAudioDevicePropertyNominalSampleRate:
      return Answer(&C().rate, sizeof(Float64), size, outSize, out);
    case kAudioDevicePropertyZeroTimeStampPeriod:
      return u32(C().ring);
    case kAudioDevicePropertyBufferFrameSize:
      return u32(C().frames);
    case kAudioDevicePropertySafetyOffset:
      // Any scope other than input, the global one included, reads the output value; the latency
      // below does the same.
      return u32(input ? C().safetyIn.load() : C().safetyOut.load());
    case kAudioDevicePropertyLatency:
      return u32(input ? C().latencyIn.load() : C().latencyOut.load());
    case kGateConfiguration:
      return u32(0);
    case kAudioStreamPropertyVirtualFormat: {
      auto f = Format(object == kInputStream ? C().inputChannels.load() : C().outputChannels.load());
      return Answer(&f, sizeof f, size, outSize, out);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32, const void*) {
  // Neither the written value nor its size is looked at: the write itself is the trigger. It needs
  // the host reference that Initialize stored.
  if (object == kDevice && a->mSelector == kGateConfiguration)
    return C().host->RequestDeviceConfigurationChange(C().host, kDevice, 1, nullptr);
  return kAudioHardwareUnsupportedOperationError;
}

// Keeps the caller waiting until the gate is open and measures whether IO went on meanwhile: if
// cycles is 10 on entry and 12 afterwards, cyclesInsidePerform grows by 2. insidePerform is raised
// first, so a test can see that the call has arrived before it opens the gate.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  C().insidePerform = true;
  const int before = C().cycles.load();
  {
    // Waiting releases gateMutex, which lets the test take it to open the gate. The loop tests the
    // flag again after each wake-up, since a condition variable may wake without cause.
    std::unique_lock lock(C().gateMutex);
    while (!C().gateOpen) C().gateCondition.wait(lock);
  }
  if (C().changeFramesTo) C().frames = C().changeFramesTo;
  C().cyclesInsidePerform += C().cycles.load() - before;
  ++C().performed;
  C().insidePerform = false;
  return 0;
}

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  ++C().startIOCalls;
  // Just the first client sets the origin of the time line; later ones join it. Once the count has
  // returned to 0, the next start begins a new time line.
  if (C().ioClients++ == 0) C().startHostTime = dispatch::HostTimeNanos();
  return 0;
}

OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  ++C().stopIOCalls;
  // A stop without a matching start is still counted in stopIOCalls but cannot take the client
  // count below 0.
  if (C().ioClients > 0) --C().ioClients;
  return 0;
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64* sample, UInt64* host,
                          UInt64* seed) {
  ++C().zeroCalls;
  // The exchange takes the request and clears it in one step, so a single call sleeps even if
  // several threads ask at once. The clock is read after the sleep, so the stamp is current on
  // return.
  if (const int ms = C().stallNextZeroTimeStampMs.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (C().ioClients == 0 || C().failZeroTimeStamp) return kAudioHardwareNotRunningError;
  ZeroTimeStamp(sample, host);
  *seed = C().seed;
  return 0;
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 op, Boolean* willDo,
                           Boolean* inPlace) {
  // These two operations are the ones DoIOOperation handles; it reports any other as broken order,
  // so the two must change together.
  const bool mine = op == kAudioServerPlugInIOOperationReadInput || op == kAudioServerPlugInIOOperationWriteMix;
  *willDo = mine;
  *inPlace = mine;
  return 0;
}

// Beginning the read opens a cycle and ending the write closes it. A second read before that end,
// or another operation outside a cycle, sets orderBroken, which nothing in the plug-in clears, so
// one slip stays visible to the test.
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 op, UInt32 frames,
                          const AudioServerPlugInIOCycleInfo* info) {
  if (op == kAudioServerPlugInIOOperationReadInput) {
    if (C().inCycle) C().orderBroken = true;
    C().inCycle = true;
    // The pointer is loaded once, so a test that resets it between the check and the call cannot
    // cause a call through null.
    if (auto mark = C().cycleMark.load()) mark(true);
  } else if (!C().inCycle) {
    C().orderBroken = true;
  }
  if (frames != info->mNominalIOBufferFrameSize) C().orderBroken = true;
  return 0;
}

OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID stream, UInt32, UInt32 op,
                       UInt32 frames, const AudioServerPlugInIOCycleInfo* info, void* buffer, void*) {
  if (!C().inCycle) C().orderBroken = true;
  auto* samples = static_cast<SInt32*>(buffer);
  if (op == kAudioServerPlugInIOOperationReadInput && stream == kInputStream) {
    const UInt32 ch = C().inputChannels;
    // Copies frame by frame because a buffer may cross the ring's end: with a ring of 1024, four
    // frames from sample 1022 use positions 1022, 1023, 0 and 1. The bytes are copied unconverted,
    // so Float32 samples pass through the SInt32 ring intact. Ring and channel count must stay
    // within kMaxRing and kMaxChannels.
    for (UInt32 i = 0; i < frames; ++i)
      std::memcpy(samples + i * ch, C().inputRing + RingPosition(info->mInputTime.mSampleTime + i) * ch, 4 * ch);
  } else if (op == kAudioServerPlugInIOOperationWriteMix && stream == kOutputStream) {
    const UInt32 ch = C().outputChannels;
    // Overwrites what the previous revolution left at these positions; nothing is added to it.
    for (UInt32 i = 0; i < frames; ++i)
      std::memcpy(C().outputRing + RingPosition(info->mOutputTime.mSampleTime + i) * ch, samples + i * ch, 4 * ch);
  } else {
    C().orderBroken = true;
  }
  return 0;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 op, UInt32 frames,
                        const AudioServerPlugInIOCycleInfo* info) {
  if (op != kAudioServerPlugInIOOperationWriteMix) return 0;
  if (auto mark = C().cycleMark.load()) mark(false);
  // The cycle's values are stored before cycles is raised, so a test that sees the new count also
  // finds this cycle's values, or later ones.
  C().lastFrames = frames;
  C().lastInputTime = info->mInputTime.mSampleTime;
  C().lastOutputTime = info->mOutputTime.mSampleTime;
  C().lastNow = info->mMainHostTime.mSampleTime;
  C().inCycle = false;
  ++C().cycles;
  return 0;
}

// The constructor of the static object below fills the driver table when the module is loaded.
struct TableInit {
  TableInit() {
    // This assigns the whole table, so it has to come before the single entries; those not set
    // below keep what it supplies.
    gTable = testdriver::UnknownInterfaceTable();
    gTable.Initialize = [](AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) -> OSStatus {
      C().host = host;
      return 0;
    };
    gTable.PerformDeviceConfigurationChange = PerformDeviceConfigurationChange;
    gTable.HasProperty = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* a) -> Boolean { return Has(object, a); };
    gTable.IsPropertySettable = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* a, Boolean* out) -> OSStatus {
      if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
      *out = a->mSelector == kGateConfiguration;
      return 0;
    };
    gTable.GetPropertyDataSize = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                    const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32* out) -> OSStatus {
      if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
      // The sizes match what GetPropertyData writes: two 4-byte stream ids in the global scope,
      // one for input or output, and nothing for an unlisted device.
      switch (a->mSelector) {
        case kAudioPlugInPropertyDeviceList:
          *out = C().listed ? 4 : 0;
          break;
        case kAudioObjectPropertyOwnedObjects:
        case kAudioDevicePropertyStreams:
          *out = a->mScope == kAudioObjectPropertyScopeGlobal ? 8 : 4;
          break;
        case kAudioDevicePropertyNominalSampleRate:
          *out = 8;
          break;
        case kAudioStreamPropertyVirtualFormat:
          *out = sizeof(AudioStreamBasicDescription);
          break;
        default:
          *out = 4;
      }
      return 0;
    };
    gTable.GetPropertyData = GetPropertyData;
    gTable.SetPropertyData = SetPropertyData;
    gTable.StartIO = StartIO;
    gTable.StopIO = StopIO;
    gTable.GetZeroTimeStamp = GetZeroTimeStamp;
    gTable.WillDoIOOperation = WillDoIOOperation;
    gTable.BeginIOOperation = BeginIOOperation;
    gTable.DoIOOperation = DoIOOperation;
    gTable.EndIOOperation = EndIOOperation;
  }
} tableInit;

}  // namespace

// The caller gets the live object, not a copy, and must not delete it.
extern "C" __attribute__((visibility("default"))) haliotest::Control* HalIOTestPlugIn_Control() { return &C(); }

extern "C" __attribute__((visibility("default"))) void* HalIOTestPlugIn_Create(CFAllocatorRef, CFUUIDRef type) {
  return testdriver::DriverForType(type);
}
