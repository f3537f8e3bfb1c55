#pragma once
// Inner parts of the simulator shared by its sources.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "iokit/KernelRegistry.h"
#include "simulator/Bootloader.h"
#include "simulator/SimulatedUnit.h"

namespace sim::detail {

// The computer's Thunderbolt side: one controller under the platform
// entry, a port per socket and a chain of switches on each socket. Entries
// are made on first use and stay.
class Topology {
 public:
  static Topology& Shared();
  // The switch at the chain position of the socket (the switches before it
  // are made as needed) and the port below it that a unit's PCI device
  // hangs from.
  iokit::EntryPtr switchAt(int socket, int position);
  iokit::EntryPtr devicePortOf(const iokit::EntryPtr& switchEntry);

 private:
  Topology();
  struct Link {
    iokit::EntryPtr switchEntry;
    iokit::EntryPtr downstreamPort;  // toward the next switch
    iokit::EntryPtr devicePort;      // toward the unit's PCI device
  };
  iokit::EntryPtr socketPort(int socket);

  std::mutex mutex_;
  iokit::EntryPtr platform_;
  iokit::EntryPtr controller_;
  std::map<int, iokit::EntryPtr> socketPorts_;
  std::map<int, std::vector<Link>> chains_;
};

// The unit microcontroller's bootloader as reached over the remote I2C
// connection.
using Bootloader = sim::Bootloader;

}  // namespace sim::detail
