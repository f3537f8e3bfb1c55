/*
 * Moves property values between the program and one audio-server object, and turns an object ID
 * into a C++ object of the matching class. Raw values, arrays and strings take one of two formats,
 * chosen by whether the selector is in the object's custom-property list, which is fetched once
 * and kept. Ordinary properties travel as plain bytes or references; custom ones travel as a CF
 * value inside a one-key dictionary, the envelope. Arrays and dictionaries are written as XML data
 * in such an envelope. The setters resolve the address and check that it is settable before
 * sending anything.
 */
#include "AudioObject.h"

#include <algorithm>

#include "AudioDevice.h"
#include "AudioHALObjects.h"
#include "CoreAudioStringProperty.h"

namespace {

// The envelope's only key. Reader and writer both take it from here, so they cannot drift apart.
CFStringRef kPropertyDataKey() { return CFSTR("PropertyData"); }

// Size of the value-translation record without its final padding.
constexpr UInt32 kTranslationDataSize = 28;
// One record of the custom-property list: selector, data type, qualifier type.
constexpr UInt32 kCustomPropertyInfoSize = 12;

// Reads a property whose datum is a property-list reference; the caller
// owns what comes back.
OSStatus ReadReference(AudioObjectID objectID, const AudioObjectPropertyAddress& address, UInt32 qualifierSize,
                       const void* qualifierData, cf::CFPtr<CFTypeRef>& out) {
  // Starting from null means that a call which succeeds without storing a reference yields an
  // empty result rather than a stray pointer.
  CFTypeRef ref = nullptr;
  UInt32 dataSize = sizeof(ref);
  OSStatus status = AudioObjectGetPropertyData(objectID, &address, qualifierSize, qualifierData, &dataSize, &ref);
  // Ownership is taken only on success; after a failed call ref is not trusted to hold something
  // that may be released.
  out = cf::CFPtr<CFTypeRef>(status == 0 ? ref : nullptr);
  return status;
}

}  // namespace

namespace ModelEnvelope {

// The result is borrowed from the envelope, so the caller must keep the envelope alive while using
// it. A null envelope, another CF type, a missing key and a value of the wrong type all give null,
// which is why callers can cast a non-null result directly.
CFTypeRef EnvelopeValue(CFTypeRef envelope, CFTypeID wantedType) {
  if (!envelope || CFGetTypeID(envelope) != CFDictionaryGetTypeID()) return nullptr;
  CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(envelope), kPropertyDataKey());
  if (!value || CFGetTypeID(value) != wantedType) return nullptr;
  return value;
}

// The caller owns the returned dictionary and must release it. The dictionary retains the value
// through its callbacks, so the value must not be null, and the caller's own reference to it may
// be dropped independently.
CFDictionaryRef CreateEnvelope(CFTypeRef value) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dict, kPropertyDataKey(), value);
  return dict;
}

}  // namespace ModelEnvelope

AudioObject::AudioObject(UInt32 objectID) : _audioObjectID(objectID) {}

AudioObject::~AudioObject() = default;

UInt32 AudioObject::audioObjectID() const { return _audioObjectID; }

UInt32 AudioObject::defaultElement() const { return kAudioObjectPropertyElementMain; }

UInt32 AudioObject::defaultScope() const { return kAudioObjectPropertyScopeGlobal; }

// Made on demand and not in the constructor, where shared_from_this() cannot be used yet.
std::shared_ptr<CoreAudioStringProperty> AudioObject::name() {
  if (!_name) _name = CoreAudioStringProperty::create(shared_from_this(), kAudioObjectPropertyName);
  return _name;
}

AudioObjectPropertyAddress AudioObject::audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope,
                                                                   OptionalUInt32 element) {
  return AudioObjectPropertyAddress{sel, scope.value_or(defaultScope()), element.value_or(defaultElement())};
}

// Takes the element before the scope, the reverse of audioObjectPropertyAddress(). Both have the
// same type, so the compiler would not notice a swap.
AudioObjectPropertyAddress AudioObject::resolvedSetAddress(UInt32 sel, OptionalUInt32 element,
                                                           OptionalUInt32 scope) {
  UInt32 el = element.value_or(defaultElement());
  UInt32 sc = scope.value_or(defaultScope());
  return audioObjectPropertyAddress(sel, sc, el);
}

