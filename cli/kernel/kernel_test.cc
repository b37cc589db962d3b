#include "cli/kernel/kernel.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "cli/logging/log.h"

namespace kestrova::kernel {
namespace {

using namespace std::chrono_literals;

class MemFS : public FS {
 public:
  std::map<std::string, std::string, std::less<>> blobs;  // id -> Base64 JSON string
  std::map<std::string, std::string, std::less<>> links;  // path -> id
  // When set, GETBLOB fires `reading` and waits for `release` (a slow read).
  std::optional<std::pair<sync::Signal, sync::Signal>> slow;
  std::string GETBLOB(std::string_view id) override {
    if (slow) {
      slow->first.Fire();
      slow->second.Wait();
    }
    auto it = blobs.find(id);
    return it == blobs.end() ? "null" : it->second;
  }
  std::string GETLINK(std::string_view path) override {
    auto it = links.find(path);
    return it == links.end() ? "null" : "\"" + it->second + "\"";
  }
};

// Collects a subscription's messages for the test thread.
struct Inbox {
  std::shared_ptr<sync::Queue<std::string>> q = std::make_shared<sync::Queue<std::string>>(100000);
  Callback fn() {
    auto q2 = q;
    return [q2](std::string_view m) { q2->TryPush(std::string(m)); };
  }
  std::string Next() { return q->PopFor(5s).value_or("<timeout>"); }
  bool Empty() const { return q->Size() == 0; }
};

std::string Must(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : "<error>";
}

std::string Must(const Result<Reply>& r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::string(r->view()) : "<error>";
}

struct Fixture : ::testing::Test {
  MemFS fs;
  std::unique_ptr<VM> vm = New(fs);
  Context ctx = NewContext("test", *vm);

