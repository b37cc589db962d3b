#pragma once
// What the benchmarks share: generated bodies, a writer that drops bytes,
// the peak resident set, and the browser's side of one stream through a
// control socket.

#include <sys/resource.h>
#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/http/http1.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/conn.h"

namespace kestrova::bench {

class NullWriter final : public io::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

// Markup-like bytes: compressible, but not trivially.
inline std::string TextBlock(size_t n, uint32_t seed) {
  static const char kAlphabet[] = "<div class=\"item\">abcdefghijklmnopqrstuvwxyz </div>\n0123456789";
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = kAlphabet[(seed >> 24) % (sizeof kAlphabet - 1)];
  }
  return s;
}

// The peak resident set of this process in KiB (VmHWM), -1 when unknown.
inline int64_t PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}
// Starts a new peak: VmHWM falls back to the current resident set.
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU time (user and system, all threads) and context switches of this
// process so far: the cost of a phase is the difference of two readings.
struct ProcessCost {
  double cpu_ms = 0;
  int64_t switches = 0;
  static ProcessCost Now() { return of(RUSAGE_SELF); }
  // The same for the calling thread alone.
  static ProcessCost ThisThread() { return of(RUSAGE_THREAD); }

 private:
  static ProcessCost of(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
  }
};

inline std::string RequestHead(std::string_view method, std::string_view path, std::string_view host,
                               bool gzip) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUser-Agent: bench\r\nAccept: */*\r\n" + (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
}

struct Fetched {
  int status = 0;
  int64_t body_bytes = 0;  // as received, still coded
};

// Plays the browser for one request: the stream message on the control
// socket, then `head` on the data socket it names, then the whole response.
inline Result<Fetched> FetchThroughControl(const std::string& control_socket, const std::string& url,
                                           std::string_view method, const std::string& request_id,
                                           const std::string& head) {
  json::Writer w;
  w.BeginObject().Key("type").String("stream").Key("data").BeginObject().Key("manifest");
  w.BeginObject().Key("url").String(url).Key("method").String(std::string(method));
  w.Key("kestrova_request_id").String(request_id).EndObject();
  w.EndObject().EndObject();
  auto c = net::DialUnix(control_socket);
  if (!c.ok()) return c.error();
  if (Error e = (*c)->Write(w.Take())) return e;
  auto reply = io::ReadAll(**c);
  if (!reply.ok()) return reply.error();
  // Like a browser, take the one field it needs (the whole reply is still
  // checked to be valid JSON) rather than build every value of the exchange.
  auto member = [](std::string_view object, std::string_view key) -> std::string_view {
    auto ms = json::Members(object);
    if (!ms.ok()) return {};
    for (const json::Member& m : *ms)
      if (m.key == key) return m.raw;
    return {};
  };
  auto path = json::Parse(member(member(*reply, "result"), "socket_path"));
  if (!path.ok() || !path->is_string()) return Error::New("stream declined: " + *reply);
  auto d = net::DialUnix(path->get<std::string>());
  if (!d.ok()) return d.error();
  if (Error e = (*d)->Write(head)) return e;
  io::BufReader br(**d, 64 * 1024);
  auto resp = http::ReadResponse(br);
  if (!resp.ok()) return resp.error();
  NullWriter sink;
  auto n = io::Copy(sink, *resp->body, 256 * 1024);
  if (!n.ok()) return n.error();
  return Fetched{resp->status_code, *n};
}

// The non-empty items of a comma-separated flag value ("a,b,,c": a, b, c).
inline std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= text.size();) {
    size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) out.emplace_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace kestrova::bench
