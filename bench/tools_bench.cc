// Archive tools, run as users run them (the built kestrova in a child
// process), each against `cp` of the same bytes in the same iteration:
//   - cut of a recording with 10,000 exchanges into the half of them, for
//     1 GiB of bodies and for 64 MiB (peak memory must not follow the
//     bodies);
//   - edit of the script of a 1 GiB archive (the whole archive is copied
//     once).
// cut and edit flush the new archive to the disk before it replaces the old
// one, so `cp` is timed alone and followed by `sync` of its copy.
// Data lives in one temporary directory under /tmp, removed at exit.
// Give several builds to compare them in one run (each case once per
// build, named by its place in the list):
//
//   tools_bench --kestrova=OLD/cli/kestrova,NEW/cli/kestrova

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "bench/common.h"
#include "cli/schema/exchange.h"
#include "cli/storage/storage.h"

extern char** environ;

using namespace kestrova;

namespace {

namespace fs = std::filesystem;

constexpr int kExchanges = 10000;
constexpr int kPerPage = 100;  // exchanges per page visit
constexpr uint64_t kGiB = 1ull << 30;

std::string g_dir;

const std::string& dataDir() {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/kestrova-tools-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_dir = tmpl;
    atexit([] { fs::remove_all(g_dir); });
  }
  return g_dir;
}

void check(const Error& e) {
  if (e) {
    fprintf(stderr, "bench setup: %s\n", e.message().c_str());
    abort();
  }
}
template <class T>
T check(Result<T> r) {
  if (!r.ok()) check(r.error());
  return std::move(*r);
}

std::string line(const std::string& id, const std::string& type, const json::Value& data) {
  json::Value ev = {{"event_id", id}, {"time", "2026-01-02T03:04:05Z"}, {"type", type}, {"data", data}};
  return ev.dump() + "\n";
}

// A recording of kExchanges exchanges, kPerPage per page visit, with
// `body_total` bytes of response bodies; made once per size.
struct Recording {
  std::string path;
  std::string start, end;  // the page transitions that bound the first half
  uint64_t half_body_bytes = 0;
};

const Recording& recording(uint64_t body_total) {
  static std::map<uint64_t, Recording> made;
  Recording& rec = made[body_total];
  if (!rec.path.empty()) return rec;
  const std::string root = dataDir() + "/ws-" + std::to_string(body_total);
  setenv("KESTROVA_WORKSPACE_PATH", root.c_str(), 1);
  std::unique_ptr<storage::Workspace> ws = check(storage::NewWorkspace());
  unsetenv("KESTROVA_WORKSPACE_PATH");
  const uint64_t body = body_total / kExchanges;
  std::string journal;
  for (int i = 0; i < kExchanges; ++i) {
    const std::string n = std::to_string(i), req = "req_" + n, ex_id = "ex_" + n;
    if (i % kPerPage == 0) {
      std::string t = "ev_t" + n;
      if (i == 0) rec.start = t;
      if (i == kExchanges / 2) rec.end = t;
      journal += line(t, "page.transition", {{"kestrova_request_id", req}, {"method", "GET"}, {"url", "https://a.test/" + n}});
    }
    if (i < kExchanges / 2) rec.half_body_bytes += body;
    schema::Exchange ex;
    ex.ExchangeID = ex_id;
    ex.Manifest.emplace();
    ex.Manifest->KestrovaRequestID = req;
    ex.Manifest->URL = "https://a.test/" + n;
    ex.Manifest->Method = "GET";
    ex.TCP = schema::TCP{"127.0.0.1:40000", "127.0.0.1:443"};
    ex.Request.emplace();
    io::StringReader empty("");
    ex.Request->BlobID = check(ws->PutBlob(empty));
    ex.Request->Method = "GET";
    ex.Request->URL = ex.Manifest->URL;
    ex.Response.emplace();
    ex.Response->StatusCode = 200;
    ex.Response->Header = schema::Header{{"Content-Type", {"text/html"}}};
    io::StringReader r(bench::TextBlock(body, static_cast<uint32_t>(i)));
    ex.Response->Body.BlobID = check(ws->PutBlob(r));
    io::StringReader json(ex.JSON() + "\n");
    check(ws->SetLink("tree/v1/exchanges/" + ex_id + ".json", check(ws->PutBlob(json))));
    journal += line("ev_c" + n, "exchange.created", {{"exchange_id", ex_id}});
    journal += line("ev_l" + n, "url.load", {{"kestrova_request_id", req}, {"method", "GET"}, {"url", ex.Manifest->URL}});
    journal += line("ev_d" + n, "exchange.completed", {{"exchange_id", ex_id}});
  }
  io::StringReader j(journal);
  check(ws->SetLink("tree/v1/journal.json", check(ws->PutBlob(j))));
  io::StringReader script("// kernel\n");
  check(ws->SetLink("tree/v1/runtime/entrypoint.js", check(ws->PutBlob(script))));
  rec.path = dataDir() + "/rec-" + std::to_string(body_total) + ".kestrova";
  std::unique_ptr<io::File> f = check(io::File::Open(rec.path, O_WRONLY | O_CREAT | O_TRUNC));
  check(ws->Pack(*f));
  check(f->Close());
  check(ws->Close());
  return rec;
}

