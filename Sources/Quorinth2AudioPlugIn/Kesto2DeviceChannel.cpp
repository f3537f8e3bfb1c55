/*
 * Implements the shared part of the channel objects, the digital inputs and the analog inputs.
 * Property calls arrive with an address and an envelope, are checked, and then run a setter that
 * stores the value, may send it through the unit's command set, and tells the host. Hardware
 * packets and recalled settings run the same setters with a different change context, which
 * decides about sending and the dirty mark. An analog input passes what belongs to its
 * preamplifier down to its sub-channel, and a status of kWho from there means the search goes on.
 * Names are built on request from the index, the unit's counts, the format and the rate.
 */
#include "Kesto2DeviceChannel.h"

#include "Kesto2DeviceChannelSupport.h"
#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystemEnvelope.h"

using namespace kesto2channel;

namespace {

// Both createDigitalChannelName and digitalRateChanged depend on this test. They have to agree on
// the module types, or a name would change with the rate while the host is not told to read it
// again.
bool IsRateDependentModule(UInt32 moduleType) { return moduleType == 7 || moduleType == 11; }

}  // namespace

// ===========================================================================
// Kesto2DeviceChannel

Kesto2DeviceChannel::Kesto2DeviceChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                         Kesto2TAudioDevice* unit)
    : unit_(unit), moduleType_(moduleType), moduleChannel_(moduleChannel), moduleSlot_(moduleSlot) {}

Kesto2DeviceChannel::~Kesto2DeviceChannel() = default;

// The end of the chain for sets: kWho says that the selector is not served here. The analog input
// relies on the same status from its preamplifier to tell "not mine" from a real failure such as
// kNope.
OSStatus Kesto2DeviceChannel::_customPropertySetPropertyData(AudioObjectID, pid_t, const AudioObjectPropertyAddress*,
                                                             UInt32, const void*, UInt32, const void*) {
  return kWho;
}

bool Kesto2DeviceChannel::_customPropertyHasProperty(AudioObjectID, pid_t, const AudioObjectPropertyAddress*) const {
  return false;
}

// Serves the two properties that come from construction alone, and is the last stop for the gets
// of the derived classes. Those have already run checkGetRequest when they hand over, so a call
// from them passes the test a second time with the same result.
OSStatus Kesto2DeviceChannel::_customPropertyGetPropertyData(AudioObjectID, pid_t,
                                                             const AudioObjectPropertyAddress* address, UInt32,
                                                             const void*, UInt32 dataSize, UInt32* outSize,
                                                             void* outData) const {
  if (const OSStatus status = checkGetRequest(address, dataSize, outSize, outData)) return status;
  switch (address->mSelector) {
    case kZelnarCustomProperty_ModuleIndex:
      return WriteUInt32(outSize, outData, moduleSlot_);
    case kZelnarCustomProperty_ModuleType:
      return WriteUInt32(outSize, outData, moduleType_);
    default:
      return kWho;
  }
}

// Orders by kind, then slot, then module channel. Only analog against non-analog counts as kind,
// so AES and optical channels of one slot stay in module channel order. For example, an analog
// channel 0 in slot 1 comes before an AES channel 0 in slot 0. The device channel indexes follow
// from this order, so changing it renumbers the channels the host sees.
bool Kesto2DeviceChannel::operator<(const Kesto2DeviceChannel& other) const {
  const bool analog = deviceChannelType() == kChannelTypeAnalog;
  const bool otherAnalog = other.deviceChannelType() == kChannelTypeAnalog;
  if (analog != otherAnalog) return analog;
  if (moduleSlot_ != other.moduleSlot_) return moduleSlot_ < other.moduleSlot_;
  return moduleChannel_ < other.moduleChannel_;
}

// Returns a created copy even for this fixed text, because callers release whatever name they get.
CFStringRef Kesto2DeviceChannel::createChannelName() const { return CFStringCreateCopy(kCFAllocatorDefault, CFSTR("N/A")); }

// A null on either side answers false, which makes it tie with any channel. A list handed to a
// sort should hold no nulls, since such ties do not form a consistent order.
bool Kesto2DeviceChannel::compare(Kesto2DeviceChannel* a, Kesto2DeviceChannel* b) {
  if (a == nullptr || b == nullptr) return false;
  return *a < *b;
}

void Kesto2DeviceChannel::setDeviceChannelIndex(int index) {
  // Writes the field of each channel in the chain directly instead of going through the virtual
  // deviceChannelIndex(), which a sub-channel may answer in its own way.
  for (Kesto2DeviceChannel* c = this; c != nullptr; c = c->subChannel_.get()) c->deviceChannelIndex_ = index;
}

void Kesto2DeviceChannel::attachSubChannel(std::unique_ptr<Kesto2DeviceChannel> sub) {
  subChannel_ = std::move(sub);
  // A channel that has no index yet hands down -1. That is harmless, because the later
  // setDeviceChannelIndex walks the chain and sets the sub-channel too. A null argument simply
  // leaves the channel without a sub-channel.
  if (subChannel_) subChannel_->setDeviceChannelIndex(deviceChannelIndex_);
}

// Pointers obtained earlier from subChannel() or micPreChannel() dangle after this call, so
// callers must fetch them again.
void Kesto2DeviceChannel::deleteSubChannel() { subChannel_.reset(); }

