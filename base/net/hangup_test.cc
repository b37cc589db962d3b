#include "base/net/hangup.h"

#include <sys/socket.h>

#include <atomic>

#include <gtest/gtest.h>

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Conn> ours, peer;
};

Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_unique<Conn>(io::Fd(fds[0])), std::make_unique<Conn>(io::Fd(fds[1]))};
}

// Every way a connection ends is seen, once; data that comes without an end
// is not a hang-up, and a connection no longer watched is not reported.
TEST(HangupWatch, SeesEveryEndOnce) {
  auto w = HangupWatch::New();
  ASSERT_TRUE(w.ok()) << w.error().message();
  struct {
    const char* name;
    std::function<void(Pair&)> end;
  } cases[] = {
      {"peer closes", [](Pair& p) { p.peer.reset(); }},
      {"peer ends its sending side", [](Pair& p) { ASSERT_FALSE(p.peer->CloseWrite()); }},
      {"peer sends, then closes",
       [](Pair& p) {
         ASSERT_FALSE(p.peer->Write("more"));
         p.peer.reset();
       }},
      {"shut down here", [](Pair& p) { ASSERT_FALSE(p.ours->Close()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = socketPair();
    Pair quiet = socketPair(), forgotten = socketPair();
    std::atomic<int> fired{0}, quiet_fired{0}, forgotten_fired{0};
    sync::Signal seen;
    uint64_t key = (*w)->Add(*p.ours, [&] {
      ++fired;
      seen.Fire();
    });
    uint64_t quiet_key = (*w)->Add(*quiet.ours, [&] { ++quiet_fired; });
    uint64_t forgotten_key = (*w)->Add(*forgotten.ours, [&] { ++forgotten_fired; });
    ASSERT_NE(key, 0u);
    ASSERT_NE(quiet_key, 0u);
    (*w)->Remove(forgotten_key);
    forgotten.peer.reset();
    ASSERT_FALSE(quiet.peer->Write("data, but no end"));
    c.end(p);
    ASSERT_TRUE(seen.WaitFor(10s));
    (*w)->Remove(key);
    (*w)->Remove(quiet_key);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(quiet_fired.load(), 0);
    EXPECT_EQ(forgotten_fired.load(), 0);
  }
}

// Remove waits for a callback that is running, so that what it uses may go
// as soon as Remove returns.
TEST(HangupWatch, RemoveWaitsForARunningCallback) {
  auto w = HangupWatch::New();
  ASSERT_TRUE(w.ok());
  Pair p = socketPair();
  sync::Signal entered, release;
  std::atomic<bool> done{false};
  uint64_t key = (*w)->Add(*p.ours, [&] {
    entered.Fire();
    release.Wait();
    done = true;
  });
  p.peer.reset();
  ASSERT_TRUE(entered.WaitFor(10s));
  sync::Task remover;
  ASSERT_FALSE(remover.Start([&] { (*w)->Remove(key); }));
  release.Fire();
  remover.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace kestrova::net
