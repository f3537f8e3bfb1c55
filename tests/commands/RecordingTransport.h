#pragma once
// A transport between the application and the in-process audio server that
// passes everything on, and on the way records the values written per
// selector, refuses writes of chosen selectors and fails reads of chosen
// selectors (an absent value). It can also report a change of a property as
// the server would, so that a wrapper re-reads it.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "AudioObject.h"
#include "hal/ClientTransport.h"

namespace commandstest {

class RecordingTransport : public hal::ClientTransport {
 public:
  struct Write {
    AudioObjectPropertyAddress address;
    UInt32 value;  // the first four bytes (0 when fewer)
  };

  // Writes of the `enveloped` selectors carry their bytes in the model's
  // property-list envelope; the others carry them as they are.
  RecordingTransport(std::shared_ptr<hal::ClientTransport> inner, std::set<UInt32> enveloped)
      : inner_(std::move(inner)), enveloped_(std::move(enveloped)) {}

  Boolean hasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address) override {
    return inner_->hasProperty(objectID, address);
  }
  OSStatus isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                              Boolean* outIsSettable) override {
    return inner_->isPropertySettable(objectID, address, outIsSettable);
  }
  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                               UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize) override {
    reads_.fetch_add(1);
    if (failsReads(address.mSelector)) return kAudioHardwareUnspecifiedError;
    return inner_->getPropertyDataSize(objectID, address, qualifierDataSize, qualifierData, outDataSize);
  }
  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                           UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                           void* outData) override {
    reads_.fetch_add(1);
    if (failsReads(address.mSelector)) return kAudioHardwareUnspecifiedError;
    return inner_->getPropertyData(objectID, address, qualifierDataSize, qualifierData, ioDataSize, outData);
  }
  OSStatus setPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                           UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                           const void* data) override {
    {
      std::lock_guard lock(mutex_);
      UInt32 value = 0;
      if (enveloped_.count(address.mSelector)) {
        CFTypeRef envelope = nullptr;
        if (data && dataSize == sizeof envelope) std::memcpy(&envelope, data, sizeof envelope);
        auto bytes = static_cast<CFDataRef>(ModelEnvelope::EnvelopeValue(envelope, CFDataGetTypeID()));
        if (bytes && CFDataGetLength(bytes) >= static_cast<CFIndex>(sizeof value))
          std::memcpy(&value, CFDataGetBytePtr(bytes), sizeof value);
      } else if (data && dataSize >= sizeof value) {
        std::memcpy(&value, data, sizeof value);
      }
      writes_.push_back({address, value});
      if (refused_.count(address.mSelector)) return kAudioHardwareIllegalOperationError;
    }
    return inner_->setPropertyData(objectID, address, qualifierDataSize, qualifierData, dataSize, data);
  }
  OSStatus getCurrentTime(AudioObjectID deviceID, AudioTimeStamp* outTime) override {
    return inner_->getCurrentTime(deviceID, outTime);
  }
  void setChangeSink(ChangeSink sink) override {
    {
      std::lock_guard lock(mutex_);
      sink_ = sink;
    }
    inner_->setChangeSink(std::move(sink));
  }
  void startListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) override {
    inner_->startListening(objectID, address);
  }
  void stopListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) override {
    inner_->stopListening(objectID, address);
  }
  OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                          AudioDeviceIOProcID* outProcID) override {
    return inner_->createIOProcID(deviceID, proc, clientData, outProcID);
  }
  OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) override {
    return inner_->destroyIOProcID(deviceID, procID);
  }
  OSStatus startIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) override {
    return inner_->startIOProc(deviceID, procID);
  }
  OSStatus stopIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) override {
    return inner_->stopIOProc(deviceID, procID);
  }

  // --- What the tests script and read --------------------------------------
  void refuseWrites(UInt32 selector, bool refuse) {
    std::lock_guard lock(mutex_);
    if (refuse)
      refused_.insert(selector);
    else
      refused_.erase(selector);
  }
  void failReads(UInt32 selector, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail)
      failedReads_.insert(selector);
    else
      failedReads_.erase(selector);
  }
  // Values written to the selector (and element, when given) since the
  // last clear, refused ones included.
  std::vector<UInt32> writes(UInt32 selector, std::optional<UInt32> element = std::nullopt) const {
    std::lock_guard lock(mutex_);
    std::vector<UInt32> out;
    for (const auto& w : writes_)
      if (w.address.mSelector == selector && (!element || w.address.mElement == *element)) out.push_back(w.value);
    return out;
  }
  // Reads of values and sizes asked of the server so far.
  int reads() const { return reads_.load(); }
  void clearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
  }
  // Reports a change of the property as the server does.
  void reportChange(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
    ChangeSink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink(objectID, 1, &address);
  }

 private:
  bool failsReads(UInt32 selector) const {
    std::lock_guard lock(mutex_);
    return failedReads_.count(selector) != 0;
  }

  std::shared_ptr<hal::ClientTransport> inner_;
  const std::set<UInt32> enveloped_;
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
  std::atomic<int> reads_{0};
  std::set<UInt32> refused_;
  std::set<UInt32> failedReads_;
  ChangeSink sink_;
};

}  // namespace commandstest
