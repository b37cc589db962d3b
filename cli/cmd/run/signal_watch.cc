#include "cli/cmd/run/signal_watch.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include "base/io/fd.h"
#include "cli/logging/log.h"

namespace kestrova::run {
namespace {

using Clock = std::chrono::steady_clock;

// One thing the watch waits for: a signal number, the end of the main
// work, or the finaliser's outcome.
struct SignalArrived { int signo; };
struct MainDone {};
struct FinalizerDone { Error err; };
using WatchEvent = std::variant<SignalArrived, MainDone, FinalizerDone>;

// Signals reach the process through async-signal-safe handlers that write
// the number into a pipe; one forwarder thread hands them to the running
// watches' queues. The handlers stay installed for the life of the process
// so that SIGINT and SIGTERM never kill it by default while a session runs.
class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub* hub = new SignalHub();  // never destroyed: the forwarder outlives main
    return *hub;
  }

  void Subscribe(sync::Queue<WatchEvent>* q) {
    std::lock_guard lk(mu_);
    subscribers_.push_back(q);
  }
  void Unsubscribe(sync::Queue<WatchEvent>* q) {
    std::lock_guard lk(mu_);
    std::erase(subscribers_, q);
  }
  void Deliver(int signo) {
    std::lock_guard lk(mu_);
    // Room for 100 signals per watch; beyond that they are dropped like an
    // overfull channel would drop them.
    for (auto* q : subscribers_) q->TryPush(SignalArrived{signo});
  }

 private:
  SignalHub() {
    int fds[2];
    if (::pipe(fds) == 0) {
      write_fd_ = fds[1];
      read_fd_ = fds[0];
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      if (sync::Go([this] { forward(); })) {
        // Nobody would pass the signals on: SIGINT and SIGTERM keep ending
        // the process, and a peer that hangs up still must not.
        sa.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &sa, nullptr);
        return;
      }
      sa.sa_handler = &SignalHub::handler;
      for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaction(s, &sa, nullptr);
    }
  }
  static void handler(int signo) {
    unsigned char b = static_cast<unsigned char>(signo);
    int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &b, 1);
    errno = saved;
  }
  void forward() {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(read_fd_, &b, 1);
      if (n == 1) Deliver(b);
      else if (n < 0 && errno == EINTR) continue;
      else return;
    }
  }

  static inline int write_fd_ = -1;
  int read_fd_ = -1;
  std::mutex mu_;
  std::vector<sync::Queue<WatchEvent>*> subscribers_;  // guarded by mu_
};

void writeStderr(const SignalWatchIO& io, const std::string& text) {
  if (io.stderr_writer) {
    (void)io.stderr_writer->Write(text);
  } else {
    (void)io::WriteAllFd(STDERR_FILENO, text);
  }
}

}  // namespace

std::string SignalName(int signo) {
  static const std::map<int, const char*> kNames = {
      {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"}, {SIGBUS, "SIGBUS"},   {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"}, {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},   {SIGILL, "SIGILL"},
      {SIGINT, "SIGINT"},   {SIGIO, "SIGIO"},     {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"},
      {SIGPROF, "SIGPROF"}, {SIGQUIT, "SIGQUIT"}, {SIGSEGV, "SIGSEGV"}, {SIGSTOP, "SIGSTOP"},
      {SIGSYS, "SIGSYS"},   {SIGTERM, "SIGTERM"}, {SIGTRAP, "SIGTRAP"}, {SIGTSTP, "SIGTSTP"},
      {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGUSR1, "SIGUSR1"},
      {SIGUSR2, "SIGUSR2"}, {SIGVTALRM, "SIGVTALRM"}, {SIGWINCH, "SIGWINCH"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
  };
  auto it = kNames.find(signo);
  if (it != kNames.end()) return it->second;
  const char* d = strsignal(signo);
  return d ? d : "signal " + std::to_string(signo);
}

void CatchExitSignals() { (void)SignalHub::Get(); }

void DeliverSignalForTest(int signo) { SignalHub::Get().Deliver(signo); }

void startSignalWatch(sync::Signal ch, std::function<Error()> finalizer, SignalWatchIO io) {
  sync::Queue<WatchEvent> events(100);
  SignalHub& hub = SignalHub::Get();
  hub.Subscribe(&events);
  if (io.subscribed) io.subscribed->Fire();

  // The end of the main work arrives through the same queue; the waiter
  // also ends when the watch is over, so it never outlives `events`.
  sync::Signal over;
  sync::Task mainWaiter;
  if (Error e = mainWaiter.Start([&] {
        if (sync::Signal::WaitAny({ch, over}) == 0) events.Push(MainDone{});
      })) {
    // Without the waiter the watch only waits for the end and finalises.
    hub.Unsubscribe(&events);
    logging::Error("signal watch without signals", {{"err", e}});
    ch.Wait();
    logging::Info("finalizer finished", {{"err", finalizer ? finalizer() : Error()}});
    return;
  }
  sync::Task finalizerTask;

  std::deque<Clock::time_point> recent;
  int total = 0;
  bool finalizing = false;

  auto handleSignal = [&](int signo) {
    if (signo == SIGPIPE) return;
    std::string name = SignalName(signo);
    auto now = Clock::now();
    recent.push_back(now);
    while (!recent.empty() && now - recent.front() > std::chrono::seconds(1)) recent.pop_front();
    ++total;
    logging::Debug("received signal", {{"signal", {{"name", name}, {"number", signo}}},
                                       {"recent", recent.size()},
                                       {"total", total}});
    if (total == 1) {
      writeStderr(io, " [kestrova] got exit signal (" + name + "), exiting...\n");
      if (io.exit_signal) io.exit_signal->Fire();
    }
    if (recent.size() >= 2) {
      logging::Info("aborting after multiple exit signals",
                    {{"recent", recent.size()}, {"total", total}});
      writeStderr(io, " [kestrova] got second exit signal (" + name + "), aborting\n");
      if (io.exit) {
        io.exit(1);
        return;
      }
      ::_exit(1);
    }
    if (total >= 2)
      writeStderr(io, " [kestrova] got exit signal (" + name +
                          "), still exiting... press ctrl-c twice to force quit\n");
  };

  for (;;) {
    std::optional<WatchEvent> ev = events.Pop();
    if (!ev) break;
    if (auto* s = std::get_if<SignalArrived>(&*ev)) {
      handleSignal(s->signo);
    } else if (std::holds_alternative<MainDone>(*ev)) {
      if (finalizing) continue;
      finalizing = true;
      logging::Debug("starting signal watcher finalizer");
      auto finalize = [&events, finalizer] {
        Error err = finalizer ? finalizer() : Error();
        events.Push(FinalizerDone{err});
      };
      // Without a thread of its own the finaliser runs here; signals wait
      // for it then.
      if (finalizerTask.Start(finalize)) finalize();
    } else if (auto* f = std::get_if<FinalizerDone>(&*ev)) {
      logging::Info("finalizer finished", {{"err", f->err}});
      break;
    }
  }

  hub.Unsubscribe(&events);
  over.Fire();
  mainWaiter.join();
  if (finalizerTask.joinable()) finalizerTask.join();
}

}  // namespace kestrova::run