// Also null when the unit's command set is not a Kesto2TCommand. changeSetting then skips the send
// but still stores the value, posts its notices and updates the dirty flag.
Kesto2TCommand* Kesto2DeviceChannel::getCommand() const {
  return unit_ != nullptr ? dynamic_cast<Kesto2TCommand*>(unit_->getCommand()) : nullptr;
}

void Kesto2DeviceChannel::_notifyPropertyChange(const AudioObjectPropertyAddress& address) const {
  if (unit_ != nullptr) unit_->_notifyPropertyChange(unit_->getAudioObjectID(), address);
}

void Kesto2DeviceChannel::notifyOwn(FourCharCode selector) const {
  // Elements count from 1 because element 0 stands for the whole scope in Core Audio, so the
  // channel with index 2 is announced as element 3.
  _notifyPropertyChange({selector, scope(), static_cast<UInt32>(deviceChannelIndex() + 1)});
}

// The count is zero-based for naming: the first channel of its kind gets 0 and is shown as number
// 1. Without a unit each channel counts as the first.
UInt32 Kesto2DeviceChannel::numberOfPrecedingChannelsMatchingDirectionAndType() const {
  return unit_ != nullptr ? unit_->numberOfPrecedingChannelsMatchingDirectionAndType(this) : 0;
}

UInt32 Kesto2DeviceChannel::numberOfPrecedingDigitalChannelsMatchingDirection() const {
  return unit_ != nullptr ? unit_->numberOfPrecedingDigitalChannelsMatchingDirection(this) : 0;
}

bool Kesto2DeviceChannel::isMultiUnit() const { return unit_ != nullptr && unit_->isMultiUnit(); }

UInt32 Kesto2DeviceChannel::deviceIndex() const { return unit_ != nullptr ? unit_->getRole().unitIndex : 0; }

// Owns the plain name until it is either returned or replaced by the lettered one, so exactly one
// string reaches the caller. The cast finds out whether this is an input, as outputs have no
// custom label and take the letter whenever there are several units.
CFStringRef Kesto2DeviceChannel::createDisplayName() const {
  CFStringRef name = createChannelName();
  if (name == nullptr) return nullptr;
  const auto* input = dynamic_cast<const Kesto2DeviceInputChannel*>(this);
  if (!isMultiUnit() || (input != nullptr && input->labelIsCustom())) return name;
  // With unit index 1 the name "Analog 3" becomes "B Analog 3". The new string carries its own
  // text, so the plain name can be released right after.
  CFStringRef lettered = CreateFormatted("%c %@", static_cast<int>('A' + deviceIndex()), name);
  CFRelease(name);
  return lettered;
}

AudioObjectPropertyScope Kesto2DeviceChannel::scope() const {
  return isInput() ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
}

// The test for a negative index matters: an index of -1 converted to UInt32 and increased by one
// wraps to 0, and a channel not yet numbered would then claim the element of the whole scope.
bool Kesto2DeviceChannel::addressIsOwn(const AudioObjectPropertyAddress* address) const {
  const int index = deviceChannelIndex();
  return address != nullptr && index >= 0 && address->mScope == scope() &&
         address->mElement == static_cast<UInt32>(index) + 1;
}

OSStatus Kesto2DeviceChannel::checkGetRequest(const AudioObjectPropertyAddress* address, UInt32 dataSize,
                                              const UInt32* outSize, const void* outData) const {
  // The address is tested before the buffers, so a request for another channel gets kWho even when
  // its buffers are unusable. After a result of 0 the caller may read address, outSize and outData
  // without further null tests.
  if (!addressIsOwn(address)) return kWho;
  if (dataSize != kEnvelopeSize || outData == nullptr || outSize == nullptr) return kNope;
  return 0;
}

bool Kesto2DeviceChannel::packetIsOwn(const _Quorinth2DriverCommandPacket* packet) const {
  // The index test keeps a channel that has not been numbered yet from accepting a packet.
  return packet != nullptr && deviceChannelIndex() >= 0 && packet->index1 == deviceChannelIndex();
}

// Hands the decision to the unit's class, so that a channel setting and a unit setting are sent
// under the same rule.
bool Kesto2DeviceChannel::needToSetHardware(_eChangeContext context, bool changed) {
  return ZelnarTBTAudioDevice::needToSetHardware(context, changed);
}

void Kesto2DeviceChannel::updateDirtyFlag(_eChangeContext context, bool changed) const {
  if (unit_ != nullptr) unit_->updateDirtyFlag(context, changed);
}

