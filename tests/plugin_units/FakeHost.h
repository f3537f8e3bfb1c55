#pragma once
// A host interface that records every PropertiesChanged call, for the
// plug-in's unit tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hal/AudioServerPlugIn.h"

struct RecordedCall {
  AudioObjectID objectID;
  std::vector<AudioObjectPropertyAddress> addresses;
  std::thread::id thread;

  bool has(AudioObjectPropertySelector selector, AudioObjectPropertyElement element = 0) const {
    for (const auto& a : addresses) {
      if (a.mSelector == selector && a.mElement == element) return true;
    }
    return false;
  }
};

class FakeHost {
 public:
  FakeHost() {
    interface_.PropertiesChanged = &FakeHost::PropertiesChanged;
    interface_.CopyFromStorage = &FakeHost::CopyFromStorage;
    interface_.WriteToStorage = &FakeHost::WriteToStorage;
    interface_.DeleteFromStorage = &FakeHost::DeleteFromStorage;
    interface_.RequestDeviceConfigurationChange = nullptr;
    Registry() = this;
  }
  ~FakeHost() {
    Registry() = nullptr;
    for (auto& [key, value] : storage_) CFRelease(value);
    for (auto& [key, value] : unreadFile_) CFRelease(value);
  }

  // The plug-in's storage, kept in memory. Values are retained copies.
  void store(const std::string& key, CFPropertyListRef value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(key);
    if (it != storage_.end()) CFRelease(it->second);
    storage_[key] = CFRetain(value);
  }
  // A new reference, or null.
  CFPropertyListRef stored(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(key);
    return it == storage_.end() ? nullptr : CFRetain(it->second);
  }
  // The storage file cannot be read, as the host keeps it: what it holds
  // stays aside, a key the plug-in has not written since answers
  // kAudioHardwareNotReadyError. readAgain(): a key the plug-in wrote or
  // deleted meanwhile keeps what the plug-in made of it, the file supplies
  // the others.
  void makeUnreadable() {
    std::lock_guard<std::mutex> lock(mutex_);
    unread_ = true;
    unreadFile_.swap(storage_);
  }
  void readAgain() {
    std::lock_guard<std::mutex> lock(mutex_);
    unread_ = false;
    for (auto& [key, value] : unreadFile_) {
      if (written_.count(key) == 0 && storage_.count(key) == 0) {
        storage_[key] = value;
      } else {
        CFRelease(value);
      }
    }
    unreadFile_.clear();
    written_.clear();
  }
  // Everything the storage holds, as new references: the host's file as it
  // stands at a moment (a server that ends there leaves it so).
  std::map<std::string, CFPropertyListRef> copyAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, CFPropertyListRef> file;
    for (auto& [key, value] : storage_) file[key] = CFRetain(value);
    return file;
  }
  // The storage becomes `file` (whose references it takes).
  void replaceAll(std::map<std::string, CFPropertyListRef> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, value] : storage_) CFRelease(value);
    storage_ = std::move(file);
  }
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  AudioServerPlugInHostRef host() const { return &interface_; }

  std::vector<RecordedCall> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // Waits (real time, bounded) until at least n calls were recorded.
  bool waitForCalls(size_t n, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_.size() >= n; });
  }
  // Runs inside every PropertiesChanged call, before it returns.
  std::function<void(const RecordedCall&)> onCall;

 private:
  static FakeHost*& Registry() {
    static FakeHost* host = nullptr;
    return host;
  }
  static OSStatus PropertiesChanged(AudioServerPlugInHostRef, AudioObjectID objectID, UInt32 n,
                                    const AudioObjectPropertyAddress* addresses) {
    FakeHost* self = Registry();
    RecordedCall call{objectID, std::vector<AudioObjectPropertyAddress>(addresses, addresses + n),
                      std::this_thread::get_id()};
    if (self->onCall) self->onCall(call);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    self->cv_.notify_all();
    return 0;
  }

  static OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef* out) {
    FakeHost* self = Registry();
    *out = self != nullptr ? self->stored(cf::ToStdString(key)) : nullptr;
    if (*out != nullptr || self == nullptr) return 0;
    std::lock_guard<std::mutex> lock(self->mutex_);
    return self->unread_ && self->written_.count(cf::ToStdString(key)) == 0 ? kAudioHardwareNotReadyError : 0;
  }
  static OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef key, CFPropertyListRef value) {
    if (Registry() != nullptr && value != nullptr) {
      CFPropertyListRef copy = CFPropertyListCreateDeepCopy(kCFAllocatorDefault, value, 0);
      Registry()->store(cf::ToStdString(key), copy);
      CFRelease(copy);
      std::lock_guard<std::mutex> lock(Registry()->mutex_);
      if (Registry()->unread_) Registry()->written_.insert(cf::ToStdString(key));
    }
    return 0;
  }
  static OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef key) {
    FakeHost* self = Registry();
    if (self == nullptr) return 0;
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->unread_) self->written_.insert(cf::ToStdString(key));
    auto it = self->storage_.find(cf::ToStdString(key));
    if (it != self->storage_.end()) {
      CFRelease(it->second);
      self->storage_.erase(it);
    }
    return 0;
  }

  AudioServerPlugInHostInterface interface_{};
  std::map<std::string, CFPropertyListRef> storage_;
  bool unread_ = false;
  std::map<std::string, CFPropertyListRef> unreadFile_;
  std::set<std::string> written_;  // written or deleted while unread
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedCall> calls_;
};
