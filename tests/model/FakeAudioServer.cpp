/*
 * Plays the audio server for the tests: scripted values live in a map keyed by object, selector,
 * scope and element, and the client's size, read and write calls are answered from it. Install
 * makes the server the hal layer's transport and returns it for scripting. One recursive mutex
 * guards the script, the counters and the write log, while change notices and the read hook are
 * called after the function that sends them has released it. Setters announce nothing; a notice
 * comes from notify, called by a test or after an accepted write when announceWrites is set.
 */
#include "FakeAudioServer.h"

#include <cstring>

#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"

namespace {
CFStringRef PropertyDataKey() { return CFSTR("PropertyData"); }

// The dictionary retains the value through the standard CF callbacks, so a caller may release its
// own reference once the envelope is made.
cf::CFPtr<CFTypeRef> MakeEnvelope(CFTypeRef value) {
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dict, PropertyDataKey(), value);
  return cf::CFPtr<CFTypeRef>(dict);
}
}  // namespace

// Null, another CF type, a missing key and a value that is not CFData all give an empty vector, so
// an envelope holding a string does too. The types are checked before the casts because the CF
// accessors expect the right one. The result is a copy and doesn't depend on the envelope.
std::vector<UInt8> EnvelopeBytes(CFTypeRef envelope) {
  if (!envelope || CFGetTypeID(envelope) != CFDictionaryGetTypeID()) return {};
  auto value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(envelope), PropertyDataKey());
  if (!value || CFGetTypeID(value) != CFDataGetTypeID()) return {};
  auto data = static_cast<CFDataRef>(value);
  return std::vector<UInt8>(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
}

// Returns after two passes in a row that ran nothing. Any work resets the count, so blocks queued
// by other blocks are run as well, but work that keeps queueing itself would stop this from
// returning.
void PumpMainLoop() {
  for (int quiet = 0; quiet < 2;) {
    if (dispatch::RunMainLoopOnce() > 0)
      quiet = 0;
    else
      ++quiet;
  }
}

// The first pump lets blocks already queued run before time moves. Time then advances in steps
// with a pump after each, so a timer due midway fires near its time and can start another. With
// 0.25 s and a step of 0.1 the steps are 0.1, 0.1 and 0.05. The step must be above zero or the
// loop would not end.
void AdvanceAndPump(double seconds, double step) {
  PumpMainLoop();
  double done = 0;
  // The tolerance absorbs rounding: ten steps of 0.1 add up to slightly less than 1.0, and without
  // it a further pass would follow that moves the clock by 0 ns.
  while (done + 1e-9 < seconds) {
    double now = std::min(step, seconds - done);
    dispatch::AdvanceClock(static_cast<std::uint64_t>(now * 1e9));
    done += now;
    PumpMainLoop();
  }
}

std::shared_ptr<FakeAudioServer> FakeAudioServer::Install() {
  auto server = std::make_shared<FakeAudioServer>();
  hal::SetClientTransport(server);
  return server;
}

// ---------------------------------------------------------------------------
// Scripting.

FakeAudioServer::Property& FakeAudioServer::property(AudioObjectID obj, UInt32 sel, UInt32 scope, UInt32 element) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return properties_[Key{obj, sel, scope, element}];
}

bool FakeAudioServer::has(AudioObjectID obj, UInt32 sel, UInt32 scope, UInt32 element) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return properties_.count(Key{obj, sel, scope, element}) != 0;
}

void FakeAudioServer::remove(AudioObjectID obj, UInt32 sel, UInt32 scope, UInt32 element) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  properties_.erase(Key{obj, sel, scope, element});
}

// Only the kind and the value are replaced. Failure statuses and flags set earlier on the same
// property stay in force.
void FakeAudioServer::setBytes(AudioObjectID obj, UInt32 sel, const std::vector<UInt8>& bytes, UInt32 scope,
                               UInt32 element) {
  auto& p = property(obj, sel, scope, element);
  p.kind = Kind::Bytes;
  p.bytes = bytes;
}

void FakeAudioServer::setCF(AudioObjectID obj, UInt32 sel, CFTypeRef value, UInt32 scope, UInt32 element) {
  auto& p = property(obj, sel, scope, element);
  p.kind = Kind::CF;
  // The property takes its own reference, so the callers' local strings and envelopes may go out
  // of scope.
  p.cf = cf::CFPtr<CFTypeRef>::retain(value);
}