CFStringRef Kesto2DeviceChannel::createDigitalChannelName(_eKesto2DeviceChannelType type, _OpticalPortFormat format,
                                                          SInt32 smuxLimit) const {
  // On the other module types the number runs over AES and optical channels together: with three
  // digital channels ahead in the same direction the name is "Digital 4". Format and rate play no
  // part there.
  if (!IsRateDependentModule(moduleType_))
    return CreateFormatted("Digital %d", static_cast<int>(numberOfPrecedingDigitalChannelsMatchingDirection() + 1));
  const int n = static_cast<int>(numberOfPrecedingChannelsMatchingDirectionAndType());
  if (type == kChannelTypeAES) return CreateFormatted("AES %d", n + 1);
  if (type == kChannelTypeOptical && format == kOpticalFormatSPDIF) {
    // An optical port has eight channels but S/PDIF carries two, so only the first two of each
    // eight get a name. Counts 0 and 1 give "SPDIF Opt 1" and "SPDIF Opt 2", counts 2 to 7 give
    // "N/A", and count 8 gives m = 0 and 0 + 2 * 1 + 1 = 3, the first channel of the next port.
    const int m = n % 8;
    if (m >= 2) return CFStringCreateCopy(kCFAllocatorDefault, CFSTR("N/A"));
    return CreateFormatted("SPDIF Opt %d", m + 2 * (n / 8) + 1);
  }
  if (type == kChannelTypeOptical && format == kOpticalFormatADAT) {
    // The rate is asked from the unit at the time of naming and not kept here. The comparisons
    // below depend on the rate constants rising with the rate.
    const UInt32 rate = unit_ != nullptr ? unit_->getSampleRate() : kSampleRateNone;
    if (rate <= kSampleRate48000) return CreateFormatted("ADAT %d", n + 1);
    // S/MUX spends two ADAT channels on each audio channel, so only half of the port stays usable.
    // The digital inputs pass a limit of 8 for module channels 4 to 11: channels 4 to 7 are named
    // and 8 to 11 fall through to "N/A".
    if (rate <= kSampleRate96000 && moduleChannel_ < smuxLimit) return CreateFormatted("SMUX %d", n + 1);
  }
  // Reached by an optical channel whose format is not set, by ADAT above 96 kHz and by the ADAT
  // channels beyond the S/MUX limit.
  return CFStringCreateCopy(kCFAllocatorDefault, CFSTR("N/A"));
}

// Meant to be asked of the first channel of a pair, as the second number is just one higher: an
// AES channel with two of its kind ahead gives "AES 3-4". The fallback text must be UTF-8.
CFStringRef Kesto2DeviceChannel::createDigitalPairName(_eKesto2DeviceChannelType type, const char* otherName) const {
  const int n = static_cast<int>(numberOfPrecedingChannelsMatchingDirectionAndType());
  if (type == kChannelTypeAES) return CreateFormatted("AES %d-%d", n + 1, n + 2);
  if (type == kChannelTypeOptical) return CreateFormatted("Optical %d-%d", n + 1, n + 2);
  return CFStringCreateWithCString(kCFAllocatorDefault, otherName, kCFStringEncodingUTF8);
}

bool Kesto2DeviceChannel::digitalHasProperty(const AudioObjectPropertyAddress* address) const {
  return addressIsOwn(address) && address->mSelector == kZelnarCustomProperty_IsAnalog;
}

// Holds the get of both digital sides in one place; the template class forwards its override here.
// Anything but the two selectors below goes on to the module index and type of the base class.
OSStatus Kesto2DeviceChannel::digitalGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                     const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                     const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                                     void* outData) const {
  if (const OSStatus status = checkGetRequest(address, dataSize, outSize, outData)) return status;
  switch (address->mSelector) {
    case kZelnarCustomProperty_IsAnalog:
      return WriteUInt32(outSize, outData, 0);
    case kZelnarCustomProperty_ElementName:
      return WriteCreatedString(outSize, outData, createDisplayName());
    default:
      // The class name in front of the call is needed. A plain virtual call would land in the
      // digital override, which calls this method again without end.
      return Kesto2DeviceChannel::_customPropertyGetPropertyData(objectID, clientPID, address, qualifierSize,
                                                                 qualifier, dataSize, outSize, outData);
  }
}

// Nothing is stored, since the name is worked out on request. The unit must already report the new
// rate when this runs, or a host that reads the name on the notice gets the old one. AES names do
// not depend on the rate and need no notice.
void Kesto2DeviceChannel::digitalRateChanged(_eKesto2DeviceChannelType type) const {
  // The optical names of the combined modules depend on the rate.
  if (IsRateDependentModule(moduleType_) && type == kChannelTypeOptical) notifyOwn(kZelnarCustomProperty_ElementName);
}

void Kesto2DeviceChannel::takeOpticalFormat(_eKesto2DeviceChannelType type, _OpticalPortFormat* field,
                                            _OpticalPortFormat format) const {
  if (type != kChannelTypeOptical || format == *field) return;
  *field = format;
  // Sent after the new format is stored, so that a host reading the name in answer to the notice
  // sees the new one.
  notifyOwn(kZelnarCustomProperty_ElementName);
}

// ===========================================================================
// Kesto2DeviceInputChannel

Kesto2DeviceInputChannel::Kesto2DeviceInputChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                                   Kesto2TAudioDevice* unit)
    : Kesto2DeviceChannel(moduleType, moduleChannel, moduleSlot, unit),
      customLabel_(CFStringCreateCopy(kCFAllocatorDefault, CFSTR(""))) {}

Kesto2DeviceInputChannel::~Kesto2DeviceInputChannel() {
  // CFRelease does not accept null, and the copy made in the constructor or in setCustomLabel can
  // fail.
  if (customLabel_ != nullptr) CFRelease(customLabel_);
}

