#pragma once
// The IO cycle's per-sample loops: conversions between the plug-ins'
// signed 32-bit samples and the clients' Float32, and the mixes of the
// procs' output. Four samples at a time where the processor has the
// vector instructions, one at a time otherwise; both give the same bits.
//
//  - IntToFloat: x / 2^31. The only rounding is that of the integer to a
//    float (the scale is a power of two), so the result is the one a
//    conversion through double gives.
//  - FloatToInt: x * 2^31 truncated towards zero; 1 and above give
//    INT32_MAX, -1 and below INT32_MIN, NaN 0.
//  - AddInto: mix[i] += src[i].
//  - AddFiniteInto: the same, but a sample that is no number (NaN or an
//    infinity) leaves mix[i] as it was.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hal::sampleconv {

inline float IntToFloatOne(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }

inline std::int32_t FloatToIntOne(float x) {
  if (!(x > -1.0f)) return x <= -1.0f ? std::numeric_limits<std::int32_t>::min() : 0;  // NaN -> 0
  if (x >= 1.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(x * 0x1p31f);  // exact: |x| < 1 and the scale is a power of two
}

inline void IntToFloat(const std::int32_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(0x1p-31f);
  for (; i + 4 <= n; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(v), scale));
  }
#endif
  for (; i < n; ++i) dst[i] = IntToFloatOne(src[i]);
}

inline void FloatToInt(const float* src, std::int32_t* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f), scale = _mm_set1_ps(0x1p31f);
  const __m128i intMax = _mm_set1_epi32(std::numeric_limits<std::int32_t>::max());
  const __m128i intMin = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(src + i);
    const __m128i inside = _mm_castps_si128(_mm_and_ps(_mm_cmpgt_ps(x, minusOne), _mm_cmplt_ps(x, one)));
    const __m128i high = _mm_castps_si128(_mm_cmpge_ps(x, one));
    const __m128i low = _mm_castps_si128(_mm_cmple_ps(x, minusOne));
    // Outside (-1, 1) the truncation's own answer is dropped by the masks;
    // NaN is in no mask and gives 0.
    const __m128i scaled = _mm_cvttps_epi32(_mm_mul_ps(x, scale));
    const __m128i r = _mm_or_si128(_mm_and_si128(inside, scaled),
                                   _mm_or_si128(_mm_and_si128(high, intMax), _mm_and_si128(low, intMin)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), r);
  }
#endif
  for (; i < n; ++i) dst[i] = FloatToIntOne(src[i]);
}

inline void AddInto(float* mix, const float* src, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(mix + i, _mm_add_ps(_mm_loadu_ps(mix + i), _mm_loadu_ps(src + i)));
#endif
  for (; i < n; ++i) mix[i] += src[i];
}

inline void AddFiniteInto(float* mix, const float* src, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(src + i), m = _mm_loadu_ps(mix + i);
    // |v| < infinity: false for both infinities and for NaN.
    const __m128 finite = _mm_cmplt_ps(_mm_and_ps(v, magnitude), infinity);
    _mm_storeu_ps(mix + i, _mm_or_ps(_mm_and_ps(finite, _mm_add_ps(m, v)), _mm_andnot_ps(finite, m)));
  }
#endif
  for (; i < n; ++i)
    if (std::isfinite(src[i])) mix[i] += src[i];
}

}  // namespace hal::sampleconv
