// The play-through engine: the input unit, the ring buffer, the varispeed
// and output graph, and the host that rebuilds it.

#include "CAPlayThrough.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// A failed step is logged with its status and place; the caller hands the
// status up.
bool Failed(OSStatus err, int line) {
  if (err == 0) return false;
  std::fprintf(stdout, "CAPlayThrough Error: %ld ->  %s:  %d\n", static_cast<long>(err), __FILE__, line);
  std::fflush(stdout);
  return true;
}

}  // namespace

std::atomic<void (*)(bool)> CAPlayThrough::callbackMark{nullptr};

namespace {

// Marks the extent of a real-time callback for the test seam.
struct CallbackScope {
  CallbackScope() {
    if (auto mark = CAPlayThrough::callbackMark.load(std::memory_order_relaxed)) mark(true);
  }
  ~CallbackScope() {
    if (auto mark = CAPlayThrough::callbackMark.load(std::memory_order_relaxed)) mark(false);
  }
};

}  // namespace

CAPlayThrough::CAPlayThrough(AudioDeviceID input, AudioDeviceID output, UInt32 destination)
    : destinationChannel(destination) {
  initStatus = Init(input, output);
}

CAPlayThrough::~CAPlayThrough() { Cleanup(); }

OSStatus CAPlayThrough::Init(AudioDeviceID input, AudioDeviceID output) {
  OSStatus err = SetupAUHAL(input);
  if (Failed(err, __LINE__)) return err;
  err = SetupGraph(output);
  if (Failed(err, __LINE__)) return err;
  err = SetupBuffers();
  if (Failed(err, __LINE__)) return err;
  // The varispeed feeds the output unit.
  err = AUGraphConnectNodeInput(graph, varispeedNode, 0, outputNode, 0);
  if (Failed(err, __LINE__)) return err;
  err = AUGraphInitialize(graph);
  if (Failed(err, __LINE__)) return err;
  ComputeThruOffset();
  return err;
}

void CAPlayThrough::Cleanup() {
  Stop();
  ringBuffer.reset();
  if (inputBuffer) {
    std::free(inputBuffer->mBuffers[0].mData);  // one block for every channel
    std::free(inputBuffer);
    inputBuffer = nullptr;
  }
  if (inputUnit) AudioUnitUninitialize(inputUnit);
  if (graph) {
    AUGraphClose(graph);
    DisposeAUGraph(graph);
    graph = nullptr;
    varispeedUnit = outputUnit = nullptr;
  }
  if (inputUnit) {
    AudioComponentInstanceDispose(inputUnit);
    inputUnit = nullptr;
  }
}

void CAPlayThrough::resetTimes() {
  firstInputSampleTime.store(-1);
  firstOutputSampleTime.store(-1);
  skipFirstInputStamp.store(true);
}

OSStatus CAPlayThrough::Start() {
  if (IsRunning()) return 0;
  // Each run measures its own offset; the callbacks may run as soon as the
  // units start.
  resetTimes();
  OSStatus err = AudioOutputUnitStart(inputUnit);
  if (Failed(err, __LINE__)) return err;
  err = AUGraphStart(graph);
  if (Failed(err, __LINE__)) return err;
  return err;
}

OSStatus CAPlayThrough::Stop() {
  if (!IsRunning()) return 0;
  OSStatus err = AudioOutputUnitStop(inputUnit);
  if (Failed(err, __LINE__)) return err;
  err = AUGraphStop(graph);
  if (Failed(err, __LINE__)) return err;
  resetTimes();
  return err;
}

Boolean CAPlayThrough::IsRunning() {
  UInt32 auhalRunning = 0;
  Boolean graphRunning = false;
  if (inputUnit) {
    UInt32 size = sizeof auhalRunning;
    OSStatus err =
        AudioUnitGetProperty(inputUnit, kAudioOutputUnitProperty_IsRunning, kAudioUnitScope_Global, 0, &auhalRunning, &size);
    if (err) {
      std::fprintf(stdout, "CAPlayThrough Error: %ld ->  %s:  %d\n", static_cast<long>(err), __FILE__, __LINE__);
      std::fflush(stdout);
      auhalRunning = 0;
    }
  }
  if (graph) {
    OSStatus err = AUGraphIsRunning(graph, &graphRunning);
    if (err) {
      std::fprintf(stdout, "CAPlayThrough Error: %ld ->  %s:  %d\n", static_cast<long>(err), __FILE__, __LINE__);
      std::fflush(stdout);
      graphRunning = false;
    }
  }
  return auhalRunning && graphRunning;
}