// Accepts the element name alone. The text read from the envelope is released here on both the
// refused and the accepted path, because setCustomLabel keeps a copy of its own.
OSStatus Kesto2DeviceInputChannel::_customPropertySetPropertyData(AudioObjectID, pid_t,
                                                                  const AudioObjectPropertyAddress* address, UInt32,
                                                                  const void*, UInt32 dataSize, const void* data) {
  if (const OSStatus status = CheckSetRequest(address, dataSize, data)) return status;
  if (address->mSelector != kZelnarCustomProperty_ElementName) return kWho;
  const auto* envelope = static_cast<const CFPropertyListRef*>(data);
  // A null reference inside a buffer of the right size is still not a value, so it is refused
  // before the envelope is read.
  if (*envelope == nullptr) return kNope;
  CFStringRef label = nullptr;
  if (!readStringFromCFPropertyList(envelope, &label)) return kNope;
  if (label == nullptr) return 0;  // no text in the envelope: nothing changes
  // Tested before anything changes, so a refused text leaves the present label in place.
  if (!q2envelope::IsStorableText(label)) {
    CFRelease(label);
    return kNope;
  }
  setCustomLabel(label, _eChangeContext::AppSet);
  CFRelease(label);
  return 0;
}

CFStringRef Kesto2DeviceInputChannel::spdifReplaceName() const {
  return CFStringCreateCopy(kCFAllocatorDefault, CFSTR("Input"));
}

// Shared by the property call and the recall. An empty label is a valid value and removes the
// custom name, after which createChannelName builds the standard one again.
bool Kesto2DeviceInputChannel::setCustomLabel(CFStringRef label, _eChangeContext context) {
  if (label == nullptr || CFGetTypeID(label) != CFStringGetTypeID()) label = CFSTR("");
  // The comparison runs without options and therefore respects case: changing "Vox" to "vox"
  // counts as a change.
  const bool changed = customLabel_ == nullptr || CFStringCompare(label, customLabel_, 0) != kCFCompareEqualTo;
  if (changed) {
    // The copy makes the stored label independent of a mutable string the caller might still edit.
    CFStringRef copy = CFStringCreateCopy(kCFAllocatorDefault, label);
    if (customLabel_ != nullptr) CFRelease(customLabel_);
    customLabel_ = copy;
  }
  updateDirtyFlag(context, changed);
  // Posted even when the label is the same, as changeSetting does by default, so an application
  // that wrote the name gets its notice in either case.
  notifyOwn(kZelnarCustomProperty_ElementName);
  return changed;
}

bool Kesto2DeviceInputChannel::labelIsCustom() const {
  return customLabel_ != nullptr && CFStringGetLength(customLabel_) > 0;
}

void Kesto2DeviceInputChannel::storeCustomLabel(CFMutableDictionaryRef dictionary) const {
  if (dictionary == nullptr) return;
  CFStringRef key = ZelnarStoreKey("Custom Label");
  // The dictionary may come from a sub-channel that has stored a label under the same key. That
  // entry stays, and this channel's label fills the key only when it is free.
  if (!CFDictionaryContainsKey(dictionary, key))
    CFDictionarySetValue(dictionary, key, customLabel_ != nullptr ? customLabel_ : CFSTR(""));
}

// Other contexts leave the label alone. The type is checked here although setCustomLabel checks it
// too, because that method would turn a wrong type into an empty label and erase the present one;
// here a missing or malformed entry changes nothing. A stored empty string does clear the label.
void Kesto2DeviceInputChannel::recallCustomLabel(CFDictionaryRef settings, _eChangeContext context) {
  if (context != _eChangeContext::NonVolatileRecall && context != _eChangeContext::SnapshotFileRecall) return;
  CFTypeRef label = LookUp(settings, "Custom Label");
  if (label != nullptr && CFGetTypeID(label) == CFStringGetTypeID())
    setCustomLabel(static_cast<CFStringRef>(label), context);
}

// ===========================================================================
// Kesto2DeviceDigitalInputChannel

CFMutableDictionaryRef Kesto2DeviceDigitalInputChannel::storeCreate() {
  // Starts from the sub-channel's dictionary if there is one and adds to it, so one dictionary
  // holds the whole chain. Ownership passes along with it to the caller.
  CFMutableDictionaryRef dictionary = subChannel_ != nullptr ? subChannel_->storeCreate() : nullptr;
  if (dictionary == nullptr) dictionary = CreateSettingsDictionary();
  storeCustomLabel(dictionary);
  return dictionary;
}

void Kesto2DeviceDigitalInputChannel::recall(CFDictionaryRef settings, _eChangeContext context) {
  if (settings == nullptr) return;
  recallCustomLabel(settings, context);
}

CFStringRef Kesto2DeviceDigitalInputChannel::createChannelName() const {
  // A custom label replaces the generated name completely. It is copied so that the caller can
  // release the result without touching the stored label.
  if (labelIsCustom()) return CFStringCreateCopy(kCFAllocatorDefault, customLabel_);
  // The optical inputs of the combined modules sit on module channels 4-11.
  return createDigitalChannelName(type_, opticalFormat_, 8);
}

CFStringRef Kesto2DeviceDigitalInputChannel::spdifReplaceName() const {
  return createDigitalPairName(type_, "Digital In");
}

// ===========================================================================
// Kesto2DeviceAnalogInputChannel

Kesto2DeviceAnalogInputChannel::Kesto2DeviceAnalogInputChannel(UInt32 moduleType, SInt32 moduleChannel,
                                                               UInt32 moduleSlot, Kesto2TAudioDevice* unit)
    : Kesto2DeviceInputChannel(moduleType, moduleChannel, moduleSlot, unit) {}

