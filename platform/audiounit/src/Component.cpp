// The component table and the calls that reach a unit.

#include <atomic>

#include "Unit.h"
#include "audiounit/Testing.h"

// Turns the public component and unit calls into virtual calls on ComponentInstanceRecord. A fixed
// table pairs each description with a factory, and the address of a table entry is the handle that
// a search returns and that creating an instance takes back. The instance is a heap object that
// the client owns until it disposes of it. The calls that take a unit check their pointers and
// forward to it, so the rules on scopes, elements and values lie with the unit.
struct OpaqueAudioComponent {
  AudioComponentDescription description;
  ComponentInstanceRecord* (*make)();
};

namespace {

// The order here is the order in which a search yields matches. Clients hold addresses of these
// entries, so the array must stay in one place for the life of the process.
OpaqueAudioComponent gComponents[] = {
    {{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0},
     audiounit::detail::NewOutputUnit},
    {{kAudioUnitType_FormatConverter, kAudioUnitSubType_Varispeed, kAudioUnitManufacturer_Apple, 0, 0},
     audiounit::detail::NewVarispeedUnit},
};
constexpr std::size_t kComponentCount = sizeof gComponents / sizeof gComponents[0];
std::atomic<bool> gOutputHidden{false};

// Affects searches only: a handle found earlier still creates instances, because
// AudioComponentInstanceNew does not ask here.
bool Visible(const OpaqueAudioComponent& c) {
  return !(gOutputHidden.load() && c.description.componentSubType == kAudioUnitSubType_HALOutput);
}

// A field of 0 in the description matches any value.
bool Matches(const AudioComponentDescription& have, const AudioComponentDescription& want) {
  auto field = [](OSType h, OSType w) { return w == 0 || h == w; };
  // With a mask of 0 both sides of the flags test are 0, so any flags match; otherwise only the
  // bits in the mask must agree.
  return field(have.componentType, want.componentType) && field(have.componentSubType, want.componentSubType) &&
         field(have.componentManufacturer, want.componentManufacturer) &&
         (have.componentFlags & want.componentFlagsMask) == (want.componentFlags & want.componentFlagsMask);
}

}  // namespace

namespace audiounit::testing {
void SetOutputUnitHidden(bool hidden) { gOutputHidden.store(hidden); }
}  // namespace audiounit::testing

// Resumes one past inComponent, so passing each result back in walks the matches and ends with
// null. A handle that is not in the table yields null too, rather than a restart from the first
// entry.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) {
  if (!inDesc) return nullptr;
  std::size_t i = 0;
  if (inComponent) {
    while (i < kComponentCount && &gComponents[i] != inComponent) ++i;
    if (i == kComponentCount) return nullptr;
    ++i;
  }
  for (; i < kComponentCount; ++i)
    if (Visible(gComponents[i]) && Matches(gComponents[i].description, *inDesc)) return &gComponents[i];
  return nullptr;
}

OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDesc) {
  if (!inComponent || !outDesc) return kAudio_ParamError;
  *outDesc = inComponent->description;
  return 0;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
  if (!outInstance) return kAudio_ParamError;
  *outInstance = nullptr;
  // The handle is compared by address before it is dereferenced, so a pointer that is no table
  // entry is refused without being read.
  bool known = false;
  for (auto& c : gComponents) known = known || &c == inComponent;
  if (!known) return kAudio_ParamError;
  ComponentInstanceRecord* unit = inComponent->make();
  // The factories take no arguments, so the description can only reach the unit here, after
  // construction.
  unit->description = inComponent->description;
  *outInstance = unit;
  return 0;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
  if (!inInstance) return kAudio_ParamError;
  // The IO thread may be calling into a started output unit, so it has to stop before its state is
  // torn down and deleted.
  if (inInstance->isOutputUnit()) inInstance->stop();
  inInstance->uninitialize();
  delete inInstance;
  return 0;
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) { return inUnit ? inUnit->initialize() : kAudio_ParamError; }

OSStatus AudioUnitUninitialize(AudioUnit inUnit) { return inUnit ? inUnit->uninitialize() : kAudio_ParamError; }

OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, UInt32* outDataSize, Boolean* outWritable) {
  if (!inUnit) return kAudio_ParamError;
  // The unit writes through both pointers unconditionally, while the caller may pass null for
  // either; locals bridge the two and leave the caller's values alone on failure.
  UInt32 size = 0;
  Boolean writable = false;
  OSStatus status = inUnit->getPropertyInfo(inID, inScope, inElement, &size, &writable);
  if (status != 0) return status;
  if (outDataSize) *outDataSize = size;
  if (outWritable) *outWritable = writable;
  return 0;
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  if (!inUnit || !outData || !ioDataSize) return kAudio_ParamError;
  return inUnit->getProperty(inID, inScope, inElement, outData, ioDataSize);
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  // Null data of size 0 passes here, and the unit decides whether it means anything.
  if (!inUnit || (!inData && inDataSize != 0)) return kAudio_ParamError;
  return inUnit->setProperty(inID, inScope, inElement, inData, inDataSize);
}

OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue) {
  if (!inUnit || !outValue) return kAudio_ParamError;
  return inUnit->getParameter(inID, inScope, inElement, outValue);
}

OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue, UInt32) {
  // The last argument is dropped, so the unit applies the value without knowing of it.
  if (!inUnit) return kAudio_ParamError;
  return inUnit->setParameter(inID, inScope, inElement, inValue);
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber, UInt32 inNumberFrames,
                         AudioBufferList* ioData) {
  if (!inUnit || !inTimeStamp || !ioData) return kAudio_ParamError;
  // Flags are optional for the caller but not for the unit, which gets this local instead of null.
  AudioUnitRenderActionFlags none = 0;
  return inUnit->render(ioActionFlags ? ioActionFlags : &none, inTimeStamp, inOutputBusNumber, inNumberFrames,
                        ioData);
}

// Scope and element are ignored: the whole unit is reset.
OSStatus AudioUnitReset(AudioUnit inUnit, AudioUnitScope, AudioUnitElement) {
  return inUnit ? inUnit->reset() : kAudio_ParamError;
}

OSStatus AudioOutputUnitStart(AudioUnit ci) { return ci ? ci->start() : kAudio_ParamError; }

OSStatus AudioOutputUnitStop(AudioUnit ci) { return ci ? ci->stop() : kAudio_ParamError; }
