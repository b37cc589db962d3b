#include "base/zip/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::zip {
namespace {

uint32_t reference(uint32_t crc, std::string_view s) {
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

TEST(Crc32Test, AgreesWithZlibOnEveryLengthAndAlignment) {
  std::mt19937 rng(42);
  std::string data(5000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t off = 0; off < 16; ++off) {
    // Past 1024 bytes: several 256-byte steps of the widest fold, then every
    // narrower step it hands over to.
    for (size_t len = 0; len + off <= 1100; ++len) {
      std::string_view s(data.data() + off, len);
      ASSERT_EQ(Crc32(0, s), reference(0, s)) << "off " << off << " len " << len;
    }
  }
  // Continuing across pieces, and a known check value.
  uint32_t c = 0;
  for (size_t at = 0; at < data.size(); at += 333) c = Crc32(c, std::string_view(data).substr(at, 333));
  EXPECT_EQ(c, reference(0, data));
  EXPECT_EQ(Crc32(0, "123456789"), 0xCBF43926u);
  std::string zeros(1 << 20, '\0');
  EXPECT_EQ(Crc32(0, zeros), reference(0, zeros));
  std::string big(1 << 20, '\0');
  for (char& b : big) b = static_cast<char>(rng());
  EXPECT_EQ(Crc32(0, big), reference(0, big));
}

#if defined(__x86_64__)
// Which register state components are in use (XINUSE), where the CPU says.
__attribute__((target("xsave"))) uint64_t componentsInUse() { return _xgetbv(1); }
__attribute__((target("avx"))) void cleanUpperHalves() { _mm256_zeroupper(); }

bool canTellInUse() {
  unsigned eax, ebx, ecx, edx;
  if (!__builtin_cpu_supports("avx")) return false;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
  return __get_cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 2));
}

// Legacy SSE code after a CRC (zlib's deflate, right after a stored body's
// CRC) runs several times slower while the upper halves of the vector
// registers are dirty, so no width of the fold may leave them so.
TEST(Crc32Test, LeavesTheUpperHalvesOfVectorRegistersClean) {
  if (!canTellInUse()) GTEST_SKIP() << "the CPU does not report which state is in use";
  // YMM and ZMM_Hi256: bits 128 and up of registers 0 to 15.
  constexpr uint64_t kUpperHalves = (uint64_t{1} << 2) | (uint64_t{1} << 6);
  const std::string data(4096, 'x');
  for (size_t len : {size_t{64}, size_t{255}, size_t{256}, size_t{1000}, data.size()}) {
    SCOPED_TRACE(len);
    const std::string_view s(data.data(), len);
    cleanUpperHalves();
    const uint32_t c = Crc32(0, s);
    const uint64_t in_use = componentsInUse();
    EXPECT_EQ(in_use & kUpperHalves, 0u) << std::hex << in_use;
    EXPECT_EQ(c, reference(0, s));
  }
}
#endif

}  // namespace
}  // namespace kestrova::zip
