#include "base/timefmt/time.h"

#include <time.h>

#include <cstdio>
#include <string>
#include <utility>

namespace kestrova::timefmt {
namespace {

constexpr int64_t kNanosPerSec = 1000000000;

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date. Done by hand so that
// neither the C library's range nor the process locale or TZ can change it.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

struct Fields {
  Civil date;
  int hour, minute, second;
};

// Wall-clock fields of `t` shifted by its own zone offset.
Fields fieldsOf(int64_t unix_sec, int32_t offset_sec) {
  const int64_t local = unix_sec + offset_sec;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  return {civilFromDays(days), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

// Appends `v` (0 <= v < 10^n) as exactly `n` decimal digits.
void appendDigits(std::string& out, int64_t v, int n) {
  char buf[20];
  for (int i = n - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<size_t>(n));
}

// "2006-01-02T15:04:05". Written digit by digit: journals and logs format
// many thousands of times, where printf's parsing of its format showed.
std::string formatDateTime(const Fields& f) {
  if (f.date.year < 0 || f.date.year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                  static_cast<long long>(f.date.year), f.date.month, f.date.day, f.hour, f.minute,
                  f.second);
    return buf;
  }
  std::string out;
  out.reserve(32);
  appendDigits(out, f.date.year, 4);
  for (auto [sep, v] : {std::pair{'-', f.date.month}, {'-', f.date.day}, {'T', f.hour}, {':', f.minute},
                        {':', f.second}}) {
    out += sep;
    appendDigits(out, v, 2);
  }
  return out;
}

std::string formatOffset(int32_t offset_sec) {
  if (offset_sec == 0) return "Z";
  char sign = offset_sec < 0 ? '-' : '+';
  int32_t abs = offset_sec < 0 ? -offset_sec : offset_sec;
  if (abs / 3600 > 99) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, abs / 3600, abs / 60 % 60);
    return buf;
  }
  std::string out(1, sign);
  appendDigits(out, abs / 3600, 2);
  out += ':';
  appendDigits(out, abs / 60 % 60, 2);
  return out;
}

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix_sec = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  t.offset_sec = 0;
  return t;
}

Time FromUnixNanos(int64_t ns) {
  Time t;
  int64_t sec = ns / kNanosPerSec, rem = ns % kNanosPerSec;
  if (rem < 0) {
    rem += kNanosPerSec;
    --sec;
  }
  t.unix_sec = sec;
  t.nsec = static_cast<int32_t>(rem);
  t.offset_sec = 0;
  return t;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out = formatDateTime(fieldsOf(t.unix_sec, t.offset_sec));
  if (t.nsec > 0 && t.nsec < kNanosPerSec) {
    out += '.';
    appendDigits(out, t.nsec, 9);
    while (out.back() == '0') out.pop_back();
  } else if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nsec);
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out.append(f);
  }
  out.append(formatOffset(t.offset_sec));
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::New("parsing time " + kestrova::Quote(s) + " as RFC 3339: invalid syntax");
  };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Error::New("parsing time " + kestrova::Quote(s) + ": field out of range");
  }
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond nanoseconds are dropped, not rounded.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) return bad();
    if (oh > 23 || om > 59) {
      return Error::New("parsing time " + kestrova::Quote(s) + ": time zone offset out of range");
    }
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  t.unix_sec = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
               offset;
  t.nsec = nsec;
  t.offset_sec = offset;
  return t;
}

std::string FormatLocalMillis(const Time& t) {
  // Log lines come many to a second: the date, time and zone offset of the
  // last second are kept (localtime_r takes a process-wide lock), for as
  // long as the zone that tzset() last set is the same.
  struct Second {
    int64_t unix_sec = INT64_MIN;
    const char* std_name = nullptr;
    const char* dst_name = nullptr;
    long west = 0;
    std::string date_time, offset;
  };
  thread_local Second last;
  if (last.unix_sec != t.unix_sec || last.std_name != tzname[0] || last.dst_name != tzname[1] ||
      last.west != timezone) {
    time_t secs = static_cast<time_t>(t.unix_sec);
    struct tm tm {};
    int32_t offset = 0;
    if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<int32_t>(tm.tm_gmtoff);
    last.date_time = formatDateTime(fieldsOf(t.unix_sec, offset));
    last.offset = formatOffset(offset);
    last.unix_sec = t.unix_sec;
    last.std_name = tzname[0];
    last.dst_name = tzname[1];
    last.west = timezone;
  }
  const int ms = t.nsec / 1000000;
  std::string out;
  out.reserve(last.date_time.size() + 4 + last.offset.size());
  out += last.date_time;
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += last.offset;
  return out;
}

std::string FormatStamp(const Time& t) {
  Fields f = fieldsOf(t.unix_sec, 0);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d_%02d%02d%02d", static_cast<long long>(f.date.year),
                f.date.month, f.date.day, f.hour, f.minute, f.second);
  return buf;
}

}  // namespace kestrova::timefmt
