#include "base/zip/crc32.h"

#include <zlib.h>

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

}  // namespace
}  // namespace kestrova::zip
