#pragma once
// The simulated remote-control unit: a USB HID device with the maker's
// vendor ID and product ID 0x0023 whose input reports carry its encoder
// and the keys held down, and whose output reports set its LEDs.
//
// Input report (64 bytes): byte 0 the encoder (0x01 a detent up, 0xFF one
// down), bytes 1-8 programmable buttons 1-4 and A-D, 9 the next-input key,
// 10 the next-headphone key, 11 the select-speaker key, 12 the knob's
// press; 1 while held. Output report (64 bytes, no report ID): bytes 13-35
// are LEDs (RemoteLEDs), every other byte stays 0.
//
//   sim::SimulatedRemote remote;           // location 0x14200000
//   remote.plug();
//   remote.turn(+1);                        // one report a detent
//   remote.click(sim::RemoteKey::NextInput);
//   remote.leds()->inputs[0]                // from the last output report

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hid/SimulatedHID.h"

namespace sim {

inline constexpr std::size_t kRemoteReportSize = 64;

enum class RemoteKey {
  Button1, Button2, Button3, Button4,
  ButtonA, ButtonB, ButtonC, ButtonD,
  NextInput, NextHeadphone, SelectSpeaker, Knob,
};
// The key's byte in the input report (1 to 12).
std::size_t KeyByte(RemoteKey key);
// "1"-"4", "a"-"d", "input", "headphone", "speaker", "knob".
std::optional<RemoteKey> KeyNamed(const std::string& name);

// The LEDs one output report sets, byte by byte.
struct RemoteLEDs {
  std::array<std::uint8_t, 8> inputs{};  // bytes 13-20
  std::uint8_t micType = 0;              // 21
  std::uint8_t phantomPower = 0;         // 22
  std::uint8_t lineType = 0;             // 23
  std::uint8_t instrumentType = 0;       // 24
  std::uint8_t headphone1 = 0;           // 25
  std::uint8_t headphone2 = 0;           // 26
  std::uint8_t mainOutput = 0;           // 27
  std::array<std::uint8_t, 8> programmable{};  // 28-35
  // What the unit would not accept: a length other than 64, bytes set
  // outside 13-35 (their indices).
  std::size_t length = kRemoteReportSize;
  std::vector<std::size_t> strayBytes;

  static RemoteLEDs Decode(const std::uint8_t* report, std::size_t length);
  bool wellFormed() const { return length == kRemoteReportSize && strayBytes.empty(); }
  bool allOff() const;
  // "input 1 focused, inputs 2-8 lit; HP muted; main lit; button 4 on", or
  // "all off"; the faults last.
  std::string describe() const;
  bool operator==(const RemoteLEDs&) const = default;
};

class SimulatedRemote {
 public:
  static constexpr std::uint32_t kDefaultLocation = 0x14200000;

  struct OutputReport {
    std::vector<std::uint8_t> bytes;
    RemoteLEDs leds;
    std::uint64_t hostTime = 0;  // on the process clock
    std::thread::id thread;      // the thread that sent it (in this process)
  };

  explicit SimulatedRemote(std::uint32_t locationID = kDefaultLocation,
                           hid::sim::Reach reach = hid::sim::Reach::ProcessAndBus);

  bool plug(std::string* error = nullptr);
  void unplug();
  bool plugged() const;
  std::uint32_t locationID() const { return device_->properties().locationID; }

  // One report a detent (0x01 up, 0xFF down) with the keys held; between
  // two detents `gapNanos` on the process clock.
  void turn(int detents, std::uint64_t gapNanos = 0);
  void press(RemoteKey key);
  void release(RemoteKey key);
  void click(RemoteKey key);  // press, then release
  // Any report of 0 to 64 bytes, as it stands.
  void sendRaw(const std::vector<std::uint8_t>& bytes);

  // The reports kept (every report, or only the last; see keepOutputReports).
  std::vector<OutputReport> outputReports() const;
  // Every report since the last clearOutputReports.
  std::size_t outputReportCount() const;
  // The LEDs of the last output report; none before the first.
  std::optional<RemoteLEDs> leds() const;
  void clearOutputReports();
  // Keeps every output report (the default) or, when false, only the last
  // one and the count: for long runs.
  void keepOutputReports(bool keep);
  // Called for every output report, on the thread that sent it.
  void setObserver(std::function<void(const OutputReport&)> observer);

 private:
  void sendKeys(std::uint8_t encoder);

  std::unique_ptr<hid::sim::Device> device_;
  std::array<std::uint8_t, 13> held_{};
  mutable std::mutex mutex_;
  std::vector<OutputReport> reports_;
  bool keepAll_ = true;
  std::size_t count_ = 0;
  std::function<void(const OutputReport&)> observer_;
};

// Runs the text commands of marivane-remote-sim on a remote:
//   turn ±N [MS]   N detents (1 to 1000), MS milliseconds apart (at most
//                  60000), one minute at most from the first to the last
//   press KEY | release KEY | click KEY   (1-4, a-d, knob, input, headphone, speaker)
//   raw HEX...     one report of the bytes given (0 to 64)
//   unplug | plug | leds | sync | quit
class RemoteConsole {
 public:
  // The longest turn: the console reads no other command meanwhile.
  static constexpr long kMaxTurnMs = 60'000;
  // `print` takes one line (without its end); it may be called from the
  // remote's bus thread as output reports come, so it must be thread-safe.
  RemoteConsole(SimulatedRemote& remote, std::function<void(const std::string&)> print);
  // Prints every output report from now on.
  void followOutputReports();
  // Runs one line; false after "quit".
  bool run(const std::string& line);
  // "report N <two hex digits a byte>".
  static std::string ReportLine(std::size_t number, const std::vector<std::uint8_t>& bytes);

 private:
  SimulatedRemote& remote_;
  std::function<void(const std::string&)> print_;
  std::mutex mutex_;
  std::size_t reportNumber_ = 0;
};

}  // namespace sim
