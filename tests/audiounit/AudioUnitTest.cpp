// Audio units against the simulated microphone in the in-process server:
// components, bad arguments, the input side of the output unit, the
// varispeed converter and the ring buffer; and what the server answers for
// the microphone's plug-in (buffer size, stream configuration, rate scalar).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <filesystem>
#include <memory>
#include <vector>

#include "audiounit/AUGraph.h"
#include "audiounit/AudioUnit.h"
#include "audiounit/CARingBuffer.h"
#include "audiounit/Testing.h"
#include "dispatch/Clock.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedMicrophone.h"
#include "../support/ProcessDirectory.h"

namespace {

// Nanoseconds in a millisecond, the unit the manual clock is advanced in: run(2000) moves it by
// 2,000,000,000.
constexpr std::uint64_t kMs = 1'000'000ull;
const AudioComponentDescription kOutputDesc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                            kAudioUnitManufacturer_Apple, 0, 0};
const AudioComponentDescription kVarispeedDesc{kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed,
                                               kAudioUnitManufacturer_Apple, 0, 0};

// Uses EXPECT because gtest's ASSERT macros return without a value and so compile only in void
// functions. A failed creation is reported here, but the test goes on with whatever is in unit.
AudioUnit NewUnit(const AudioComponentDescription& desc) {
  AudioUnit unit = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &desc), &unit), 0);
  return unit;
}

// A buffer list of n single-channel buffers of `frames` floats.
struct Buffers {
  // Samples start at 7, so a zero found later was really written and is not just untouched memory.
  // AudioBufferList already contains one AudioBuffer, so the storage has room to spare. The list
  // points into this object's own samples; a copy would still point at the original's.
  Buffers(UInt32 n, UInt32 frames) : samples(n * frames, 7.0f), storage(sizeof(AudioBufferList) + n * sizeof(AudioBuffer)) {
    list()->mNumberBuffers = n;
    for (UInt32 i = 0; i < n; ++i)
      list()->mBuffers[i] = AudioBuffer{1, frames * 4, samples.data() + static_cast<std::size_t>(i) * frames};
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage.data()); }
  // Reads the pointer from the list rather than from samples, so it follows a test that repoints
  // mData.
  float* channel(UInt32 i) { return static_cast<float*>(list()->mBuffers[i].mData); }
  std::vector<float> samples;
  std::vector<unsigned char> storage;
};

TEST(AudioComponents, BothComponentsAreFoundAndTheOutputUnitCanBeHidden) {
  EXPECT_NE(AudioComponentFindNext(nullptr, &kOutputDesc), nullptr);
  EXPECT_NE(AudioComponentFindNext(nullptr, &kVarispeedDesc), nullptr);
  // A zero field in a description matches anything, so this walks all registered components:
  // exactly two, then null.
  const AudioComponentDescription any{};
  AudioComponent first = AudioComponentFindNext(nullptr, &any);
  ASSERT_NE(first, nullptr);
  AudioComponent second = AudioComponentFindNext(first, &any);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(AudioComponentFindNext(second, &any), nullptr);
  audiounit::testing::SetOutputUnitHidden(true);
  EXPECT_EQ(AudioComponentFindNext(nullptr, &kOutputDesc), nullptr);
  // The hidden state outlives this test, so it must be undone or later tests could not create the
  // output unit.
  audiounit::testing::SetOutputUnitHidden(false);
}

