// HTTP/1.x message writers.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "base/http/http1.h"

namespace kestrova::http {
namespace {

// A value must not smuggle a line break into the head of an upstream request.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](unsigned char c) {
    return c == '\r' || c == '\n' || c == 0 || c == 0x7f;
  });
}

std::string hex(uint64_t n) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
  return std::string(buf, static_cast<size_t>(len));
}

bool isFraming(std::string_view lower) {
  return lower == "content-length" || lower == "transfer-encoding";
}

// Copies the body in chunked framing, one write per chunk (its size line,
// data and CRLF gathered) so that a synchronous pipe below sees whole
// chunks and a socket takes each in one call, the data not copied again.
Error copyChunked(io::Writer& w, io::Reader& body, const Header* trailer) {
  constexpr size_t kChunkSize = 64 * 1024;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunkSize);
  for (;;) {
    Result<size_t> n = body.Read(std::span<char>(buf.get(), kChunkSize));
    if (!n.ok()) {
      if (!Is(n.error(), ErrEOF())) return n.error();
      break;
    }
    if (*n == 0) continue;
    const std::string size_line = hex(*n) + "\r\n";
    const std::string_view chunk[] = {size_line, std::string_view(buf.get(), *n), "\r\n"};
    if (Error e = w.WriteGather(chunk)) return e;
  }
  std::string out = "0\r\n";
  if (trailer) {
    for (const auto& [k, vs] : *trailer) {
      for (const std::string& v : vs) {
        if (!IsToken(k) || !validFieldValue(v)) continue;
        out += k + ": " + v + "\r\n";
      }
    }
  }
  out += "\r\n";
  return w.Write(out);
}

// Copies exactly `n` bytes of the body; a body of another length is an error
// (the peer would misframe the connection).
Error copyLength(io::Writer& w, io::Reader& body, int64_t n) {
  // Large pieces (each costs a hand-over through a relay's synchronous
  // pipes), but no larger than the body; left uninitialised.
  const size_t size = static_cast<size_t>(std::min<int64_t>(n, io::kCopyMaxBufferSize));
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(std::max<size_t>(size, 1));
  int64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(size)));
    Result<size_t> got = body.Read(std::span<char>(buf.get(), want));
    if (!got.ok()) {
      if (Is(got.error(), ErrEOF())) break;
      return got.error();
    }
    if (Error e = w.Write(std::string_view(buf.get(), *got))) return e;
    done += static_cast<int64_t>(*got);
  }
  if (done != n) {
    return Error::New("http: ContentLength=" + std::to_string(n) + " with Body length " +
                      std::to_string(done));
  }
  return {};
}

Error copyToEOF(io::Writer& w, io::Reader& body) {
  Result<int64_t> n = io::Copy(w, body);
  return n.ok() ? Error() : n.error();
}

bool isChunked(const std::vector<std::string>& te) {
  return std::any_of(te.begin(), te.end(), [](const std::string& v) { return ToLower(v) == "chunked"; });
}

