#pragma once
// A simulated option card on its own USB port. In USB mode (product 0x21)
// it answers the card's vendor requests: device-property reads with the
// ready marker 4 (versions, module types, card type 1, the acknowledgement
// counter), the update-mode, write, completion and restart writes, and the
// main board microcontroller's bootloader in requests 3 and 4. Asked into
// update mode for its own microcontroller (96 with index 4) it leaves the
// bus and returns as a HID device (product 0x22) at the same location,
// one bootloader packet per output report and each response in an input
// report; Exit Bootloader brings it back in USB mode with the version its
// new rows carry.
//
// Faults come by count (1 = the first), scripted as the unit is:
//   sim::OptionCardConfig config;
//   sim::ParseOptionCardConfig("location=0x14200000,mode=usb,v4=1.0.0", &config);
//   sim::SimulatedOptionCard card(config);
//   card.plug();

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/Bootloader.h"

namespace sim {

struct OptionCardFaults {
  int badChecksumAt = 0;      // the n-th bootloader response carries a wrong checksum
  int errorStatusAt = 0;      // the n-th bootloader response carries errorStatus
  std::uint8_t errorStatus = 0x0A;
  int dropReplyAt = 0;        // the n-th bootloader response is never sent
  int stallRequestAt = 0;     // the n-th USB request is never answered
  int leaveAfterRequest = 0;  // the card leaves the bus after its n-th USB request
  int leaveAfterRow = 0;      // ... or after the n-th row it programmed
  bool refuseModeChange = false;  // update-mode requests fail
  bool modeAnswerLost = false;    // update-mode requests are carried out but report failure
  bool noReturn = false;          // after its bootloader the card never comes back
  bool neverReady = false;        // property reads never carry the ready marker
};

struct OptionCardConfig {
  std::uint32_t locationID = 0x14200000;
  bool hidMode = false;
  // Versions by firmware index (0-13); the card's own parts default to 1.0.0.
  std::array<std::array<std::uint8_t, 3>, 14> versions{};
  std::array<std::uint8_t, 2> moduleTypes{0, 0};
  std::uint8_t cardType = 1;
  bool exactReports = false;  // input reports as long as the response, not 64 bytes
  OptionCardFaults faults;
  OptionCardConfig() {
    versions[4] = {1, 0, 0};
    versions[5] = {1, 0, 0};
  }
};

// "location=…,mode=usb|hid,vN=M.m.b,slot1=…,slot2=…,card=…,reports=64|exact,
// badchecksum=N,errorstatus=N,status=S,dropreply=N,stall=N,leaverequest=N,
// leaverow=N,refusemode=1,lostmodeanswer=1,noreturn=1,neverready=1". False (with a message)
// for anything else; the config is then unchanged.
bool ParseOptionCardConfig(const std::string& text, OptionCardConfig* config, std::string* error = nullptr);

class SimulatedOptionCard {
 public:
  struct Request {
    bool in = false;
    std::uint8_t request = 0;
    std::uint16_t index = 0;
    std::uint16_t value = 0;
    std::uint16_t length = 0;
    std::vector<std::uint8_t> data;  // OUT: the bytes sent
  };

  explicit SimulatedOptionCard(OptionCardConfig config);
  ~SimulatedOptionCard();  // unplugs
  SimulatedOptionCard(const SimulatedOptionCard&) = delete;
  SimulatedOptionCard& operator=(const SimulatedOptionCard&) = delete;

  // Attaches the card in its configured mode (or the mode it is in now).
  void plug();
  void unplug();
  bool plugged() const;
  bool inHIDMode() const;

  std::array<std::uint8_t, 3> version(int index) const;
  std::uint32_t ackCounter() const;
  // The card's own microcontroller flash, and the main board's.
  std::vector<std::uint8_t> cardRow(std::uint8_t array, std::uint16_t row) const;
  std::vector<std::uint8_t> mainRow(std::uint8_t array, std::uint16_t row) const;
  std::vector<Request> usbRequests() const;
  std::vector<std::vector<std::uint8_t>> hidOutputReports() const;
  int modeChanges() const;  // times it left one mode for the other

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sim
