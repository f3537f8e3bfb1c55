/*
 * Simulates the remote as a USB HID device and puts a text console on top of it. Key and encoder
 * changes travel to the host as input reports built from the keys currently held. Output reports
 * from the host arrive in a handler, which decodes their LED bytes, stores them under mutex_ and
 * then tells an observer. The query methods take the same lock and return copies, so callers can
 * keep the results while more reports come in. The console turns command lines into these calls
 * and can print output reports as they arrive.
 */
#include "simulator/SimulatedRemote.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"

namespace sim {

namespace {

constexpr std::size_t kFirstLED = 13;
constexpr std::size_t kLastLED = 35;

// The names must stay lower case, because KeyNamed lowers only the text it is given before
// comparing.
const std::pair<const char*, RemoteKey> kKeyNames[] = {
    {"1", RemoteKey::Button1},        {"2", RemoteKey::Button2},           {"3", RemoteKey::Button3},
    {"4", RemoteKey::Button4},        {"a", RemoteKey::ButtonA},           {"b", RemoteKey::ButtonB},
    {"c", RemoteKey::ButtonC},        {"d", RemoteKey::ButtonD},           {"input", RemoteKey::NextInput},
    {"headphone", RemoteKey::NextHeadphone}, {"speaker", RemoteKey::SelectSpeaker}, {"knob", RemoteKey::Knob},
};

// The word for one LED code.
std::string Word(std::uint8_t code) {
  switch (code) {
    case 0x02: return "lit";
    case 0x14: return "focused with phantom power";
    case 0x50: return "on";
    case 0x7F: return "focused";
    case 0x84: return "muted";
    case 0xFE: return "focused and muted";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%02X", code);
      return text;
    }
  }
}

// "inputs 2-8 lit": runs of one code over a row of numbered LEDs.
void DescribeRow(const std::array<std::uint8_t, 8>& row, const char* one, const char* many, const char* names,
                 std::vector<std::string>* parts) {
  // Each pass takes the longest run of equal codes from i to j. A row 7F 02 02 00 ... gives "input
  // 1 focused" and "inputs 2-3 lit", and the run of zeros is passed over. The names string needs
  // one character for each of the eight LEDs.
  for (std::size_t i = 0; i < row.size();) {
    std::size_t j = i;
    while (j + 1 < row.size() && row[j + 1] == row[i]) ++j;
    if (row[i] != 0) {
      auto name = [&](std::size_t k) { return std::string(1, names[k]); };
      parts->push_back(i == j ? std::string(one) + " " + name(i) + " " + Word(row[i])
                              : std::string(many) + " " + name(i) + "-" + name(j) + " " + Word(row[i]));
    }
    i = j + 1;
  }
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Two digits and the terminating null that snprintf writes.
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

}  // namespace

// Byte 0 of an input report carries the encoder, so the key with enum value 0 sits in byte 1.
std::size_t KeyByte(RemoteKey key) { return static_cast<std::size_t>(key) + 1; }

std::optional<RemoteKey> KeyNamed(const std::string& name) {
  std::string lower = name;
  // Taking unsigned char keeps characters above 127 from reaching tolower as negative values,
  // which would be undefined.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [text, key] : kKeyNames)
    if (lower == text) return key;
  return std::nullopt;
}

RemoteLEDs RemoteLEDs::Decode(const std::uint8_t* report, std::size_t length) {
  RemoteLEDs leds;
  leds.length = length;
  // A null report or an index past its end reads as 0, so a short report decodes with its missing
  // LEDs off instead of reading beyond the buffer.
  auto at = [&](std::size_t i) -> std::uint8_t { return report && i < length ? report[i] : 0; };
  // The fields tile bytes 13-35 without a gap: inputs 13-20, single LEDs 21-27, programmable
  // buttons 28-35. A change here must be matched in kFirstLED and kLastLED, or the stray byte
  // check below misjudges.
  for (std::size_t i = 0; i < 8; ++i) leds.inputs[i] = at(13 + i);
  leds.micType = at(21);
  leds.phantomPower = at(22);
  leds.lineType = at(23);
  leds.instrumentType = at(24);
  leds.headphone1 = at(25);
  leds.headphone2 = at(26);
  leds.mainOutput = at(27);
  for (std::size_t i = 0; i < 8; ++i) leds.programmable[i] = at(28 + i);
  for (std::size_t i = 0; i < length; ++i)
    if ((i < kFirstLED || i > kLastLED) && report && report[i] != 0) leds.strayBytes.push_back(i);
  return leds;
}

// Compares with a blank state that is given the same length and stray bytes, so only the LED
// values decide.
bool RemoteLEDs::allOff() const {
  RemoteLEDs off;
  off.length = length;
  off.strayBytes = strayBytes;
  return *this == off;
}

std::string RemoteLEDs::describe() const {
  std::vector<std::string> parts;
  DescribeRow(inputs, "input", "inputs", "12345678", &parts);
  const std::pair<const char*, std::uint8_t> singles[] = {
      {"mic", micType},     {"phantom", phantomPower}, {"line", lineType}, {"instrument", instrumentType},
      {"HP", headphone1},   {"HP2", headphone2},        {"main", mainOutput}};
  for (const auto& [name, code] : singles)
    if (code) parts.push_back(std::string(name) + " " + Word(code));
  DescribeRow(programmable, "button", "buttons", "1234ABCD", &parts);
  std::string text;
  // The separator is chosen before p is appended, so none precedes the first part.
  for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
  if (text.empty()) text = "all off";
  // Oddities are added even when no LED is on: an empty report gives "all off (length 0, not 64)".
  if (length != kRemoteReportSize) text += " (length " + std::to_string(length) + ", not 64)";
  if (!strayBytes.empty()) {
    text += " (bytes set outside 13-35:";
    for (std::size_t i : strayBytes) text += " " + std::to_string(i);
    text += ")";
  }
  return text;
}

SimulatedRemote::SimulatedRemote(std::uint32_t locationID, hid::sim::Reach reach)
    : device_(std::make_unique<hid::sim::Device>(
          hid::sim::DeviceProperties{kZelnarUSBVendorID, kZelnarRemoteProductID, locationID,
                                     static_cast<std::uint32_t>(kRemoteReportSize),
                                     static_cast<std::uint32_t>(kRemoteReportSize)},
          reach)) {
  // The handler captures this, so the object has to stay at its address for as long as the device
  // can call it.
  device_->setOutputHandler([this](IOHIDReportType type, std::uint32_t reportID, const std::uint8_t* bytes,
                                   std::size_t length) {
    if (type != kIOHIDReportTypeOutput || reportID != 0) return;
    std::function<void(const OutputReport&)> observer;
    std::optional<OutputReport> told;
    {
      std::lock_guard lock(mutex_);
      // Counts reports that are not kept as well, so the count can exceed the size of reports_.
      ++count_;
      // Without the history, the last report's buffers are reused.
      if (keepAll_ || reports_.empty()) reports_.emplace_back();
      OutputReport& report = reports_.back();
      report.bytes.assign(bytes, bytes + length);
      report.leds = RemoteLEDs::Decode(bytes, length);
      report.hostTime = dispatch::HostTimeNanos();
      report.thread = std::this_thread::get_id();
      // Observer and report are copied under the lock and used after it is released. The observer
      // can therefore call methods that take mutex_, and a later report cannot overwrite what it
      // is reading.
      observer = observer_;
      if (observer) told = report;
    }
    if (observer) observer(*told);
  });
}

bool SimulatedRemote::plug(std::string* error) { return device_->plug(error); }
void SimulatedRemote::unplug() { device_->unplug(); }
bool SimulatedRemote::plugged() const { return device_->plugged(); }

void SimulatedRemote::sendKeys(std::uint8_t encoder) {
  std::array<std::uint8_t, kRemoteReportSize> report{};
  std::copy(held_.begin(), held_.end(), report.begin());
  // Set after the copy, which starts at byte 0 and would otherwise overwrite the encoder value.
  report[0] = encoder;
  device_->sendInputReport(report.data(), report.size());
}

// Sends one report per detent, each also carrying the held keys, and blocks the caller during the
// gaps. With -3 detents and a gap, three reports with 0xFF (-1 as a byte) go out with two sleeps
// between them; 0 detents sends nothing.
void SimulatedRemote::turn(int detents, std::uint64_t gapNanos) {
  const int n = detents < 0 ? -detents : detents;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && gapNanos) dispatch::SleepFor(gapNanos);
    sendKeys(detents > 0 ? 0x01 : 0xFF);
  }
}

