// HTTP/1.x message readers. A hand-written parser rather than llhttp: it
// pulls from the BufReader one line at a time, so it takes exactly the head's
// bytes and streams the body at the caller's pace, and it keeps the lenient
// line handling browsers and servers rely on (bare LF endings, folded
// continuation lines, repeated fields kept apart).

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/http/http1.h"

namespace kestrova::http {
namespace {

Error protocolError(std::string_view what, std::string_view val) {
  return Error::New(std::string(what) + " " + Quote(val));
}

// A head (or a chunk-size line) over its budget; the chunked reader tells it
// apart by identity to say "header line too long" instead.
const Error& errHeaderTooLong() {
  static const Error& e = *new Error(Error::New("header too long"));  // never destroyed, as ErrEOF
  return e;
}

// One byte from `br`, charged to `budget`.
Result<char> readByte(io::BufReader& br, size_t& budget) {
  char c;
  Result<size_t> n = br.Read(std::span<char>(&c, 1));
  if (!n.ok()) return n.error();
  if (budget == 0) return errHeaderTooLong();
  budget--;
  return c;
}

// Reads one line without its LF or CRLF ending, spending at most `budget`
// bytes; `first` is the line's first byte when the caller has already read
// it. ErrEOF at a clean end, ErrUnexpectedEOF inside a line.
Result<std::string> readLine(io::BufReader& br, size_t& budget,
                             std::optional<char> first = std::nullopt) {
  std::string line;
  if (first) {
    if (*first == '\n') return line;
    line.push_back(*first);
  }
  for (;;) {
    // Whole runs of buffered bytes at a time; byte by byte only where the
    // budget is spent (to tell a head too long from one that ends here) or
    // the source gave nothing.
    Result<size_t> n = budget > 0 ? br.ReadLineInto(line, budget) : size_t{0};
    if (n.ok() && *n > 0) {
      budget -= *n;
      if (line.back() == '\n') {
        line.pop_back();
        break;
      }
      continue;
    }
    Result<char> c = n.ok() ? readByte(br, budget) : Result<char>(n.error());
    if (!c.ok()) {
      if (Is(c.error(), ErrEOF())) return line.empty() ? ErrEOF() : ErrUnexpectedEOF();
      return c.error();
    }
    if (*c == '\n') break;
    line.push_back(*c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Error unexpected(const Error& e) { return Is(e, ErrEOF()) ? ErrUnexpectedEOF() : e; }

bool validValueByte(unsigned char c) { return c >= 0x20 ? c != 0x7f : c == '\t'; }

Error addField(std::string_view logical, Header& out) {
  size_t colon = logical.find(':');
  if (colon == std::string_view::npos) {
    return Error::New("malformed MIME header line: " + std::string(logical));
  }
  std::string_view key = logical.substr(0, colon);
  if (!IsToken(key)) {
    return Error::New("malformed MIME header line: " + std::string(logical));
  }
  std::string_view value = TrimOWS(logical.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), validValueByte)) {
    return Error::New("malformed MIME header line: " + std::string(logical));
  }
  out[CanonicalHeaderKey(key)].emplace_back(value);
  return {};
}

// Reads header lines through the empty line that ends the head, keeping
// each line as read in `raw` when given. A line that begins with a space or
// tab continues the previous one (joined with one space). Deciding that
// needs the next line's first byte, which is read and carried over; the
// head always ends with an empty line, so this never reads past it.
Error readHeader(io::BufReader& br, size_t& budget, Header& out,
                 std::vector<std::string>* raw = nullptr) {
  std::optional<char> peeked;
  bool first = true;
  for (;;) {
    Result<std::string> line = readLine(br, budget, peeked);
    peeked.reset();
    if (!line.ok()) return unexpected(line.error());
    if (line->empty()) return {};
    if (raw) raw->push_back(*line);
    if (first && ((*line)[0] == ' ' || (*line)[0] == '\t')) {
      return Error::New("malformed MIME header initial line: " + *line);
    }
    first = false;
    std::string logical(TrimOWS(*line));
    for (;;) {
      Result<char> c = readByte(br, budget);
      if (!c.ok()) return unexpected(c.error());
      if (*c != ' ' && *c != '\t') {
        peeked = *c;
        break;
      }
      Result<std::string> cont = readLine(br, budget);
      if (!cont.ok()) return unexpected(cont.error());
      if (raw) raw->push_back(*c + *cont);
      logical.push_back(' ');
      logical.append(TrimOWS(*cont));
    }
    if (Error e = addField(logical, out)) return e;
  }
}

bool shouldClose(int major, int minor, const Header& h) {
  if (major < 1) return true;
  bool has_close = false, has_keep_alive = false;
  for (const std::string& v : HeaderValues(h, "Connection")) {
    has_close = has_close || HasToken(v, "close");
    has_keep_alive = has_keep_alive || HasToken(v, "keep-alive");
  }
  if (major == 1 && minor == 0) return has_close || !has_keep_alive;
  return has_close;
}

Result<int64_t> parseContentLength(std::string_view v) {
  v = TrimOWS(v);
  if (v.empty()) return protocolError("invalid empty Content-Length", v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0 || v[0] == '+' || v[0] == '-') {
    return protocolError("bad Content-Length", v);
  }
  return n;
}

// Framing shared by requests and responses.
struct Transfer {
  bool chunked = false;
  int64_t length = 0;  // -1: none given
};

Result<Transfer> parseTransfer(Header& h, int major, int minor,
                               std::vector<std::string>& transfer_encoding) {
  Transfer t;
  auto te = h.find("Transfer-Encoding");
  if (te != h.end()) {
    std::vector<std::string> raw = std::move(te->second);
    h.erase(te);
    // Transfer-Encoding means nothing to an HTTP/1.0 peer.
    if (major > 1 || (major == 1 && minor >= 1)) {
      // Only a single "chunked" is accepted: anything else is where request
      // smuggling lives.
      if (raw.size() != 1) {
        std::string list;
        for (const std::string& v : raw) list += (list.empty() ? "" : " ") + Quote(v);
        return Error::New("too many transfer encodings: [" + list + "]");
      }
      if (ToLower(raw[0]) != "chunked") return protocolError("unsupported transfer encoding:", raw[0]);
      // A Content-Length beside chunked is ignored and must not travel on.
      h.erase("Content-Length");
      t.chunked = true;
      transfer_encoding = {"chunked"};
    }
  }
  auto cl = h.find("Content-Length");
  t.length = -1;
  if (cl != h.end() && !t.chunked) {
    std::string_view first = TrimOWS(cl->second.front());
    for (const std::string& v : cl->second) {
      if (TrimOWS(v) != first) {
        std::string list;
        for (const std::string& x : cl->second) list += (list.empty() ? "" : " ") + Quote(x);
        return Error::New("http: message cannot contain multiple Content-Length headers; got [" +
                          list + "]");
      }
    }
    Result<int64_t> n = parseContentLength(first);
    if (!n.ok()) return n.error();
    cl->second = {std::string(first)};
    t.length = *n;
  }
  return t;
}

// Trailer names declared by the "Trailer" header of a chunked message.
Error declareTrailer(Header& h, bool chunked, Header& trailer) {
  auto it = h.find("Trailer");
  if (it == h.end() || !chunked) return {};
  for (const std::string& v : it->second) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string key = CanonicalHeaderKey(TrimOWS(rest.substr(0, comma)));
      if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" ||
          key == "Trailer") {
        return protocolError("bad trailer key", key);
      }
      if (!key.empty()) trailer[key];
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  h.erase(it);
  return {};
}

class EmptyBody final : public io::ReadCloser {
 public:
  Result<size_t> Read(std::span<char>) override { return ErrEOF(); }
  Error Close() override { return {}; }
};

Error errClosedBody() { return Error::New("http: invalid Read on closed Body"); }

class LengthBody final : public io::ReadCloser {
 public:
  LengthBody(io::Reader& r, int64_t n) : r_(r), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return errClosedBody();
    if (err_) return err_;
    if (left_ <= 0) return ErrEOF();
    if (buf.empty()) return size_t{0};
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    Result<size_t> n = r_.Read(buf);
    if (!n.ok()) {
      err_ = Is(n.error(), ErrEOF()) ? ErrUnexpectedEOF() : n.error();
      return err_;
    }
    left_ -= static_cast<int64_t>(*n);
    return n;
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  io::Reader& r_;
  int64_t left_;
  Error err_;
  bool closed_ = false;
};

// Reads until the source ends: the body of a response without framing.
class EOFBody final : public io::ReadCloser {
 public:
  explicit EOFBody(io::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return errClosedBody();
    return r_.Read(buf);
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  io::Reader& r_;
  bool closed_ = false;
};

constexpr size_t kMaxChunkLine = 4096;

class ChunkedBody final : public io::ReadCloser {
 public:
  ChunkedBody(io::BufReader& br, std::shared_ptr<Header> trailer)
      : br_(br), trailer_(std::move(trailer)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return errClosedBody();
    if (err_) return err_;
    if (buf.empty()) return size_t{0};
    while (left_ == 0) {
      if (Error e = nextChunk()) {
        err_ = e;
        return e;
      }
    }
    if (static_cast<uint64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    Result<size_t> n = br_.Read(buf);
    if (!n.ok()) {
      err_ = unexpected(n.error());
      return err_;
    }
    left_ -= *n;
    if (left_ == 0) {
      // Every chunk's data ends with CRLF.
      char crlf[2];
      Error e = io::ReadFull(br_, crlf);
      if (e) err_ = unexpected(e);
      else if (crlf[0] != '\r' || crlf[1] != '\n') err_ = Error::New("malformed chunked encoding");
      // The data is good even if the terminator is not; report it next time.
    }
    return n;
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  Error nextChunk() {
    if (done_) return ErrEOF();
    size_t budget = kMaxChunkLine;
    Result<std::string> line = readLine(br_, budget);
    if (!line.ok()) {
      if (Is(line.error(), errHeaderTooLong())) return Error::New("header line too long");
      return unexpected(line.error());
    }
    std::string_view s = *line;
    size_t semi = s.find(';');
    s = TrimOWS(s.substr(0, semi));
    if (s.empty()) return Error::New("empty hex number for chunk length");
    uint64_t n = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return Error::New("invalid byte in chunk length");
      if (n >> 59) return Error::New("http chunk length too large");
      n = n * 16 + static_cast<uint64_t>(d);
    }
    if (n == 0) {
      done_ = true;
      size_t tbudget = kMaxHeadBytes;
      Header t;
      if (Error e = readHeader(br_, tbudget, t)) return e;
      for (auto& [k, v] : t) {
        auto& dst = (*trailer_)[k];
        dst.insert(dst.end(), v.begin(), v.end());
      }
      return ErrEOF();
    }
    left_ = n;
    return {};
  }

  io::BufReader& br_;
  std::shared_ptr<Header> trailer_;
  uint64_t left_ = 0;
  bool done_ = false;
  bool closed_ = false;
  Error err_;
};

Result<std::unique_ptr<io::ReadCloser>> bodyFor(io::BufReader& br, const Transfer& t,
                                                 std::shared_ptr<Header> trailer,
                                                 bool until_eof) {
  std::unique_ptr<io::ReadCloser> body;
  if (t.chunked) body = std::make_unique<ChunkedBody>(br, std::move(trailer));
  else if (t.length > 0) body = std::make_unique<LengthBody>(br, t.length);
  else if (t.length < 0 && until_eof) body = std::make_unique<EOFBody>(br);
  else body = std::make_unique<EmptyBody>();
  return body;
}

}  // namespace

bool ParseHTTPVersion(std::string_view v, int& major, int& minor) {
  if (v == "HTTP/1.1") { major = 1; minor = 1; return true; }
  if (v == "HTTP/1.0") { major = 1; minor = 0; return true; }
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::unique_ptr<io::ReadCloser> NewChunkedReader(io::BufReader& br,
                                                 std::shared_ptr<Header> trailer) {
  return std::make_unique<ChunkedBody>(br, std::move(trailer));
}

std::unique_ptr<io::ReadCloser> NewLengthReader(io::Reader& r, int64_t n) {
  return std::make_unique<LengthBody>(r, n);
}

Result<Request> ReadRequest(io::BufReader& br) {
  size_t budget = kMaxHeadBytes;
  Result<std::string> line = readLine(br, budget);
  if (!line.ok()) return line.error();
  Request req;
  req.head_lines.push_back(*line);
  std::string_view s = *line;
  size_t sp1 = s.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : s.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return protocolError("malformed HTTP request", s);
  req.method = s.substr(0, sp1);
  req.request_uri = s.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = s.substr(sp2 + 1);
  if (!IsToken(req.method)) {
    return protocolError("invalid method", req.method);
  }
  if (!ParseHTTPVersion(req.proto, req.proto_major, req.proto_minor)) {
    return protocolError("malformed HTTP version", req.proto);
  }
  if (req.proto_major != 1) return protocolError("unsupported protocol version", req.proto);

  // CONNECT names an authority ("host:port"), not a path.
  bool authority_only = req.method == "CONNECT" && !req.request_uri.starts_with("/");
  Result<URL> u = ParseRequestURI(authority_only ? "http://" + req.request_uri : req.request_uri);
  if (!u.ok()) return u.error();
  req.url = std::move(*u);
  if (authority_only) req.url.scheme.clear();

  if (Error e = readHeader(br, budget, req.header, &req.head_lines)) return e;
  if (HeaderValues(req.header, "Host").size() > 1) return Error::New("too many Host headers");
  req.host = req.url.host.empty() ? HeaderGet(req.header, "Host") : req.url.host;
  req.close = shouldClose(req.proto_major, req.proto_minor, req.header);

  Result<Transfer> t = parseTransfer(req.header, req.proto_major, req.proto_minor,
                                     req.transfer_encoding);
  if (!t.ok()) return t.error();
  // A request without framing has no body.
  req.content_length = t->chunked ? -1 : std::max<int64_t>(t->length, 0);
  auto trailer = std::make_shared<Header>();
  if (Error e = declareTrailer(req.header, t->chunked, *trailer)) return e;
  Result<std::unique_ptr<io::ReadCloser>> body = bodyFor(br, *t, trailer, false);
  if (!body.ok()) return body.error();
  req.body = std::move(*body);
  return req;
}

Result<Response> ReadResponse(io::BufReader& br, std::string_view method) {
  // Informational responses are skipped, but only a few: a server must not
  // hold the exchange forever with them.
  for (int informational = 0;; informational++) {
    if (informational > 5) return Error::New("net/http: too many 1xx informational responses");
    size_t budget = kMaxHeadBytes;
    Result<std::string> line = readLine(br, budget);
    if (!line.ok()) return unexpected(line.error());
    Response resp;
    resp.request_method = std::string(method);
    std::string_view s = *line;
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return protocolError("malformed HTTP response", s);
    resp.proto = s.substr(0, sp);
    std::string_view status = s.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    size_t sp2 = status.find(' ');
    std::string_view code = status.substr(0, sp2);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return protocolError("malformed HTTP status code", code);
    }
    resp.status_code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (sp2 != std::string_view::npos) resp.status = status.substr(sp2 + 1);
    if (!ParseHTTPVersion(resp.proto, resp.proto_major, resp.proto_minor)) {
      return protocolError("malformed HTTP version", resp.proto);
    }
    if (Error e = readHeader(br, budget, resp.header)) return e;
    if (resp.status_code >= 100 && resp.status_code <= 199 && resp.status_code != 101) continue;

    resp.close = shouldClose(resp.proto_major, resp.proto_minor, resp.header);
    Result<Transfer> t = parseTransfer(resp.header, resp.proto_major, resp.proto_minor,
                                       resp.transfer_encoding);
    if (!t.ok()) return t.error();
    if (Error e = declareTrailer(resp.header, t->chunked, *resp.trailer)) return e;
    bool no_body = method == "HEAD" || !BodyAllowedForStatus(resp.status_code);
    if (no_body) {
      // A HEAD response still tells the length the body would have had.
      resp.content_length = method == "HEAD" ? t->length : 0;
      if (t->chunked) resp.content_length = -1;
      resp.body = std::make_unique<EmptyBody>();
      return resp;
    }
    resp.content_length = t->chunked ? -1 : t->length;
    if (!t->chunked && t->length < 0) resp.close = true;  // the end of the connection ends it
    Result<std::unique_ptr<io::ReadCloser>> body = bodyFor(br, *t, resp.trailer, true);
    if (!body.ok()) return body.error();
    resp.body = std::move(*body);
    return resp;
  }
}

}  // namespace kestrova::http
