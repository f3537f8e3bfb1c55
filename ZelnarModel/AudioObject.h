#pragma once
// The application-side image of one object of the audio server (the
// plug-in, the system object, a device, a unit, a stream or a channel):
// its identifier, the property addresses it builds, and typed reads and
// writes over the audio server's client property interface. The plug-in's
// custom properties travel wrapped in the {"PropertyData": ...} envelope,
// always with data size 8; standard properties travel raw.
//
// Objects have reference semantics (std::shared_ptr). Nothing here throws,
// logs or retries: results are the audio server's 32-bit status codes (0 for
// success) and absent optionals.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelnarModelTypes.h"
#include "cf/CoreFoundation.h"
#include "hal/AudioHardware.h"

class CoreAudioStringProperty;

using CFDictionaryPtr = cf::CFPtr<CFDictionaryRef>;
using CFArrayPtr = cf::CFPtr<CFArrayRef>;

template <typename T>
struct ArrayReadResult {
  OSStatus result = 0;
  std::optional<std::vector<T>> newArray;
};
struct StringReadResult {
  OSStatus result = 0;
  std::optional<std::string> value;
};
struct DictionaryReadResult {
  OSStatus result = 0;
  std::optional<CFDictionaryPtr> value;
};
struct NSArrayReadResult {
  OSStatus result = 0;
  std::optional<CFArrayPtr> value;
};

using OptionalUInt32 = std::optional<UInt32>;

class AudioObject : public std::enable_shared_from_this<AudioObject> {
 public:
  // init(withObjectID:): stores the identifier; asks the server nothing.
  explicit AudioObject(UInt32 objectID);
  virtual ~AudioObject();
  AudioObject(const AudioObject&) = delete;
  AudioObject& operator=(const AudioObject&) = delete;

