// The varispeed converter: resamples its input (pulled from its render
// callback or connected unit) to its output rate with libsamplerate,
// scaled by the playback rate: output frames per input frame =
// (output rate / input rate) / playback rate.
//
// Upstream is pulled in slices of at most 4096 frames whose sample times
// follow on from each other, starting at the time of the first render
// after an initialise or reset. Everything the render path uses is made at
// initialise; render allocates nothing.

#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "Unit.h"

namespace audiounit::detail {
namespace {

// Upper bound in frames of a single upstream pull. The buffers at initialise are sized from it:
// one slice per channel in pulled_, two slices in the fifo.
constexpr UInt32 kPullSlice = 4096;
constexpr UInt32 kVarispeedDefaultMaxFrames = 4096;
constexpr float kMinRate = 0.25f, kMaxRate = 4.0f;

// Control calls store formats, source and rate; initialize() turns them into a converter and
// buffers, and render() then loops between pull(), which appends upstream audio to fifo_, and
// src_process, which moves it into produced_. Both of those are interleaved because libsamplerate
// works that way, while the caller's and upstream's buffers hold one channel each, so samples are
// interleaved in pull() and split again at the end of render().
class VarispeedUnit final : public ComponentInstanceRecord {
 public:
  ~VarispeedUnit() override { release(); }

  OSStatus initialize() override {
    if (initialized_) return 0;
    // The two formats are set separately and may disagree in between, so the channel counts are
    // compared only here. The converter changes the rate, not the number of channels.
    if (inFormat_.mChannelsPerFrame != outFormat_.mChannelsPerFrame) return kAudioUnitErr_FormatNotSupported;
    const UInt32 channels = inFormat_.mChannelsPerFrame;
    int error = 0;
    state_ = src_new(SRC_SINC_FASTEST, static_cast<int>(channels), &error);
    if (!state_) return kAudioUnitErr_FailedInitialization;
    // From here on channels_, not the formats, gives the layout of every buffer. setProperty
    // refuses a format with another channel count while initialised, which keeps the two equal.
    channels_ = channels;
    pulled_.assign(static_cast<std::size_t>(channels) * kPullSlice, 0.0f);
    pullList_ = MakeList(pullListStorage_, channels);
    // Two slices of room: a pull of a full slice still fits behind up to 4096 unused frames.
    fifo_.assign(static_cast<std::size_t>(channels) * 2 * kPullSlice, 0.0f);
    // Sized by maxFrames_, so that value must not change while initialised; setProperty refuses it
    // and render() rejects larger requests.
    produced_.assign(static_cast<std::size_t>(channels) * maxFrames_, 0.0f);
    initialized_ = true;
    reset();
    return 0;
  }

  OSStatus uninitialize() override {
    release();
    return 0;
  }

  // Drops the converter's history and the unused input together, and makes the next render take
  // its start time from the caller again. The source, formats and playback rate stay as they are.
  OSStatus reset() override {
    if (state_) src_reset(state_);
    fifoFrames_ = 0;
    timeKnown_ = false;
    return 0;
  }

  OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, UInt32* outSize,
                           Boolean* outWritable) override {
    // A wrong scope, element or property returns before either output is written.
    OSStatus status = checkAddress(id, scope, element);
    if (status != 0) return status;
    *outWritable = true;
    *outSize = id == kAudioUnitProperty_StreamFormat         ? sizeof(AudioStreamBasicDescription)
               : id == kAudioUnitProperty_SetRenderCallback ? sizeof(AURenderCallbackStruct)
               : id == kAudioUnitProperty_MakeConnection    ? sizeof(AudioUnitConnection)
                                                            : sizeof(UInt32);
    return 0;
  }

  OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* out,
                       UInt32* ioSize) override {
    OSStatus status = checkAddress(id, scope, element);
    if (status != 0) return status;
    switch (id) {
      case kAudioUnitProperty_StreamFormat:
        return AnswerValue(scope == kAudioUnitScope_Input ? inFormat_ : outFormat_, out, ioSize);
      case kAudioUnitProperty_MaximumFramesPerSlice:
        return AnswerValue<UInt32>(maxFrames_, out, ioSize);
      case kAudioUnitProperty_SetRenderCallback:
        return AnswerValue(callback_, out, ioSize);
      case kAudioUnitProperty_MakeConnection:
        return AnswerValue(connection_, out, ioSize);
      default:
        return kAudioUnitErr_InvalidProperty;
    }
  }