// Null both without a sub-channel and with one of another kind. The methods below test it before
// use and treat null as a plain line input.
Kesto2DeviceMicPreChannel* Kesto2DeviceAnalogInputChannel::micPreChannel() const {
  return dynamic_cast<Kesto2DeviceMicPreChannel*>(subChannel_.get());
}

CFStringRef Kesto2DeviceAnalogInputChannel::createChannelName() const {
  if (labelIsCustom()) return CFStringCreateCopy(kCFAllocatorDefault, customLabel_);
  return CreateFormatted("Analog %d", deviceChannelIndex() + 1);
}

// Like the digital pair names, this is for the first channel of a pair: index 0 gives "Analog
// 1-2".
CFStringRef Kesto2DeviceAnalogInputChannel::spdifReplaceName() const {
  return CreateFormatted("Analog %d-%d", deviceChannelIndex() + 1, deviceChannelIndex() + 2);
}

// --- Setters -----------------------------------------------------------------

bool Kesto2DeviceAnalogInputChannel::setAnalogInputType(_MarivaneIO2AnalogIOType type, _eChangeContext context) {
  // The trim and reference level properties are announced along with the type because their
  // answers are chosen by it: the trim value comes from another field, the range changes, and the
  // reference level exists only for the line types. Sending only on a change spares the host six
  // notices for a repeated type.
  return changeSetting(analogInputType_, type, context, &Kesto2TCommand::setAnalogInputType,
                       {kZelnarCustomProperty_AnalogIOTypeID, kZelnarCustomProperty_TrimValue,
                        kZelnarCustomProperty_TrimValueRange, kZelnarCustomProperty_DigitalReferenceLevelID,
                        kZelnarCustomProperty_DigitalReferenceLevelIDList,
                        kZelnarCustomProperty_DigitalReferenceLevelNameForID},
                       Tell::OnChange);
}

bool Kesto2DeviceAnalogInputChannel::setPhaseInvert(bool on, _eChangeContext context) {
  return changeSetting(phaseInvert_, on, context, &Kesto2TCommand::setPhaseInverse,
                       {kZelnarCustomProperty_PhaseInverse});
}

bool Kesto2DeviceAnalogInputChannel::setSoftLimit(_MarivaneIO2SoftLimit limit, _eChangeContext context) {
  return changeSetting(softLimit_, limit, context, &Kesto2TCommand::setSoftLimit, {kZelnarCustomProperty_SoftLimitID});
}

bool Kesto2DeviceAnalogInputChannel::setPreviousSoftLimit(_MarivaneIO2SoftLimit limit, _eChangeContext context) {
  // No notice goes out, because the property calls of this class do not expose this value. It
  // travels only in packets and stored settings.
  return changeSetting(previousSoftLimit_, limit, context, &Kesto2TCommand::setPreviousSoftLimit, {});
}

bool Kesto2DeviceAnalogInputChannel::setDigRefLevel(_MarivaneIO2DigitalReferenceLevel level, _eChangeContext context) {
  // Packets and recalled settings arrive here unchecked, so the test belongs in the setter. The
  // property call tests as well, but only to be able to answer kNope.
  if (!IsDigRefLevel(level)) return false;
  return changeSetting(digitalReferenceLevel_, level, context, &Kesto2TCommand::setInputDigRefLevel,
                       {kZelnarCustomProperty_DigitalReferenceLevelID});
}

bool Kesto2DeviceAnalogInputChannel::setTrim(double* field, double dB, int kind,
                                             _eChangeContext context) {
  // A trim that is not a number would never compare equal to itself.
  if (!std::isfinite(dB)) return false;
  // The kind must match the field: 0 for +4 dBu, 1 for -10 dBV, 2 for variable. The variable trim
  // has a command of its own without a kind argument, hence the wrapper in place of a member
  // pointer.
  auto send = [kind](Kesto2TCommand& command, UInt32 index, double value) {
    if (kind == 2) return command.setAnalogInputTrimVariable(index, value);
    return command.setAnalogInputTrim(index, static_cast<UInt32>(kind), value);
  };
  return changeSetting(*field, dB, context, send, {kZelnarCustomProperty_TrimValue}, Tell::OnChange);
}

bool Kesto2DeviceAnalogInputChannel::setPlus4Trim(double dB, _eChangeContext context) {
  return setTrim(&plus4Trim_, dB, 0, context);
}

bool Kesto2DeviceAnalogInputChannel::setMinus10Trim(double dB, _eChangeContext context) {
  return setTrim(&minus10Trim_, dB, 1, context);
}

bool Kesto2DeviceAnalogInputChannel::setVarTrim(double dB, _eChangeContext context) {
  return setTrim(&variableTrim_, dB, 2, context);
}

// --- Properties --------------------------------------------------------------

bool Kesto2DeviceAnalogInputChannel::_customPropertyHasProperty(AudioObjectID objectID, pid_t clientPID,
                                                                const AudioObjectPropertyAddress* address) const {
  if (!addressIsOwn(address)) return false;
  switch (address->mSelector) {
    case kZelnarCustomProperty_IsAnalog:
    case kZelnarCustomProperty_AnalogIOTypeIDList:
    case kZelnarCustomProperty_AnalogIOTypeNameForID:
    case kZelnarCustomProperty_AnalogIOTypeID:
    case kZelnarCustomProperty_DigitalReferenceLevelIDList:
    case kZelnarCustomProperty_DigitalReferenceLevelNameForID:
    case kZelnarCustomProperty_DigitalReferenceLevelID:
    case kZelnarCustomProperty_SoftLimitIDList:
    case kZelnarCustomProperty_SoftLimitNameForID:
    case kZelnarCustomProperty_SoftLimitID:
    case kZelnarCustomProperty_TrimValue:
    case kZelnarCustomProperty_TrimValueRange:
    case kZelnarCustomProperty_ElementName:
      return true;
    case kZelnarCustomProperty_PhaseInverse:
      // The explicit case settles the answer here; otherwise the question would go to the
      // preamplifier in the default branch.
      return false;
    default: {
      const Kesto2DeviceMicPreChannel* micPre = micPreChannel();
      return micPre != nullptr && micPre->_customPropertyHasProperty(objectID, clientPID, address);
    }
  }
}

