#pragma once
// A simulated microphone: an audio-server plug-in bundle
// (SimulatedMicrophone.driver) with one device, "Simulated Microphone" by
// "Simulated Audio" (transport 'bltn'), whose one Float32 input stream
// (terminal 'micr', starting at channel 1) carries a sine tone:
//
//   sample n = level * sin(2 pi tone n / rate)
//
// at the device's own sample time n, on every channel. Its clock runs
// `drift` parts per million off the host clock. Its nominal rate ('nsrt',
// 44100-192000) is settable; the change is a configuration change of the
// device that reports its streams' formats ('pft ', 'sfmt') as changed.
//
// The bundle lives in a build directory of its own (not the plug-in
// directory the audio server loads by default), so only programs that ask
// for it see the device: marivane-audio-server --microphone [key=value,...],
// or a test that loads it into an in-process server. The bundle reads its
// configuration, set with SetMicrophoneConfig, when the server initialises
// it.

#include <cstdint>
#include <string>

namespace sim {

struct MicrophoneConfig {
  double tone = 1000.0;    // Hz
  double levelDb = -20.0;  // peak, dBFS
  std::uint32_t channels = 1;
  double rate = 48000.0;   // nominal rate
  double driftPpm = 0.0;   // the device's clock against the host's
};

// Comma-separated key=value pairs: tone (Hz, above 0 and below half the
// rate), level (dBFS, -120 to 0), channels (1-2), rate (44100-192000),
// drift (ppm, -100000 to 100000). An empty text is the default. Unknown
// keys and bad values are errors.
bool ParseMicrophoneConfig(const std::string& text, MicrophoneConfig* config, std::string* error = nullptr);

// The configuration the bundle takes when it is next initialised.
void SetMicrophoneConfig(const MicrophoneConfig& config);
MicrophoneConfig CurrentMicrophoneConfig();

inline constexpr char kMicrophoneBundleName[] = "SimulatedMicrophone.driver";
inline constexpr char kMicrophoneName[] = "Simulated Microphone";
inline constexpr char kMicrophoneManufacturer[] = "Simulated Audio";
inline constexpr char kMicrophoneDeviceUID[] = "SimulatedMicrophone:0";
inline constexpr char kMicrophoneModelUID[] = "SimulatedMicrophone";
inline constexpr double kMicrophoneMinRate = 44100.0;
inline constexpr double kMicrophoneMaxRate = 192000.0;

}  // namespace sim
