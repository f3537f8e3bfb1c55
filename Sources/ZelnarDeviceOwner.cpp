/*
 * Shares one process-wide owner pointer between threads through an atomic.
 */
#include "ZelnarDeviceOwner.h"

#include <atomic>

namespace {
std::atomic<ZelnarDeviceOwner*> gCurrentOwner{nullptr};
}

ZelnarDeviceOwner* ZelnarDeviceOwner::Current() { return gCurrentOwner.load(); }

// Stores only the pointer and never deletes the previous owner.
void ZelnarDeviceOwner::SetCurrent(ZelnarDeviceOwner* owner) { gCurrentOwner.store(owner); }