// Once the request is checked, each selector is answered from this channel's fields, from the
// preamplifier or from the base class. With a preamplifier the type list and the current type are
// the preamplifier's to answer.
OSStatus Kesto2DeviceAnalogInputChannel::_customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                                        const AudioObjectPropertyAddress* address,
                                                                        UInt32 qualifierSize, const void* qualifier,
                                                                        UInt32 dataSize, UInt32* outSize,
                                                                        void* outData) const {
  if (const OSStatus status = checkGetRequest(address, dataSize, outSize, outData)) return status;
  const Kesto2DeviceMicPreChannel* micPre = micPreChannel();
  // Dereferences micPre without a test, so it may be called only where the pointer is known not to
  // be null.
  auto forward = [&] {
    return micPre->_customPropertyGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize,
                                                  outSize, outData);
  };
  switch (address->mSelector) {
    case kZelnarCustomProperty_IsAnalog:
      return WriteUInt32(outSize, outData, 1);
    case kZelnarCustomProperty_AnalogIOTypeIDList:
      if (micPre != nullptr) return forward();
      return WriteList(outSize, outData, IsZeVAAnalogBoard() ? std::vector<UInt32>{0, 1} : std::vector<UInt32>{0, 1, 2});
    case kZelnarCustomProperty_AnalogIOTypeNameForID: {
      UInt32 id = 0;
      if (const OSStatus status = ReadQualifierID(qualifierSize, qualifier, &id)) return status;
      static const char* const kNames[] = {"+4dBu", "-10dBV", "Variable"};
      // The three line types are named here even when there is a preamplifier, which is asked only
      // for IDs above 2. Without one, such an ID gets kUnop.
      if (id <= 2) return WriteConstantString(outSize, outData, kNames[id]);
      return micPre != nullptr ? forward() : kUnop;
    }
    case kZelnarCustomProperty_AnalogIOTypeID:
      if (micPre != nullptr) return forward();
      // Property IDs and stored types count differently: the name table above has "+4dBu" at ID 0,
      // while kAnalogIOTypePlus4dBu is 1. Values therefore go through AnalogTypeToID on the way
      // out and AnalogIDToType on the way in.
      return WriteUInt32(outSize, outData, AnalogTypeToID(analogInputType_));
    case kZelnarCustomProperty_DigitalReferenceLevelIDList:
      // The reference level applies to +4 dBu and -10 dBV only. For the other types these three
      // selectors answer kWho, as if the channel did not have them.
      if (!isLineType()) return kWho;
      return WriteList(outSize, outData, {8, 6, 4, 2, 0});
    case kZelnarCustomProperty_DigitalReferenceLevelNameForID:
      if (!isLineType()) return kWho;
      return WriteDigRefLevelName(qualifierSize, qualifier, outSize, outData);
    case kZelnarCustomProperty_DigitalReferenceLevelID:
      if (!isLineType()) return kWho;
      return WriteUInt32(outSize, outData, digitalReferenceLevel_);
    case kZelnarCustomProperty_PhaseInverse:
      return WriteUInt32(outSize, outData, phaseInvert_ ? 1 : 0);
    case kZelnarCustomProperty_SoftLimitIDList:
      return WriteList(outSize, outData,
                       HasMultipleSoftLimits() ? std::vector<UInt32>{0, 1, 2, 3, 4, 5} : std::vector<UInt32>{0, 1, 5});
    case kZelnarCustomProperty_SoftLimitNameForID: {
      UInt32 id = 0;
      if (const OSStatus status = ReadQualifierID(qualifierSize, qualifier, &id)) return status;
      static const char* const kNames[] = {"Off", "-2 dBfs", "-4 dBfs", "Soft Saturate", "Soft Crush", "Previous"};
      if (id > 5) return kNope;
      // Where only one limiting level exists, ID 1 means simply on, so the level from the table
      // would mislead.
      if (id == 1 && !HasMultipleSoftLimits()) return WriteConstantString(outSize, outData, "On");
      return WriteConstantString(outSize, outData, kNames[id]);
    }
    case kZelnarCustomProperty_SoftLimitID:
      return WriteUInt32(outSize, outData, softLimit_);
    case kZelnarCustomProperty_TrimValue:
      // Each line type keeps its own trim, so switching from +4 dBu to -10 dBV and back brings the
      // earlier value back. Mic and Instrument have none and answer kWho.
      switch (analogInputType_) {
        case kAnalogIOTypeVariable: return WriteFloat64(outSize, outData, variableTrim_);
        case kAnalogIOTypePlus4dBu: return WriteFloat64(outSize, outData, plus4Trim_);
        case kAnalogIOTypeMinus10dBV: return WriteFloat64(outSize, outData, minus10Trim_);
        default: return kWho;
      }
    case kZelnarCustomProperty_TrimValueRange:
      // These limits are repeated in the clamps of the trim set below. Change both together, or
      // the host is offered values that are then cut.
      if (analogInputType_ == kAnalogIOTypeVariable) return WriteRange(outSize, outData, 0.0, 25.0);
      return WriteRange(outSize, outData, -2.0, 2.0);
    case kZelnarCustomProperty_ElementName:
      return WriteCreatedString(outSize, outData, createDisplayName());
    default:
      // The preamplifier is asked first. Its kWho lets the base class try the selector; any other
      // status, errors included, is final.
      if (micPre != nullptr) {
        const OSStatus status = forward();
        if (status != kWho) return status;
      }
      return Kesto2DeviceChannel::_customPropertyGetPropertyData(objectID, clientPID, address, qualifierSize,
                                                                 qualifier, dataSize, outSize, outData);
  }
}

