// content_shell_standin: a stand-in for Content Shell that keeps the
// browser's side of the control protocol, for tests and demos where the
// real browser is not available.
//
// Arguments: Chromium switches ("--user-data-dir=DIR" is used, the others
// are accepted and ignored) and start URLs.
// Environment:
//   KESTROVA_STANDIN_CONTROL_SOCKET  control socket (default /tmp/control.sock)
//   KESTROVA_STANDIN_SCENARIO        JSON file of steps (see shell/scenario.h);
//                                    without it the start URLs are visited
//   KESTROVA_STANDIN_RESULTS         JSON-lines file, one line per request
//   KESTROVA_STANDIN_STAY=1          after the steps, wait for SIGINT (or for
//                                    the process that started it to end)
//   KESTROVA_STANDIN_TIMEOUT_MS      per control call, per load, and for a page
//                                    script's load listeners and their reports
//                                    (30000)
//   KESTROVA_STANDIN_PARALLEL        subresource loads at once (6)
//   KESTROVA_STANDIN_VERBOSE=1       log every failed load, page script failures
//                                    and the page scripts' console to stderr
//
// SIGINT or SIGTERM: loads in flight are cut off, nothing new starts, and
// the process exits with status 0.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/io/fd.h"
#include "shell/browser.h"
#include "shell/scenario.h"

namespace kestrova::shell {
namespace {

std::string env(const char* name, std::string def = "") {
  const char* v = getenv(name);
  return v && *v ? std::string(v) : def;
}

void logLine(const std::string& s) { (void)io::WriteAllFd(2, "[standin] " + s + "\n"); }

int runSteps(Browser& b, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (b.aborted()) return 0;
    switch (s.kind) {
      case Step::Kind::kVisit:
        b.Visit(s.url);
        break;
      case Step::Kind::kPost:
        b.Post(s.url, s.body, s.content_type);
        break;
      case Step::Kind::kWait:
        b.Sleep(std::chrono::milliseconds(s.number));
        break;
      case Step::Kind::kScreenshot:
        if (Error e = b.Screenshot()) logLine(e.message());
        break;
      case Step::Kind::kKernel: {
        Result<std::optional<json::Value>> r = b.Kernel(s.payload);
        if (!r.ok()) logLine(r.error().message());
        break;
      }
      case Step::Kind::kEvent:
        if (Error e = b.SendEvent(s.payload)) logLine(e.message());
        break;
      case Step::Kind::kFinalize:
        if (Error e = b.Finalize()) logLine(e.message());
        break;
      case Step::Kind::kExit:
        return static_cast<int>(s.number);
    }
  }
  return 0;
}

int run(int argc, char** argv) {
  BrowserOptions opts;
  opts.control_socket = env("KESTROVA_STANDIN_CONTROL_SOCKET", "/tmp/control.sock");
  opts.results_path = env("KESTROVA_STANDIN_RESULTS");
  opts.verbose = env("KESTROVA_STANDIN_VERBOSE") == "1";
  opts.timeout = std::chrono::milliseconds(atoll(env("KESTROVA_STANDIN_TIMEOUT_MS", "30000").c_str()));
  opts.parallel = atoi(env("KESTROVA_STANDIN_PARALLEL", "6").c_str());
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--user-data-dir=", 0) == 0) {
      opts.user_data_dir = a.substr(strlen("--user-data-dir="));
    } else if (a.rfind("-", 0) != 0) {
      urls.push_back(a);
    }
  }

  std::vector<Step> steps;
  if (std::string path = env("KESTROVA_STANDIN_SCENARIO"); !path.empty()) {
    Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_RDONLY);
    if (!f.ok()) {
      logLine(f.error().message());
      return 2;
    }
    Result<std::string> text = io::ReadAll(**f);
    Result<std::vector<Step>> parsed =
        text.ok() ? ParseScenario(*text) : Result<std::vector<Step>>(text.error());
    if (!parsed.ok()) {
      logLine(parsed.error().message());
      return 2;
    }
    steps = std::move(*parsed);
  } else {
    for (const std::string& u : urls) steps.push_back(Step{Step::Kind::kVisit, u, "", "", 0, {}});
  }

  // Signals are taken by one thread with sigwait; every other thread
  // inherits the blocked mask. SIGUSR1 is how main tells it to finish.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const pid_t parent = getppid();  // before any step: the parent may go meanwhile
  Browser b(opts);
  std::thread watcher([&b, set] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGUSR1) return;
      b.Abort();
    }
  });

  if (Error e = b.Init()) logLine(e.message());
  int code = runSteps(b, steps);
  bool stay = env("KESTROVA_STANDIN_STAY") == "1";
  // Staying also ends with the process that started the stand-in: one that
  // went without stopping it (killed, or aborted by a second signal) leaves
  // no stand-in behind.
  while (stay && !b.aborted() && getppid() == parent) b.Sleep(std::chrono::seconds(1));

  pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  return code;
}

}  // namespace
}  // namespace kestrova::shell

int main(int argc, char** argv) { return kestrova::shell::run(argc, argv); }