  // Subscribes and waits for the acknowledgement.
  std::string Subscribe(std::string_view topic, Inbox& in,
                        std::optional<sync::Signal> final = std::nullopt) {
    std::string id = Must(ctx.SUBSCRIBE(final, topic, in.fn()));
    EXPECT_EQ(in.Next(), "null");
    return id;
  }
};

using Kernel = Fixture;

TEST_F(Kernel, GetSetKeepRawBytes) {
  EXPECT_EQ(Must(ctx.GET("missing")), "null");
  EXPECT_EQ(Must(ctx.SET("k", R"({"a": 1,  "b" : [ 2 ]})")), "null");
  EXPECT_EQ(Must(ctx.GET("k")), R"({"a": 1,  "b" : [ 2 ]})");
  EXPECT_EQ(Must(ctx.SET("k", "2")), "null");
  EXPECT_EQ(Must(ctx.GET("k")), "2");
  EXPECT_EQ(Must(ctx.SET("empty", "")), "null");
  EXPECT_EQ(Must(ctx.GET("empty")), "");
}

// A GET run from its JSON form hands over the stored text itself: the
// exchanges are hundreds of megabytes in a large recording.
TEST_F(Kernel, GetFromJSONSharesTheStoredText) {
  auto value = std::make_shared<const std::string>(R"([{"exchange_id":"ex_1"}])");
  EXPECT_EQ(Must(ctx.SET("exchanges", value)), "null");
  Result<Reply> got = ctx.RunJSON(R"({"op":"GET","args":{"key":"exchanges"}})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->view(), *value);
  EXPECT_EQ(got->view().data(), value->data());
  EXPECT_EQ(Must(ctx.RunJSON(R"({"op":"GET","args":{"key":"missing"}})")), "null");
}

TEST_F(Kernel, StepsAdvanceTheCounter) {
  uint64_t pc = vm->pc();
  (void)ctx.GET("a");
  (void)NewContext("other", *vm).SET("a", "1");
  EXPECT_EQ(vm->pc(), pc + 2);
}

// A slow read of the archive (a large blob) holds no lock: other steps go on
// meanwhile instead of waiting until their lock time-out.
TEST_F(Kernel, SlowBlobReadHoldsNoLock) {
  sync::Signal reading, release;
  fs.blobs["b"] = R"("aGk=")";
  fs.slow.emplace(reading, release);
  Result<std::string> blob = std::string();
  sync::Task reader;
  ASSERT_FALSE(reader.Start([&] { blob = ctx.GETBLOB("b"); }));
  reading.Wait();
  EXPECT_EQ(Must(ctx.SET("k", "1")), "null");
  EXPECT_EQ(Must(ctx.GET("k")), "1");
  release.Fire();
  reader.join();
  EXPECT_EQ(Must(blob), R"("aGk=")");
}

TEST_F(Kernel, BlobsAndLinksComeFromTheFS) {
  fs.blobs["blob_1"] = R"("aGVsbG8=")";
  fs.blobs["blob_empty"] = R"("")";
  fs.links["tree/v1/x"] = "blob_1";
  EXPECT_EQ(Must(ctx.GETBLOB("blob_1")), R"("aGVsbG8=")");
  EXPECT_EQ(Must(ctx.GETBLOB("blob_empty")), R"("")");
  EXPECT_EQ(Must(ctx.GETBLOB("blob_none")), "null");
  EXPECT_EQ(Must(ctx.GETLINK("tree/v1/x")), R"("blob_1")");
  EXPECT_EQ(Must(ctx.GETLINK("tree/v1/none")), "null");
}

TEST_F(Kernel, PublishCountsRegisteredSubscribers) {
  EXPECT_EQ(Must(ctx.PUBLISH("t", "1")), "0");
  Inbox a, b, c;
  Subscribe("t", a);
  Subscribe("t", b);
  Subscribe("t", c);
  EXPECT_EQ(vm->SubscribersForTest("t"), 3u);
  EXPECT_EQ(Must(ctx.PUBLISH("t", R"({"x": 1})")), "3");
  for (Inbox* in : {&a, &b, &c}) EXPECT_EQ(in->Next(), R"({"x": 1})");
  EXPECT_EQ(Must(ctx.PUBLISH("other", "1")), "0");
}

TEST_F(Kernel, SubscriptionIdentifierShape) {
  Inbox in;
  std::string id = Subscribe("t", in);
  ASSERT_EQ(id.size(), 2 + 4 + 32);
  EXPECT_EQ(id.substr(0, 5), "\"sub_");
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 5), id.size() - 1);
}

// A subscriber's queue is not one slot deep: publications that arrive before
// the delivery thread has taken the earlier ones are kept, in order.
TEST_F(Kernel, BurstOfPublicationsIsDeliveredInOrder) {
  Inbox in;
  Subscribe("t", in, sync::Signal());  // with a final: a delivery thread and its queue
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Must(ctx.PUBLISH("t", std::to_string(i))), "1");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(in.Next(), std::to_string(i));
}

TEST_F(Kernel, FinalEndsTheSubscription) {
  Inbox in;
  sync::Signal final;
  Subscribe("t", in, final);
  EXPECT_EQ(Must(ctx.PUBLISH("t", "1")), "1");
  EXPECT_EQ(in.Next(), "1");
  EXPECT_EQ(Must(ctx.PUBLISH("t", "2")), "1");
  EXPECT_EQ(in.Next(), "2");
  uint64_t before = vm->pc();
  final.Fire();
  // The final step removes the queue and the topic with it.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       vm->SubscribersForTest("t") != 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  EXPECT_EQ(vm->SubscribersForTest("t"), 0u);
  EXPECT_GT(vm->pc(), before);
  EXPECT_EQ(Must(ctx.PUBLISH("t", "3")), "0");
}