OSStatus CAPlayThrough::SetOutputDeviceAsCurrent(AudioDeviceID out) {
  outputDevice.Init(out, false);
  return AudioUnitSetProperty(outputUnit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                              &outputDevice.mID, sizeof(outputDevice.mID));
}

OSStatus CAPlayThrough::SetInputDeviceAsCurrent(AudioDeviceID in) {
  inputDevice.Init(in, true);
  OSStatus err = AudioUnitSetProperty(inputUnit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                      &inputDevice.mID, sizeof(inputDevice.mID));
  if (Failed(err, __LINE__)) return err;
  return err;
}

OSStatus CAPlayThrough::SetupGraph(AudioDeviceID out) {
  OSStatus err = NewAUGraph(&graph);
  if (Failed(err, __LINE__)) return err;
  err = AUGraphOpen(graph);
  if (Failed(err, __LINE__)) return err;
  err = MakeGraph();
  if (Failed(err, __LINE__)) return err;
  err = SetOutputDeviceAsCurrent(out);
  if (Failed(err, __LINE__)) return err;
  // The output unit's time stamps follow its device from the start.
  UInt32 startAtZero = 0;
  err = AudioUnitSetProperty(outputUnit, kAudioOutputUnitProperty_StartTimestampsAtZero, kAudioUnitScope_Global, 0,
                             &startAtZero, sizeof startAtZero);
  if (Failed(err, __LINE__)) return err;
  AURenderCallbackStruct output{&CAPlayThrough::OutputProc, this};
  err = AudioUnitSetProperty(varispeedUnit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &output,
                             sizeof output);
  if (Failed(err, __LINE__)) return err;
  return err;
}

OSStatus CAPlayThrough::MakeGraph() {
  AudioComponentDescription varispeedDesc{kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed,
                                          kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponentDescription outDesc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple,
                                    0, 0};
  OSStatus err = AUGraphAddNode(graph, &varispeedDesc, &varispeedNode);
  if (Failed(err, __LINE__)) return err;
  err = AUGraphAddNode(graph, &outDesc, &outputNode);
  if (Failed(err, __LINE__)) return err;
  err = AUGraphNodeInfo(graph, varispeedNode, nullptr, &varispeedUnit);
  if (Failed(err, __LINE__)) return err;
  err = AUGraphNodeInfo(graph, outputNode, nullptr, &outputUnit);
  if (Failed(err, __LINE__)) return err;
  return err;
}

OSStatus CAPlayThrough::SetupAUHAL(AudioDeviceID in) {
  AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0,
                                 0};
  AudioComponent comp = AudioComponentFindNext(nullptr, &desc);
  // Without the output unit there is no play-through; the caller logs it
  // and goes on.
  if (comp == nullptr) return kAudioUnitErr_FailedInitialization;
  OSStatus err = AudioComponentInstanceNew(comp, &inputUnit);
  if (Failed(err, __LINE__)) return err;
  err = AudioUnitInitialize(inputUnit);
  if (Failed(err, __LINE__)) return err;
  err = EnableIO();
  if (Failed(err, __LINE__)) return err;
  err = SetInputDeviceAsCurrent(in);
  if (Failed(err, __LINE__)) return err;
  err = CallbackSetup();
  if (Failed(err, __LINE__)) return err;
  err = AudioUnitInitialize(inputUnit);
  return err;
}

OSStatus CAPlayThrough::EnableIO() {
  UInt32 enableIO = 1;
  OSStatus err = AudioUnitSetProperty(inputUnit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1,
                                      &enableIO, sizeof enableIO);
  if (Failed(err, __LINE__)) return err;
  enableIO = 0;
  err = AudioUnitSetProperty(inputUnit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &enableIO,
                             sizeof enableIO);
  return err;
}

OSStatus CAPlayThrough::CallbackSetup() {
  AURenderCallbackStruct input{&CAPlayThrough::InputProc, this};
  OSStatus err = AudioUnitSetProperty(inputUnit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global,
                                      0, &input, sizeof input);
  if (Failed(err, __LINE__)) return err;
  return err;
}

void CAPlayThrough::BuildChannelMap(UInt32 channels, UInt32 destination, SInt32* map) {
  for (UInt32 i = 0; i < channels; ++i) map[i] = -1;
  if (destination + 1 < channels) {
    map[destination] = 0;
    map[destination + 1] = 0;
  }
}

