// kestrova-chromium: the browser that kestrova launches in place of
// Content Shell, made of Debian's Chromium. It keeps the browser's side of
// the control contract: "init_browser" first, one "stream" per network
// request (Chromium talks only to this program's proxy, see proxy.h), and
// the events of session.h. Chromium runs headless, driven over DevTools on
// a pipe (--remote-debugging-pipe), with the --user-data-dir given here.
//
// Arguments: Chromium switches, passed on (--disable-features lists are
// merged with ours; the switches this program depends on win over the
// user's), and start URLs, which this program opens once the browser is
// set up and the seed applied.
// Environment:
//   KESTROVA_CHROMIUM_PATH            the Chromium executable (default:
//                                     /usr/lib/chromium/chromium when present,
//                                     else "chromium" on PATH)
//   KESTROVA_CHROMIUM_CONTROL_SOCKET  the control socket (default /tmp/control.sock)
//   KESTROVA_CHROMIUM_SCREENSHOT_DIR  a directory where every screenshot is also
//                                     written as a PNG file (1.png, 2.png, ...):
//                                     replay does not keep them otherwise
//   KESTROVA_CHROMIUM_VERBOSE=1       Chromium's own log on standard error (else
//                                     it goes to chromium.log in the profile
//                                     directory) and every dropped request
//
// SIGINT, SIGTERM or SIGHUP, or the end of the process that started this
// one: the session reports its last cookie changes
// and "finalize", Chromium is closed (killed after a few seconds), every
// process it started is ended, and this program exits with status 0. When
// Chromium ends on its own (a crash), this program ends too, with its status.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "base/io/fd.h"
#include "base/sync/sync.h"
#include "browserside/control.h"
#include "chromium/authority.h"
#include "chromium/devtools.h"
#include "chromium/flags.h"
#include "chromium/process.h"
#include "chromium/proxy.h"
#include "chromium/requests.h"
#include "chromium/session.h"

namespace kestrova::chromium {
namespace {

constexpr auto kControlTimeout = std::chrono::seconds(30);
constexpr auto kCloseGrace = std::chrono::seconds(5);

std::string env(const char* name, std::string def = "") {
  const char* v = getenv(name);
  return v && *v ? std::string(v) : def;
}

const auto kStart = std::chrono::steady_clock::now();

// One diagnostic line, with the milliseconds since this program started.
void say(const std::string& line) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kStart);
  (void)io::WriteAllFd(2, "[kestrova-chromium] " + std::to_string(ms.count()) + "ms " + line + "\n");
}

std::string chromiumPath() {
  std::string p = env("KESTROVA_CHROMIUM_PATH");
  if (!p.empty()) return p;
  // The binary itself: Debian's /usr/bin/chromium is a shell wrapper that
  // reorders switches and prints warnings of its own.
  if (::access("/usr/lib/chromium/chromium", X_OK) == 0) return "/usr/lib/chromium/chromium";
  return "chromium";
}

