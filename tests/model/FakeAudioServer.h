#pragma once
// A small scriptable audio server for the device model's tests: it holds
// objects with properties, answers get, size, set and settable, can refuse
// writes and fail reads, counts reads per selector, records writes, and
// reports changes through the client library's change sink.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cf/CoreFoundation.h"
#include "hal/ClientTransport.h"

class FakeAudioServer : public hal::ClientTransport {
 public:
  enum class Kind { Bytes, CF, NameForID };
  struct Property {
    Kind kind = Kind::Bytes;
    std::vector<UInt8> bytes;
    cf::CFPtr<CFTypeRef> cf;
    // Names by ID: answered in an envelope for an envelope qualifier, or
    // through a value-translation record.
    std::map<UInt32, std::string> names;
    bool settable = true;
    OSStatus settableStatus = 0;  // non-zero: the settable question fails
    OSStatus refuseWrite = 0;     // non-zero: writes answer this and change nothing
    OSStatus failRead = 0;        // non-zero: data reads answer this
    OSStatus failSize = 0;        // non-zero: size queries answer this
  };
  struct Write {
    AudioObjectID objectID;
    AudioObjectPropertyAddress address;
    UInt32 dataSize;
    std::vector<UInt8> bytes;  // raw writes
    cf::CFPtr<CFTypeRef> cf;   // property-list writes (retained)
    UInt32 qualifierSize;
  };

  // Installs a fresh server as the process's transport.
  static std::shared_ptr<FakeAudioServer> Install();

  // --- scripting ---------------------------------------------------------
  Property& property(AudioObjectID obj, UInt32 sel, UInt32 scope = FourCC("glob"), UInt32 element = 0);
  bool has(AudioObjectID obj, UInt32 sel, UInt32 scope = FourCC("glob"), UInt32 element = 0);
  void remove(AudioObjectID obj, UInt32 sel, UInt32 scope = FourCC("glob"), UInt32 element = 0);
  void setBytes(AudioObjectID obj, UInt32 sel, const std::vector<UInt8>& bytes, UInt32 scope = FourCC("glob"),
                UInt32 element = 0);
  template <typename T>
  void setRaw(AudioObjectID obj, UInt32 sel, const T& value, UInt32 scope = FourCC("glob"), UInt32 element = 0) {
    const UInt8* p = reinterpret_cast<const UInt8*>(&value);
    setBytes(obj, sel, std::vector<UInt8>(p, p + sizeof(T)), scope, element);
  }
  // A property-list value (retained), answered as a reference.
  void setCF(AudioObjectID obj, UInt32 sel, CFTypeRef value, UInt32 scope = FourCC("glob"), UInt32 element = 0);
  // A custom value: {"PropertyData": value}.
  void setEnvelope(AudioObjectID obj, UInt32 sel, CFTypeRef value, UInt32 scope = FourCC("glob"),
                   UInt32 element = 0);
  template <typename T>
  void setCustomValue(AudioObjectID obj, UInt32 sel, const T& value, UInt32 scope = FourCC("glob"),
                      UInt32 element = 0) {
    cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&value), sizeof(T)));
    setEnvelope(obj, sel, data.get(), scope, element);
  }
  void setCustomArray(AudioObjectID obj, UInt32 sel, const std::vector<UInt32>& values,
                      UInt32 scope = FourCC("glob"), UInt32 element = 0);
  void setCustomString(AudioObjectID obj, UInt32 sel, const std::string& text, UInt32 scope = FourCC("glob"),
                       UInt32 element = 0);
  void setString(AudioObjectID obj, UInt32 sel, const std::string& text, UInt32 scope = FourCC("glob"),
                 UInt32 element = 0);
  void setNames(AudioObjectID obj, UInt32 sel, const std::map<UInt32, std::string>& names,
                UInt32 scope = FourCC("glob"), UInt32 element = 0);
  // The custom-property list ('cust'): 12-byte records.
  void setCustomSelectors(AudioObjectID obj, const std::vector<UInt32>& selectors);
  void setClass(AudioObjectID obj, UInt32 classID);
  void setOwnedObjects(const std::vector<UInt32>& ids);
  // Writes land and are announced, as the plug-in would.
  bool announceWrites = false;

  // Reports a change of (obj, sel, scope, element) to the client library.
  void notify(AudioObjectID obj, UInt32 sel, UInt32 scope = FourCC("glob"), UInt32 element = 0);
  // `hook` runs after each data read has been answered, outside the
  // server's lock: a change made there happens between a client's read and
  // its next call. An empty hook ends it.
  using ReadHook = std::function<void(AudioObjectID, const AudioObjectPropertyAddress&)>;
  void setAfterDataRead(ReadHook hook);

  // --- inspection --------------------------------------------------------
  int dataReads(UInt32 sel) const;
  int sizeReads(UInt32 sel) const;
  int reads(UInt32 sel) const { return dataReads(sel) + sizeReads(sel); }
  std::vector<Write> writes() const;
  std::vector<Write> writesOf(UInt32 sel) const;
  void clearCounts();
  // The raw bytes currently stored in a Bytes property.
  std::vector<UInt8> bytesOf(AudioObjectID obj, UInt32 sel, UInt32 scope = FourCC("glob"), UInt32 element = 0);
  UInt32 lastQualifierSize = 0;

  // --- hal::ClientTransport ---------------------------------------------
  HAL_CLIENT_TRANSPORT_CALLS;

 private:
  using Key = std::tuple<AudioObjectID, UInt32, UInt32, UInt32>;
  static Key KeyOf(AudioObjectID obj, const AudioObjectPropertyAddress& a) {
    return Key{obj, a.mSelector, a.mScope, a.mElement};
  }
  Property* find(AudioObjectID obj, const AudioObjectPropertyAddress& a);
  OSStatus answerRead(AudioObjectID objectID, const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                      const void* qualifierData, UInt32* ioDataSize, void* outData);
  // Whether 'cust' of the object lists the selector. Called with mutex_ held.
  bool isCustomSelector(AudioObjectID obj, UInt32 sel);

  mutable std::recursive_mutex mutex_;
  std::map<Key, Property> properties_;
  std::map<UInt32, int> dataReads_;
  std::map<UInt32, int> sizeReads_;
  std::vector<Write> writes_;
  ChangeSink sink_;
  ReadHook afterDataRead_;
};

// Runs what is due on the main run loop until nothing more is.
void PumpMainLoop();
// Moves the manual clock forward in steps, pumping the main loop after each.
void AdvanceAndPump(double seconds, double step = 0.05);

// Reads "PropertyData" of an envelope as raw bytes (empty when absent).
std::vector<UInt8> EnvelopeBytes(CFTypeRef envelope);