// Each refused call is matched with its own error code, and the values are then read back to show
// that the refusals left no trace.
TEST(AudioComponents, BadArgumentsAnswerErrorsAndChangeNothing) {
  AudioUnit unit = NewUnit(kOutputDesc);
  UInt32 one = 1;
  UInt32 size = 4;
  UInt32 value = 0;
  EXPECT_EQ(AudioUnitSetProperty(nullptr, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, 4),
            kAudio_ParamError);
  // Two bytes are too few for a UInt32 property, which is a parameter error. The next call has the
  // right size but names element 0, and input can be enabled only on element 1.
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, 2),
            kAudio_ParamError);
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 0, &one, 4),
            kAudioUnitErr_InvalidElement);
  EXPECT_EQ(AudioUnitSetProperty(unit, 9999, kAudioUnitScope_Global, 0, &one, 4), kAudioUnitErr_InvalidProperty);
  EXPECT_EQ(AudioUnitGetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &value, &size), 0);
  EXPECT_EQ(value, 0u) << "input stays off";
  EXPECT_EQ(AudioUnitGetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, nullptr, &size),
            kAudio_ParamError);
  // The system object is a valid audio object ID but not a device, so it checks more than an
  // unknown number would.
  AudioDeviceID system = kAudioObjectSystemObject;
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &system,
                                 sizeof system),
            kAudioOutputUnitErr_InvalidDevice);
  AudioStreamBasicDescription bad{};
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &bad, sizeof bad),
            kAudioUnitErr_FormatNotSupported);
  // In a channel map -1 stands for a silent channel, so -2 is the first value below the legal
  // ones.
  SInt32 map[2] = {0, -2};
  EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output, 1, map, 8),
            kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(AudioOutputUnitStart(unit), kAudioUnitErr_Uninitialized);
  Buffers buffers(1, 64);
  AudioTimeStamp time{};
  // The unit has not been started, so there is no input cycle whose data could be fetched.
  EXPECT_EQ(AudioUnitRender(unit, nullptr, &time, 1, 64, buffers.list()), kAudioUnitErr_CannotDoInCurrentContext)
      << "bus 1 renders only inside the input callback";
  EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);

  AudioUnit varispeed = NewUnit(kVarispeedDesc);
  // A rate of 5 is out of range and parameter 77 is unknown. The rate read back below must still
  // be the default 1.
  EXPECT_EQ(AudioUnitSetParameter(varispeed, kVarispeedParam_PlaybackRate, kAudioUnitScope_Global, 0, 5.0f, 0),
            kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(AudioUnitSetParameter(varispeed, 77, kAudioUnitScope_Global, 0, 1.0f, 0), kAudioUnitErr_InvalidParameter);
  Float32 rate = 0;
  EXPECT_EQ(AudioUnitGetParameter(varispeed, kVarispeedParam_PlaybackRate, kAudioUnitScope_Global, 0, &rate), 0);
  EXPECT_EQ(rate, 1.0f);
  EXPECT_EQ(AudioComponentInstanceDispose(varispeed), 0);
  EXPECT_EQ(AudioComponentInstanceDispose(nullptr), kAudio_ParamError);
}

