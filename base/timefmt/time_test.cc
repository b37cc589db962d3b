#include "base/timefmt/time.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdlib.h>
#include <time.h>

namespace kestrova::timefmt {
namespace {

Time at(int64_t sec, int32_t nsec = 0, int32_t offset = 0) {
  Time t;
  t.unix_sec = sec;
  t.nsec = nsec;
  t.offset_sec = offset;
  return t;
}

TEST(TimeTest, FormatRFC3339Nano) {
  struct {
    Time t;
    std::string_view want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1770861911, 71200000), "2026-02-12T02:05:11.0712Z"},
      {at(1770861911, 1), "2026-02-12T02:05:11.000000001Z"},
      {at(1770861911, 999999999), "2026-02-12T02:05:11.999999999Z"},
      {at(1770861911, 500000000, 7200), "2026-02-12T04:05:11.5+02:00"},
      {at(1770861911, 0, -(5 * 3600 + 30 * 60)), "2026-02-11T20:35:11-05:30"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(-1), "1969-12-31T23:59:59Z"},
      {at(253402300799), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
    Result<Time> back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.t);
  }
}

// Years and offsets beyond four and two digits are written in full (no
// reader here takes them back).
TEST(TimeTest, FormatRFC3339NanoBeyondFourDigitYears) {
  struct {
    Time t;
    std::string_view want;
  } cases[] = {
      {at(253402300800), "10000-01-01T00:00:00Z"},
      {at(-62167219200), "0000-01-01T00:00:00Z"},
      {at(-62167219201, 10), "-001-12-31T23:59:59.00000001Z"},
      {at(0, 0, 100 * 3600 + 60), "1970-01-05T04:01:00+100:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

TEST(TimeTest, ParseRFC3339) {
  struct {
    std::string_view in;
    Time want;
  } cases[] = {
      {"2026-02-12T02:05:11Z", at(1770861911)},
      {"2026-02-12T02:05:11.0712000Z", at(1770861911, 71200000)},
      // Digits past nanoseconds are dropped.
      {"2026-02-12T02:05:11.1234567899Z", at(1770861911, 123456789)},
      {"2026-02-12T03:05:11+01:00", at(1770861911, 0, 3600)},
      {"2026-02-12T02:05:11-00:00", at(1770861911)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TimeTest, ParseRFC3339Rejects) {
  for (std::string_view in : {"", "2026-02-12", "2026-02-12T02:05:11", "2026-02-12 02:05:11Z",
                              "2026-02-12T02:05:11.Z", "2026-13-12T02:05:11Z",
                              "2026-02-30T02:05:11Z", "2025-02-29T00:00:00Z",
                              "2026-02-12T24:00:00Z", "2026-02-12T02:60:00Z",
                              "2026-02-12T02:05:11+0100", "2026-02-12T02:05:11+24:00",
                              "2026-02-12T02:05:11Zx", "20260-02-12T02:05:11Z", "+026-02-12T02:05:11Z"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseRFC3339(in).ok());
  }
}

TEST(TimeTest, FromUnixNanos) {
  EXPECT_EQ(FromUnixNanos(1770861911071200000), at(1770861911, 71200000));
  EXPECT_EQ(FromUnixNanos(-1), at(-1, 999999999));
  EXPECT_EQ(FromUnixNanos(1770861911071200000).UnixNanos(), 1770861911071200000);
  EXPECT_EQ(FromUnixNanos(INT64_MIN).UnixNanos(), INT64_MIN);
  EXPECT_EQ(FromUnixNanos(INT64_MIN + 1).UnixNanos(), INT64_MIN + 1);
  EXPECT_EQ(FromUnixNanos(INT64_MAX).UnixNanos(), INT64_MAX);
  // Out of range saturates rather than overflowing.
  EXPECT_EQ(Time{}.UnixNanos(), INT64_MIN);
  EXPECT_EQ(at(253402300799).UnixNanos(), INT64_MAX);
}

TEST(TimeTest, NowIsUTCAndRecent) {
  Time t = Now();
  EXPECT_EQ(t.offset_sec, 0);
  EXPECT_GT(t.unix_sec, 1700000000);
  EXPECT_GE(t.nsec, 0);
  EXPECT_LT(t.nsec, 1000000000);
}

TEST(TimeTest, FormatStamp) {
  EXPECT_EQ(FormatStamp(at(1770861911, 71200000)), "20260212_020511");
  // The stamp is always UTC, whatever offset the time carries.
  EXPECT_EQ(FormatStamp(at(1770861911, 0, 3600)), "20260212_020511");
}

// Restores TZ when done so that other tests see the zone they started with.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeTest, FormatLocalMillis) {
  struct {
    const char* tz;
    Time t;
    std::string_view want;
  } cases[] = {
      {"CET-1", at(1770861911, 71200000), "2026-02-12T03:05:11.071+01:00"},
      {"UTC0", at(1770861911, 999999999), "2026-02-12T02:05:11.999Z"},
      {"<-0330>3:30", at(1770861911), "2026-02-11T22:35:11.000-03:30"},
      // The offset in force at the time itself, not now.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1783821911), "2026-07-12T04:05:11.000+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LocalZone zone(c.tz);
    EXPECT_EQ(FormatLocalMillis(c.t), c.want);
  }
}

}  // namespace
}  // namespace kestrova::timefmt
