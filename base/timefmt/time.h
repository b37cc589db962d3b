#pragma once
// Wall-clock times with nanoseconds and a zone offset, and their text forms.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kestrova::timefmt {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
inline constexpr int64_t kZeroUnixSeconds = -62135596800;

struct Time {
  int64_t unix_sec = kZeroUnixSeconds;  // the zero value is 0001-01-01T00:00:00Z
  int32_t nsec = 0;                     // 0..999999999
  int32_t offset_sec = 0;               // zone offset east of UTC

  bool IsZero() const { return unix_sec == kZeroUnixSeconds && nsec == 0; }
  // Nanoseconds since the Unix epoch, saturated outside the years 1678 to
  // 2262 (the zero time among them) instead of overflowing.
  int64_t UnixNanos() const {
    // Before the epoch, step the seconds towards zero first so that the
    // earliest representable instant does not overflow on the way.
    const bool borrow = unix_sec < 0 && nsec > 0;
    int64_t ns;
    if (__builtin_mul_overflow(unix_sec + (borrow ? 1 : 0), int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, int64_t{nsec} - (borrow ? 1000000000 : 0), &ns)) {
      return unix_sec < 0 ? INT64_MIN : INT64_MAX;
    }
    return ns;
  }
  bool operator==(const Time&) const = default;
};

// The current time in UTC.
Time Now();
Time FromUnixNanos(int64_t ns);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped (no
// fraction when zero), "Z" for a zero offset: 2026-02-12T02:05:11.0712Z.
std::string FormatRFC3339Nano(const Time& t);
// Parses RFC 3339 (any number of fractional digits, "Z" or ±hh:mm).
Result<Time> ParseRFC3339(std::string_view s);
// Local time with exactly three fractional digits and the zone offset, as
// log records print it: 2026-02-12T03:05:11.071+01:00.
std::string FormatLocalMillis(const Time& t);
// UTC "YYYYMMDD_hhmmss".
std::string FormatStamp(const Time& t);

}  // namespace kestrova::timefmt
