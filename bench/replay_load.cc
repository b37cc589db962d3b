// Replay by a whole kestrova process, the way a user runs it (`kestrova run
// -i`, with a stand-in for Content Shell that only waits), this program
// playing the browser over the control protocol. The archives are made here:
// 10,000 and 100,000 exchanges of about 5 KB each (certificates, headers),
// every one a distinct URL, all answered by one small body.
//
// Each run starts a fresh process and reports:
//   - startup_ms: from the command's start to the first answer;
//   - req_per_s and p50/p90/p99_ms over the answers that follow, 1 or 50
//     in flight, each request a recorded exchange not used before;
//   - cpu_us_per_req and switches_per_req of the kestrova process (all its
//     threads, read from /proc) over those answers;
//   - rss_start_MiB (after the first answer), rss_steady_MiB (after the
//     load) and rss_peak_MiB (the process's high-water mark).
// A process that never answers (an archive it cannot load) is reported as
// an error with its exit status.
//
// Give several builds to compare them in one run:
//
//   replay_load --kestrova=OLD/cli/kestrova,NEW/cli/kestrova
//     --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
//
// --archive_dir=DIR keeps the archives there and reuses them in later runs
// (making the 100,000 one takes a while). Run under `isotmp`: the control
// socket is /tmp/control.sock.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/common.h"
#include "bench/session.h"
#include "base/io/fd.h"
#include "base/net/conn.h"
#include "cli/bridge/entrypoint_script.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/storage/storage.h"
#include "testing/process.h"

#ifndef KESTROVA_BINARY
#define KESTROVA_BINARY "kestrova"
#endif

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 100;
// Answers measured per run, by requests in flight: each uses up an
// exchange, so the smaller archive must hold all of them.
int answersFor(int in_flight) { return in_flight == 1 ? 1000 : 5000; }

std::string pageURL(int i) { return "https://site.test/page/" + std::to_string(i) + "?v=1"; }