// Tells two refusals apart: a failed query returns the server's own status, while a property that
// answers but is read-only returns kAudioHardwareIllegalOperationError. Only 0 lets the write go
// on.
OSStatus AudioObject::checkSettable(const AudioObjectPropertyAddress& address) {
  Boolean settable = false;
  OSStatus status = AudioObjectIsPropertySettable(audioObjectID(), &address, &settable);
  if (status != 0) return status;
  if (!settable) return kAudioHardwareIllegalOperationError;
  return 0;
}

// ---------------------------------------------------------------------------
// Custom-property list.

std::optional<std::vector<UInt32>> AudioObject::getCustomPropertyListFromHardware() {
  // Asks the server directly at fixed global scope and main element. Going through getRawArray()
  // would call isCustomProperty(), which depends on this very list.
  AudioObjectPropertyAddress address{kAudioObjectPropertyCustomPropertyInfoList, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(audioObjectID(), &address, 0, nullptr, &size) != 0) return std::nullopt;
  // Whole records only: a reported size of 40 bytes gives 3 records, and 36 bytes are then
  // requested.
  UInt32 count = size / kCustomPropertyInfoSize;
  std::vector<UInt32> selectors;
  // An empty list is a valid answer, distinct from the nullopt of a failed read.
  if (count == 0) return selectors;
  std::vector<UInt32> records(static_cast<std::size_t>(count) * 3, 0);
  UInt32 dataSize = count * kCustomPropertyInfoSize;
  if (AudioObjectGetPropertyData(audioObjectID(), &address, 0, nullptr, &dataSize, records.data()) != 0)
    return std::nullopt;
  selectors.reserve(count);
  // A record is three 32-bit words with the selector first, so the selectors of two records sit at
  // words 0 and 3.
  for (UInt32 i = 0; i < count; ++i) selectors.push_back(records[static_cast<std::size_t>(i) * 3]);
  return selectors;
}

const std::optional<std::vector<UInt32>>& AudioObject::customPropertiesList() {
  if (!_customListFetched) {
    // Set before the read so that a failure is remembered too and the server is asked only once.
    // Without a list isCustomProperty() answers false for every selector.
    _customListFetched = true;
    _customPropertiesList = getCustomPropertyListFromHardware();
  }
  return _customPropertiesList;
}

bool AudioObject::isCustomProperty(UInt32 sel) {
  const auto& list = customPropertiesList();
  return list && std::find(list->begin(), list->end(), sel) != list->end();
}

// ---------------------------------------------------------------------------
// Writes.

OSStatus AudioObject::setRawValue(const void* bytes, UInt32 size, UInt32 sel, UInt32 qualifierSize,
                                  const void* qualifierData, OptionalUInt32 element, OptionalUInt32 scope) {
  AudioObjectPropertyAddress address = resolvedSetAddress(sel, element, scope);
  bool custom = isCustomProperty(sel);
  if (OSStatus status = checkSettable(address); status != 0) return status;
  if (custom) {
    // CFDataCreate copies the bytes, so the caller's buffer is needed only for the duration of
    // this call.
    cf::CFPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8*>(bytes), size));
    cf::CFPtr<CFDictionaryRef> envelope(ModelEnvelope::CreateEnvelope(data.get()));
    // The datum sent is the reference itself, so its size is that of a pointer and its address is
    // that of this local variable. The owning envelope stays in scope until the server call has
    // returned.
    CFDictionaryRef ref = envelope.get();
    return AudioObjectSetPropertyData(audioObjectID(), &address, qualifierSize, qualifierData, sizeof(ref), &ref);
  }
  return AudioObjectSetPropertyData(audioObjectID(), &address, qualifierSize, qualifierData, size, bytes);
}

OSStatus AudioObject::setString(const std::string& string, UInt32 sel, UInt32 inQualifierDataSize,
                                const void* inQualifierData, OptionalUInt32 element, OptionalUInt32 scope) {
  AudioObjectPropertyAddress address = resolvedSetAddress(sel, element, scope);
  bool custom = isCustomProperty(sel);
  if (OSStatus status = checkSettable(address); status != 0) return status;
  // Created after the settable check, so a refused write builds no CF objects.
  cf::CFPtr<CFStringRef> text(cf::CreateString(string));
  if (custom) {
    cf::CFPtr<CFDictionaryRef> envelope(ModelEnvelope::CreateEnvelope(text.get()));
    CFDictionaryRef ref = envelope.get();
    return AudioObjectSetPropertyData(audioObjectID(), &address, inQualifierDataSize, inQualifierData, sizeof(ref),
                                      &ref);
  }
  // An ordinary string property takes the CFStringRef itself, without an envelope.
  CFStringRef ref = text.get();
  return AudioObjectSetPropertyData(audioObjectID(), &address, inQualifierDataSize, inQualifierData, sizeof(ref),
                                    &ref);
}