TEST(Varispeed, ResamplesByTheRatioOverThePlaybackRateWithContinuousInputTimes) {
  AudioUnit unit = NewUnit(kVarispeedDesc);
  // Filled in by the render callback: next is the sample time expected on the following call, and
  // phase counts the sine frames produced so far.
  struct Source {
    Float64 next = -1;
    bool continuous = true;
    UInt32 largest = 0;
    double phase = 0;
  } source;
  // The lambda captures nothing so that it converts to a plain C function pointer; its state comes
  // in through refCon.
  auto callback = [](void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* time, UInt32, UInt32 frames,
                     AudioBufferList* data) -> OSStatus {
    auto* s = static_cast<Source*>(refCon);
    // The first call only records its time, since next starts at -1. After that each request must
    // begin where the last one ended; a gap or overlap clears the flag for good.
    if (s->next >= 0 && time->mSampleTime != s->next) s->continuous = false;
    s->next = time->mSampleTime + frames;
    s->largest = std::max(s->largest, frames);
    auto* out = static_cast<float*>(data->mBuffers[0].mData);
    // Phase carries on across calls, so the tone has no jumps at request borders. One cycle takes
    // 48 input frames.
    for (UInt32 i = 0; i < frames; ++i) out[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * (s->phase++) / 48000.0));
    return 0;
  };
  AURenderCallbackStruct cb{callback, &source};
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb), 0);
  // Mono 32-bit float: 4 bytes per packet, 1 frame per packet, 4 bytes per frame, 1 channel, 32
  // bits.
  AudioStreamBasicDescription in{48000, kAudioFormatLinearPCM,
                                 kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved, 4, 1, 4, 1, 32, 0};
  AudioStreamBasicDescription out = in;
  out.mSampleRate = 96000;
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &in, sizeof in), 0);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &out, sizeof out), 0);
  // The two settings multiply: 96000 / 48000 gives 2 output frames per input frame, and half speed
  // doubles that to 4.
  ASSERT_EQ(AudioUnitSetParameter(unit, kVarispeedParam_PlaybackRate, kAudioUnitScope_Global, 0, 0.5f, 0), 0);
  ASSERT_EQ(AudioUnitInitialize(unit), 0);
  // Output 96 kHz at half speed: four output frames per input frame.
  Buffers buffers(1, 4096);
  AudioTimeStamp time{};
  time.mSampleTime = 1000;
  std::vector<float> made;
  // Makes 48 * 4096 = 196608 frames, a little over two seconds at 96 kHz. The time moves on by
  // exactly the frames rendered, as consecutive slices require.
  for (int i = 0; i < 48; ++i) {
    ASSERT_EQ(AudioUnitRender(unit, nullptr, &time, 0, 4096, buffers.list()), 0);
    made.insert(made.end(), buffers.channel(0), buffers.channel(0) + 4096);
    time.mSampleTime += 4096;
  }
  EXPECT_TRUE(source.continuous);
  // The unit must not ask its source for more than 4096 frames at once, the largest slice it
  // renders here.
  EXPECT_LE(source.largest, 4096u);
  std::size_t crossings = 0;
  // Counting starts after the first second, so start-up effects of the resampler stay out of the
  // result. It leaves 100608 frames, about 1.048 s, or some 1048 sign changes at 500 Hz.
  for (std::size_t i = 96000; i < made.size(); ++i)
    if ((made[i - 1] < 0) != (made[i] < 0)) ++crossings;
  const double seconds = static_cast<double>(made.size() - 96000) / 96000.0;
  // Two sign changes make one cycle. The 48 input frames of a cycle become 192 output frames, and
  // 96000 / 192 = 500 Hz. One crossing more or less shifts the result by about 0.48 Hz, which the
  // tolerance of 1 covers.
  EXPECT_NEAR(crossings / 2.0 / seconds, 500.0, 1.0) << "1 kHz at 48 kHz, four output frames per input frame";
  // The buffer holds only 4096 frames, so the unit has to refuse the size before it writes
  // anything.
  EXPECT_EQ(AudioUnitRender(unit, nullptr, &time, 0, 8192, buffers.list()), kAudioUnitErr_TooManyFramesToProcess);
  AudioComponentInstanceDispose(unit);
}

