#include "browserside/control.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "base/net/conn.h"
#include "base/timefmt/time.h"

namespace kestrova::browserside {

namespace {

std::atomic<uint64_t> nextID{std::random_device{}() * 0x9E3779B97F4A7C15ull};

}  // namespace

std::string NewID(std::string_view prefix) {
  uint64_t t = static_cast<uint64_t>(timefmt::Now().UnixNanos());
  uint64_t n = nextID.fetch_add(1) + 1;
  char buf[40];
  snprintf(buf, sizeof buf, "%016llX%016llX", static_cast<unsigned long long>(t),
           static_cast<unsigned long long>(n));
  return std::string(prefix) + "_" + buf;
}

void SetTimeouts(net::Conn& conn, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<std::optional<json::Value>> ControlClient::Call(std::string_view type,
                                                       std::string_view data_json) const {
  Result<std::unique_ptr<net::Conn>> conn = net::DialUnix(path_);
  if (!conn.ok()) return Wrap(conn.error(), "control");
  SetTimeouts(**conn, timeout_);
  json::Writer w;
  w.BeginObject().Key("type").String(type).Key("data").Raw(data_json).EndObject();
  std::string msg = w.Take() + "\n";
  if (Error e = (*conn)->Write(msg)) return Wrap(e, "control: write");

  // The reply is one line; the tool closes the connection after it (or
  // instead of it). Reading stops at the newline.
  std::string reply;
  char buf[4096];
  for (;;) {
    Result<size_t> n = (*conn)->Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) break;
      return Wrap(n.error(), "control: read reply");
    }
    reply.append(buf, *n);
    if (reply.find('\n') != std::string::npos) break;
  }
  (void)(*conn)->Close();
  if (reply.find_first_not_of(" \t\r\n") == std::string::npos) return std::optional<json::Value>();
  Result<json::Value> v = json::Parse(reply.substr(0, reply.find('\n')));
  if (!v.ok()) return Wrap(v.error(), "control: decode reply");
  if (!v->is_object()) return Error::New("control: reply is not an object");
  if (auto it = v->find("error"); it != v->end()) {
    return Error::New(it->is_string() ? it->get<std::string>() : it->dump());
  }
  if (auto it = v->find("result"); it != v->end()) return std::optional<json::Value>(*it);
  return std::optional<json::Value>(json::Value());
}

Error ControlClient::SendEvent(std::string_view type, std::string_view data_json,
                               std::string_view attachment_b64) const {
  json::Writer w;
  w.BeginObject()
      .Key("event_id").String(NewID("ev"))
      .Key("time").Time(timefmt::Now())
      .Key("type").String(type)
      .Key("data").Raw(data_json);
  if (!attachment_b64.empty()) w.Key("attachment").String(attachment_b64);
  w.EndObject();
  Result<std::optional<json::Value>> r = Call("event", w.str());
  return r.ok() ? Error() : Wrap(r.error(), "event " + std::string(type));
}

}  // namespace kestrova::browserside