Error writeRequest(io::Writer& w, Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return Error::New("net/http: invalid method " + Quote(method));
  std::string host = req.host.empty() ? req.url.host : req.host;
  if (host.empty()) return Error::New("http: no Host in request URL");
  if (!validFieldValue(host) || host.find(' ') != std::string::npos) {
    return Error::New("http: invalid Host header");
  }
  std::string target = method == "CONNECT" && req.url.path.empty() ? host : req.url.RequestURI();
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7f) return Error::New("net/http: can't write control character in Request.URL");
  }

  bool has_body = req.body != nullptr && req.content_length != 0;
  bool chunked = has_body && (req.content_length < 0 || isChunked(req.transfer_encoding));
  std::string framing;
  if (chunked) {
    framing = "Transfer-Encoding: chunked\r\n";
  } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    // Servers expect a length for methods that normally carry a body.
    framing = "Content-Length: " + std::to_string(std::max<int64_t>(req.content_length, 0)) + "\r\n";
  }

  std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  bool framing_placed = std::none_of(req.header_order.begin(), req.header_order.end(),
                                     [](const std::string& n) { return isFraming(ToLower(n)); });
  if (framing_placed) head += framing;

  std::map<std::string, size_t> used;  // canonical name -> values already sent
  auto skip = [](const std::string& canon) {
    return canon == "Host" || canon == "Content-Length" || canon == "Transfer-Encoding" ||
           canon == "Trailer";
  };
  for (const std::string& name : req.header_order) {
    std::string canon = CanonicalHeaderKey(name);
    if (isFraming(ToLower(name))) {
      if (!framing_placed) head += framing;
      framing_placed = true;
      continue;
    }
    if (skip(canon)) continue;
    auto it = req.header.find(canon);
    if (it == req.header.end()) continue;
    size_t& i = used[canon];
    if (i >= it->second.size()) continue;
    if (!IsToken(name)) return Error::New("net/http: invalid header field name " + Quote(name));
    const std::string& v = it->second[i++];
    if (!validFieldValue(v)) return Error::New("net/http: invalid header field value for " + Quote(name));
    head += name + ": " + v + "\r\n";
  }
  for (const auto& [canon, values] : req.header) {
    if (skip(canon)) continue;
    size_t from = used.count(canon) ? used[canon] : 0;
    for (size_t i = from; i < values.size(); i++) {
      if (!IsToken(canon)) return Error::New("net/http: invalid header field name " + Quote(canon));
      if (!validFieldValue(values[i])) {
        return Error::New("net/http: invalid header field value for " + Quote(canon));
      }
      head += canon + ": " + values[i] + "\r\n";
    }
  }
  head += "\r\n";
  if (Error e = w.Write(head)) return e;
  if (!has_body) return {};
  if (chunked) return copyChunked(w, *req.body, nullptr);
  return copyLength(w, *req.body, req.content_length);
}

std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

}  // namespace

Error WriteRequest(io::Writer& w, Request& req) {
  Error err = writeRequest(w, req);
  if (req.body) err = Join(err, req.body->Close());
  return err;
}

namespace {

bool saysClose(const Header& h) {
  bool said = false;
  for (const std::string& v : HeaderValues(h, "Connection")) said = said || HasToken(v, "close");
  return said;
}

// How a response's body goes out, and the lines that say so.
struct Framing {
  bool body = false;     // body bytes follow the head
  bool chunked = false;
  int64_t length = -1;   // bytes to send, or -1: until the body ends
  std::string before;    // lines before the header fields
  std::string after;     // and after them
};

// The standard framing; `hidden_body`: a body that claimed no length turned
// out to have bytes.
Framing standardFraming(const Response& resp, bool hidden_body) {
  Framing f;
  const bool head_request = resp.request_method == "HEAD";
  f.body = BodyAllowedForStatus(resp.status_code) && !head_request;
  f.chunked = f.body && isChunked(resp.transfer_encoding) &&
              (resp.proto_major > 1 || (resp.proto_major == 1 && resp.proto_minor >= 1));
  f.length = hidden_body ? -1 : resp.content_length;
  if (f.body && !f.chunked && f.length < 0 && !saysClose(resp.header)) f.before += "Connection: close\r\n";
  if (f.chunked) {
    f.before += "Transfer-Encoding: chunked\r\n";
  } else if ((f.body && f.length >= 0) ||
             (head_request && f.length >= 0 && BodyAllowedForStatus(resp.status_code))) {
    f.before += "Content-Length: " + std::to_string(f.length) + "\r\n";
  }
  return f;
}

bool atLeast11(const Response& resp) {
  return resp.proto_major > 1 || (resp.proto_major == 1 && resp.proto_minor >= 1);
}

// A body of unknown length goes chunked instead of until the end of the
// stream, where the version and status allow (ResponseOptions).
void chunkUnknownLength(const Response& resp, Framing& f) {
  if (!f.body || f.chunked || f.length >= 0 || !atLeast11(resp) || !BodyAllowedForStatus(resp.status_code))
    return;
  f.chunked = true;
  f.before += "Transfer-Encoding: chunked\r\n";
}

// A body whose first byte has been read to see whether there is one: that
// byte comes first again, together with what follows it, so that a chunk
// is not split for it. A failure after it waits for the next read.
class probed final : public io::Reader {
 public:
  probed(std::string first, io::Reader& rest) : first_(std::move(first)), rest_(rest) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (first_.empty() || buf.empty()) {
      if (held_) return std::exchange(held_, Error());
      return rest_.Read(buf);
    }
    const size_t n = first_.size();
    std::copy_n(first_.data(), n, buf.data());
    first_.clear();
    Result<size_t> more = rest_.Read(buf.subspan(n));
    if (!more.ok()) {
      held_ = more.error();
      return n;
    }
    return n + *more;
  }