TEST(RingBuffer, KeepsTheNewestFramesAndAnswersZerosOutsideThem) {
  CARingBuffer ring;
  // Two channels, 4 bytes per frame, 100 frames asked for. The capacity is rounded up to the next
  // power of two, 128.
  ring.Allocate(2, 4, 100);
  EXPECT_EQ(ring.CapacityFrames(), 128u);
  Buffers in(2, 200);
  // The channels carry opposite signs, so swapped channels would show up in the comparisons below.
  for (UInt32 i = 0; i < 200; ++i) {
    in.channel(0)[i] = static_cast<float>(i);
    in.channel(1)[i] = -static_cast<float>(i);
  }
  // 200 frames exceed the capacity of 128, so the store is refused as a whole.
  EXPECT_EQ(ring.Store(in.list(), 200, 0), kCARingBufferError_TooMuch);
  ASSERT_EQ(ring.Store(in.list(), 100, 1000), kCARingBufferError_OK);
  // Moves the list on to the second half of the samples. From here in.channel(0)[0] is sample 100,
  // and the later stores read from there too.
  in.list()->mBuffers[0].mData = in.channel(0) + 100;
  in.list()->mBuffers[1].mData = in.channel(1) + 100;
  ASSERT_EQ(ring.Store(in.list(), 100, 1100), kCARingBufferError_OK);
  SInt64 start = 0, end = 0;
  ASSERT_EQ(ring.GetTimeBounds(start, end), kCARingBufferError_OK);
  // Frames 1000 to 1199 were stored, but only the newest 128 fit, so the held range starts at
  // 1072. The end is exclusive.
  EXPECT_EQ(start, 1200 - 128);
  EXPECT_EQ(end, 1200);
  Buffers out(2, 20);
  // The fetch straddles the end of the held range. Sample values equal the time minus 1000, so
  // frames 1190 to 1199 give 190 to 199, and the ten frames from 1200 on must come back as zeros,
  // overwriting the 7s.
  ASSERT_EQ(ring.Fetch(out.list(), 20, 1190), kCARingBufferError_OK);
  for (UInt32 i = 0; i < 20; ++i) {
    EXPECT_EQ(out.channel(0)[i], i < 10 ? static_cast<float>(190 + i) : 0.0f) << i;
    EXPECT_EQ(out.channel(1)[i], i < 10 ? -static_cast<float>(190 + i) : 0.0f) << i;
  }
  // A range entirely before the held one is not an error: the call succeeds and fills the buffer
  // with zeros.
  ASSERT_EQ(ring.Fetch(out.list(), 20, 0), kCARingBufferError_OK);
  EXPECT_EQ(out.channel(0)[5], 0.0f) << "long gone";
  // A store that starts over the held range starts afresh.
  ASSERT_EQ(ring.Store(in.list(), 10, 500), kCARingBufferError_OK);
  ASSERT_EQ(ring.GetTimeBounds(start, end), kCARingBufferError_OK);
  // Time went backwards, from 1200 to 500, so the frames from 1072 on are dropped and both bounds
  // come from this store of ten frames alone.
  EXPECT_EQ(start, 500);
  EXPECT_EQ(end, 510);
}

// The microphone in the in-process server.
class Microphone : public ::testing::Test {
 protected:
  // The manual clock and the microphone's configuration are set before the plug-in is loaded, and
  // the client transport is installed last, once the server has its device.
  void SetUp() override {
    dispatch::UseManualClock();
    stateDir = testsupport::FreshProcessDirectory("audiounit");
    sim::MicrophoneConfig config;
    config.channels = 2;
    // 5000 parts per million slow means 0.995 of the nominal rate. The last test expects to find
    // this in the device's rate scalar.
    config.driftPpm = -5000;
    sim::SetMicrophoneConfig(config);
    hal::AudioServer::Options options;
    options.stateDirectory = stateDir.string();
    server = std::make_shared<hal::AudioServer>(options);
    ASSERT_TRUE(server->loadPlugIn(SIMULATED_MICROPHONE_BUNDLE_DIR));
    hal::InstallInProcessTransport(server);
    ASSERT_EQ(server->deviceIDs().size(), 1u);
    device = server->deviceIDs()[0];
  }
  // The transport goes first so that client calls no longer lead to the server, then the server,
  // and its state directory only when nothing here needs it any more.
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    server.reset();
    std::filesystem::remove_all(stateDir);
  }
  void run(std::uint64_t ms) { dispatch::AdvanceClock(ms * kMs, 10 * kMs); }
  // After a start: the device's IO thread waits on the process clock.
  static void waitForIOThread() {
    // The limit uses the real steady clock, because the manual one stands still here and would
    // never expire. Running out of time raises no failure by itself; the caller's checks would.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dispatch::ClockWaiterCount() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    dispatch::WaitUntilQuiet();
  }
  std::filesystem::path stateDir;
  std::shared_ptr<hal::AudioServer> server;
  AudioObjectID device = 0;
};

