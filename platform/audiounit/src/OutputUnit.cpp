// The hardware-abstraction output unit: one device of the audio server,
// reached only through the client API (AudioObject* and AudioDevice*
// calls), so it works through whichever transport the process installed.
//
// While started it runs one IO proc on its device. Each cycle it first
// calls the input callback (input enabled) with the cycle's input time,
// inside which AudioUnitRender on bus 1 hands out the cycle's input through
// the channel map; then (output enabled) it pulls the cycle's frames at the
// cycle's output time from its render callback or connected unit and
// writes client channel i to device channel i.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "Unit.h"
#include "hal/AudioHardware.h"

namespace audiounit::detail {
namespace {

// Client threads configure the unit and the IO thread reads that configuration; running_ keeps the
// two apart by making setProperty refuse changes to the unit's own settings once started. A client
// chooses a device, sets formats and callbacks, initializes and starts, and start() fails without
// a device or initialization. prepare() sizes the pull buffers beforehand, so the unit's own code
// allocates nothing on the IO thread. start() registers IOProc, which passes each cycle to
// cycle(), and stop() unregisters it before anything that thread uses goes away.
constexpr UInt32 kDefaultMaxFrames = 4096;

class OutputUnit;

// The input of the cycle being run, seen by AudioUnitRender on bus 1
// inside the input callback on the IO thread.
struct CycleInput {
  const OutputUnit* unit;
  const AudioBufferList* input;
  UInt32 frames;
};
// Null except on the IO thread inside the input callback, which is how render() knows whether bus
// 1 has anything to give. It points at a stack object in cycle() and must not outlive the
// callback.
thread_local const CycleInput* tCycle = nullptr;

// Frames of a device buffer list (interleaved Float32, one buffer per
// stream): the smallest count any buffer with channels holds.
UInt32 FramesOf(const AudioBufferList* list) {
  if (!list) return 0;
  UInt32 frames = 0;
  // Tells the first counted buffer from later ones; testing frames against 0 instead would let a
  // later buffer replace a genuine count of 0.
  bool any = false;
  for (UInt32 b = 0; b < list->mNumberBuffers; ++b) {
    const AudioBuffer& buffer = list->mBuffers[b];
    if (buffer.mNumberChannels == 0 || !buffer.mData) continue;
    // A 2-channel buffer of 4096 bytes holds 4096 / (4 * 2) = 512 frames; the division drops a
    // partial frame at the end.
    const UInt32 n = buffer.mDataByteSize / (4 * buffer.mNumberChannels);
    frames = any ? std::min(frames, n) : n;
    any = true;
  }
  return frames;
}

// Interleaved, so a frame spans all channels: 2 channels give 8 bytes per frame. The device sides
// are only reported in this form and cannot be set.
AudioStreamBasicDescription DeviceFormat(Float64 rate, UInt32 channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
  f.mBytesPerPacket = f.mBytesPerFrame = 4 * channels;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  return f;
}

class OutputUnit final : public ComponentInstanceRecord {
 public:
  // The proc was registered with this object's address, so it must be gone before the members are
  // destroyed.
  ~OutputUnit() override { stop(); }

  bool isOutputUnit() const override { return true; }

  OSStatus initialize() override {
    // Set before prepare(), which does nothing for an uninitialized unit. No device is needed yet;
    // start() checks for one.
    initialized_ = true;
    prepare();
    return 0;
  }
  // Device, formats and callbacks are kept, so the unit can be initialized and started again
  // without being set up anew.
  OSStatus uninitialize() override {
    stop();
    initialized_ = false;
    return 0;
  }

  OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, UInt32* outSize,
                           Boolean* outWritable) override {
    OSStatus status = checkAddress(id, scope, element);
    if (status != 0) return status;
    *outWritable = id != kAudioOutputUnitProperty_IsRunning;
    switch (id) {
      case kAudioUnitProperty_StreamFormat:
        *outSize = sizeof(AudioStreamBasicDescription);
        *outWritable = (scope == kAudioUnitScope_Input && element == 0) ||
                       (scope == kAudioUnitScope_Output && element == 1);
        break;
      case kAudioUnitProperty_SetRenderCallback:
      case kAudioOutputUnitProperty_SetInputCallback:
        *outSize = sizeof(AURenderCallbackStruct);
        break;
      case kAudioUnitProperty_MakeConnection:
        *outSize = sizeof(AudioUnitConnection);
        break;
      // The size follows the current map, so it is 0 until a map has been set.
      case kAudioOutputUnitProperty_ChannelMap:
        *outSize = static_cast<UInt32>(channelMap_.size() * sizeof(SInt32));
        break;
      // What remains of the properties checkAddress accepts holds one 32-bit value each. A new
      // property of another size needs its own case above.
      default:
        *outSize = sizeof(UInt32);
    }
    return 0;
  }

  OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* out,
                       UInt32* ioSize) override {
    OSStatus status = checkAddress(id, scope, element);
    if (status != 0) return status;
    switch (id) {
      case kAudioOutputUnitProperty_EnableIO:
        // checkAddress lets through only input element 1 and output element 0, so the element
        // alone picks the direction.
        return AnswerValue<UInt32>(element == 1 ? enableInput_ : enableOutput_, out, ioSize);
      case kAudioOutputUnitProperty_CurrentDevice:
        return AnswerValue<AudioDeviceID>(device_, out, ioSize);
      case kAudioOutputUnitProperty_IsRunning:
        return AnswerValue<UInt32>(running_.load() ? 1 : 0, out, ioSize);
      case kAudioOutputUnitProperty_StartTimestampsAtZero:
        return AnswerValue<UInt32>(startAtZero_, out, ioSize);
      case kAudioUnitProperty_MaximumFramesPerSlice:
        return AnswerValue<UInt32>(maxFrames_, out, ioSize);
      case kAudioOutputUnitProperty_SetInputCallback:
        return AnswerValue(inputCallback_, out, ioSize);
      case kAudioUnitProperty_SetRenderCallback:
        return AnswerValue(renderCallback_, out, ioSize);
      case kAudioUnitProperty_MakeConnection:
        return AnswerValue(connection_, out, ioSize);
      case kAudioUnitProperty_StreamFormat: {
        // Element 0 is the path to the device and element 1 the path from it. The client therefore
        // faces the input scope of element 0 and the output scope of element 1, and the other two
        // combinations describe the device.
        AudioStreamBasicDescription f{};
        if (scope == kAudioUnitScope_Input) f = element == 0 ? outClient_ : DeviceFormat(deviceRate_, deviceIn_);
        else f = element == 1 ? inClient_ : DeviceFormat(deviceRate_, deviceOut_);
        return AnswerValue(f, out, ioSize);
      }
      case kAudioOutputUnitProperty_ChannelMap: {
        const auto bytes = static_cast<UInt32>(channelMap_.size() * sizeof(SInt32));
        // A buffer that is too small is refused whole, not filled in part.
        if (*ioSize < bytes) return kAudio_ParamError;
        if (bytes) std::memcpy(out, channelMap_.data(), bytes);
        *ioSize = bytes;
        return 0;
      }
      case kAudioDevicePropertyBufferFrameSize: {
        if (device_ == kAudioObjectUnknown) return kAudioOutputUnitErr_InvalidDevice;
        if (*ioSize < sizeof(UInt32)) return kAudio_ParamError;
        const AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
        UInt32 size = sizeof(UInt32);
        UInt32 frames = 0;
        // Asked of the device on each call, because the unit keeps no copy that could go stale.
        status = AudioObjectGetPropertyData(device_, &a, 0, nullptr, &size, &frames);
        if (status != 0) return status;
        return AnswerValue(frames, out, ioSize);
      }
      default:
        return kAudioUnitErr_InvalidProperty;
    }
  }

  OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                       UInt32 size) override {
    OSStatus status = checkAddress(id, scope, element);
    if (status != 0) return status;
    // This holds for an empty channel map as well: clearing the map takes a non-null pointer with
    // a size of 0.
    if (!data) return kAudio_ParamError;
    // What the IO thread reads stays as it is while the unit runs.
    if (running_.load() && id != kAudioDevicePropertyBufferFrameSize) return kAudioUnitErr_CannotDoInCurrentContext;
    switch (id) {
      case kAudioOutputUnitProperty_EnableIO: {
        UInt32 on = 0;
        if (!TakeValue(data, size, &on)) return kAudio_ParamError;
        (element == 1 ? enableInput_ : enableOutput_) = on ? 1 : 0;
        return 0;
      }
      case kAudioOutputUnitProperty_CurrentDevice: {
        AudioDeviceID device = 0;
        if (!TakeValue(data, size, &device)) return kAudio_ParamError;
        return setDevice(device);
      }
      case kAudioOutputUnitProperty_IsRunning:
        return kAudioUnitErr_PropertyNotWritable;
      case kAudioOutputUnitProperty_StartTimestampsAtZero: {
        UInt32 v = 0;
        if (!TakeValue(data, size, &v)) return kAudio_ParamError;
        startAtZero_ = v ? 1 : 0;
        return 0;
      }
      case kAudioUnitProperty_MaximumFramesPerSlice: {
        UInt32 v = 0;
        if (!TakeValue(data, size, &v)) return kAudio_ParamError;
        // Zero would leave no room to pull into, and the limit bounds the pull buffers, which hold
        // this many samples for each channel.
        if (v == 0 || v > kMaxFramesLimit) return kAudioUnitErr_InvalidPropertyValue;
        maxFrames_ = v;
        prepare();
        return 0;
      }
      case kAudioOutputUnitProperty_SetInputCallback:
        return TakeValue(data, size, &inputCallback_) ? 0 : kAudio_ParamError;
      case kAudioUnitProperty_SetRenderCallback: {
        AURenderCallbackStruct cb{};
        if (!TakeValue(data, size, &cb)) return kAudio_ParamError;
        renderCallback_ = cb;
        // The callback and the connection exclude each other, and the last one set wins. Clearing
        // the callback with a null inputProc leaves a connection in place.
        if (cb.inputProc) connection_ = AudioUnitConnection{};
        return 0;
      }
      case kAudioUnitProperty_MakeConnection: {
        AudioUnitConnection c{};
        // The unit cannot be its own source: render() produces nothing on bus 0 and answers on bus
        // 1 only inside the input callback, which is over when output is pulled.
        if (!TakeValue(data, size, &c) || c.sourceAudioUnit == this) return kAudio_ParamError;
        connection_ = c;
        if (c.sourceAudioUnit) renderCallback_ = AURenderCallbackStruct{};
        return 0;
      }
      case kAudioUnitProperty_StreamFormat: {
        AudioStreamBasicDescription f{};
        if (!TakeValue(data, size, &f)) return kAudio_ParamError;
        // Only the two sides that face the client can be set. Past this test the element alone
        // tells them apart.
        const bool clientSide = (scope == kAudioUnitScope_Input && element == 0) ||
                                (scope == kAudioUnitScope_Output && element == 1);
        if (!clientSide) return kAudioUnitErr_PropertyNotWritable;
        // The unit converts no rate: the client side runs at the device's.
        if (!IsClientFormat(f) || (deviceRate_ > 0 && f.mSampleRate != deviceRate_))
          return kAudioUnitErr_FormatNotSupported;
        (element == 0 ? outClient_ : inClient_) = f;
        (element == 0 ? outChannelsChosen_ : inChannelsChosen_) = true;
        prepare();
        return 0;
      }
      case kAudioOutputUnitProperty_ChannelMap: {
        // Entry i names the device channel that fills client buffer i, so the size must be a whole
        // number of SInt32 entries.
        if (size % sizeof(SInt32) != 0 || size / sizeof(SInt32) > kMaxChannels) return kAudio_ParamError;
        std::vector<SInt32> map(size / sizeof(SInt32));
        if (size) std::memcpy(map.data(), data, size);
        // An entry of -1 asks for silence. The check runs on a local copy, so a bad entry leaves
        // the old map in force. An entry beyond the device's channels is accepted and gives
        // silence in render().
        for (SInt32 m : map)
          if (m < -1) return kAudioUnitErr_InvalidPropertyValue;
        channelMap_ = std::move(map);
        return 0;
      }
      case kAudioDevicePropertyBufferFrameSize: {
        if (device_ == kAudioObjectUnknown) return kAudioOutputUnitErr_InvalidDevice;
        UInt32 frames = 0;
        if (!TakeValue(data, size, &frames)) return kAudio_ParamError;
        const AudioObjectPropertyAddress a{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
        // Allowed while running, since this changes the device and no field that the IO thread
        // reads.
        return AudioObjectSetPropertyData(device_, &a, 0, nullptr, sizeof frames, &frames);
      }
      default:
        return kAudioUnitErr_InvalidProperty;
    }
  }

  OSStatus render(AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32 bus, UInt32 frames,
                  AudioBufferList* ioData) override {
    // Bus 0 is a known bus but has nothing to hand out, since its frames go straight to the
    // device; other numbers do not exist.
    if (bus != 1) return bus == 0 ? kAudioUnitErr_CannotDoInCurrentContext : kAudioUnitErr_InvalidElement;
    const CycleInput* cycle = tCycle;
    // The unit is compared too, because the callback of one output unit may ask another one to
    // render on the same thread.
    if (!cycle || cycle->unit != this) return kAudioUnitErr_CannotDoInCurrentContext;
    // Asking for fewer frames than the cycle has is fine. Each call reads from the cycle's first
    // frame, so a second call gets the same samples again, not the next ones.
    if (frames > cycle->frames || frames > maxFrames_) return kAudioUnitErr_TooManyFramesToProcess;
    const std::size_t bytes = static_cast<std::size_t>(frames) * 4;
    // The client's buffers hold one channel each. All are checked before any is written, so a
    // refused call leaves them untouched.
    for (UInt32 i = 0; i < ioData->mNumberBuffers; ++i) {
      const AudioBuffer& b = ioData->mBuffers[i];
      if (!b.mData || b.mNumberChannels != 1 || b.mDataByteSize < bytes) return kAudio_ParamError;
    }
    for (UInt32 i = 0; i < ioData->mNumberBuffers; ++i) {
      auto* dst = static_cast<float*>(ioData->mBuffers[i].mData);
      // Without a map, buffer i takes device channel i. With the map {1, 0} the first two channels
      // swap places, and a third buffer, past the end of the map, gets -1 and so silence.
      const SInt32 source = channelMap_.empty() ? static_cast<SInt32>(i)
                                                : (i < channelMap_.size() ? channelMap_[i] : -1);
      const float* src = nullptr;
      UInt32 stride = 0;
      if (source >= 0) locate(cycle->input, static_cast<UInt32>(source), frames, &src, &stride);
      if (!src) {
        std::memset(dst, 0, bytes);
        continue;
      }
      // The source is interleaved and the destination is not, so each step skips the other
      // channels of the device buffer.
      for (UInt32 f = 0; f < frames; ++f) dst[f] = src[static_cast<std::size_t>(f) * stride];
    }
    return 0;
  }

  OSStatus start() override {
    if (!initialized_) return kAudioUnitErr_Uninitialized;
    // Starting a running unit succeeds without registering a second proc.
    if (running_.load()) return 0;
    if (device_ == kAudioObjectUnknown) return kAudioOutputUnitErr_InvalidDevice;
    // The device may have changed its rate or channels since it was chosen.
    if (readDevice(device_, &deviceRate_, &deviceIn_, &deviceOut_) != 0) return kAudioOutputUnitErr_InvalidDevice;
    // Comes before prepare(), because the channel count settled here sizes the pull buffers.
    adoptDeviceFormats();
    prepare();
    // Cleared while no proc exists; from the first cycle on this flag belongs to the IO thread.
    originSet_ = false;
    AudioDeviceIOProcID proc = nullptr;
    OSStatus status = AudioDeviceCreateIOProcID(device_, &OutputUnit::IOProc, this, &proc);
    if (status != 0) return status;
    procID_ = proc;
    procDevice_ = device_;
    // Set before the device starts, since IOProc skips every cycle while it is false. The release
    // store pairs with the acquire load there, so the IO thread sees the settings written above.
    running_.store(true, std::memory_order_release);
    status = AudioDeviceStart(device_, proc);
    // Undoes the registration, so that the unit is stopped again and a later start() can try
    // afresh.
    if (status != 0) {
      running_.store(false);
      AudioDeviceDestroyIOProcID(procDevice_, procID_);
      procID_ = nullptr;
      return status;
    }
    return 0;
  }

  OSStatus stop() override {
    // The registered proc, not running_, shows whether there is something to undo. This makes a
    // repeated stop, or one on a unit never started, succeed.
    if (!procID_) return 0;
    // Cleared first, so cycles that begin from here on return at once while the device is being
    // stopped.
    running_.store(false, std::memory_order_release);
    OSStatus status = AudioDeviceStop(procDevice_, procID_);
    // Destroying the proc waits for a cycle in flight: afterwards the IO
    // thread no longer reaches this unit.
    AudioDeviceDestroyIOProcID(procDevice_, procID_);
    procID_ = nullptr;
    // A device that went away has stopped already.
    if (status == kAudioHardwareBadDeviceError || status == kAudioHardwareBadObjectError ||
        status == kAudioHardwareNotRunningError)
      status = 0;
    return status;
  }

 private:
  // Which (scope, element) a property lives on.
  OSStatus checkAddress(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) const {
    // Scope is judged before the property and the element last, so a call with several errors
    // reports the first in that order.
    if (scope != kAudioUnitScope_Global && scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output)
      return kAudioUnitErr_InvalidScope;
    switch (id) {
      case kAudioOutputUnitProperty_EnableIO:
        if (scope == kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        return (scope == kAudioUnitScope_Input && element == 1) || (scope == kAudioUnitScope_Output && element == 0)
                   ? 0
                   : kAudioUnitErr_InvalidElement;
      case kAudioOutputUnitProperty_CurrentDevice:
      case kAudioOutputUnitProperty_IsRunning:
      case kAudioOutputUnitProperty_StartTimestampsAtZero:
      case kAudioUnitProperty_MaximumFramesPerSlice:
      case kAudioOutputUnitProperty_SetInputCallback:
      case kAudioDevicePropertyBufferFrameSize:
        // The element is not looked at for global properties.
        return scope == kAudioUnitScope_Global ? 0 : kAudioUnitErr_InvalidScope;
      case kAudioUnitProperty_SetRenderCallback:
      case kAudioUnitProperty_MakeConnection:
        if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
        return element == 0 ? 0 : kAudioUnitErr_InvalidElement;
      case kAudioUnitProperty_StreamFormat:
        if (scope == kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        return element <= 1 ? 0 : kAudioUnitErr_InvalidElement;
      case kAudioOutputUnitProperty_ChannelMap:
        if (scope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidScope;
        return element == 1 ? 0 : kAudioUnitErr_InvalidElement;
      default:
        return kAudioUnitErr_InvalidProperty;
    }
  }

  // The device's nominal rate and the channels of each direction; an
  // object without a nominal rate is no device.
  static OSStatus readDevice(AudioDeviceID device, Float64* rate, UInt32* in, UInt32* out) {
    AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    // Results are written only once the rate has been accepted. start() relies on this: it passes
    // its own fields, which keep their old values when the device cannot be read.
    Float64 r = 0;
    UInt32 size = sizeof r;
    // The range test is written in the negative so that a NaN rate fails it as well.
    if (device == kAudioObjectUnknown || AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &r) != 0 ||
        size != sizeof r || !(r > 0 && r <= 1e6))
      return kAudioOutputUnitErr_InvalidDevice;
    *rate = r;
    *in = CountChannels(device, kAudioObjectPropertyScopeInput);
    *out = CountChannels(device, kAudioObjectPropertyScopeOutput);
    return 0;
  }

  // A direction whose configuration cannot be read counts as having no channels, which does not
  // make the device invalid.
  static UInt32 CountChannels(AudioDeviceID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, scope, 0};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != 0 || size < offsetof(AudioBufferList, mBuffers))
      return 0;
    // At least one full AudioBufferList is allocated, even when the device reports only a header
    // with no buffers, so the cast below has a complete object to view.
    std::vector<unsigned char> bytes(std::max<std::size_t>(size, sizeof(AudioBufferList)));
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes.data()) != 0) return 0;
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    const std::size_t fits = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    // Summed in 64 bits so that large 32-bit counts cannot wrap before the result is capped at
    // kMaxChannels.
    UInt64 channels = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(list->mNumberBuffers, fits); ++i)
      channels += list->mBuffers[i].mNumberChannels;
    return static_cast<UInt32>(std::min<UInt64>(channels, kMaxChannels));
  }

  OSStatus setDevice(AudioDeviceID device) {
    Float64 rate = 0;
    UInt32 in = 0, out = 0;
    // Read into locals first, so a refused device leaves the previous one and its formats in
    // place.
    OSStatus status = readDevice(device, &rate, &in, &out);
    if (status != 0) return status;
    device_ = device;
    deviceRate_ = rate;
    deviceIn_ = in;
    deviceOut_ = out;
    adoptDeviceFormats();
    prepare();
    return 0;
  }

  // The client sides follow the device's rate; a side whose channels the
  // client never chose has the device's.
  void adoptDeviceFormats() {
    // A device without channels in this direction still gets a one-channel format. A client that
    // chose 2 channels keeps 2 across a change of device, while the rate always becomes the
    // device's.
    inClient_ = ClientFormat(deviceRate_, inChannelsChosen_ ? inClient_.mChannelsPerFrame : std::max(deviceIn_, 1u));
    outClient_ =
        ClientFormat(deviceRate_, outChannelsChosen_ ? outClient_.mChannelsPerFrame : std::max(deviceOut_, 1u));
  }

  // The buffers the output side pulls into (not while running).
  void prepare() {
    // Replacing the buffers while the IO thread pulls into them would take the memory from under
    // it. Before initialization there is no use for them, and initialize() calls this again.
    if (!initialized_ || running_.load()) return;
    const UInt32 channels = std::max<UInt32>(outClient_.mChannelsPerFrame, 1);
    // Each channel has its own run of maxFrames_ samples: 2 channels of 4096 frames take 8192
    // floats, with channel 1 starting at sample 4096.
    pullSamples_.assign(static_cast<std::size_t>(channels) * maxFrames_, 0.0f);
    pullList_ = MakeList(pullListStorage_, channels);
  }

  // Device channel `channel` of a cycle's input: where its first sample is
  // and the distance between its samples; null when the input has no such
  // channel or its buffer holds fewer frames.
  static void locate(const AudioBufferList* input, UInt32 channel, UInt32 frames, const float** out, UInt32* stride) {
    *out = nullptr;
    // The number of the first device channel in the buffer at hand. With two 2-channel buffers,
    // channel 3 is found in the second, where first is 2: its samples start at offset 1 and lie 2
    // apart.
    UInt32 first = 0;
    for (UInt32 b = 0; input && b < input->mNumberBuffers; ++b) {
      const AudioBuffer& buffer = input->mBuffers[b];
      if (channel < first + buffer.mNumberChannels) {
        if (!buffer.mData ||
            buffer.mDataByteSize < static_cast<std::size_t>(frames) * buffer.mNumberChannels * sizeof(float))
          return;
        *out = static_cast<const float*>(buffer.mData) + (channel - first);
        *stride = buffer.mNumberChannels;
        return;
      }
      first += buffer.mNumberChannels;
    }
  }

  static OSStatus IOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp* outputTime,
                         void* clientData) {
    auto* self = static_cast<OutputUnit*>(clientData);
    // A cycle may still arrive around start() or stop(); it leaves the buffers as they are.
    if (!self->running_.load(std::memory_order_acquire)) return 0;
    self->cycle(input, inputTime, output, outputTime);
    return 0;
  }

  void cycle(const AudioBufferList* input, const AudioTimeStamp* inputTime, AudioBufferList* output,
             const AudioTimeStamp* outputTime) {
    // The first cycle after a start fixes the origins. If its output time is sample 48000, the
    // callback sees 0, and a cycle at 48512 sees 512. With startAtZero_ off the origin is 0 and
    // the device's times pass unchanged.
    if (!originSet_) {
      originIn_ = startAtZero_ && inputTime ? inputTime->mSampleTime : 0;
      originOut_ = startAtZero_ && outputTime ? outputTime->mSampleTime : 0;
      originSet_ = true;
    }
    if (enableInput_ && inputCallback_.inputProc && inputTime) {
      const UInt32 frames = FramesOf(input);
      // The callback is not run for a cycle without input frames.
      if (frames > 0) {
        const CycleInput current{this, input, frames};
        tCycle = &current;
        AudioTimeStamp time = *inputTime;
        time.mSampleTime -= originIn_;
        AudioUnitRenderActionFlags flags = 0;
        // No buffers are passed: the callback fetches the samples by calling AudioUnitRender on
        // bus 1 with its own list, and that works only until it returns.
        inputCallback_.inputProc(inputCallback_.inputProcRefCon, &flags, &time, 1, frames, nullptr);
        tCycle = nullptr;
      }
    }
    // Runs after the input callback, so what the client captured in this cycle can already go into
    // its output.
    if (enableOutput_ && output && outputTime) produceOutput(output, outputTime);
  }

  void produceOutput(AudioBufferList* output, const AudioTimeStamp* outputTime) {
    // Zeroes each device buffer over its full byte size, not only over the frames of this cycle.
    auto silence = [&] {
      for (UInt32 b = 0; b < output->mNumberBuffers; ++b)
        if (output->mBuffers[b].mData) std::memset(output->mBuffers[b].mData, 0, output->mBuffers[b].mDataByteSize);
    };
    const UInt32 frames = FramesOf(output);
    if (frames == 0) return;
    const UInt32 channels = pullList_ ? pullList_->mNumberBuffers : 0;
    // A cycle longer than maxFrames_ would run past a channel's part of pullSamples_, so it plays
    // silence, as does a unit with no source.
    if (frames > maxFrames_ || channels == 0 || (!renderCallback_.inputProc && !connection_.sourceAudioUnit)) {
      silence();
      return;
    }
    const std::size_t bytes = static_cast<std::size_t>(frames) * 4;
    // Set up anew for each pull, because the source may have changed sizes or pointed mData at its
    // own memory in the last one. The spacing is maxFrames_, however short the cycle is.
    for (UInt32 c = 0; c < channels; ++c) {
      pullList_->mBuffers[c].mNumberChannels = 1;
      pullList_->mBuffers[c].mDataByteSize = static_cast<UInt32>(bytes);
      pullList_->mBuffers[c].mData = pullSamples_.data() + static_cast<std::size_t>(c) * maxFrames_;
    }
    pullList_->mNumberBuffers = channels;
    AudioTimeStamp time = *outputTime;
    time.mSampleTime -= originOut_;
    AudioUnitRenderActionFlags flags = 0;
    // setProperty leaves at most one of the two sources set. The connected unit renders on this
    // same IO thread and gets the same zero-based time as a callback would.
    const OSStatus status =
        renderCallback_.inputProc
            ? renderCallback_.inputProc(renderCallback_.inputProcRefCon, &flags, &time, 0, frames, pullList_)
            : AudioUnitRender(connection_.sourceAudioUnit, &flags, &time, connection_.sourceOutputNumber, frames,
                              pullList_);
    // An error or a short answer plays silence.
    bool whole = status == 0 && pullList_->mNumberBuffers == channels;
    // A buffer may come back with another pointer or size, so each one must still be present and
    // hold the whole cycle before it is read.
    for (UInt32 c = 0; whole && c < channels; ++c)
      whole = pullList_->mBuffers[c].mData && pullList_->mBuffers[c].mDataByteSize >= bytes;
    if (!whole) {
      silence();
      return;
    }
    // Counts on across buffers: with two 2-channel buffers the second one takes client channels 2
    // and 3.
    UInt32 deviceChannel = 0;
    for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
      AudioBuffer& buffer = output->mBuffers[b];
      const UInt32 nch = buffer.mNumberChannels;
      if (nch == 0 || !buffer.mData) continue;
      auto* dst = static_cast<float*>(buffer.mData);
      const UInt32 n = std::min<UInt32>(frames, buffer.mDataByteSize / (4 * nch));
      for (UInt32 j = 0; j < nch; ++j, ++deviceChannel) {
        // Read through mData, not pullSamples_, because the source may have supplied its own
        // memory. Device channels beyond the client's get zeros: one client channel on a 2-channel
        // device plays on the first only and is not spread to both.
        const float* src = deviceChannel < channels ? static_cast<const float*>(pullList_->mBuffers[deviceChannel].mData)
                                                    : nullptr;
        for (UInt32 f = 0; f < n; ++f) dst[static_cast<std::size_t>(f) * nch + j] = src ? src[f] : 0.0f;
      }
    }
  }

  bool initialized_ = false;
  // A new unit plays but does not record; input has to be enabled by the client.
  UInt32 enableInput_ = 0;
  UInt32 enableOutput_ = 1;
  AudioDeviceID device_ = kAudioObjectUnknown;
  Float64 deviceRate_ = 0;
  UInt32 deviceIn_ = 0, deviceOut_ = 0;
  // The rate stays 0 until a device or the client supplies one.
  AudioStreamBasicDescription inClient_ = ClientFormat(0, 1);   // output scope, element 1
  AudioStreamBasicDescription outClient_ = ClientFormat(0, 1);  // input scope, element 0
  // Set once the client writes a format, and never cleared, so its channel count outlasts a change
  // of device.
  bool inChannelsChosen_ = false, outChannelsChosen_ = false;
  std::vector<SInt32> channelMap_;
  AURenderCallbackStruct inputCallback_{};
  AURenderCallbackStruct renderCallback_{};
  AudioUnitConnection connection_{};
  UInt32 maxFrames_ = kDefaultMaxFrames;
  UInt32 startAtZero_ = 1;

  // Written by start() and stop() and read by the IO thread, hence atomic; the plain settings rely
  // on it to stay unchanged during cycles.
  std::atomic<bool> running_{false};
  // Non-null exactly while a proc is registered, which is what stop() goes by.
  AudioDeviceIOProcID procID_ = nullptr;
  // The device procID_ was created on; stopping and destroying the proc need the two together.
  AudioDeviceID procDevice_ = kAudioObjectUnknown;

  // The IO thread's own.
  bool originSet_ = false;
  Float64 originIn_ = 0, originOut_ = 0;
  // Allocated by prepare() while no cycle can run, then used by the IO thread alone. pullList_
  // points into pullListStorage_, so the two must be replaced together.
  std::vector<float> pullSamples_;
  std::vector<unsigned char> pullListStorage_;
  AudioBufferList* pullList_ = nullptr;
};

}  // namespace

// The caller owns the new unit, which has no device and is not initialized.
ComponentInstanceRecord* NewOutputUnit() { return new OutputUnit; }

}  // namespace audiounit::detail
