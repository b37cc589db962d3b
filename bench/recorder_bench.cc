// Recording through the Recorder, with this program playing the browser
// (stream message, data socket, HTTP/1.1 request, the whole response read):
//   - one 256 MiB response from loopback nginx, identity and gzip, over
//     HTTP/2 and HTTP/1.1, against curl fetching the same URL directly in
//     the same run;
//   - 200 small requests, 50 at a time: latency percentiles and requests
//     per second, through the Recorder and fetched directly;
//   - the peak resident memory while one 1 GiB body is recorded (VmHWM after
//     resetting it through /proc/self/clear_refs).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include "bench/common.h"
#include "bench/nginx.h"
#include "base/codec/codec.h"
#include "base/http/http1.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "base/tls/testpeer.h"
#include "base/tls/tls.h"
#include "cli/bridge/control.h"
#include "cli/bridge/recorder.h"
#include "cli/logging/log.h"
#include "cli/storage/storage.h"

namespace kestrova {
namespace {

constexpr int64_t kBigSize = int64_t{256} << 20;
constexpr int64_t kHugeSize = int64_t{1} << 30;

struct World {
  std::unique_ptr<tls::testpeer::TestCA> ca;
  std::unique_ptr<tls::testpeer::Nginx> nginx;
  std::string base;  // control socket directory
  std::unique_ptr<storage::Workspace> ws;
  std::unique_ptr<bridge::Recorder> rec;
  bench::NullWriter log_out;
  std::string error;
  ~World() {
    rec.reset();
    logging::DetachForTest();  // `log_out` goes with the world
    if (ws) (void)ws->Close();
    if (!base.empty()) std::filesystem::remove_all(base);
  }
};

World* makeWorld() {
  auto* w = new World();
  auto site = bench::StartTrustedNginx("    sendfile on;\n    gzip_static on;\n", true);
  if (!site.ok()) {
    w->error = site.error().message();
    return w;
  }
  w->ca = std::move(site->ca);
  w->nginx = std::move(site->nginx);
  std::ofstream(w->nginx->root + "/small.txt") << bench::TextBlock(2048, 3);
  char tmpl[] = "/tmp/krbench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    w->error = "mkdtemp";
    return w;
  }
  w->base = tmpl;
  bridge::SetControlBaseForTest(w->base);
  logging::InitForTest(w->base, &w->log_out);
  auto ws = storage::NewWorkspace();
  if (!ws.ok()) {
    w->error = ws.error().message();
    return w;
  }
  w->ws = std::move(*ws);
  auto r = bridge::NewRecorder(*w->ws);
  if (!r.ok()) {
    w->error = r.error().message();
    return w;
  }
  w->rec = std::move(*r);
  return w;
}

// Made by the first benchmark; main destroys it (stops nginx, removes the
// workspace and its blobs) before static destruction begins.
std::unique_ptr<World>& worldSlot() {
  static std::unique_ptr<World> w;
  return w;
}
World& world() {
  static std::once_flag once;
  std::call_once(once, [] { worldSlot().reset(makeWorld()); });
  return *worldSlot();
}

// big.bin and its gzip twin (served for Accept-Encoding: gzip at /bigz.bin),
// written once by the first benchmark that needs them.
const std::string& bigFilesError() {
  static const std::string err = [] () -> std::string {
    World* w = &world();
    auto f = io::File::Open(w->nginx->root + "/big.bin", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    auto g = io::File::Open(w->nginx->root + "/bigz.bin.gz", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (!f.ok() || !g.ok()) return "cannot write site files";
    auto gz = codec::NewGzipWriter(**g, 1);
    std::string block = bench::TextBlock(1 << 20, 7);
    for (int64_t done = 0; done < kBigSize; done += static_cast<int64_t>(block.size())) {
      block[done % 1000] = static_cast<char>('a' + (done >> 20) % 26);  // vary the blocks
      (void)(*f)->Write(block);
      (void)(*gz)->Write(block);
    }
    if ((*gz)->Close() || (*f)->Close() || (*g)->Close()) return "cannot write site files";
    return "";
  }();
  return err;
}

std::string httpsURL(std::string_view path) {
  return "https://localhost:" + std::to_string(world().nginx->port) + std::string(path);
}
std::string httpURL(std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(world().nginx->plain_port) + std::string(path);
}

// Plays the browser for one request through the Recorder; returns the
// number of body bytes the browser received.
Result<int64_t> recorded(const std::string& url, std::string_view path, std::string_view host, bool gzip) {
  static std::atomic<int> ids{0};
  auto f = bench::FetchThroughControl(world().rec->Socket(), url, "GET", "bench-" + std::to_string(ids++),
                                      bench::RequestHead("GET", path, host, gzip));
  if (!f.ok()) return f.error();
  if (f->status != 200) return Error::New("status " + std::to_string(f->status));
  return f->body_bytes;
}

// The same request made directly (TLS for https), for comparison.
Result<int64_t> direct(bool tls, std::string_view path) {
  std::unique_ptr<io::ReadWriteCloser> conn;
  if (tls) {
    auto t = tls::Dial("127.0.0.1:" + std::to_string(world().nginx->port),
                       tls::Config{"localhost", {"http/1.1"}, ""});
    if (!t.ok()) return t.error();
    conn = std::move(*t);
  } else {
    auto t = net::DialTCP("127.0.0.1:" + std::to_string(world().nginx->plain_port));
    if (!t.ok()) return t.error();
    conn = std::move(*t);
  }
  if (Error e = conn->Write(bench::RequestHead("GET", path, "localhost", false))) return e;
  io::BufReader br(*conn, 64 * 1024);
  auto resp = http::ReadResponse(br);
  if (!resp.ok()) return resp.error();
  bench::NullWriter sink;
  return io::Copy(sink, *resp->body, 256 * 1024);
}

// range(0): 2 = HTTP/2, 1 = HTTP/1.1 (plain HTTP upstream); range(1): gzip.
void BM_RecordBig(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  if (!bigFilesError().empty()) return state.SkipWithError(bigFilesError().c_str());
  const bool h2 = state.range(0) == 2, gzip = state.range(1) == 1;
  const std::string path = gzip ? "/bigz.bin" : "/big.bin";
  const std::string url = h2 ? httpsURL(path) : httpURL(path);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto n = recorded(url, path, "localhost", gzip);
    if (!n.ok()) return state.SkipWithError(n.error().message().c_str());
    bytes += *n;
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(std::string(h2 ? "recorder h2" : "recorder http1.1") + (gzip ? " gzip" : " identity"));
}

// curl decodes gzip (--compressed) as the browser and the recorder do.
// range(2): 1 saves the body to a file, as the recorder stores it; 0 drops it.
void BM_CurlBig(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  if (!bigFilesError().empty()) return state.SkipWithError(bigFilesError().c_str());
  const bool h2 = state.range(0) == 2, gzip = state.range(1) == 1, save = state.range(2) == 1;
  const std::string path = gzip ? "/bigz.bin" : "/big.bin";
  const std::string out = save ? world().nginx->root + "/curl.out" : "/dev/null";
  std::string cmd = "curl -sSf -o " + out + " " + (h2 ? "--http2 " : "--http1.1 ") +
                    (gzip ? "--compressed " : "") + "--cacert " + world().ca->ca_file +
                    " " + (h2 ? httpsURL(path) : httpURL(path));
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl failed");
  }
  // Bytes on the wire: the gzip file's size for gzip.
  int64_t size = kBigSize;
  if (gzip) size = static_cast<int64_t>(std::filesystem::file_size(world().nginx->root + "/bigz.bin.gz"));
  state.SetBytesProcessed(state.iterations() * size);
  if (save) std::filesystem::remove(out);
  state.SetLabel(std::string(h2 ? "curl h2" : "curl http1.1") + (gzip ? " gzip, decoded" : " identity") +
                 (save ? ", saved to a file" : ""));
}

// 200 small HTTPS requests, range(1) at a time; range(0): 1 through the
// Recorder, 0 directly.
void BM_SmallRequests(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  const bool through = state.range(0) == 1;
  constexpr int kRequests = 200;
  const int kParallel = static_cast<int>(state.range(1));
  std::vector<double> lat;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<double> ms(kRequests);
    std::atomic<int> next{0}, failed{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int p = 0; p < kParallel; ++p) {
      ts.emplace_back([&] {
        for (int i = next++; i < kRequests; i = next++) {
          auto s = std::chrono::steady_clock::now();
          auto n = through ? recorded(httpsURL("/small.txt"), "/small.txt", "localhost", false)
                           : direct(true, "/small.txt");
          if (!n.ok()) ++failed;
          ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count();
        }
      });
    }
    for (auto& t : ts) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed) return state.SkipWithError("requests failed");
    lat.insert(lat.end(), ms.begin(), ms.end());
  }
  std::sort(lat.begin(), lat.end());
  state.counters["p50_ms"] = lat[lat.size() / 2];
  state.counters["p99_ms"] = lat[lat.size() * 99 / 100];
  state.counters["req_per_s"] = static_cast<double>(lat.size()) / seconds;
  state.SetLabel(through ? "through the recorder" : "direct");
}