 private:
  std::string first_;
  io::Reader& rest_;
  Error held_;
};

// The body as it comes, of unknown length (ResponseOptions).
Framing lengthUnknownFraming(const Response& resp, bool empty) {
  Framing f;
  f.body = !empty;
  if (!empty && atLeast11(resp) && !saysClose(resp.header)) f.before += "Connection: close\r\n";
  if (empty && BodyAllowedForStatus(resp.status_code)) f.after += "Content-Length: 0\r\n";
  return f;
}

}  // namespace

Error WriteResponse(io::Writer& w, Response& resp, const ResponseOptions& opts) {
  // Three digits on the status line, whatever a record says.
  if (resp.status_code < 100 || resp.status_code > 999)
    return Error::New("http: invalid status code " + std::to_string(resp.status_code));
  std::string reason = resp.status;
  if (reason.empty() && resp.proto_major >= 2) reason = std::string(StatusText(resp.status_code));
  char line[64];
  std::snprintf(line, sizeof line, "HTTP/%d.%d %03d ", resp.proto_major, resp.proto_minor,
                resp.status_code);
  std::string head = line + cleanValue(reason) + "\r\n";

  // Whether there is a body may have to be seen first: always when it goes
  // until the end of the stream, and when a length of zero may hide one (an
  // HTTP/2 server that sent one anyway). A body that fails before its first
  // byte must not pass for an empty one: nothing is sent then.
  const Framing plain = standardFraming(resp, false);
  const bool look = resp.body && (opts.length_unknown || (plain.body && !plain.chunked && plain.length == 0));
  std::string probe;
  if (look) {
    char c;
    Result<size_t> n = resp.body->Read(std::span<char>(&c, 1));
    if (n.ok() && *n == 1) probe.assign(1, c);
    else if (!n.ok() && !Is(n.error(), ErrEOF())) return n.error();
  }
  Framing f = opts.length_unknown ? lengthUnknownFraming(resp, probe.empty())
              : !probe.empty()    ? standardFraming(resp, true)
                                  : plain;
  if (opts.chunk_unknown_length) chunkUnknownLength(resp, f);
  head += f.before;
  if ((f.chunked || opts.announce_trailer) && resp.trailer) {
    std::string names;
    for (const auto& [k, v] : *resp.trailer) {
      if (IsToken(k)) names += (names.empty() ? "" : ",") + k;
    }
    if (!names.empty()) head += "Trailer: " + names + "\r\n";
  }
  // Canonical names in byte order; a map keyed otherwise (HTTP/2's lower
  // case) is brought to the same form first.
  std::map<std::string, std::vector<const std::string*>> sorted;
  for (const auto& [name, values] : resp.header) {
    std::string canon = CanonicalHeaderKey(name);
    if (canon == "Content-Length" || canon == "Transfer-Encoding" || canon == "Trailer") continue;
    if (!IsToken(canon)) continue;
    for (const std::string& v : values) sorted[canon].push_back(&v);
  }
  for (const auto& [name, values] : sorted) {
    for (const std::string* v : values) head += name + ": " + cleanValue(*v) + "\r\n";
  }
  head += f.after;
  head += "\r\n";
  if (Error e = w.Write(head)) return e;
  if (!f.body || !resp.body) return {};

  probed body(std::move(probe), *resp.body);
  // Announced only, trailer values are not sent.
  if (f.chunked) return copyChunked(w, body, opts.announce_trailer ? nullptr : resp.trailer.get());
  if (f.length >= 0) return copyLength(w, body, f.length);
  return copyToEOF(w, body);
}

}  // namespace kestrova::http
