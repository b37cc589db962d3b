// Recording store: packing against GNU tar, peak memory of packing, blob
// reads from an archive (one and many threads) and opening a large archive.
// Data lives in one temporary directory under /tmp, removed at exit.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/io/fd.h"
#include "base/zip/zip.h"
#include "cli/storage/storage.h"

using namespace kestrova;

namespace {

namespace fs = std::filesystem;

std::string g_dir;  // the temporary directory of all benchmark data

const std::string& dataDir() {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/kestrova-storage-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_dir = tmpl;
  }
  return g_dir;
}

// Streams `size` bytes of a repeating pattern into a new blob; never holds
// the blob in memory.
class PatternReader final : public io::Reader {
 public:
  PatternReader(uint64_t size, char seed) : left_(size), seed_(seed) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return ErrEOF();
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(seed_ + (i & 63));
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
  char seed_;
};

// A workspace of `count` blobs of `size` bytes, each linked from
// tree/v1/exchanges/, made once per shape.
storage::Workspace& workspace(int count, uint64_t size) {
  static std::map<std::pair<int, uint64_t>, std::unique_ptr<storage::Workspace>> made;
  auto& ws = made[{count, size}];
  if (!ws) {
    std::string root = dataDir() + "/ws-" + std::to_string(count) + "-" + std::to_string(size);
    setenv("KESTROVA_WORKSPACE_PATH", root.c_str(), 1);
    Result<std::unique_ptr<storage::Workspace>> w = storage::NewWorkspace();
    if (!w.ok()) abort();
    ws = std::move(*w);
    for (int i = 0; i < count; ++i) {
      PatternReader r(size, static_cast<char>(i));
      Result<std::string> id = ws->PutBlob(r);
      if (!id.ok() || ws->SetLink("tree/v1/exchanges/ex_" + std::to_string(i) + ".json", *id)) abort();
    }
  }
  return *ws;
}

// User plus system CPU seconds of this process or of its waited children:
// on a shared machine wall time swings with the load, CPU time much less.
double cpuSeconds(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Error packInto(storage::Workspace& ws, const std::string& path) {
  Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!f.ok()) return f.error();
  Error e = ws.Pack(**f);
  Error c = (*f)->Close();
  return e ? e : c;
}

// 2,000 blobs, 1 GiB in all.
constexpr int kPackBlobs = 2000;
constexpr uint64_t kPackBlobSize = (1ull << 30) / kPackBlobs;

void BM_Pack(benchmark::State& state) {
  storage::Workspace& ws = workspace(kPackBlobs, kPackBlobSize);
  std::string out = dataDir() + "/pack.kestrova";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(out.c_str());
    double before = cpuSeconds(RUSAGE_SELF);
    state.ResumeTiming();
    if (Error e = packInto(ws, out)) state.SkipWithError(e.message().c_str());
    state.PauseTiming();
    cpu += cpuSeconds(RUSAGE_SELF) - before;
    state.ResumeTiming();
  }
  unlink(out.c_str());
  state.counters["cpu_s_per_GiB"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPackBlobs * kPackBlobSize));
}
BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);

// GNU tar over the same tree, the baseline Pack must keep up with.
void BM_TarBaseline(benchmark::State& state) {
  storage::Workspace& ws = workspace(kPackBlobs, kPackBlobSize);
  std::string out = dataDir() + "/pack.tar";
  std::string cmd = "tar -cf " + out + " -C " + ws.Root() + " .";
  double before = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
    if (system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
  }
  unlink(out.c_str());
  state.counters["cpu_s_per_GiB"] = (cpuSeconds(RUSAGE_CHILDREN) - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPackBlobs * kPackBlobSize));
}
BENCHMARK(BM_TarBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);

