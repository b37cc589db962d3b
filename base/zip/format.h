#pragma once
// Record layouts of the zip format shared by the reader and the writer
// (little-endian throughout).

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::zip {

inline constexpr uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr uint32_t kDirectoryEndSig = 0x06054b50;
inline constexpr uint32_t kDirectory64LocSig = 0x07064b50;
inline constexpr uint32_t kDirectory64EndSig = 0x06064b50;
inline constexpr uint32_t kDataDescriptorSig = 0x08074b50;

inline constexpr size_t kLocalHeaderLen = 30;
inline constexpr size_t kCentralHeaderLen = 46;
inline constexpr size_t kDirectoryEndLen = 22;
inline constexpr size_t kDirectory64LocLen = 20;
inline constexpr size_t kDirectory64EndLen = 56;

inline constexpr uint16_t kZip64ExtraID = 0x0001;
inline constexpr uint16_t kExtTimeExtraID = 0x5455;

inline constexpr uint16_t kFlagDataDescriptor = 0x8;
inline constexpr uint16_t kFlagUTF8 = 0x800;

inline constexpr uint16_t kCreatorFAT = 0;
inline constexpr uint16_t kCreatorUnix = 3;
inline constexpr uint16_t kCreatorNTFS = 11;
inline constexpr uint16_t kCreatorVFAT = 14;
inline constexpr uint16_t kCreatorMacOSX = 19;

inline constexpr uint16_t kVersion20 = 20;
inline constexpr uint16_t kVersion45 = 45;

// Each field goes on in one append (headers are built field by field, tens
// of thousands of times for a large archive).
template <class T>
inline void putLE(std::string& out, T v) {
  char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, sizeof b);
}
inline void putU16(std::string& out, uint16_t v) { putLE(out, v); }
inline void putU32(std::string& out, uint32_t v) { putLE(out, v); }
inline void putU64(std::string& out, uint64_t v) { putLE(out, v); }

// Reads little-endian fields from a byte range; reading past the end sets
// `bad` and yields zeros, so callers check once after a group of reads.
class ByteReader {
 public:
  explicit ByteReader(std::string_view b) : b_(b) {}
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint16_t u16() {
    auto p = take(2);
    return static_cast<uint16_t>(byte(p, 0) | byte(p, 1) << 8);
  }
  uint32_t u32() {
    auto p = take(4);
    return byte(p, 0) | byte(p, 1) << 8 | byte(p, 2) << 16 | static_cast<uint32_t>(byte(p, 3)) << 24;
  }
  uint64_t u64() {
    uint64_t lo = u32();
    return lo | static_cast<uint64_t>(u32()) << 32;
  }
  std::string_view bytes(size_t n) {
    if (n > b_.size()) {
      bad_ = true;
      b_ = {};
      return {};
    }
    std::string_view out = b_.substr(0, n);
    b_.remove_prefix(n);
    return out;
  }
  size_t left() const { return b_.size(); }
  bool bad() const { return bad_; }

 private:
  static uint32_t byte(std::string_view p, size_t i) { return static_cast<uint8_t>(p[i]); }
  std::string_view take(size_t n) {
    static const char kZeros[8] = {};
    if (n > b_.size()) {
      bad_ = true;
      b_ = {};
      return std::string_view(kZeros, n);
    }
    std::string_view out = b_.substr(0, n);
    b_.remove_prefix(n);
    return out;
  }
  std::string_view b_;
  bool bad_ = false;
};

}  // namespace kestrova::zip
