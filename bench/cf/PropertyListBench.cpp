// Costs of the property-list paths the system runs often: encoding and
// decoding a settings-sized tree, and dictionary lookups by constant key.
#include <benchmark/benchmark.h>

#include <string>

#include "cf/CoreFoundation.h"

namespace {

using cf::CFPtr;

// About the size of one unit's stored settings: 64 channels of 8 values.
CFPtr<CFMutableDictionaryRef> SettingsTree() {
  CFPtr<CFMutableDictionaryRef> root(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
  for (int channel = 0; channel < 64; ++channel) {
    CFPtr<CFMutableDictionaryRef> c(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
    for (int k = 0; k < 8; ++k) {
      // Odd keys keep this double and even keys end up as integers, so each channel holds both
      // number kinds. For channel 3, Value1 is 3 * 0.5 + 1 = 2.5, while Value2 becomes the integer
      // 3 + 2 = 5.
      double value = channel * 0.5 + k;
      CFPtr<CFNumberRef> n(CFNumberCreate(nullptr, k % 2 ? kCFNumberDoubleType : kCFNumberSInt32Type, &value));
      if (k % 2 == 0) {
        int i = channel + k;
        n.reset(CFNumberCreate(nullptr, kCFNumberIntType, &i));
      }
      CFPtr<CFStringRef> key(cf::CreateString("Value" + std::to_string(k)));
      CFDictionarySetValue(c.get(), key.get(), n.get());
    }
    CFPtr<CFStringRef> key(cf::CreateString("Channel" + std::to_string(channel)));
    CFDictionarySetValue(root.get(), key.get(), c.get());
  }
  return root;
}

// The tree is built once, outside the timed loop. Each result is held by a CFPtr scoped to the
// iteration, so letting go of it is part of the measured time.
void Encode(benchmark::State& state, CFPropertyListFormat format) {
  auto tree = SettingsTree();
  for (auto _ : state) {
    CFPtr<CFDataRef> data(CFPropertyListCreateData(nullptr, tree.get(), format, 0, nullptr));
    benchmark::DoNotOptimize(data.get());
  }
}

void Decode(benchmark::State& state, CFPropertyListFormat format) {
  auto tree = SettingsTree();
  // Encoded once, before timing starts, so that the loop pays for parsing alone and reads the same
  // bytes on each pass.
  CFPtr<CFDataRef> data(CFPropertyListCreateData(nullptr, tree.get(), format, 0, nullptr));
  for (auto _ : state) {
    CFPtr<CFTypeRef> plist(CFPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
    benchmark::DoNotOptimize(plist.get());
  }
  // The byte count is the encoded length in the format under test. XML and binary encode the same
  // tree to different lengths, so compare the two formats by time per iteration rather than by
  // bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * CFDataGetLength(data.get()));
}

void BM_EncodeXML(benchmark::State& state) { Encode(state, kCFPropertyListXMLFormat_v1_0); }
void BM_DecodeXML(benchmark::State& state) { Decode(state, kCFPropertyListXMLFormat_v1_0); }
void BM_EncodeBinary(benchmark::State& state) { Encode(state, kCFPropertyListBinaryFormat_v1_0); }
void BM_DecodeBinary(benchmark::State& state) { Decode(state, kCFPropertyListBinaryFormat_v1_0); }

void BM_DictionaryLookup(benchmark::State& state) {
  auto tree = SettingsTree();
  // The outer lookup is done once and only the inner one is timed. The result is borrowed from the
  // tree, which must therefore outlive the loop. Both keys lie in the ranges SettingsTree writes:
  // channels 0 to 63, values 0 to 7.
  auto channel = static_cast<CFDictionaryRef>(CFDictionaryGetValue(tree.get(), CFSTR("Channel17")));
  for (auto _ : state) benchmark::DoNotOptimize(CFDictionaryGetValue(channel, CFSTR("Value5")));
}

BENCHMARK(BM_EncodeXML);
BENCHMARK(BM_DecodeXML);
BENCHMARK(BM_EncodeBinary);
BENCHMARK(BM_DecodeBinary);
BENCHMARK(BM_DictionaryLookup);

}  // namespace

BENCHMARK_MAIN();