// Peak resident memory of a child process that only packs, for the same
// total in 2,000 small blobs and in 4 large ones: it must not grow with
// the blob size.
void BM_PackPeakMemory(benchmark::State& state) {
  int count = static_cast<int>(state.range(0));
  uint64_t size = (1ull << 30) / static_cast<uint64_t>(count);
  storage::Workspace& ws = workspace(count, size);
  std::string out = dataDir() + "/peak.kestrova";
  long base_kib = 0, peak_kib = 0;
  for (auto _ : state) {
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    base_kib = self.ru_maxrss;
    pid_t pid = fork();
    if (pid == 0) _exit(packInto(ws, out) ? 1 : 0);
    int status = 0;
    struct rusage child;
    wait4(pid, &status, 0, &child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("pack failed");
    peak_kib = child.ru_maxrss;
  }
  unlink(out.c_str());
  state.counters["blob_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["parent_maxrss_MiB"] = static_cast<double>(base_kib) / 1024;
  state.counters["child_maxrss_MiB"] = static_cast<double>(peak_kib) / 1024;
}
BENCHMARK(BM_PackPeakMemory)->Arg(2000)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// An archive holding `count` blobs of `size` bytes (linked from the tree).
const std::string& archiveOf(int count, uint64_t size) {
  static std::map<std::pair<int, uint64_t>, std::string> made;
  std::string& path = made[{count, size}];
  if (path.empty()) {
    path = dataDir() + "/read-" + std::to_string(count) + "-" + std::to_string(size) + ".kestrova";
    if (packInto(workspace(count, size), path)) abort();
  }
  return path;
}

Error readBlob(const storage::Archive& a, const std::string& id, std::vector<char>& buf, int64_t& total) {
  Result<std::unique_ptr<io::ReadCloser>> r = a.GetBlob(id);
  if (!r.ok()) return r.error();
  for (;;) {
    Result<size_t> n = (*r)->Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF())) break;
      return n.error();
    }
    total += static_cast<int64_t>(*n);
  }
  return (*r)->Close();
}

void BM_GetBlob256MiB(benchmark::State& state) {
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(archiveOf(1, 256ull << 20));
  if (!a.ok()) return state.SkipWithError(a.error().message().c_str());
  std::string id = (*a)->ListLinks("")->begin()->second;
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  int64_t total = 0;
  if (Error e = readBlob(**a, id, buf, total)) return state.SkipWithError(e.message().c_str());  // warm the cache
  total = 0;
  for (auto _ : state)
    if (Error e = readBlob(**a, id, buf, total)) state.SkipWithError(e.message().c_str());
  state.SetBytesProcessed(total);
  (void)(*a)->Close();
}
BENCHMARK(BM_GetBlob256MiB)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// N threads each read a different 64 MiB blob of one archive at once.
void BM_GetBlobThreads(benchmark::State& state) {
  int threads = static_cast<int>(state.range(0));
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(archiveOf(8, 64ull << 20));
  if (!a.ok()) return state.SkipWithError(a.error().message().c_str());
  std::vector<std::string> ids;
  Result<std::map<std::string, std::string>> links = (*a)->ListLinks("");
  if (!links.ok()) return state.SkipWithError(links.error().message().c_str());
  for (const auto& [path, id] : *links) ids.push_back(id);
  std::vector<std::vector<char>> bufs(8, std::vector<char>(1 << 20));
  int64_t warm = 0;
  for (int i = 0; i < 8; ++i) (void)readBlob(**a, ids[i], bufs[i], warm);
  int64_t total = 0;
  for (auto _ : state) {
    std::vector<int64_t> got(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] { (void)readBlob(**a, ids[t], bufs[t], got[t]); });
    for (auto& th : ts) th.join();
    for (int64_t g : got) total += g;
  }
  state.SetBytesProcessed(total);
  (void)(*a)->Close();
}
BENCHMARK(BM_GetBlobThreads)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening (and closing) an archive of 100,000 entries: half links, half
// small blobs, written straight with the zip writer.
void BM_OpenArchive100k(benchmark::State& state) {
  std::string path = dataDir() + "/100k.kestrova";
  if (!fs::exists(path)) {
    Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!f.ok()) return state.SkipWithError("create");
    zip::Writer w(**f);
    for (int i = 0; i < 50000; ++i) {
      std::string id = "blob_" + std::to_string(1000000 + i);
      zip::FileHeader link;
      link.name = "tree/v1/exchanges/ex_" + std::to_string(i) + ".json";
      link.mode = 0120777;
      link.modified = 1700000000;
      (void)(*w.Create(link))->Write("../../../blobs/" + id);
      zip::FileHeader blob;
      blob.name = "blobs/" + id;
      blob.mode = 0100644;
      blob.modified = 1700000000;
      (void)(*w.Create(blob))->Write("{\"n\":" + std::to_string(i) + "}");
    }
    if (w.Close() || (*f)->Close()) return state.SkipWithError("write");
  }
  for (auto _ : state) {
    Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(path);
    if (!a.ok()) return state.SkipWithError(a.error().message().c_str());
    benchmark::DoNotOptimize((*a)->GETLINK("tree/v1/exchanges/ex_49999.json"));
    (void)(*a)->Close();
  }
}
BENCHMARK(BM_OpenArchive100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }
  return 0;
}
