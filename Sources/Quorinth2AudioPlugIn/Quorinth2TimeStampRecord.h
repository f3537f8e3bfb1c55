#pragma once
// The unit's time-stamp record in the mapped memory the driver shares: two
// 64-bit words, the sample time of the last ring wrap and its host time,
// written by the unit while the IO cycle and the sync measurement read
// them. Each word is read whole, as an atomic load, never in parts; the
// pair is taken as consistent once the host time read on both sides of the
// sample time is the same and the sample time did not move meanwhile.

#include "cf/CoreFoundation.h"

inline UInt64 Quorinth2TimeStampWord(const volatile UInt64* record, int index) {
  return __atomic_load_n(&record[index], __ATOMIC_ACQUIRE);
}

// The sample time and host time of the record; after `attempts` tries
// without a consistent pair, the last pair read.
inline void Quorinth2ReadTimeStamp(const volatile UInt64* record, UInt64* outSampleTime, UInt64* outHostTime,
                                   int attempts) {
  UInt64 sample = 0;
  UInt64 host = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const UInt64 host1 = Quorinth2TimeStampWord(record, 1);
    sample = Quorinth2TimeStampWord(record, 0);
    host = Quorinth2TimeStampWord(record, 1);
    if (host1 == host && Quorinth2TimeStampWord(record, 0) == sample) break;
  }
  *outSampleTime = sample;
  *outHostTime = host;
}
