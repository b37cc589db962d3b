// Small HTTPS requests recorded by a whole kestrova process, the way a user
// runs it (`kestrova run -o`, with a stand-in for Content Shell that only
// waits), this program playing the browser over the control protocol; and
// the same client fetching from nginx directly with a new TLS connection
// per request, which bounds what recording can reach. 50 requests in
// flight; each is a 4 KiB file from loopback nginx over TLS (HTTP/2 when
// recorded, as the recorder negotiates it).
//
// Reports requests per second and, for the recording process, its CPU time
// and context switches per request (read from /proc, all its threads); and
// the client's own CPU time per request (direct: a handshake and a request,
// which the recorder too pays upstream for each request).
// Give several builds to compare them in one run:
//
//   record_load --kestrova=OLD/cli/kestrova,NEW/cli/kestrova \
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// Run under `isotmp`: the control socket is /tmp/control.sock.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/common.h"
#include "bench/nginx.h"
#include "bench/session.h"
#include "base/http/http1.h"
#include "base/io/fd.h"
#include "base/net/conn.h"
#include "base/tls/testpeer.h"
#include "base/tls/tls.h"
#include "testing/process.h"

#ifndef KESTROVA_BINARY
#define KESTROVA_BINARY "kestrova"
#endif

namespace kestrova {
namespace {

constexpr int kRequests = 2000;
constexpr int kWarmUp = 100;
constexpr int kInFlight = 50;
constexpr const char* kPath = "/small4k.txt";

struct World {
  bench::TrustedNginx site;
  std::optional<testworld::TempDir> dir;
  std::string shell;  // the stand-in for Content Shell
  std::string error;
};

// Made by the first benchmark; main destroys it (stops nginx, which would
// otherwise outlive this program) before static destruction begins.
std::unique_ptr<World>& worldSlot() {
  static std::unique_ptr<World> w;
  return w;
}

World* makeWorld() {
  auto* w = new World();
  auto site = bench::StartTrustedNginx("");
  if (!site.ok()) {
    w->error = site.error().message();
    return w;
  }
  w->site = std::move(*site);
  std::ofstream(w->site.nginx->root + kPath) << bench::TextBlock(4096, 5);
  auto d = testworld::TempDir::Make("krload-");
  if (!d.ok()) {
    w->error = d.error().message();
    return w;
  }
  w->dir.emplace(std::move(*d));
  // Waits until it is killed, as a browser that never asks for anything;
  // leaves its process id where the bench finds it to end the session.
  w->shell = w->dir->Join("content_shell");
  std::ofstream(w->shell) << "#!/bin/sh\necho $$ > \"" << w->dir->Join("shell.pid")
                          << "\"\nexec sleep 100000\n";
  ::chmod(w->shell.c_str(), 0755);
  return w;
}

World& world() {
  static std::once_flag once;
  std::call_once(once, [] { worldSlot().reset(makeWorld()); });
  return *worldSlot();
}

// CPU milliseconds and context switches of a process, all its threads
// together: the process's own times (which keep those of threads that
// ended) and the switches of its threads now alive.
bench::ProcessCost costOf(pid_t pid) {
  bench::ProcessCost c;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  int64_t ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stoll(f);  // utime, stime
  c.cpu_ms = static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream st(tasks + "/" + e->d_name + "/status");
      for (std::string line; std::getline(st, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
          c.switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
    ::closedir(d);
  }
  return c;
}

// How long single requests took: a stall shows as a slowest request far
// above the rest.
struct Latency {
  std::mutex mu;
  double slowest_ms = 0;
  int over_half_second = 0;

  void add(double ms) {
    std::lock_guard lk(mu);
    slowest_ms = std::max(slowest_ms, ms);
    if (ms >= 500) ++over_half_second;
  }
  void report(benchmark::State& state) {
    state.counters["slowest_ms"] = slowest_ms;
    state.counters["over_500ms"] = over_half_second;
  }
};

// `n` requests, kInFlight at a time; the failures.
int runLoad(int n, const std::function<Error()>& one, Latency* latency = nullptr) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kInFlight; ++p) {
    ts.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        const auto t0 = std::chrono::steady_clock::now();
        if (one()) ++failed;
        if (latency)
          latency->add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  return failed;
}

Error recordedOnce() {
  static std::atomic<int> ids{0};
  const std::string url = "https://localhost:" + std::to_string(world().site.nginx->port) + kPath;
  auto f = bench::FetchThroughControl("/tmp/control.sock", url, "GET", "load-" + std::to_string(ids++),
                                      bench::RequestHead("GET", kPath, "localhost", false));
  if (!f.ok()) return f.error();
  return f->status == 200 ? Error() : Error::New("status " + std::to_string(f->status));
}

Error directOnce() {
  auto t = tls::Dial("127.0.0.1:" + std::to_string(world().site.nginx->port), tls::Config{"localhost", {"http/1.1"}, ""});
  if (!t.ok()) return t.error();
  if (Error e = (*t)->Write(bench::RequestHead("GET", kPath, "localhost", false))) return e;
  io::BufReader br(**t, 16 * 1024);
  auto resp = http::ReadResponse(br);
  if (!resp.ok()) return resp.error();
  bench::NullWriter sink;
  auto n = io::Copy(sink, *resp->body);
  return n.ok() ? Error() : n.error();
}

// Starts `kestrova run -o` and waits until its control socket answers.
Result<testworld::Child> startRecorder(const std::string& binary, const std::string& out) {
  Result<testworld::Child> c =
      bench::SpawnSession(binary, {"run", "-o", out}, world().shell, world().dir->Join("shell.pid"));
  if (!c.ok()) return c.error();
  for (int i = 0; i < 2000; ++i) {
    if (auto conn = net::DialUnix("/tmp/control.sock"); conn.ok()) return c;
    if (auto st = c->WaitFor(std::chrono::milliseconds(5)); st.ok() && *st) return Error::New("kestrova exited");
  }
  return Error::New("no control socket");
}

void BM_Recorded(benchmark::State& state, const std::string& binary) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  double cpu_ms = 0, client_ms = 0, switches = 0, seconds = 0;
  int64_t done = 0;
  Latency latency;
  for (auto _ : state) {
    const std::string out = world().dir->Join("out.kestrova");
    auto rec = startRecorder(binary, out);
    if (!rec.ok()) return state.SkipWithError(rec.error().message().c_str());
    if (runLoad(kWarmUp, recordedOnce)) return state.SkipWithError("warm-up requests failed");
    const bench::ProcessCost before = costOf(rec->pid()), client_before = bench::ProcessCost::Now();
    auto t0 = std::chrono::steady_clock::now();
    int failed = runLoad(kRequests, recordedOnce, &latency);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bench::ProcessCost after = costOf(rec->pid());
    client_ms += bench::ProcessCost::Now().cpu_ms - client_before.cpu_ms;
    // The browser's exit ends the session: the archive is packed, then
    // kestrova exits.
    std::ifstream pid_file(world().dir->Join("shell.pid"));
    pid_t shell = 0;
    if (pid_file >> shell && shell > 0) ::kill(shell, SIGTERM);
    (void)rec->Wait();
    std::filesystem::remove(out);
    if (failed) return state.SkipWithError("requests failed");
    state.SetIterationTime(s);
    seconds += s;
    cpu_ms += after.cpu_ms - before.cpu_ms;
    switches += static_cast<double>(after.switches - before.switches);
    done += kRequests;
  }
  state.counters["req_per_s"] = static_cast<double>(done) / seconds;
  state.counters["cpu_ms_per_req"] = cpu_ms / static_cast<double>(done);
  state.counters["switches_per_req"] = switches / static_cast<double>(done);
  state.counters["client_cpu_ms_per_req"] = client_ms / static_cast<double>(done);
  latency.report(state);
  state.SetLabel(binary);
}

void BM_Direct(benchmark::State& state) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  double seconds = 0, client_ms = 0;
  int64_t done = 0;
  Latency latency;
  for (auto _ : state) {
    if (runLoad(kWarmUp, directOnce)) return state.SkipWithError("warm-up requests failed");
    const bench::ProcessCost client_before = bench::ProcessCost::Now();
    auto t0 = std::chrono::steady_clock::now();
    int failed = runLoad(kRequests, directOnce, &latency);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    client_ms += bench::ProcessCost::Now().cpu_ms - client_before.cpu_ms;
    if (failed) return state.SkipWithError("requests failed");
    state.SetIterationTime(s);
    seconds += s;
    done += kRequests;
  }
  state.counters["req_per_s"] = static_cast<double>(done) / seconds;
  // The client's own cost of a handshake and a request: what the recorder
  // pays upstream for each request at least.
  state.counters["client_cpu_ms_per_req"] = client_ms / static_cast<double>(done);
  latency.report(state);
  state.SetLabel("nginx directly, a new TLS connection each");
}

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--kestrova=")) {
      rest.push_back(argv[i]);
      continue;
    }
    for (std::string& b : kestrova::bench::SplitCommas(a.substr(11))) binaries.push_back(std::move(b));
  }
  if (binaries.empty()) binaries.push_back(KESTROVA_BINARY);
  for (size_t i = 0; i < binaries.size(); ++i) {
    benchmark::RegisterBenchmark(("BM_Recorded/" + std::to_string(i)).c_str(), kestrova::BM_Recorded, binaries[i])
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_Direct", kestrova::BM_Direct)
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestrova::worldSlot().reset();
  return 0;
}