  // The identifier every property call of this object goes to.
  virtual UInt32 audioObjectID() const;
  // The identifier this object was made with (a unit's own ID, whose top
  // byte is its number, while audioObjectID is its device's).
  UInt32 storedObjectID() const { return _audioObjectID; }
  virtual UInt32 defaultElement() const;
  virtual UInt32 defaultScope() const;
  // The object-name wrapper ('lnam'), created on first use.
  virtual std::shared_ptr<CoreAudioStringProperty> name();
  // (selector, scope, element): absent parts take this object's defaults.
  virtual AudioObjectPropertyAddress audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope = std::nullopt,
                                                                OptionalUInt32 element = std::nullopt);

  // --- writes ------------------------------------------------------------
  // The value's own bytes (custom: inside the envelope, data size 8).
  template <typename T>
  OSStatus setValue(const T& value, UInt32 sel, OptionalUInt32 element = std::nullopt,
                    OptionalUInt32 scope = std::nullopt) {
    return setValue(value, sel, 0, nullptr, element, scope);
  }
  template <typename T>
  OSStatus setValue(const T& value, UInt32 sel, UInt32 inQualifierDataSize, const void* inQualifierData,
                    OptionalUInt32 element, OptionalUInt32 scope) {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values travel as bytes");
    return setRawValue(&value, sizeof(T), sel, inQualifierDataSize, inQualifierData, element, scope);
  }
  virtual OSStatus setString(const std::string& string, UInt32 sel, UInt32 inQualifierDataSize,
                             const void* inQualifierData, OptionalUInt32 element, OptionalUInt32 scope);
  // Always sent as XML property-list data inside the envelope.
  virtual OSStatus setNSArray(CFArrayRef array, UInt32 sel, OptionalUInt32 element = std::nullopt,
                              OptionalUInt32 scope = std::nullopt);
  virtual OSStatus setDictionary(CFDictionaryRef dictionary, UInt32 sel, OptionalUInt32 element = std::nullopt,
                                 OptionalUInt32 scope = std::nullopt);
  // The same with a qualifier, handed to the server unchanged.
  OSStatus setNSArray(CFArrayRef array, UInt32 sel, UInt32 inQualifierDataSize, const void* inQualifierData,
                      OptionalUInt32 element, OptionalUInt32 scope);
  OSStatus setDictionary(CFDictionaryRef dictionary, UInt32 sel, UInt32 inQualifierDataSize,
                         const void* inQualifierData, OptionalUInt32 element, OptionalUInt32 scope);

  // --- reads -------------------------------------------------------------
  template <typename T>
  std::optional<T> getValue(UInt32 sel, OptionalUInt32 element = std::nullopt, OptionalUInt32 scope = std::nullopt) {
    return getValue<T>(sel, 0, nullptr, element, scope);
  }
  template <typename T>
  std::optional<T> getValue(UInt32 sel, UInt32 inQualifierDataSize, const void* inQualifierData,
                            OptionalUInt32 element, OptionalUInt32 scope) {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values travel as bytes");
    T blank{};
    if (!getRawValue(&blank, sizeof(T), sel, inQualifierDataSize, inQualifierData, element, scope))
      return std::nullopt;
    return blank;
  }
  template <typename T>
  ArrayReadResult<T> getArray(UInt32 sel, OptionalUInt32 element = std::nullopt,
                              OptionalUInt32 scope = std::nullopt) {
    return getArray<T>(sel, 0, nullptr, element, scope);
  }
  template <typename T>
  ArrayReadResult<T> getArray(UInt32 sel, UInt32 inQualifierDataSize, const void* inQualifierData,
                              OptionalUInt32 element, OptionalUInt32 scope) {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values travel as bytes");
    ArrayReadResult<T> out;
    std::vector<UInt8> bytes;
    out.result = getRawArray(sizeof(T), bytes, sel, inQualifierDataSize, inQualifierData, element, scope);
    if (out.result != 0) return out;
    std::vector<T> list(bytes.size() / sizeof(T));
    if (!list.empty()) std::memcpy(list.data(), bytes.data(), list.size() * sizeof(T));
    out.newArray = std::move(list);
    return out;
  }
  virtual StringReadResult getString(UInt32 sel, UInt32 qualifierSize = 0, const void* qualifierData = nullptr,
                                     OptionalUInt32 element = std::nullopt, OptionalUInt32 scope = std::nullopt);
  virtual DictionaryReadResult getDictionary(UInt32 sel, UInt32 inQualifierDataSize = 0,
                                             const void* inQualifierData = nullptr,
                                             OptionalUInt32 element = std::nullopt,
                                             OptionalUInt32 scope = std::nullopt);
  virtual NSArrayReadResult getNSArray(UInt32 sel, UInt32 inQualifierDataSize = 0,
                                       const void* inQualifierData = nullptr, OptionalUInt32 element = std::nullopt,
                                       OptionalUInt32 scope = std::nullopt);
  // The name the name-for-identifier property `sel` gives for `theID`.
  virtual std::optional<std::string> getStringForID(UInt32 sel, UInt32 theID, UInt32 inQualifierDataSize = 0,
                                                    const void* inQualifierData = nullptr,
                                                    OptionalUInt32 element = std::nullopt,
                                                    OptionalUInt32 scope = std::nullopt);

  // --- custom properties -------------------------------------------------
  // Reads the selectors of the custom-property list ('cust') from the server.
  virtual std::optional<std::vector<UInt32>> getCustomPropertyListFromHardware();
  // The cached list; the first use fetches it, and that first outcome
  // (a list, or no list) is kept for the object's lifetime.
  const std::optional<std::vector<UInt32>>& customPropertiesList();
  bool isCustomProperty(UInt32 sel);

  // The model object that fits the object's class ('clas'); null when the
  // class cannot be read.
  static std::shared_ptr<AudioObject> CreateAudioObject(UInt32 objectID);
  // The model object for a known class: a device ('adev', 'aagg'), plug-in,
  // stream, system object, or a plain object for any other class.
  static std::shared_ptr<AudioObject> CreateAudioObjectOfClass(UInt32 objectID, AudioClassID classID);

 protected:
  // The member in `slot`, made by make(this object) on its first read and
  // kept from then on.
  template <typename W, typename Make>
  std::shared_ptr<W> firstUse(std::shared_ptr<W>& slot, Make make) {
    if (!slot) slot = make(shared_from_this());
    return slot;
  }
  // The common case: the member made as Wrapper::create(this object, args...).
  template <typename Wrapper, typename W, typename... Args>
  std::shared_ptr<W> wrapperOnFirstUse(std::shared_ptr<W>& slot, const Args&... args) {
    return firstUse(slot, [&](auto self) { return Wrapper::create(self, args...); });
  }

  // Byte-level bodies of the typed reads and writes.
  OSStatus setRawValue(const void* bytes, UInt32 size, UInt32 sel, UInt32 qualifierSize, const void* qualifierData,
                       OptionalUInt32 element, OptionalUInt32 scope);
  bool getRawValue(void* out, UInt32 size, UInt32 sel, UInt32 qualifierSize, const void* qualifierData,
                   OptionalUInt32 element, OptionalUInt32 scope);
  OSStatus getRawArray(UInt32 elementSize, std::vector<UInt8>& bytes, UInt32 sel, UInt32 qualifierSize,
                       const void* qualifierData, OptionalUInt32 element, OptionalUInt32 scope);
  // Settable check and write of a property-list reference (data size 8).
  OSStatus writePropertyList(CFTypeRef value, UInt32 sel, UInt32 qualifierSize, const void* qualifierData,
                             OptionalUInt32 element, OptionalUInt32 scope);
  OSStatus checkSettable(const AudioObjectPropertyAddress& address);
  AudioObjectPropertyAddress resolvedSetAddress(UInt32 sel, OptionalUInt32 element, OptionalUInt32 scope);
  // A dictionary or array read: status, and the root when it has the wanted
  // type (custom: parsed from the envelope's property-list data).
  OSStatus readPropertyListValue(UInt32 sel, UInt32 qualifierSize, const void* qualifierData,
                                 OptionalUInt32 element, OptionalUInt32 scope, CFTypeID wantedType,
                                 cf::CFPtr<CFTypeRef>& root);

  std::shared_ptr<CoreAudioStringProperty> _name;
  const UInt32 _audioObjectID;

 private:
  bool _customListFetched = false;
  std::optional<std::vector<UInt32>> _customPropertiesList;
};

namespace ModelEnvelope {
// The value under "PropertyData" of an envelope, when the envelope is a
// dictionary and the value has the wanted type; not retained.
CFTypeRef EnvelopeValue(CFTypeRef envelope, CFTypeID wantedType);
// A new envelope {"PropertyData": value}.
CFDictionaryRef CreateEnvelope(CFTypeRef value);
}  // namespace ModelEnvelope
