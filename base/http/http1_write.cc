// HTTP/1.x message writers.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "base/http/http1.h"

namespace kestrova::http {
namespace {

bool validFieldName(std::string_view n) {
  return !n.empty() &&
         std::all_of(n.begin(), n.end(), [](unsigned char c) { return IsTokenChar(c); });
}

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

// Copies the body in chunked framing, one Write per chunk so that a
// synchronous pipe below sees whole chunks.
Error copyChunked(io::Writer& w, io::Reader& body, const Header* trailer) {
  constexpr size_t kChunkSize = 64 * 1024;
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunkSize);
  std::string out;
  for (;;) {
    Result<size_t> n = body.Read(std::span<char>(buf.get(), kChunkSize));
    if (!n.ok()) {
      if (!Is(n.error(), ErrEOF())) return n.error();
      break;
    }
    if (*n == 0) continue;
    out.clear();
    out += hex(*n);
    out += "\r\n";
    out.append(buf.get(), *n);
    out += "\r\n";
    if (Error e = w.Write(out)) return e;
  }
  out = "0\r\n";
  if (trailer) {
    for (const auto& [k, vs] : *trailer) {
      for (const std::string& v : vs) {
        if (!validFieldName(k) || !validFieldValue(v)) continue;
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
  if (!validFieldName(method)) return Error::New("net/http: invalid method " + Quote(method));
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
    if (!validFieldName(name)) return Error::New("net/http: invalid header field name " + Quote(name));
    const std::string& v = it->second[i++];
    if (!validFieldValue(v)) return Error::New("net/http: invalid header field value for " + Quote(name));
    head += name + ": " + v + "\r\n";
  }
  for (const auto& [canon, values] : req.header) {
    if (skip(canon)) continue;
    size_t from = used.count(canon) ? used[canon] : 0;
    for (size_t i = from; i < values.size(); i++) {
      if (!validFieldName(canon)) return Error::New("net/http: invalid header field name " + Quote(canon));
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

Error WriteResponse(io::Writer& w, Response& resp) {
  std::string reason = resp.status;
  if (reason.empty() && resp.proto_major >= 2) reason = std::string(StatusText(resp.status_code));
  char line[64];
  std::snprintf(line, sizeof line, "HTTP/%d.%d %03d ", resp.proto_major, resp.proto_minor,
                resp.status_code);
  std::string head = line + cleanValue(reason) + "\r\n";

  bool head_request = resp.request_method == "HEAD";
  bool body_allowed = BodyAllowedForStatus(resp.status_code) && !head_request;
  bool chunked = body_allowed && isChunked(resp.transfer_encoding) &&
                 (resp.proto_major > 1 || (resp.proto_major == 1 && resp.proto_minor >= 1));
  // A length of zero may hide a body (an HTTP/2 server that sent one
  // anyway): look for a byte before promising an empty body.
  std::string probe;
  int64_t length = resp.content_length;
  if (body_allowed && !chunked && length == 0 && resp.body) {
    char c;
    Result<size_t> n = resp.body->Read(std::span<char>(&c, 1));
    if (n.ok() && *n == 1) {
      probe.assign(1, c);
      length = -1;
    } else if (!n.ok() && !Is(n.error(), ErrEOF())) {
      return n.error();
    }
  }

  bool until_close = body_allowed && !chunked && length < 0;
  if (until_close) {
    bool said = false;
    for (const std::string& v : HeaderValues(resp.header, "Connection")) said = said || HasToken(v, "close");
    if (!said) head += "Connection: close\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if ((body_allowed && length >= 0) || (head_request && length >= 0 &&
                                              BodyAllowedForStatus(resp.status_code))) {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (chunked && resp.trailer && !resp.trailer->empty()) {
    std::string names;
    for (const auto& [k, v] : *resp.trailer) names += (names.empty() ? "" : ",") + k;
    head += "Trailer: " + names + "\r\n";
  }
  // Canonical names in byte order; a map keyed otherwise (HTTP/2's lower
  // case) is brought to the same form first.
  std::map<std::string, std::vector<const std::string*>> sorted;
  for (const auto& [name, values] : resp.header) {
    std::string canon = CanonicalHeaderKey(name);
    if (canon == "Content-Length" || canon == "Transfer-Encoding" || canon == "Trailer") continue;
    if (!validFieldName(canon)) continue;
    for (const std::string& v : values) sorted[canon].push_back(&v);
  }
  for (const auto& [name, values] : sorted) {
    for (const std::string* v : values) head += name + ": " + cleanValue(*v) + "\r\n";
  }
  head += "\r\n";
  if (Error e = w.Write(head)) return e;
  if (!body_allowed || !resp.body) return {};

  if (!probe.empty()) {
    if (Error e = w.Write(probe)) return e;
  }
  if (chunked) return copyChunked(w, *resp.body, resp.trailer.get());
  if (length >= 0) return copyLength(w, *resp.body, length);
  return copyToEOF(w, *resp.body);
}

}  // namespace kestrova::http