// Where Chromium's own output goes: the terminal when verbose, else a log
// file in the profile directory (its many warnings are not the user's).
io::Fd chromiumLog(const std::string& profile, bool verbose) {
  if (verbose || profile.empty()) return io::Fd(::dup(2));
  return io::Fd(::open((profile + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

struct Init {
  std::string script;
  json::Value seed = json::Value::array();
};

Init initBrowser(const browserside::ControlClient& control) {
  Init init;
  Result<std::optional<json::Value>> r = control.Call("init_browser", "{}");
  if (!r.ok()) {
    say("init_browser: " + r.error().message());
    return init;
  }
  if (!r->has_value() || !(*r)->is_object()) return init;
  const json::Value& res = **r;
  if (auto it = res.find("script"); it != res.end() && it->is_string()) init.script = *it;
  if (auto it = res.find("seed"); it != res.end() && it->is_array()) init.seed = *it;
  return init;
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int run(int argc, char** argv) {
  const bool verbose = env("KESTROVA_CHROMIUM_VERBOSE") == "1";
  Args args = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (args.user_data_dir.empty()) {
    say("no --user-data-dir given");
    return 2;
  }
  auto log = [verbose](const std::string& line) {
    if (verbose) say(line);
  };

  // Signals are taken by one task with sigwait; every thread inherits the
  // blocked mask. SIGUSR1 is how we end that task.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  AdoptOrphans();

  sync::Signal told;
  sync::Task signals;
  if (Error e = signals.Start([set, told] {
        int sig = 0;
        while (sigwait(&set, &sig) == 0 && sig != SIGUSR1) told.Fire();
      })) {
    say(e.message());
    return 1;
  }
  // A tool that went without stopping us (killed, or aborted by a second
  // interrupt) leaves no browser behind either: its end counts as being told.
  const pid_t parent = getppid();
  sync::Signal ended;
  sync::Task orphan_watch;
  // Without it the tool's own end still stops us (it kills the adapter).
  (void)orphan_watch.Start([parent, told, ended] {
    while (!ended.WaitFor(std::chrono::seconds(1))) {
      if (getppid() != parent) told.Fire();
    }
  });
  auto stopSignals = [&] {
    ::kill(getpid(), SIGUSR1);
    signals.join();
    ended.Fire();
    orphan_watch.join();
  };

  const browserside::ControlClient control(
      env("KESTROVA_CHROMIUM_CONTROL_SOCKET", "/tmp/control.sock"), kControlTimeout);
  Init init = initBrowser(control);

  Result<std::unique_ptr<Authority>> authority = Authority::New();
  if (!authority.ok()) {
    say(authority.error().message());
    stopSignals();
    return 1;
  }
  Requests requests;
  Result<std::unique_ptr<Proxy>> proxy =
      Proxy::Start(ProxyOptions{&control, &requests, authority->get(), std::chrono::seconds(5), log});
  if (!proxy.ok()) {
    say(proxy.error().message());
    stopSignals();
    return 1;
  }

  io::Fd chromium_log = chromiumLog(args.user_data_dir, verbose);
  LaunchSpec spec{chromiumPath(),
                  ChromiumArgs(args, (*proxy)->Addr(), (*authority)->LeafSpkiHash()),
                  chromium_log.get(), chromium_log.get()};
  DevToolsPipe pipe;
  Result<Process> browser = Process::Start(spec, pipe);
  if (!browser.ok()) {
    say("start " + spec.program + ": " + browser.error().message());
    stopSignals();
    return 1;
  }
  (void)chromium_log.Close();

  // Events go to the session while it exists; OnEvent only queues, so the
  // lock is held briefly.
  std::mutex session_mu;
  Session* session_ptr = nullptr;  // guarded by session_mu
  DevTools devtools(std::move(pipe.to_browser), std::move(pipe.from_browser),
                    [&](const std::string& method, const json::Value& params, const std::string& s) {
                      std::lock_guard lk(session_mu);
                      if (session_ptr) session_ptr->OnEvent(method, params, s);
                    });
  int status = 0;
  sync::Signal exited;
  sync::Task waiter;
  if (Error e = waiter.Start([&] {
        Result<int> st = browser->Wait();
        status = st.ok() ? *st : 0;
        exited.Fire();
      })) {
    say(e.message());
    requests.Close();
    (*proxy)->Close();
    browser->KillTree();
    (void)browser->Wait();
    KillAllChildren();
    devtools.Close();
    stopSignals();
    return 1;
  }

  {
    Session session(SessionOptions{&control, &requests, &devtools, init.script, init.seed,
                                   args.user_data_dir + "/Downloads",
                                   env("KESTROVA_CHROMIUM_SCREENSHOT_DIR"), log});
    {
      std::lock_guard lk(session_mu);
      session_ptr = &session;
    }
    if (Error e = session.Start(args.urls)) say(e.message());
    log("started");
    sync::Signal::WaitAny({told, exited});
    session.Finish(told.Fired());
    if (!exited.Fired()) {
      (void)devtools.Call("Browser.close", json::Value::object(), "", kCloseGrace);
      (void)exited.WaitFor(kCloseGrace);
    }
    std::lock_guard lk(session_mu);
    session_ptr = nullptr;
  }
  // Requests still waiting for their announcement give up first, so that
  // the proxy's threads end at once.
  requests.Close();
  (*proxy)->Close();
  browser->KillTree();
  waiter.join();
  KillAllChildren();  // renderers and helpers that outlived the browser
  devtools.Close();
  stopSignals();
  return told.Fired() ? 0 : exitCode(status);
}

}  // namespace
}  // namespace kestrova::chromium

int main(int argc, char** argv) { return kestrova::chromium::run(argc, argv); }
