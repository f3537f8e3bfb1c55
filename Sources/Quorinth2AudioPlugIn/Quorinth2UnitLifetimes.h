#pragma once
// How long a unit object lives once the audio system lets it go. A client's
// property call finds its unit in the system's tables under the HAL lock,
// then calls into it without that lock; the unit may leave the tables on
// another thread meanwhile (unplugged, replaced, reset). The lookup hands
// out a UnitRef, which counts the call; a unit that leaves the tables while
// calls are still in it is deleted by the last of them, never under them.
// Whoever deletes a unit never waits for the calls, so no lock order
// between the removal and the calls can deadlock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class ZelnarAudioDevice;

class Quorinth2UnitLifetimes {
 public:
  // Counts one more call in `unit`. The caller found the unit in the
  // system's tables under the HAL lock, or holds a reference already.
  void acquire(ZelnarAudioDevice* unit);
  // Ends a call; the last call in a retired unit deletes it.
  void release(ZelnarAudioDevice* unit);
  // The unit has left every table of the system and goes: answers true when
  // no call is in it (the caller deletes it, outside its locks), false when
  // the last call deletes it, or when it was retired before.
  bool retire(ZelnarAudioDevice* unit);
  // Whether the unit was retired and still waits for calls to leave it.
  bool isRetired(ZelnarAudioDevice* unit);
  // The units with calls in them, and the retired ones among them.
  std::size_t unitsInCalls();
  std::size_t retiredUnits();

 private:
  std::mutex mutex_;
  std::unordered_map<ZelnarAudioDevice*, std::size_t> calls_;
  std::unordered_set<ZelnarAudioDevice*> retired_;
};

// A counted reference to a unit: the unit is not deleted while it lives.
// It keeps the lifetimes table alive too, so a reference may outlive the
// audio system (a deletion put off to the main queue).
class UnitRef {
 public:
  UnitRef() = default;
  UnitRef(std::shared_ptr<Quorinth2UnitLifetimes> lifetimes, ZelnarAudioDevice* unit);
  UnitRef(const UnitRef& other);
  UnitRef(UnitRef&& other) noexcept;
  UnitRef& operator=(UnitRef other) noexcept;
  ~UnitRef() { reset(); }

  void reset();
  ZelnarAudioDevice* get() const { return unit_; }
  ZelnarAudioDevice* operator->() const { return unit_; }
  explicit operator bool() const { return unit_ != nullptr; }
  // The unit as a derived class, null when it is none (valid while the
  // reference lives).
  template <typename T>
  T* as() const {
    return dynamic_cast<T*>(unit_);
  }
  friend bool operator==(const UnitRef& ref, std::nullptr_t) { return ref.unit_ == nullptr; }
  friend bool operator==(const UnitRef& ref, const ZelnarAudioDevice* unit) { return ref.unit_ == unit; }

 private:
  std::shared_ptr<Quorinth2UnitLifetimes> lifetimes_;
  ZelnarAudioDevice* unit_ = nullptr;
};

// A snapshot of a list of units, in order (null where a position is
// empty): each unit lives while the snapshot does.
class UnitList {
 public:
  using const_iterator = std::vector<ZelnarAudioDevice*>::const_iterator;
  using const_reverse_iterator = std::vector<ZelnarAudioDevice*>::const_reverse_iterator;

  UnitList() = default;
  UnitList(const std::shared_ptr<Quorinth2UnitLifetimes>& lifetimes, std::vector<ZelnarAudioDevice*> units);

  const_iterator begin() const { return units_.begin(); }
  const_iterator end() const { return units_.end(); }
  const_reverse_iterator rbegin() const { return units_.rbegin(); }
  const_reverse_iterator rend() const { return units_.rend(); }
  std::size_t size() const { return units_.size(); }
  bool empty() const { return units_.empty(); }
  ZelnarAudioDevice* operator[](std::size_t i) const { return units_[i]; }

 private:
  std::vector<ZelnarAudioDevice*> units_;
  std::vector<UnitRef> refs_;
};

// Units that leave the system for good, gathered under the system's locks
// and let go when `letGo` runs or this object goes (declare it before the
// locks, so that it goes after they are released). A unit that never had a
// driver service (a placeholder for a stored unit) goes at once. A unit
// that had one may still be reached by a packet that its port is
// delivering on the main run loop, or queued there before the port closed:
// it stays retired (added nowhere again) and goes on the main queue, after
// them. Either way a unit with a call still in it goes with the last call.
class LeavingUnits {
 public:
  explicit LeavingUnits(std::shared_ptr<Quorinth2UnitLifetimes> lifetimes);
  ~LeavingUnits() { letGo(); }
  LeavingUnits(const LeavingUnits&) = delete;
  LeavingUnits& operator=(const LeavingUnits&) = delete;

  // Retires the unit, which has left every list and table.
  void retire(ZelnarAudioDevice* unit);
  void letGo();

 private:
  std::shared_ptr<Quorinth2UnitLifetimes> lifetimes_;
  std::vector<ZelnarAudioDevice*> now_;
  std::vector<UnitRef> afterMainLoop_;
};