OSStatus Kesto2DeviceAnalogInputChannel::_customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                                        const AudioObjectPropertyAddress* address,
                                                                        UInt32 qualifierSize, const void* qualifier,
                                                                        UInt32 dataSize, const void* data) {
  if (const OSStatus status = CheckSetRequest(address, dataSize, data)) return status;
  Kesto2DeviceMicPreChannel* micPre = micPreChannel();
  UInt32 value = 0;
  switch (address->mSelector) {
    case kZelnarCustomProperty_AnalogIOTypeID:
      // With a preamplifier the input type is changed through it, since it knows more types than
      // the three line levels and has to look after its pair's grouping.
      if (micPre != nullptr)
        return micPre->_customPropertySetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize,
                                                      data);
      if (!ReadUInt32(data, &value)) return kNope;
      // A ZeVA board offers no variable level ('AErM').
      if (value > 2 || (value == 2 && IsZeVAAnalogBoard())) return kWho;
      setAnalogInputType(AnalogIDToType(value), _eChangeContext::AppSet);
      return 0;
    case kZelnarCustomProperty_DigitalReferenceLevelID:
      if (!ReadUInt32(data, &value) || !IsDigRefLevel(value)) return kNope;
      setDigRefLevel(value, _eChangeContext::AppSet);
      return 0;
    case kZelnarCustomProperty_PhaseInverse:
      if (!ReadUInt32(data, &value)) return kNope;
      setPhaseInvert(value != 0, _eChangeContext::AppSet);
      return 0;
    case kZelnarCustomProperty_SoftLimitID:
      if (!ReadUInt32(data, &value)) return kWho;
      // Modules with several levels take 0 to 5 as they come. The others know only off and on, so
      // for example a choice of 3 is stored as 1. The call answers 0 in both cases.
      if (HasMultipleSoftLimits()) {
        if (value <= 5) setSoftLimit(value, _eChangeContext::AppSet);  // a larger choice is ignored
      } else {
        setSoftLimit(value != 0 ? 1 : 0, _eChangeContext::AppSet);
      }
      return 0;
    case kZelnarCustomProperty_TrimValue: {
      Float64 dB = 0.0;
      if (!ReadFloat64(data, &dB)) return kWho;
      // The value is rounded first and then fitted to the current type. The variable trim goes on
      // to whole dB, so 12.34 becomes 12.3 and then 12, and 30 is held at 25. For the fixed levels
      // 1.26 becomes 1.3 and 2.5 is held at 2.
      dB = RoundToTenth(dB);
      switch (analogInputType_) {
        case kAnalogIOTypeVariable:
          setVarTrim(std::round(std::clamp(dB, 0.0, 25.0)), _eChangeContext::AppSet);
          break;
        case kAnalogIOTypePlus4dBu:
          setPlus4Trim(std::clamp(dB, -2.0, 2.0), _eChangeContext::AppSet);
          break;
        case kAnalogIOTypeMinus10dBV:
          setMinus10Trim(std::clamp(dB, -2.0, 2.0), _eChangeContext::AppSet);
          break;
        default:
          break;  // Mic and Instrument have no trim
      }
      return 0;
    }
    // Handled ahead of the default branch so that the label lands on this channel. The
    // preamplifier is an input channel with a label field of its own and would otherwise be asked
    // first.
    case kZelnarCustomProperty_ElementName:
      return Kesto2DeviceInputChannel::_customPropertySetPropertyData(objectID, clientPID, address, qualifierSize,
                                                                      qualifier, dataSize, data);
    default:
      if (micPre != nullptr) {
        const OSStatus status = micPre->_customPropertySetPropertyData(objectID, clientPID, address, qualifierSize,
                                                                       qualifier, dataSize, data);
        if (status != kWho) return status;
      }
      return Kesto2DeviceInputChannel::_customPropertySetPropertyData(objectID, clientPID, address, qualifierSize,
                                                                      qualifier, dataSize, data);
  }
}

// --- Packets -----------------------------------------------------------------