TEST_F(Kernel, SubscribeWithFiredFinalRegistersNothing) {
  sync::Signal final;
  final.Fire();
  std::atomic<int> calls{0};
  uint64_t before = vm->pc();
  std::string id =
      Must(ctx.SUBSCRIBE(final, "t", [&](std::string_view) { calls++; }));
  EXPECT_EQ(id.substr(0, 5), "\"sub_");
  // init and ack steps run; nothing else does.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       vm->pc() < before + 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::yield();
  EXPECT_EQ(vm->pc(), before + 2);
  EXPECT_EQ(Must(ctx.PUBLISH("t", "1")), "0");
  EXPECT_EQ(calls, 0);
}

// A subscription without final takes each publication inside the PUBLISH
// step, on the publisher's thread, as a step of its own.
TEST_F(Kernel, WithoutFinalThePublisherDelivers) {
  std::vector<std::thread::id> threads;
  std::vector<std::string> got;
  Inbox ack;
  Must(ctx.SUBSCRIBE(std::nullopt, "t", [&, a = ack.fn()](std::string_view m) {
    if (m == "null") return a(m);
    threads.push_back(std::this_thread::get_id());
    got.emplace_back(m);
  }));
  EXPECT_EQ(ack.Next(), "null");
  uint64_t before = vm->pc();
  EXPECT_EQ(Must(ctx.PUBLISH("t", "1")), "1");
  EXPECT_EQ(got, std::vector<std::string>{"1"});  // already there when PUBLISH returns
  EXPECT_EQ(vm->pc(), before + 2);                // the publication and its dispatch
  std::thread other([&] { EXPECT_EQ(Must(ctx.PUBLISH("t", "2")), "1"); });
  other.join();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[1], std::this_thread::get_id());
}

// SubscribeHere delivers on the caller's thread and returns once the
// subscription is over: when its callback fires `final`, when the time is
// up, or at once when `final` had already fired.
TEST_F(Kernel, SubscribeHereDeliversOnTheCallersThread) {
  struct Case {
    const char* name;
    bool fire_first;           // `final` fired before subscribing
    int publish;               // messages published once acknowledged
    int fire_after;            // the callback fires `final` at this message (0: never)
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"answered", false, 3, 2, {"null", "0", "1"}},
      {"time is up", false, 0, 0, {"null"}},
      {"final already fired", true, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync::Signal final;
    if (c.fire_first) final.Fire();
    std::vector<std::string> got;
    bool other_thread = false;
    const auto caller = std::this_thread::get_id();
    auto start = std::chrono::steady_clock::now();
    Result<std::string> id = ctx.SubscribeHere(
        final, "here",
        [&, k = ctx](std::string_view m) {
          other_thread |= std::this_thread::get_id() != caller;
          got.emplace_back(m);
          if (m == "null") {
            // Runs on this thread too, once the step is over.
            EXPECT_TRUE(AfterStep([&, k] {
              for (int i = 0; i < c.publish; ++i) (void)k.PUBLISH("here", std::to_string(i));
            }));
          } else if (static_cast<int>(got.size()) - 1 == c.fire_after) {
            final.Fire();
          }
        },
        start + 300ms);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id->substr(0, 5), "\"sub_");
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(other_thread);
    EXPECT_EQ(vm->SubscribersForTest("here"), 0u);
    if (c.fire_after == 0 && !c.fire_first) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
  }
}

// Subscriber callbacks run with the machine's lock held; a step that cannot
// get it within the time-out fails alone, without running.
TEST_F(Kernel, LockTimeoutFailsOnlyThatStep) {
  vm->SetLockTimeoutForTest(50ms);
  sync::Signal entered, release;
  Inbox ack;
  // With a final, the subscription has a delivery thread of its own, where
  // its callback can hold the lock.
  std::string id = Must(ctx.SUBSCRIBE(sync::Signal(), "block", [entered, release, a = ack.fn()](std::string_view m) {
    if (m == "null") return a(m);
    entered.Fire();
    release.Wait();
  }));
  EXPECT_EQ(ack.Next(), "null");
  EXPECT_EQ(Must(ctx.PUBLISH("block", "1")), "1");
  ASSERT_TRUE(entered.WaitFor(5s));
  Result<std::string> r = ctx.SET("k", "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "k: lock timeout");
  Result<Reply> j = ctx.RunJSON(R"({"op":"GET","args":{"key":"k"}})");
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().message(), "k: lock timeout");
  release.Fire();
  EXPECT_EQ(Must(ctx.GET("k")), "null");
}

