// CRC-32 (the zip/gzip polynomial) by carry-less multiplication where the
// CPU has it: folding 64 bytes per step (256 on 512-bit registers) runs
// several times faster than zlib's table code, which matters because every archived and every read
// byte passes through here. zlib covers short inputs, tails and other CPUs;
// crc32_test compares the two on every length and alignment class.

#include "base/zip/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova::zip {

namespace {

uint32_t crcZlib(uint32_t crc, const char* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
}

#if defined(__x86_64__)

// Folding constants of the bit-reflected polynomial 0xEDB88320: x^(4*128±32)
// and x^(128±32) mod P for the 4-way and 1-way folds, x^64 mod P for the
// last fold, and P' with the Barrett constant mu.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x * (the constant pair k) folded onto the next 16 bytes.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i data) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), data);
}

// The four lanes folded over the last 64 bytes, then the rest of `p`, down
// to the 32-bit remainder.
__attribute__((target("pclmul,sse4.1"))) uint32_t crcFinish(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                                            const char* p, size_t n) {
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1F7011641, 0x1DB710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (n >= 16) {
    x1 = fold(x1, k3k4, load(p));
    p += 16;
    n -= 16;
  }
  // 128 -> 64 bits.
  __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
  // 64 -> 32 bits.
  __m128i hi = _mm_srli_si128(x, 4);
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00), hi);
  // Barrett reduction to the 32-bit remainder.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  x = _mm_xor_si128(x, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crcFold(uint32_t crc, const char* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
    p += 64;
    n -= 64;
  }
  return crcFinish(x1, x2, x3, x4, p, n);
}

// The same folds on 512-bit registers, four of them: 256 bytes a step,
// each lane folded over x^(2048±32); then one register over x^(512±32)
// while 64 bytes remain, and its four lanes finish as above. Needs n >= 256.
#define KESTROVA_ZMM_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

KESTROVA_ZMM_TARGET inline __m512i load512(const char* q) { return _mm512_loadu_si512(q); }

KESTROVA_ZMM_TARGET inline __m512i fold512(__m512i x, __m512i k, __m512i data) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11),
                                   data, 0x96);  // three-way xor
}

KESTROVA_ZMM_TARGET uint32_t crcFold512(uint32_t crc, const char* p, size_t n) {
  const __m512i k2048 = _mm512_set_epi64(0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a, 0x1322d1430,
                                         0x11542778a, 0x1322d1430, 0x11542778a);
  const __m512i k512 = _mm512_set_epi64(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4, 0x1c6e41596,
                                        0x154442bd4, 0x1c6e41596, 0x154442bd4);
  __m512i x0 = _mm512_xor_si512(load512(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, crc));
  __m512i x1 = load512(p + 64), x2 = load512(p + 128), x3 = load512(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    x0 = fold512(x0, k2048, load512(p));
    x1 = fold512(x1, k2048, load512(p + 64));
    x2 = fold512(x2, k2048, load512(p + 128));
    x3 = fold512(x3, k2048, load512(p + 192));
    p += 256;
    n -= 256;
  }
  x0 = fold512(x0, k512, x1);
  x0 = fold512(x0, k512, x2);
  x0 = fold512(x0, k512, x3);
  while (n >= 64) {
    x0 = fold512(x0, k512, load512(p));
    p += 64;
    n -= 64;
  }
  alignas(64) char lanes[64];
  _mm512_store_si512(lanes, x0);
  return crcFinish(load(lanes), load(lanes + 16), load(lanes + 32), load(lanes + 48), p, n);
}

// Ends the 512-bit code: the upper halves of the vector registers go back
// to their initial state. While they are dirty, legacy SSE code (zlib's
// slide_hash, which deflate runs right after a stored body's CRC) runs
// several times slower, and g++ puts no vzeroupper before crcFold512's tail
// call into crcFinish. crc32_test checks they are left clean.
__attribute__((target("avx"))) void cleanUpperHalves() { _mm256_zeroupper(); }

bool haveFold512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                           __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul");
  return have;
}

bool haveFold() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
#if defined(__x86_64__)
  if (n >= 64 && haveFold()) {
    size_t body = n & ~size_t{15};
    // The fold works on the raw register; zlib's convention inverts it on
    // the way in and out.
    if (body >= 256 && haveFold512()) {
      crc = ~crcFold512(~crc, p, body);
      cleanUpperHalves();
    } else {
      crc = ~crcFold(~crc, p, body);
    }
    p += body;
    n -= body;
  }
#endif
  return n == 0 ? crc : crcZlib(crc, p, n);
}

}  // namespace kestrova::zip