// The setNSArray() and setDictionary() overloads all end here. Unlike setRawValue() and
// setString(), this does not consult the custom-property list: the value is serialised and
// enveloped for any selector.
OSStatus AudioObject::writePropertyList(CFTypeRef value, UInt32 sel, UInt32 qualifierSize,
                                        const void* qualifierData, OptionalUInt32 element,
                                        OptionalUInt32 scope) {
  AudioObjectPropertyAddress address = resolvedSetAddress(sel, element, scope);
  if (OSStatus status = checkSettable(address); status != 0) return status;
  // Checked before serialising, which needs an actual object. Because the settable check comes
  // first, a null value on a read-only property still gets that check's status.
  if (!value) return kAudioHardwareIllegalOperationError;
  cf::CFPtr<CFDataRef> xml(
      CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  // Content that is no property list cannot travel.
  if (!xml) return kAudioHardwareIllegalOperationError;
  cf::CFPtr<CFDictionaryRef> envelope(ModelEnvelope::CreateEnvelope(xml.get()));
  CFDictionaryRef ref = envelope.get();
  return AudioObjectSetPropertyData(audioObjectID(), &address, qualifierSize, qualifierData, sizeof(ref), &ref);
}

OSStatus AudioObject::setNSArray(CFArrayRef array, UInt32 sel, OptionalUInt32 element, OptionalUInt32 scope) {
  return writePropertyList(array, sel, 0, nullptr, element, scope);
}

OSStatus AudioObject::setDictionary(CFDictionaryRef dictionary, UInt32 sel, OptionalUInt32 element,
                                    OptionalUInt32 scope) {
  return writePropertyList(dictionary, sel, 0, nullptr, element, scope);
}

// Differs from the shorter overload only in passing the caller's qualifier along instead of an
// empty one.
OSStatus AudioObject::setNSArray(CFArrayRef array, UInt32 sel, UInt32 inQualifierDataSize,
                                 const void* inQualifierData, OptionalUInt32 element, OptionalUInt32 scope) {
  return writePropertyList(array, sel, inQualifierDataSize, inQualifierData, element, scope);
}

OSStatus AudioObject::setDictionary(CFDictionaryRef dictionary, UInt32 sel, UInt32 inQualifierDataSize,
                                    const void* inQualifierData, OptionalUInt32 element, OptionalUInt32 scope) {
  return writePropertyList(dictionary, sel, inQualifierDataSize, inQualifierData, element, scope);
}

// ---------------------------------------------------------------------------
// Reads.

bool AudioObject::getRawValue(void* out, UInt32 size, UInt32 sel, UInt32 qualifierSize, const void* qualifierData,
                              OptionalUInt32 element, OptionalUInt32 scope) {
  AudioObjectPropertyAddress address = audioObjectPropertyAddress(sel, scope, element);
  if (isCustomProperty(sel)) {
    cf::CFPtr<CFTypeRef> envelope;
    if (ReadReference(audioObjectID(), address, qualifierSize, qualifierData, envelope) != 0) return false;
    auto data = static_cast<CFDataRef>(ModelEnvelope::EnvelopeValue(envelope.get(), CFDataGetTypeID()));
    // The length must match exactly. Asking for 4 bytes when the envelope holds 8 gives false and
    // leaves the output buffer untouched.
    if (!data || CFDataGetLength(data) != static_cast<CFIndex>(size)) return false;
    std::memcpy(out, CFDataGetBytePtr(data), size);
    return true;
  }
  // Tells the server how much room the output has, so the buffer must really hold that many bytes.
  UInt32 dataSize = size;
  return AudioObjectGetPropertyData(audioObjectID(), &address, qualifierSize, qualifierData, &dataSize, out) == 0;
}

OSStatus AudioObject::getRawArray(UInt32 elementSize, std::vector<UInt8>& bytes, UInt32 sel, UInt32 qualifierSize,
                                  const void* qualifierData, OptionalUInt32 element, OptionalUInt32 scope) {
  // Clearing first means that a failed read never leaves the previous contents behind. The element
  // size must not be 0, since both branches divide by it.
  bytes.clear();
  AudioObjectPropertyAddress address = audioObjectPropertyAddress(sel, scope, element);
  if (isCustomProperty(sel)) {
    cf::CFPtr<CFTypeRef> envelope;
    // On the custom path a failed read and an unusable envelope report the same error; the
    // server's own status is not passed on.
    if (ReadReference(audioObjectID(), address, qualifierSize, qualifierData, envelope) != 0)
      return kAudioHardwareUnknownPropertyError;
    auto data = static_cast<CFDataRef>(ModelEnvelope::EnvelopeValue(envelope.get(), CFDataGetTypeID()));
    if (!data) return kAudioHardwareUnknownPropertyError;
    // A trailing partial element is dropped: 10 bytes with an element size of 4 give 2 elements,
    // so 8 bytes are copied.
    std::size_t count = static_cast<std::size_t>(CFDataGetLength(data)) / elementSize;
    bytes.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + count * elementSize);
    return 0;
  }
  UInt32 size = 0;
  // The ordinary path needs two calls, one for the size and one for the data, because the buffer
  // has to exist before the server can fill it.
  OSStatus status = AudioObjectGetPropertyDataSize(audioObjectID(), &address, qualifierSize, qualifierData, &size);
  if (status != 0) return status;
  UInt32 count = size / elementSize;
  bytes.assign(static_cast<std::size_t>(count) * elementSize, 0);
  UInt32 dataSize = count * elementSize;
  // An empty list is read too, into a buffer that holds no element.
  UInt8 none = 0;
  status = AudioObjectGetPropertyData(audioObjectID(), &address, qualifierSize, qualifierData, &dataSize,
                                      bytes.empty() ? &none : bytes.data());
  if (status != 0) bytes.clear();
  return status;
}

