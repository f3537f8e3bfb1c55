// The IO cycle's sample loops against the one-sample forms they replace:
// the same bits for every value, in each of the four lanes and in the
// tail that runs one sample at a time.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "SampleConvert.h"

namespace sampleconvtest {
namespace {

using hal::sampleconv::AddFiniteInto;
using hal::sampleconv::AddInto;
using hal::sampleconv::FloatToInt;
using hal::sampleconv::IntToFloat;

// The forms the engine had, computed through double.
std::int32_t ReferenceFloatToInt(float x) {
  if (!(x > -1.0f)) return x <= -1.0f ? std::numeric_limits<std::int32_t>::min() : 0;
  if (x >= 1.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(static_cast<double>(x) * 2147483648.0);
}
float ReferenceIntToFloat(std::int32_t x) { return static_cast<float>(x * (1.0 / 2147483648.0)); }

std::uint32_t Bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Every value at every position of a run of 4 k + 3 samples, so that each
// lands once in each lane and once in the tail.
template <typename T>
std::vector<T> Spread(const std::vector<T>& values) {
  std::vector<T> out;
  for (std::size_t shift = 0; shift < 7; ++shift)
    for (std::size_t i = 0; i < values.size(); ++i) out.push_back(values[(i + shift) % values.size()]);
  out.resize(out.size() / 4 * 4 + 3);
  return out;
}

TEST(SampleConvert, FloatToIntClampsTruncatesAndTurnsNaNToZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float belowOne = std::nextafter(1.0f, 0.0f), aboveMinusOne = std::nextafter(-1.0f, 0.0f);
  struct Case {
    float x;
    std::int32_t want;
  };
  const Case cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {0.5f, 1 << 30},
      {-0.5f, -(1 << 30)},
      {belowOne, 2147483520},  // 2^31 - 2^7: the largest below full scale
      {aboveMinusOne, -2147483520},
      {1.0f, std::numeric_limits<std::int32_t>::max()},
      {-1.0f, std::numeric_limits<std::int32_t>::min()},
      {1.5f, std::numeric_limits<std::int32_t>::max()},
      {-7.0f, std::numeric_limits<std::int32_t>::min()},
      {inf, std::numeric_limits<std::int32_t>::max()},
      {-inf, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
      {1e-12f, 0},   // truncated towards zero
      {-1e-12f, 0},
      {3.0f / 2147483648.0f + 0.4f / 2147483648.0f, 3},
      {-3.7f / 2147483648.0f, -3},
  };
  std::vector<float> in;
  for (const Case& c : cases) in.push_back(c.x);
  in = Spread(in);
  std::vector<std::int32_t> out(in.size(), 12345);
  FloatToInt(in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Case* c = nullptr;
    for (const Case& k : cases)
      if (Bits(k.x) == Bits(in[i])) c = &k;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(out[i], c->want) << "x = " << in[i] << " at " << i;
    EXPECT_EQ(out[i], ReferenceFloatToInt(in[i])) << "x = " << in[i] << " at " << i;
  }
}

TEST(SampleConvert, EveryFormGivesTheBitsOfTheOneSampleFormOnRandomValues) {
  std::mt19937 random(45);
  std::uniform_int_distribution<std::uint32_t> anyBits;
  std::uniform_real_distribution<float> audio(-1.25f, 1.25f);
  const std::size_t n = 4099;
  std::vector<float> floats(n), mix(n), expectMix(n);
  std::vector<std::int32_t> ints(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Half of the floats are arbitrary bit patterns (NaNs, infinities,
    // subnormals), half are samples around full scale.
    if (i % 2) {
      const std::uint32_t b = anyBits(random);
      std::memcpy(&floats[i], &b, sizeof b);
    } else {
      floats[i] = audio(random);
    }
    ints[i] = static_cast<std::int32_t>(anyBits(random));
    mix[i] = expectMix[i] = (i % 5 == 0) ? -0.0f : audio(random);
  }
  std::vector<std::int32_t> toInt(n);
  FloatToInt(floats.data(), toInt.data(), n);
  std::vector<float> toFloat(n);
  IntToFloat(ints.data(), toFloat.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(toInt[i], ReferenceFloatToInt(floats[i])) << "x bits " << std::hex << Bits(floats[i]);
    ASSERT_EQ(Bits(toFloat[i]), Bits(ReferenceIntToFloat(ints[i]))) << "x = " << ints[i];
  }
  // The mix that drops samples that are no number leaves the mix's own
  // value, bit for bit (a -0 stays -0).
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(floats[i])) expectMix[i] += floats[i];
  std::vector<float> plain = mix, expectPlain = mix;
  AddFiniteInto(mix.data(), floats.data(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(Bits(mix[i]), Bits(expectMix[i])) << "at " << i;
  for (std::size_t i = 0; i < n; ++i) expectPlain[i] += toFloat[i];
  AddInto(plain.data(), toFloat.data(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(Bits(plain[i]), Bits(expectPlain[i])) << "at " << i;
}

TEST(SampleConvert, IntToFloatAtTheEndsAndAtRoundingTies) {
  const std::vector<std::int32_t> values = Spread<std::int32_t>({
      std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0, 1, -1,
      (1 << 24) + 1,         // the first integer a float cannot hold: a tie, to even
      (1 << 24) + 3,         // a tie the other way
      0x7FFFFFC0, -0x7FFFFFC0, 0x40000000});
  std::vector<float> out(values.size());
  IntToFloat(values.data(), out.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(Bits(out[i]), Bits(ReferenceIntToFloat(values[i]))) << values[i];
  EXPECT_EQ(out[0 + 0], -1.0f);  // the first value of the first shift
}

}  // namespace
}  // namespace sampleconvtest
