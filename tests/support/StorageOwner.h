#pragma once
// The plug-in object for tests of the audio system and its stored settings:
// it holds the system, is the system's delegate and keeps the host storage
// in memory, counting the writes and deletes of every key.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "PlugInStandIns.h"
#include "Quorinth2AudioSystem.h"

namespace standins {

class StorageOwner : public QuietOwner {
 public:
  // copiesOnRead: a read hands out a deep copy, so that the reader cannot
  // change what is stored (off where reads must be cheap).
  explicit StorageOwner(bool copiesOnRead = true) : copiesOnRead_(copiesOnRead) {}
  ~StorageOwner() override {
    system_.reset();
    for (auto& [key, value] : storage_) CFRelease(value);
    for (auto& [key, value] : unreadFile_) CFRelease(value);
  }
  // The system, created over what the storage holds now.
  Quorinth2AudioSystem* createSystem() {
    system_ = std::make_unique<Quorinth2AudioSystem>(this);
    return system_.get();
  }
  void destroySystem() { system_.reset(); }

  Quorinth2AudioSystem* getAudioSystem() override { return system_.get(); }

  OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(cf::ToStdString(key));
    if (it == storage_.end()) {
      *out = nullptr;
      // What the unreadable file holds is not known (but for a key the
      // plug-in deleted since).
      if (unread_ && written_.count(cf::ToStdString(key)) == 0) return kAudioHardwareNotReadyError;
    } else {
      *out = copiesOnRead_ ? CFPropertyListCreateDeepCopy(nullptr, it->second, 0) : CFRetain(it->second);
    }
    return 0;
  }
  OSStatus WriteToStorage(CFStringRef key, CFPropertyListRef value) override {
    if (value == nullptr) return 0;
    put(cf::ToStdString(key), CFPropertyListCreateDeepCopy(nullptr, value, 0));
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_[cf::ToStdString(key)];
    if (unread_) written_.insert(cf::ToStdString(key));
    return 0;
  }
  OSStatus DeleteFromStorage(CFStringRef key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string k = cf::ToStdString(key);
    ++deletes_[k];
    if (unread_) written_.insert(k);
    auto it = storage_.find(k);
    if (it != storage_.end()) {
      CFRelease(it->second);
      storage_.erase(it);
    }
    return 0;
  }

  // Takes ownership of value; null removes the key.
  void put(const std::string& key, CFPropertyListRef value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(key);
    if (it != storage_.end()) {
      CFRelease(it->second);
      storage_.erase(it);
    }
    if (value != nullptr) storage_[key] = value;
  }
  // A new reference, or null.
  CFPropertyListRef copy(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = storage_.find(key);
    return it == storage_.end() ? nullptr : CFRetain(it->second);
  }
  bool has(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_.count(key) != 0;
  }
  int writes(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_[key];
  }
  int deletes(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return deletes_[key];
  }
  // The host's storage file cannot be read, as the host keeps it: what it
  // holds stays aside, a key the plug-in has not written since answers
  // kAudioHardwareNotReadyError, and what the plug-in writes stays in
  // memory. readAgain(): the file reads again; a key the plug-in wrote or
  // deleted meanwhile keeps what the plug-in made of it, and the file
  // supplies the keys the plug-in did not touch.
  void makeUnreadable() {
    std::lock_guard<std::mutex> lock(mutex_);
    unread_ = true;
    unreadFile_.swap(storage_);
  }
  void readAgain() {
    std::lock_guard<std::mutex> lock(mutex_);
    unread_ = false;
    for (auto& [key, value] : unreadFile_) {
      if (written_.count(key) != 0) {
        CFRelease(value);
        continue;
      }
      auto it = storage_.find(key);
      if (it != storage_.end()) CFRelease(it->second);
      storage_[key] = value;
    }
    unreadFile_.clear();
    written_.clear();
  }
  void clearCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
    deletes_.clear();
  }

 private:
  const bool copiesOnRead_;
  std::unique_ptr<Quorinth2AudioSystem> system_;
  std::mutex mutex_;
  std::map<std::string, CFPropertyListRef> storage_;
  bool unread_ = false;
  std::map<std::string, CFPropertyListRef> unreadFile_;
  std::set<std::string> written_;  // written or deleted while unread
  std::map<std::string, int> writes_;
  std::map<std::string, int> deletes_;
};

}  // namespace standins
