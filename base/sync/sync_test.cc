#include "base/sync/sync.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::sync {
namespace {

using namespace std::chrono_literals;

TEST(Go, BlockedTasksDoNotHoldUpOthersAndThreadsAreReused) {
  // Every task waits until all of them have started: only possible when
  // each has a thread of its own.
  constexpr int kTasks = 32;
  std::atomic<int> started{0};
  Signal all_started, release;
  Queue<int> finished(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(Go([&, i] {
      if (++started == kTasks) all_started.Fire();
      release.Wait();
      finished.Push(i);
    }));
  }
  ASSERT_TRUE(all_started.WaitFor(std::chrono::seconds(30)));
  release.Fire();
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(finished.Pop().has_value());

  // Short tasks one after another run on the threads already there.
  const int before = GoThreadsForTest();
  for (int i = 0; i < 50; ++i) {
    Signal done;
    ASSERT_FALSE(Go([done]() mutable { done.Fire(); }));
    done.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it go idle
  }
  EXPECT_LE(GoThreadsForTest(), before + 2);
}

TEST(LockShort, ExcludesLikeTheMutexItTakes) {
  std::mutex mu;
  int64_t count = 0;  // guarded by mu
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (i % 2) {
          ShortGuard lk(mu);
          ++count;
        } else {
          std::lock_guard lk(mu);
          ++count;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(count, 80000);
}

TEST(Task, JoinWaitsForTheEndAndTheFunctionObject) {
  // What the function captured is gone once join returns.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  Signal go;
  Task t;
  ASSERT_FALSE(t.Start([held = std::move(held), go] { go.Wait(); }));
  EXPECT_TRUE(t.joinable());
  Task moved = std::move(t);
  EXPECT_FALSE(t.joinable());
  go.Fire();
  moved.join();
  EXPECT_FALSE(moved.joinable());
  EXPECT_TRUE(watch.expired());
  moved.join();  // a second join is harmless
}

// Without a thread the work is refused, never run and never counted, and
// what it captured is gone; the next start works again.
TEST(Go, NoThreadIsAnErrorForTheCaller) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  FailGoForTest(true);
  Error go = Go([&ran, held] { ran = true; });
  Task t;
  Error task = t.Start([&ran, held] { ran = true; });
  TaskGroup g;
  Error group = g.Go([&ran, held = std::move(held)] { ran = true; });
  FailGoForTest(false);
  for (const Error* e : {&go, &task, &group}) {
    EXPECT_TRUE(Is(*e, ErrNoThread()));
    EXPECT_EQ(e->message(), "cannot start a thread: resource temporarily unavailable");
  }
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(g.Running(), 0);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran.load());
  ASSERT_FALSE(t.Start([&ran] { ran = true; }));
  t.join();
  EXPECT_TRUE(ran.load());
}

// A group's owner ends what its tasks wait on and waits for them; what a
// task captured is gone by then, and the group may go at once.
TEST(TaskGroup, AbortEndsLiveWorkAndWaitSeesEveryTaskOut) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  Signal blocked;  // what a task waits on until it is aborted
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    order.push_back(std::move(what));
  };
  {
    TaskGroup g;
    Signal started;
    ASSERT_FALSE(g.Go([&, held = std::move(held)] {
      started.Fire();
      blocked.Wait();
      note("task ends");
    }));
    uint64_t id = g.OnAbort([&] {
      note("abort runs");
      blocked.Fire();
    });
    EXPECT_NE(id, 0u);
    uint64_t gone = g.OnAbort([&] { note("removed runs"); });
    g.Remove(gone);
    g.Add();  // work on this thread
    ASSERT_TRUE(started.WaitFor(10s));
    EXPECT_EQ(g.Running(), 2);
    EXPECT_FALSE(g.Aborted());
    g.Abort();
    EXPECT_TRUE(g.Aborted());
    EXPECT_FALSE(g.WaitFor(1ms));  // this thread's work is still counted
    g.Done();
    EXPECT_TRUE(g.WaitFor(10s));
    g.Wait();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(g.Running(), 0);
    // After the abort, an action runs at once.
    EXPECT_EQ(g.OnAbort([&] { note("late runs at once"); }), 0u);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"abort runs", "task ends", "late runs at once"}));
}

TEST(TaskGroup, DestructorWaitsForTasksThatStartOthers) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) {
      ASSERT_FALSE(g.Go([&] {
        ++ran;
        EXPECT_FALSE(g.Go([&] { ++ran; }));
      }));
    }
  }
  EXPECT_EQ(ran.load(), 16);
}