StringReadResult AudioObject::getString(UInt32 sel, UInt32 qualifierSize, const void* qualifierData,
                                        OptionalUInt32 element, OptionalUInt32 scope) {
  // Status and value are separate: a read that succeeds but yields no string returns status 0 with
  // no value, so a caller has to look at both.
  StringReadResult out;
  AudioObjectPropertyAddress address = audioObjectPropertyAddress(sel, scope, element);
  bool custom = isCustomProperty(sel);
  cf::CFPtr<CFTypeRef> owned;
  out.result = ReadReference(audioObjectID(), address, qualifierSize, qualifierData, owned);
  if (out.result != 0 || !owned) return out;
  // The text is only borrowed from the owner above, in either case, and is converted before that
  // owner goes out of scope. The type is checked again below because the ordinary branch has not
  // tested it yet.
  CFTypeRef text = custom ? ModelEnvelope::EnvelopeValue(owned.get(), CFStringGetTypeID()) : owned.get();
  if (text && CFGetTypeID(text) == CFStringGetTypeID()) out.value = cf::ToStdString(static_cast<CFStringRef>(text));
  return out;
}

OSStatus AudioObject::readPropertyListValue(UInt32 sel, UInt32 qualifierSize, const void* qualifierData,
                                            OptionalUInt32 element, OptionalUInt32 scope, CFTypeID wantedType,
                                            cf::CFPtr<CFTypeRef>& root) {
  // The root stays empty unless a value of the wanted type is found. A wrong type, a missing
  // envelope entry or unparsable data still returns 0, since the status speaks only for the read
  // itself.
  root.reset();
  AudioObjectPropertyAddress address = audioObjectPropertyAddress(sel, scope, element);
  bool custom = isCustomProperty(sel);
  cf::CFPtr<CFTypeRef> owned;
  OSStatus status = ReadReference(audioObjectID(), address, qualifierSize, qualifierData, owned);
  if (status != 0 || !owned) return status;
  if (!custom) {
    if (CFGetTypeID(owned.get()) == wantedType) root = owned;
    return 0;
  }
  auto data = static_cast<CFDataRef>(ModelEnvelope::EnvelopeValue(owned.get(), CFDataGetTypeID()));
  if (!data) return 0;
  // Custom arrays and dictionaries arrive as serialised bytes, the counterpart of what
  // writePropertyList() sends. The format argument stays null because the parser recognises the
  // format itself.
  cf::CFPtr<CFTypeRef> parsed(
      CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr));
  if (parsed && CFGetTypeID(parsed.get()) == wantedType) root = parsed;
  return 0;
}

DictionaryReadResult AudioObject::getDictionary(UInt32 sel, UInt32 inQualifierDataSize, const void* inQualifierData,
                                                OptionalUInt32 element, OptionalUInt32 scope) {
  DictionaryReadResult out;
  cf::CFPtr<CFTypeRef> root;
  out.result = readPropertyListValue(sel, inQualifierDataSize, inQualifierData, element, scope,
                                     CFDictionaryGetTypeID(), root);
  // release() hands over the reference without dropping it, so it has one owner throughout. The
  // cast rests on the type check made in readPropertyListValue().
  if (root) out.value = CFDictionaryPtr(static_cast<CFDictionaryRef>(root.release()));
  return out;
}