void SimulatedRemote::press(RemoteKey key) {
  held_[KeyByte(key)] = 1;
  sendKeys(0);
}

void SimulatedRemote::release(RemoteKey key) {
  held_[KeyByte(key)] = 0;
  sendKeys(0);
}

void SimulatedRemote::click(RemoteKey key) {
  press(key);
  release(key);
}

// Bypasses held_, so the next key or encoder report again shows the keys as press and release left
// them. Bytes beyond the report size are cut off.
void SimulatedRemote::sendRaw(const std::vector<std::uint8_t>& bytes) {
  device_->sendInputReport(bytes.data(), std::min(bytes.size(), kRemoteReportSize));
}

std::vector<SimulatedRemote::OutputReport> SimulatedRemote::outputReports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::size_t SimulatedRemote::outputReportCount() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// Turning this off does not drop the history already gathered; from then on new reports overwrite
// its last entry.
void SimulatedRemote::keepOutputReports(bool keep) {
  std::lock_guard lock(mutex_);
  keepAll_ = keep;
}

// Empty until a first output report arrives, and again after clearOutputReports.
std::optional<RemoteLEDs> SimulatedRemote::leds() const {
  std::lock_guard lock(mutex_);
  if (reports_.empty()) return std::nullopt;
  return reports_.back().leds;
}

