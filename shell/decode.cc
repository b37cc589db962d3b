#include "shell/decode.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "base/codec/codec.h"

namespace kestrova::shell {
namespace {

// Runs `in` through the project's streaming decoder of `coding`, keeping
// what decoded before an error.
Decoded decodeWith(std::string_view in, const std::string& coding) {
  Decoded d;
  io::StringReader src{std::string(in)};
  Result<std::unique_ptr<io::ReadCloser>> dec = codec::NewDecoder(coding, src);
  if (!dec.ok()) {
    d.err = Wrap(dec.error(), coding);
    return d;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    Result<size_t> n = (*dec)->Read(buf);
    if (!n.ok()) {
      if (!Is(n.error(), ErrEOF())) d.err = Wrap(n.error(), coding);
      break;
    }
    d.body.append(buf.data(), *n);
  }
  (void)(*dec)->Close();
  return d;
}

std::vector<std::string> codings(std::string_view header) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= header.size()) {
    size_t comma = header.find(',', i);
    if (comma == std::string_view::npos) comma = header.size();
    std::string c(header.substr(i, comma - i));
    c.erase(0, c.find_first_not_of(" \t"));
    c.erase(c.find_last_not_of(" \t") + 1);
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (c == "x-gzip") c = "gzip";
    if (!c.empty()) out.push_back(c);
    i = comma + 1;
  }
  return out;
}

}  // namespace

Decoded DecodeContent(std::string_view content_encoding, std::string body) {
  Decoded d{std::move(body), {}};
  std::vector<std::string> list = codings(content_encoding);
  for (const std::string& c : list) {
    if (!codec::Known(c)) return d;
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    // An empty body is empty in every coding, as browsers take it.
    if (d.body.empty()) continue;
    d = decodeWith(d.body, *it);
    if (d.err) return d;
  }
  return d;
}

}  // namespace kestrova::shell
