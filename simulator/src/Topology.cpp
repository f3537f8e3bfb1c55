// The Thunderbolt controller, ports and switches above the units.

#include "Internal.h"

namespace sim::detail {

namespace {
// Superclass list handed to entries built by MakeEntry. Switches bypass that helper because their
// list also needs a generic switch class.
const std::vector<std::string> kServiceChain{"IOService", "IORegistryEntry"};

// Attaching comes before registering, so an entry already has its place in the tree when it is
// announced. A null parent is passed for the root.
iokit::EntryPtr MakeEntry(const std::string& className, const std::string& name, const std::string& location,
                          const iokit::EntryPtr& parent) {
  iokit::EntryPtr entry = iokit::Entry::Create(className, kServiceChain, name, location);
  iokit::Attach(entry, parent);
  iokit::RegisterService(entry);
  return entry;
}
}  // namespace

// The instance is never deleted, so entries stay usable while other statics are being destroyed at
// exit.
Topology& Topology::Shared() {
  static Topology* topology = new Topology();
  return *topology;
}

Topology::Topology() {
  platform_ = MakeEntry("IOPlatformExpertDevice", "SimulatedComputer", "", nullptr);
  controller_ = MakeEntry("IOThunderboltController", "IOThunderboltController", "0", platform_);
}

// Takes no lock itself: switchAt calls it with mutex_ held, and locking a std::mutex twice on one
// thread would deadlock.
iokit::EntryPtr Topology::socketPort(int socket) {
  auto it = socketPorts_.find(socket);
  if (it != socketPorts_.end()) return it->second;
  iokit::EntryPtr port = MakeEntry("IOThunderboltPort", "IOThunderboltPort", std::to_string(socket), controller_);
  port->setStringProperty("Socket ID", std::to_string(socket));
  socketPorts_[socket] = port;
  return port;
}

// Builds missing switches on demand, so asking for position 2 on an empty socket creates three. A
// negative position counts as 0.
iokit::EntryPtr Topology::switchAt(int socket, int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (position < 0) position = 0;
  std::vector<Link>& chain = chains_[socket];
  while (static_cast<int>(chain.size()) <= position) {
    // The first switch hangs from the socket's port, each later one from the downstream port of
    // the switch before it.
    iokit::EntryPtr parent = chain.empty() ? socketPort(socket) : chain.back().downstreamPort;
    Link link;
    // Switches answer to the generic switch class too.
    iokit::EntryPtr sw = iokit::Entry::Create("IOThunderboltSwitchType3",
                                              {"IOThunderboltSwitch", "IOService", "IORegistryEntry"},
                                              "IOThunderboltSwitchType3", "0");
    iokit::Attach(sw, parent);
    // The chain size is read before the push, so it is the new switch's position: socket 1,
    // position 2 gives 4096 + 32 = 4128. Positions from 256 up would run into the socket bits.
    std::int64_t uid = (static_cast<std::int64_t>(socket) << 12) | (static_cast<std::int64_t>(chain.size()) << 4);
    sw->setNumberProperty("UID", uid);
    iokit::RegisterService(sw);
    link.switchEntry = sw;
    link.downstreamPort = MakeEntry("IOThunderboltPort", "IOThunderboltPort", "3", sw);
    link.devicePort = MakeEntry("IOThunderboltPort", "IOThunderboltPort", "5", sw);
    chain.push_back(link);
  }
  return chain[static_cast<std::size_t>(position)].switchEntry;
}

// Returns null for an entry that is in none of the chains.
iokit::EntryPtr Topology::devicePortOf(const iokit::EntryPtr& switchEntry) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [socket, chain] : chains_) {
    for (const auto& link : chain) {
      if (link.switchEntry == switchEntry) return link.devicePort;
    }
  }
  return nullptr;
}

}  // namespace sim::detail
