#include "shell/http1.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace kestrova::shell {
namespace {

constexpr size_t kMaxHeadBytes = 1 << 20;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string stripEOL(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Reads a line; ErrUnexpectedEOF when the stream ends before its newline.
Result<std::string> readLine(io::BufReader& br) {
  Result<std::string> line = br.ReadLine();
  if (!line.ok()) {
    return Is(line.error(), ErrEOF()) ? Result<std::string>(ErrUnexpectedEOF()) : line;
  }
  if (line->empty() || line->back() != '\n') return ErrUnexpectedEOF();
  return stripEOL(std::move(*line));
}

Error readN(io::BufReader& br, uint64_t n, std::string& out) {
  char buf[16384];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    Result<size_t> got = br.Read(std::span<char>(buf, want));
    if (!got.ok()) return Is(got.error(), ErrEOF()) ? ErrUnexpectedEOF() : got.error();
    out.append(buf, *got);
    n -= *got;
  }
  return {};
}

Error readChunked(io::BufReader& br, std::string& out) {
  for (;;) {
    Result<std::string> line = readLine(br);
    if (!line.ok()) return Wrap(line.error(), "chunk size");
    std::string size_text = trim(line->substr(0, line->find(';')));
    uint64_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || p != size_text.data() + size_text.size() || size_text.empty()) {
      return Error::New("chunk size: invalid " + Quote(*line));
    }
    if (size == 0) {
      // Trailer fields up to the blank line.
      for (;;) {
        Result<std::string> t = readLine(br);
        if (!t.ok()) return Wrap(t.error(), "trailer");
        if (t->empty()) return {};
      }
    }
    if (Error e = readN(br, size, out)) return e;
    Result<std::string> crlf = readLine(br);
    if (!crlf.ok()) return Wrap(crlf.error(), "chunk end");
    if (!crlf->empty()) return Error::New("chunk end: missing CRLF");
  }
}

Error drain(io::BufReader& br, std::string* keep) {
  char buf[16384];
  for (;;) {
    Result<size_t> got = br.Read(buf);
    if (!got.ok()) return Is(got.error(), ErrEOF()) ? Error() : got.error();
    if (keep) keep->append(buf, *got);
  }
}

}  // namespace

std::string FormatRequest(std::string_view method, std::string_view target,
                          const std::vector<Header>& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const Header& h : headers) out.append(h.name).append(": ").append(h.value).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::string Response::Get(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

std::vector<std::string> Response::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

Result<Response> ReadResponse(io::Reader& r, std::string_view method) {
  io::BufReader br(r, 16384);
  Response res;
  Result<std::string> status = readLine(br);
  if (!status.ok()) return Wrap(status.error(), "read status line");
  // "HTTP/1.1 200 OK": version, a three-digit code, an optional reason.
  const std::string& sl = *status;
  size_t sp1 = sl.find(' ');
  if (sp1 == std::string::npos || sl.compare(0, 5, "HTTP/") != 0) {
    return Error::New("malformed status line " + Quote(sl));
  }
  res.version = sl.substr(0, sp1);
  std::string code = sl.substr(sp1 + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), ::isdigit) ||
      (sl.size() > sp1 + 4 && sl[sp1 + 4] != ' ')) {
    return Error::New("malformed status line " + Quote(sl));
  }
  res.status = std::stoi(code);
  if (sl.size() > sp1 + 5) res.reason = sl.substr(sp1 + 5);

  size_t head_bytes = sl.size();
  for (;;) {
    Result<std::string> line = readLine(br);
    if (!line.ok()) return Wrap(line.error(), "read header");
    if (line->empty()) break;
    head_bytes += line->size();
    if (head_bytes > kMaxHeadBytes) return Error::New("read header: response head too large");
    size_t colon = line->find(':');
    if (colon == std::string::npos || colon == 0) {
      return Error::New("malformed header line " + Quote(*line));
    }
    res.headers.push_back({line->substr(0, colon), trim(line->substr(colon + 1))});
  }

  bool no_body = method == "HEAD" || (res.status >= 100 && res.status < 200) ||
                 res.status == 204 || res.status == 304;
  std::string te = res.Get("Transfer-Encoding");
  std::string cl = res.Get("Content-Length");
  if (no_body) {
    // Whatever follows (a 101's other protocol) is not part of this response.
    if (Error e = drain(br, nullptr)) res.body_err = e;
    return res;
  }
  Error body_err;
  // Chunked when it is the last transfer coding.
  std::string last_coding = trim(te.substr(te.rfind(',') == std::string::npos ? 0 : te.rfind(',') + 1));
  if (equalFold(last_coding, "chunked")) {
    body_err = readChunked(br, res.body);
  } else if (!cl.empty()) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec != std::errc() || p != cl.data() + cl.size()) {
      return Error::New("invalid Content-Length " + Quote(cl));
    }
    body_err = readN(br, n, res.body);
  } else {
    // Delimited by the end of the connection.
    res.body_err = drain(br, &res.body);
    return res;
  }
  if (body_err) {
    res.body_err = body_err;
    return res;
  }
  if (Error e = drain(br, nullptr)) res.body_err = e;
  return res;
}

}  // namespace kestrova::shell
