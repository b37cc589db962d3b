// Replaying through the Player, with this program playing the browser
// (stream message, data socket, HTTP/1.1 request, the whole response read):
//   - start-up: NewPlayer on an archive of 10,000 exchanges until the first
//     request is answered;
//   - answering: 10,000 requests, 50 at a time, over those exchanges
//     (latency percentiles and requests per second);
//   - re-encoding: one 256 MiB body replayed as gzip at level 1, against the
//     gzip encoder alone over the same bytes, with the peak resident set.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/codec/codec.h"
#include "bench/common.h"
#include "cli/bridge/control.h"
#include "cli/bridge/entrypoint_script.h"
#include "cli/bridge/player.h"
#include "cli/logging/log.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/storage/storage.h"

namespace kestrova {
namespace {

constexpr int kExchanges = 10000;
constexpr int64_t kBigSize = int64_t{256} << 20;

// Yields `size` bytes of markup-like text without holding them.
class generated final : public io::Reader {
 public:
  explicit generated(int64_t size) : left_(size), block_(bench::TextBlock(1 << 20, 5)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return ErrEOF();
    size_t n = std::min({buf.size(), block_.size() - pos_, static_cast<size_t>(left_)});
    std::copy_n(block_.data() + pos_, n, buf.data());
    pos_ = (pos_ + n) % block_.size();
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  std::string block_;
  size_t pos_ = 0;
};

std::string pageURL(int i) { return "https://site.test/r/" + std::to_string(i) + "?v=1"; }

struct World {
  std::string dir;
  bench::NullWriter out;
  std::string error;
  std::string many;  // archive of kExchanges small exchanges
  std::string big;   // archive of one 256 MiB body recorded as gzip
  ~World() {
    logging::DetachForTest();  // `out` goes with the world
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Builds an archive the way a recording ends up, with `n` exchanges whose
// bodies all link to one blob read from `body`.
Error makeArchive(const std::string& path, int n, io::Reader& body, const std::string& coding) {
  auto ws = storage::NewWorkspace();
  if (!ws.ok()) return ws.error();
  storage::Workspace& w = **ws;
  auto put = [&](const std::string& tree, const std::string& content) -> Error {
    io::StringReader r(content);
    auto id = w.PutBlob(r);
    if (!id.ok()) return id.error();
    return w.SetLink(tree, *id);
  };
  if (Error e = put("tree/v1/runtime/entrypoint.js", std::string(bridge::DefaultEntrypoint))) return e;
  auto body_id = w.PutBlob(body);
  if (!body_id.ok()) return body_id.error();
  for (int i = 0; i < n; ++i) {
    schema::Exchange ex;
    ex.ExchangeID = schema::NewID("ex");
    schema::Manifest m;
    m.URL = pageURL(i);
    m.Method = "GET";
    m.KestrovaRequestID = "rec-" + std::to_string(i);
    ex.Manifest = m;
    schema::Response r;
    r.Proto = "HTTP/2.0";
    r.StatusCode = 200;
    schema::Header h{{"Content-Type", {"text/html"}}};
    if (!coding.empty()) h["Content-Encoding"] = {coding};
    r.Header = std::move(h);
    r.Body = schema::Body{*body_id, std::nullopt};
    ex.Response = r;
    io::StringWriter sw;
    if (Error e = ex.Encode(sw)) return e;
    if (Error e = put("tree/v1/exchanges/" + ex.ExchangeID + ".json", sw.str())) return e;
  }
  auto f = io::File::Open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (!f.ok()) return f.error();
  if (Error e = w.Pack(**f)) return e;
  if (Error e = (*f)->Close()) return e;
  return w.Close();
}

World* makeWorld() {
  auto* w = new World();
  char tmpl[] = "/tmp/kpbench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    w->error = "mkdtemp";
    return w;
  }
  w->dir = tmpl;
  ::setenv("TMPDIR", w->dir.c_str(), 1);  // workspaces of the archives
  bridge::SetControlBaseForTest(w->dir);
  logging::InitForTest(w->dir, &w->out);
  bridge::Player::SetStdoutForTest(&w->out);
  w->many = w->dir + "/many.kestrova";
  io::StringReader small(bench::TextBlock(4096, 9));
  if (Error e = makeArchive(w->many, kExchanges, small, "")) w->error = e.message();
  return w;
}

std::unique_ptr<World>& worldSlot() {
  static std::unique_ptr<World> w;
  return w;
}
World& world() {
  static std::once_flag once;
  std::call_once(once, [] { worldSlot().reset(makeWorld()); });
  return *worldSlot();
}

Result<bench::Fetched> fetch(bridge::Player& p, int i, bool gzip = false) {
  static std::atomic<int> ids{0};
  return bench::FetchThroughControl(p.Socket(), pageURL(i), "GET", "bench-" + std::to_string(ids++),
                                    bench::RequestHead("GET", "/r/" + std::to_string(i) + "?v=1",
                                                       "site.test", gzip));
}

void BM_NewPlayer10k(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  auto archive = storage::NewArchive(world().many);
  if (!archive.ok()) return state.SkipWithError(archive.error().message().c_str());
  for (auto _ : state) {
    auto p = bridge::NewPlayer(**archive, "");
    if (!p.ok()) return state.SkipWithError(p.error().message().c_str());
    auto f = fetch(**p, 0);
    if (!f.ok() || f->status != 200) return state.SkipWithError("first request not answered");
    state.PauseTiming();
    (void)(*p)->Close();
    p->reset();
    state.ResumeTiming();
  }
  (void)(*archive)->Close();
  state.SetLabel("NewPlayer until the first answer, 10,000 exchanges");
}

void BM_Answer10k(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  const int parallel = static_cast<int>(state.range(0));
  auto archive = storage::NewArchive(world().many);
  if (!archive.ok()) return state.SkipWithError(archive.error().message().c_str());
  std::vector<double> lat;
  double seconds = 0, cpu_ms = 0;
  int64_t switches = 0, browser_switches = 0;
  double browser_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = bridge::NewPlayer(**archive, "");
    if (!p.ok()) return state.SkipWithError(p.error().message().c_str());
    // Ready: one answer, then every other exchange once.
    if (auto f = fetch(**p, 0); !f.ok() || f->status != 200) return state.SkipWithError("not ready");
    state.ResumeTiming();
    std::vector<double> ms(kExchanges, 0);
    std::atomic<int> next{1}, failed{0};
    std::mutex client_mu;
    bench::ProcessCost client;  // what the browser's side spent, guarded by client_mu
    const bench::ProcessCost c0 = bench::ProcessCost::Now();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < parallel; ++t) {
      ts.emplace_back([&] {
        const bench::ProcessCost t0 = bench::ProcessCost::ThisThread();
        for (int i = next++; i < kExchanges; i = next++) {
          auto s = std::chrono::steady_clock::now();
          auto f = fetch(**p, i);
          if (!f.ok() || f->status != 200) ++failed;
          ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
        }
        const bench::ProcessCost t1 = bench::ProcessCost::ThisThread();
        std::lock_guard lk(client_mu);
        client.cpu_ms += t1.cpu_ms - t0.cpu_ms;
        client.switches += t1.switches - t0.switches;
      });
    }
    for (auto& t : ts) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bench::ProcessCost c1 = bench::ProcessCost::Now();
    cpu_ms += c1.cpu_ms - c0.cpu_ms;
    switches += c1.switches - c0.switches;
    browser_ms += client.cpu_ms;
    browser_switches += client.switches;
    state.PauseTiming();
    (void)(*p)->Close();
    p->reset();
    state.ResumeTiming();
    if (failed) return state.SkipWithError("requests failed");
    lat.insert(lat.end(), ms.begin() + 1, ms.end());
  }
  (void)(*archive)->Close();
  std::sort(lat.begin(), lat.end());
  state.counters["p50_ms"] = lat[lat.size() / 2];
  state.counters["p90_ms"] = lat[lat.size() * 90 / 100];
  state.counters["p99_ms"] = lat[lat.size() * 99 / 100];
  state.counters["max_ms"] = lat.back();
  state.counters["req_per_s"] = static_cast<double>(lat.size()) / seconds;
  // Both include this program's side of every request (the browser's).
  state.counters["cpu_us_per_req"] = cpu_ms * 1e3 / static_cast<double>(lat.size());
  state.counters["switches_per_req"] = static_cast<double>(switches) / static_cast<double>(lat.size());
  // Of which the browser's side (this program's fetching threads).
  state.counters["browser_cpu_us_per_req"] = browser_ms * 1e3 / static_cast<double>(lat.size());
  state.counters["browser_switches_per_req"] =
      static_cast<double>(browser_switches) / static_cast<double>(lat.size());
}

const std::string& bigArchive() {
  static const std::string path = [] {
    std::string p = world().dir + "/big.kestrova";
    generated body(kBigSize);
    if (Error e = makeArchive(p, 1, body, "gzip")) return std::string();
    return p;
  }();
  return path;
}

void BM_ReplayGzip256MiB(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  if (bigArchive().empty()) return state.SkipWithError("cannot build the archive");
  auto archive = storage::NewArchive(bigArchive());
  if (!archive.ok()) return state.SkipWithError(archive.error().message().c_str());
  int64_t peak = 0, before = 0;
  bench::ProcessCost all, browser;  // summed over the iterations
  for (auto _ : state) {
    state.PauseTiming();
    auto p = bridge::NewPlayer(**archive, "");
    if (!p.ok()) return state.SkipWithError(p.error().message().c_str());
    bench::ResetPeakRSS();
    before = bench::PeakRSSKiB();
    state.ResumeTiming();
    const bench::ProcessCost c0 = bench::ProcessCost::Now(), b0 = bench::ProcessCost::ThisThread();
    auto f = fetch(**p, 0, true);
    const bench::ProcessCost c1 = bench::ProcessCost::Now(), b1 = bench::ProcessCost::ThisThread();
    if (!f.ok() || f->status != 200) return state.SkipWithError("not answered");
    all.cpu_ms += c1.cpu_ms - c0.cpu_ms;
    all.switches += c1.switches - c0.switches;
    browser.cpu_ms += b1.cpu_ms - b0.cpu_ms;
    state.PauseTiming();
    peak = std::max(peak, bench::PeakRSSKiB());
    (void)(*p)->Close();
    p->reset();
    state.ResumeTiming();
  }
  (void)(*archive)->Close();
  state.SetBytesProcessed(state.iterations() * kBigSize);
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
  // CPU per stored byte, both sides (this program fetches as the browser
  // would, reading the chunks without inflating them), and of which the
  // browser's side.
  const double bytes = static_cast<double>(state.iterations() * kBigSize);
  state.counters["cpu_ns_per_byte"] = all.cpu_ms * 1e6 / bytes;
  state.counters["browser_cpu_ns_per_byte"] = browser.cpu_ms * 1e6 / bytes;
  state.counters["switches"] = static_cast<double>(all.switches) / static_cast<double>(state.iterations());
  state.SetLabel("stored body bytes per second, replayed as gzip level 1");
}

// The bound: the gzip encoder alone over the same bytes.
void BM_GzipEncoder256MiB(benchmark::State& state) {
  for (auto _ : state) {
    generated body(kBigSize);
    bench::NullWriter sink;
    auto w = codec::NewGzipWriter(sink, 1);
    if (!w.ok()) return state.SkipWithError(w.error().message().c_str());
    if (auto n = io::Copy(**w, body); !n.ok()) return state.SkipWithError(n.error().message().c_str());
    (void)(*w)->Close();
  }
  state.SetBytesProcessed(state.iterations() * kBigSize);
}

// One record as every kernel step writes it (the log is always at debug
// level), to the log file of the run.
void BM_StepLogRecord(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  uint64_t pc = 0;
  for (auto _ : state) {
    logging::Debug("running VM instruction", {{"pc", ++pc},
                                              {"ctx", "bridge"},
                                              {"op", "SUBSCRIBE"},
                                              {"debug", "sub_2Q8yXbJ4kL0mN7pR:dispatch=1:http:stream_2Q8yXbJ4kL0mN7pS"}});
  }
}

BENCHMARK(BM_StepLogRecord)->Threads(1)->Threads(2);
BENCHMARK(BM_NewPlayer10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Answer10k)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReplayGzip256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_GzipEncoder256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestrova::worldSlot().reset();
  return 0;
}