// Bytes that look like a DER certificate to nobody but have its size.
std::string certificate(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

// An exchange the way the recorder stores one for an HTTPS request of a
// page: manifest, both ends, TLS with the server's chain, the request as
// sent and the response.
schema::Exchange exchangeFor(int i, const std::string& body_id, const std::vector<std::string>& chain) {
  schema::Exchange ex;
  ex.ExchangeID = schema::NewID("ex");
  schema::Manifest m;
  m.URL = pageURL(i);
  m.Method = "GET";
  m.NetworkIsolationKey = schema::NetworkIsolationKey{"https://site.test", "https://site.test", std::nullopt, std::nullopt};
  m.NetworkAnonymizationKey = schema::NetworkAnonymizationKey{"https://site.test", false, std::nullopt, ""};
  m.ExtraHeaders = std::map<std::string, std::string>{{"Accept", "text/html,application/xhtml+xml"},
                                                      {"Accept-Language", "en-US,en;q=0.9"},
                                                      {"Referer", "https://site.test/"},
                                                      {"User-Agent", "Mozilla/5.0 (Macintosh) Chrome/133.0.0.0"}};
  m.LoadFlags = std::map<std::string, bool>{{"LOAD_NORMAL", true}};
  m.PrivacyMode = "PRIVACY_MODE_DISABLED";
  m.SecureDnsPolicy = "ALLOW";
  m.FrameOrigin = "https://site.test";
  m.Initiator = "https://site.test";
  m.Idempotency = "DEFAULT_IDEMPOTENCY";
  m.KestrovaRequestID = "rec-" + std::to_string(i);
  ex.Manifest = std::move(m);
  ex.TCP = schema::TCP{"127.0.0.1:" + std::to_string(40000 + i % 20000), "93.184.216.34:443"};
  schema::TLS tls;
  tls.Version = 772;
  tls.HandshakeComplete = true;
  tls.CipherSuite = 4865;
  tls.NegotiatedProtocol = "h2";
  tls.NegotiatedProtocolIsMutual = true;
  tls.ServerName = "site.test";
  tls.PeerCertificates = chain;
  tls.TLSUnique = certificate(static_cast<uint32_t>(i), 12);
  ex.TLS = std::move(tls);
  schema::Request req;
  req.Method = "GET";
  req.URL = pageURL(i);
  req.Proto = "HTTP/1.1";
  req.ProtoMajor = 1;
  req.ProtoMinor = 1;
  req.HeaderOrder = std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding",
                                             "Referer", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site"};
  req.Header = schema::Header{{"Accept", {"text/html,application/xhtml+xml"}},
                              {"Accept-Encoding", {"gzip, deflate, br, zstd"}},
                              {"Accept-Language", {"en-US,en;q=0.9"}},
                              {"Referer", {"https://site.test/"}},
                              {"Sec-Fetch-Dest", {"document"}},
                              {"Sec-Fetch-Mode", {"navigate"}},
                              {"Sec-Fetch-Site", {"same-origin"}},
                              {"User-Agent", {"Mozilla/5.0 (Macintosh) Chrome/133.0.0.0"}}};
  req.Host = "site.test";
  req.RequestURI = "/page/" + std::to_string(i) + "?v=1";
  ex.Request = std::move(req);
  schema::Response r;
  r.Proto = "HTTP/2.0";
  r.StatusCode = 200;
  r.Header = schema::Header{{"Cache-Control", {"max-age=600"}},
                            {"Content-Type", {"text/html; charset=utf-8"}},
                            {"Date", {"Tue, 15 Dec 2026 10:00:00 GMT"}},
                            {"Etag", {"\"" + std::to_string(i) + "-5f3a\""}},
                            {"Server", {"nginx"}},
                            {"Strict-Transport-Security", {"max-age=31536000"}},
                            {"Vary", {"Accept-Encoding"}}};
  r.Body = schema::Body{body_id, std::nullopt};
  ex.Response = std::move(r);
  return ex;
}

struct Made {
  std::string path;
  double exchange_bytes = 0;  // mean size of an exchange file
};

// Makes (or, when present, reuses) the archive of `n` exchanges in `dir`.
Result<Made> archiveOf(const std::string& dir, int n) {
  Made made{dir + "/replay-" + std::to_string(n) + ".kestrova"};
  const std::string sizes = made.path + ".bytes";
  if (std::filesystem::exists(made.path) && std::filesystem::exists(sizes)) {
    std::ifstream(sizes) >> made.exchange_bytes;
    return made;
  }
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
  io::StringReader body(bench::TextBlock(2048, 7));
  auto body_id = w.PutBlob(body);
  if (!body_id.ok()) return body_id.error();
  const std::vector<std::string> chain = {certificate(1, 1100), certificate(2, 950)};
  double bytes = 0;
  for (int i = 0; i < n; ++i) {
    schema::Exchange ex = exchangeFor(i, *body_id, chain);
    io::StringWriter sw;
    if (Error e = ex.Encode(sw)) return e;
    bytes += static_cast<double>(sw.str().size());
    if (Error e = put("tree/v1/exchanges/" + ex.ExchangeID + ".json", sw.str())) return e;
  }
  auto f = io::File::Open(made.path + ".part", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (!f.ok()) return f.error();
  if (Error e = w.Pack(**f)) return e;
  if (Error e = (*f)->Close()) return e;
  if (Error e = w.Close()) return e;
  made.exchange_bytes = bytes / n;
  std::ofstream(sizes) << made.exchange_bytes;
  std::filesystem::rename(made.path + ".part", made.path);
  return made;
}

struct World {
  std::optional<testworld::TempDir> dir;
  std::string archive_dir;  // --archive_dir, or inside `dir`
  std::string shell;        // the stand-in for Content Shell
  std::string error;
  std::mutex mu;
  std::map<int, Made> archives;  // guarded by mu
};

std::string& archiveDirFlag() {
  static std::string d;
  return d;
}

World* makeWorld() {
  auto* w = new World();
  auto d = testworld::TempDir::Make("krreplay-");
  if (!d.ok()) {
    w->error = d.error().message();
    return w;
  }
  w->dir.emplace(std::move(*d));
  ::setenv("TMPDIR", w->dir->path().c_str(), 1);  // the workspaces the archives come from
  w->archive_dir = archiveDirFlag().empty() ? w->dir->path() : archiveDirFlag();
  std::filesystem::create_directories(w->archive_dir);
  // Waits until it is killed, as a browser that never asks for anything;
  // leaves its process id where the bench finds it to end the session.
  w->shell = w->dir->Join("content_shell");
  std::ofstream(w->shell) << "#!/bin/sh\necho $$ > \"" << w->dir->Join("shell.pid")
                          << "\"\nexec sleep 100000\n";
  ::chmod(w->shell.c_str(), 0755);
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

Result<Made> archive(int n) {
  World& w = world();
  std::lock_guard lk(w.mu);
  if (auto it = w.archives.find(n); it != w.archives.end()) return it->second;
  Result<Made> m = archiveOf(w.archive_dir, n);
  if (m.ok()) w.archives[n] = *m;
  return m;
}

// What /proc tells of a process: CPU milliseconds (all threads, ended ones
// included), context switches of the threads alive, resident set and its
// high-water mark.
struct Reading {
  double cpu_ms = 0;
  int64_t switches = 0;
  double rss_mib = 0, peak_mib = 0;
};

Reading readProc(pid_t pid) {
  Reading r;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (size_t paren = all.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(all.substr(paren + 2));
    std::string f;
    int64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i == 14 || i == 15) ticks += std::stoll(f);  // utime, stime
    r.cpu_ms = static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    auto kib = [&] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
    if (line.starts_with("VmRSS:")) r.rss_mib = kib();
    if (line.starts_with("VmHWM:")) r.peak_mib = kib();
  }
  for (const auto& e : std::filesystem::directory_iterator(base + "/task", std::filesystem::directory_options::skip_permission_denied)) {
    std::ifstream st(e.path() / "status");
    for (std::string line; std::getline(st, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        r.switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return r;
}

Error fetch(int i) {
  static std::atomic<int> ids{0};
  auto f = bench::FetchThroughControl("/tmp/control.sock", pageURL(i), "GET", "load-" + std::to_string(ids++),
                                      bench::RequestHead("GET", "/page/" + std::to_string(i) + "?v=1", "site.test", false));
  if (!f.ok()) return f.error();
  return f->status == 200 ? Error() : Error::New("status " + std::to_string(f->status));
}

// Requests for exchanges [from, to), `in_flight` at a time; the latency of
// each in `ms` (indexed from `from`) and the number that failed.
int runLoad(int from, int to, int in_flight, std::vector<double>* ms) {
  std::atomic<int> next{from}, failed{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < in_flight; ++p) {
    ts.emplace_back([&] {
      for (int i = next++; i < to; i = next++) {
        const auto t0 = Clock::now();
        if (fetch(i)) ++failed;
        if (ms) (*ms)[i - from] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (auto& t : ts) t.join();
  return failed;
}

// The browser's end: the stand-in shell is stopped, and kestrova exits
// after it. Its exit status, or an error when it does not end.
Result<int> endSession(testworld::Child& kestrova) {
  std::ifstream pid_file(world().dir->Join("shell.pid"));
  pid_t shell = 0;
  if (pid_file >> shell && shell > 0) ::kill(shell, SIGTERM);
  Result<std::optional<int>> st = kestrova.WaitFor(std::chrono::seconds(60));
  if (!st.ok()) return st.error();
  if (!*st) return Error::New("kestrova did not exit after its browser");
  return **st;
}

// A wait status as text: the exit status, or the signal that ended it.
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

struct Started {
  testworld::Child child;
  double startup_ms = 0;
  int next = 0;  // the first exchange not yet asked for
};

// Starts `kestrova run -i` and asks for exchange after exchange (one each
// try: a request that timed out may still use its exchange up) until the
// first answer.
Result<Started> startReplay(const std::string& binary, const std::string& archive_path) {
  const auto t0 = Clock::now();
  Result<testworld::Child> c =
      bench::SpawnSession(binary, {"run", "-i", archive_path}, world().shell, world().dir->Join("shell.pid"));
  if (!c.ok()) return c.error();
  Started s{std::move(*c)};
  const auto give_up = t0 + std::chrono::minutes(3);
  Error last;
  while (Clock::now() < give_up) {
    if (!net::DialUnix("/tmp/control.sock").ok()) {
      auto st = s.child.WaitFor(std::chrono::milliseconds(2));
      if (st.ok() && *st) return Error::New("kestrova " + exitText(**st));
      continue;
    }
    last = fetch(s.next++);
    if (!last) {
      s.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      return s;
    }
    auto st = s.child.WaitFor(std::chrono::milliseconds(1));
    if (st.ok() && *st) return Error::New("kestrova " + exitText(**st) + " after: " + last.message());
  }
  return Error::New("no answer within 3 minutes: " + last.message());
}

double percentile(const std::vector<double>& sorted, int p) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * p / 100)];
}

void BM_Replay(benchmark::State& state, const std::string& binary, int exchanges, int in_flight) {
  if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
  Result<Made> made = archive(exchanges);
  if (!made.ok()) return state.SkipWithError(("make archive: " + made.error().message()).c_str());
  const int answers = answersFor(in_flight);
  std::vector<double> lat, startup;
  double seconds = 0, cpu_ms = 0, switches = 0, rss_start = 0, rss_steady = 0, rss_peak = 0;
  for (auto _ : state) {
    Result<Started> s = startReplay(binary, made->path);
    if (!s.ok()) return state.SkipWithError(s.error().message().c_str());
    startup.push_back(s->startup_ms);
    rss_start = std::max(rss_start, readProc(s->child.pid()).rss_mib);
    const int from = s->next;
    if (runLoad(from, from + kWarmUp, in_flight, nullptr)) return state.SkipWithError("warm-up requests failed");
    std::vector<double> ms(answers, 0);
    const Reading before = readProc(s->child.pid());
    const auto t0 = Clock::now();
    int failed = runLoad(from + kWarmUp, from + kWarmUp + answers, in_flight, &ms);
    const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    const Reading after = readProc(s->child.pid());
    Result<int> status = endSession(s->child);
    if (failed) return state.SkipWithError((std::to_string(failed) + " requests failed").c_str());
    if (!status.ok()) return state.SkipWithError(status.error().message().c_str());
    if (*status != 0) return state.SkipWithError(("kestrova " + exitText(*status)).c_str());
    state.SetIterationTime(sec);
    seconds += sec;
    cpu_ms += after.cpu_ms - before.cpu_ms;
    switches += static_cast<double>(after.switches - before.switches);
    rss_steady = std::max(rss_steady, after.rss_mib);
    rss_peak = std::max(rss_peak, after.peak_mib);
    lat.insert(lat.end(), ms.begin(), ms.end());
  }
  std::sort(lat.begin(), lat.end());
  std::sort(startup.begin(), startup.end());
  const double n = static_cast<double>(lat.size());
  state.counters["startup_ms"] = startup[startup.size() / 2];
  state.counters["req_per_s"] = n / seconds;
  state.counters["p50_ms"] = percentile(lat, 50);
  state.counters["p90_ms"] = percentile(lat, 90);
  state.counters["p99_ms"] = percentile(lat, 99);
  state.counters["cpu_us_per_req"] = cpu_ms * 1e3 / n;
  state.counters["switches_per_req"] = switches / n;
  state.counters["rss_start_MiB"] = rss_start;
  state.counters["rss_steady_MiB"] = rss_steady;
  state.counters["rss_peak_MiB"] = rss_peak;
  state.counters["exchange_bytes"] = made->exchange_bytes;
  state.SetLabel(binary);
}

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  std::vector<int> sizes = {10000, 100000};
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--kestrova=")) {
      binaries = kestrova::bench::SplitCommas(a.substr(11));
    } else if (a.starts_with("--archive_dir=")) {
      kestrova::archiveDirFlag() = std::string(a.substr(14));
    } else if (a.starts_with("--exchanges=")) {
      sizes.clear();
      for (const std::string& n : kestrova::bench::SplitCommas(a.substr(12))) sizes.push_back(std::stoi(n));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (binaries.empty()) binaries.push_back(KESTROVA_BINARY);
  for (int n : sizes) {
    for (int in_flight : {1, 50}) {
      for (size_t i = 0; i < binaries.size(); ++i) {
        const std::string name = "BM_Replay/" + std::to_string(n) + "/in_flight:" + std::to_string(in_flight) +
                                 "/build:" + std::to_string(i);
        benchmark::RegisterBenchmark(name.c_str(), kestrova::BM_Replay, binaries[i], n, in_flight)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kestrova::worldSlot().reset();
  return 0;
}
