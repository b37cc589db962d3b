#include "cli/schema/id.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>

namespace kestrova::schema {
namespace {

std::atomic<uint64_t> next_id{0};

int64_t nowNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void appendHex64(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
}

}  // namespace

Error Seed() {
  unsigned char buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(SysError("getrandom", errno), "read random seed");
    }
    got += static_cast<size_t>(n);
  }
  uint64_t v = 0;
  for (unsigned char b : buf) v = v << 8 | b;
  next_id.store(v, std::memory_order_relaxed);
  return {};
}

std::string NewID(std::string_view prefix) {
  const int64_t now = nowNanos();
  const uint64_t n = next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string id;
  id.reserve(prefix.size() + 33);
  id.append(prefix);
  id += '_';
  appendHex64(id, static_cast<uint64_t>(now));
  appendHex64(id, n);
  return id;
}

void SetCounterForTest(uint64_t next) { next_id.store(next - 1, std::memory_order_relaxed); }

}  // namespace kestrova::schema