OSStatus CAPlayThrough::SetupBuffers() {
  UInt32 bufferSizeFrames = 0;
  UInt32 propertySize = sizeof bufferSizeFrames;
  OSStatus err = AudioUnitGetProperty(inputUnit, kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0,
                                      &bufferSizeFrames, &propertySize);
  if (Failed(err, __LINE__)) return err;

  CAStreamBasicDescription asbd;
  CAStreamBasicDescription asbd_dev1_in;
  CAStreamBasicDescription asbd_dev2_out;
  propertySize = sizeof(AudioStreamBasicDescription);
  err = AudioUnitGetProperty(inputUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &asbd_dev1_in,
                             &propertySize);
  if (Failed(err, __LINE__)) return err;
  propertySize = sizeof(AudioStreamBasicDescription);
  err = AudioUnitGetProperty(inputUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &asbd,
                             &propertySize);
  if (Failed(err, __LINE__)) return err;
  propertySize = sizeof(AudioStreamBasicDescription);
  err = AudioUnitGetProperty(outputUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &asbd_dev2_out,
                             &propertySize);
  if (Failed(err, __LINE__)) return err;

  // One format on the whole path, with the output device's channels.
  asbd.mChannelsPerFrame = asbd_dev2_out.mChannelsPerFrame;

  // The input side at the input device's rate.
  Float64 rate = 0;
  propertySize = sizeof rate;
  AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  err = AudioObjectGetPropertyData(inputDevice.mID, &a, 0, nullptr, &propertySize, &rate);
  if (Failed(err, __LINE__)) return err;
  asbd.mSampleRate = rate;
  propertySize = sizeof(AudioStreamBasicDescription);
  err = AudioUnitSetProperty(inputUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &asbd,
                             propertySize);
  if (Failed(err, __LINE__)) return err;

  UInt32 maxFrames = kInputBufferFrames;
  err = AudioUnitSetProperty(inputUnit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                             &maxFrames, sizeof maxFrames);
  if (Failed(err, __LINE__)) return err;

  err = AudioUnitSetProperty(varispeedUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &asbd,
                             propertySize);
  if (Failed(err, __LINE__)) return err;

  // The output side at the output device's rate.
  propertySize = sizeof rate;
  err = AudioObjectGetPropertyData(outputDevice.mID, &a, 0, nullptr, &propertySize, &rate);
  if (Failed(err, __LINE__)) return err;
  asbd.mSampleRate = rate;
  propertySize = sizeof(AudioStreamBasicDescription);
  err = AudioUnitSetProperty(varispeedUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &asbd,
                             propertySize);
  if (Failed(err, __LINE__)) return err;
  err = AudioUnitSetProperty(outputUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &asbd,
                             propertySize);
  if (Failed(err, __LINE__)) return err;

  // The input's first channel on both channels of the destination pair.
  const UInt32 channels = asbd.mChannelsPerFrame;
  std::vector<SInt32> channelMap(channels);
  BuildChannelMap(channels, destinationChannel, channelMap.data());
  err = AudioUnitSetProperty(inputUnit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output, 1,
                             channelMap.data(), static_cast<UInt32>(channels * sizeof(SInt32)));
  // Without its map the input would play on the wrong channels.
  if (Failed(err, __LINE__)) return err;

  // One slice of the longest the input unit hands out, per channel; the
  // ring holds 20 slices of the device's size.
  const std::size_t bytesPerChannel = static_cast<std::size_t>(kInputBufferFrames) * sizeof(Float32);
  const std::size_t listSize = offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * std::max<UInt32>(channels, 1);
  inputBuffer = static_cast<AudioBufferList*>(std::calloc(1, listSize));
  auto* samples = static_cast<unsigned char*>(std::calloc(std::max<UInt32>(channels, 1), bytesPerChannel));
  if (inputBuffer == nullptr || samples == nullptr) {
    std::free(samples);
    std::free(inputBuffer);
    inputBuffer = nullptr;
    Failed(kAudioUnitErr_FailedInitialization, __LINE__);
    return kAudioUnitErr_FailedInitialization;
  }
  inputBuffer->mNumberBuffers = channels;
  for (UInt32 i = 0; i < std::max<UInt32>(channels, 1); ++i) {
    inputBuffer->mBuffers[i].mNumberChannels = 1;
    inputBuffer->mBuffers[i].mDataByteSize = static_cast<UInt32>(bytesPerChannel);
    inputBuffer->mBuffers[i].mData = samples + i * bytesPerChannel;
  }
  ringBuffer = std::make_unique<CARingBuffer>();
  ringBuffer->Allocate(static_cast<int>(channels), asbd.mBytesPerFrame, bufferSizeFrames * 20);
  return err;
}

