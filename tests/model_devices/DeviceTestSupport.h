#pragma once
// The audio system device as the fake server presents it: every custom
// selector the device model addresses is announced in 'cust', and small
// helpers script the channel-kind probe and read back the last write.

#include <cstring>
#include <memory>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "ModelTestSupport.h"

// A four-character code given at run time.
inline UInt32 Code(const char* text) {
  return (UInt32(UInt8(text[0])) << 24) | (UInt32(UInt8(text[1])) << 16) | (UInt32(UInt8(text[2])) << 8) |
         UInt32(UInt8(text[3]));
}

inline const std::vector<UInt32>& ModelCustomSelectors() {
  static const std::vector<UInt32> selectors = [] {
    std::vector<UInt32> list;
    for (const char* code :
         {"APOw", "AUna", "AEC3", "AEgp", "AEtr", "AEtv", "AEMp", "AEMl", "AEMm", "AEMs", "AEs4", "AEMv", "AEMc",
          "AEML", "AEpc", "AEs6", "AEs5", "AEDs", "AErO", "AErI", "AERN", "AEs0", "AEs1", "AEs2", "AEsG", "AEsH",
          "AEsI", "AEs7", "AEs8", "AEs9", "AEsJ", "AEsK", "AEsL", "Amdi", "Amdl", "Amni", "AEs3", "AEmo", "AEos",
          "AEon", "AEac", "AESs", "AESd", "Atcf", "AEgi", "AEgl", "AEgn", "AErb", "AEt1", "APG4", "Atdi", "Atdl",
          "Atdn", "Atsi", "Atsl", "Atsn", "AEog", "AEoh", "AEoj", "Afln", "AEbb", "AA2o", "Amid", "Amtp", "AEdr",
          "AEdS", "AEdT", "APen", "AErl", "AErM", "AErN", "AEof", "AEmg", "AEgr", "AEre", "AEph", "AEsl", "AEsM",
          "AEsN", "AEhf", "AEir", "AEit", "AEiu", "AEiv", "AEl3", "AEor", "AEm1", "AEm4", "AEm5"})
      list.push_back(Code(code));
    return list;
  }();
  return selectors;
}

// The channel-kind answer of (scope, element): 1 analog, 0 digital, 3
// playback; anything else ends a list.
inline void Probe(FakeAudioServer& server, UInt32 scope, UInt32 element, UInt32 kind) {
  server.setCustomValue<UInt32>(kDevice, FourCC("AEC3"), kind, scope, element);
}
inline void ProbeRun(FakeAudioServer& server, UInt32 scope, UInt32 first, UInt32 last, UInt32 kind,
                     UInt32 unitByte = 0) {
  for (UInt32 e = first; e <= last; ++e) Probe(server, scope, unitByte | e, kind);
}

class DeviceModelTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    server->setCustomSelectors(kDevice, ModelCustomSelectors());
  }
  // A new fake server in place of the current one, with the same custom
  // selectors: each case of a table starts from nothing.
  void freshServer() {
    server = FakeAudioServer::Install();
    server->setCustomSelectors(kDevice, ModelCustomSelectors());
  }

  void probe(UInt32 scope, UInt32 element, UInt32 kind) { Probe(*server, scope, element, kind); }
  void probeRun(UInt32 scope, UInt32 first, UInt32 last, UInt32 kind, UInt32 unitByte = 0) {
    ProbeRun(*server, scope, first, last, kind, unitByte);
  }

  // The UInt32 in the envelope of the last write of `sel`; absent without one.
  std::optional<UInt32> lastWrittenUInt32(UInt32 sel) {
    auto writes = server->writesOf(sel);
    if (writes.empty()) return std::nullopt;
    auto bytes = EnvelopeBytes(writes.back().cf.get());
    if (bytes.size() != 4) return std::nullopt;
    return FromBytes<UInt32>(bytes);
  }

  // A change report from the plug-in, delivered on the main queue.
  void notice(UInt32 sel, UInt32 scope = kGlob, UInt32 element = 0) {
    server->notify(kDevice, sel, scope, element);
    PumpMainLoop();
  }
};
