// Throughput of a whole stream through the control channel's data socket,
// with a handler that answers 1 GiB on the serving thread, as the delegates
// do. Target: at least 1 GB/s on loopback.

#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/sync/sync.h"
#include "cli/bridge/control.h"

namespace kestrova::bridge {
namespace {

constexpr int64_t kTotal = int64_t{1} << 30;
constexpr size_t kChunk = 1 << 20;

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

// Answers with kTotal bytes once the request has come.
class bulkHandler final : public StreamHandler {
 public:
  Error Serve(io::ReadWriteCloser& browser) override {
    char buf[256];
    if (browser.Read(buf).ok()) produce(browser);
    (void)browser.Close();
    return {};
  }
  void Abort() override {}
};

class bulkDelegate final : public delegate {
 public:
  Error handleEvent(schema::Event) override { return {}; }
  Result<std::string> handleInitBrowser() override { return std::string("null"); }
  Result<std::string> handleKernel(std::string_view, ExtraFn) override { return std::string(); }
  Result<StreamResult> handleStream(schema::Manifest m) override {
    schema::Exchange ex;
    ex.ExchangeID = "ex_BENCH";
    ex.Manifest = std::move(m);
    return StreamResult{std::move(ex), std::make_unique<bulkHandler>()};
  }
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