NSArrayReadResult AudioObject::getNSArray(UInt32 sel, UInt32 inQualifierDataSize, const void* inQualifierData,
                                          OptionalUInt32 element, OptionalUInt32 scope) {
  NSArrayReadResult out;
  cf::CFPtr<CFTypeRef> root;
  out.result =
      readPropertyListValue(sel, inQualifierDataSize, inQualifierData, element, scope, CFArrayGetTypeID(), root);
  // As for dictionaries, a non-null root has already been checked to be an array.
  if (root) out.value = CFArrayPtr(static_cast<CFArrayRef>(root.release()));
  return out;
}

std::optional<std::string> AudioObject::getStringForID(UInt32 sel, UInt32 theID, UInt32 inQualifierDataSize,
                                                       const void* inQualifierData, OptionalUInt32 element,
                                                       OptionalUInt32 scope) {
  AudioObjectPropertyAddress address = audioObjectPropertyAddress(sel, scope, element);
  // The two kinds of property are asked differently. A custom one gets the identifier as its
  // qualifier, and the caller's own qualifier arguments are not used; an ordinary one gets a
  // translation record and the caller's qualifier.
  if (isCustomProperty(sel)) {
    // The identifier travels as the qualifier, in its own envelope.
    cf::CFPtr<CFDataRef> idData(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(&theID), 4));
    cf::CFPtr<CFDictionaryRef> qualifier(ModelEnvelope::CreateEnvelope(idData.get()));
    CFDictionaryRef qualifierRef = qualifier.get();
    cf::CFPtr<CFTypeRef> answer;
    if (ReadReference(audioObjectID(), address, sizeof(qualifierRef), &qualifierRef, answer) != 0)
      return std::nullopt;
    auto text = static_cast<CFStringRef>(ModelEnvelope::EnvelopeValue(answer.get(), CFStringGetTypeID()));
    if (!text) return std::nullopt;
    return cf::ToStdString(text);
  }
  UInt32 inputID = theID;
  CFStringRef output = nullptr;
  // The record points at the two local variables above: the server reads the identifier through
  // the first pointer and stores the string reference through the second. The answer is therefore
  // in output, not in the record.
  AudioValueTranslation translation{&inputID, sizeof(inputID), &output, sizeof(output)};
  // With 8-byte pointers the fields end at 8 + 4 + 4 of padding + 8 + 4 = 28, which is passed here
  // instead of sizeof.
  UInt32 dataSize = kTranslationDataSize;
  OSStatus status = AudioObjectGetPropertyData(audioObjectID(), &address, inQualifierDataSize, inQualifierData,
                                               &dataSize, &translation);
  // The returned string belongs to the caller, so it is taken over on success and released once
  // its text has been copied out.
  cf::CFPtr<CFStringRef> owned(status == 0 ? output : nullptr);
  if (status != 0 || !owned || CFGetTypeID(owned.get()) != CFStringGetTypeID()) return std::nullopt;
  return cf::ToStdString(owned.get());
}

// ---------------------------------------------------------------------------
// Creation by class.

std::shared_ptr<AudioObject> AudioObject::CreateAudioObject(UInt32 objectID) {
  AudioObjectPropertyAddress address{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  AudioClassID classID = 0;
  UInt32 size = sizeof(classID);
  // Null means that the object's class could not be read. An object whose class is merely unknown
  // still gets a plain AudioObject.
  if (AudioObjectGetPropertyData(objectID, &address, 0, nullptr, &size, &classID) != 0) return nullptr;
  return CreateAudioObjectOfClass(objectID, classID);
}

std::shared_ptr<AudioObject> AudioObject::CreateAudioObjectOfClass(UInt32 objectID, AudioClassID classID) {
  // Class IDs are compared exactly, so a more specialised class than those listed falls to the
  // default and gets only the general property access. Aggregate devices are handled as ordinary
  // devices.
  switch (classID) {
    case kAudioAggregateDeviceClassID:
    case kAudioDeviceClassID:
      return AudioDevice::create(objectID);
    case kAudioPlugInClassID:
      return std::make_shared<AudioHALPlugIn>(objectID);
    case kAudioStreamClassID:
      return std::make_shared<AudioStream>(objectID);
    case kAudioSystemObjectClassID:
      return std::make_shared<AudioSystemObject>(objectID);
    default:
      return std::make_shared<AudioObject>(objectID);
  }
}
