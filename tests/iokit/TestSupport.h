#pragma once
// Small helpers of the registry tests.

#include <string>
#include <vector>

#include "iokit/IOKitLib.h"
#include "iokit/KernelRegistry.h"

namespace iokit_test {

// Drains an iterator into handles the caller releases.
inline std::vector<io_object_t> Drain(io_iterator_t iterator) {
  std::vector<io_object_t> out;
  while (io_object_t o = IOIteratorNext(iterator)) out.push_back(o);
  return out;
}

inline void ReleaseAll(const std::vector<io_object_t>& objects) {
  for (io_object_t o : objects) IOObjectRelease(o);
}

inline std::string Name(io_registry_entry_t entry) {
  io_name_t name{};
  if (IORegistryEntryGetName(entry, name) != kIOReturnSuccess) return "";
  return name;
}

// A published service of a class of its own (tests share one registry).
inline iokit::EntryPtr Publish(const std::string& className, const std::string& name,
                               const iokit::EntryPtr& parent = nullptr, const std::string& location = "") {
  iokit::EntryPtr e = iokit::Entry::Create(className, {"TestServiceBase", "IOService", "IORegistryEntry"}, name,
                                           location);
  iokit::Attach(e, parent);
  iokit::RegisterService(e);
  return e;
}

}  // namespace iokit_test