Float64 CAPlayThrough::ThruOffsetSum() const {
  // Summed as 32-bit values, as the devices report them.
  const UInt32 sum = inputDevice.mSafetyOffset + inputDevice.mBufferSizeFrames + outputDevice.mSafetyOffset +
                     outputDevice.mBufferSizeFrames;
  return static_cast<Float64>(sum);
}

void CAPlayThrough::ComputeThruOffset() { thruOffset.store(ThruOffsetSum()); }

void CAPlayThrough::MakeBufferSilent(AudioBufferList* ioData) {
  for (UInt32 i = 0; i < ioData->mNumberBuffers; ++i)
    if (ioData->mBuffers[i].mData) std::memset(ioData->mBuffers[i].mData, 0, ioData->mBuffers[i].mDataByteSize);
}

OSStatus CAPlayThrough::InputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                  const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                  AudioBufferList*) {
  CallbackScope scope;
  auto* This = static_cast<CAPlayThrough*>(inRefCon);
  // A slice longer than the input buffer is dropped.
  if (inNumberFrames > kInputBufferFrames) return kAudioUnitErr_TooManyFramesToProcess;
  if (This->firstInputSampleTime.load() < 0) {
    if (This->skipFirstInputStamp.load()) This->skipFirstInputStamp.store(false);
    else This->firstInputSampleTime.store(inTimeStamp->mSampleTime);
  }
  for (UInt32 i = 0; i < This->inputBuffer->mNumberBuffers; ++i)
    This->inputBuffer->mBuffers[i].mDataByteSize = kInputBufferFrames * sizeof(Float32);
  OSStatus err = AudioUnitRender(This->inputUnit, ioActionFlags, inTimeStamp, inBusNumber, inNumberFrames,
                                 This->inputBuffer);
  if (Failed(err, __LINE__)) return err;
  err = This->ringBuffer->Store(This->inputBuffer, inNumberFrames, static_cast<SInt64>(inTimeStamp->mSampleTime));
  return err;
}

