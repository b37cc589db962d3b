// Chromium through kestrova against Chromium alone, in the same run.
//
// BM_PageLoad: the demo site loaded in a fresh browser (cold cache, new
// connections) three ways per iteration, one after the other: Chromium
// alone, then kestrova recording it, then kestrova replaying that
// recording with the site still up (so only kestrova's answering differs).
// The time is the page's own: navigationStart to loadEventStart from
// performance.timing. Counters give each way's mean, median and range over
// the iterations and the two ratios of the means (goals: record at most 1.5x
// direct, replay no slower than direct).
//
// BM_DownloadMemory: a page fetches a body of the given size and reads it
// to the end while kestrova records; the counter is kestrova-chromium's peak
// resident set (VmHWM), which must not grow with the body.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "chromium/devtools.h"
#include "chromium/flags.h"
#include "chromium/process.h"
#include "chromium/session_runner.h"
#include "testing/world.h"

namespace kestrova::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chromium::testrun::Run;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

std::string buildDir() {
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return fs::path(std::string(buf, n > 0 ? n : 0)).parent_path().parent_path();
}

std::map<std::string, std::optional<std::string>> sessionEnv(const testworld::World& w, const std::string& dir) {
  return {{"KESTROVA_CONTENT_SHELL_PATH", buildDir() + "/chromium/kestrova-chromium"},
          {"SSL_CERT_FILE", w.ca_file()},
          {"TMPDIR", dir}};
}

// Chromium alone: the same switches as kestrova-chromium's, no proxy.
Result<double> loadDirect(const std::string& url, const std::string& dir) {
  std::vector<std::string> args =
      chromium::ChromiumArgs(chromium::ParseArgs({"--user-data-dir=" + dir + "/direct"}), "", "none");
  args.push_back("--ignore-certificate-errors");
  args.push_back("--remote-debugging-pipe");
  args.push_back("about:blank");
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  chromium::DevToolsPipe pipe;
  Result<chromium::Process> p = chromium::Process::Start({kChromium, args, devnull, devnull}, pipe);
  ::close(devnull);
  if (!p.ok()) return p.error();
  sync::Signal loaded;
  chromium::DevTools dt(std::move(pipe.to_browser), std::move(pipe.from_browser),
                        [&](const std::string& m, const json::Value&, const std::string&) {
                          if (m == "Page.loadEventFired") loaded.Fire();
                        });
  double ms = -1;
  Result<json::Value> targets = dt.Call("Target.getTargets");
  std::string target;
  if (targets.ok()) {
    for (const json::Value& t : (*targets)["targetInfos"]) {
      if (t["type"] == "page") target = t["targetId"];
    }
  }
  Result<json::Value> attached = dt.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (attached.ok()) {
    std::string s = (*attached)["sessionId"];
    (void)dt.Call("Page.enable", json::Value::object(), s);
    (void)dt.Call("Page.navigate", {{"url", url}}, s);
    if (loaded.WaitFor(60s)) {
      Result<json::Value> v = dt.Call(
          "Runtime.evaluate",
          {{"expression", "performance.timing.loadEventStart - performance.timing.navigationStart"},
           {"returnByValue", true}},
          s);
      if (v.ok()) ms = (*v)["result"]["value"].get<double>();
    }
  }
  (void)dt.Call("Browser.close", json::Value::object(), "", 5s);
  p->KillTree();
  dt.Close();
  if (ms < 0) return Error::New("direct load failed");
  return ms;
}

// The load time that kestrova-chromium noted in the recording's screenshot event.
Result<double> recordedLoadTime(const std::string& archive) {
  static const char kScript[] = R"PY(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
def linked(p): return z.read('blobs/' + z.read(p).decode().strip().split('/')[-1])
for l in linked('tree/v1/journal.json').decode().splitlines():
    e = json.loads(l)
    if e['type'] == 'screenshot.create':
        print(e['data']['load_event_start'] - e['data']['navigation_start'])
        break
)PY";
  testworld::SpawnOptions o;
  o.argv = {testworld::Python(), "-c", kScript, archive};
  Result<testworld::RunResult> r = testworld::Run(o);
  if (!r.ok()) return r.error();
  if (r->out.empty()) return Error::New("no screenshot event");
  return std::stod(r->out);
}

// The main page's load time from the page_load event that replay printed.
Result<double> replayedLoadTime(const std::string& output, const std::string& url) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("{\"event_id\"", 0) != 0) continue;
    Result<json::Value> ev = json::Parse(line);
    if (!ev.ok() || (*ev)["type"] != "browser.page_load") continue;
    const json::Value& d = (*ev)["data"];
    if (d["location"]["href"] != url) continue;
    return d["timing"]["loadEventStart"].get<double>() - d["timing"]["navigationStart"].get<double>();
  }
  return Error::New("no page load event");
}

