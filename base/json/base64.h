#pragma once
// Base64 (RFC 4648, standard alphabet), as byte strings are spelled in JSON
// text: the tables its readers and writers share.

#include <array>
#include <cstdint>

namespace kestrova::json {

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 character; -1 for every other byte.
inline constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return v;
}();

}  // namespace kestrova::json