OSStatus CAPlayThrough::OutputProc(void* inRefCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* TimeStamp,
                                   UInt32, UInt32 inNumberFrames, AudioBufferList* ioData) {
  CallbackScope scope;
  auto* This = static_cast<CAPlayThrough*>(inRefCon);
  const Float64 firstInput = This->firstInputSampleTime.load();
  if (firstInput < 0) {
    MakeBufferSilent(ioData);
    return 0;
  }

  AudioTimeStamp inTS{}, outTS{};
  OSStatus err = AudioDeviceGetCurrentTime(This->inputDevice.mID, &inTS);
  if (err) {
    // The input device stopped.
    MakeBufferSilent(ioData);
    return 0;
  }
  err = AudioDeviceGetCurrentTime(This->outputDevice.mID, &outTS);
  if (Failed(err, __LINE__)) return err;

  // A rate scalar is actual over nominal host time per frame: a slow input
  // (scalar above 1) is read slower.
  const Float64 inScalar = inTS.mRateScalar > 0 ? inTS.mRateScalar : 1.0;
  const Float64 rate = outTS.mRateScalar / inScalar;
  err = AudioUnitSetParameter(This->varispeedUnit, kVarispeedParam_PlaybackRate, kAudioUnitScope_Global, 0,
                              static_cast<Float32>(rate), 0);
  if (Failed(err, __LINE__)) return err;

  if (This->firstOutputSampleTime.load() < 0) {
    This->firstOutputSampleTime.store(TimeStamp->mSampleTime);
    const Float64 delta = firstInput - TimeStamp->mSampleTime;
    This->thruOffset.store(This->ThruOffsetSum() - delta);
    MakeBufferSilent(ioData);
    return 0;
  }

  // A slice that reaches past the newest stored frame would play zeros in
  // its tail, and every later slice would do the same as the reader runs
  // into the writer again (the offset measured at the first slice can be
  // short by the varispeed's first pull when that pull comes right after
  // the input's second slice). A slice that starts before the oldest
  // stored frame asks for audio the ring has already given up: the
  // varispeed's pulls follow on from each other, while the input goes on
  // storing through every output cycle the server skipped (an IO thread
  // held up on a busy machine) and through a pause of the output's IO (its
  // configuration change), so each leaves the reader further behind; once
  // it is a ring behind it would read nothing but zeros from then on (the
  // ring answers frames outside what it holds with zeros, not with an
  // error). Either slice plays silence once, and the reading moves to lag
  // the newest stored frame by the devices' safety offsets and buffers.
  const SInt64 readStart = static_cast<SInt64>(TimeStamp->mSampleTime - This->thruOffset.load());
  SInt64 storedStart = 0, storedEnd = 0;
  if (This->ringBuffer->GetTimeBounds(storedStart, storedEnd) == kCARingBufferError_OK && storedEnd > storedStart &&
      (readStart < storedStart || readStart + static_cast<SInt64>(inNumberFrames) > storedEnd)) {
    MakeBufferSilent(ioData);
    const Float64 lagged = static_cast<Float64>(storedEnd) - This->ThruOffsetSum() - inNumberFrames;
    This->thruOffset.store(TimeStamp->mSampleTime + inNumberFrames - std::max(lagged, static_cast<Float64>(storedStart)));
    return 0;
  }
  err = This->ringBuffer->Fetch(ioData, inNumberFrames, readStart);
  if (err != kCARingBufferError_OK) {
    MakeBufferSilent(ioData);
    SInt64 bufferStartTime = 0, bufferEndTime = 0;
    This->ringBuffer->GetTimeBounds(bufferStartTime, bufferEndTime);
    This->thruOffset.store(TimeStamp->mSampleTime - static_cast<Float64>(bufferStartTime));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The host.

CAPlayThroughHost::CAPlayThroughHost(AudioDeviceID input, AudioDeviceID output, UInt32 destination) {
  CreatePlayThrough(input, output, destination);
}

CAPlayThroughHost::~CAPlayThroughHost() {
  alive->store(false);
  FollowOutputRate(0);
  DeletePlayThrough();
}

void CAPlayThroughHost::CreatePlayThrough(AudioDeviceID input, AudioDeviceID output, UInt32 destination) {
  wantedInput = input;
  wantedOutput = output;
  wantedDestination = destination;
  FollowOutputRate(output);
  auto built = std::make_unique<CAPlayThrough>(input, output, destination);
  if (built->InitStatus() != 0) {
    // Logged, not held: the next start, device change or rebuild tries again.
    std::fputs("CAPlayThrough ERROR: Cannot Init CAPlayThrough", stderr);
    std::fflush(stderr);
    return;
  }
  playThrough = std::move(built);
  ++builds;
  streamListenerQueue = dispatch_queue_create("com.marivane.helper.CAPlayThroughHost.streamListenerQueue",
                                              DISPATCH_QUEUE_SERIAL);
  AddDeviceListeners(input);
}

void CAPlayThroughHost::DeletePlayThrough() {
  if (!playThrough) return;
  playThrough->Stop();
  RemoveDeviceListeners(playThrough->GetInputDeviceID());
  dispatch_release(streamListenerQueue);
  streamListenerQueue = nullptr;
  playThrough.reset();
}

void CAPlayThroughHost::ResetPlayThrough() {
  std::lock_guard lock(mutex);
  const UInt32 destination = playThrough ? playThrough->GetDestinationChannel() : wantedDestination;
  const AudioDeviceID input = playThrough ? playThrough->GetInputDeviceID() : wantedInput;
  const AudioDeviceID output = playThrough ? playThrough->GetOutputDeviceID() : wantedOutput;
  DeletePlayThrough();
  CreatePlayThrough(input, output, destination);
  if (started) Start();
}

OSStatus CAPlayThroughHost::Start() {
  started = true;
  return playThrough ? playThrough->Start() : 0;
}

OSStatus CAPlayThroughHost::Stop() {
  started = false;
  return playThrough ? playThrough->Stop() : 0;
}

Boolean CAPlayThroughHost::IsRunning() { return playThrough ? playThrough->IsRunning() : false; }

namespace {

// The input streams of a device (direction non-zero), each handed to fn.
template <typename Fn>
void ForEachInputStream(AudioDeviceID device, Fn fn) {
  const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, kAudioDevicePropertyScopeInput, 0};
  UInt32 propSize = 0;
  OSStatus err = AudioObjectGetPropertyDataSize(device, &streams, 0, nullptr, &propSize);
  if (err) {
    std::fprintf(stderr, "Error %ld returned from AudioObjectGetPropertyDataSize\n", static_cast<long>(err));
    return;
  }
  std::vector<AudioStreamID> ids(propSize / sizeof(AudioStreamID));
  err = AudioObjectGetPropertyData(device, &streams, 0, nullptr, &propSize, ids.data());
  if (err) {
    std::fprintf(stderr, "Error %ld returned from AudioObjectGetPropertyData\n", static_cast<long>(err));
    return;
  }
  ids.resize(std::min<std::size_t>(ids.size(), propSize / sizeof(AudioStreamID)));
  for (AudioStreamID id : ids) {
    const AudioObjectPropertyAddress direction{kAudioStreamPropertyDirection, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 isInput = 0;
    UInt32 size = sizeof isInput;
    err = AudioObjectGetPropertyData(id, &direction, 0, nullptr, &size, &isInput);
    if (err) {
      std::fprintf(stderr, "Error %ld returned from AudioObjectGetPropertyData\n", static_cast<long>(err));
      continue;
    }
    if (isInput) fn(id);
  }
}

constexpr AudioObjectPropertyAddress kPhysicalFormat{kAudioStreamPropertyPhysicalFormat,
                                                     kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kNominalRate{kAudioDevicePropertyNominalSampleRate,
                                                  kAudioObjectPropertyScopeGlobal, 0};

}  // namespace

void CAPlayThroughHost::AddDeviceListeners(AudioDeviceID input) {
  // A change of an input stream's format rebuilds the play-through on the
  // main queue, where the controller's calls run, never beside them.
  std::weak_ptr<std::atomic<bool>> token = alive;
  streamListenerBlock = [this, token](UInt32, const AudioObjectPropertyAddress*) {
    dispatch_async(dispatch_get_main_queue(), [this, token] {
      auto isAlive = token.lock();
      if (isAlive && isAlive->load()) ResetPlayThrough();
    });
  };
  ForEachInputStream(input, [&](AudioStreamID id) {
    OSStatus err = AudioObjectAddPropertyListenerBlock(id, &kPhysicalFormat, streamListenerQueue, streamListenerBlock);
    if (err) std::fprintf(stderr, "Error %ld returned from AudioObjectAddPropertyListenerBlock\n", static_cast<long>(err));
  });
}

void CAPlayThroughHost::RemoveDeviceListeners(AudioDeviceID input) {
  ForEachInputStream(input, [&](AudioStreamID id) {
    OSStatus err =
        AudioObjectRemovePropertyListenerBlock(id, &kPhysicalFormat, streamListenerQueue, streamListenerBlock);
    if (err)
      std::fprintf(stderr, "Error %ld returned from AudioObjectRemovePropertyListenerBlock\n", static_cast<long>(err));
  });
  streamListenerBlock = AudioObjectPropertyListenerBlock();
}

void CAPlayThroughHost::FollowOutputRate(AudioDeviceID output) {
  // A new rate of the output device rebuilds the play-through too: the
  // varispeed's output side and the output unit's format are the output's
  // rate, and kept they would go on converting to the old rate and read
  // the input at the wrong speed. The listener stays through the rebuilds
  // for the same device: a rate that changes again while one is built
  // (after it read the rate) is heard and builds once more.
  if (output == rateListenedOutput) return;
  if (rateListenedOutput != 0) {
    OSStatus err = AudioObjectRemovePropertyListenerBlock(rateListenedOutput, &kNominalRate, dispatch_get_main_queue(),
                                                          rateListenerBlock);
    if (err)
      std::fprintf(stderr, "Error %ld returned from AudioObjectRemovePropertyListenerBlock\n", static_cast<long>(err));
  }
  rateListenedOutput = output;
  rateListenerBlock = AudioObjectPropertyListenerBlock();
  if (output == 0) return;
  std::weak_ptr<std::atomic<bool>> token = alive;
  rateListenerBlock = [this, token](UInt32, const AudioObjectPropertyAddress*) {
    auto isAlive = token.lock();
    if (isAlive && isAlive->load()) ResetPlayThrough();
  };
  OSStatus err = AudioObjectAddPropertyListenerBlock(output, &kNominalRate, dispatch_get_main_queue(), rateListenerBlock);
  if (err) std::fprintf(stderr, "Error %ld returned from AudioObjectAddPropertyListenerBlock\n", static_cast<long>(err));
}