// A 1 GiB identity body from a local server thread, recorded; reports the
// peak resident set during the recording.
void BM_RecordHugeMemory(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln.ok()) return state.SkipWithError(ln.error().message().c_str());
  std::shared_ptr<net::Listener> l(std::move(*ln));
  std::thread server([l] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      io::BufReader br(**c);
      if (!http::ReadRequest(br).ok()) continue;
      (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHugeSize) + "\r\n\r\n");
      std::string block = bench::TextBlock(1 << 20, 11);
      for (int64_t done = 0; done < kHugeSize; done += static_cast<int64_t>(block.size()))
        if ((*c)->Write(block)) break;
    }
  });
  const std::string url = "http://" + l->Addr() + "/huge";
  int64_t peak = 0;
  for (auto _ : state) {
    bench::ResetPeakRSS();
    const int64_t before = bench::PeakRSSKiB();
    auto n = recorded(url, "/huge", "127.0.0.1", false);
    if (!n.ok() || *n != kHugeSize) {
      (void)l->Close();
      server.join();
      return state.SkipWithError("short body");
    }
    peak = std::max(peak, bench::PeakRSSKiB());
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
  }
  (void)l->Close();
  server.join();
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
  state.SetBytesProcessed(state.iterations() * kHugeSize);
}

BENCHMARK(BM_RecordBig)->Args({2, 0})->Args({2, 1})->Args({1, 0})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CurlBig)->Args({2, 0, 0})->Args({2, 1, 0})->Args({1, 0, 0})->Args({1, 1, 0})
    ->Args({2, 0, 1})->Args({2, 1, 1})->Args({1, 0, 1})->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SmallRequests)->Args({1, 50})->Args({0, 50})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RecordHugeMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