// TryRunJSON runs an instruction only when the lock is free at once, and
// never one that reads the archive; one that fails before its step leaves
// the lock free.
TEST_F(Kernel, TryRunJSONNeverWaits) {
  Callback none;
  uint64_t pc = vm->pc();
  auto set = ctx.TryRunJSON(R"({"op":"SET","args":{"key":"k","value":[1]}})", none);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(Must(*set), "null");
  EXPECT_EQ(vm->pc(), pc + 1);
  for (const char* ins : {R"({"op":"GETBLOB","args":{"id":"b"}})", R"({"op":"GETLINK","args":{"path":"p"}})"})
    EXPECT_FALSE(ctx.TryRunJSON(ins, none).has_value()) << ins;
  for (const char* ins : {"{", R"({"op":"NOPE"})", R"({"op":"GET","args":7})"}) {
    auto bad = ctx.TryRunJSON(ins, none);
    ASSERT_TRUE(bad.has_value()) << ins;
    EXPECT_FALSE(bad->ok()) << ins;
  }
  EXPECT_EQ(vm->pc(), pc + 1);
  EXPECT_EQ(Must(ctx.GET("k")), "[1]");  // the lock is free

  // A subscription made this way delivers on its own thread as usual.
  Inbox in;
  Callback fn = in.fn();
  auto sub = ctx.TryRunJSON(R"({"op":"SUBSCRIBE","args":{"topic":"t"}})", fn);
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE(sub->ok());
  EXPECT_EQ(in.Next(), "null");
  EXPECT_EQ(Must(ctx.PUBLISH("t", "2")), "1");
  EXPECT_EQ(in.Next(), "2");

  // Busy: nothing runs and the callback stays with the caller.
  sync::Signal acked, entered, release;
  Subscribe("block", in);
  // Signals share their state: copies outlive the test's own. With a final,
  // the callback blocks its own delivery thread, not the publisher.
  Must(ctx.SUBSCRIBE(sync::Signal(), "block", [acked, entered, release](std::string_view m) {
    if (m == "null") {
      acked.Fire();
      return;
    }
    entered.Fire();
    release.Wait();
  }));
  ASSERT_TRUE(acked.WaitFor(5s));
  EXPECT_EQ(Must(ctx.PUBLISH("block", "1")), "2");
  ASSERT_TRUE(entered.WaitFor(5s));
  Callback kept = in.fn();
  EXPECT_FALSE(ctx.TryRunJSON(R"({"op":"SUBSCRIBE","args":{"topic":"u"}})", kept).has_value());
  EXPECT_TRUE(static_cast<bool>(kept));
  release.Fire();
  EXPECT_EQ(in.Next(), "1");
}

// What a callback leaves for after its step runs on the delivering thread
// once the lock is free (it may take steps), before the next message.
TEST_F(Kernel, AfterStepRunsOnceTheLockIsFree) {
  EXPECT_FALSE(AfterStep([] {}));
  Inbox seen;
  Must(ctx.SUBSCRIBE(sync::Signal(), "in", [c = ctx, q = seen.q](std::string_view m) {
    std::string msg(m);
    EXPECT_TRUE(AfterStep([c, msg, q] {
      q->TryPush("after " + msg + " " + Must(c.GET("k")));
      (void)c.SET("k", "\"" + msg + "\"");
    }));
    q->TryPush("in " + msg);
  }));
  EXPECT_EQ(seen.Next(), "in null");
  EXPECT_EQ(seen.Next(), "after null null");
  EXPECT_EQ(Must(ctx.PUBLISH("in", "1")), "1");
  EXPECT_EQ(Must(ctx.PUBLISH("in", "2")), "1");
  EXPECT_EQ(seen.Next(), "in 1");
  EXPECT_EQ(seen.Next(), "after 1 \"null\"");
  EXPECT_EQ(seen.Next(), "in 2");
  EXPECT_EQ(seen.Next(), "after 2 \"1\"");
}

