#include "chromium/wire.h"

#include <algorithm>
#include <charconv>

#include "base/http/header.h"
#include "base/http/http1.h"

namespace kestrova::chromium {
namespace {

constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kRelayBuffer = 64 * 1024;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One line through its "\n", at most `limit` bytes; the ending is removed.
Result<std::string> readLine(io::BufReader& br, size_t& limit) {
  std::string line;
  for (;;) {
    if (limit == 0) return Error::New("message head too long");
    Result<size_t> n = br.ReadLineInto(line, limit);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF()) && !line.empty()) return ErrUnexpectedEOF();
      return n.error();
    }
    limit -= *n;
    if (!line.empty() && line.back() == '\n') break;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<int64_t> parseLength(std::string_view v) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
    return Error::New("bad Content-Length " + Quote(v));
  }
  return n;
}

Error copyExactly(io::BufReader& from, io::Writer& to, int64_t n, std::string& buf) {
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    Result<size_t> got = from.Read(std::span<char>(buf.data(), want));
    if (!got.ok()) return Is(got.error(), ErrEOF()) ? ErrUnexpectedEOF() : got.error();
    if (Error e = to.Write(std::string_view(buf.data(), *got))) return e;
    n -= static_cast<int64_t>(*got);
  }
  return {};
}

Error relayChunked(io::BufReader& from, io::Writer& to, std::string& buf) {
  for (;;) {
    size_t limit = kMaxHead;
    Result<std::string> line = readLine(from, limit);
    if (!line.ok()) return Is(line.error(), ErrEOF()) ? ErrUnexpectedEOF() : line.error();
    std::string_view size_text = http::TrimOWS(std::string_view(*line).substr(0, line->find(';')));
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) {
      return Error::New("bad chunk size line " + Quote(*line));
    }
    if (Error e = to.Write(*line + "\r\n")) return e;
    if (size == 0) break;
    if (Error e = copyExactly(from, to, static_cast<int64_t>(size), buf)) return e;
    Result<std::string> crlf = readLine(from, limit);
    if (!crlf.ok()) return Is(crlf.error(), ErrEOF()) ? ErrUnexpectedEOF() : crlf.error();
    if (!crlf->empty()) return Error::New("chunk not followed by CRLF");
    if (Error e = to.Write("\r\n")) return e;
  }
  // Trailer lines up to the blank line that ends the body.
  size_t limit = kMaxHead;
  for (;;) {
    Result<std::string> line = readLine(from, limit);
    if (!line.ok()) return Is(line.error(), ErrEOF()) ? ErrUnexpectedEOF() : line.error();
    if (Error e = to.Write(*line + "\r\n")) return e;
    if (line->empty()) return {};
  }
}

}  // namespace

std::string Head::Get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool Head::Has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

bool Head::HasToken(std::string_view name, std::string_view token) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
    return equalFold(f.first, name) && http::HasToken(f.second, token);
  });
}

std::string Head::Serialize() const {
  std::string out = start + "\r\n";
  for (const auto& [n, v] : fields) out += n + ": " + v + "\r\n";
  return out + "\r\n";
}

std::vector<std::string> Head::StartWords() const {
  std::vector<std::string> words;
  size_t a = start.find(' ');
  words.push_back(start.substr(0, a));
  if (a == std::string::npos) return words;
  size_t b = start.find(' ', a + 1);
  words.push_back(start.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
  if (b != std::string::npos) words.push_back(start.substr(b + 1));
  return words;
}

Result<Head> ReadHead(io::BufReader& br) {
  size_t limit = kMaxHead;
  Head h;
  Result<std::string> start = readLine(br, limit);
  if (!start.ok()) return start.error();
  h.start = std::move(*start);
  for (;;) {
    Result<std::string> line = readLine(br, limit);
    if (!line.ok()) return Is(line.error(), ErrEOF()) ? ErrUnexpectedEOF() : line.error();
    if (line->empty()) return h;
    size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) return Error::New("header line without a name: " + Quote(*line));
    h.fields.emplace_back(line->substr(0, colon), std::string(http::TrimOWS(std::string_view(*line).substr(colon + 1))));
  }
}

Result<Framing> RequestFraming(const Head& h) {
  if (h.Has("Transfer-Encoding")) {
    if (!h.HasToken("Transfer-Encoding", "chunked")) return Error::New("unsupported transfer coding");
    return Framing{Framing::Kind::kChunked, 0};
  }
  if (!h.Has("Content-Length")) return Framing{};
  Result<int64_t> n = parseLength(h.Get("Content-Length"));
  if (!n.ok()) return n.error();
  return *n == 0 ? Framing{} : Framing{Framing::Kind::kLength, *n};
}

Result<Framing> ResponseFraming(const Head& h, std::string_view method, int status) {
  if (method == "HEAD" || !http::BodyAllowedForStatus(status)) return Framing{};
  if (h.HasToken("Transfer-Encoding", "chunked")) return Framing{Framing::Kind::kChunked, 0};
  if (!h.Has("Transfer-Encoding") && h.Has("Content-Length")) {
    Result<int64_t> n = parseLength(h.Get("Content-Length"));
    if (!n.ok()) return n.error();
    return Framing{Framing::Kind::kLength, *n};
  }
  return Framing{Framing::Kind::kUntilClose, 0};
}

Error RelayBody(io::BufReader& from, io::Writer& to, const Framing& f) {
  std::string buf(kRelayBuffer, '\0');
  switch (f.kind) {
    case Framing::Kind::kNone:
      return {};
    case Framing::Kind::kLength:
      return copyExactly(from, to, f.length, buf);
    case Framing::Kind::kChunked:
      return relayChunked(from, to, buf);
    case Framing::Kind::kUntilClose:
      for (;;) {
        Result<size_t> got = from.Read(buf);
        if (!got.ok()) return Is(got.error(), ErrEOF()) ? Error() : got.error();
        if (Error e = to.Write(std::string_view(buf.data(), *got))) return e;
      }
  }
  return {};
}

}  // namespace kestrova::chromium
