#include "base/js/loop.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/js/engine.h"
#include "base/sync/sync.h"

namespace kestrova::js {
namespace {

using namespace std::chrono_literals;

// A loop whose global has report(x), which hands String(x) to the test.
struct Loop {
  std::unique_ptr<EventLoop> loop;
  sync::Queue<std::string> out{1000};

  explicit Loop(Limits limits = {}) {
    Result<std::unique_ptr<EventLoop>> l = EventLoop::Start(limits);
    EXPECT_TRUE(l.ok()) << l.error().message();
    loop = std::move(*l);
    EXPECT_EQ(Run("", [this](JSContext* cx) {
                JS::RootedObject g(cx, Global(cx));
                return DefineFunction(cx, g, "report", reportNative, 1, &out) ? "" : "define";
              }),
              "");
  }

  static bool reportNative(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* q = static_cast<sync::Queue<std::string>*>(FunctionData(args));
    Result<std::string> s = ToUTF8(cx, args.get(0));
    q->TryPush(s.ok() ? *s : "error: " + s.error().message());
    args.rval().setUndefined();
    return true;
  }

  // Runs `fn` on the loop and returns what it returns.
  template <class Fn>
  std::string Run(std::string_view, Fn fn) {
    auto result = std::make_shared<sync::Queue<std::string>>(1);
    if (!loop->Post([fn, result](JSContext* cx) { result->TryPush(fn(cx)); })) return "<not posted>";
    return result->PopFor(10s).value_or("<timeout>");
  }
  // Runs a script; "" or its error text.
  std::string Script(std::string text) {
    return Run("", [text](JSContext* cx) -> std::string {
      Error err = RunScript(cx, text, "");
      return err ? err.message() : "";
    });
  }
  std::string Next() { return out.PopFor(10s).value_or("<timeout>"); }
};

TEST(EventLoop, RunsScriptsAndDrainsPromiseJobsAfterEachJob) {
  Loop l;
  EXPECT_EQ(l.Script("var seen = []; Promise.resolve(1).then(v => seen.push(v)); seen.push(0);"), "");
  EXPECT_EQ(l.Script("report(JSON.stringify(seen))"), "");
  EXPECT_EQ(l.Next(), "[0,1]");
}

TEST(EventLoop, ScriptErrorsCarryTheEngineText) {
  Loop l;
  struct {
    std::string script, want;
  } cases[] = {
      {"var a = 1;\nfoo(;", "SyntaxError: expected expression, got ';' (line 2, column 4)"},
      {"throw new Error('boom')", "Error: boom (line 1, column 7)"},
      {"throw 'text'", "uncaught exception: text (line 1, column 1)"},
      {"undefinedName()", "ReferenceError: undefinedName is not defined (line 1, column 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(l.Script(c.script), c.want);
  }
  // A failed script leaves the loop usable.
  EXPECT_EQ(l.Script("report('still here')"), "");
  EXPECT_EQ(l.Next(), "still here");
}

TEST(EventLoop, Timers) {
  Loop l;
  EXPECT_EQ(l.Script(R"(
    setTimeout(() => report('late'), 30);
    setTimeout((a, b) => report('soon ' + a + b), 0, 'x', 'y');
    const dropped = setTimeout(() => report('cleared'), 1);
    clearTimeout(dropped);
    let n = 0;
    const iv = setInterval(() => { report('tick ' + (++n)); if (n == 3) clearInterval(iv); }, 1);
  )"),
            "");
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(l.Next());
  std::vector<std::string> ticks, others;
  for (auto& g : got) (g.rfind("tick", 0) == 0 ? ticks : others).push_back(g);
  EXPECT_EQ(ticks, (std::vector<std::string>{"tick 1", "tick 2", "tick 3"}));
  EXPECT_EQ(others, (std::vector<std::string>{"soon xy", "late"}));
  // Nothing more comes: the cleared timer and interval stay quiet.
  EXPECT_EQ(l.Script("setTimeout(() => report('end'), 40)"), "");
  EXPECT_EQ(l.Next(), "end");
}

TEST(EventLoop, StopRunsNothingMore) {
  Loop l;
  sync::Signal entered, release;
  std::atomic<bool> second{false};
  ASSERT_TRUE(l.loop->Post([&](JSContext*) {
    entered.Fire();
    release.Wait();
  }));
  ASSERT_TRUE(l.loop->Post([&](JSContext*) { second = true; }));
  ASSERT_TRUE(entered.WaitFor(10s));
  Poster p = l.loop->poster();
  l.loop->Stop();
  release.Fire();
  ASSERT_TRUE(l.loop->Done().WaitFor(10s));
  EXPECT_FALSE(second);
  EXPECT_FALSE(p.Post([](JSContext*) {}));
  EXPECT_FALSE(l.loop->Post([](JSContext*) {}));
}

TEST(EventLoop, StopEndsAScriptThatNeverReturns) {
  Loop l;
  sync::Signal entered;
  ASSERT_TRUE(l.loop->Post([&](JSContext* cx) {
    entered.Fire();
    (void)RunScript(cx, "for (;;) {}", "");
  }));
  ASSERT_TRUE(entered.WaitFor(10s));
  l.loop->Stop();
  EXPECT_TRUE(l.loop->Done().WaitFor(10s));
}

// A script from outside is bounded: a job that runs on and on is ended and
// an allocation loop stops at the heap's bound; both are reported as the
// loop's fault, and the loop runs on. WebAssembly is not offered.
TEST(EventLoop, LimitsEndRunawayScripts) {
  struct {
    const char* name;
    Limits limits;
    std::string script, err, fault;
  } cases[] = {
      {"endless loop", {.job_time = 200ms}, "for (;;) {}", "uncatchable exception",
       "javascript: a job ran longer than 200 ms"},
      {"endless promise chain", {.job_time = 200ms}, "const f = () => Promise.resolve().then(f); f()", "",
       "javascript: a job ran longer than 200 ms"},
      {"allocation loop", {.heap_bytes = 32 << 20}, "const a = []; for (;;) a.push('x'.repeat(100) + a.length)",
       "out of memory", "javascript: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l(c.limits);
    EXPECT_NE(l.Script(c.script).find(c.err), std::string::npos);
    ASSERT_TRUE(l.loop->Faulted().WaitFor(10s));
    EXPECT_EQ(l.loop->Fault().message(), c.fault);
    EXPECT_EQ(l.Script("report(typeof WebAssembly)"), "");
    EXPECT_EQ(l.Next(), "undefined");
  }
}

TEST(EventLoop, StringsConvertAsUTF8) {
  Loop l;
  struct {
    std::string bytes, want;  // bytes read lossily, then back to UTF-8
  } cases[] = {
      {"plain", "plain"},
      {"plain text several words long", "plain text several words long"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"01234567caf\xc3\xa9 89abcdef", "01234567caf\xc3\xa9 89abcdef"},
      {"0123456789abcdef\xc3\xa9", "0123456789abcdef\xc3\xa9"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(l.Run("", [&](JSContext* cx) -> std::string {
                JS::RootedValue v(cx, JS::StringValue(NewStringLossy(cx, c.bytes)));
                Result<std::string> s = ToUTF8(cx, v);
                return s.ok() ? *s : s.error().message();
              }),
              c.want);
  }
  // A lone surrogate made by the script becomes U+FFFD.
  EXPECT_EQ(l.Script("report('a\\uD800b')"), "");
  EXPECT_EQ(l.Next(), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(l.Script("report(Symbol('s'))"), "");
  EXPECT_EQ(l.Next(), "error: TypeError: can't convert symbol to string (line 1, column 7)");
}

TEST(EventLoop, LoopsRunSideBySide) {
  Loop a, b;
  EXPECT_EQ(a.Script("var who = 'a'"), "");
  EXPECT_EQ(b.Script("var who = 'b'"), "");
  EXPECT_EQ(a.Script("report(who)"), "");
  EXPECT_EQ(b.Script("report(who)"), "");
  EXPECT_EQ(a.Next(), "a");
  EXPECT_EQ(b.Next(), "b");
}

}  // namespace
}  // namespace kestrova::js