void FakeAudioServer::setEnvelope(AudioObjectID obj, UInt32 sel, CFTypeRef value, UInt32 scope, UInt32 element) {
  auto envelope = MakeEnvelope(value);
  setCF(obj, sel, envelope.get(), scope, element);
}

void FakeAudioServer::setCustomArray(AudioObjectID obj, UInt32 sel, const std::vector<UInt32>& values, UInt32 scope,
                                     UInt32 element) {
  // The numbers are packed one after another as 4-byte words in host order, so two units make 8
  // bytes of data.
  cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(values.data()),
                                         static_cast<CFIndex>(values.size() * sizeof(UInt32))));
  setEnvelope(obj, sel, data.get(), scope, element);
}

// The string goes inside an envelope, as custom properties carry it, whereas setString stores the
// bare string.
void FakeAudioServer::setCustomString(AudioObjectID obj, UInt32 sel, const std::string& text, UInt32 scope,
                                      UInt32 element) {
  cf::CFPtr<CFStringRef> s(cf::CreateString(text));
  setEnvelope(obj, sel, s.get(), scope, element);
}

void FakeAudioServer::setString(AudioObjectID obj, UInt32 sel, const std::string& text, UInt32 scope,
                                UInt32 element) {
  cf::CFPtr<CFStringRef> s(cf::CreateString(text));
  setCF(obj, sel, s.get(), scope, element);
}

void FakeAudioServer::setNames(AudioObjectID obj, UInt32 sel, const std::map<UInt32, std::string>& names,
                               UInt32 scope, UInt32 element) {
  auto& p = property(obj, sel, scope, element);
  p.kind = Kind::NameForID;
  p.names = names;
}

// Each selector takes one record of three words, 12 bytes, so two selectors make 24.
// isCustomSelector walks the same layout in steps of 12, and the two must change together.
void FakeAudioServer::setCustomSelectors(AudioObjectID obj, const std::vector<UInt32>& selectors) {
  std::vector<UInt32> records;
  for (UInt32 sel : selectors) {
    records.push_back(sel);
    records.push_back(FourCC("plst"));
    records.push_back(0);
  }
  const UInt8* p = reinterpret_cast<const UInt8*>(records.data());
  setBytes(obj, FourCC("cust"), std::vector<UInt8>(p, p + records.size() * sizeof(UInt32)));
}

void FakeAudioServer::setClass(AudioObjectID obj, UInt32 classID) { setRaw(obj, FourCC("clas"), classID); }

void FakeAudioServer::setOwnedObjects(const std::vector<UInt32>& ids) {
  const UInt8* p = reinterpret_cast<const UInt8*>(ids.data());
  setBytes(1, FourCC("ownd"), std::vector<UInt8>(p, p + ids.size() * sizeof(UInt32)));
}

// The sink is copied under the lock and called after it is released. The mutex is recursive only
// for its own thread, so a sink waiting for another thread that needs the server would otherwise
// deadlock. The property need not exist, and without a sink the notice is dropped.
void FakeAudioServer::notify(AudioObjectID obj, UInt32 sel, UInt32 scope, UInt32 element) {
  ChangeSink sink;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sink = sink_;
  }
  AudioObjectPropertyAddress address{sel, scope, element};
  if (sink) sink(obj, 1, &address);
}

// ---------------------------------------------------------------------------
// Inspection.

int FakeAudioServer::dataReads(UInt32 sel) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = dataReads_.find(sel);
  return it == dataReads_.end() ? 0 : it->second;
}

int FakeAudioServer::sizeReads(UInt32 sel) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = sizeReads_.find(sel);
  return it == sizeReads_.end() ? 0 : it->second;
}

std::vector<FakeAudioServer::Write> FakeAudioServer::writes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return writes_;
}

// The writes come in the order they were made, including those the server refused.
std::vector<FakeAudioServer::Write> FakeAudioServer::writesOf(UInt32 sel) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<Write> out;
  for (const auto& w : writes_)
    if (w.address.mSelector == sel) out.push_back(w);
  return out;
}

// Counters and the write log start afresh; the scripted properties stay as they are.
void FakeAudioServer::clearCounts() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  dataReads_.clear();
  sizeReads_.clear();
  writes_.clear();
}

std::vector<UInt8> FakeAudioServer::bytesOf(AudioObjectID obj, UInt32 sel, UInt32 scope, UInt32 element) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = properties_.find(Key{obj, sel, scope, element});
  return it == properties_.end() ? std::vector<UInt8>{} : it->second.bytes;
}