// Many browser streams at once: each subscribes to its own topic and, once
// acknowledged, publishes its request on one shared topic from a thread of
// its own; a single responder answers every request on the stream's topic.
// No request may be lost.
TEST_F(Kernel, ConcurrentPublishersLoseNothing) {
  constexpr int kStreams = 100;
  Inbox backend;
  Subscribe("http:backend", backend);
  std::thread responder([&] {
    for (int i = 0; i < kStreams; ++i) {
      std::string topic = backend.Next();
      if (topic == "<timeout>") return;
      (void)ctx.PUBLISH(topic, "\"reply\"");
    }
  });

  std::atomic<int> zero{0}, answered{0};
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&, i] {
      std::string topic = "http:stream_" + std::to_string(i);
      sync::Signal final, got;
      std::vector<std::thread> publishers;
      std::mutex mu;
      std::atomic<bool> initialized{false};
      (void)ctx.SUBSCRIBE(final, topic, [&](std::string_view m) {
        if (m == "null" && !initialized.exchange(true)) {
          std::lock_guard lk(mu);
          publishers.emplace_back([&, topic] {
            Result<std::string> n = ctx.PUBLISH("http:backend", topic);
            if (!n.ok() || *n == "0") zero++;
          });
          return;
        }
        got.Fire();
      });
      if (got.WaitFor(10s)) answered++;
      final.Fire();
      std::lock_guard lk(mu);
      for (auto& t : publishers) t.join();
    });
  }
  for (auto& t : streams) t.join();
  responder.join();
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(answered, kStreams);
}

class LockedWriter : public io::Writer {
 public:
  Error Write(std::string_view d) override {
    std::lock_guard lk(mu_);
    s_ += d;
    return {};
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return s_;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

// With debug logging on, every step is logged with its label; the final
// step of a subscription that dispatched two messages carries the number 3.
TEST_F(Kernel, StepsAreLoggedWithTheirLabels) {
  static LockedWriter* out = new LockedWriter;  // the logger keeps it for the process
  char dir[] = "/tmp/kernel_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  logging::InitForTest(dir, out);
  ASSERT_TRUE(logging::DebugEnabled());

  Inbox in;
  sync::Signal final;
  std::string id = Subscribe("t", in, final);
  id = id.substr(1, id.size() - 2);
  Inbox direct;
  std::string direct_id = Subscribe("u", direct);
  direct_id = direct_id.substr(1, direct_id.size() - 2);
  (void)ctx.PUBLISH("t", "1");
  (void)ctx.PUBLISH("t", "2");
  (void)ctx.PUBLISH("u", "1");
  EXPECT_EQ(in.Next(), "1");
  EXPECT_EQ(in.Next(), "2");
  final.Fire();
  // A step's records are written once its lock is released, possibly by
  // another thread that is writing the log: wait for them.
  const std::vector<std::string> labels = {
      id + ":init:t",       id + ":ack:t",          id + ":dispatch=1:t",
      id + ":dispatch=2:t", id + ":final=3:t",      direct_id + ":ack:u",
      direct_id + ":dispatch=1:u"};
  auto missing = [&](const std::string& text) {
    for (const auto& l : labels)
      if (text.find(l) == std::string::npos) return l;
    return std::string();
  };
  std::string text = out->Text();
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !missing(text).empty() && std::chrono::steady_clock::now() < deadline; text = out->Text())
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(missing(text), "") << text;
  EXPECT_NE(text.find("running VM instruction"), std::string::npos);
  EXPECT_NE(text.find("ctx=test"), std::string::npos);
  EXPECT_NE(text.find("op=PUBLISH"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::kernel
