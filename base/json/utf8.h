#pragma once
// UTF-8 as RFC 3629 has it, for the code that reads and writes JSON text.

#include <cstddef>

namespace kestrova::json {

// The length of the multi-byte sequence that starts at `p` (a byte at 0x80
// or above): no overlong forms, no surrogates, nothing past U+10FFFF. 0
// when the bytes before `end` do not make one.
inline size_t MultiByteLength(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return static_cast<size_t>(end - p) > i && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace kestrova::json
