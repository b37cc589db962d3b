#include "cli/kernel/id.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace kestrova::kernel {

namespace {

// Starts at a random value so that identifiers of two runs never share a
// counter sequence.
uint64_t randomStart() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

std::atomic<uint64_t> counter{randomStart()};

void appendHex(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xF];
}

}  // namespace

std::string newID(std::string_view prefix) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string out;
  out.reserve(prefix.size() + 33);
  out += prefix;
  out += '_';
  appendHex(out, static_cast<uint64_t>(now));
  appendHex(out, counter.fetch_add(1, std::memory_order_relaxed));
  return out;
}

}  // namespace kestrova::kernel