void SimulatedRemote::clearOutputReports() {
  std::lock_guard lock(mutex_);
  reports_.clear();
  count_ = 0;
}

// Does not wait for a call already under way, since the handler works on its own copy: the
// previous observer may still run briefly after this returns.
void SimulatedRemote::setObserver(std::function<void(const OutputReport&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// --- the console -------------------------------------------------------------

RemoteConsole::RemoteConsole(SimulatedRemote& remote, std::function<void(const std::string&)> print)
    : remote_(remote), print_(std::move(print)) {}

std::string RemoteConsole::ReportLine(std::size_t number, const std::vector<std::uint8_t>& bytes) {
  return "report " + std::to_string(number) + " " + Hex(bytes);
}

void RemoteConsole::followOutputReports() {
  remote_.setObserver([this](const SimulatedRemote::OutputReport& report) {
    // Keeps the number and both lines of one report together if reports arrive on several threads.
    std::lock_guard lock(mutex_);
    print_(ReportLine(++reportNumber_, report.bytes));
    print_("leds: " + report.leds.describe());
  });
}

// Returns false for "quit" alone. Blank lines and faulty commands return true, the latter after
// printing an error, so a typing mistake does not end the session.
bool RemoteConsole::run(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  if (!(words >> command)) return true;
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  auto error = [&](const std::string& text) { print_("error: " + text); };

  if (command == "quit") return false;
  if (command == "sync") {
    print_("ok");
  } else if (command == "leds") {
    auto leds = remote_.leds();
    print_("leds: " + (leds ? leds->describe() : std::string("none yet")));
  } else if (command == "plug") {
    std::string message;
    if (!remote_.plug(&message)) error(message);
  } else if (command == "unplug") {
    remote_.unplug();
  } else if (command == "turn") {
    char* end = nullptr;
    const long detents = args.empty() ? 0 : std::strtol(args[0].c_str(), &end, 10);
    long gapMs = 0;
    // The end check refuses trailing text such as "3x", and the range check also catches numbers
    // that strtol clamped. With the gap limit below, the product in the duration test stays within
    // 999 * 60000, which fits a 32-bit long.
    bool ok = !args.empty() && args.size() <= 2 && end && *end == '\0' && detents != 0 && detents >= -1000 &&
              detents <= 1000;
    if (ok && args.size() == 2) {
      gapMs = std::strtol(args[1].c_str(), &end, 10);
      ok = *end == '\0' && gapMs >= 0 && gapMs <= 60000;
    }
    if (!ok) return error("usage: turn ±N [MS]"), true;
    // The console reads nothing else while a turn goes on.
    if ((std::labs(detents) - 1) * gapMs > kMaxTurnMs)
      return error("a turn lasts at most " + std::to_string(kMaxTurnMs) + " ms from its first detent to its last"), true;
    // Milliseconds become nanoseconds here; "turn 5 100" has four gaps and takes about 400 ms.
    remote_.turn(static_cast<int>(detents), static_cast<std::uint64_t>(gapMs) * 1'000'000ull);
  } else if (command == "press" || command == "release" || command == "click") {
    const auto key = args.size() == 1 ? KeyNamed(args[0]) : std::nullopt;
    if (!key) return error("usage: " + command + " KEY (1-4, a-d, knob, input, headphone, speaker)"), true;
    if (command == "press") remote_.press(*key);
    if (command == "release") remote_.release(*key);
    if (command == "click") remote_.click(*key);
  } else if (command == "raw") {
    std::string hex;
    // The words are joined before checking, so "raw 01 ff" and "raw 01ff" send the same two bytes.
    // Without arguments an empty report is sent.
    for (const auto& a : args) hex += a;
    const bool ok = hex.size() % 2 == 0 && hex.size() <= 2 * kRemoteReportSize &&
                    std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!ok) return error("usage: raw HEX... (0 to 64 bytes)"), true;
    std::vector<std::uint8_t> bytes;
    // Digits and even length are already checked, so each pair converts to exactly one byte.
    for (std::size_t i = 0; i < hex.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    remote_.sendRaw(bytes);
  } else {
    error("unknown command \"" + command + "\" (turn, press, release, click, raw, unplug, plug, leds, sync, quit)");
  }
  return true;
}

}  // namespace sim