struct Ran {
  double seconds = 0;      // wall
  double cpu_seconds = 0;  // user and system: steadier than wall time on a shared machine
  double maxrss_mib = 0;
};

// Runs `argv` with its output to /dev/null (it must succeed); its wall
// and CPU time and its peak memory.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) abort();
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Ran r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.maxrss_mib = static_cast<double>(ru.ru_maxrss) / 1024;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed\n", argv[0].c_str());
    abort();
  }
  return r;
}

// Sums of the runs of one kind over a benchmark's iterations.
struct Total {
  double wall = 0, cpu = 0, maxrss_mib = 0;
  void Add(const Ran& r) {
    wall += r.seconds;
    cpu += r.cpu_seconds;
    maxrss_mib = std::max(maxrss_mib, r.maxrss_mib);
  }
};

// cp of `from`, then sync of the copy: the baseline for writing those bytes.
void baseline(const std::string& from, Total& cp, Total& cp_sync) {
  const std::string to = dataDir() + "/copy";
  fs::remove(to);
  Ran copy = run({"cp", from, to});
  cp.Add(copy);
  cp_sync.Add(copy);
  cp_sync.Add(run({"sync", to}));
  fs::remove(to);
}

void report(benchmark::State& state, const char* tool, const Total& t, const Total& cp, const Total& cp_sync) {
  const double n = static_cast<double>(state.iterations());
  state.counters[std::string(tool) + "_s"] = t.wall / n;
  state.counters[std::string(tool) + "_cpu_s"] = t.cpu / n;
  state.counters["cp_s"] = cp.wall / n;
  state.counters["cp_cpu_s"] = cp.cpu / n;
  state.counters["cp_sync_s"] = cp_sync.wall / n;
  state.counters["per_cp_sync"] = t.wall / cp_sync.wall;
  state.counters["cpu_per_cp"] = t.cpu / cp.cpu;
  state.counters["maxrss_MiB"] = t.maxrss_mib;
}

void BM_Cut(benchmark::State& state, const std::string& kestrova) {
  const Recording& rec = recording(static_cast<uint64_t>(state.range(0)));
  const std::string out = dataDir() + "/slice.kestrova";
  Total cut, cp, cp_sync;
  for (auto _ : state) {
    fs::remove(out);
    Ran r = run({kestrova, "cut", "-i", rec.path, "-o", out, "-s", rec.start, "-e", rec.end},
                {"TMPDIR=" + dataDir()});
    state.SetIterationTime(r.seconds);
    cut.Add(r);
    baseline(out, cp, cp_sync);
  }
  report(state, "cut", cut, cp, cp_sync);
  state.counters["selected_MiB"] = static_cast<double>(rec.half_body_bytes) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rec.half_body_bytes));
  fs::remove(out);
}
void BM_Edit(benchmark::State& state, const std::string& kestrova) {
  const Recording& rec = recording(kGiB);
  const std::string editor = dataDir() + "/editor";
  std::ofstream(editor) << "#!/bin/sh\necho '// edited' >> \"$1\"\n";
  fs::permissions(editor, fs::perms::owner_all);
  Total edit, cp, cp_sync;
  for (auto _ : state) {
    Ran r = run({kestrova, "edit", rec.path}, {"EDITOR=" + editor, "TMPDIR=" + dataDir()});
    state.SetIterationTime(r.seconds);
    edit.Add(r);
    baseline(rec.path, cp, cp_sync);
  }
  report(state, "edit", edit, cp, cp_sync);
  const auto size = static_cast<int64_t>(fs::file_size(rec.path));
  state.counters["archive_MiB"] = static_cast<double>(size) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * size);
}
// The builds named by --kestrova=PATH[,PATH...] (the flag is taken out of
// argv), or the one built beside this benchmark.
std::vector<std::string> takeBinaries(int& argc, char** argv) {
  std::vector<std::string> binaries;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--kestrova=")) {
      argv[kept++] = argv[i];
      continue;
    }
    for (std::string& b : kestrova::bench::SplitCommas(a.substr(11))) binaries.push_back(std::move(b));
  }
  argc = kept;
  if (binaries.empty()) binaries.push_back(KESTROVA_BIN);
  return binaries;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> binaries = takeBinaries(argc, argv);
  for (size_t i = 0; i < binaries.size(); ++i) {
    const std::string n = "/" + std::to_string(i);
    benchmark::RegisterBenchmark(("BM_Cut" + n).c_str(), BM_Cut, binaries[i])
        ->Arg(kGiB)->Arg(kGiB / 16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
    benchmark::RegisterBenchmark(("BM_Edit" + n).c_str(), BM_Edit, binaries[i])
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
