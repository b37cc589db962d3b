#include "cli/cmd/run/signal_watch.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::run {
namespace {

using namespace std::chrono_literals;

// Runs a watch on its own thread with captured output and exit.
struct Watch {
  sync::Signal main_done;
  io::StringWriter err;
  std::mutex err_mu;
  std::atomic<int> exit_status{-1};
  std::atomic<int> finalizer_runs{0};
  std::thread t;

  explicit Watch(std::function<Error()> fin = [] { return Error(); }) {
    SignalWatchIO io;
    io.stderr_writer = &err;
    io.exit = [this](int code) { exit_status = code; };
    sync::Signal subscribed;
    io.subscribed = subscribed;
    t = std::thread([this, fin, io] {
      startSignalWatch(main_done, [this, fin] {
        ++finalizer_runs;
        return fin();
      }, io);
    });
    // Signals sent before the watch subscribed would be lost.
    subscribed.Wait();
  }
  ~Watch() {
    main_done.Fire();
    if (t.joinable()) t.join();
  }
  void finish() {
    main_done.Fire();
    t.join();
  }
};

TEST(SignalWatch, OneSignalReportsAndTheFinalizerRunsOnce) {
  Watch w;
  DeliverSignalForTest(SIGINT);
  DeliverSignalForTest(SIGPIPE);  // swallowed: no message, not counted
  w.finish();
  EXPECT_EQ(w.err.str(), " [kestrova] got exit signal (SIGINT), exiting...\n");
  EXPECT_EQ(w.exit_status, -1);
  EXPECT_EQ(w.finalizer_runs, 1);
}

TEST(SignalWatch, TwoSignalsWithinASecondAbort) {
  Watch w;
  DeliverSignalForTest(SIGINT);
  DeliverSignalForTest(SIGTERM);
  for (int i = 0; i < 200 && w.exit_status == -1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(w.exit_status, 1);
  w.finish();
  EXPECT_EQ(w.err.str(),
            " [kestrova] got exit signal (SIGINT), exiting...\n"
            " [kestrova] got second exit signal (SIGTERM), aborting\n");
}

TEST(SignalWatch, ASecondSignalAfterASecondOnlyWarns) {
  Watch w;
  DeliverSignalForTest(SIGINT);
  std::this_thread::sleep_for(1100ms);
  DeliverSignalForTest(SIGINT);
  w.finish();
  EXPECT_EQ(w.exit_status, -1);
  EXPECT_EQ(w.err.str(),
            " [kestrova] got exit signal (SIGINT), exiting...\n"
            " [kestrova] got exit signal (SIGINT), still exiting... press ctrl-c twice to force quit\n");
}

TEST(Finalizer, ConcurrentCallersShareOneRunAndItsError) {
  std::atomic<int> runs{0};
  Finalizer f([&] {
    ++runs;
    std::this_thread::sleep_for(10ms);
    return Error::New("create archive file: boom");
  });
  std::vector<std::thread> ts;
  std::atomic<int> errs{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { errs += Contains(f.fn(), "boom"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(errs, 4);
}

TEST(SignalName, KnownAndUnknown) {
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_FALSE(SignalName(SIGRTMIN + 3).empty());
}

}  // namespace
}  // namespace kestrova::run
