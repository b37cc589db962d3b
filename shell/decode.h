#pragma once
// Removes a response's content codings the way Chrome does: the codings of
// Content-Encoding are undone last first, names compared without regard to
// case, and "deflate" taken in both the zlib form it is defined as and the
// raw form many servers send. A list that names "identity" or a coding
// Chrome does not know is passed through undecoded, without an error, as
// Chrome does (the page then sees the raw bytes).

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kestrova::shell {

struct Decoded {
  std::string body;  // everything that decoded, also when `err` is set
  Error err;         // a truncated stream Is ErrUnexpectedEOF()
};

Decoded DecodeContent(std::string_view content_encoding, std::string body);

}  // namespace kestrova::shell
