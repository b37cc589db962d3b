// libFuzzer target for the HTTP/1.x request and response readers, and for
// the response writer the recorder relays through: whatever a response
// parses to must come out of WriteResponse as something that parses back to
// the same status and body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/http1.h"

namespace {

using namespace kestrova;

// Gives its data in pieces of `step` bytes, so that every buffer boundary
// inside the parsers gets exercised.
class StepReader : public io::Reader {
 public:
  StepReader(std::string_view d, size_t step) : d_(d), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (d_.empty()) return ErrEOF();
    size_t n = std::min({buf.size(), step_, d_.size()});
    std::copy_n(d_.data(), n, buf.data());
    d_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view d_;
  size_t step_;
};

// Reads a body to its end; false when it failed.
bool drain(io::Reader& r, std::string& out) {
  char buf[512];
  for (;;) {
    Result<size_t> n = r.Read(buf);
    if (!n.ok()) return Is(n.error(), ErrEOF());
    out.append(buf, *n);
    if (out.size() > (1 << 20)) return false;
  }
}

void fuzzRequest(std::string_view data, size_t step) {
  StepReader src(data, step);
  io::BufReader br(src, 4096);
  for (int i = 0; i < 4; i++) {  // pipelined requests
    Result<http::Request> req = http::ReadRequest(br);
    if (!req.ok()) return;
    std::string body;
    if (!drain(*req->body, body)) return;
    if (req->content_length >= 0 && static_cast<size_t>(req->content_length) != body.size()) __builtin_trap();
    http::Request out;
    out.method = req->method;
    out.url = req->url;
    out.host = req->host;
    out.header = req->header;
    out.content_length = static_cast<int64_t>(body.size());
    out.body = std::make_unique<io::StringReader>(body);
    io::StringWriter w;
    if (http::WriteRequest(w, out)) continue;  // e.g. no host: refused, not a fault
    io::StringReader again_src(w.str());
    io::BufReader again_br(again_src);
    Result<http::Request> again = http::ReadRequest(again_br);
    if (!again.ok()) __builtin_trap();
    std::string again_body;
    if (!drain(*again->body, again_body) || again_body != body || again->method != req->method) {
      __builtin_trap();
    }
  }
}

void fuzzResponse(std::string_view data, size_t step, bool head) {
  StepReader src(data, step);
  io::BufReader br(src, 4096);
  Result<http::Response> resp = http::ReadResponse(br, head ? "HEAD" : "GET");
  if (!resp.ok()) return;
  std::string body;
  if (!drain(*resp->body, body)) return;
  resp->body = std::make_unique<io::StringReader>(body);
  if (resp->content_length >= 0 && !head && static_cast<size_t>(resp->content_length) != body.size() &&
      http::BodyAllowedForStatus(resp->status_code)) {
    __builtin_trap();
  }
  io::StringWriter w;
  // As the recorder relays it; a status below 100 is refused, not relayed.
  Error written = http::WriteResponse(w, *resp, {.chunk_unknown_length = true});
  if (resp->status_code < 100) {
    if (!written || !w.str().empty()) __builtin_trap();
    return;
  }
  if (written) __builtin_trap();
  io::StringReader again_src(w.str());
  io::BufReader again_br(again_src);
  Result<http::Response> again = http::ReadResponse(again_br, head ? "HEAD" : "GET");
  if (!again.ok() || again->status_code != resp->status_code) __builtin_trap();
  std::string again_body;
  if (!drain(*again->body, again_body) || again_body != body) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the reader, the piece size and HEAD.
  uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t step = (mode >> 2) % 8 == 0 ? input.size() + 1 : (mode >> 2) % 8;
  if (mode & 1) fuzzResponse(input, step, mode & 2);
  else fuzzRequest(input, step);
  return 0;
}