TEST_F(Microphone, TheServerAnswersBufferSizeAndStreamLayoutForThePlugIn) {
  AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput, 0};
  Boolean settable = false;
  ASSERT_EQ(AudioObjectIsPropertySettable(device, &a, &settable), 0);
  EXPECT_TRUE(settable);
  UInt32 frames = 0, size = 4;
  // 512 frames is the size before anyone has set one; the output unit's test relies on the same
  // default.
  ASSERT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &frames), 0);
  EXPECT_EQ(frames, 512u);
  // Both values lie just outside the range of 16 to 8192 read further down: one below the minimum,
  // one a single frame above the maximum.
  for (UInt32 bad : {8u, 8193u}) EXPECT_EQ(AudioObjectSetPropertyData(device, &a, 0, nullptr, 4, &bad), kAudioHardwareIllegalOperationError);
  UInt32 wanted = 1024;
  ASSERT_EQ(AudioObjectSetPropertyData(device, &a, 0, nullptr, 4, &wanted), 0);
  // The size is both input and output, so it is set again before each query.
  size = 4;
  ASSERT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &frames), 0);
  EXPECT_EQ(frames, 1024u);
  AudioValueRange range{};
  a.mSelector = kAudioDevicePropertyBufferFrameSizeRange;
  size = sizeof range;
  ASSERT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &range), 0);
  EXPECT_EQ(range.mMinimum, 16);
  EXPECT_EQ(range.mMaximum, 8192);
  a.mSelector = kAudioDevicePropertyStreamConfiguration;
  unsigned char bytes[64] = {};
  size = sizeof bytes;
  ASSERT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes), 0);
  const auto* list = reinterpret_cast<const AudioBufferList*>(bytes);
  // One buffer with two channels means a single interleaved stream, not one buffer per channel.
  ASSERT_EQ(list->mNumberBuffers, 1u);
  EXPECT_EQ(list->mBuffers[0].mNumberChannels, 2u);
  a.mScope = kAudioObjectPropertyScopeOutput;
  size = sizeof bytes;
  ASSERT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes), 0);
  // The list pointer still looks at the same bytes, which now hold the answer for the output
  // scope. A microphone has no output streams, so the query succeeds with an empty list.
  EXPECT_EQ(list->mNumberBuffers, 0u);
  AudioStreamBasicDescription format{};
  a = {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0};
  size = sizeof format;
  ASSERT_EQ(AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &format), 0);
  EXPECT_EQ(format.mSampleRate, 48000);
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  // The rate outside its range is refused.
  a = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  Float64 rate = 22050;
  EXPECT_EQ(AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof rate, &rate), kAudioHardwareIllegalOperationError);
}