Result<double> session(std::vector<std::string> args, const testworld::World& w, const std::string& dir,
                       const std::string& wait_for, int count, std::string* output) {
  args.insert(args.begin(), {buildDir() + "/cli/kestrova", "run"});
  Result<std::unique_ptr<Run>> run = Run::Start(args, sessionEnv(w, dir));
  if (!run.ok()) return run.error();
  bool ok = (*run)->WaitFor(wait_for, count, 120s);
  (*run)->Interrupt();
  int code = (*run)->Wait();
  if (output) *output = (*run)->Output();
  if (!ok || code != 0) return Error::New("session failed: " + (*run)->Output().substr(0, 2000));
  return 0.0;
}

// One way's load times over the iterations: mean, median and range (on a
// busy machine a few slow loads pull the mean; the median shows the usual).
struct Spread {
  std::vector<double> ms;
  double sum = 0;
  void Add(double v) {
    ms.push_back(v);
    sum += v;
  }
  void Report(benchmark::State& state, const std::string& way) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    state.counters[way + "_ms"] = sum / n;
    state.counters[way + "_median_ms"] = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    state.counters[way + "_min_ms"] = ms.front();
    state.counters[way + "_max_ms"] = ms.back();
  }
};

void BM_PageLoad(benchmark::State& state) {
  testworld::World world;
  if (Error e = world.Start()) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  Result<testworld::TempDir> dir = testworld::TempDir::Make("kchromium-bench-");
  const std::string url = world.HttpsURL("/");
  Spread direct, record, replay;
  for (auto _ : state) {
    fs::remove_all(dir->Join("direct"));
    Result<double> d = loadDirect(url, dir->path());
    const std::string archive = dir->Join("bench.kestrova");
    std::string rec_out;
    Result<double> r = session({"-o", archive, "--", url}, world, dir->path(), "type=screenshot.create", 1, &rec_out);
    Result<double> rt = r.ok() ? recordedLoadTime(archive) : r.error();
    std::string out;
    Result<double> p = session({"-i", archive}, world, dir->path(), "\"type\":\"browser.page_load\"", 2, &out);
    Result<double> pt = p.ok() ? replayedLoadTime(out, url) : p.error();
    if (!d.ok() || !rt.ok() || !pt.ok()) {
      state.SkipWithError((!d.ok() ? d.error() : !rt.ok() ? rt.error() : pt.error()).message().c_str());
      return;
    }
    direct.Add(*d);
    record.Add(*rt);
    replay.Add(*pt);
    state.SetIterationTime((*d + *rt + *pt) / 1000);
  }
  direct.Report(state, "direct");
  record.Report(state, "record");
  replay.Report(state, "replay");
  state.counters["record_x_direct"] = record.sum / direct.sum;
  state.counters["replay_x_direct"] = replay.sum / direct.sum;
}
BENCHMARK(BM_PageLoad)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// VmHWM of the process, in MiB.
double peakMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return -1;
}

void BM_DownloadMemory(benchmark::State& state) {
  testworld::World world;
  if (Error e = world.Start()) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  Result<testworld::TempDir> dir = testworld::TempDir::Make("kchromium-bench-");
  const int64_t size = state.range(0);
  const std::string url = world.FaultTLSURL("/site/download.html?size=" + std::to_string(size));
  for (auto _ : state) {
    std::vector<std::string> args = {buildDir() + "/cli/kestrova", "run", "-o", dir->Join("big.kestrova"), "--", url};
    Result<std::unique_ptr<Run>> run = Run::Start(args, sessionEnv(world, dir->path()));
    if (!run.ok()) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
    bool done = (*run)->WaitFor("url=" + world.FaultTLSURL("/site/done"), 1, 900s);
    double peak = -1;
    for (pid_t p : chromium::testrun::ProcessesInSession((*run)->pid())) {
      std::ifstream f("/proc/" + std::to_string(p) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), {});
      if (cmd.find("chromium/kestrova-chromium") != std::string::npos) peak = peakMiB(p);
    }
    (*run)->Interrupt();
    (void)(*run)->Wait(300s);
    if (!done || peak < 0) {
      state.SkipWithError("the download did not finish");
      return;
    }
    state.counters["adapter_peak_rss_mib"] = peak;
    state.SetBytesProcessed(size);
    fs::remove(dir->Join("big.kestrova"));
  }
}
BENCHMARK(BM_DownloadMemory)->Arg(1 << 20)->Arg(int64_t{1} << 30)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrova::bench

BENCHMARK_MAIN();