  // The address is checked first, then the data pointer, then the exact size, and a member is
  // assigned only after its value has passed, so a refused write leaves the old setting in place.
  OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                       UInt32 size) override {
    OSStatus status = checkAddress(id, scope, element);
    if (status != 0) return status;
    if (!data) return kAudio_ParamError;
    switch (id) {
      case kAudioUnitProperty_StreamFormat: {
        AudioStreamBasicDescription f{};
        if (!TakeValue(data, size, &f)) return kAudio_ParamError;
        if (!IsClientFormat(f)) return kAudioUnitErr_FormatNotSupported;
        // Once initialised the channels stay; a new rate is taken at once.
        if (initialized_ && f.mChannelsPerFrame != channels_) return kAudioUnitErr_Initialized;
        (scope == kAudioUnitScope_Input ? inFormat_ : outFormat_) = f;
        return 0;
      }
      case kAudioUnitProperty_MaximumFramesPerSlice: {
        UInt32 v = 0;
        if (!TakeValue(data, size, &v)) return kAudio_ParamError;
        if (v == 0 || v > kMaxFramesLimit) return kAudioUnitErr_InvalidPropertyValue;
        // produced_ was sized from the old value at initialise, so a larger one would let render()
        // write past its end.
        if (initialized_) return kAudioUnitErr_Initialized;
        maxFrames_ = v;
        return 0;
      }
      case kAudioUnitProperty_SetRenderCallback: {
        AURenderCallbackStruct cb{};
        if (!TakeValue(data, size, &cb)) return kAudio_ParamError;
        callback_ = cb;
        // At most one source is set at a time: a real callback drops the connection, and a real
        // connection drops the callback. Writing a null callback only clears the callback and
        // leaves a connection alone.
        if (cb.inputProc) connection_ = AudioUnitConnection{};
        return 0;
      }
      case kAudioUnitProperty_MakeConnection: {
        AudioUnitConnection c{};
        // A unit connected to itself would call its own render() from within pull() without end.
        if (!TakeValue(data, size, &c) || c.sourceAudioUnit == this) return kAudio_ParamError;
        connection_ = c;
        if (c.sourceAudioUnit) callback_ = AURenderCallbackStruct{};
        return 0;
      }
      default:
        return kAudioUnitErr_InvalidProperty;
    }
  }

  OSStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                        AudioUnitParameterValue* out) override {
    if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    if (element != 0) return kAudioUnitErr_InvalidElement;
    const float rate = rate_.load(std::memory_order_relaxed);
    // Both parameters are views of the one stored rate: a rate of 2 reads as 1200 cents, 0.5 as
    // -1200.
    if (id == kVarispeedParam_PlaybackRate) *out = rate;
    else if (id == kVarispeedParam_PlaybackCents) *out = 1200.0f * std::log2(rate);
    else return kAudioUnitErr_InvalidParameter;
    return 0;
  }

  OSStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                        AudioUnitParameterValue value) override {
    if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    if (element != 0) return kAudioUnitErr_InvalidElement;
    float rate = 0;
    if (id == kVarispeedParam_PlaybackRate) rate = value;
    else if (id == kVarispeedParam_PlaybackCents) rate = std::exp2(value / 1200.0f);
    else return kAudioUnitErr_InvalidParameter;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // In cents the range 0.25 to 4 is -2400 to 2400.
    if (!(rate >= kMinRate && rate <= kMaxRate)) return kAudioUnitErr_InvalidPropertyValue;
    rate_.store(rate, std::memory_order_relaxed);
    return 0;
  }

  // Checks everything about the request before touching upstream, then makes up to the asked
  // number of frames in produced_ and copies them out at the end. An error from upstream or the
  // converter returns before that copy, so the caller's buffers are left unwritten.
  OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus, UInt32 frames,
                  AudioBufferList* ioData) override {
    if (bus != 0) return kAudioUnitErr_InvalidElement;
    if (!initialized_) return kAudioUnitErr_Uninitialized;
    if (frames > maxFrames_) return kAudioUnitErr_TooManyFramesToProcess;
    if (!callback_.inputProc && !connection_.sourceAudioUnit) return kAudioUnitErr_NoConnection;
    const std::size_t bytes = static_cast<std::size_t>(frames) * 4;
    if (ioData->mNumberBuffers < channels_) return kAudio_ParamError;
    for (UInt32 c = 0; c < channels_; ++c)
      if (!ioData->mBuffers[c].mData || ioData->mBuffers[c].mDataByteSize < bytes) return kAudio_ParamError;
    // Only the first render after a reset takes the caller's time; later slices count on from it
    // by frames pulled. Starting at 1000, a first pull of 1024 frames makes the next slice start
    // at 2024, whatever the output time is by then.
    if (!timeKnown_) {
      nextInputTime_ = time->mSampleTime;
      timeKnown_ = true;
    }
    // The rate is read once, so one ratio holds for the whole call and a parameter change is heard
    // from the next render. With equal sample rates and a playback rate of 2 the ratio is 0.5.
    const double ratio = (outFormat_.mSampleRate / inFormat_.mSampleRate) / rate_.load(std::memory_order_relaxed);
    if (!src_is_valid_ratio(ratio)) return kAudioUnitErr_InvalidPropertyValue;

    UInt32 made = 0;
    bool progress = true;
    // Upstream is pulled only for what the converter lacks: what is left
    // to make at the ratio, when it has no input left or made nothing of
    // what it had. Pulling ahead would run the input's time ahead of what
    // plays. A converter that keeps making nothing is given up on.
    for (int round = 0; made < frames && round < 64; ++round) {
      if (fifoFrames_ == 0 || !progress) {
        const UInt32 room = 2 * kPullSlice - fifoFrames_;
        // The fifo is full and the converter still made no progress, so more input can't help; the
        // rest of the output becomes silence.
        if (room == 0) break;
        // Output still missing, turned into input frames and rounded up: 512 frames at ratio 0.5
        // want 1024. The clamp asks for at least one frame and never more than the fifo's room or
        // one slice.
        const auto wanted = static_cast<UInt32>(std::ceil((frames - made) / ratio));
        OSStatus status = pull(flags, time, std::clamp<UInt32>(wanted, 1, std::min(room, kPullSlice)));
        if (status != 0) return status;
      }
      SRC_DATA d{};
      d.data_in = fifo_.data();
      d.input_frames = static_cast<long>(fifoFrames_);
      // Each round continues behind the frames already made, counted in interleaved samples.
      d.data_out = produced_.data() + static_cast<std::size_t>(made) * channels_;
      d.output_frames = static_cast<long>(frames - made);
      d.src_ratio = ratio;
      // More input follows in later renders, so the converter must keep its filter history rather
      // than flush it.
      d.end_of_input = 0;
      if (src_process(state_, &d) != 0) return kAudioUnitErr_FailedInitialization;
      const auto used = static_cast<UInt32>(d.input_frames_used);
      // Moves unused frames to the front, since pull() appends at fifoFrames_. The regions can
      // overlap, hence memmove. With nothing used or everything used there is nothing to move.
      if (used > 0 && used < fifoFrames_)
        std::memmove(fifo_.data(), fifo_.data() + static_cast<std::size_t>(used) * channels_,
                     static_cast<std::size_t>(fifoFrames_ - used) * channels_ * sizeof(float));
      fifoFrames_ -= std::min(used, fifoFrames_);
      made += static_cast<UInt32>(d.output_frames_gen);
      progress = used > 0 || d.output_frames_gen > 0;
    }
    for (UInt32 c = 0; c < channels_; ++c) {
      auto* dst = static_cast<float*>(ioData->mBuffers[c].mData);
      for (UInt32 f = 0; f < made; ++f) dst[f] = produced_[static_cast<std::size_t>(f) * channels_ + c];
      // Whatever the loop could not make is zeroed, so the caller gets a full block and a success
      // status.
      if (made < frames) std::memset(dst + made, 0, static_cast<std::size_t>(frames - made) * 4);
      ioData->mBuffers[c].mDataByteSize = static_cast<UInt32>(bytes);
    }
    return 0;
  }

 private:
  // Shared gate for the three property calls. Formats live on the input or output scope, the frame
  // limit on the global scope, and the callback and connection on the input scope only.
  OSStatus checkAddress(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) const {
    if (scope != kAudioUnitScope_Global && scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output)
      return kAudioUnitErr_InvalidScope;
    switch (id) {
      case kAudioUnitProperty_StreamFormat:
        if (scope == kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
        return element == 0 ? 0 : kAudioUnitErr_InvalidElement;
      case kAudioUnitProperty_MaximumFramesPerSlice:
        return scope == kAudioUnitScope_Global ? 0 : kAudioUnitErr_InvalidScope;
      case kAudioUnitProperty_SetRenderCallback:
      case kAudioUnitProperty_MakeConnection:
        if (scope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
        return element == 0 ? 0 : kAudioUnitErr_InvalidElement;
      default:
        return kAudioUnitErr_InvalidProperty;
    }
  }

  // One slice from upstream, appended (interleaved) to the fifo.
  OSStatus pull(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* outputTime, UInt32 n) {
    const std::size_t bytes = static_cast<std::size_t>(n) * 4;
    // The list is filled in afresh for every pull, because upstream may have changed the sizes,
    // the count or the data pointers in the previous one.
    for (UInt32 c = 0; c < channels_; ++c) {
      pullList_->mBuffers[c].mNumberChannels = 1;
      pullList_->mBuffers[c].mDataByteSize = static_cast<UInt32>(bytes);
      pullList_->mBuffers[c].mData = pulled_.data() + static_cast<std::size_t>(c) * kPullSlice;
    }
    pullList_->mNumberBuffers = channels_;
    AudioTimeStamp time = *outputTime;
    time.mSampleTime = nextInputTime_;
    time.mFlags |= kAudioTimeStampSampleTimeValid;
    const OSStatus status = callback_.inputProc
                                ? callback_.inputProc(callback_.inputProcRefCon, flags, &time, 0, n, pullList_)
                                : AudioUnitRender(connection_.sourceAudioUnit, flags, &time,
                                                  connection_.sourceOutputNumber, n, pullList_);
    if (status != 0) return status;
    // Reads through the list rather than pulled_, so an upstream that points mData at its own
    // memory works too. Missing buffers and short ones are padded with silence: with n 471 and
    // 1200 bytes delivered, 300 frames are copied and 171 are zero.
    for (UInt32 c = 0; c < channels_; ++c) {
      const AudioBuffer& b = pullList_->mBuffers[c];
      const float* src = c < pullList_->mNumberBuffers ? static_cast<const float*>(b.mData) : nullptr;
      const UInt32 have = src ? std::min<UInt32>(n, b.mDataByteSize / 4) : 0;
      // First sample of channel c in the first free frame: with 10 frames held and 2 channels,
      // channel 1 starts at index 21 and steps by 2.
      float* dst = fifo_.data() + static_cast<std::size_t>(fifoFrames_) * channels_ + c;
      for (UInt32 f = 0; f < n; ++f) dst[static_cast<std::size_t>(f) * channels_] = f < have ? src[f] : 0.0f;
    }
    // Both advance by the frames asked for, not those delivered, so padding counts as input time.
    fifoFrames_ += n;
    nextInputTime_ += n;
    return 0;
  }

  // src_delete returns null, which clears state_ and makes a second call harmless. The vectors
  // keep their memory until the next initialise or destruction.
  void release() {
    if (state_) state_ = src_delete(state_);
    initialized_ = false;
  }

  bool initialized_ = false;
  AudioStreamBasicDescription inFormat_ = ClientFormat(44100, 2);
  AudioStreamBasicDescription outFormat_ = ClientFormat(44100, 2);
  UInt32 maxFrames_ = kVarispeedDefaultMaxFrames;
  AURenderCallbackStruct callback_{};
  AudioUnitConnection connection_{};
  std::atomic<float> rate_{1.0f};

  // Made at initialise; the render path's own.
  SRC_STATE* state_ = nullptr;
  UInt32 channels_ = 0;
  std::vector<float> pulled_;
  std::vector<unsigned char> pullListStorage_;
  AudioBufferList* pullList_ = nullptr;
  std::vector<float> fifo_;  // interleaved, what the converter has not used yet
  UInt32 fifoFrames_ = 0;
  std::vector<float> produced_;  // interleaved output
  bool timeKnown_ = false;
  Float64 nextInputTime_ = 0;
};

}  // namespace

// The caller owns the new unit; the base's virtual destructor lets it be deleted through the
// returned pointer.
ComponentInstanceRecord* NewVarispeedUnit() { return new VarispeedUnit; }

}  // namespace audiounit::detail
