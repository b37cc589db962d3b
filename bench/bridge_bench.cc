// Relay throughput of the bridge: bidi between two socket pairs, and a whole
// stream through the control channel's data socket with an upstream made of
// in-memory pipes, as the delegates build it. Target: at least 1 GB/s for a
// 1 GiB response on loopback.

#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/sync/sync.h"
#include "cli/bridge/control.h"
#include "cli/bridge/rwc.h"

namespace kestrova::bridge {
namespace {

constexpr int64_t kTotal = int64_t{1} << 30;
constexpr size_t kChunk = 1 << 20;

std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_unique<net::Conn>(io::Fd(fds[0])), std::make_unique<net::Conn>(io::Fd(fds[1]))};
}

// Reads everything from `r`, counting bytes.
int64_t drain(io::Reader& r) {
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok()) return total;
    total += static_cast<int64_t>(*n);
  }
}

void produce(io::Writer& w) {
  const std::string chunk(kChunk, 'x');
  for (int64_t sent = 0; sent < kTotal; sent += kChunk) {
    if (w.Write(chunk)) return;
  }
}

void BM_BidiSocketPairs(benchmark::State& state) {
  for (auto _ : state) {
    auto [browser, down] = socketPair();
    auto [up, server] = socketPair();
    std::thread relay([&, d = down.get(), u = up.get()] { (void)bidi(*d, *u); });
    std::thread producer([&, s = server.get()] {
      produce(*s);
      (void)s->CloseWrite();
    });
    int64_t got = drain(*browser);
    producer.join();
    (void)browser->Close();
    relay.join();
    if (got != kTotal) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_BidiSocketPairs)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A delegate that answers every stream with kTotal bytes through pipes.
class bulkDelegate final : public delegate {
 public:
  ~bulkDelegate() override {
    for (auto& t : servers_) t.join();
  }
  Error handleEvent(schema::Event) override { return {}; }
  Result<std::string> handleInitBrowser() override { return std::string("null"); }
  Result<std::string> handleKernel(std::string_view, ExtraFn) override { return std::string(); }
  Result<StreamResult> handleStream(schema::Manifest m) override {
    auto in = sync::NewPipe();
    auto out = sync::NewPipe();
    std::shared_ptr<sync::PipeReader> req = std::move(in.r);
    std::shared_ptr<sync::PipeWriter> in_w = std::move(in.w);
    std::shared_ptr<sync::PipeReader> out_r = std::move(out.r);
    std::shared_ptr<sync::PipeWriter> resp = std::move(out.w);
    servers_.emplace_back([req, resp] {
      char buf[256];
      if (!req->Read(buf).ok()) return;
      produce(*resp);
      (void)resp->Close();
    });
    schema::Exchange ex;
    ex.ExchangeID = "ex_BENCH";
    ex.Manifest = std::move(m);
    auto up = std::make_unique<rwc>(out_r, in_w,
                                    std::vector<CloseFn>{[in_w] { return in_w->Close(); },
                                                         [out_r] { return out_r->Close(); }});
    return StreamResult{std::move(ex), std::move(up)};
  }

 private:
  std::vector<std::thread> servers_;  // used by one stream at a time here
};

void BM_ControlDataSocket(benchmark::State& state) {
  char tmpl[] = "/tmp/kb-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  SetControlBaseForTest(tmpl);
  {
    bulkDelegate d;
    auto c = newControl(d);
    if (!c.ok()) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    const std::string msg =
        R"({"type":"stream","data":{"manifest":{"url":"http://x/","method":"GET","kestrova_request_id":"b"}}})";
    for (auto _ : state) {
      auto conn = net::DialUnix((*c)->Socket());
      if (!conn.ok() || (*conn)->Write(msg)) {
        state.SkipWithError("control dial failed");
        break;
      }
      auto reply = io::ReadAll(**conn);
      auto v = json::Parse(reply.ok() ? *reply : "");
      if (!v.ok()) {
        state.SkipWithError("bad reply");
        break;
      }
      auto data = net::DialUnix((*v)["result"]["socket_path"]);
      if (!data.ok() || (*data)->Write("GET / HTTP/1.1\r\n\r\n")) {
        state.SkipWithError("data dial failed");
        break;
      }
      if (drain(**data) != kTotal) state.SkipWithError("short relay");
    }
  }
  SetControlBaseForTest("");
  std::filesystem::remove_all(tmpl);
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ControlDataSocket)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::bridge

BENCHMARK_MAIN();
