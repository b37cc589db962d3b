#pragma once
// CRC-32 of the zip format, in zlib's calling convention: start from 0 and
// pass the previous result to continue over the next piece.

#include <cstdint>
#include <string_view>

namespace kestrova::zip {

uint32_t Crc32(uint32_t crc, std::string_view data);

}  // namespace kestrova::zip