bool Kesto2DeviceAnalogInputChannel::packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) {
  // The result says whether the packet was addressed to this channel, not whether it changed
  // anything; an empty packet or an unknown property still answers true once the index matches.
  if (!packetIsOwn(packet)) return false;
  Kesto2DeviceMicPreChannel* micPre = micPreChannel();
  const auto property = static_cast<_MarivaneIO2DeviceProperty>(packet->deviceProperty);
  // Decided before the length test, so the preamplifier sees its type packets as they arrived,
  // empty ones included.
  if (property == _MarivaneIO2DeviceProperty::AnalogInputType && micPre != nullptr)
    return micPre->packetFromHardwareArrived(packet);
  if (packet->dataLength == 0) return true;  // nothing to apply
  const UInt8 byte = packet->data[0];
  // Each setter gets this context, which lets the unit's send and dirty rules tell a report from
  // the hardware apart from a change made in software.
  constexpr _eChangeContext kHardware = _eChangeContext::Hardware;
  switch (property) {
    case _MarivaneIO2DeviceProperty::AnalogInputType:
      setAnalogInputType(byte, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::SoftLimit:
      setSoftLimit(byte, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::InputPolarityReverse:
      setPhaseInvert(byte != 0, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::AnalogInputTrim: {
      // The byte is a signed count of tenths of a dB. 0xEC is -20 and gives -2.0; without the cast
      // to SInt8 it would read as 236 and give 23.6.
      const double dB = static_cast<SInt8>(byte) / 10.0;
      // The second index picks the trim with the same numbers setTrim uses for its kind, 0 and 1.
      // Other values are ignored.
      if (packet->index2 == 0) setPlus4Trim(dB, kHardware);
      if (packet->index2 == 1) setMinus10Trim(dB, kHardware);
      break;
    }
    case _MarivaneIO2DeviceProperty::AnalogInputVariableTrim:
      // Unsigned and in half dB steps, unlike the fixed trims: a byte of 50 gives 25.0, the top of
      // the range.
      setVarTrim(byte * 0.5, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::AnalogInputDigitalReferenceLevel:
      setDigRefLevel(byte, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::PreviousSoftLimit:
      setPreviousSoftLimit(byte, kHardware);
      break;
    default:
      if (micPre != nullptr) micPre->packetFromHardwareArrived(packet);
      break;
  }
  return true;
}

// --- Settings ----------------------------------------------------------------

CFMutableDictionaryRef Kesto2DeviceAnalogInputChannel::storeCreate() {
  Kesto2DeviceMicPreChannel* micPre = micPreChannel();
  // The preamplifier's dictionary is the base, and this channel adds its own entries to it. recall
  // mirrors this by giving the same dictionary to both.
  CFMutableDictionaryRef dictionary = micPre != nullptr ? micPre->storeCreate() : nullptr;
  if (dictionary == nullptr) dictionary = CreateSettingsDictionary();
  // The stored number is the internal type and not the property ID, and recall puts it back
  // without conversion. Mixing the two would bring back the wrong type.
  AddSInt32(dictionary, "Analog Input Type", static_cast<SInt32>(analogInputType_));
  AddSInt32(dictionary, "Soft Limit", static_cast<SInt32>(softLimit_));
  AddSInt32(dictionary, "Previous Soft Limit", static_cast<SInt32>(previousSoftLimit_));
  AddSInt32(dictionary, "Digital Reference Level", static_cast<SInt32>(digitalReferenceLevel_));
  store_addBool(dictionary, "Phase Invert On", phaseInvert_);
  AddFloat64(dictionary, "Trim Plus 4", plus4Trim_);
  AddFloat64(dictionary, "Trim Minus 10", minus10Trim_);
  AddFloat64(dictionary, "Trim Variable", variableTrim_);
  storeCustomLabel(dictionary);
  return dictionary;
}

void Kesto2DeviceAnalogInputChannel::recall(CFDictionaryRef settings, _eChangeContext context) {
  if (settings == nullptr) return;
  Kesto2DeviceMicPreChannel* micPre = micPreChannel();
  // Only a snapshot file brings the settings in this block back. In other contexts just the label
  // and the preamplifier get their turn, and each of them decides by context for itself. A key
  // that is missing leaves its setting as it is.
  if (context == _eChangeContext::SnapshotFileRecall) {
    SInt32 number = 0;
    Float64 dB = 0.0;
    bool flag = false;
    // With a preamplifier the type is the preamplifier's to recall.
    if (micPre == nullptr && RecallSInt32(settings, "Analog Input Type", &number))
      setAnalogInputType(static_cast<UInt32>(number), context);
    if (RecallSInt32(settings, "Previous Soft Limit", &number)) setPreviousSoftLimit(static_cast<UInt32>(number), context);
    if (RecallSInt32(settings, "Soft Limit", &number)) setSoftLimit(static_cast<UInt32>(number), context);
    // A negative number in the file turns into a very large unsigned value here, which the range
    // test in setDigRefLevel is there to refuse.
    if (RecallSInt32(settings, "Digital Reference Level", &number)) setDigRefLevel(static_cast<UInt32>(number), context);
    if (RecallBool(settings, "Phase Invert On", &flag)) setPhaseInvert(flag, context);
    if (RecallFloat64(settings, "Trim Plus 4", &dB)) setPlus4Trim(dB, context);
    if (RecallFloat64(settings, "Trim Minus 10", &dB)) setMinus10Trim(dB, context);
    if (RecallFloat64(settings, "Trim Variable", &dB)) setVarTrim(dB, context);
  }
  recallCustomLabel(settings, context);
  // Runs in each context, as the preamplifier applies its own rules, and takes the input type from
  // the same dictionary when there is one to recall.
  if (micPre != nullptr) micPre->recall(settings, context);
}
