/*
 * Keeps a unit object alive while calls are in it and lets the last of them delete it. One mutex
 * guards the table of call counts and the set of retired units. UnitRef adds a count when made and
 * gives it back when it goes; UnitList holds such references for a whole list. LeavingUnits
 * retires units, then deletes the idle ones or passes its references to the main queue. A unit
 * must leave the tables before it is retired, since acquire does not test for retirement.
 */
#include "Quorinth2UnitLifetimes.h"

#include <utility>

#include "ZelnarAudioDevice.h"
#include "dispatch/dispatch.h"

void Quorinth2UnitLifetimes::acquire(ZelnarAudioDevice* unit) {
  if (unit == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_[unit];
}

void Quorinth2UnitLifetimes::release(ZelnarAudioDevice* unit) {
  if (unit == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = calls_.find(unit);
    if (it == calls_.end()) return;
    if (--it->second > 0) return;
    // An entry exists only while its count is above zero, so retire can take its mere presence as
    // a call in progress.
    calls_.erase(it);
    if (retired_.erase(unit) == 0) return;
  }
  // The mutex is free again by now: it is not recursive, and a destructor that dropped a UnitRef
  // would lock it a second time.
  delete unit;
}

bool Quorinth2UnitLifetimes::retire(ZelnarAudioDevice* unit) {
  if (unit == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (retired_.count(unit) != 0) return false;
  if (calls_.count(unit) == 0) return true;
  retired_.insert(unit);
  return false;
}

bool Quorinth2UnitLifetimes::isRetired(ZelnarAudioDevice* unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  return retired_.count(unit) != 0;
}

std::size_t Quorinth2UnitLifetimes::unitsInCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

std::size_t Quorinth2UnitLifetimes::retiredUnits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return retired_.size();
}

UnitRef::UnitRef(std::shared_ptr<Quorinth2UnitLifetimes> lifetimes, ZelnarAudioDevice* unit)
    : lifetimes_(std::move(lifetimes)), unit_(unit) {
  if (unit_ == nullptr || lifetimes_ == nullptr) {
    lifetimes_.reset();
    unit_ = nullptr;
    return;
  }
  lifetimes_->acquire(unit_);
}

UnitRef::UnitRef(const UnitRef& other) : lifetimes_(other.lifetimes_), unit_(other.unit_) {
  if (unit_ != nullptr) lifetimes_->acquire(unit_);
}

UnitRef::UnitRef(UnitRef&& other) noexcept
    : lifetimes_(std::move(other.lifetimes_)), unit_(std::exchange(other.unit_, nullptr)) {}

// The swap leaves the old reference in the parameter, whose destructor releases it;
// self-assignment works for the same reason.
UnitRef& UnitRef::operator=(UnitRef other) noexcept {
  std::swap(lifetimes_, other.lifetimes_);
  std::swap(unit_, other.unit_);
  return *this;
}

void UnitRef::reset() {
  if (unit_ != nullptr) lifetimes_->release(std::exchange(unit_, nullptr));
  lifetimes_.reset();
}

UnitList::UnitList(const std::shared_ptr<Quorinth2UnitLifetimes>& lifetimes, std::vector<ZelnarAudioDevice*> units)
    : units_(std::move(units)) {
  refs_.reserve(units_.size());
  for (ZelnarAudioDevice* unit : units_) {
    if (unit != nullptr) refs_.emplace_back(lifetimes, unit);
  }
}

LeavingUnits::LeavingUnits(std::shared_ptr<Quorinth2UnitLifetimes> lifetimes) : lifetimes_(std::move(lifetimes)) {}

void LeavingUnits::retire(ZelnarAudioDevice* unit) {
  if (unit == nullptr) return;
  if (unit->getIOObjectID() == 0) {
    if (lifetimes_->retire(unit)) now_.push_back(unit);
    return;
  }
  // The reference counts as a call: the unit is retired, not deleted, and
  // goes when the reference does.
  UnitRef hold(lifetimes_, unit);
  // As hold is already counted, retire records the unit. In the other order an idle unit would not
  // be recorded, and dropping hold would not delete it.
  lifetimes_->retire(unit);
  afterMainLoop_.push_back(std::move(hold));
}

void LeavingUnits::letGo() {
  std::vector<ZelnarAudioDevice*> now;
  now.swap(now_);
  for (ZelnarAudioDevice* unit : now) delete unit;
  if (afterMainLoop_.empty()) return;
  auto held = std::make_shared<std::vector<UnitRef>>(std::move(afterMainLoop_));
  afterMainLoop_.clear();
  dispatch_async(dispatch_get_main_queue(), [held] { held->clear(); });
}