// ---------------------------------------------------------------------------
// Transport.

bool FakeAudioServer::isCustomSelector(AudioObjectID obj, UInt32 sel) {
  auto it = properties_.find(Key{obj, FourCC("cust"), FourCC("glob"), 0});
  if (it == properties_.end() || it->second.kind != Kind::Bytes) return false;
  const auto& bytes = it->second.bytes;
  // An incomplete record at the end is ignored: with 30 bytes, records are read at 0 and 12, and
  // the last 6 bytes are skipped.
  for (std::size_t at = 0; at + 12 <= bytes.size(); at += 12) {
    UInt32 listed = 0;
    std::memcpy(&listed, bytes.data() + at, sizeof(listed));
    if (listed == sel) return true;
  }
  return false;
}

// Unlike property, this creates nothing for an unknown address. The pointer leads into the map, so
// it is used only while the mutex is held.
FakeAudioServer::Property* FakeAudioServer::find(AudioObjectID obj, const AudioObjectPropertyAddress& a) {
  auto it = properties_.find(KeyOf(obj, a));
  return it == properties_.end() ? nullptr : &it->second;
}

Boolean FakeAudioServer::hasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return find(objectID, address) != nullptr;
}

OSStatus FakeAudioServer::isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                             Boolean* outIsSettable) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto p = find(objectID, address);
  if (!p) return kAudioHardwareUnknownPropertyError;
  if (p->settableStatus != 0) return p->settableStatus;
  *outIsSettable = p->settable;
  return 0;
}

OSStatus FakeAudioServer::getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                              UInt32, const void*, UInt32* outDataSize) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Counted before the lookup, so a failing size request shows up in sizeReads too.
  ++sizeReads_[address.mSelector];
  auto p = find(objectID, address);
  if (!p) return kAudioHardwareUnknownPropertyError;
  if (p->failSize != 0) return p->failSize;
  switch (p->kind) {
    case Kind::Bytes:
      *outDataSize = static_cast<UInt32>(p->bytes.size());
      break;
    case Kind::CF:
      *outDataSize = sizeof(CFTypeRef);
      break;
    case Kind::NameForID:
      *outDataSize = sizeof(AudioValueTranslation);
      break;
  }
  return 0;
}

OSStatus FakeAudioServer::getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                          UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                          void* outData) {
  const OSStatus status = answerRead(objectID, address, qualifierDataSize, qualifierData, ioDataSize, outData);
  ReadHook hook;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The hook is copied and called without the lock, after the answer is filled in. It can thus
    // change the script and send notices while the reader still holds the older value, and it may
    // replace itself. It also runs after a failed read.
    hook = afterDataRead_;
  }
  if (hook) hook(objectID, address);
  return status;
}

void FakeAudioServer::setAfterDataRead(ReadHook hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  afterDataRead_ = std::move(hook);
}

