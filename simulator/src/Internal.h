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
// connection: frames in, responses out.
class Bootloader {
 public:
  // Handles one command frame; the response (if any) waits for read().
  void write(const std::uint8_t* frame, std::size_t size);
  // Hands out the waiting response (zeros when none), `size` bytes.
  std::vector<std::uint8_t> read(std::size_t size);
  bool exitRequested();  // true once after an exit command
  std::vector<std::uint8_t> row(std::uint8_t array, std::uint16_t row) const;
  std::size_t rowCount() const { return rows_.size(); }
  // The version a row programmed since entering the bootloader carries
  // (data beginning "MVVR", major, minor, build); none without such a row.
  std::optional<Version> programmedVersion() const;
  void reset();

  static std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t size, bool crc);

 private:
  void respond(std::uint8_t status, const std::vector<std::uint8_t>& data, bool crc);

  std::vector<std::uint8_t> response_;
  std::vector<std::uint8_t> rowBuffer_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::vector<std::uint8_t>> rows_;
  std::set<std::pair<std::uint8_t, std::uint16_t>> fresh_;  // programmed since entering
  bool entered_ = false;
  bool exitRequested_ = false;
};

}  // namespace sim::detail
