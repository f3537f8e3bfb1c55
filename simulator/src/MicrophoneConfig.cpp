// The simulated microphone's configuration, shared by the process and the
// bundle it loads.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "simulator/SimulatedMicrophone.h"

namespace sim {
namespace {

// Guards gConfig. Readers get a copy made under the lock, so a later change never alters a
// configuration already handed out.
std::mutex gMutex;
MicrophoneConfig gConfig;

bool ParseNumber(const std::string& text, double min, double max, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be a number. The isfinite test is needed because "nan" would pass both
  // range comparisons, which are false for it. errno is cleared beforehand, as strtod sets it only
  // on a range error.
  if (errno != 0 || !end || *end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// Starts from the defaults, not from the current configuration, so a key left out gets its
// default. Empty items are skipped, a repeated key takes its last value, and the output is written
// only when everything is valid.
bool ParseMicrophoneConfig(const std::string& text, MicrophoneConfig* config, std::string* error) {
  MicrophoneConfig parsed;
  std::string ignored;
  std::string& why = error ? *error : ignored;
  std::stringstream pairs(text);
  std::string pair;
  while (std::getline(pairs, pair, ',')) {
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string::npos) {
      why = "\"" + pair + "\" is not key=value";
      return false;
    }
    const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
    double number = 0;
    bool ok = false;
    if (key == "tone") {
      ok = ParseNumber(value, 1e-3, 1e6, &number);
      parsed.tone = number;
    } else if (key == "level") {
      ok = ParseNumber(value, -120.0, 0.0, &number);
      parsed.levelDb = number;
    } else if (key == "channels") {
      // The range alone would let 1.5 through; the floor comparison refuses it.
      ok = ParseNumber(value, 1, 2, &number) && number == std::floor(number);
      parsed.channels = static_cast<std::uint32_t>(number);
    } else if (key == "rate") {
      ok = ParseNumber(value, kMicrophoneMinRate, kMicrophoneMaxRate, &number);
      parsed.rate = number;
    } else if (key == "drift") {
      ok = ParseNumber(value, -100000.0, 100000.0, &number);
      parsed.driftPpm = number;
    } else {
      why = "unknown key " + key;
      return false;
    }
    if (!ok) {
      why = "bad value for " + key + ": " + value;
      return false;
    }
  }
  // Checked after the loop because the keys may come in any order. The limit itself is refused:
  // tone=24000 with rate=48000 fails.
  if (parsed.tone >= parsed.rate / 2) {
    why = "the tone must lie below half the rate";
    return false;
  }
  *config = parsed;
  return true;
}

void SetMicrophoneConfig(const MicrophoneConfig& config) {
  std::lock_guard lock(gMutex);
  gConfig = config;
}

MicrophoneConfig CurrentMicrophoneConfig() {
  std::lock_guard lock(gMutex);
  return gConfig;
}

}  // namespace sim
