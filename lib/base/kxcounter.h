// Sums of report counters. A counter is stored as a signed 64-bit number
// (report table files, the bigint columns of continuous reports), so a sum
// that would pass either end of that range stays at the end it reached:
// the stored value then reads "at least this much" in every reader, never
// the small or negative number a wrap would leave.
#pragma once

#include <cstdint>

// Returns a + b, held at INT64_MAX (or INT64_MIN) where the exact sum lies
// beyond it. Every place that adds to a counter goes through this.
inline int64_t counter_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}