TEST(Signal, FiresOnceForManyWaiters) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { s.Wait(); ++woke; });
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(Signal, WaitAnyReturnsFirstFiredOrTimeout) {
  Signal a, b;
  EXPECT_EQ(Signal::WaitAny({a, b}, 1ms), -1);
  std::thread t([&] { b.Fire(); });
  EXPECT_EQ(Signal::WaitAny({a, b}), 1);
  t.join();
  a.Fire();
  EXPECT_EQ(Signal::WaitAny({a, b}, 0ms), 0);
}

TEST(Queue, BoundedTryPushAndClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(q.PopFor(1ms), std::optional<int>(2));
  EXPECT_EQ(q.PopFor(1ms), std::nullopt);
  std::thread t([&] { EXPECT_EQ(q.Pop(), std::nullopt); });
  q.Close();
  t.join();
  EXPECT_FALSE(q.Push(4));
}

TEST(Once, RunsOnceAndEveryCallerWaits) {
  Once once;
  std::atomic<int> runs{0}, after{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      once.Do([&] {
        std::this_thread::sleep_for(5ms);
        ++runs;
      });
      if (runs == 1) ++after;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(after, 4);
}

TEST(Pipe, WriteReturnsWhenReaderTookAllBytes) {
  auto [r, w] = NewPipe();
  std::atomic<bool> written{false};
  std::thread t([&, w = w.get()] {
    EXPECT_FALSE(w->Write("hello world"));
    written = true;
    EXPECT_FALSE(w->Close());
  });
  char buf[5];
  EXPECT_EQ(*r->Read(buf), 5u);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(written);  // 6 bytes still pending
  std::string rest;
  for (;;) {
    auto n = r->Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(Is(n.error(), ErrEOF()));
      break;
    }
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, " world");
  t.join();
  EXPECT_TRUE(written);
}

TEST(Pipe, ClosingOneEndReleasesTheOther) {
  {
    auto [r, w] = NewPipe();
    std::thread t([&, w = w.get()] {
      Error e = w->Write("blocked");
      EXPECT_TRUE(Contains(e, "read/write on closed pipe"));
    });
    std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(r->Close());
    t.join();
    EXPECT_TRUE(Contains(w->Write("x"), "read/write on closed pipe"));
  }
  {
    auto [r, w] = NewPipe();
    std::thread t([&, r = r.get()] {
      char b[4];
      EXPECT_TRUE(Is(r->Read(b).error(), ErrEOF()));
    });
    EXPECT_FALSE(w->Close());
    t.join();
  }
  {
    auto [r, w] = NewPipe();
    Error custom = Error::New("boom");
    EXPECT_FALSE(w->CloseWithError(custom));
    char b[4];
    EXPECT_TRUE(Is(r->Read(b).error(), custom));
  }
}

TEST(Pipe, WriterRunsAheadUpToItsLimit) {
  PipeEnds p = NewPipe(8);
  // Held bytes need no reader; the ninth waits for one.
  EXPECT_FALSE(p.w->Write("abcde"));
  EXPECT_FALSE(p.w->Write("fgh"));
  Signal wrote;
  std::thread writer([&] {
    EXPECT_FALSE(p.w->Write("ijklmnopqrst"));
    wrote.Fire();
    EXPECT_FALSE(p.w->CloseWithError(Error::New("upstream reset")));
  });
  EXPECT_FALSE(wrote.WaitFor(20ms));
  std::string got;
  char buf[3];
  for (;;) {
    Result<size_t> n = p.r->Read(buf);
    if (!n.ok()) {
      // Every held byte comes before the write side's end.
      EXPECT_EQ(n.error().message(), "upstream reset");
      break;
    }
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, "abcdefghijklmnopqrst");

  // A reader that gives up fails the writer that waits for room.
  PipeEnds q = NewPipe(4);
  EXPECT_FALSE(q.w->Write("1234"));
  std::thread closer([&] { (void)q.r->Close(); });
  EXPECT_TRUE(Is(q.w->Write("5"), ErrClosedPipe()));
  closer.join();
}

TEST(Pipe, ManyWritersInterleaveWholeWrites) {
  auto [r, w] = NewPipe();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, w = w.get()] {
      for (int j = 0; j < 100; ++j) EXPECT_FALSE(w->Write("abcd"));
    });
  std::thread closer([&] {
    for (auto& t : ts) t.join();
    (void)w->Close();
  });
  auto all = io::ReadAll(*r);
  closer.join();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1600u);
  for (size_t i = 0; i < all->size(); i += 4) EXPECT_EQ(all->substr(i, 4), "abcd");
}

}  // namespace
}  // namespace kestrova::sync