OSStatus FakeAudioServer::answerRead(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                     UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                     void* outData) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++dataReads_[address.mSelector];
  lastQualifierSize = qualifierDataSize;
  auto p = find(objectID, address);
  if (!p) return kAudioHardwareUnknownPropertyError;
  if (p->failRead != 0) return p->failRead;
  switch (p->kind) {
    case Kind::Bytes: {
      // A buffer that is too small gets a shortened answer and still success: 8 stored bytes read
      // into 4 give 4 bytes and a returned size of 4.
      UInt32 n = std::min<UInt32>(*ioDataSize, static_cast<UInt32>(p->bytes.size()));
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (n) std::memcpy(outData, p->bytes.data(), n);
      *ioDataSize = n;
      return 0;
    }
    case Kind::CF: {
      if (*ioDataSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
      // The reader receives a reference of its own and has to release it. A property without a
      // value answers null with success.
      CFTypeRef ref = p->cf ? CFRetain(p->cf.get()) : nullptr;
      std::memcpy(outData, &ref, sizeof(ref));
      *ioDataSize = sizeof(ref);
      return 0;
    }
    case Kind::NameForID: {
      // A name can be asked for in two ways. With an envelope as qualifier, the id is its 4 bytes
      // of data and the name comes back in an envelope; otherwise the buffer holds an
      // AudioValueTranslation and receives a bare string.
      if (qualifierDataSize == sizeof(CFTypeRef) && qualifierData) {
        CFTypeRef qualifier = nullptr;
        std::memcpy(&qualifier, qualifierData, sizeof(qualifier));
        auto idBytes = EnvelopeBytes(qualifier);
        if (idBytes.size() != 4 || *ioDataSize < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
        UInt32 id = 0;
        std::memcpy(&id, idBytes.data(), 4);
        auto it = p->names.find(id);
        if (it == p->names.end()) return kAudioHardwareIllegalOperationError;
        cf::CFPtr<CFStringRef> name(cf::CreateString(it->second));
        // release passes the envelope's reference to the reader. The dictionary holds its own
        // reference to the name, so the local one may go.
        CFTypeRef envelope = MakeEnvelope(name.get()).release();
        std::memcpy(outData, &envelope, sizeof(envelope));
        *ioDataSize = sizeof(envelope);
        return 0;
      }
      // With 8-byte pointers at natural alignment the last field ends at byte 28 (8 + 4 + 4 of
      // padding + 8 + 4), so a size that leaves out the padding at the end is accepted.
      if (*ioDataSize < 28) return kAudioHardwareBadPropertySizeError;
      auto translation = static_cast<AudioValueTranslation*>(outData);
      if (translation->mInputDataSize != 4 || translation->mOutputDataSize != sizeof(CFStringRef))
        return kAudioHardwareBadPropertySizeError;
      UInt32 id = 0;
      std::memcpy(&id, translation->mInputData, 4);
      auto it = p->names.find(id);
      if (it == p->names.end()) return kAudioHardwareIllegalOperationError;
      // The new string is not put in a CFPtr because its reference goes to the reader through
      // mOutputData.
      CFStringRef name = cf::CreateString(it->second);
      std::memcpy(translation->mOutputData, &name, sizeof(name));
      return 0;
    }
  }
  return kAudioHardwareUnspecifiedError;
}

OSStatus FakeAudioServer::setPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                          UInt32 qualifierDataSize, const void*, UInt32 dataSize, const void* data) {
  bool announce = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Write w{objectID, address, dataSize, {}, {}, qualifierDataSize};
    auto p = find(objectID, address);
    // The kind of a known property decides how the payload is read. With no property to go by, a
    // payload the size of a pointer is taken for a CF reference.
    bool cfData = p ? p->kind != Kind::Bytes : dataSize == sizeof(CFTypeRef);
    // A custom property always travels as a property-list reference, even
    // when the test scripted it as raw bytes: keeping the reference (not
    // its address as bytes) keeps later reads from touching a freed value.
    bool customSelector = isCustomSelector(objectID, address.mSelector);
    if (customSelector && dataSize == sizeof(CFTypeRef)) cfData = true;
    if (cfData && dataSize == sizeof(CFTypeRef)) {
      CFTypeRef ref = nullptr;
      std::memcpy(&ref, data, sizeof(ref));
      w.cf = cf::CFPtr<CFTypeRef>::retain(ref);
    } else {
      w.bytes.assign(static_cast<const UInt8*>(data), static_cast<const UInt8*>(data) + dataSize);
    }
    // The write is logged before the checks, so writes to unknown properties and refused ones can
    // be inspected too.
    writes_.push_back(w);
    if (!p) return kAudioHardwareUnknownPropertyError;
    if (p->refuseWrite != 0) return p->refuseWrite;
    // A custom property scripted as raw bytes becomes a CF property with its first written
    // reference, and later reads return that reference. A write to a NameForID property is
    // accepted and logged but leaves the names unchanged.
    if (p->kind == Kind::Bytes && customSelector && w.cf) {
      p->kind = Kind::CF;
      p->cf = w.cf;
    } else if (p->kind == Kind::Bytes)
      p->bytes = w.bytes;
    else if (p->kind == Kind::CF)
      p->cf = w.cf;
    // The flag is read under the lock, but the notice waits until the block has ended, so
    // listeners can read the new value without the mutex being held here.
    announce = announceWrites;
  }
  if (announce) notify(objectID, address.mSelector, address.mScope, address.mElement);
  return 0;
}

OSStatus FakeAudioServer::getCurrentTime(AudioObjectID, AudioTimeStamp*) {
  return kAudioHardwareUnsupportedOperationError;
}

void FakeAudioServer::setChangeSink(ChangeSink sink) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sink_ = std::move(sink);
}

// No registrations are kept: notify passes a notice to the sink whether or not anyone has asked
// for that address.
void FakeAudioServer::startListening(AudioObjectID, const AudioObjectPropertyAddress&) {}

void FakeAudioServer::stopListening(AudioObjectID, const AudioObjectPropertyAddress&) {}