// Runs the input side from end to end: set up the unit, let the device's thread drive the callback
// on the manual clock, stop, then look at what the callback collected. Afterwards the device is
// started directly to read its measured rate.
TEST_F(Microphone, TheOutputUnitHandsOutEachCycleThroughTheChannelMapAndTheMeasuredRate) {
  AudioUnit unit = NewUnit(kOutputDesc);
  ASSERT_EQ(AudioUnitInitialize(unit), 0);
  UInt32 on = 1, off = 0;
  // Element 1 is the input side and element 0 the output side. Output is turned off because the
  // device only records.
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, 4), 0);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &off, 4), 0);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                                 sizeof device), 0);
  // Client channels: 0 <- device 1, 1 silent, 2 <- device 0, 3 <- a channel the device lacks.
  AudioStreamBasicDescription client{};
  UInt32 size = sizeof client;
  // The output scope of element 1 is the format the client receives. It starts with the device's
  // two channels and is widened to four below, so the map needs four entries.
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &client, &size), 0);
  EXPECT_EQ(client.mChannelsPerFrame, 2u);
  client.mChannelsPerFrame = 4;
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &client, size), 0);
  // The index is the client channel and the value the device channel. Channel 5 does not exist on
  // the device, yet the map is accepted and that client channel stays silent.
  SInt32 map[4] = {1, -1, 0, 5};
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output, 1, map, sizeof map), 0);
  UInt32 fsiz = 0;
  size = 4;
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0, &fsiz, &size), 0);
  EXPECT_EQ(fsiz, 512u) << "the device's";

  // Only unit is given when the object is made; the other members keep their defaults. The buffers
  // match the four client channels and the device's 512 frames.
  struct Seen {
    AudioUnit unit;
    int cycles = 0;
    Float64 lastTime = -1;
    bool timesFollow = true;
    OSStatus tooMany = 0;
    bool mapped = true;
    Buffers buffers{4, 512};
  } seen{unit};
  // The buffer list argument is ignored: an input callback is only told that data is ready and
  // fetches it with AudioUnitRender.
  auto input = [](void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                  UInt32 frames, AudioBufferList*) -> OSStatus {
    auto* s = static_cast<Seen*>(refCon);
    // Each cycle must start where the previous one ended. The first cycle has nothing to compare
    // with, as lastTime is still -1.
    if (s->lastTime >= 0 && time->mSampleTime != s->lastTime + frames) s->timesFollow = false;
    s->lastTime = time->mSampleTime;
    // Asks for one frame more than the cycle has, 513 instead of 512. This must fail without
    // spoiling the correct render that follows in the same cycle.
    s->tooMany = AudioUnitRender(s->unit, flags, time, bus, frames + 1, s->buffers.list());
    OSStatus status = AudioUnitRender(s->unit, flags, time, bus, frames, s->buffers.list());
    ++s->cycles;
    for (UInt32 i = 0; status == 0 && i < frames; ++i) {
      // Channels 1 and 3 must be overwritten with zeros. Channels 0 and 2 come from different
      // device channels but must be equal, since the microphone gives both the same signal.
      s->mapped = s->mapped && s->buffers.channel(1)[i] == 0 && s->buffers.channel(3)[i] == 0 &&
                  s->buffers.channel(0)[i] == s->buffers.channel(2)[i];
    }
    return status;
  };
  AURenderCallbackStruct cb{input, &seen};
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb, sizeof cb), 0);
  ASSERT_EQ(AudioOutputUnitStart(unit), 0);
  waitForIOThread();
  run(2000);
  ASSERT_EQ(AudioOutputUnitStop(unit), 0);
  // Two seconds at about 48 kHz in cycles of 512 frames make roughly 187 cycles, so 100 leaves
  // ample room.
  EXPECT_GT(seen.cycles, 100);
  EXPECT_TRUE(seen.timesFollow);
  EXPECT_EQ(seen.tooMany, kAudioUnitErr_TooManyFramesToProcess);
  EXPECT_TRUE(seen.mapped);
  float peak = 0;
  // Looks at the last cycle's samples, which no longer change because the unit has been stopped. A
  // peak of 0.1 is -20 dB.
  for (UInt32 i = 0; i < 512; ++i) peak = std::max(peak, std::abs(seen.buffers.channel(0)[i]));
  EXPECT_NEAR(20 * std::log10(peak), -20.0, 0.1);

  // The device's time carries its measured rate: 5000 ppm slow.
  UInt32 running = 1;
  size = 4;
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioOutputUnitProperty_IsRunning, kAudioUnitScope_Global, 0, &running, &size), 0);
  EXPECT_EQ(running, 0u);
  AudioDeviceIOProcID proc = nullptr;
  // The callback does nothing; it is there only to keep the device running while its clock is
  // read, since the unit has been stopped.
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                                 const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                                                 void*) -> OSStatus { return 0; },
                                      nullptr, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(device, proc), 0);
  waitForIOThread();
  run(1000);
  AudioTimeStamp now{};
  ASSERT_EQ(AudioDeviceGetCurrentTime(device, &now), 0);
  // 1 / 0.995 is about 1.00503. The tolerance of 0.0001 is far smaller than the distance to 1, so
  // a device reporting its nominal rate would fail.
  EXPECT_NEAR(now.mRateScalar, 1.0 / 0.995, 1e-4);
  AudioDeviceStop(device, proc);
  AudioDeviceDestroyIOProcID(device, proc);
  AudioComponentInstanceDispose(unit);
}

}  // namespace
